#include "codesys_connector.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "internal/sys/fdio.h"

namespace codesysconnector {
namespace {

// Closes the descriptor on every way out; the outcome of close is ignored.
struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) close(fd);
  }
};

std::int64_t MonotonicNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Waits until fd is ready for `events` or the deadline passes. Returns 0
// when ready, ETIMEDOUT when the deadline passed, or another errno.
int WaitFor(int fd, short events, std::int64_t deadline) {
  for (;;) {
    const std::int64_t left = deadline - MonotonicNanos();
    if (left <= 0) return ETIMEDOUT;
    // At most a day per poll: the ARM target's timespec has 32-bit seconds.
    const std::int64_t wait = std::min<std::int64_t>(left, 86400LL * 1000000000);
    timespec ts{static_cast<time_t>(wait / 1000000000), static_cast<long>(wait % 1000000000)};
    pollfd p{fd, events, 0};
    const int n = ppoll(&p, 1, &ts, nullptr);
    if (n > 0) return 0;
    if (n == 0) continue;  // the loop decides whether the deadline has passed
    if (errno != EINTR) return errno;
  }
}

std::string Reason(int err) { return err == ETIMEDOUT ? "i/o timeout" : std::strerror(err); }

std::string Endpoint(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

// Four decimal numbers from 0 to 255, dot-separated, none of two or more
// digits starting with 0.
bool ParseStrictIPv4(std::string_view s, std::uint32_t* out) {
  std::uint32_t value = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s[0] != '.') return false;
      s.remove_prefix(1);
    }
    size_t n = 0;
    unsigned octet = 0;
    while (n < s.size() && n < 4 && s[n] >= '0' && s[n] <= '9') octet = octet * 10 + (s[n++] - '0');
    if (n == 0 || n > 3 || octet > 255 || (n > 1 && s[0] == '0')) return false;
    value = (value << 8) | octet;
    s.remove_prefix(n);
  }
  if (!s.empty()) return false;
  *out = htonl(value);
  return true;
}

void Print(const std::string& message) { sys::WriteAll(STDOUT_FILENO, message); }

}  // namespace

CODESYSRuntimeConnector NewCODESYSRuntimeConnector(std::string host,
                                                   std::chrono::nanoseconds bound) {
  return CODESYSRuntimeConnector{std::move(host), bound};
}

std::string AddressText(std::string_view host) {
  const bool bracket = host.find(':') != std::string_view::npos;
  std::string text = bracket ? "[" : "";
  text += host;
  text += bracket ? "]:" : ":";
  text += kPort;
  return text;
}

std::string ProbeFrame() {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string frame;
  for (size_t i = 0; i + 1 < kProbeFrameHex.size(); i += 2) {
    frame.push_back(
        static_cast<char>(nibble(kProbeFrameHex[i]) << 4 | nibble(kProbeFrameHex[i + 1])));
  }
  return frame;
}

