/*
 * Exercises the health evaluator with scripted probes and real files in a temporary directory.
 * Most tests prepare a state file, run one Check, and then compare the exit status, the number of
 * probes and the stored bytes. Timing tests use short periods with loose limits, and put one or
 * both deadlines decades away to catch overflow and busy waiting. File tests cover malformed,
 * non-regular, dangling and unwritable state.
 */
#include "internal/health/health.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "internal/health/storage_file.h"
#include "internal/testing/expected.h"
#include "internal/testing/files.h"
#include "internal/testing/proc.h"

namespace health {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A check function that answers from a script (the last answer repeats)
// and counts its calls.
struct FakeCheck {
  // Must hold at least one answer, because front() is read on each call. With {true, true, false}
  // the third call and later ones give false.
  std::deque<bool> script;
  int calls = 0;
  // The returned function points back to this object, so the FakeCheck must outlive the Health
  // that uses it.
  CheckFunction fn() {
    return [this] {
      ++calls;
      const bool answer = script.front();
      if (script.size() > 1) script.pop_front();
      return answer;
    };
  }
};

// Gives each test its own root directory. dir_ below it is not created here, so a test can let
// NewHealth make it or prepare it by hand.
class HealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into this array, so it cannot be a string constant.
    char tmpl[] = "/tmp/health_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/storage";
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  std::string file() const { return dir_ + "/healthcheckstorage.json"; }
  void Store(const std::string& content) {
    // Fails harmlessly when the directory exists, which lets a test store several times.
    mkdir(dir_.c_str(), 0755);
    std::ofstream(file(), std::ios::binary) << content;
  }
  std::string Stored() const { return hctest::ReadFile(file()); }
  // Runs Check with the script; returns the status.
  int Run(FakeCheck& fake, std::chrono::nanoseconds duration = 100ms,
          std::chrono::nanoseconds period = 20ms) {
    std::optional<Health> h = NewHealth(dir_, fake.fn(), duration, period);
    EXPECT_TRUE(h.has_value());
    // -1 cannot be mistaken for a status, since Check returns 0 or 1.
    return h ? h->Check() : -1;
  }

  std::string root_, dir_;
};

const std::string& kTrue = hctest::kStoredTrue;
const std::string& kFalse = hctest::kStoredFalse;

TEST_F(HealthTest, WithoutStateFileProbesOnceAndStores) {
  for (const bool verdict : {true, false}) {
    // The first pass leaves a state file behind; without removing it the second pass would compare
    // against a stored verdict.
    std::remove(file().c_str());
    FakeCheck fake{{verdict}};
    EXPECT_EQ(Run(fake, 10s, 1s), verdict ? 0 : 1);
    EXPECT_EQ(fake.calls, 1);
    EXPECT_EQ(Stored(), verdict ? kTrue : kFalse);
  }
  struct stat st {};
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  // umask can be read only by setting it. The call returns the mask that was in force when the
  // file was written.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~static_cast<unsigned>(umask(022)));
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~022u);
}

TEST_F(HealthTest, ChangedVerdictIsStoredAtOnce) {
  struct Case {
    std::string stored;
    bool probe;
    int status;
  };
  // "null" and "{}" decode as a stored false, so a true probe counts as a change. Unknown keys are
  // ignored, and the key matches whatever its case.
  const Case cases[] = {
      {kTrue, false, 1},
      {kFalse, true, 0},
      {"null", true, 0},
      {"{}", true, 0},
      {R"({"other":1,"version":"9","checkResult":false})", true, 0},
      {R"({"CHECKRESULT":true})", false, 1},
  };
  for (const Case& c : cases) {
    Store(c.stored);
    FakeCheck fake{{c.probe}};
    const auto start = Clock::now();
    EXPECT_EQ(Run(fake, 10s, 5s), c.status) << c.stored;
    // The first tick would come after 5s, so finishing within 4s shows that no wait was entered.
    EXPECT_LT(Clock::now() - start, 4s) << "no wait after a change: " << c.stored;
    EXPECT_EQ(fake.calls, 1) << c.stored;
    EXPECT_EQ(Stored(), c.probe ? kTrue : kFalse) << c.stored;
  }
}

TEST_F(HealthTest, UnchangedVerdictWaitsForTheDuration) {
  for (const bool verdict : {true, false}) {
    Store(verdict ? kTrue : kFalse);
    FakeCheck fake{{verdict}};
    const auto start = Clock::now();
    EXPECT_EQ(Run(fake, 200ms, 40ms), verdict ? 0 : 1);
    EXPECT_GE(Clock::now() - start, 200ms);
    // The first probe, ticks at 40..200ms (one may lose to the timeout),
    // and the final probe; a slow machine drops ticks, never adds them.
    EXPECT_GE(fake.calls, 3);
    // At most one first probe, five ticks (40, 80, 120, 160 and 200ms) and one final probe, which
    // makes 7.
    EXPECT_LE(fake.calls, 7);
    EXPECT_EQ(Stored(), verdict ? kTrue : kFalse);
  }
}

