// Name resolution for TCP over IPv4: "host:port" to one endpoint. Reads
// /etc/hosts for names, and asks DNS (dns.h) for those it does not list.
#pragma once

#include <netinet/in.h>

#include <string>
#include <string_view>

#include "internal/sys/clock.h"

namespace net {

// Resolves an address text, "HOST:PORT" or "[HOST]:PORT", to one IPv4
// endpoint. Only IPv4 addresses are admitted:
// - an empty host is 0.0.0.0, with no lookup;
// - a strict IPv4 literal is that address; an IPv6 literal only when it is
//   IPv4-mapped (its IPv4 address) or unspecified (0.0.0.0);
// - anything else is a name: the hosts file answers alone when it lists the
//   name (its first IPv4 address), else DNS is asked for A records until
//   the deadline. Loose numeric forms ("127.1", "0x7f.1") are names too.
// On failure sets *error to the reason, naming the text or host, e.g.
// "lookup NAME: no such host", "address NAME: no suitable address found",
// "lookup NAME: i/o timeout".
bool ResolveTCPAddr(std::string_view addressText, sys::Nanos deadline, sockaddr_in* endpoint,
                    std::string* error);

}  // namespace net