bool ResolveIPv4(std::string_view addressText, std::uint32_t* address, std::string* error) {
  const std::string prefix = "address " + std::string(addressText) + ": ";
  const size_t colon = addressText.rfind(':');
  if (colon == std::string_view::npos) {
    *error = prefix + "missing port in address";
    return false;
  }
  std::string_view host = addressText.substr(0, colon);
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) {
      *error = prefix + "missing ']' in address";
      return false;
    }
    if (close != host.size() - 1) {
      *error = prefix + "unexpected ']' in address";  // e.g. "[a]b:11740"
      return false;
    }
    host = host.substr(1, host.size() - 2);
    if (host.find('[') != std::string_view::npos) {
      *error = prefix + "unexpected '[' in address";
      return false;
    }
  } else if (host.find(':') != std::string_view::npos) {
    *error = prefix + "too many colons in address";
    return false;
  }
  if (host.find_first_of("[]") != std::string_view::npos) {
    *error =
        prefix + "unexpected '" + std::string(1, host[host.find_first_of("[]")]) + "' in address";
    return false;
  }
  if (addressText.substr(colon + 1) != kPort) {
    *error = prefix + "invalid port";
    return false;
  }

  if (host.empty()) {
    *address = htonl(INADDR_ANY);
    return true;
  }
  if (ParseStrictIPv4(host, address)) return true;

  const std::string name(host);
  if (name.find('\0') != std::string::npos) {
    *error = "lookup " + name + ": no such host";
    return false;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, name.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      std::memcpy(address, &v6.s6_addr[12], 4);
      return true;
    }
    if (IN6_IS_ADDR_UNSPECIFIED(&v6)) {
      *address = htonl(INADDR_ANY);
      return true;
    }
    *error = "address " + name + ": no suitable address found";
    return false;
  }
  // The system resolver reads loose numeric forms ("127.1", "0x7f.1",
  // "010.0.0.1") as addresses; they are names here, and no host has one.
  in_addr loose{};
  if (inet_aton(name.c_str(), &loose) != 0) {
    *error = "lookup " + name + ": no such host";
    return false;
  }

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    *error = "lookup " + name + ": " + (rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc));
    return false;
  }
  bool ok = false;
  for (const addrinfo* ai = found; ai != nullptr && !ok; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addr != nullptr) {
      *address = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr;
      ok = true;
    }
  }
  freeaddrinfo(found);
  if (!ok) *error = "address " + name + ": no suitable address found";
  return ok;
}

bool CODESYSRuntimeConnector::Ping() const {
  const std::int64_t now = MonotonicNanos();
  const std::int64_t deadline = bound.count() > INT64_MAX - now ? INT64_MAX : now + bound.count();

  std::uint32_t ip = 0;
  std::string error;
  if (!ResolveIPv4(AddressText(host), &ip, &error)) {
    Print("Error ResolveTCPAddr tcp: " + error);
    return false;
  }
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(11740);
  remote.sin_addr.s_addr = ip;
  auto dialed = [&remote] { return "dial tcp " + Endpoint(remote) + ": "; };

  Socket sock;
  sock.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (sock.fd < 0) {
    Print("Error dial tcp: " + dialed() + "socket: " + Reason(errno));
    return false;
  }
  if (connect(sock.fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
    int err = errno;
    if (err == EINPROGRESS || err == EINTR) {
      err = WaitFor(sock.fd, POLLOUT, deadline);
      if (err == 0) {
        socklen_t len = sizeof err;
        if (getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      }
    }
    if (err != 0) {
      Print("Error dial tcp: " + dialed() + "connect: " + Reason(err));
      return false;
    }
  }

  // "tcp LOCAL->REMOTE: ", for the messages of the steps on the connection;
  // asked for only when one of them fails.
  auto endpoints = [&] {
    sockaddr_in local{};
    socklen_t localLen = sizeof local;
    getsockname(sock.fd, reinterpret_cast<sockaddr*>(&local), &localLen);
    return "tcp " + Endpoint(local) + "->" + Endpoint(remote) + ": ";
  };

  // One write of the whole frame; the kernel takes 36 bytes at once on a new
  // connection, the loop only covers the case where it does not.
  const std::string frame = ProbeFrame();
  size_t sent = 0;
  while (sent < frame.size()) {
    const ssize_t n = send(sock.fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) err = WaitFor(sock.fd, POLLOUT, deadline);
    if (err != 0) {
      Print("Write to server failed: write " + endpoints() + Reason(err) + "\n");
      return false;
    }
  }

  char buffer[256];
  for (;;) {
    int err = WaitFor(sock.fd, POLLIN, deadline);
    if (err == 0) {
      const ssize_t n = recv(sock.fd, buffer, sizeof buffer, 0);
      if (n > 0) return true;
      if (n == 0) {
        Print("Read from server failed: EOF\n");
        return false;
      }
      err = errno;
      if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) continue;
    }
    Print("Read from server failed: read " + endpoints() + Reason(err) + "\n");
    return false;
  }
}

}  // namespace codesysconnector
