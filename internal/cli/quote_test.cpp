/*
 * Checks the exact output of Quote and QuoteChar for plain, escaped and malformed input.
 */
#include "internal/cli/quote.h"

#include <gtest/gtest.h>

namespace cli {
namespace {

TEST(Quote, EscapesQuotesBackslashesAndControls) {
  // Inputs are std::string so that one row can carry a zero byte with an explicit length; a plain
  // literal would end there.
  const std::pair<std::string, const char*> cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"it's", R"("it's")"},
      {"\n\t\r", R"("\n\t\r")"},
      {std::string("\x00\x01\x7f", 3), R"("\x00\x01\x7f")"},
      {"\xC2\xB5s", "\"\xC2\xB5s\""},         // valid UTF-8 stays
      {"\xC2\x85", R"("\u0085")"},            // a C1 control
      {"\xFF\xC2", R"("\xff\xc2")"},          // invalid UTF-8, byte by byte
      {"\xE0\x80\xAF", R"("\xe0\x80\xaf")"},  // overlong form
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want);
}

TEST(QuoteChar, QuotesOneCharacter) {
  size_t length = 0;
  EXPECT_EQ(QuoteChar("p=5s", &length), "'p'");
  EXPECT_EQ(length, 1u);
  EXPECT_EQ(QuoteChar("'", &length), R"('\'')");
  EXPECT_EQ(QuoteChar("\"", &length), R"('"')");
  // The two-byte character is taken whole and the x after it is left alone.
  EXPECT_EQ(QuoteChar("\xC3\xA9x", &length), "'\xC3\xA9'");
  EXPECT_EQ(length, 2u);
  EXPECT_EQ(QuoteChar("\xC3", &length), R"('\xc3')");
  EXPECT_EQ(length, 1u);
}

}  // namespace
}  // namespace cli
