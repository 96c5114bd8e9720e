// The timeout rule of the health checks that ship: every check that the
// image, the Compose file and the files of deploy/ (the runtime's own
// image, the Quadlet unit, the Kubernetes Pod's probes) give an engine must
// be allowed longer than the longest run healthcheck can make with its
// arguments, which is its first probe (a run whose first probe finds the
// stored verdict waits after it), --duration, the probe that was running
// when it ended and a final probe, each probe bounded by --period: a hung
// runtime's run with its failure stored lasts all of that. On top of that
// the load margin: what a busy device adds to a run through the engine
// (the exec's start and end), as bench/check-stress.sh measures it. Read from the files
// as they stand, with the program's own duration parser, and with the
// defaults the built program shows in its help (for a flag a check leaves
// out). The runtime's own image gives the image's own instruction. Reads
// the source tree; runs healthcheck only for its help.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "internal/cli/duration.h"
#include "internal/testing/process.h"
#include "internal/testing/sandbox.h"
#include "programs.h"
#include "source_tree.h"

namespace {

using namespace std::chrono_literals;

// On the emulated ARMv7 device with a real-time hog on the engine's CPU
// (bench/check-stress-kernel.sh), the engine added up to 84 s to a run;
// about twice that, so that a device slower than the measurement, or a
// load heavier, still has room. A timeout costs nothing while the program
// bounds its own run; only an exec that the engine itself wedges waits it
// out.
constexpr cli::Duration kLoadMargin = 165 * cli::kSecond;

struct Check {
  std::string file;
  std::string timeout;                // the engine's timeout, as written
  std::vector<std::string> command;   // the exec form's words
};

std::string Source(const std::string& name) {
  std::ifstream in(hctest::SourceTree() + "/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every HEALTHCHECK instruction of a Dockerfile (or of the Dockerfile
// blocks of a document), across the lines it continues over: its whole
// text, its --timeout and its CMD's exec form (a JSON array).
struct Instruction {
  std::string text;
  Check check;
};
std::vector<Instruction> FromDockerfile(const std::string& name) {
  const std::string text = std::regex_replace(Source(name), std::regex("\\\\\n *"), " ");
  std::vector<Instruction> found;
  const std::regex instruction("(^|\n)(HEALTHCHECK [^\n]*)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), instruction); it != std::sregex_iterator();
       ++it) {
    const std::string line = (*it)[2];
    Check c{name, "", {}};
    std::smatch m;
    if (std::regex_search(line, m, std::regex("--timeout=(\\S+)"))) c.timeout = m[1];
    if (std::regex_search(line, m, std::regex("CMD +(\\[.*\\])")))
      c.command = nlohmann::json::parse(m[1].str()).get<std::vector<std::string>>();
    found.push_back({line, c});
  }
  return found;
}

// The Kubernetes probes of a Pod: each exec `command:` (a flow sequence of
// double-quoted words) with the `timeoutSeconds:` that follows it.
std::vector<Check> FromKubernetes(const std::string& name) {
  const std::string text = Source(name);
  std::vector<Check> found;
  const std::regex probe(
      "\n +command: *(\\[\"/usr/local/bin/healthcheck[^\n]*\\])(\n +[a-zA-Z]+:[^\n]*)*?\n +timeoutSeconds: *([0-9]+)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), probe); it != std::sregex_iterator(); ++it)
    found.push_back({name, (*it)[3].str() + "s",
                     nlohmann::json::parse((*it)[1].str()).get<std::vector<std::string>>()});
  return found;
}

// A Quadlet unit's check: HealthCmd= in exec form (a JSON array) and
// HealthTimeout=.
Check FromQuadlet(const std::string& name) {
  const std::string text = Source(name);
  std::smatch m;
  Check c{name, "", {}};
  if (std::regex_search(text, m, std::regex("\nHealthCmd=(\\[[^\n]*\\])")))
    c.command = nlohmann::json::parse(m[1].str()).get<std::vector<std::string>>();
  if (std::regex_search(text, m, std::regex("\nHealthTimeout=(\\S+)"))) c.timeout = m[1];
  return c;
}

// A Compose file's healthcheck: its `timeout:` and its `test:` (a flow
// sequence of double-quoted words, which reads as JSON).
Check FromCompose(const std::string& name) {
  const std::string text = Source(name);
  std::smatch m;
  Check c{name, "", {}};
  if (std::regex_search(text, m, std::regex("\n +timeout: *(\\S+)"))) c.timeout = m[1];
  if (std::regex_search(text, m, std::regex("\n +test: *(\\[[^\n]*\\])"))) {
    auto words = nlohmann::json::parse(m[1].str()).get<std::vector<std::string>>();
    if (!words.empty() && words[0] == "CMD") words.erase(words.begin());
    c.command = words;
  }
  return c;
}

cli::Duration Parse(const std::string& text) {
  cli::Duration d = 0;
  std::string error;
  EXPECT_TRUE(cli::ParseDuration(text, &d, &error)) << text << ": " << error;
  return d;
}

// The default the built program shows for a flag: "(default 10s)".
std::string DefaultOf(const std::string& help, const std::string& flag) {
  std::smatch m;
  if (!std::regex_search(help, m, std::regex("--" + flag + " duration .*\\(default (\\S+)\\)")))
    return "";
  return m[1];
}

TEST(CheckTiming, EveryShippedCheckOutlastsItsLongestRun) {
  HC_ENTER_SANDBOX_OR_SKIP();
  const hctest::Exit help =
      hctest::Run(hctest::Command(hctest::HealthcheckPath(), {"--help"}), 30s);
  ASSERT_EQ(help.status, 0) << hctest::Describe(help);
  const std::string defaultPeriod = DefaultOf(help.out, "period");
  const std::string defaultDuration = DefaultOf(help.out, "duration");
  ASSERT_FALSE(defaultPeriod.empty()) << help.out;
  ASSERT_FALSE(defaultDuration.empty()) << help.out;

  const std::vector<Instruction> image = FromDockerfile("docker/Dockerfile");
  ASSERT_EQ(image.size(), 1u);
  std::vector<Check> checks = {image[0].check, FromCompose("docker/compose.yaml"),
                               FromQuadlet("deploy/codesys-runtime.container")};
  const std::vector<Check> pod = FromKubernetes("deploy/codesys-runtime-pod.yaml");
  EXPECT_EQ(pod.size(), 2u) << "a startup and a liveness probe";
  checks.insert(checks.end(), pod.begin(), pod.end());
  // The runtime's own image gives the image's check as it is.
  const std::vector<Instruction> runtime = FromDockerfile("deploy/Dockerfile");
  ASSERT_EQ(runtime.size(), 1u);
  EXPECT_EQ(runtime[0].text, image[0].text);
  checks.push_back(runtime[0].check);
  for (const Check& c : checks) {
    SCOPED_TRACE(c.file);
    ASSERT_FALSE(c.timeout.empty()) << "no timeout";
    ASSERT_FALSE(c.command.empty()) << "no check in exec form";
    EXPECT_EQ(c.command[0], "/usr/local/bin/healthcheck");
    std::string period = defaultPeriod, duration = defaultDuration;
    for (std::size_t i = 1; i < c.command.size(); ++i) {
      const std::string& arg = c.command[i];
      if (arg.rfind("--period=", 0) == 0) period = arg.substr(9);
      if (arg.rfind("--duration=", 0) == 0) duration = arg.substr(11);
    }
    const cli::Duration longest = Parse(duration) + 3 * Parse(period);
    EXPECT_GE(Parse(c.timeout), longest + kLoadMargin)
        << "timeout " << c.timeout << " must be at least --duration " << duration << " + 3 x --period "
        << period << " + the load margin " << cli::FormatDuration(kLoadMargin) << " = "
        << cli::FormatDuration(longest + kLoadMargin);
  }
}

}  // namespace
