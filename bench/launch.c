/* Starts one program, waits for it, and prints its wall time, CPU time
 * (user + system) and peak RSS as "wall_us cpu_us maxrss_kib". Kept small
 * and static, so that what the child inherits before exec is tiny. */
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: launch PROGRAM [ARGS...]\n");
    return 2;
  }
  const long long start = now_us();
  const pid_t pid = fork();
  if (pid == 0) {
    execv(argv[1], argv + 1);
    _exit(127);
  }
  if (pid < 0) return 2;
  int status = 0;
  struct rusage ru;
  if (wait4(pid, &status, 0, &ru) != pid) return 2;
  const long long wall = now_us() - start;
  const long long cpu = ru.ru_utime.tv_sec * 1000000LL + ru.ru_utime.tv_usec +
                        ru.ru_stime.tv_sec * 1000000LL + ru.ru_stime.tv_usec;
  printf("%lld %lld %ld\n", wall, cpu, ru.ru_maxrss);
  return WIFEXITED(status) && WEXITSTATUS(status) != 127 ? 0 : 2;
}