TEST_F(HealthTest, ChangeDuringTheWaitEndsItAtThatProbe) {
  Store(kTrue);
  // The first answer equals the stored verdict and starts the wait, the first tick repeats it, and
  // the second tick brings the change. The 30s timeout is never reached.
  FakeCheck fake{{true, true, false}};
  const auto start = Clock::now();
  EXPECT_EQ(Run(fake, 30s, 30ms), 1);
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(fake.calls, 3);
  EXPECT_EQ(Stored(), kFalse);
}

TEST_F(HealthTest, ShortDurationsGiveExactlyTwoProbes) {
  struct Case {
    std::chrono::nanoseconds duration, period;
  };
  // In the first case the timeout comes long before the first tick. Zero and negative durations
  // are due as soon as the wait starts. Either way the first probe is followed by the final one
  // alone.
  for (const Case& c : {Case{50ms, 10s}, Case{0s, 1s}, Case{-5s, 1s}}) {
    Store(kTrue);
    FakeCheck fake{{true}};
    const auto start = Clock::now();
    EXPECT_EQ(Run(fake, c.duration, c.period), 0);
    EXPECT_EQ(fake.calls, 2);
    EXPECT_LT(Clock::now() - start, 900ms) << "ends right after the second probe";
    EXPECT_EQ(Stored(), kTrue);
  }
}

TEST_F(HealthTest, SlowProbesStillEndTheWait) {
  // Each probe takes longer than the period: a tick is always pending, and
  // the wait still ends once the timeout is served.
  Store(kTrue);
  int calls = 0;
  auto slow = [&calls] {
    ++calls;
    std::this_thread::sleep_for(15ms);
    return true;
  };
  // Every probe outlasts the 1ms period, so once 60ms have passed a coin decides between tick and
  // timeout in each round. A long run of ticks is possible but halves in likelihood each time,
  // hence the wide 10s limit.
  std::optional<Health> h = NewHealth(dir_, slow, 60ms, 1ms);
  ASSERT_TRUE(h);
  const auto start = Clock::now();
  EXPECT_EQ(h->Check(), 0);
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_GE(calls, 2);
}

TEST_F(HealthTest, FarDeadlinesNeitherSpinNorOverflow) {
  // Durations of 80 years and more (their seconds overflow a 32-bit
  // timespec) and the largest one: the wait must sleep, not spin, and the
  // change must still end it.
  const auto forever = std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max());
  // 700000 hours are 2.52e9 seconds, above the 32-bit limit of 2147483647. Adding the largest
  // duration to the current time would overflow 64 bits unless the sum is capped.
  for (const std::chrono::nanoseconds duration : {std::chrono::nanoseconds(700000h), forever}) {
    Store(kTrue);
    FakeCheck fake{{true, false}};
    timespec cpuBefore{}, cpuAfter{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuBefore);
    // The tick at 300ms brings the scripted change and ends a wait whose timeout is out of reach.
    std::optional<Health> h = NewHealth(dir_, fake.fn(), duration, 300ms);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->Check(), 1);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuAfter);
    const double cpu = static_cast<double>(cpuAfter.tv_sec - cpuBefore.tv_sec) +
                       static_cast<double>(cpuAfter.tv_nsec - cpuBefore.tv_nsec) / 1e9;
    EXPECT_LT(cpu, 0.2) << "CPU seconds used by a wait of about 300ms";
    EXPECT_EQ(fake.calls, 2);
  }

  Store(kTrue);
  FakeCheck unchanged{{true}};
  // The reverse case: the tick is out of reach and the 100ms timeout ends the wait.
  std::optional<Health> h = NewHealth(dir_, unchanged.fn(), 100ms, forever);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Check(), 0);
  EXPECT_EQ(unchanged.calls, 2) << "the first probe and the one after the timeout";
}

TEST_F(HealthTest, FarTicksAndTimeoutSleepRatherThanSpin) {
  // Both deadlines some 80 years away: their seconds do not fit a 32-bit
  // timespec. The wait goes on for ever, so it runs in a child, which is
  // watched for half a second and then killed.
  Store(kTrue);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    FakeCheck fake{{true}};
    std::optional<Health> h = NewHealth(dir_, fake.fn(), 700000h, 700000h);
    // _exit skips the fixture's TearDown and the test runner's own shutdown, which belong to the
    // parent; a normal return would delete the directory the parent still uses.
    _exit(h ? h->Check() : 3);
  }
  // Lets the child finish starting up, so that the measured half second covers waiting alone.
  std::this_thread::sleep_for(200ms);
  const long before = hctest::CpuTicks(pid);
  std::this_thread::sleep_for(500ms);
  const long after = hctest::CpuTicks(pid);
  const bool running = hctest::Running(pid);
  // The child is killed and reaped before the expectations, so a failed one leaves no process
  // behind. Whether it was running has to be sampled earlier.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_TRUE(running) << "still waiting";
  EXPECT_GE(before, 0);
  // At 100 ticks a second, a spinning child would use about 50 in this time.
  EXPECT_LE(after - before, 10) << "CPU ticks used in half a second of waiting";
}

