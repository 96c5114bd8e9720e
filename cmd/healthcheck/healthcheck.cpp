// healthcheck: tells Docker's health check whether the CODESYS runtime is
// alive. main registers the flags and hands the arguments to the
// command-line layer; the run handler wires the probe to the evaluator and
// ends the process with its status: 0 running, 1 anything else.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/cli/cli.h"
#include "internal/codesys-connector/codesys_connector.h"
#include "internal/health/health.h"
#include "internal/sys/fdio.h"

namespace {

constexpr char kStoragePath[] = "/run/healthcheck";

struct Flags {
  std::string* gatewayAddress;
  cli::Duration* period;
  cli::Duration* duration;
};

[[noreturn]] void Run(const Flags& flags) {
  const std::chrono::nanoseconds period(*flags.period);
  // Each probe ends within one period, so that a silent peer cannot hold the run.
  auto codesysConnector =
      codesysconnector::NewCODESYSRuntimeConnector(*flags.gatewayAddress, period);
  health::CheckFunction check = [codesysConnector] { return codesysConnector.Ping(); };
  std::optional<health::Health> h = health::NewHealth(
      kStoragePath, std::move(check), std::chrono::nanoseconds(*flags.duration), period);
  if (!h) {
    sys::WriteAll(STDERR_FILENO,
                  std::string("cannot create storage directory ") + kStoragePath + "\n");
    std::exit(1);
  }
  std::exit(h->Check());
}

// Descriptors 0 to 2 closed at start would be taken by the probe's socket,
// and messages meant for standard output would go to the runtime.
void KeepStandardDescriptorsTaken() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && open("/dev/null", O_RDWR) == -1) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    KeepStandardDescriptorsTaken();
    // A closed output or a peer that resets is a failed write, not a death.
    if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) return 1;

    cli::Command cmd;
    cmd.use = argc > 0 && argv[0] != nullptr ? cli::UsageWord(argv[0]) : "healthcheck";
    Flags flags;
    flags.gatewayAddress = cmd.flags.Text(
        "gateway-address", "", "IP address to check if the CODESYS runtime is running or not");
    flags.period = cmd.flags.DurationFlag(
        "period", 10 * cli::kSecond, "period in which the healthcheck should check CODESYS runtime",
        [](cli::Duration d) {
          return d > 0 ? std::string() : std::string("must be greater than zero");
        });
    flags.duration = cmd.flags.DurationFlag(
        "duration", 2 * cli::kMinute,
        "duration until the check shall stop (should be smaller than docker healthcheck timeout)");
    cmd.run = [&flags](const std::vector<std::string>&) { Run(flags); };

    const std::vector<std::string> args(argc > 1 ? argv + 1 : argv, argc > 1 ? argv + argc : argv);
    return cli::Execute(cmd, args, STDOUT_FILENO, STDERR_FILENO) == 0 ? 0 : 1;
  } catch (...) {
    return 1;
  }
}
