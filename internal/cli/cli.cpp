/*
 * Registers typed flags, parses an argument list into them and renders the help and error text.
 * Execute hands the arguments to Parse, which finds the flag for each token, stores its value
 * through SetValue and returns an outcome that selects error text, help text or the run callback.
 * The values live inside the Flag objects of the set, so a caller reads them after parsing,
 * through the pointers it got at registration. Parse changes the set in place, and values stored
 * before an error stay stored.
 */
#include "cli.h"

#include <algorithm>

#include "internal/sys/fdio.h"
#include "quote.h"

namespace cli {
namespace {

std::string TypeWord(FlagType type) {
  switch (type) {
    case FlagType::kText:
      return "string";
    case FlagType::kDuration:
      return "duration";
    case FlagType::kBool:
      break;
  }
  return "";
}

// Names a flag in error messages: "-h, --help" with a shorthand, "--period" without one.
std::string Label(const Flag& flag) {
  std::string label;
  if (flag.shorthand != 0) label = std::string("-") + flag.shorthand + ", ";
  return label + "--" + flag.name;
}

// Accepts only the listed spellings; for anything else, such as "yes", it returns false and leaves
// *out untouched.
bool ParseBool(std::string_view s, bool* out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return *out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    // The assignment itself yields false; the comma drops that result and reports a successful
    // parse.
    if (s == f) return *out = false, true;
  }
  return false;
}

// Sets the flag from its text value; on failure returns the message.
std::string SetValue(Flag& flag, const std::string& value) {
  std::string cause;
  switch (flag.type) {
    case FlagType::kText:
      flag.text = value;
      return "";
    case FlagType::kBool:
      if (ParseBool(value, &flag.boolean)) return "";
      cause = "strconv.ParseBool: parsing " + Quote(value) + ": invalid syntax";
      break;
    case FlagType::kDuration: {
      Duration d = 0;
      if (ParseDuration(value, &d, &cause)) {
        // The check sees only values that parsed, and its message takes the place of a parse
        // error: "0s" parses to 0, a check may refuse it, and flag.duration then keeps its earlier
        // value.
        if (flag.check) cause = flag.check(d);
        if (cause.empty()) {
          flag.duration = d;
          return "";
        }
      }
      break;
    }
  }
  return "invalid argument " + Quote(value) + " for " + Quote(Label(flag)) + " flag: " + cause;
}

Flag NewFlag(std::string name, char shorthand, FlagType type, std::string usage) {
  Flag flag;
  flag.name = std::move(name);
  flag.shorthand = shorthand;
  flag.type = type;
  flag.usage = std::move(usage);
  return flag;
}

// The returned reference outlives later registrations because push_back on a deque does not move
// existing elements; with a vector, the pointers given to callers could dangle.
Flag& Add(FlagSet& set, Flag flag) {
  set.flags.push_back(std::move(flag));
  return set.flags.back();
}

}  // namespace

std::string* FlagSet::Text(std::string name, std::string value, std::string usage) {
  Flag flag = NewFlag(std::move(name), 0, FlagType::kText, std::move(usage));
  // Both default fields are derived from value before it is moved into flag.text below.
  flag.defaultText = Quote(value);
  flag.defaultIsZero = value.empty();
  flag.text = std::move(value);
  return &Add(*this, std::move(flag)).text;
}

bool* FlagSet::Bool(std::string name, char shorthand, bool value, std::string usage) {
  Flag flag = NewFlag(std::move(name), shorthand, FlagType::kBool, std::move(usage));
  flag.defaultText = value ? "true" : "false";
  flag.defaultIsZero = !value;
  flag.boolean = value;
  return &Add(*this, std::move(flag)).boolean;
}

// The default is stored without being passed to check, which applies to parsed values only.
Duration* FlagSet::DurationFlag(std::string name, Duration value, std::string usage,
                                DurationCheck check) {
  Flag flag = NewFlag(std::move(name), 0, FlagType::kDuration, std::move(usage));
  flag.defaultText = FormatDuration(value);
  flag.defaultIsZero = value == 0;
  flag.check = std::move(check);
  flag.duration = value;
  return &Add(*this, std::move(flag)).duration;
}

Flag* FlagSet::Lookup(std::string_view name) {
  for (Flag& flag : flags) {
    if (flag.name == name) return &flag;
  }
  return nullptr;
}

Flag* FlagSet::LookupShorthand(char shorthand) {
  for (Flag& flag : flags) {
    // 0 marks a flag without a shorthand, so a NUL character must not match such a flag.
    if (shorthand != 0 && flag.shorthand == shorthand) return &flag;
  }
  return nullptr;
}

