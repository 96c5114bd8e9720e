/*
 * Tests the command-line layer by comparing its complete help texts, error messages and parsed
 * values with literal expectations. Fixture builds a command with typed flags and records whether
 * its callback ran; the parsing tests call Parse directly, while the Execute test goes through
 * pipes to see which descriptor received what. Parsed values persist in a command, so cases that
 * must not affect each other use separate commands.
 */
#include "internal/cli/cli.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace cli {
namespace {

// A command shaped like a real one: a text flag, two durations (one of them
// checked) and the help flag the layer adds.
struct Fixture {
  Command cmd;
  std::string* address;
  Duration* period;
  Duration* duration;
  // Set by the callback, so that a test can tell a run from a help or error exit.
  bool ran = false;
  std::vector<std::string> ranWith;

  // The callback captures this and the pointers refer to flags inside cmd, so a Fixture has to be
  // used where it was built; a copy would still report to and point into the first one.
  explicit Fixture(std::string use = "healthcheck") {
    cmd.use = std::move(use);
    cmd.run = [this](const std::vector<std::string>& args) {
      ran = true;
      ranWith = args;
    };
    address = cmd.flags.Text("gateway-address", "",
                             "IP address to check if the CODESYS runtime is running or not");
    period = cmd.flags.DurationFlag(
        "period", 10 * kSecond, "period in which the healthcheck should check CODESYS runtime",
        [](Duration d) {
          return d > 0 ? std::string() : std::string("must be greater than zero");
        });
    duration = cmd.flags.DurationFlag(
        "duration", 2 * kMinute,
        "duration until the check shall stop (should be smaller than docker healthcheck timeout)");
  }
};

// Expected help for the default Fixture, sorted by name rather than by registration. The gateway
// address shows no default because an empty text counts as zero.
const char kHelp[] =
    "Usage:\n"
    "  healthcheck [flags]\n"
    "\n"
    "Flags:\n"
    "      --duration duration        duration until the check shall stop (should be smaller than "
    "docker healthcheck timeout) (default 2m0s)\n"
    "      --gateway-address string   IP address to check if the CODESYS runtime is running or "
    "not\n"
    "  -h, --help                     help for healthcheck\n"
    "      --period duration          period in which the healthcheck should check CODESYS "
    "runtime (default 10s)\n";

TEST(UsageText, ListsFlagsSortedAndAligned) {
  Fixture f;
  // Parsing an empty list is what adds the help flag; without this call its line would be absent
  // from the text.
  Parse(f.cmd, {});
  EXPECT_EQ(UsageText(f.cmd), kHelp);
}

TEST(UsageText, ShowsDefaultsAsRegisteredNotAsParsed) {
  Fixture f;
  ASSERT_EQ(Parse(f.cmd, {"--period=5s", "--duration=1h"}).outcome, Outcome::kRun);
  EXPECT_EQ(*f.period, 5 * kSecond);
  // The values are now 5s and 1h, yet the text must still show 10s and 2m0s.
  EXPECT_EQ(UsageText(f.cmd), kHelp);
}

TEST(UsageText, OtherNamesAndNonZeroDefaults) {
  Fixture f("hc");
  Parse(f.cmd, {});
  const std::string text = UsageText(f.cmd);
  EXPECT_NE(text.find("  hc [flags]\n"), std::string::npos);
  EXPECT_NE(text.find("  -h, --help                     help for hc\n"), std::string::npos);

  Command c;
  c.use = "";
  c.flags.Text("name", "x\"y", "a name");
  c.flags.Bool("on", 0, true, "switch");
  Parse(c, {});
  // An empty usage word leaves three blanks before "[flags]": two of indent and one separator. The
  // widest left part, "      --name string", has 19 characters, so descriptions start after 22.
  // The quote inside the default is escaped, and a true boolean shows its default.
  EXPECT_EQ(UsageText(c),
            "Usage:\n   [flags]\n\nFlags:\n"
            "  -h, --help          help for this command\n"
            "      --name string   a name (default \"x\\\"y\")\n"
            "      --on            switch (default true)\n");
}

TEST(UsageWord, LastPathElement) {
  EXPECT_EQ(UsageWord("healthcheck"), "healthcheck");
  EXPECT_EQ(UsageWord("/usr/bin/healthcheck"), "healthcheck");
  EXPECT_EQ(UsageWord("./hc"), "hc");
  EXPECT_EQ(UsageWord("bin/healthcheck//"), "healthcheck");
  // An empty path and one made only of slashes must stay distinguishable: "." against "/".
  EXPECT_EQ(UsageWord(""), ".");
  EXPECT_EQ(UsageWord("/"), "/");
  EXPECT_EQ(UsageWord("///"), "/");
  EXPECT_EQ(HelpDescription("two words"), "help for two");
  EXPECT_EQ(HelpDescription(""), "help for this command");
}

// One argument list with the outcome and message it must give; error stays empty for help and run.
struct ParseCase {
  std::vector<std::string> args;
  Outcome outcome;
  std::string error;  // for kError
};

TEST(Parse, Errors) {
  // Besides plain mistakes, the rows fix the precedence rules: the first of two errors is
  // reported, an error after --help beats the help, and the last help value decides. They also fix
  // what a message quotes: a two-byte UTF-8 letter is shown whole, and a newline in a value is
  // escaped.
  const ParseCase cases[] = {
      {{"--foo"}, Outcome::kError, "unknown flag: --foo"},
      {{"--foo=1"}, Outcome::kError, "unknown flag: --foo"},
      {{"--version"}, Outcome::kError, "unknown flag: --version"},
      {{"-p", "5s"}, Outcome::kError, "unknown shorthand flag: 'p' in -p"},
      {{"-period=5s"}, Outcome::kError, "unknown shorthand flag: 'p' in -period=5s"},
      {{"-hx"}, Outcome::kError, "unknown shorthand flag: 'x' in -x"},
      {{"-\xC3\xA9"}, Outcome::kError, "unknown shorthand flag: '\xC3\xA9' in -\xC3\xA9"},
      {{"---period=5s"}, Outcome::kError, "bad flag syntax: ---period=5s"},
      {{"--=5s"}, Outcome::kError, "bad flag syntax: --=5s"},
      {{"--period"}, Outcome::kError, "flag needs an argument: --period"},
      {{"--period", "--duration=5s"},
       Outcome::kError,
       R"(invalid argument "--duration=5s" for "--period" flag: time: invalid duration "--duration=5s")"},
      {{"--period=5"},
       Outcome::kError,
       R"(invalid argument "5" for "--period" flag: time: missing unit in duration "5")"},
      {{"--period=5S"},
       Outcome::kError,
       R"(invalid argument "5S" for "--period" flag: time: unknown unit "S" in duration "5S")"},
      {{"--period=1d"},
       Outcome::kError,
       R"(invalid argument "1d" for "--period" flag: time: unknown unit "d" in duration "1d")"},
      {{"--period="},
       Outcome::kError,
       R"(invalid argument "" for "--period" flag: time: invalid duration "")"},
      {{"--period=.s"},
       Outcome::kError,
       R"(invalid argument ".s" for "--period" flag: time: invalid duration ".s")"},
      {{"--period=0s"},
       Outcome::kError,
       R"(invalid argument "0s" for "--period" flag: must be greater than zero)"},
      {{"--period=-1s"},
       Outcome::kError,
       R"(invalid argument "-1s" for "--period" flag: must be greater than zero)"},
      {{"--help=yes"},
       Outcome::kError,
       R"(invalid argument "yes" for "-h, --help" flag: strconv.ParseBool: parsing "yes": invalid syntax)"},
      {{"--help", "--period=abc"},
       Outcome::kError,
       R"(invalid argument "abc" for "--period" flag: time: invalid duration "abc")"},
      {{"--foo", "--bar"}, Outcome::kError, "unknown flag: --foo"},
      {{"-h", "--period=x\ny"},
       Outcome::kError,
       R"(invalid argument "x\ny" for "--period" flag: time: invalid duration "x\ny")"},
      {{"--help"}, Outcome::kHelp, ""},
      {{"-h"}, Outcome::kHelp, ""},
      {{"-hh"}, Outcome::kHelp, ""},
      {{"--period=5s", "--help"}, Outcome::kHelp, ""},
      {{"--help", "--help=false"}, Outcome::kRun, ""},
      {{"-h=false"}, Outcome::kRun, ""},
      {{"-h=x"},
       Outcome::kError,
       R"(invalid argument "x" for "-h, --help" flag: strconv.ParseBool: parsing "x": invalid syntax)"},
      {{"-h="}, Outcome::kError, "unknown shorthand flag: '=' in -="},
      {{"-hh="}, Outcome::kError, "unknown shorthand flag: '=' in -="},
      {{"--help=false"}, Outcome::kRun, ""},
      {{"--help=T"}, Outcome::kHelp, ""},
      {{"--help=0"}, Outcome::kRun, ""},
      {{"--", "--help"}, Outcome::kRun, ""},
      {{"help"}, Outcome::kRun, ""},
      {{}, Outcome::kRun, ""},
  };
  for (const ParseCase& c : cases) {
    // A new command for each row, as a help flag or period set by one row would carry over to the
    // next.
    Fixture f;
    const ParseResult r = Parse(f.cmd, c.args);
    // Joins the arguments to identify the failing row in the output.
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    EXPECT_EQ(r.outcome, c.outcome) << shown;
    EXPECT_EQ(r.error, c.error) << shown;
  }
}

TEST(Parse, ValuesAndPositionals) {
  Fixture f;
  ParseResult r =
      Parse(f.cmd, {"foo", "--period", "1.5h", "--gateway-address", "10.0.0.1", "-",
                    "--gateway-address=host", "--duration=-5s", "bar", "--", "--period=abc", "-h"});
  ASSERT_EQ(r.outcome, Outcome::kRun) << r.error;
  // 1.5h is 90 minutes: one hour plus half of one.
  EXPECT_EQ(*f.period, 90 * kMinute);
  // The duration flag has no check, so a negative value is accepted here although --period refuses
  // one.
  EXPECT_EQ(*f.duration, -5 * kSecond);
  EXPECT_EQ(*f.address, "host");
  EXPECT_EQ(r.positional, (std::vector<std::string>{"foo", "-", "bar", "--period=abc", "-h"}));

  Fixture g;
  // The first flag swallows "--period=1s" as its address, so the period keeps its 10 s default;
  // the last argument then sets the address back to empty.
  r = Parse(g.cmd, {"--gateway-address", "--period=1s", "--gateway-address="});
  ASSERT_EQ(r.outcome, Outcome::kRun) << r.error;
  EXPECT_EQ(*g.address, "");
  EXPECT_EQ(*g.period, 10 * kSecond) << "a flag's value is taken whatever it looks like";

  Fixture h;
  ASSERT_EQ(Parse(h.cmd, {"--help", "positional"}).outcome, Outcome::kHelp);
  Fixture z;
  // Zero is the one number accepted without a unit.
  ASSERT_EQ(Parse(z.cmd, {"--duration=0"}).outcome, Outcome::kRun);
  EXPECT_EQ(*z.duration, 0);
}

TEST(Parse, ValueTakingShorthands) {
  struct Case {
    std::vector<std::string> args;
    std::string value, error;
  };
  // With "-n=" nothing follows the "=", so the "=" itself is the value. In "-hn" the boolean h is
  // consumed first and n then takes the next argument, or fails with a message that names only the
  // rest, "-n".
  const Case cases[] = {
      {{"-n", "x"}, "x", ""},
      {{"-nx"}, "x", ""},
      {{"-n=x"}, "x", ""},
      {{"-n="}, "=", ""},
      {{"-hn", "-x"}, "-x", ""},
      {{"-n"}, "", "flag needs an argument: 'n' in -n"},
      {{"-hn"}, "", "flag needs an argument: 'n' in -n"},
  };
  for (const Case& c : cases) {
    Command cmd;
    cmd.use = "prog";
    std::string* name = cmd.flags.Text("name", "", "a name");
    // The registration methods offer a shorthand only for booleans, so it is set on the stored
    // flag. This has to come before Parse, which appends the help flag and would make that one the
    // last.
    cmd.flags.flags.back().shorthand = 'n';
    const ParseResult r = Parse(cmd, c.args);
    EXPECT_EQ(r.error, c.error) << c.args[0];
    // In the failing rows the value must still be the empty default.
    EXPECT_EQ(*name, c.value) << c.args[0];
  }
}

// Execute writes through descriptors; a pipe collects what it wrote.
std::string Drain(int fd) {
  std::string out;
  char buf[4096];
  // read returns 0 only once every write end of the pipe is closed; until then the loop would
  // block.
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

struct Captured {
  int status;
  std::string out, err;
};

// Runs Execute to its end before reading anything, so what it writes must fit in the pipes'
// buffers; a larger output would block forever. The help and error texts here are far below that.
Captured ExecuteCaptured(Fixture& f, const std::vector<std::string>& args) {
  int out[2], err[2];
  // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
  // function that returns one.
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  Captured c;
  c.status = Execute(f.cmd, args, out[1], err[1]);
  // The write ends are closed before draining, or Drain would wait for more output from this same
  // process.
  close(out[1]);
  close(err[1]);
  c.out = Drain(out[0]);
  c.err = Drain(err[0]);
  close(out[0]);
  close(err[0]);
  return c;
}

TEST(Execute, HelpErrorOrRun) {
  Fixture help;
  Captured c = ExecuteCaptured(help, {"-h"});
  EXPECT_EQ(c.status, 0);
  EXPECT_EQ(c.out, kHelp);
  EXPECT_EQ(c.err, "");
  EXPECT_FALSE(help.ran);

  Fixture error;
  c = ExecuteCaptured(error, {"--period=5"});
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.out, "");
  // Error output ends with one more newline than help output, which leaves an empty line after the
  // usage text.
  EXPECT_EQ(c.err, std::string("Error: invalid argument \"5\" for \"--period\" flag: time: missing "
                               "unit in duration \"5\"\n") +
                       kHelp + "\n");
  EXPECT_FALSE(error.ran);

  Fixture run;
  c = ExecuteCaptured(run, {"a", "--period=2s", "b"});
  EXPECT_EQ(c.status, 0);
  // A run must write nothing to either descriptor; joining the two checks both at once.
  EXPECT_EQ(c.out + c.err, "");
  EXPECT_TRUE(run.ran);
  // The callback gets only the positionals, in order, with the flag between them removed.
  EXPECT_EQ(run.ranWith, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace cli
