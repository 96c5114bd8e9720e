// Runs a program under the seccomp profile of an old container engine on
// 32-bit ARM: libseccomp before 2.4.2 knew none of the time64 system calls
// (numbers 403 to 423: clock_gettime64, clock_nanosleep_time64,
// ppoll_time64, rt_sigtimedwait_time64, futex_time64, ...), and the profile
// answers what it does not know with EPERM. Every other call is allowed.
//
// Usage: old_seccomp PROGRAM [ARGS...]. Installs the filter, which every
// child inherits, checks that it holds, then executes PROGRAM. Touches
// nothing else. Built for armhf only.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

constexpr unsigned kFirstTime64 = 403, kLastTime64 = 423;
constexpr long kClockGettime64 = 403;

int Fail(const char* what) {
  std::fprintf(stderr, "old_seccomp: %s: %s\n", what, std::strerror(errno));
  return 126;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: old_seccomp PROGRAM [ARGS...]\n", stderr);
    return 2;
  }
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_ARM, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),  // another ABI: not the profile's concern
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kFirstTime64, 0, 2),   // below: allowed
      BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, kLastTime64, 1, 0),    // above: allowed
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),      // a time64 call
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return Fail("PR_SET_NO_NEW_PRIVS");
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) return Fail("PR_SET_SECCOMP");

  // The filter holds: a direct time64 call is refused as the profile does.
  timespec now{};
  errno = 0;
  if (syscall(kClockGettime64, CLOCK_MONOTONIC, &now) != -1 || errno != EPERM) {
    std::fputs("old_seccomp: clock_gettime64 was not refused with EPERM\n", stderr);
    return 126;
  }
  execv(argv[1], argv + 1);
  return Fail(argv[1]);
}
