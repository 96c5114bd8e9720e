/* A plain port check, the least a health check can do: connects once to
 * port 11740 of 127.0.0.1 (or of the IPv4 address given as its argument),
 * sends 36 bytes (a request of the probe's size, which the stand-in
 * runtime waits for), and waits up to 1 s for one byte back. Exits 0 when
 * it came, 1 otherwise. Static, for an image without a C library;
 * bench/check-cost.sh compares its cost with healthcheck's, and
 * bench/check-stress.sh what load does to both. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char **argv) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {0};
  a.sin_family = AF_INET;
  a.sin_port = htons(11740);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (argc > 1 && inet_pton(AF_INET, argv[1], &a.sin_addr) != 1) return 2;
  if (fd < 0 || connect(fd, (struct sockaddr *)&a, sizeof a) != 0) return 1;
  char b[36] = {0};
  if (write(fd, b, sizeof b) != (ssize_t)sizeof b) return 1;
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, 1000) == 1 && read(fd, b, 1) == 1 ? 0 : 1;
}
