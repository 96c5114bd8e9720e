// The command-line layer fed whole argument vectors (arguments separated by
// NUL bytes): every vector ends in help, an error with its message, or a
// run, never a crash; the texts have their fixed shape.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/cli/cli.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string arg;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(arg);
      arg.clear();
    } else {
      arg.push_back(static_cast<char>(data[i]));
    }
  }
  if (size > 0) args.push_back(arg);

  cli::Command cmd;
  cmd.use = "prog";
  std::string* text = cmd.flags.Text("address", "", "a text");
  cli::Duration* every = cmd.flags.DurationFlag(
      "every", 10 * cli::kSecond, "a positive duration",
      [](cli::Duration d) { return d > 0 ? std::string() : std::string("must be greater than zero"); });
  cmd.flags.DurationFlag("limit", 2 * cli::kMinute, "any duration");
  const std::string usage = [] {
    cli::Command fresh;
    fresh.use = "prog";
    fresh.flags.Text("address", "", "a text");
    fresh.flags.DurationFlag("every", 10 * cli::kSecond, "a positive duration");
    fresh.flags.DurationFlag("limit", 2 * cli::kMinute, "any duration");
    fresh.flags.Bool("help", 'h', false, cli::HelpDescription("prog"));
    return cli::UsageText(fresh);
  }();

  const cli::ParseResult r = cli::Parse(cmd, args);
  // Help and usage show the defaults as registered, whatever was parsed.
  if (cli::UsageText(cmd) != usage) std::abort();
  switch (r.outcome) {
    case cli::Outcome::kError:
      if (r.error.empty()) std::abort();
      break;
    case cli::Outcome::kHelp:
    case cli::Outcome::kRun:
      if (!r.error.empty() || *every <= 0) std::abort();
      if (r.positional.size() > args.size()) std::abort();
      break;
  }
  if (r.outcome == cli::Outcome::kError) {
    static const char* const kPrefixes[] = {"bad flag syntax: ", "unknown flag: --",
                                            "flag needs an argument: ",
                                            "unknown shorthand flag: ", "invalid argument "};
    bool known = false;
    for (const char* p : kPrefixes) known = known || r.error.rfind(p, 0) == 0;
    if (!known) std::abort();
    if (r.error.rfind("invalid argument ", 0) == 0 && r.error.find(" flag: ") == std::string::npos) {
      std::abort();
    }
  } else {
    // Positional arguments are passed on unchanged and in order.
    size_t next = 0;
    for (const std::string& p : r.positional) {
      while (next < args.size() && args[next] != p) ++next;
      if (next++ >= args.size()) std::abort();
    }
  }
  (void)text;
  return 0;
}
