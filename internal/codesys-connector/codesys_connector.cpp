/*
 * Probes a runtime over TCP and reduces the outcome to a bool. Ping builds the address with
 * AddressText, resolves it, connects, sends the bytes from ProbeFrame and waits for a reply; the
 * first step that fails prints its message and ends the probe.
 */
#include "codesys_connector.h"

#include <unistd.h>

#include "internal/net/resolve.h"
#include "internal/net/tcp.h"
#include "internal/sys/clock.h"
#include "internal/sys/fdio.h"

namespace codesysconnector {
namespace {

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
  // Handles digits and lowercase letters only: "7f" gives 7 << 4 | 15, or 0x7f.
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string frame;
  for (size_t i = 0; i + 1 < kProbeFrameHex.size(); i += 2) {
    frame.push_back(
        static_cast<char>(nibble(kProbeFrameHex[i]) << 4 | nibble(kProbeFrameHex[i + 1])));
  }
  return frame;
}

bool CODESYSRuntimeConnector::Ping() const {
  // One absolute deadline is shared by the steps, so time spent resolving is taken from what is
  // left for the others.
  const sys::Nanos deadline = sys::After(sys::Now(), bound.count());
  std::string error;

  sockaddr_in remote{};
  if (!net::ResolveTCPAddr(AddressText(host), deadline, &remote, &error)) {
    Print("Error ResolveTCPAddr tcp: " + error);
    return false;
  }
  net::Conn conn;  // closed on every way out
  if (!net::Dial(remote, deadline, &conn, &error)) {
    // The resolve and dial messages carry no line end, unlike those for write and read; the tests
    // pin this.
    Print("Error dial tcp: " + error);
    return false;
  }
  if (!net::Write(conn, ProbeFrame(), deadline, &error)) {
    Print("Write to server failed: " + error + "\n");
    return false;
  }
  char buffer[256];  // its content is never looked at
  size_t got = 0;
  if (!net::Read(conn, buffer, sizeof buffer, deadline, &got, &error)) {
    Print("Read from server failed: " + error + "\n");
    return false;
  }
  return got > 0;
}

}  // namespace codesysconnector
