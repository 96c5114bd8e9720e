/*
 * Answers a name from the text of a hosts file and tells kinds of address literal apart.
 * LookupHosts cuts the text into lines, drops comments and has NextField peel off the fields: the
 * first goes through ParseLiteral, the later ones are compared with the name. ParseLiteral tries
 * the strict ParseIPv4 first and falls back to inet_pton for IPv6.
 */
#include "hosts.h"

#include <arpa/inet.h>

#include <cstring>

namespace net {
namespace {

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Splits off the next blank-separated field of `line`; empty at its end.
std::string_view NextField(std::string_view* line) {
  size_t start = 0;
  while (start < line->size() && Blank((*line)[start])) ++start;
  size_t end = start;
  while (end < line->size() && !Blank((*line)[end])) ++end;
  const std::string_view field = line->substr(start, end - start);
  line->remove_prefix(end);
  return field;
}

}  // namespace

bool ParseIPv4(std::string_view s, std::uint32_t* out) {
  std::uint32_t value = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s[0] != '.') return false;
      s.remove_prefix(1);
    }
    size_t n = 0;
    unsigned octet = 0;
    while (n < s.size() && n < 4 && s[n] >= '0' && s[n] <= '9') octet = octet * 10 + (s[n++] - '0');
    // n reaches 4 just when a fourth digit follows, so "0004" fails here. A lone "0" passes, "010"
    // does not.
    if (n == 0 || n > 3 || octet > 255 || (n > 1 && s[0] == '0')) return false;
    value = (value << 8) | octet;
    s.remove_prefix(n);
  }
  if (!s.empty()) return false;
  *out = htonl(value);
  return true;
}

Literal ParseLiteral(std::string_view text, std::uint32_t* address) {
  if (ParseIPv4(text, address)) return Literal::kIPv4;
  const std::string copy(text);
  in6_addr v6{};
  // inet_pton stops at the first NUL, so a text with one inside would be judged by its front part
  // alone.
  if (copy.find('\0') != std::string::npos || inet_pton(AF_INET6, copy.c_str(), &v6) != 1) {
    return Literal::kNone;
  }
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    // These four bytes are already in network order, so there is no htonl here.
    std::memcpy(address, &v6.s6_addr[12], 4);
    return Literal::kIPv4;
  }
  return IN6_IS_ADDR_UNSPECIFIED(&v6) ? Literal::kUnspecified : Literal::kIPv6;
}

HostsAnswer LookupHosts(std::string_view text, std::string_view name, std::uint32_t* address) {
  HostsAnswer answer = HostsAnswer::kAbsent;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // On a last line without "\n", end + 1 would wrap to 0, remove nothing and loop for ever.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    line = line.substr(0, line.find('#'));

    std::uint32_t lineAddress = 0;
    const std::string_view field = NextField(&line);
    // An IPv6 address's zone ("%eth0") does not matter here.
    const Literal literal = ParseLiteral(field.substr(0, field.find('%')), &lineAddress);
    if (literal == Literal::kNone) continue;
    for (std::string_view n = NextField(&line); !n.empty(); n = NextField(&line)) {
      if (!SameName(n, name)) continue;
      if (literal == Literal::kIPv4) {
        *address = lineAddress;
        return HostsAnswer::kIPv4;
      }
      answer = HostsAnswer::kNoIPv4;
    }
  }
  return answer;
}

}  // namespace net
