// DNS lookups of IPv4 addresses (A records) through c-ares, driven by our
// own poll loop so that a lookup ends by a deadline whatever the servers do.
// Reads /etc/resolv.conf (servers, search, ndots, timeout, attempts); never
// the hosts file. Touches the network (UDP, or TCP for long answers) only.
#pragma once

#include <cstdint>
#include <string>

#include "internal/sys/clock.h"

namespace net {

enum class DnsStatus {
  kFound,       // *address holds the first A record of the answer
  kNoSuchHost,  // the name does not exist (or is no valid DNS name)
  kNoAddress,   // the name exists but has no A record
  kTimeout,     // no answer by the deadline, or the servers' tries ran out
  kFailed,      // anything else; *reason says what
};

DnsStatus LookupA(const std::string& name, sys::Nanos deadline, std::uint32_t* address,
                  std::string* reason);

}  // namespace net
