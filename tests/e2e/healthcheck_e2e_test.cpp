// The built healthcheck, run as a container runs it: fixed port, fixed
// storage directory, each test in its own sandbox with a stand-in runtime.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include "internal/testing/expected.h"
#include "internal/testing/files.h"
#include "internal/testing/process.h"
#include "internal/testing/sandbox.h"
#include "internal/testing/stand_in_dns.h"
#include "internal/testing/stand_in_runtime.h"
#include "programs.h"

namespace {

using hctest::Behavior;
using hctest::DnsBehavior;
using hctest::Exit;
using hctest::StandInDns;
using hctest::StandInRuntime;
using namespace std::chrono_literals;

// The full text of the state file after a passed and after a failed probe. The tests compare these
// with the whole file, so a change in the stored format shows up wherever State() is checked.
const std::string& kTrue = hctest::kStoredTrue;
const std::string& kFalse = hctest::kStoredFalse;
using hctest::kStateFile;

// The name goes in twice, in the usage line and in the row for -h, so a program started under
// another name must change both. The text ends with one line end; the command-line error test adds
// a second one, because only the error path prints a blank line after the help.
std::string Help(const std::string& name) {
  return "Usage:\n  " + name +
         " [flags]\n\nFlags:\n"
         "      --duration duration        duration until the check shall stop (should be smaller "
         "than docker healthcheck timeout) (default 2m0s)\n"
         "      --gateway-address string   IP address to check if the CODESYS runtime is running "
         "or not\n"
         "  -h, --help                     help for " +
         name +
         "\n"
         "      --period duration          period in which the healthcheck should check CODESYS "
         "runtime (default 10s)\n";
}

// The tests write to real paths under /run and rely on starting with no state file, so each one
// needs the fresh sandbox that SetUp enters. Within one test the file stays from run to run; loops
// that want a first run each time must remove it themselves.
class HealthcheckTest : public ::testing::Test {
 protected:
  void SetUp() override { HC_ENTER_SANDBOX_OR_SKIP(); }

  // The default bound of 60s is shorter than the program's own default duration of 2m0s. A run
  // whose verdict stays equal to the stored one keeps probing for the whole duration, so such a
  // test must pass a shorter --duration.
  Exit Healthcheck(const std::vector<std::string>& args, std::chrono::milliseconds bound = 60s) {
    return hctest::Run(hctest::Command(hctest::HealthcheckPath(), args), bound);
  }

