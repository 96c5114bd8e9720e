// The state-file reader: bytes in, a verdict or a failure out. Whitespace
// around the value changes nothing; anything after a complete value is a
// failure; the records as written read back as written.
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

  for (const bool v : {true, false}) {
    const Result r = Decode(health::EncodeStorage(v));
    if (!r.ok || r.verdict != v) std::abort();
  }
  return 0;
}
