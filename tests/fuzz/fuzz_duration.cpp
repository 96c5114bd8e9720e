// Durations: any text either parses or fails with a "time: " message naming
// it; a parsed value's canonical form parses back to the same value; and the
// canonical form of any 64-bit value parses back to it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/cli/duration.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  cli::Duration d = 0;
  std::string error;
  if (cli::ParseDuration(text, &d, &error)) {
    cli::Duration back = 0;
    if (!cli::ParseDuration(cli::FormatDuration(d), &back, &error) || back != d) std::abort();
  } else if (error.rfind("time: ", 0) != 0) {
    std::abort();
  }

  if (size >= sizeof(std::int64_t)) {
    std::int64_t v;
    std::memcpy(&v, data, sizeof v);
    cli::Duration back = 0;
    const std::string canonical = cli::FormatDuration(v);
    if (!cli::ParseDuration(canonical, &back, &error) || back != v) std::abort();
  }
  return 0;
}
