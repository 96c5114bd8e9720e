/*
 * Runs TCP connections on non-blocking sockets, so that waiting happens in WaitFor under an
 * absolute deadline and not inside connect, send or recv. Dial puts the socket into a Conn, which
 * Write and Read then use and whose destructor closes it. Write sends first and waits if the
 * kernel's buffer is full; Read waits before it receives.
 */
#include "tcp.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace net {
namespace {

// Waits until fd is ready for `events`. Returns 0 when ready, ETIMEDOUT
// when the deadline passed, or another errno.
int WaitFor(int fd, short events, sys::Nanos deadline) {
  pollfd p{fd, events, 0};
  const int n = sys::PollUntil(&p, 1, deadline);
  // Ready includes POLLERR and POLLHUP, so 0 does not promise success: the caller's next socket
  // call brings out the error.
  return n > 0 ? 0 : n == 0 ? ETIMEDOUT : errno;
}

std::string Reason(int err) { return err == ETIMEDOUT ? "i/o timeout" : std::strerror(err); }

// "tcp LOCAL->REMOTE: ", for the failures on an open connection.
std::string Endpoints(const Conn& conn) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  getsockname(conn.fd, reinterpret_cast<sockaddr*>(&local), &length);
  return "tcp " + EndpointText(local) + "->" + EndpointText(conn.remote) + ": ";
}

}  // namespace

Conn::~Conn() {
  if (fd >= 0) close(fd);
}

std::string EndpointText(const sockaddr_in& endpoint) {
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &endpoint.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(endpoint.sin_port));
}

bool Dial(const sockaddr_in& remote, sys::Nanos deadline, Conn* conn, std::string* error) {
  const std::string prefix = "dial tcp " + EndpointText(remote) + ": ";
  conn->remote = remote;
  // Kept in conn at once, so the failure returns below leave closing to ~Conn. conn must not hold
  // an open descriptor already, as this overwrites it.
  conn->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (conn->fd < 0) {
    *error = prefix + "socket: " + Reason(errno);
    return false;
  }
  if (connect(conn->fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0) {
    return true;
  }
  int err = errno;
  // An interrupted connect carries on in the kernel, so it is waited for like one in progress
  // instead of being called again.
  if (err == EINPROGRESS || err == EINTR) {
    err = WaitFor(conn->fd, POLLOUT, deadline);
    if (err == 0) {
      socklen_t length = sizeof err;
      // Writable can also mean refused. SO_ERROR replaces err with the outcome: 0 when connected,
      // else for example ECONNREFUSED.
      if (getsockopt(conn->fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0) err = errno;
    }
  }
  if (err == 0) return true;
  *error = prefix + "connect: " + Reason(err);
  return false;
}

bool Write(const Conn& conn, std::string_view data, sys::Nanos deadline, std::string* error) {
  // The kernel takes a short buffer at once on a new connection; the loop
  // only covers the case where it does not.
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a closed connection return EPIPE instead of raising SIGPIPE, which by
    // default ends the process.
    const ssize_t n = send(conn.fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    // A successful wait sets err to 0, and the loop sends again.
    if (err == EAGAIN || err == EWOULDBLOCK) err = WaitFor(conn.fd, POLLOUT, deadline);
    if (err != 0) {
      *error = "write " + Endpoints(conn) + Reason(err);
      return false;
    }
  }
  return true;
}

bool Read(const Conn& conn, char* buffer, size_t size, sys::Nanos deadline, size_t* got,
          std::string* error) {
  for (;;) {
    int err = WaitFor(conn.fd, POLLIN, deadline);
    if (err == 0) {
      const ssize_t n = recv(conn.fd, buffer, size, 0);
      if (n > 0) {
        *got = static_cast<size_t>(n);
        return true;
      }
      // size must be above 0, since recv with a size of 0 also returns 0 and would pass for a
      // closed peer.
      if (n == 0) {
        *error = "EOF";
        return false;
      }
      err = errno;
      // Readiness can prove false, so EAGAIN means waiting again, still under the same deadline.
      if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) continue;
    }
    *error = "read " + Endpoints(conn) + Reason(err);
    return false;
  }
}

}  // namespace net
