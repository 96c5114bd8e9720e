// The DNS answer reader: any bytes, as a server may send them. Nothing is
// read beyond the message (the sanitizers watch); an address found is four
// bytes of the message; and bytes after the point where the reader stopped
// change nothing: the same message with more bytes behind it gives the same
// answer, once it is no longer malformed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "internal/net/dns_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  // A copy of exactly `size` bytes, so that a read past the end is caught.
  const std::vector<unsigned char> message(data, data + size);
  std::uint32_t address = 0;
  const net::AnswerA answer = net::FirstA(message.data(), message.size(), &address);
  if (answer == net::AnswerA::kFound) {
    bool inside = false;
    for (size_t i = 0; i + 4 <= size && !inside; ++i) {
      inside = std::memcmp(message.data() + i, &address, 4) == 0;
    }
    if (!inside) std::abort();
  }
  if (answer != net::AnswerA::kMalformed) {
    std::vector<unsigned char> longer = message;
    longer.insert(longer.end(), {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 127, 0, 0, 9});
    std::uint32_t again = 0;
    if (net::FirstA(longer.data(), longer.size(), &again) != answer) std::abort();
    if (answer == net::AnswerA::kFound && again != address) std::abort();
  }
  return 0;
}
