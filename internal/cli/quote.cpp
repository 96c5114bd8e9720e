/*
 * Turns arbitrary bytes into quoted, printable text for messages. Quote walks its input, and
 * AppendEscaped writes one character per step and returns the bytes it consumed, which moves the
 * walk on. DecodeRune decides whether those bytes form a valid UTF-8 sequence; if not, a single
 * byte is written in hex and the walk resumes at the next one. QuoteChar takes the same step once.
 */
#include "quote.h"

#include <cstdint>

namespace cli {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence; returns its length, or 0 when the bytes at the
// start of `s` are not a valid, shortest-form sequence.
size_t DecodeRune(std::string_view s, std::uint32_t* rune) {
  // The first byte is read before any length check, so s must not be empty.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  }
  size_t n;
  // min is the smallest code point that needs n bytes. E0 80 AF decodes to 0x2F, below 0x800, and
  // is refused as overlong.
  std::uint32_t r, min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *rune = r;
  return n;
}

void AppendHex(std::string* out, std::uint32_t v, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    out->push_back(kHex[(v >> shift) & 0xF]);
}

// Appends the character at the start of `s` with escapes; returns its length.
size_t AppendEscaped(std::string* out, std::string_view s, char quote) {
  std::uint32_t r = 0;
  const size_t n = DecodeRune(s, &r);
  if (n == 0) {
    out->append("\\x");
    AppendHex(out, static_cast<unsigned char>(s[0]), 2);
    return 1;
  }
  // Just the quote in use is escaped, so an apostrophe stays bare inside double quotes.
  if (r == static_cast<unsigned char>(quote) || r == '\\') {
    out->push_back('\\');
    out->push_back(static_cast<char>(r));
    return 1;
  }
  switch (r) {
    case '\a':
      out->append("\\a");
      return 1;
    case '\b':
      out->append("\\b");
      return 1;
    case '\f':
      out->append("\\f");
      return 1;
    case '\n':
      out->append("\\n");
      return 1;
    case '\r':
      out->append("\\r");
      return 1;
    case '\t':
      out->append("\\t");
      return 1;
    case '\v':
      out->append("\\v");
      return 1;
    default:
      break;
  }
  if (r < 0x20 || r == 0x7F) {
    out->append("\\x");
    AppendHex(out, r, 2);
  } else if ((r >= 0x80 && r < 0xA0) || r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) {
    // Controls and invisible separators among the non-ASCII characters.
    out->append("\\u");
    AppendHex(out, r, 4);
  } else {
    out->append(s.substr(0, n));
  }
  return n;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  // The step is at least 1, so the loop ends.
  for (size_t i = 0; i < text.size();) i += AppendEscaped(&out, text.substr(i), '"');
  out.push_back('"');
  return out;
}

std::string QuoteChar(std::string_view text, size_t* length) {
  std::string out = "'";
  // Empty text must not reach AppendEscaped; it gives '' and length 0.
  const size_t n = text.empty() ? 0 : AppendEscaped(&out, text, '\'');
  if (length != nullptr) *length = n;
  out.push_back('\'');
  return out;
}

}  // namespace cli
