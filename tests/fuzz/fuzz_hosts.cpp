// The hosts-file reader: a name (the input's first line) looked up in any
// text (the rest). Letter case of the name does not matter; a line that
// lists the name with an IPv4 address, added at the end, answers with that
// address unless an earlier line already gave one, which it keeps.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/net/hosts.h"

namespace {

// What a hosts file can list as a name: no blank, line end or comment.
bool Listable(std::string_view name) {
  return !name.empty() && name.find_first_of(" \t\r\f\v\n#") == std::string_view::npos;
}

std::string Upper(std::string_view s) {
  std::string u(s);
  for (char& c : u) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return u;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\n');
  const std::string_view name = input.substr(0, split);
  const std::string_view text =
      split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

  std::uint32_t address = 0, other = 0;
  const net::HostsAnswer answer = net::LookupHosts(text, name, &address);
  if (net::LookupHosts(text, Upper(name), &other) != answer) std::abort();
  if (answer == net::HostsAnswer::kIPv4 && other != address) std::abort();
  if (!Listable(name)) return 0;

  const std::string more = std::string(text) + "\n127.0.0.7 " + std::string(name) + "\n";
  std::uint32_t added = 0;
  if (net::LookupHosts(more, name, &added) != net::HostsAnswer::kIPv4) std::abort();
  std::uint32_t want = 0;
  net::ParseIPv4("127.0.0.7", &want);
  if (added != (answer == net::HostsAnswer::kIPv4 ? address : want)) std::abort();
  return 0;
}
