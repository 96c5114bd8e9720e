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

}  // namespace

std::string EncodeStorage(bool lastCheckResult) {
  return std::string(R"({"version":"1.0","checkResult":)") + (lastCheckResult ? "true" : "false") +
         "}";
}

bool DecodeStorage(std::string_view text, bool* lastCheckResult) {
  // The parser takes a NUL byte for the end of the input; in JSON a raw NUL
  // is never valid, so any text holding one is malformed.
  if (text.find('\0') != std::string_view::npos) return false;
  Reader reader;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &reader);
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
