// healthcheck under faults: killed at random moments, long waits with many
// probes, peers that misbehave, and odd entries at the state file's path.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "internal/testing/expected.h"
#include "internal/testing/files.h"
#include "internal/testing/proc.h"
#include "internal/testing/process.h"
#include "internal/testing/sandbox.h"
#include "internal/testing/stand_in_runtime.h"
#include "programs.h"

namespace {

using hctest::Behavior;
using hctest::Exit;
using hctest::StandInRuntime;
using namespace std::chrono_literals;

const std::string& kTrue = hctest::kStoredTrue;
const std::string& kFalse = hctest::kStoredFalse;
using hctest::kStateFile;

std::vector<std::string> Entries(const char* dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d)) {
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
        names.push_back(e->d_name);
    }
    closedir(d);
  }
  return names;
}

class FaultsTest : public ::testing::Test {
 protected:
  void SetUp() override { HC_ENTER_SANDBOX_OR_SKIP(); }
  static std::vector<std::string> Args(std::vector<std::string> args) {
    return hctest::Command(hctest::HealthcheckPath(), args);
  }
};

TEST_F(FaultsTest, KilledAtAnyMomentLeavesNoPartialStateFile) {
  StandInRuntime runtime(Behavior::kAnswerOne);
  ASSERT_TRUE(runtime.listening()) << runtime.error();
  const auto args = Args({"--gateway-address=127.0.0.1", "--period=2s"});

  // How long an undisturbed run takes here (emulated builds are slower).
  auto longest = 1ms;
  for (int i = 0; i < 5; ++i) {
    runtime.set(i % 2 == 0 ? Behavior::kCloseSilently : Behavior::kAnswerOne);
    const Exit e = hctest::Run(args, 30s);
    ASSERT_TRUE(e.exited) << hctest::Describe(e);
    longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(e.elapsed));
  }
  ASSERT_EQ(Entries(hctest::kStorageDir), std::vector<std::string>{"healthcheckstorage.json"})
      << "no temporary file is left by runs that end normally";

  // The answers alternate, so every run writes; kill each at a random moment.
  std::mt19937 random(12345);
  std::uniform_int_distribution<long> delayUs(0,
                                              std::chrono::microseconds(longest).count() * 3 / 2);
  int killed = 0;
  for (int i = 0; i < 150; ++i) {
    runtime.set(i % 2 == 0 ? Behavior::kCloseSilently : Behavior::kAnswerOne);
    hctest::Child child = hctest::Start(args);
    ASSERT_GT(child.pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
    kill(child.pid, SIGKILL);
    const Exit e = hctest::Wait(child, 30s);
    killed += e.signal == SIGKILL;
    const std::string state = hctest::ReadFile(kStateFile);
    ASSERT_TRUE(state == kTrue || state == kFalse || state == "(none)")
        << "after kill " << i << ": " << state;
  }
  EXPECT_GT(killed, 10) << "most runs should be killed before they end";

  // A run after all that still works and reads what the last one left.
  runtime.set(Behavior::kAnswerOne);
  const Exit e = hctest::Run(Args({"--gateway-address=127.0.0.1", "--duration=0"}), 30s);
  EXPECT_EQ(e.status, 0) << hctest::Describe(e) << e.out;
  EXPECT_EQ(hctest::ReadFile(kStateFile), kTrue);
}

// Counts a process's open descriptors that are sockets, and all the others;
// adds the others' targets to `targets`.
void CountDescriptors(int pid, int* sockets, int* others, std::set<std::string>* targets) {
  *sockets = *others = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const std::string& name : Entries(dir.c_str())) {
    char buffer[256] = "";
    const ssize_t n = readlink((dir + "/" + name).c_str(), buffer, sizeof buffer - 1);
    if (n <= 0) continue;  // closed meanwhile
    const std::string target(buffer, static_cast<size_t>(n));
    if (target.rfind("socket:", 0) == 0) {
      ++*sockets;
    } else {
      ++*others;
      targets->insert(name + " -> " + target);
    }
  }
}

long StatusKiB(int pid, const std::string& field) {
  std::string status = "\n";  // so that the first line is found like the others
  status += hctest::ReadProc(pid, "status");
  const size_t at = status.find("\n" + field + ":");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + field.size() + 2));
}

