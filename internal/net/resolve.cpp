/*
 * Turns an address text into one IPv4 endpoint, going from the cheapest answer to the dearest.
 * ResolveTCPAddr splits host from port, checks the port, then settles empty hosts and literals on
 * the spot. What is left is a name: LookupName asks the hosts file and goes on to DNS if the name
 * is absent there. The deadline is handed to the DNS lookup alone.
 */
#include "resolve.h"

#include <arpa/inet.h>

#include <cstdint>

#include "internal/net/dns.h"
#include "internal/net/hosts.h"
#include "internal/sys/files.h"

namespace net {
namespace {

// Splits "HOST:PORT" or "[HOST]:PORT"; on failure sets *error.
bool SplitHostPort(std::string_view text, std::string_view* host, std::string_view* port,
                   std::string* error) {
  const std::string prefix = "address " + std::string(text) + ": ";
  // The last colon marks the port, so "a:b:11740" leaves the host "a:b", which is refused below
  // for its colon.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    *error = prefix + "missing port in address";
    return false;
  }
  std::string_view h = text.substr(0, colon);
  if (!h.empty() && h[0] == '[') {
    const size_t close = h.find(']');
    if (close == std::string_view::npos) {
      *error = prefix + "missing ']' in address";
      return false;
    }
    if (close != h.size() - 1) {
      *error = prefix + "unexpected ']' in address";  // e.g. "[a]b:11740"
      return false;
    }
    // close is at least 1 here, so h has two characters or more and the subtraction cannot wrap.
    // "[]:80" leaves an empty host, which resolves like ":80".
    h = h.substr(1, h.size() - 2);
    if (h.find('[') != std::string_view::npos) {
      *error = prefix + "unexpected '[' in address";
      return false;
    }
  } else if (h.find(':') != std::string_view::npos) {
    *error = prefix + "too many colons in address";
    return false;
  }
  // Bracketed hosts have passed both bracket checks by now, so this catches unbracketed ones such
  // as "a]b".
  const size_t bracket = h.find_first_of("[]");
  if (bracket != std::string_view::npos) {
    *error = prefix + "unexpected '" + std::string(1, h[bracket]) + "' in address";
    return false;
  }
  *host = h;
  *port = text.substr(colon + 1);
  return true;
}

bool ParsePort(std::string_view text, std::uint16_t* port) {
  // Five digits keep value at 99999 or below, so it cannot overflow before the range check.
  // Leading zeros pass: "00080" is port 80.
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return false;
  *port = static_cast<std::uint16_t>(value);
  return true;
}

// A name's first IPv4 address: the hosts file, else DNS.
bool LookupName(const std::string& name, sys::Nanos deadline, std::uint32_t* address,
                std::string* error) {
  const std::string noAddress = "address " + name + ": no suitable address found";
  std::string hosts;
  sys::ReadRegularFile(kHostsPath, &hosts);  // a missing hosts file lists nothing
  switch (LookupHosts(hosts, name, address)) {
    case HostsAnswer::kIPv4:
      return true;
    // Being listed is final even without a usable address, so DNS is not asked.
    case HostsAnswer::kNoIPv4:
      *error = noAddress;
      return false;
    case HostsAnswer::kAbsent:
      break;
  }
  std::string reason;
  switch (LookupA(name, deadline, address, &reason)) {
    case DnsStatus::kFound:
      return true;
    case DnsStatus::kNoSuchHost:
      *error = "lookup " + name + ": no such host";
      return false;
    case DnsStatus::kNoAddress:
      *error = noAddress;
      return false;
    case DnsStatus::kTimeout:
      *error = "lookup " + name + ": i/o timeout";
      return false;
    // The one status whose message is built from `reason`; the others have fixed texts.
    case DnsStatus::kFailed:
      break;
  }
  *error = "lookup " + name + ": " + reason;
  return false;
}

}  // namespace

bool ResolveTCPAddr(std::string_view addressText, sys::Nanos deadline, sockaddr_in* endpoint,
                    std::string* error) {
  std::string_view host, portText;
  if (!SplitHostPort(addressText, &host, &portText, error)) return false;
  std::uint16_t port = 0;
  if (!ParsePort(portText, &port)) {
    *error = "address " + std::string(addressText) + ": invalid port";
    return false;
  }
  *endpoint = sockaddr_in{};
  endpoint->sin_family = AF_INET;
  endpoint->sin_port = htons(port);
  // Points into *endpoint, so the parsers and lookups below write their result in place. After a
  // failure *endpoint may therefore be partly filled.
  std::uint32_t* address = &endpoint->sin_addr.s_addr;

  if (host.empty()) {
    *address = htonl(INADDR_ANY);
    return true;
  }
  const std::string name(host);
  switch (ParseLiteral(name, address)) {
    case Literal::kIPv4:
      return true;
    case Literal::kUnspecified:
      *address = htonl(INADDR_ANY);
      return true;
    case Literal::kIPv6:
      *error = "address " + name + ": no suitable address found";
      return false;
    case Literal::kNone:
      break;
  }
  // inet_aton reads a C string and would see just the part before the NUL.
  if (name.find('\0') != std::string::npos) {
    *error = "lookup " + name + ": no such host";
    return false;
  }
  // The C library and c-ares read loose numeric forms ("127.1", "0x7f.1",
  // "010.0.0.1") as addresses; they are names here, and no host has one.
  in_addr loose{};
  // Just the success of the parse matters; the address in `loose` is dropped. Strict forms have
  // already returned above, so what parses here is a loose one.
  if (inet_aton(name.c_str(), &loose) != 0) {
    *error = "lookup " + name + ": no such host";
    return false;
  }
  return LookupName(name, deadline, address, error);
}

}  // namespace net