  // A missing file reads as "(none)", which no stored record equals.
  static std::string State() { return hctest::ReadFile(kStateFile); }
  // The result of mkdir is ignored because the directory may be there from an earlier call or run.
  // Opening the stream truncates the file, so no old content is left behind the new.
  static void SetState(const std::string& content) {
    mkdir("/run/healthcheck", 0755);
    std::ofstream(kStateFile, std::ios::binary) << content;
  }
  // Tells a run that stopped before touching storage from one that made the directory but stored
  // nothing.
  static bool StorageExists() { return access("/run/healthcheck", F_OK) == 0; }
};

TEST_F(HealthcheckTest, HelpIsPrintedExactlyAndTouchesNothing) {
  const std::vector<std::vector<std::string>> cases = {
      {"--help"}, {"-h"}, {"--period=5s", "--help"}, {"--help", "positional"}, {"-hh"}};
  // No gateway address is given in these runs, so the runtime listens on every address: a probe
  // sent to whatever the default is would be counted below.
  StandInRuntime runtime(Behavior::kAnswerOne, INADDR_ANY);
  for (const auto& args : cases) {
    const Exit e = Healthcheck(args);
    EXPECT_EQ(e.status, 0) << hctest::Describe(e);
    EXPECT_EQ(e.out, Help("healthcheck")) << args[0];
    EXPECT_EQ(e.err, "");
  }
  EXPECT_FALSE(StorageExists());
  EXPECT_EQ(runtime.connections(), 0);
}

TEST_F(HealthcheckTest, CommandLineErrorsGoToStandardError) {
  // The arguments of one run and the error expected after "Error: "; the usage text is added in
  // the check.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Some cases fix the order of parsing. An error after --help still wins, so all flags are parsed
  // before help is printed. A flag without "=" takes the next argument as its value even if that
  // looks like a flag: "--period" "--duration=5s" fails on the duration "--duration=5s". "0s" and
  // "-1m" parse as durations and are refused only by the range check.
  const Case cases[] = {
      {{"--foo"}, "unknown flag: --foo"},
      {{"--foo=1"}, "unknown flag: --foo"},
      {{"--version"}, "unknown flag: --version"},
      {{"-p", "5s"}, "unknown shorthand flag: 'p' in -p"},
      {{"-period=5s"}, "unknown shorthand flag: 'p' in -period=5s"},
      {{"---period=5s"}, "bad flag syntax: ---period=5s"},
      {{"--=5s"}, "bad flag syntax: --=5s"},
      {{"--period"}, "flag needs an argument: --period"},
      {{"--help", "--period=abc"},
       R"(invalid argument "abc" for "--period" flag: time: invalid duration "abc")"},
      {{"--period", "--duration=5s"},
       R"(invalid argument "--duration=5s" for "--period" flag: time: invalid duration "--duration=5s")"},
      {{"--period=5"},
       R"(invalid argument "5" for "--period" flag: time: missing unit in duration "5")"},
      {{"--period=5S"},
       R"(invalid argument "5S" for "--period" flag: time: unknown unit "S" in duration "5S")"},
      {{"--duration=1d"},
       R"(invalid argument "1d" for "--duration" flag: time: unknown unit "d" in duration "1d")"},
      {{"--period="}, R"(invalid argument "" for "--period" flag: time: invalid duration "")"},
      {{"--period=.s"},
       R"(invalid argument ".s" for "--period" flag: time: invalid duration ".s")"},
      {{"--period=0s"}, R"(invalid argument "0s" for "--period" flag: must be greater than zero)"},
      {{"--period", "-1m"},
       R"(invalid argument "-1m" for "--period" flag: must be greater than zero)"},
  };
  StandInRuntime runtime(Behavior::kAnswerOne, INADDR_ANY);
  for (const Case& c : cases) {
    const Exit e = Healthcheck(c.args);
    EXPECT_EQ(e.status, 1) << c.args[0] << ": " << hctest::Describe(e);
    EXPECT_EQ(e.out, "") << c.args[0];
    EXPECT_EQ(e.err, "Error: " + c.message + "\n" + Help("healthcheck") + "\n") << c.args[0];
  }
  // Checked once after the loop: none of the runs may have left a directory or made a connection.
  EXPECT_FALSE(StorageExists());
  EXPECT_EQ(runtime.connections(), 0);
}

TEST_F(HealthcheckTest, UsageWordIsTheNameItWasStartedBy) {
  // The program is reached through a link with another name. Only the last part of the path it was
  // started by is expected in the help: "/run/hc" gives "hc".
  ASSERT_EQ(symlink(hctest::HealthcheckPath().c_str(), "/run/hc"), 0);
  const Exit e = hctest::Run(hctest::Command("/run/hc", {"-h"}), 60s);
  EXPECT_EQ(e.status, 0) << hctest::Describe(e);
  EXPECT_EQ(e.out, Help("hc"));
}

// One run with no state file: one probe, its verdict stored and returned.
TEST_F(HealthcheckTest, OneProbeAgainstEachKindOfRuntime) {
  struct Case {
    const char* name;
    std::optional<Behavior> behavior;  // none: nothing listens
    int status;
    std::string outPrefix, outSuffix;
  };
  const Case cases[] = {
      {"one byte", Behavior::kAnswerOne, 0, "", ""},
      {"300 bytes", Behavior::kAnswer300, 0, "", ""},
      {"close", Behavior::kCloseSilently, 1, "Read from server failed: EOF\n", ""},
      {"silent", Behavior::kStaySilent, 1,
       "Read from server failed: read tcp 127.0.0.1:", "->127.0.0.1:11740: i/o timeout\n"},
      {"reset", Behavior::kResetAfterRead, 1, "Read from server failed: read tcp 127.0.0.1:",
       "->127.0.0.1:11740: Connection reset by peer\n"},
      {"absent", std::nullopt, 1,
       "Error dial tcp: dial tcp 127.0.0.1:11740: connect: Connection refused", ""},
  };
  for (const Case& c : cases) {
    // Without this the verdict of the case before would be the stored one, and an equal verdict
    // would make the run wait and probe again instead of ending after one probe.
    std::remove(kStateFile);
    // Lives for one pass of the loop, so the port is free again for the next case, and nothing
    // listens in the case with no behavior.
    std::optional<StandInRuntime> runtime;
    if (c.behavior) runtime.emplace(*c.behavior);
    const Exit e = Healthcheck({"--gateway-address=127.0.0.1", "--period=2s"});
    EXPECT_EQ(e.status, c.status) << c.name << ": " << hctest::Describe(e);
    EXPECT_TRUE(e.out.starts_with(c.outPrefix) && e.out.ends_with(c.outSuffix))
        << c.name << ": " << e.out;
    // Without a suffix the message has no varying part and must match in full. This is also what
    // proves that good probes print nothing, since an empty prefix matches any output.
    if (c.outSuffix.empty()) {
      EXPECT_EQ(e.out, c.outPrefix) << c.name;
    }
    EXPECT_EQ(e.err, "") << c.name;
    EXPECT_EQ(State(), c.status == 0 ? kTrue : kFalse) << c.name;
    // The frame must arrive even where the probe then fails, and a list of exactly one frame shows
    // that there was exactly one probe.
    if (runtime) {
      EXPECT_EQ(runtime->received(), std::vector<std::string>{hctest::kProbeFrame}) << c.name;
    }
  }
}

TEST_F(HealthcheckTest, DefaultsProbeTheLocalHost) {
  StandInRuntime runtime(Behavior::kAnswerOne, INADDR_ANY);
  ASSERT_TRUE(runtime.listening()) << runtime.error();
  // All of these must act like a run with no arguments: positional words are ignored, "--" ends
  // the flags so that "--period=abc" is never parsed, an empty address means the default one, and
  // --help=false asks for no help.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{},
                                             {"help"},
                                             {"foo", "bar"},
                                             {"--", "--period=abc"},
                                             {"--gateway-address="},
                                             {"--help=false"}}) {
    std::remove(kStateFile);
    const Exit e = Healthcheck(args);
    EXPECT_EQ(e.status, 0) << hctest::Describe(e) << e.out;
    EXPECT_EQ(e.out + e.err, "");
    EXPECT_EQ(State(), kTrue);
  }
  // One runtime serves all six runs, so its list holds the frames of them all.
  for (const std::string& got : runtime.received()) EXPECT_EQ(got, hctest::kProbeFrame);
}