// Nothing listens, so every probe fails at once and the stored false stays:
// the run probes at every tick, hundreds of times, with no timing involved.
TEST_F(FaultsTest, ManyProbesLeakNoDescriptorsAndNoMemory) {
  mkdir(hctest::kStorageDir, 0755);
  std::ofstream(kStateFile) << kFalse;
  const bool emulated = !hctest::Emulator().empty();
  hctest::Child child =
      hctest::Start(Args({"--gateway-address=127.0.0.1", "--period=10ms", "--duration=3s"}));
  ASSERT_GT(child.pid, 0);

  // Sample only once the program runs: before exec the child is a copy of
  // this process, with its descriptors.
  for (int i = 0; i < 3000; ++i) {
    const std::string cmdline = hctest::ReadProc(child.pid, "cmdline");
    if (cmdline.find(hctest::HealthcheckPath() + '\0') != std::string::npos) break;
    std::this_thread::sleep_for(1ms);
  }
  // The memory to compare with is the one after the first probe: the
  // program's start-up is over then, however slow the machine (a fixed
  // wait measured start-up on a loaded one). Anonymous memory only (heap
  // and stack, where a leak grows): the resident set also counts the
  // program's own code pages as they first run (the time-out's path on a
  // slow machine, the state file's write at the end), which are no leak.
  int firstOutput = 0;
  for (int i = 0; i < 10000 && firstOutput == 0 && hctest::Running(child.pid); ++i) {
    ASSERT_EQ(ioctl(child.outFd, FIONREAD, &firstOutput), 0);
    if (firstOutput == 0) std::this_thread::sleep_for(1ms);
  }
  // A sample counts only when it was taken between two probes' messages.
  // After the first: the program has read the state file and closed it
  // (and its start-up, the sanitizers' included, is over), however slow
  // the machine. Before another: it was taken before the last probe, so
  // before the program writes the state file and ends (and, under the
  // sanitizers, before their runtime lists /proc/PID/task for its leak
  // check at exit).
  // The messages wait unread in the pipe, which holds them all; FIONREAD
  // tells how much is there without taking it.
  struct Sample {
    int sockets = 0, others = 0;
    std::set<std::string> targets;
    int outputBytes = 0;
  };
  std::optional<Sample> pending;
  int maxSockets = 0, minOthers = 1 << 20, maxOthers = 0, samples = 0;
  std::set<std::string> seen;
  const long anonEarly = StatusKiB(child.pid, "RssAnon");
  long anonLate = -1;
  while (hctest::Running(child.pid)) {
    Sample sample;
    CountDescriptors(child.pid, &sample.sockets, &sample.others, &sample.targets);
    anonLate = std::max(anonLate, StatusKiB(child.pid, "RssAnon"));
    ASSERT_EQ(ioctl(child.outFd, FIONREAD, &sample.outputBytes), 0);
    if (pending && pending->outputBytes > 0 && sample.outputBytes > pending->outputBytes) {
      ++samples;
      maxSockets = std::max(maxSockets, pending->sockets);
      minOthers = std::min(minOthers, pending->others);
      maxOthers = std::max(maxOthers, pending->others);
      seen.insert(pending->targets.begin(), pending->targets.end());
    }
    pending = std::move(sample);
    std::this_thread::sleep_for(3ms);
  }
  const Exit e = hctest::Wait(child, 60s);
  EXPECT_EQ(e.status, 1) << hctest::Describe(e);
  EXPECT_EQ(e.err, "");
  // Each probe fails with one of two messages, with no line end: refused,
  // or, when a loaded machine holds the refusal back past the 10ms bound,
  // the timeout. The output is a run of these and nothing else.
  const std::string prefix = "Error dial tcp: dial tcp 127.0.0.1:11740: connect: ";
  const std::string endings[] = {"Connection refused", "i/o timeout"};
  size_t probes = 0, at = 0;
  while (at < e.out.size()) {
    size_t next = std::string::npos;
    if (e.out.compare(at, prefix.size(), prefix) == 0) {
      for (const std::string& ending : endings) {
        if (e.out.compare(at + prefix.size(), ending.size(), ending) == 0)
          next = at + prefix.size() + ending.size();
      }
    }
    if (next == std::string::npos) break;
    ++probes;
    at = next;
  }
  EXPECT_EQ(at, e.out.size()) << "nothing but the probes' messages; after " << probes
                              << " of them: " << e.out.substr(at, 200);
  EXPECT_GE(probes, 100u) << "a short period makes hundreds of probes; " << hctest::Describe(e)
                          << " after " << e.elapsed.count() << "ms";
  ASSERT_GT(samples, 10) << "samples of the running program";
  EXPECT_LE(maxSockets, 1) << "at most the socket of the probe in progress";
  std::string targets;
  for (const std::string& t : seen) targets += "\n  " + t;
  EXPECT_EQ(minOthers, maxOthers) << "no other descriptor comes or goes; seen:" << targets;
  if (!emulated) {
    EXPECT_EQ(maxOthers, 3) << "standard input, output and error only; seen:" << targets;
  }
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "memory not compared: AddressSanitizer keeps freed memory in quarantine";
#endif
  if (emulated) GTEST_SKIP() << "memory not compared: under emulation it is the emulator's";
  ASSERT_GT(anonEarly, 0);
  EXPECT_LE(anonLate - anonEarly, 128)
      << "anonymous memory (KiB) after the first probe, and the most of any later sample";
}

