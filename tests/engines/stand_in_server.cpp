// A stand-in CODESYS runtime as a process of its own, for the engine
// suites, which start it inside a container's network namespace: listens
// on port 11740 of every address there and answers each request with one
// byte. "stand_in_server silent" never answers (a broken runtime), and
// SIGUSR1 makes it stop answering from then on, its port still open (a
// hung runtime), and SIGUSR2 makes it answer again (a runtime that
// recovered); "stand_in_server hang" and "stand_in_server resume" send
// those signals to process 1 and end (for `docker exec` into an image
// whose entry point it is); "stand_in_server late SECONDS" listens only
// after SECONDS (a runtime slow to start). As a runtime keeps its PLC
// application, it keeps its state in its data folder, /var/opt/codesys (an
// application file, written on its first start, and a count of its
// starts), and its configuration in /etc/codesyscontrol; and it asks for
// real-time scheduling (SCHED_FIFO) and locked memory. On standard output
// it says "data: start N, application TOKEN" (or why it could not keep
// its state), "config: TOKEN", "realtime: SCHED_FIFO N" or "realtime: not
// granted: WHY", "memory: locked" or "memory: not locked: WHY", then
// "listening" once it does, "connection N" as it accepts the Nth
// connection (each probe is one), and "hung" and "answering" as it turns.
// Ends on SIGTERM or SIGINT, with status 0.
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/sys/files.h"
#include "internal/testing/stand_in_runtime.h"

namespace {

// The whole of a file, or "" where it cannot be read.
std::string readFile(const std::string& path) {
  std::string content;
  return sys::ReadRegularFile(path, &content) ? content : std::string();
}

// Whether a folder is there: the runtime keeps its state only where its
// folders exist (a volume, or its image's), as a runtime installed there
// finds them; it makes neither (a stand-in started beside a container, on the
// host, writes nothing there).
bool isFolder(const std::string& path) {
  struct stat status{};
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// A token that tells one first start from another.
std::string newToken() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return std::to_string(now.tv_sec) + "." + std::to_string(now.tv_nsec) + "-" + std::to_string(getpid());
}

// The runtime's state: its application (written on the first start, kept
// after) and the count of its starts, in its data folder; its
// configuration, written once, in its configuration folder.
void keepState() {
  const std::string data = "/var/opt/codesys", application = data + "/PlcLogic/Application";
  const std::string config = "/etc/codesyscontrol";
  if (!isFolder(data) || !isFolder(config)) {
    std::printf("data: not kept: no folder %s\n", (isFolder(data) ? config : data).c_str());
    return;
  }
  std::string token = readFile(application + "/Application.app");
  if (token.empty() && (!sys::MakeDirectories(application) ||
                        !sys::ReplaceFile(application + "/Application.app", token = newToken()))) {
    std::printf("data: not kept: the application: %s\n", std::strerror(errno));
    return;
  }
  const long starts = std::strtol(readFile(data + "/starts").c_str(), nullptr, 10) + 1;
  if (!sys::ReplaceFile(data + "/starts", std::to_string(starts) + "\n")) {
    std::printf("data: not kept: the count of starts: %s\n", std::strerror(errno));
    return;
  }
  std::printf("data: start %ld, application %s\n", starts, token.c_str());
  std::string settings = readFile(config + "/CODESYSControl_User.cfg");
  if (settings.empty() && !sys::ReplaceFile(config + "/CODESYSControl_User.cfg", settings = newToken())) {
    std::printf("config: not kept: %s\n", std::strerror(errno));
    return;
  }
  std::printf("config: %s\n", settings.c_str());
}

// What a PLC runtime asks of the kernel for its tasks: a real-time
// priority, and its memory locked (with what is already mapped, the
// server's thread among it).
void askRealTime() {
  const sched_param priority{10};
  if (sched_setscheduler(0, SCHED_FIFO, &priority) == 0)
    std::printf("realtime: SCHED_FIFO %d\n", priority.sched_priority);
  else
    std::printf("realtime: not granted: %s\n", std::strerror(errno));
}
void lockMemory() {
  if (mlockall(MCL_CURRENT | MCL_FUTURE) == 0)
    std::printf("memory: locked\n");
  else
    std::printf("memory: not locked: %s\n", std::strerror(errno));
}

}  // namespace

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
  keepState();
  askRealTime();
  std::fflush(stdout);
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
  lockMemory();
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
