#include "internal/net/resolve.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "internal/testing/sandbox.h"
#include "internal/testing/stand_in_dns.h"

namespace net {
namespace {

using hctest::DnsBehavior;
using hctest::StandInDns;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Resolves with a bound; returns the dotted address, or the error.
std::string Resolve(const std::string& addressText, std::chrono::nanoseconds bound = 5s) {
  sockaddr_in endpoint{};
  std::string error;
  if (!ResolveTCPAddr(addressText, sys::After(sys::Now(), bound.count()), &endpoint, &error)) {
    return error;
  }
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &endpoint.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(endpoint.sin_port));
}

// Literals resolve without any lookup; names and malformed texts fail with a
// reason that names them. Nothing here reaches a resolver: the failing
// names are refused before any lookup.
TEST(ResolveTCPAddr, LiteralsAndMalformedTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {":11740", "0.0.0.0:11740"},
      {"127.0.0.1:11740", "127.0.0.1:11740"},
      {"255.255.255.255:1", "255.255.255.255:1"},
      {"[::ffff:127.0.0.3]:11740", "127.0.0.3:11740"},
      {"[::]:11740", "0.0.0.0:11740"},
      {"[::1]:11740", "address ::1: no suitable address found"},
      {"[fe80::1]:11740", "address fe80::1: no suitable address found"},
      {"[[::1]]:11740", "address [[::1]]:11740: unexpected ']' in address"},
      {"[a:11740", "address [a:11740: missing ']' in address"},
      {"a:b:11740", "address a:b:11740: too many colons in address"},
      {"a]b:11740", "address a]b:11740: unexpected ']' in address"},
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"127.0.0.1:65536", "address 127.0.0.1:65536: invalid port"},
      {"127.0.0.1:x", "address 127.0.0.1:x: invalid port"},
      {"010.0.0.1:11740", "lookup 010.0.0.1: no such host"},
      {"127.1:11740", "lookup 127.1: no such host"},
      {"0x7f.0.0.1:11740", "lookup 0x7f.0.0.1: no such host"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(Resolve(text), want) << text;
}

class ResolveNameTest : public ::testing::Test {
 protected:
  void SetUp() override { HC_ENTER_SANDBOX_OR_SKIP(); }
};

// A name in the hosts file is answered from it alone: a stand-in DNS that
// would answer anything is never asked for it.
TEST_F(ResolveNameTest, TheHostsFileAnswersAloneForTheNamesItLists) {
  StandInDns dns(DnsBehavior::kAnswerA, 0x7f000035, 0x7f000063);
  ASSERT_TRUE(dns.listening()) << dns.error();
  ASSERT_TRUE(hctest::ReplaceResolvConf("nameserver 127.0.0.53\n"));
  ASSERT_TRUE(
      hctest::ReplaceHosts("127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n"
                           "2001:db8::1 plc.example\n127.0.0.9 plc.example\n"));
  EXPECT_EQ(Resolve("localhost:11740"), "127.0.0.1:11740");
  EXPECT_EQ(Resolve("PLC.example:11740"), "127.0.0.9:11740");
  EXPECT_EQ(Resolve("ip6-localhost:11740"), "address ip6-localhost: no suitable address found");
  // Names under .onion are never sent to DNS.
  EXPECT_EQ(Resolve("hidden.onion:11740"), "lookup hidden.onion: no such host");
  EXPECT_EQ(dns.queries(), std::vector<std::string>{});

  EXPECT_EQ(Resolve("elsewhere.example:11740"), "127.0.0.99:11740") << "not listed: DNS answers";
  EXPECT_EQ(dns.queries(), std::vector<std::string>{"elsewhere.example A"});
}

// Names absent from the hosts file go to DNS, for A records only, and every
// answer, or none, ends within the bound.
TEST_F(ResolveNameTest, DnsAnswersAndSilenceWithinTheBound) {
  struct Case {
    DnsBehavior behavior;
    const char* want;
  };
  const Case cases[] = {
      {DnsBehavior::kAnswerA, "127.0.0.7:11740"},
      {DnsBehavior::kNxDomain, "lookup plc.example: no such host"},
      {DnsBehavior::kOnlyAAAA, "address plc.example: no suitable address found"},
      {DnsBehavior::kSilent, "lookup plc.example: i/o timeout"},
  };
  for (const Case& c : cases) {
    std::optional<StandInDns> servers[3];
    ASSERT_EQ(hctest::StartThreeServers(servers, c.behavior, 0x7f000007), "");
    const auto start = Clock::now();
    EXPECT_EQ(Resolve("plc.example:11740", 1s), c.want);
    const auto took = Clock::now() - start;
    EXPECT_LT(took, 3s) << c.want << ": the bound of 1s holds";
    if (c.behavior == DnsBehavior::kSilent) {
      EXPECT_GE(took, 900ms) << "the bound is waited for";
    }
    for (const std::string& q : servers[0]->queries()) EXPECT_EQ(q, "plc.example A");
    EXPECT_FALSE(servers[0]->queries().empty()) << c.want;
  }
}

}  // namespace
}  // namespace net
