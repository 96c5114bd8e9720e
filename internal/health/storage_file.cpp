#include "storage_file.h"

#define JSON_NO_IO
#include <nlohmann/json.hpp>

namespace health {
namespace {

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

enum class Member { kOther, kVersion, kCheckResult };

// Follows the events of one parse; any event that the record does not allow
// stops the parse, which then fails.
struct Reader : nlohmann::json_sax<nlohmann::json> {
  int depth = 0;                   // containers open around the next event
  Member member = Member::kOther;  // the key of the current top-level member
  bool verdict = false;

  // A scalar value: allowed at the top level only when null; as a member of
  // the top-level object only with the types its key permits.
  bool Scalar(bool isNull, bool isBool, bool isString, bool value = false) {
    if (depth == 0) return isNull;
    if (depth > 1) return true;
    switch (member) {
      case Member::kOther:
        return true;
      case Member::kVersion:
        return isNull || isString;
      case Member::kCheckResult:
        if (isBool) verdict = value;
        return isNull || isBool;
    }
    return false;
  }
  bool Open() {
    if (depth == 1 && member != Member::kOther) return false;
    ++depth;
    return true;
  }

  bool null() override { return Scalar(true, false, false); }
  bool boolean(bool val) override { return Scalar(false, true, false, val); }
  bool number_integer(number_integer_t) override { return Scalar(false, false, false); }
  bool number_unsigned(number_unsigned_t) override { return Scalar(false, false, false); }
  bool number_float(number_float_t, const string_t&) override {
    return Scalar(false, false, false);
  }
  bool string(string_t&) override { return Scalar(false, false, true); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return Open(); }
  bool key(string_t& val) override {
    if (depth == 1) {
      member = EqualFold(val, "checkResult") ? Member::kCheckResult
               : EqualFold(val, "version")   ? Member::kVersion
                                             : Member::kOther;
    }
    return true;
  }
  bool end_object() override { return --depth, true; }
  bool start_array(std::size_t) override { return depth > 0 && Open(); }
  bool end_array() override { return --depth, true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

bool Digit(char c) { return c >= '0' && c <= '9'; }

// The length of the JSON number at the start of `s`, or 0 when none starts
// there or it goes on with characters that a number may hold.
size_t NumberLength(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    const size_t from = i;
    while (i < s.size() && Digit(s[i])) ++i;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return 0;
  }
  if (i < s.size() && s[i] == '.' && (++i, !digits())) return 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return 0;
  }
  if (i < s.size() &&
      (Digit(s[i]) || s[i] == '.' || s[i] == 'e' || s[i] == 'E' || s[i] == '+' || s[i] == '-')) {
    return 0;
  }
  return i;
}

// The length of the valid UTF-8 sequence at the start of `s`, or 0.
size_t Utf8Length(std::string_view s) {
  auto in = [&](size_t i, unsigned lo, unsigned hi) {
    return i < s.size() && static_cast<unsigned char>(s[i]) >= lo &&
           static_cast<unsigned char>(s[i]) <= hi;
  };
  const unsigned c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return 1;
  if (c >= 0xc2 && c <= 0xdf) return in(1, 0x80, 0xbf) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    const unsigned lo = c == 0xe0 ? 0xa0 : 0x80, hi = c == 0xed ? 0x9f : 0xbf;
    return in(1, lo, hi) && in(2, 0x80, 0xbf) ? 3 : 0;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    const unsigned lo = c == 0xf0 ? 0x90 : 0x80, hi = c == 0xf4 ? 0x8f : 0xbf;
    return in(1, lo, hi) && in(2, 0x80, 0xbf) && in(3, 0x80, 0xbf) ? 4 : 0;
  }
  return 0;
}

// The code unit of a "\uXXXX" escape at the start of `s`, or -1.
long Escape(std::string_view s) {
  if (s.size() < 6 || s[0] != '\\' || s[1] != 'u') return -1;
  long unit = 0;
  for (size_t i = 2; i < 6; ++i) {
    const char c = s[i];
    const int v = Digit(c)               ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
    if (v < 0) return -1;
    unit = unit * 16 + v;
  }
  return unit;
}

// Brings the text to what the JSON parser accepts wherever the state file's
// reading is more lenient, without changing what it means:
// - a byte that is not valid UTF-8 inside a string, and a lone surrogate
//   escape, become U+FFFD (no key holding one matches, and the text of a
//   string is never examined);
// - every valid number outside strings becomes 0: its value is never
//   examined (a number in "checkResult" or "version" is a type error
//   whatever it is), and the parser refuses numbers beyond a double's range.
// Anything that is not valid JSON stays invalid.
std::string Normalize(std::string_view text) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  size_t i = 0;
  while (i < text.size()) {
    const std::string_view rest = text.substr(i);
    const char c = text[i];
    if (!inString) {
      if (c == '-' || Digit(c)) {
        if (const size_t number = NumberLength(rest); number > 0) {
          out += '0';
          i += number;
        } else {  // no valid number: the whole run stays, for the parser to refuse
          const size_t run = rest.find_first_not_of("0123456789.eE+-");
          out.append(rest.substr(0, run));
          i += run == std::string_view::npos ? rest.size() : run;
        }
        continue;
      }
      inString = c == '"';
      out += c;
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      out += c;
      ++i;
    } else if (const long unit = Escape(rest); unit >= 0xd800 && unit <= 0xdfff) {
      const long low = Escape(rest.substr(6));
      if (unit <= 0xdbff && low >= 0xdc00 && low <= 0xdfff) {
        out.append(rest.substr(0, 12));
        i += 12;
      } else {
        out += "\\ufffd";
        i += 6;
      }
    } else if (c == '\\' && rest.size() > 1) {
      out.append(rest.substr(0, 2));
      i += 2;
    } else if (const size_t length = Utf8Length(rest); length > 0) {
      out.append(rest.substr(0, length));
      i += length;
    } else {
      out += kReplacement;
      ++i;
    }
  }
  return out;
}

}  // namespace

std::string EncodeStorage(bool lastCheckResult) {
  return std::string(R"({"version":"1.0","checkResult":)") + (lastCheckResult ? "true" : "false") +
         "}";
}

bool DecodeStorage(std::string_view text, bool* lastCheckResult) {
  // The parser takes a NUL byte for the end of the input; in JSON a raw NUL
  // is never valid, so any text holding one is malformed.
  if (text.find('\0') != std::string_view::npos) return false;
  // The parser skips a byte-order mark; a state file that begins with one is
  // malformed.
  if (text.starts_with("\xEF\xBB\xBF")) return false;
  const std::string normalized = Normalize(text);
  Reader reader;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(normalized.begin(), normalized.end(), &reader);
  } catch (...) {
    ok = false;
  }
  if (ok) *lastCheckResult = reader.verdict;
  return ok;
}

bool EqualFold(std::string_view key, std::string_view target) {
  size_t k = 0;
  for (const char t : target) {
    if (k >= key.size()) return false;
    const char want = LowerAscii(t);
    if (LowerAscii(key[k]) == want) {
      ++k;
    } else if (want == 'k' && key.substr(k, 3) == "\xE2\x84\xAA") {
      k += 3;
    } else if (want == 's' && key.substr(k, 2) == "\xC5\xBF") {
      k += 2;
    } else {
      return false;
    }
  }
  return k == key.size();
}

}  // namespace health