// The output is one of the accepted (prefix, suffix) forms.
using Forms = std::vector<std::pair<std::string, std::string>>;
bool OneOf(const std::string& out, const Forms& forms) {
  for (const auto& [prefix, suffix] : forms) {
    if (out.starts_with(prefix) && out.ends_with(suffix) &&
        out.size() >= prefix.size() + suffix.size()) {
      return true;
    }
  }
  return false;
}

// A reset that races the connection's completion fails the connect step;
// one that comes after it fails the write or the read.
const Forms kResetForms = {
    {"Read from server failed: read tcp 127.0.0.1:", "\n"},
    {"Read from server failed: EOF\n", ""},
    {"Write to server failed: write tcp 127.0.0.1:", "\n"},
    {"Error dial tcp: dial tcp 127.0.0.1:11740: connect: ", "Connection reset by peer"},
};

TEST_F(FaultsTest, MisbehavingPeersFailTheirStepWithinTheBound) {
  const std::string timeout = "->127.0.0.1:11740: i/o timeout\n";
  struct Case {
    const char* name;
    std::optional<Behavior> behavior;
    Forms forms;
  };
  const Case cases[] = {
      {"reset at once", Behavior::kReset, kResetForms},
      {"one byte after the bound",
       Behavior::kAnswerLate,
       {{"Read from server failed: read tcp 127.0.0.1:", timeout}}},
      {"never reads",
       Behavior::kNeverRead,
       {{"Read from server failed: read tcp 127.0.0.1:", timeout}}},
      {"refused",
       std::nullopt,
       {{"Error dial tcp: dial tcp 127.0.0.1:11740: connect: Connection refused", ""}}},
  };
  for (const Case& c : cases) {
    std::remove(kStateFile);
    std::optional<StandInRuntime> runtime;
    if (c.behavior) {
      runtime.emplace(*c.behavior);
      runtime->lateBy = 3s;
    }
    const Exit e = hctest::Run(Args({"--gateway-address=127.0.0.1", "--period=1s"}), 30s);
    EXPECT_TRUE(e.exited) << c.name << ": " << hctest::Describe(e);
    EXPECT_EQ(e.status, 1) << c.name;
    EXPECT_TRUE(OneOf(e.out, c.forms)) << c.name << ": " << e.out;
    EXPECT_LT(e.elapsed, 2900ms) << c.name << ": one probe ends within its bound of 1s";
    EXPECT_EQ(hctest::ReadFile(kStateFile), kFalse) << c.name;
  }
}

TEST_F(FaultsTest, OddEntriesAtTheStateFilePathFailWithoutProbing) {
  StandInRuntime runtime(Behavior::kAnswerOne);
  struct Case {
    const char* name;
    std::function<bool()> make;
  };
  const Case cases[] = {
      {"directory", [] { return mkdir(kStateFile, 0755) == 0; }},
      {"FIFO without a writer", [] { return mkfifo(kStateFile, 0644) == 0; }},
      {"device", [] { return symlink("/dev/zero", kStateFile) == 0; }},
      {"unreadable file",
       [] {
         std::ofstream(kStateFile) << kTrue;
         return chmod(kStateFile, 0) == 0 && geteuid() != 0;
       }},
  };
  for (const Case& c : cases) {
    std::error_code error;
    std::filesystem::remove_all(hctest::kStorageDir, error);
    ASSERT_FALSE(error) << c.name << ": " << error.message();
    mkdir(hctest::kStorageDir, 0755);
    if (!c.make()) continue;  // e.g. root reads any file
    const Exit e = hctest::Run(Args({"--gateway-address=127.0.0.1"}), 30s);
    EXPECT_TRUE(e.exited) << c.name << ": " << hctest::Describe(e);
    EXPECT_EQ(e.status, 1) << c.name;
    EXPECT_EQ(e.out + e.err, "") << c.name;
  }
  EXPECT_EQ(runtime.connections(), 0);
}

}  // namespace