TEST_F(HealthcheckTest, NamesResolveThroughTheHostsFile) {
  ASSERT_TRUE(hctest::ReplaceHosts("127.0.0.1 localhost\n127.0.0.7 runtime.test\n"));
  StandInRuntime runtime(Behavior::kAnswerOne, 0x7f000007);
  ASSERT_TRUE(runtime.listening()) << runtime.error();
  const Exit e = Healthcheck({"--gateway-address", "runtime.test"});
  EXPECT_EQ(e.status, 0) << hctest::Describe(e) << e.out;
  EXPECT_EQ(runtime.received(), std::vector<std::string>{hctest::kProbeFrame});

  // The run before stored true, so this failure is a change and ends the run after one probe, with
  // its message printed once.
  const Exit v6 = Healthcheck({"--gateway-address=::1"});
  EXPECT_EQ(v6.status, 1);
  EXPECT_EQ(v6.out, "Error ResolveTCPAddr tcp: address ::1: no suitable address found");
}

// Names that the hosts file does not list are asked of DNS, A records only,
// and the lookup ends within the probe's bound like the other steps.
TEST_F(HealthcheckTest, NamesResolveThroughDnsWithinTheBound) {
  // The second line makes ip6-localhost a name that is listed, but only with an IPv6 address.
  ASSERT_TRUE(hctest::ReplaceHosts("127.0.0.1 localhost\n::1 localhost ip6-localhost\n"));
  StandInRuntime runtime(Behavior::kAnswerOne, 0x7f000007);
  ASSERT_TRUE(runtime.listening()) << runtime.error();
  struct Case {
    const char* host;
    DnsBehavior dns;
    int status;
    const char* out;
  };
  const Case cases[] = {
      {"plc.example", DnsBehavior::kAnswerA, 0, ""},
      {"plc.example", DnsBehavior::kNxDomain, 1,
       "Error ResolveTCPAddr tcp: lookup plc.example: no such host"},
      {"plc.example", DnsBehavior::kOnlyAAAA, 1,
       "Error ResolveTCPAddr tcp: address plc.example: no suitable address found"},
      {"plc.example", DnsBehavior::kSilent, 1,
       "Error ResolveTCPAddr tcp: lookup plc.example: i/o timeout"},
      {"ip6-localhost", DnsBehavior::kAnswerA, 1,
       "Error ResolveTCPAddr tcp: address ip6-localhost: no suitable address found"},
  };
  for (const Case& c : cases) {
    std::remove(kStateFile);
    // New servers for each case, gone at the end of the pass, so that the query list starts empty
    // and the next case can take the same addresses.
    std::optional<StandInDns> servers[3];
    // The result is an error text, empty when all three servers started.
    ASSERT_EQ(hctest::StartThreeServers(servers, c.dns, 0x7f000007), "");
    const Exit e = Healthcheck({"--gateway-address=" + std::string(c.host), "--period=1s"});
    EXPECT_EQ(e.status, c.status) << c.host << " " << c.out << ": " << hctest::Describe(e);
    EXPECT_EQ(e.out, c.out);
    // With silent servers the three of them must share the one bound of 1s; waiting a full second
    // for each would take 3s and fail here. The rest of the margin is for starting the program.
    EXPECT_LT(e.elapsed, 2900ms) << c.out << ": one probe ends within its bound of 1s";
    EXPECT_EQ(State(), c.status == 0 ? kTrue : kFalse) << c.out;
    if (std::string(c.host) == "ip6-localhost") {
      EXPECT_EQ(servers[0]->queries(), std::vector<std::string>{})
          << "the hosts file answers alone";
    }
  }
}

