/* How late a runtime answers: COUNT probes of port 11740 of ADDRESS
 * (127.0.0.1 by default), INTERVAL_MS apart, each a connection, 36 bytes
 * sent and one byte awaited for up to 60 s, as the check's probe does.
 * Prints one line a probe: the milliseconds from the connect to the byte,
 * or "failed". bench/check-stress.sh runs it in a container's network and
 * on the engine's CPU, beside the checks, under each load.
 *   probe-latency COUNT INTERVAL_MS [ADDRESS] */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static double probe(const struct sockaddr_in *a) {
  const double begin = now_ms();
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  char b[36] = {0};
  struct pollfd p = {fd, POLLIN, 0};
  const int ok = fd >= 0 && connect(fd, (const struct sockaddr *)a, sizeof *a) == 0 &&
                 write(fd, b, sizeof b) == (ssize_t)sizeof b && poll(&p, 1, 60000) == 1 &&
                 read(fd, b, 1) == 1;
  if (fd >= 0) close(fd);
  return ok ? now_ms() - begin : -1;
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: probe-latency COUNT INTERVAL_MS [ADDRESS]\n");
    return 2;
  }
  const long count = atol(argv[1]), interval = atol(argv[2]);
  struct sockaddr_in a = {0};
  a.sin_family = AF_INET;
  a.sin_port = htons(11740);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (argc > 3 && inet_pton(AF_INET, argv[3], &a.sin_addr) != 1) return 2;
  setvbuf(stdout, NULL, _IOLBF, 0);
  for (long n = 0; n < count; ++n) {
    const double ms = probe(&a);
    if (ms < 0) printf("failed\n");
    else printf("%.1f\n", ms);
    const struct timespec pause = {interval / 1000, (interval % 1000) * 1000000L};
    nanosleep(&pause, NULL);
  }
  return 0;
}
