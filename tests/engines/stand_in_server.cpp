// A stand-in CODESYS runtime as a process of its own, for the Docker suite,
// which starts it inside a container's network namespace: listens on port
// 11740 of every address there and answers each request with one byte. On
// standard output it says "listening" once it does, then "connection N" as
// it accepts the Nth connection (each probe is one). Ends on SIGTERM or
// SIGINT.
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "internal/testing/stand_in_runtime.h"

int main() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  if (sigprocmask(SIG_BLOCK, &stop, nullptr) != 0) return 1;  // before the thread starts

  hctest::StandInRuntime runtime(hctest::Behavior::kAnswerOne, 0);
  if (!runtime.listening()) {
    std::fprintf(stderr, "stand-in runtime: %s\n", runtime.error().c_str());
    return 1;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  const timespec tick{0, 20 * 1000 * 1000};
  for (int reported = 0;;) {
    for (; reported < runtime.connections(); ++reported)
      std::printf("connection %d\n", reported + 1);
    std::fflush(stdout);
    if (sigtimedwait(&stop, nullptr, &tick) > 0) return 0;
  }
}
