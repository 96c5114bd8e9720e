// The monotonic clock, and waiting on it: sleeping, or polling descriptors,
// until a deadline. Deadlines are nanoseconds on CLOCK_MONOTONIC.
#pragma once

#include <poll.h>

#include <cstdint>

namespace sys {

using Nanos = std::int64_t;

inline constexpr Nanos kSecond = 1000000000;

Nanos Now();

// at + span for span >= 0, saturating at the largest value instead of wrapping.
Nanos After(Nanos at, Nanos span);

// Sleeps until the deadline, or for a day at most: a far deadline would not
// fit the 32-bit seconds of the ARM targets' timespec, and a sleep that
// fails at once would turn a wait into a busy loop. Callers look at the
// clock again after any sleep, so a shorter one is harmless.
void SleepUntil(Nanos deadline);

// Waits until one of `fds` is ready or the deadline passes, retrying on
// signals. Returns the number of ready descriptors, 0 when the deadline has
// passed, or -1 with errno set.
int PollUntil(pollfd* fds, nfds_t count, Nanos deadline);

}  // namespace sys
