// The runtime probe: does the CODESYS runtime at a host answer on TCP port
// 11740? One probe resolves the host (IPv4 only), connects, sends the fixed
// 36-byte probe frame in one write, waits for the first bytes of a reply and
// closes. Any reply of at least one byte means running.
//
// Touches the network and standard output only: each failure is printed
// there at once, in one write, and makes the verdict false.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace codesysconnector {

inline constexpr std::string_view kPort = "11740";

// The probe frame as lowercase hexadecimal digit pairs; sent unchanged.
inline constexpr std::string_view kProbeFrameHex =
    "000117e824000000c56b400300432ddcc0a8c0db00007f000001030102c20004e45c0000";

// Bound of one probe when the caller names none.
inline constexpr std::chrono::nanoseconds kDefaultBound = std::chrono::seconds(10);

struct CODESYSRuntimeConnector {
  std::string host;  // as given: an IPv4 address, a name, anything, or empty (local host)
  // Resolving, connecting, sending and receiving together end within this
  // bound; an expired bound fails the step that was waiting.
  std::chrono::nanoseconds bound = kDefaultBound;

  // One probe: true when the runtime answered with at least one byte.
  bool Ping() const;
};

CODESYSRuntimeConnector NewCODESYSRuntimeConnector(std::string host,
                                                   std::chrono::nanoseconds bound = kDefaultBound);

// "host:11740", or "[host]:11740" when host holds a colon.
std::string AddressText(std::string_view host);

// The 36 bytes of the probe frame.
std::string ProbeFrame();

}  // namespace codesysconnector
