// A small command-line layer: one command, a set of typed flags (text,
// boolean, duration) with long names and optional one-letter shorthands,
// "--" as the end of the flags, and generated help, usage and error text.
//
// Parsing reads the arguments from left to right and stops at the first
// error. Flags and positional arguments may be mixed. Knows nothing of the
// program that uses it; writes only to the descriptors it is given.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "duration.h"

namespace cli {

enum class FlagType { kText, kBool, kDuration };

// Checks a parsed duration; returns an empty text when it is acceptable,
// else the message that goes after "flag: " in the error line.
using DurationCheck = std::function<std::string(Duration)>;

struct Flag {
  std::string name;
  char shorthand = 0;  // 0: none
  FlagType type = FlagType::kText;
  std::string usage;
  std::string defaultText;  // text form of the default, taken at registration
  bool defaultIsZero = true;
  DurationCheck check;  // durations only; may be empty

  // The current value; only the member of `type` is used.
  std::string text;
  bool boolean = false;
  Duration duration = 0;
};

struct FlagSet {
  // Registration keeps the order; help lists the flags sorted by name. The
  // returned pointers stay valid for the life of the set.
  std::string* Text(std::string name, std::string value, std::string usage);
  bool* Bool(std::string name, char shorthand, bool value, std::string usage);
  Duration* DurationFlag(std::string name, Duration value, std::string usage,
                         DurationCheck check = nullptr);

  Flag* Lookup(std::string_view name);
  Flag* LookupShorthand(char shorthand);

  std::deque<Flag> flags;
};

struct Command {
  std::string use;  // the usage word: the command's name in help and usage
  // Called with the positional arguments when the command runs.
  std::function<void(const std::vector<std::string>& args)> run;
  FlagSet flags;
};

// The usage word for a program started by `path` (argv[0]): its last path
// element, after trailing "/" are removed; "." for an empty path, "/" for
// one made only of "/".
std::string UsageWord(std::string_view path);

// "help for NAME" (NAME: the usage word up to its first blank), or
// "help for this command" when that is empty.
std::string HelpDescription(std::string_view use);

// Help and usage text: "Usage:", the usage line, and the flag lines.
std::string UsageText(const Command& cmd);

enum class Outcome { kRun, kHelp, kError };

struct ParseResult {
  Outcome outcome = Outcome::kRun;
  std::string error;  // kError: the message of the first error
  std::vector<std::string> positional;
};

// Adds the help flag (once) and parses `args` (without the program name)
// into the flags of `cmd`.
ParseResult Parse(Command& cmd, const std::vector<std::string>& args);

// Parses, then does exactly one of three things: writes the help text to
// outFd and returns 0; writes "Error: MESSAGE", the usage text and an empty
// line to errFd and returns 1; or calls cmd.run and returns 0 if it returns.
int Execute(Command& cmd, const std::vector<std::string>& args, int outFd, int errFd);

}  // namespace cli
