// Plain writes to file descriptors, without stdio or iostreams.
#pragma once

#include <string_view>

namespace sys {

// Writes all of `data` to `fd`, in one write(2) unless the kernel takes less;
// retries on EINTR. Returns false on failure (EPIPE included: callers that
// may write to a closed pipe ignore SIGPIPE).
bool WriteAll(int fd, std::string_view data);

}  // namespace sys
