// A stand-in CODESYS runtime as a process of its own, for the engine
// suites, which start it inside a container's network namespace: listens
// on port 11740 of every address there and answers each request with one
// byte. "stand_in_server silent" never answers (a broken runtime), and
// SIGUSR1 makes it stop answering from then on, its port still open (a
// hung runtime), and SIGUSR2 makes it answer again (a runtime that
// recovered); "stand_in_server hang" and "stand_in_server resume" send
// those signals to process 1 and end (for `docker exec` into an image
// whose entry point it is); "stand_in_server late SECONDS" listens only
// after SECONDS (a runtime slow to start). On
// standard output it says "listening" once it does, then "connection N" as
// it accepts the Nth connection (each probe is one), and "hung" and
// "answering" as it turns. Ends on SIGTERM or
// SIGINT, with status 0.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/testing/stand_in_runtime.h"

int main(int argc, char** argv) {
  const bool silent = argc == 2 && std::strcmp(argv[1], "silent") == 0;
  const bool hang = argc == 2 && std::strcmp(argv[1], "hang") == 0;
  const bool resume = argc == 2 && std::strcmp(argv[1], "resume") == 0;
  const bool late = argc == 3 && std::strcmp(argv[1], "late") == 0;
  char* end = nullptr;
  const long late_seconds = late ? std::strtol(argv[2], &end, 10) : 0;
  if ((late && (end == argv[2] || *end != '\0' || late_seconds < 0)) || (argc > 2 && !late) ||
      (argc == 2 && !silent && !hang && !resume)) {
    std::fprintf(stderr, "usage: stand_in_server [silent|hang|resume|late SECONDS]\n");
    return 2;
  }
  if (hang || resume) {
    if (kill(1, hang ? SIGUSR1 : SIGUSR2) != 0) {
      std::perror("stand_in_server: kill 1");
      return 1;
    }
    return 0;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGUSR1);
  sigaddset(&signals, SIGUSR2);
  if (sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) return 1;  // before the thread starts
  if (late) {
    std::printf("starting\n");
    std::fflush(stdout);
    // A stop signal still ends it while it starts; the others wait.
    timespec now{}, until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += late_seconds;
    for (;;) {
      clock_gettime(CLOCK_MONOTONIC, &now);
      const long left_ms = (until.tv_sec - now.tv_sec) * 1000 + (until.tv_nsec - now.tv_nsec) / 1000000;
      if (left_ms <= 0) break;
      const timespec wait{left_ms / 1000, (left_ms % 1000) * 1000000};
      const int signal = sigtimedwait(&signals, nullptr, &wait);
      if (signal == SIGTERM || signal == SIGINT) return 0;
    }
  }

  hctest::StandInRuntime runtime(silent ? hctest::Behavior::kStaySilent : hctest::Behavior::kAnswerOne,
                                 0);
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
    const int signal = sigtimedwait(&signals, nullptr, &tick);
    if (signal == SIGUSR1) {
      runtime.set(hctest::Behavior::kStaySilent);
      std::printf("hung\n");
    } else if (signal == SIGUSR2) {
      runtime.set(hctest::Behavior::kAnswerOne);
      std::printf("answering\n");
    } else if (signal > 0) {
      return 0;
    }
  }
}
