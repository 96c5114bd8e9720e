/* A fast stand-in runtime for benchmarks: on 0.0.0.0:11740, reads the
 * request of each connection, answers one byte and closes. Runs until
 * killed; meant for a private network namespace. */
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

int main(void) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a = {0};
  a.sin_family = AF_INET;
  a.sin_port = htons(11740);
  if (fd < 0 || bind(fd, (struct sockaddr *)&a, sizeof a) != 0 || listen(fd, 64) != 0) {
    perror("standin: listen on port 11740");
    return 1;
  }
  for (;;) {
    const int c = accept(fd, NULL, NULL);
    if (c < 0) continue;
    char buf[64];
    if (read(c, buf, sizeof buf) > 0) (void)!write(c, "\x01", 1);
    close(c);
  }
}
