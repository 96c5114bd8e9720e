// TCP over IPv4 with a deadline: connecting, one write of a whole buffer,
// one read of what has arrived. Touches the connection's socket only.
// Every failure comes back as a text that names the operation, the network,
// the endpoints and the reason, e.g. "dial tcp 127.0.0.1:11740: connect:
// Connection refused"; an expired deadline has the reason "i/o timeout".
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/sys/clock.h"

namespace net {

// An open connection; closed when destroyed (the outcome of close is ignored).
struct Conn {
  int fd = -1;
  sockaddr_in remote{};
  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();
};

// "ADDRESS:PORT".
std::string EndpointText(const sockaddr_in& endpoint);

// Connects to `remote`; the system chooses the local address and port.
// Error texts: "dial tcp REMOTE: connect: REASON".
bool Dial(const sockaddr_in& remote, sys::Nanos deadline, Conn* conn, std::string* error);

// Writes all of `data`. Error texts: "write tcp LOCAL->REMOTE: REASON".
bool Write(const Conn& conn, std::string_view data, sys::Nanos deadline, std::string* error);

// One read: waits until at least one byte has arrived, then takes at most
// `size` of them. Error texts: "EOF" when the peer closed first, else
// "read tcp LOCAL->REMOTE: REASON".
bool Read(const Conn& conn, char* buffer, size_t size, sys::Nanos deadline, size_t* got,
          std::string* error);

}  // namespace net
