#include "internal/codesys-connector/codesys_connector.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <limits>

#include "internal/testing/capture.h"
#include "internal/testing/expected.h"
#include "internal/testing/sandbox.h"
#include "internal/testing/stand_in_runtime.h"

namespace codesysconnector {
namespace {

using hctest::Behavior;
using hctest::kProbeFrame;
using hctest::StandInRuntime;
using namespace std::chrono_literals;

TEST(ProbeFrame, IsTheFixed36Bytes) { EXPECT_EQ(ProbeFrame(), kProbeFrame); }

// One colon anywhere is enough for brackets, even when the host already has a port or brackets of
// its own. The host is kept as given, spaces included.
TEST(AddressText, BracketsHostsWithAColon) {
  EXPECT_EQ(AddressText(""), ":11740");
  EXPECT_EQ(AddressText("10.0.0.1"), "10.0.0.1:11740");
  EXPECT_EQ(AddressText("runtime"), "runtime:11740");
  EXPECT_EQ(AddressText("::1"), "[::1]:11740");
  EXPECT_EQ(AddressText("10.0.0.1:80"), "[10.0.0.1:80]:11740");
  EXPECT_EQ(AddressText("[::1]"), "[[::1]]:11740");
  EXPECT_EQ(NewCODESYSRuntimeConnector(" a ").host, " a ");
}

class PingTest : public ::testing::Test {
 protected:
  void SetUp() override { HC_ENTER_SANDBOX_OR_SKIP(); }

