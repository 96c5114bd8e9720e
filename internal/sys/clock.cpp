/*
 * Reads the monotonic clock and waits for absolute deadlines on it, capping each single sleep or
 * poll at kDay.
 */
#include "clock.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>

namespace sys {
namespace {

constexpr Nanos kDay = 86400 * kSecond;

timespec Timespec(Nanos n) {
  return timespec{static_cast<time_t>(n / kSecond), static_cast<long>(n % kSecond)};
}

}  // namespace

Nanos Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<Nanos>(ts.tv_sec) * kSecond + ts.tv_nsec;
}

// Compares before adding, because signed overflow is undefined; `at` must not be negative, or the
// subtraction itself could overflow.
Nanos After(Nanos at, Nanos span) { return span > INT64_MAX - at ? INT64_MAX : at + span; }

void SleepUntil(Nanos deadline) {
  const timespec ts = Timespec(std::min(deadline, After(Now(), kDay)));
  clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
}

int PollUntil(pollfd* fds, nfds_t count, Nanos deadline) {
  for (;;) {
    const Nanos left = deadline - Now();
    if (left <= 0) return 0;
    // When the cap runs out first, ppoll returns 0 and the loop starts another round.
    const timespec ts = Timespec(std::min(left, kDay));
    const int n = ppoll(fds, count, &ts, nullptr);
    if (n > 0) return n;
    if (n < 0 && errno != EINTR) return -1;
    // Timed out or interrupted: the loop decides whether the deadline has passed.
  }
}

}  // namespace sys
