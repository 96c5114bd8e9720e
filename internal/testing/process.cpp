/*
 * Start forks a child whose output and error streams are pipes; Wait drains both while it watches
 * the clock, then reaps the child and records how it ended. The Child handed from one to the other
 * carries the pid and the read ends, which Wait closes, so a started child is to be waited for
 * once. When no child could be forked the pid is -1, Wait returns an untouched Exit and Describe
 * calls it "did not start".
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

namespace hctest {

Child Start(const Spawn& spawn) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]), close(out[1]);
    return {};
  }
  // Filled before the fork; the pointers borrow from spawn.argv, and execv needs the closing null.
  std::vector<char*> argv;
  for (const std::string& a : spawn.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const int pid = fork();
  if (pid == 0) {
    // dup2 leaves close-on-exec off on the copies, so the streams survive the exec.
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    const int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, STDIN_FILENO);
    if (spawn.beforeExec) spawn.beforeExec();
    // The program starts with the standard three descriptors only, as under Docker.
    if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
      for (int fd = 3; fd < 4096; ++fd) close(fd);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The parent must drop its write ends, or Wait's reads would not reach end of file.
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    close(out[0]), close(err[0]);
    return {};
  }
  if (spawn.closeStdout) {
    // The -1 tells Wait that this stream is already finished.
    close(out[0]);
    out[0] = -1;
  }
  return Child{pid, out[0], err[0]};
}

Exit Wait(Child child, std::chrono::milliseconds bound) {
  Exit e;
  if (child.pid < 0) return e;
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + bound;
  int fds[2] = {child.outFd, child.errFd};
  std::string* into[2] = {&e.out, &e.err};
  int status = 0;
  bool reaped = false;
  while (!reaped) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    // timedOut limits the kill to one; the loop then goes on to collect the remaining output and
    // reap.
    if (left.count() <= 0 && !e.timedOut) {
      kill(child.pid, SIGKILL);
      e.timedOut = true;
    }
    pollfd p[2];
    int n = 0;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] >= 0) p[n++] = {fds[i], POLLIN, 0};
    }
    if (n > 0) {
      // Sleeps in slices of at most 20 ms so that the bound is checked again soon: with 500 ms
      // left it waits 20, with 7 left 7.
      poll(p, static_cast<nfds_t>(n),
           e.timedOut ? 10 : static_cast<int>(std::min<long>(left.count(), 20)));
      for (int k = 0; k < n; ++k) {
        if (p[k].revents == 0) continue;
        for (int i = 0; i < 2; ++i) {
          if (fds[i] != p[k].fd) continue;
          char buf[4096];
          const ssize_t got = read(fds[i], buf, sizeof buf);
          if (got > 0) {
            into[i]->append(buf, static_cast<size_t>(got));
          } else {
            close(fds[i]);
            fds[i] = -1;
          }
        }
      }
    } else {
      usleep(2000);
    }
    // Reap only once both streams are closed, so that nothing written last is missed
    // (a grandchild may hold them: then the bound decides).
    if (fds[0] < 0 && fds[1] < 0) {
      // A child may close its streams and still run, so before the kill only WNOHANG keeps the
      // bound in force.
      reaped = waitpid(child.pid, &status, e.timedOut ? 0 : WNOHANG) == child.pid;
    } else if (e.timedOut) {
      if (waitpid(child.pid, &status, WNOHANG) == child.pid) reaped = true;
    }
  }
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
  e.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  if (WIFEXITED(status)) {
    e.exited = true;
    e.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    e.signal = WTERMSIG(status);
  }
  return e;
}

std::string Describe(const Exit& e) {
  std::string s = e.timedOut ? "timed out, " : "";
  if (e.exited) return s + "exited " + std::to_string(e.status);
  if (e.signal != 0)
    return s + "killed by signal " + std::to_string(e.signal) + " (" + strsignal(e.signal) + ")";
  return s + "did not start";
}

}  // namespace hctest