  // One probe with the given host and bound; returns the verdict and what
  // it printed.
  std::pair<bool, std::string> Probe(const std::string& host, std::chrono::nanoseconds bound = 5s) {
    // The capture has to be in place before Ping runs, since Ping writes straight to the standard
    // output descriptor.
    hctest::CapturedStdout out;
    const bool verdict = NewCODESYSRuntimeConnector(host, bound).Ping();
    return {verdict, out.Take()};
  }
};

TEST_F(PingTest, AnswersCountAsRunning) {
  for (const Behavior b : {Behavior::kAnswerOne, Behavior::kAnswer300}) {
    StandInRuntime runtime(b);
    ASSERT_TRUE(runtime.listening()) << runtime.error();
    // The second host is the IPv4-mapped form of the first. Its colons send it through the
    // bracketed address, yet it must reach the same IPv4 listener.
    for (const char* host : {"127.0.0.1", "::ffff:127.0.0.1"}) {
      const auto [verdict, out] = Probe(host);
      EXPECT_TRUE(verdict) << host;
      EXPECT_EQ(out, "") << host;
    }
    for (const std::string& got : runtime.received()) EXPECT_EQ(got, kProbeFrame);
  }
}

TEST_F(PingTest, EmptyHostProbesTheLocalHost) {
  StandInRuntime runtime(Behavior::kAnswerOne, INADDR_ANY);
  ASSERT_TRUE(runtime.listening()) << runtime.error();
  const auto [verdict, out] = Probe("");
  EXPECT_TRUE(verdict);
  EXPECT_EQ(out, "");
  EXPECT_EQ(runtime.received(), std::vector<std::string>{kProbeFrame});
}

// The client's own port changes from run to run and stands in the middle of the read messages, so
// the text is compared as a prefix and a suffix around it. The EOF message has no port; its prefix
// is the whole text and its empty suffix matches anything.
TEST_F(PingTest, FailuresPrintTheStepsMessage) {
  struct Case {
    Behavior behavior;
    const char* prefix;
    const char* suffix;
  };
  const Case cases[] = {
      {Behavior::kCloseSilently, "Read from server failed: EOF\n", ""},
      {Behavior::kStaySilent,
       "Read from server failed: read tcp 127.0.0.1:", "->127.0.0.1:11740: i/o timeout\n"},
      {Behavior::kNeverRead,
       "Read from server failed: read tcp 127.0.0.1:", "->127.0.0.1:11740: i/o timeout\n"},
      {Behavior::kResetAfterRead, "Read from server failed: read tcp 127.0.0.1:",
       "->127.0.0.1:11740: Connection reset by peer\n"},
  };
  for (const Case& c : cases) {
    StandInRuntime runtime(c.behavior);
    ASSERT_TRUE(runtime.listening()) << runtime.error();
    const auto start = std::chrono::steady_clock::now();
    const auto [verdict, out] = Probe("127.0.0.1", 1s);
    // The probe is bounded at 1s; the 5s limit leaves room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the bound holds";
    EXPECT_FALSE(verdict) << c.prefix;
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // output begins with the prefix.
    EXPECT_EQ(out.rfind(c.prefix, 0), 0u) << out;
    EXPECT_TRUE(out.ends_with(c.suffix)) << out;
    if (c.behavior != Behavior::kNeverRead) {
      EXPECT_EQ(runtime.received(), std::vector<std::string>{kProbeFrame});
    }
  }
}

TEST_F(PingTest, AFarBoundStillWaitsForTheAnswer) {
  StandInRuntime runtime(Behavior::kAnswerLate);
  ASSERT_TRUE(runtime.listening()) << runtime.error();
  // The delay is set before the first probe connects. It is short against both bounds, so a false
  // verdict means the far deadline was cut short or overflowed.
  runtime.lateBy = 300ms;
  // 80 years (its seconds overflow a 32-bit timespec) and the largest bound.
  for (const std::chrono::nanoseconds bound :
       {std::chrono::nanoseconds(std::chrono::hours(700000)),
        std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max())}) {
    const auto [verdict, out] = Probe("127.0.0.1", bound);
    EXPECT_TRUE(verdict) << out;
    EXPECT_EQ(out, "");
  }
}

TEST_F(PingTest, ResetAtOnceFailsAStep) {
  StandInRuntime runtime(Behavior::kReset);
  ASSERT_TRUE(runtime.listening()) << runtime.error();
  const auto [verdict, out] = Probe("127.0.0.1", 2s);
  EXPECT_FALSE(verdict);
  // A reset that races the connection's completion fails the connect step
  // (seen under emulation); one that comes after it fails the write or read.
  const bool onConnection = (out.starts_with("Read from server failed: ") ||
                             out.starts_with("Write to server failed: ")) &&
                            out.ends_with("\n");
  // Dial messages have no line end, so this one must stop right after the reason, while the write
  // and read messages above must end in one.
  const bool onConnect = out.starts_with("Error dial tcp: ") && out.ends_with("reset by peer");
  EXPECT_TRUE(onConnection || onConnect) << out;
}

TEST_F(PingTest, RefusedAndUnresolvableMessagesHaveNoLineEnd) {
  // Nothing listens: two failing probes stand on one line.
  const auto [v1, refused] = Probe("127.0.0.1");
  EXPECT_FALSE(v1);
  EXPECT_EQ(refused, "Error dial tcp: dial tcp 127.0.0.1:11740: connect: Connection refused");

  const auto [v2, ipv6] = Probe("::1");
  EXPECT_FALSE(v2);
  // Resolution is IPv4 only, so an IPv6 address fails before any connection is tried.
  EXPECT_EQ(ipv6, "Error ResolveTCPAddr tcp: address ::1: no suitable address found");

  // The second name has just an IPv6 entry, which must fail in the same way as the literal address
  // above.
  ASSERT_TRUE(hctest::ReplaceHosts("127.0.0.9 runtime.test\n2001:db8::1 v6only.test\n"));
  const auto [v3, v6name] = Probe("v6only.test");
  EXPECT_FALSE(v3);
  EXPECT_EQ(v6name, "Error ResolveTCPAddr tcp: address v6only.test: no suitable address found");

  // Not trimmed; a port of its own makes the host a name that resolves to nothing.
  for (const std::string host : {" 127.0.0.1", "127.0.0.1 ", "127.0.0.1:11740"}) {
    const auto [verdict, out] = Probe(host);
    EXPECT_FALSE(verdict) << host;
    EXPECT_TRUE(out.starts_with("Error ResolveTCPAddr tcp: lookup " + host + ": ")) << out;
  }
}

TEST_F(PingTest, NamesComeFromTheHostsFile) {
  ASSERT_TRUE(hctest::ReplaceHosts("127.0.0.9 runtime.test\n"));
  StandInRuntime runtime(Behavior::kAnswerOne, 0x7f000009);
  ASSERT_TRUE(runtime.listening()) << runtime.error();
  const auto [verdict, out] = Probe("runtime.test");
  EXPECT_TRUE(verdict) << out;
  EXPECT_EQ(runtime.received(), std::vector<std::string>{kProbeFrame});
}

}  // namespace
}  // namespace codesysconnector
