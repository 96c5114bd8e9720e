// Test support: runs a program as a child process with a bounded wait and
// collects its exit, standard output and standard error. Used by tests only.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace hctest {

struct Exit {
  bool exited = false;  // ended by exit (status valid)
  int status = -1;
  int signal = 0;         // ended by this signal
  bool timedOut = false;  // killed by the harness after the bound
  std::string out, err;
  std::chrono::milliseconds elapsed{0};
};

struct Spawn {
  std::vector<std::string> argv;  // argv[0] is the path to execute
  // Runs in the child before exec (signal dispositions, chroot, ...).
  std::function<void()> beforeExec;
  bool closeStdout = false;  // standard output is a pipe that nobody reads: writes fail
};

// Starts the child; returns its pid, or -1. Output goes to pipes read by Wait.
struct Child {
  int pid = -1;
  int outFd = -1, errFd = -1;
};
Child Start(const Spawn& spawn);

// Collects output and waits at most `bound`; kills the child with SIGKILL
// when the bound passes.
Exit Wait(Child child, std::chrono::milliseconds bound);

inline Exit Run(const Spawn& spawn, std::chrono::milliseconds bound) {
  return Wait(Start(spawn), bound);
}

// The same for a plain argument vector.
inline Spawn Plain(std::vector<std::string> argv) {
  Spawn spawn;
  spawn.argv = std::move(argv);
  return spawn;
}
inline Child Start(std::vector<std::string> argv) { return Start(Plain(std::move(argv))); }
inline Exit Run(std::vector<std::string> argv, std::chrono::milliseconds bound) {
  return Run(Plain(std::move(argv)), bound);
}

// "exited 0", "killed by signal 9", "timed out": for messages.
std::string Describe(const Exit& e);

}  // namespace hctest
