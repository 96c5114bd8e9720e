// Tells whether the seccomp filter it runs under lets a time64 system call
// through: calls clock_gettime64 (403 on 32-bit ARM) directly, past the C
// library and the kernel's vDSO, and prints "clock_gettime64: allowed"
// (exit 0) or "clock_gettime64: " and the error (exit 1). For the engine
// run, which starts it in a container under an engine's profile. Built
// for armhf only.
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main() {
  constexpr long kClockGettime64 = 403;
  struct {
    long long seconds;
    long long nanoseconds;
  } now{};
  if (syscall(kClockGettime64, CLOCK_MONOTONIC, &now) != 0) {
    std::printf("clock_gettime64: %s\n", std::strerror(errno));
    return 1;
  }
  std::printf("clock_gettime64: allowed\n");
  return 0;
}
