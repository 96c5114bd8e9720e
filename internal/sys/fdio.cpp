#include "fdio.h"

#include <unistd.h>

#include <cerrno>

namespace sys {

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // a write that takes nothing would repeat for ever
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace sys