std::string UsageWord(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Only a path made entirely of "/" gets here empty, since the empty path has already returned
  // ".".
  if (path.empty()) return "/";
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string HelpDescription(std::string_view use) {
  const std::string_view name = use.substr(0, use.find(' '));
  return "help for " + std::string(name.empty() ? "this command" : name);
}

// Works in two passes, because the description column depends on the widest left part: the first
// builds those parts and finds the width, the second pads and joins them. Sorting pointers leaves
// the registration order alone.
std::string UsageText(const Command& cmd) {
  std::vector<const Flag*> sorted;
  for (const Flag& flag : cmd.flags.flags) sorted.push_back(&flag);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });

  std::vector<std::string> parts;
  size_t width = 0;
  for (const Flag* flag : sorted) {
    // Both prefixes are eight characters long, so the long names line up with or without a
    // shorthand.
    std::string part = flag->shorthand != 0 ? std::string("  -") + flag->shorthand + ", --"
                                            : std::string("      --");
    part += flag->name;
    if (flag->type != FlagType::kBool) {
      part += ' ';
      part += TypeWord(flag->type);
    }
    width = std::max(width, part.size());
    parts.push_back(std::move(part));
  }

  std::string text = "Usage:\n  ";
  text += cmd.use;
  text += " [flags]\n\nFlags:\n";
  for (size_t i = 0; i < sorted.size(); ++i) {
    text += parts[i];
    // The widest part gets three blanks. With "--gateway-address string" the width is 30, so the
    // 12 characters of "  -h, --help" are followed by 21.
    text.append(width + 3 - parts[i].size(), ' ');
    text += sorted[i]->usage;
    if (!sorted[i]->defaultIsZero) text += " (default " + sorted[i]->defaultText + ")";
    text += '\n';
  }
  return text;
}

ParseResult Parse(Command& cmd, const std::vector<std::string>& args) {
  // Keeps a second Parse of the same command from adding another help flag.
  if (cmd.flags.Lookup("help") == nullptr) {
    cmd.flags.Bool("help", 'h', false, HelpDescription(cmd.use));
  }
  ParseResult result;
  auto fail = [&](std::string message) {
    result.outcome = Outcome::kError;
    result.error = std::move(message);
    return result;
  };

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Reached only where a new argument starts; a "--" that follows a flag still waiting for its
    // value is consumed as that value.
    if (arg == "--") {
      result.positional.insert(result.positional.end(), args.begin() + static_cast<long>(i) + 1,
                               args.end());
      break;
    }
    // A lone "-" and an empty argument count as positional.
    if (arg.size() < 2 || arg[0] != '-') {
      result.positional.push_back(arg);
      continue;
    }
    if (arg[1] == '-') {
      const std::string_view rest = std::string_view(arg).substr(2);
      // rest is not empty here, as "--" alone was handled above.
      if (rest[0] == '-' || rest[0] == '=') return fail("bad flag syntax: " + arg);
      const size_t eq = rest.find('=');
      const std::string_view name = rest.substr(0, eq);
      Flag* flag = cmd.flags.Lookup(name);
      if (flag == nullptr) return fail("unknown flag: --" + std::string(name));
      std::string value;
      if (eq != std::string_view::npos) {
        value = std::string(rest.substr(eq + 1));
      } else if (flag->type == FlagType::kBool) {
        // A boolean never takes the next argument: in "--help false", "false" is positional.
        value = "true";
      } else if (i + 1 < args.size()) {
        // The next argument is taken even when it looks like a flag; advancing i keeps it from
        // being parsed again.
        value = args[++i];
      } else {
        return fail("flag needs an argument: " + arg);
      }
      std::string error = SetValue(*flag, value);
      if (!error.empty()) return fail(std::move(error));
      continue;
    }

    // A group of one-letter flags: -h, -hh, -h=false, or a value-taking
    // shorthand followed by its value, attached or as the next argument.
    std::string_view group = std::string_view(arg).substr(1);
    while (!group.empty()) {
      Flag* flag = cmd.flags.LookupShorthand(group[0]);
      if (flag == nullptr) {
        // Letters already handled are gone from group, so "-hx" is reported as 'x' in -x.
        return fail("unknown shorthand flag: " + QuoteChar(group) + " in -" + std::string(group));
      }
      const std::string_view after = group.substr(1);
      std::string value;
      // "=" introduces a value only when text follows it: "-h=" is -h
      // followed by the letter "=".
      if (after.size() > 1 && after[0] == '=') {
        value = std::string(after.substr(1));
        group = {};
      } else if (flag->type == FlagType::kBool) {
        value = "true";
        // Only a boolean leaves letters for the next round; the value-taking branches empty the
        // group and so end the loop.
        group = after;
      } else if (!after.empty()) {
        value = std::string(after);
        group = {};
      } else if (i + 1 < args.size()) {
        value = args[++i];
        group = {};
      } else {
        return fail("flag needs an argument: " + QuoteChar(group) + " in -" + std::string(group));
      }
      std::string error = SetValue(*flag, value);
      if (!error.empty()) return fail(std::move(error));
    }
  }

  // Looked at only after the whole list, so a later error wins over --help, and a later
  // --help=false cancels it.
  const Flag* help = cmd.flags.Lookup("help");
  if (help->boolean) result.outcome = Outcome::kHelp;
  return result;
}

int Execute(Command& cmd, const std::vector<std::string>& args, int outFd, int errFd) {
  ParseResult result = Parse(cmd, args);
  switch (result.outcome) {
    case Outcome::kError:
      sys::WriteAll(errFd, "Error: " + result.error + "\n" + UsageText(cmd) + "\n");
      return 1;
    case Outcome::kHelp:
      sys::WriteAll(outFd, UsageText(cmd));
      return 0;
    case Outcome::kRun:
      break;
  }
  // A command without a callback does nothing and still succeeds.
  if (cmd.run) cmd.run(result.positional);
  return 0;
}

}  // namespace cli