// What a scratch image gives the program: an empty root with only
// etc/hosts, no C library, no /etc/nsswitch.conf. The storage directory is
// created inside that root. An ARM build needs its emulator in there too: a
// static qemu, itself without a C library of its own, stands in for the CPU.
TEST_F(HealthcheckTest, RunsInAnEmptyRoot) {
  if (!HC_STATIC_PROGRAMS) GTEST_SKIP() << "only a static build runs without a C library";
  const std::string root = "/run/scratch";
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/etc").c_str(), 0755), 0);
  std::ofstream(root + "/etc/hosts") << "127.0.0.8 runtime.test\n";
  auto copy = [&](const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(root + to, std::ios::binary);
    out << in.rdbuf();
    out.close();
    return in.good() && out.good() && chmod((root + to).c_str(), 0755) == 0;
  };
  ASSERT_TRUE(copy(hctest::HealthcheckPath(), "/healthcheck"));
  std::vector<std::string> argv = {"/healthcheck", "--gateway-address=runtime.test"};
  if (!hctest::Emulator().empty()) {
    const std::string emulator = hctest::Emulator()[0] + "-static";
    if (access(emulator.c_str(), X_OK) != 0) HC_SKIP_OR_FAIL_IN_CI("needs " + emulator);
    ASSERT_TRUE(copy(emulator, "/emulator"));
    argv.insert(argv.begin(), "/emulator");
  }

  StandInRuntime runtime(Behavior::kAnswerOne, 0x7f000008);
  ASSERT_TRUE(runtime.listening()) << runtime.error();
  hctest::Spawn spawn = hctest::Plain(argv);
  spawn.beforeExec = [root] {
    if (chroot(root.c_str()) != 0 || chdir("/") != 0) _exit(126);
  };
  const Exit e = hctest::Run(spawn, 60s);
  EXPECT_EQ(e.status, 0) << hctest::Describe(e) << e.out << e.err;
  EXPECT_EQ(e.out + e.err, "");
  EXPECT_EQ(runtime.received(), std::vector<std::string>{hctest::kProbeFrame});
  EXPECT_EQ(hctest::ReadFile(root + "/run/healthcheck/healthcheckstorage.json"), kTrue);
}