TEST_F(HealthTest, UnreadableStateFileFailsWithoutProbing) {
  // Covers empty and malformed text, values of the wrong type, a top level that is not an object,
  // and extra data after a valid object.
  const std::string cases[] = {
      "",
      "not json",
      R"({"checkResult":"true"})",
      R"({"checkResult":1})",
      R"({"version":1,"checkResult":true})",
      R"([true])",
      std::string(R"({"version":"1.0","checkResult":true})") + "\n}",
  };
  for (const std::string& content : cases) {
    Store(content);
    FakeCheck fake{{true}};
    EXPECT_EQ(Run(fake), 1) << content;
    EXPECT_EQ(fake.calls, 0) << content;
    EXPECT_EQ(Stored(), content) << "left byte for byte";
  }
}

TEST_F(HealthTest, NonRegularStateFileFailsWithoutProbingOrBlocking) {
  mkdir(dir_.c_str(), 0755);
  ASSERT_EQ(mkdir(file().c_str(), 0755), 0);
  // One script serves all three kinds of file, so the count must still be 0 at the end.
  FakeCheck fake{{true}};
  EXPECT_EQ(Run(fake), 1);
  EXPECT_EQ(fake.calls, 0);
  rmdir(file().c_str());

  ASSERT_EQ(mkfifo(file().c_str(), 0644), 0);  // no writer: must not hang
  EXPECT_EQ(Run(fake), 1);
  EXPECT_EQ(fake.calls, 0);
  std::remove(file().c_str());

  // The link leads to a device that exists but never ends, so reading it to the end would not
  // finish.
  ASSERT_EQ(symlink("/dev/zero", file().c_str()), 0);
  EXPECT_EQ(Run(fake), 1);
  EXPECT_EQ(fake.calls, 0);
}

TEST_F(HealthTest, DanglingSymlinkCountsAsNoStateFile) {
  mkdir(dir_.c_str(), 0755);
  // stat follows the link and finds nothing, so Check takes the path for a first run and does not
  // try to read.
  ASSERT_EQ(symlink((root_ + "/nowhere").c_str(), file().c_str()), 0);
  FakeCheck fake{{true}};
  EXPECT_EQ(Run(fake), 0);
  EXPECT_EQ(fake.calls, 1);
  EXPECT_EQ(Stored(), kTrue) << "the link is replaced by the state file";
}

TEST_F(HealthTest, UnwritableStorageGivesStatusOne) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
  // The directory already exists, so NewHealth succeeds and the failure comes later, when the
  // verdict is stored.
  mkdir(dir_.c_str(), 0555);
  FakeCheck fake{{true}};
  EXPECT_EQ(Run(fake), 1);
  EXPECT_EQ(fake.calls, 1);
}

TEST_F(HealthTest, FailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
  Store(kFalse);
  // A directory standing where the temporary file goes makes the write fail.
  const std::string temporary = file() + ".tmp-" + std::to_string(getpid());
  ASSERT_EQ(mkdir(temporary.c_str(), 0755), 0);
  FakeCheck fake{{true}};
  EXPECT_EQ(Run(fake), 1) << "a verdict of true that is not stored";
  EXPECT_EQ(fake.calls, 1);
  EXPECT_EQ(Stored(), kFalse);
  rmdir(temporary.c_str());

  // With the obstacle gone the stored false differs from the probe's true, so the new verdict is
  // stored without a wait.
  EXPECT_EQ(Run(fake), 0);
  EXPECT_EQ(Stored(), kTrue);
  EXPECT_EQ(access(temporary.c_str(), F_OK), -1) << "no temporary left behind";
}

TEST_F(HealthTest, NewHealthCreatesParentsOrFails) {
  dir_ = root_ + "/a/b/c";
  FakeCheck fake{{true}};
  EXPECT_EQ(Run(fake), 0);
  EXPECT_EQ(Stored(), kTrue);

  const std::string blocker = root_ + "/file";
  // A regular file can be neither the storage directory nor a parent of it.
  std::ofstream(blocker) << "x";
  EXPECT_FALSE(NewHealth(blocker, fake.fn(), 1s, 1s).has_value());
  EXPECT_FALSE(NewHealth(blocker + "/sub", fake.fn(), 1s, 1s).has_value());
  // Still the one probe from the run above: NewHealth itself does not probe.
  EXPECT_EQ(fake.calls, 1);
}

TEST(StorageFilePath, JoinsAndCleans) {
  EXPECT_EQ(StorageFilePath("/run/healthcheck"), "/run/healthcheck/healthcheckstorage.json");
  EXPECT_EQ(StorageFilePath("/run//healthcheck/"), "/run/healthcheck/healthcheckstorage.json");
  // ".." is resolved in the text alone, so /run/x need not exist.
  EXPECT_EQ(StorageFilePath("/run/./x/../healthcheck"), "/run/healthcheck/healthcheckstorage.json");
}

}  // namespace
}  // namespace health
