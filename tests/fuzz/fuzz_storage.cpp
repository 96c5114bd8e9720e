// The state-file reader: bytes in, a verdict or a failure out. Whitespace
// around the value changes nothing; anything after a complete value, and a
// byte-order mark before it, is a failure; the records as written read back
// as written; a member of any other key, whatever bytes the key holds, with
// a number of any size, is skipped.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/health/storage_file.h"

namespace {

struct Result {
  bool ok;
  bool verdict;
};

Result Decode(const std::string& text) {
  bool verdict = false;
  const bool ok = health::DecodeStorage(text, &verdict);
  return {ok, ok && verdict};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const Result plain = Decode(text);
  const Result padded = Decode(" \t\r\n" + text + "\n ");
  if (plain.ok != padded.ok || plain.verdict != padded.verdict) std::abort();
  if (plain.ok && Decode(text + "x").ok) std::abort();
  if (Decode("\xEF\xBB\xBF" + text).ok) std::abort();

  std::string key;
  for (const char c : text) {
    if (c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20) key += c;
  }
  if (!health::EqualFold(key, "checkResult") && !health::EqualFold(key, "version")) {
    const Result r = Decode("{\"" + key + "\":-1.5e999,\"checkResult\":true}");
    if (!r.ok || !r.verdict) std::abort();
  }

  for (const bool v : {true, false}) {
    const Result r = Decode(health::EncodeStorage(v));
    if (!r.ok || r.verdict != v) std::abort();
  }
  return 0;
}