TEST_F(HealthcheckTest, UnchangedVerdictKeepsProbingThenStores) {
  SetState(kFalse);
  // Nothing listens: the stored false stays false; with --duration=0 the run
  // makes exactly two probes, and their messages share one line.
  const std::string refused =
      "Error dial tcp: dial tcp 127.0.0.1:11740: connect: Connection refused";
  Exit e = Healthcheck({"--gateway-address=127.0.0.1", "--duration=0", "--period=1s"});
  EXPECT_EQ(e.status, 1) << hctest::Describe(e);
  EXPECT_EQ(e.out, refused + refused);
  EXPECT_EQ(State(), kFalse);

  // A runtime that answers throughout: probes at every tick until the duration.
  SetState(kTrue);
  // Started only now, because the run above needs the port closed.
  StandInRuntime runtime(Behavior::kAnswerOne);
  e = Healthcheck({"--gateway-address=127.0.0.1", "--duration=1600ms", "--period=400ms"});
  EXPECT_EQ(e.status, 0) << hctest::Describe(e) << e.out;
  // An unchanged verdict must not end the run early.
  EXPECT_GE(e.elapsed, 1600ms);
  EXPECT_EQ(e.out, "");
  // Four periods of 400ms fit into 1600ms. The range of 3 to 7 leaves room for a loaded machine
  // but still rules out a single probe and probing without a pause.
  EXPECT_GE(runtime.connections(), 3);
  EXPECT_LE(runtime.connections(), 7);
  EXPECT_EQ(State(), kTrue);
  for (const std::string& got : runtime.received()) EXPECT_EQ(got, hctest::kProbeFrame);
}

TEST_F(HealthcheckTest, ChangeDuringTheWaitIsReportedAtOnce) {
  SetState(kTrue);
  StandInRuntime runtime(Behavior::kAnswerOne);
  // Started without waiting, so that the runtime's behavior can change while the program is
  // between probes.
  hctest::Child child = hctest::Start(
      hctest::Command(hctest::HealthcheckPath(),
                      {"--gateway-address=127.0.0.1", "--duration=2m", "--period=500ms"}));
  // Let it see the runtime a few times, then take the runtime away.
  for (int i = 0; i < 500 && runtime.connections() < 2; ++i) std::this_thread::sleep_for(10ms);
  // The next probe gets false against the stored true, which ends the run.
  runtime.set(Behavior::kCloseSilently);
  const Exit e = hctest::Wait(child, 60s);
  EXPECT_EQ(e.status, 1) << hctest::Describe(e);
  // The good probes before were silent and the first failure ends the run, so there is exactly one
  // message.
  EXPECT_EQ(e.out, "Read from server failed: EOF\n");
  EXPECT_LT(e.elapsed, 50s) << "the rest of the duration is not waited";
  EXPECT_EQ(State(), kFalse);
}

TEST_F(HealthcheckTest, BrokenStateFileFailsWithoutProbing) {
  StandInRuntime runtime(Behavior::kAnswerOne);
  // Nothing at all, a cut-off object, a wrong outer type, a wrong type for the verdict, and a
  // valid record behind a byte order mark.
  for (const std::string& content :
       {std::string(""), std::string("{"), std::string("[]"),
        std::string(R"({"checkResult":"yes"})"), "\xEF\xBB\xBF" + kTrue}) {
    SetState(content);
    const Exit e = Healthcheck({"--gateway-address=127.0.0.1"});
    EXPECT_EQ(e.status, 1) << hctest::Describe(e);
    EXPECT_EQ(e.out + e.err, "");
    // The broken file is left as it was, neither repaired nor replaced.
    EXPECT_EQ(State(), content);
  }
  EXPECT_EQ(runtime.connections(), 0);
}

