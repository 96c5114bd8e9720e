/*
 * Checks LookupHosts and ParseIPv4 on texts held in the tests, so the machine's own hosts file
 * plays no part. Lookup folds the enum answer and the address into one string, which lets a table
 * row state any outcome as plain text.
 */
#include "internal/net/hosts.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace net {
namespace {

// inet_ntop takes network byte order, which is what the parsers store, so the value is passed on
// unconverted.
std::string Dotted(std::uint32_t address) {
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

// What LookupHosts gives, as text: the address, "absent" or "no IPv4".
std::string Lookup(const char* hosts, const char* name) {
  std::uint32_t address = 0;
  switch (LookupHosts(hosts, name, &address)) {
    case HostsAnswer::kIPv4:
      return Dotted(address);
    case HostsAnswer::kNoIPv4:
      return "no IPv4";
    case HostsAnswer::kAbsent:
      break;
  }
  return "absent";
}

TEST(LookupHosts, FirstIPv4AddressOfTheLinesThatListTheName) {
  const char* debian =
      "127.0.0.1\tlocalhost\n"
      "::1     localhost ip6-localhost ip6-loopback\n"
      "ff02::1 ip6-allnodes\n";
  struct Case {
    const char* hosts;
    const char* name;
    const char* want;
  };
  // In the row that looks up "name", "\r" counts as a blank, so the first line lists no names, and
  // the second is skipped because its address does not parse.
  const Case cases[] = {
      {debian, "localhost", "127.0.0.1"},
      {debian, "ip6-localhost", "no IPv4"},
      {debian, "ip6-allnodes", "no IPv4"},
      {debian, "plc.example", "absent"},
      {debian, "LocalHost", "127.0.0.1"},
      {"::1 both\n10.1.2.3 both\n10.1.2.4 both\n", "both", "10.1.2.3"},
      {"10.1.2.3 a b c\n", "c", "10.1.2.3"},
      {"::ffff:10.1.2.3 mapped\n", "mapped", "10.1.2.3"},
      {"# 10.1.2.3 commented\n10.1.2.4 x # commented\n", "commented", "absent"},
      {"10.1.2.3\r\nnot-an-address name\n127.1 loose\n", "name", "absent"},
      {"127.1 loose\n", "loose", "absent"},
      {"10.1.2.3 last-line-without-end", "last-line-without-end", "10.1.2.3"},
      {"", "anything", "absent"},
  };
  for (const Case& c : cases) EXPECT_EQ(Lookup(c.hosts, c.name), c.want) << c.hosts << c.name;
}

TEST(ParseIPv4, StrictDottedDecimalOnly) {
  std::uint32_t address = 0;
  for (const char* good : {"0.0.0.0", "127.0.0.1", "255.255.255.255"}) {
    EXPECT_TRUE(ParseIPv4(good, &address)) << good;
    EXPECT_EQ(Dotted(address), good);
  }
  // "1.2.3.4." fails on the dot left over, "0x7f.0.0.1" on the "x" where a dot must follow the 0,
  // and "1.2.3.0004" on its fourth digit.
  for (const char* bad : {"", "127.1", "010.0.0.1", "256.0.0.1", "1.2.3.4.", "1.2.3", "0x7f.0.0.1",
                          " 1.2.3.4", "1.2.3.4 ", "1.2.3.0004"}) {
    EXPECT_FALSE(ParseIPv4(bad, &address)) << bad;
  }
}

}  // namespace
}  // namespace net
