// The hosts file: names answered locally, before DNS is asked.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace net {

inline constexpr char kHostsPath[] = "/etc/hosts";

enum class HostsAnswer {
  kAbsent,  // no line lists the name: DNS decides
  kIPv4,    // the first IPv4 address of the lines that list it
  kNoIPv4,  // listed, but only with addresses other than IPv4 ones
};

// Looks `name` up in the text of a hosts file: lines of an address and one
// or more names, "#" starting a comment. Names match without regard to
// ASCII letter case. An IPv4-mapped IPv6 address counts as its IPv4 address.
// Lines whose address does not parse are skipped. On kIPv4 sets *address
// (network byte order).
HostsAnswer LookupHosts(std::string_view hostsText, std::string_view name, std::uint32_t* address);

// Four decimal numbers from 0 to 255, dot-separated, none of two or more
// digits starting with 0. Sets *address (network byte order).
bool ParseIPv4(std::string_view text, std::uint32_t* address);

enum class Literal {
  kNone,         // no address literal: a name, or anything else
  kIPv4,         // a strict IPv4 literal or an IPv4-mapped IPv6 one; *address is set
  kUnspecified,  // the IPv6 unspecified address "::"
  kIPv6,         // any other IPv6 literal
};

// What kind of address literal `text` is.
Literal ParseLiteral(std::string_view text, std::uint32_t* address);

}  // namespace net
