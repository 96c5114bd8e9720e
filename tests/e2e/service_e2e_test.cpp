// The built service: waits for SIGINT or SIGTERM and exits 0; nothing else
// ends it but the defaults of other signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "internal/testing/proc.h"
#include "internal/testing/process.h"
#include "internal/testing/sandbox.h"
#include "programs.h"

namespace {

using hctest::CpuTicks;
using hctest::Exit;
using hctest::ReadProc;
using namespace std::chrono_literals;

// True once the process blocks in the signal wait (also under an emulator,
// whose host thread then waits in the same kernel function).
bool WaitUntilWaiting(int pid) {
  // Looks up to 1000 times, 10 ms apart, so it gives up after roughly ten seconds. The tests call
  // this before they send a signal, so that the service is already blocked in its wait.
  for (int i = 0; i < 1000; ++i) {
    if (ReadProc(pid, "wchan").find("sigtimedwait") != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

struct Case {
  const char* name;
  std::vector<int> signals;
  std::vector<std::string> args;
  bool inheritIgnoredInt = false;
};

TEST(Service, StopSignalsEndItWithStatusZeroAndNoOutput) {
  const Case cases[] = {
      {"SIGINT", {SIGINT}, {}},
      {"SIGTERM", {SIGTERM}, {}},
      {"SIGINT then SIGTERM", {SIGINT, SIGTERM}, {}},
      {"SIGTERM then SIGINT", {SIGTERM, SIGINT}, {}},
      {"SIGINT twice", {SIGINT, SIGINT}, {}},
      {"SIGINT inherited as ignored", {SIGINT}, {}, true},
      {"arguments", {SIGTERM}, {"--help", "-h", "anything"}},
  };
  for (const Case& c : cases) {
    hctest::Spawn spawn = hctest::Plain(hctest::Command(hctest::ServicePath(), c.args));
    // An ignored disposition survives exec, unlike a handler, so the service starts with SIGINT
    // ignored and must still end on it.
    if (c.inheritIgnoredInt) spawn.beforeExec = [] { signal(SIGINT, SIG_IGN); };
    const hctest::Child child = hctest::Start(spawn);
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(WaitUntilWaiting(child.pid)) << c.name;
    for (int sig : c.signals) kill(child.pid, sig);
    const Exit e = hctest::Wait(child, 30s);
    EXPECT_TRUE(e.exited) << c.name << ": " << hctest::Describe(e);
    EXPECT_EQ(e.status, 0) << c.name;
    EXPECT_EQ(e.out + e.err, "") << c.name;
  }
}

TEST(Service, WaitsWithoutCpuAndIgnoresNoOtherSignal) {
  const hctest::Child child = hctest::Start(hctest::Command(hctest::ServicePath(), {}));
  ASSERT_GT(child.pid, 0);
  ASSERT_TRUE(WaitUntilWaiting(child.pid));
  const long before = CpuTicks(child.pid);
  std::this_thread::sleep_for(1s);
  const long after = CpuTicks(child.pid);
  // Were both readings -1, their difference would be 0 and the next check would pass with nothing
  // measured.
  EXPECT_GE(before, 0);
  // At the usual 100 ticks a second, 5 ticks are 5% of one core.
  EXPECT_LE(after - before, 5) << "CPU ticks used in one second of waiting";
  EXPECT_TRUE(WaitUntilWaiting(child.pid)) << "still waiting: it does not end by itself";

  // The default action of SIGUSR1 is to terminate, so death by it shows that the service neither
  // catches, blocks nor ignores it.
  kill(child.pid, SIGUSR1);
  const Exit e = hctest::Wait(child, 30s);
  EXPECT_FALSE(e.exited) << hctest::Describe(e);
  EXPECT_EQ(e.signal, SIGUSR1) << hctest::Describe(e);
  EXPECT_EQ(e.out + e.err, "");
}

TEST(Service, AsPidOneOfAPidNamespace) {
  if (geteuid() != 0) HC_SKIP_OR_FAIL_IN_CI("needs root for a new PID namespace");
  if (access("/usr/bin/unshare", X_OK) != 0) HC_SKIP_OR_FAIL_IN_CI("needs util-linux's unshare");
  std::vector<std::string> argv = {"/usr/bin/unshare", "--pid", "--fork"};
  for (const std::string& a : hctest::Command(hctest::ServicePath(), {})) argv.push_back(a);
  const hctest::Child child = hctest::Start(argv);
  ASSERT_GT(child.pid, 0);
  // The service is unshare's only child, PID 1 inside.
  int service = 0;
  for (int i = 0; i < 1000 && service == 0; ++i) {
    const std::string children =
        ReadProc(child.pid, ("task/" + std::to_string(child.pid) + "/children").c_str());
    if (!children.empty()) service = std::stoi(children);
    if (service == 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(service, 0);
  ASSERT_NE(ReadProc(service, "status").find("NSpid:\t" + std::to_string(service) + "\t1\n"),
            std::string::npos)
      << "PID 1 in its namespace";
  ASSERT_TRUE(WaitUntilWaiting(service));
  kill(service, SIGTERM);
  const Exit e = hctest::Wait(child, 30s);
  EXPECT_TRUE(e.exited) << hctest::Describe(e);
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.out + e.err, "");
}

}  // namespace
