#include "duration.h"

#include <limits>

#include "quote.h"

namespace cli {
namespace {

constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;  // |INT64_MIN|

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// floor(a * b / c) for c > 0, exact, without a 128-bit type (the ARM target
// has none). The caller guarantees that the result fits in 64 bits.
std::uint64_t MulDiv(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  const std::uint64_t aLo = a & 0xffffffffu, aHi = a >> 32;
  const std::uint64_t bLo = b & 0xffffffffu, bHi = b >> 32;
  const std::uint64_t ll = aLo * bLo, lh = aLo * bHi, hl = aHi * bLo, hh = aHi * bHi;
  const std::uint64_t mid = (ll >> 32) + (lh & 0xffffffffu) + (hl & 0xffffffffu);
  std::uint64_t hi = hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
  std::uint64_t lo = (mid << 32) | (ll & 0xffffffffu);
  // Shift-subtract long division of hi:lo by c.
  std::uint64_t quotient = 0, rem = 0;
  for (int bit = 127; bit >= 0; --bit) {
    const bool carry = rem >> 63;
    rem = (rem << 1) | ((bit >= 64 ? hi >> (bit - 64) : lo >> bit) & 1u);
    quotient <<= 1;
    if (carry || rem >= c) {
      rem -= c;
      quotient |= 1;
    }
  }
  return quotient;
}

struct Unit {
  std::string_view name;
  std::uint64_t nanos;
};

constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},  // U+00B5 MICRO SIGN
    {"\xCE\xBCs", 1000},  // U+03BC GREEK SMALL LETTER MU
    {"ms", 1000 * 1000},
    {"s", 1000 * 1000 * 1000},
    {"m", 60ull * 1000 * 1000 * 1000},
    {"h", 3600ull * 1000 * 1000 * 1000},
};

}  // namespace

bool ParseDuration(std::string_view text, Duration* out, std::string* error) {
  const std::string quoted = Quote(text);
  auto invalid = [&] {
    *error = "time: invalid duration " + quoted;
    return false;
  };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") {
    *out = 0;
    return true;
  }
  if (s.empty()) return invalid();

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(IsDigit(s[0]) || s[0] == '.')) return invalid();

    // Integer part; overflow of the integer part alone is invalid.
    std::uint64_t whole = 0;
    size_t i = 0;
    bool overflow = false;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      if (whole > (kMaxMagnitude - 1) / 10) overflow = true;
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (whole > kMaxMagnitude) overflow = true;
    }
    if (overflow) return invalid();
    const bool haveWhole = i > 0;
    s.remove_prefix(i);

    // Fraction: digits past the 19th are ignored; they are worth far less
    // than the nanosecond at which the value is cut.
    std::uint64_t frac = 0, scale = 1;
    bool haveFrac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool full = false;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        if (full || scale > std::numeric_limits<std::uint64_t>::max() / 10) {
          full = true;
          continue;
        }
        frac = frac * 10 + static_cast<std::uint64_t>(s[j] - '0');
        scale *= 10;
      }
      haveFrac = j > 0;
      s.remove_prefix(j);
    }
    if (!haveWhole && !haveFrac) return invalid();

    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsDigit(s[u])) ++u;
    if (u == 0) {
      *error = "time: missing unit in duration " + quoted;
      return false;
    }
    const std::string_view unitName = s.substr(0, u);
    s.remove_prefix(u);
    std::uint64_t unit = 0;
    for (const Unit& candidate : kUnits) {
      if (candidate.name == unitName) unit = candidate.nanos;
    }
    if (unit == 0) {
      *error = "time: unknown unit " + Quote(unitName) + " in duration " + quoted;
      return false;
    }

    if (whole > kMaxMagnitude / unit) return invalid();
    std::uint64_t group = whole * unit;
    if (frac > 0) group += MulDiv(frac, unit, scale);
    if (group > kMaxMagnitude || total > kMaxMagnitude - group) return invalid();
    total += group;
  }
  if (!negative && total > kMaxMagnitude - 1) return invalid();
  *out = negative ? static_cast<Duration>(0 - total) : static_cast<Duration>(total);
  return true;
}

std::string FormatDuration(Duration d) {
  std::uint64_t u = static_cast<std::uint64_t>(d);
  const bool negative = d < 0;
  if (negative) u = 0 - u;

  // Built from the right, like the digits of a number.
  char buf[40];
  size_t w = sizeof buf;
  auto put = [&](char c) { buf[--w] = c; };
  auto putInt = [&](std::uint64_t v) {
    do {
      put(static_cast<char>('0' + v % 10));
      v /= 10;
    } while (v > 0);
  };
  // Writes the last `digits` decimal digits of v as a fraction (without
  // trailing zeros, and without the point when all are zero); returns v
  // without them.
  auto putFrac = [&](std::uint64_t v, int digits) {
    bool printed = false;
    for (int i = 0; i < digits; ++i) {
      const auto digit = static_cast<char>(v % 10);
      printed = printed || digit != 0;
      if (printed) put(static_cast<char>('0' + digit));
      v /= 10;
    }
    if (printed) put('.');
    return v;
  };

  if (u < static_cast<std::uint64_t>(kSecond)) {
    if (u == 0) return "0s";
    put('s');
    int digits = 0;
    if (u < static_cast<std::uint64_t>(kMicrosecond)) {
      put('n');
    } else if (u < static_cast<std::uint64_t>(kMillisecond)) {
      digits = 3;
      put('\xB5');  // MICRO SIGN, UTF-8 C2 B5
      put('\xC2');
    } else {
      digits = 6;
      put('m');
    }
    putInt(putFrac(u, digits));
  } else {
    put('s');
    u = putFrac(u, 9);
    putInt(u % 60);
    u /= 60;
    if (u > 0) {
      put('m');
      putInt(u % 60);
      u /= 60;
      if (u > 0) {
        put('h');
        putInt(u);
      }
    }
  }
  if (negative) put('-');
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace cli