// A record with a damaged byte in a string is still read: the container
// does not stay unhealthy for a flipped bit.
TEST_F(HealthcheckTest, DamagedBytesInAStringDoNotBreakTheRecord) {
  StandInRuntime runtime(Behavior::kCloseSilently);
  // The outcome tells how the record was read. Refused, it would give no output, as in the test
  // above; read as false, it would keep the run probing past the 60s bound.
  std::string damaged = kTrue;
  damaged[damaged.find("1.0") + 1] = '\xae';  // "." with its top bit flipped
  SetState(damaged);
  const Exit e = Healthcheck({"--gateway-address=127.0.0.1"});
  EXPECT_EQ(e.status, 1) << hctest::Describe(e);
  EXPECT_EQ(e.out, "Read from server failed: EOF\n") << "stored true, then a probe of false";
  EXPECT_EQ(State(), kFalse);
}

TEST_F(HealthcheckTest, StorageDirectoryThatCannotBeMade) {
  // A plain file holds the name, so the directory can neither be made nor used.
  std::ofstream("/run/healthcheck") << "not a directory";
  StandInRuntime runtime(Behavior::kAnswerOne);
  const Exit e = Healthcheck({"--gateway-address=127.0.0.1"});
  EXPECT_EQ(e.status, 1) << hctest::Describe(e);
  EXPECT_EQ(e.out, "");
  EXPECT_EQ(e.err, "cannot create storage directory /run/healthcheck\n");
  EXPECT_EQ(runtime.connections(), 0);
}

TEST_F(HealthcheckTest, ReadOnlyStorageGivesStatusOneAfterOneProbe) {
  ASSERT_EQ(mkdir("/run/healthcheck", 0755), 0);
  // The directory exists and is empty, so making it and looking for a state file both go well, and
  // only the write at the end fails. The probe itself succeeds, so the status of 1 comes from the
  // storage alone.
  ASSERT_EQ(mount("tmpfs", "/run/healthcheck", "tmpfs", MS_RDONLY, nullptr), 0);
  StandInRuntime runtime(Behavior::kAnswerOne);
  const Exit e = Healthcheck({"--gateway-address=127.0.0.1"});
  EXPECT_EQ(e.status, 1) << hctest::Describe(e);
  EXPECT_EQ(e.out + e.err, "");
  EXPECT_EQ(runtime.connections(), 1);
  EXPECT_EQ(State(), "(none)");
}

TEST_F(HealthcheckTest, ClosedStandardOutputIsNoDeath) {
  // Nothing listens, so the probe prints; the pipe has no reader.
  hctest::Spawn spawn =
      hctest::Plain(hctest::Command(hctest::HealthcheckPath(), {"--gateway-address=127.0.0.1"}));
  // Writing to a pipe without a reader raises SIGPIPE, which kills a process by default. That is
  // why e.exited is checked apart from the status, and the state file shows that the run went on
  // to store its verdict.
  spawn.closeStdout = true;
  const Exit e = hctest::Run(spawn, 60s);
  EXPECT_TRUE(e.exited) << hctest::Describe(e);
  EXPECT_EQ(e.status, 1);
  EXPECT_EQ(State(), kFalse);

  hctest::Spawn closedFd =
      hctest::Plain(hctest::Command(hctest::HealthcheckPath(), {"--gateway-address=127.0.0.1"}));
  // With descriptor 1 closed, the next file or socket opened may get that number, and output could
  // then end up in it. The exact frame received below shows that nothing was mixed into the probe.
  closedFd.beforeExec = [] { close(STDOUT_FILENO); };
  // Started after the first half, which needs a refused connection. That half stored false, so the
  // good verdict here is a change and one probe is enough.
  StandInRuntime runtime(Behavior::kAnswerOne);
  const Exit f = hctest::Run(closedFd, 60s);
  EXPECT_EQ(f.status, 0) << hctest::Describe(f);
  EXPECT_EQ(runtime.received(), std::vector<std::string>{hctest::kProbeFrame});
}

}  // namespace
