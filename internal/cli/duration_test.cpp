/*
 * Table-driven checks of the duration parser and formatter. The accept and reject tables run
 * single texts through ParseDuration and compare the value or the exact message. The format table
 * also feeds FormatDuration's output back into the parser, which ties the two functions to one
 * syntax. Both ends of the 64-bit range appear in the tables, because overflow handling differs by
 * sign there.
 */
#include "internal/cli/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace cli {
namespace {

struct ParseCase {
  const char* text;
  Duration want;
};

// The smallest Duration has a magnitude one larger than the largest, so the negative limit ends in
// 808 and the positive one in 807. In the last row the fraction has more digits than 64 bits can
// hold; the surplus must be dropped, not overflow.
TEST(ParseDuration, Accepts) {
  const ParseCase cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"5s", 5 * kSecond},
      {"1m30s", 90 * kSecond},
      {"1.5h", 90 * kMinute},
      {"-2m", -2 * kMinute},
      {"+5s", 5 * kSecond},
      {"300ms", 300 * kMillisecond},
      {"10us", 10 * kMicrosecond},
      {"10\xC2\xB5s", 10 * kMicrosecond},
      {"10\xCE\xBCs", 10 * kMicrosecond},
      {"7ns", 7},
      {".5s", 500 * kMillisecond},
      {"1.s", kSecond},
      {"0s", 0},
      {"1h1m1s1ms1us1ns", kHour + kMinute + kSecond + kMillisecond + kMicrosecond + 1},
      {"1.0000000019s", kSecond + 1},  // fractions are cut to whole nanoseconds
      {"0.1ns", 0},
      {"2562047h47m16.854775807s", std::numeric_limits<Duration>::max()},
      {"-2562047h47m16.854775808s", std::numeric_limits<Duration>::min()},
      {"9223372036854775807ns", std::numeric_limits<Duration>::max()},
      {"1.00000000000000000000000000001h", kHour},
  };
  for (const ParseCase& c : cases) {
    // No row expects 12345, so a parser that reports success without writing the value fails the
    // comparison below.
    Duration got = 12345;
    std::string error;
    EXPECT_TRUE(ParseDuration(c.text, &got, &error)) << c.text << ": " << error;
    EXPECT_EQ(got, c.want) << c.text;
  }
}

struct ErrorCase {
  const char* text;
  const char* message;
};

// A unit runs on to the next digit or dot, which is why "1s-1s" complains about "s-". Out-of-range
// values count as invalid: 3000000h is about 1.08e19 ns, above the limit of about 9.22e18. Texts
// inside the messages are escaped, as the row with a double quote shows.
TEST(ParseDuration, Rejects) {
  const ErrorCase cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"+", R"(time: invalid duration "+")"},
      {".s", R"(time: invalid duration ".s")"},
      {"s", R"(time: invalid duration "s")"},
      {"1s-1s", R"(time: unknown unit "s-" in duration "1s-1s")"},
      {"-1s+", R"(time: unknown unit "s+" in duration "-1s+")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"5", R"(time: missing unit in duration "5")"},
      {"00", R"(time: missing unit in duration "00")"},
      {"1s5", R"(time: missing unit in duration "1s5")"},
      {"1.5", R"(time: missing unit in duration "1.5")"},
      {"5S", R"(time: unknown unit "S" in duration "5S")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {"3sec", R"(time: unknown unit "sec" in duration "3sec")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
      {"-2562047h47m16.854775809s", R"(time: invalid duration "-2562047h47m16.854775809s")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"--duration=5s", R"(time: invalid duration "--duration=5s")"},
      {"1\"s", R"(time: unknown unit "\"s" in duration "1\"s")"},
  };
  for (const ErrorCase& c : cases) {
    Duration got = 12345;
    std::string error;
    EXPECT_FALSE(ParseDuration(c.text, &got, &error)) << c.text;
    EXPECT_EQ(error, c.message) << c.text;
    EXPECT_EQ(got, 12345) << c.text << ": output must be untouched on failure";
  }
}

// Once a larger unit appears, the smaller ones stay even when zero, as in "2m0s", while trailing
// zeros of a fraction go. The minimum cannot be negated within 64 bits, so its row guards the sign
// handling.
TEST(FormatDuration, CanonicalForms) {
  const std::pair<Duration, const char*> cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1500, "1.5\xC2\xB5s"},
      {500 * kMillisecond, "500ms"},
      {1500 * kMillisecond, "1.5s"},
      {10 * kSecond, "10s"},
      {2 * kMinute, "2m0s"},
      {90 * kMinute, "1h30m0s"},
      {-5 * kSecond, "-5s"},
      {kHour + kNanosecond, "1h0m0.000000001s"},
      {std::numeric_limits<Duration>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<Duration>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, want] : cases) {
    const std::string text = FormatDuration(d);
    EXPECT_EQ(text, want);
    Duration back = 0;
    std::string error;
    // A failed parse leaves nothing worth comparing in back, so the test stops here.
    ASSERT_TRUE(ParseDuration(text, &back, &error)) << text << ": " << error;
    EXPECT_EQ(back, d) << text;
  }
}

}  // namespace
}  // namespace cli
