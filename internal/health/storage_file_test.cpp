/*
 * Pins the exact bytes of the stored record, the texts the decoder accepts or refuses, and the key
 * comparison beneath it. Accepted texts are paired with the verdict they must give, refused ones
 * stand alone, and both lists run through DecodeStorage in loops that print the text when a check
 * fails. The tests share no state and open no file.
 */
#include "internal/health/storage_file.h"

#include <gtest/gtest.h>

namespace health {
namespace {

// Comparing the whole string fixes the member order and the lack of spaces, which a round trip
// through DecodeStorage would not notice, since it takes either order and skips whitespace.
TEST(EncodeStorage, ExactBytes) {
  EXPECT_EQ(EncodeStorage(true), R"({"version":"1.0","checkResult":true})");
  EXPECT_EQ(EncodeStorage(true).size(), 36u);
  EXPECT_EQ(EncodeStorage(false), R"({"version":"1.0","checkResult":false})");
  EXPECT_EQ(EncodeStorage(false).size(), 37u);
}

TEST(DecodeStorage, Reads) {
  // In "checkRe\xC0\xAFsult" each of the two bad bytes becomes U+FFFD, so the member counts as
  // another key and its false does not replace the earlier true. The "checkResult" nested under
  // "other" may hold a string because keys are matched at depth 1 only.
  const std::pair<std::string, bool> cases[] = {
      {R"({"version":"1.0","checkResult":true})", true},
      {R"({"version":"1.0","checkResult":false})", false},
      {" \n\t{ \"checkResult\" : true } \r\n", true},
      {"null", false},
      {" null ", false},
      {"{}", false},
      {R"({"checkResult":null})", false},
      {R"({"checkResult":true,"checkResult":null})", true},  // null leaves it as it was
      {R"({"checkResult":true})", true},
      {R"({"version":"2.7","checkResult":true})", true},
      {R"({"version":null,"checkResult":true})", true},
      {R"({"other":[1,{"checkResult":"x"}],"n":1.5,"checkResult":true})", true},
      {R"({"CHECKRESULT":true})", true},
      {R"({"checkresult":true})", true},
      {"{\"chec\xE2\x84\xAAResult\":true}", true},  // KELVIN SIGN folds to k
      {"{\"checkRe\xC5\xBFult\":true}", true},      // LONG S folds to s
      {"{\"VER\xC5\xBFION\":\"x\",\"checkResult\":true}", true},
      {R"({"checkResult":true,"checkResult":false})", false},  // the last one counts
      {R"({"checkResult":false,"CheckResult":true})", true},
      {R"({"checkResult ":"not this key","checkResult":true})", true},
      {R"({"\u0063heckResult":true})", true},
      // Numbers are skipped whatever their size; their value is never read.
      {R"({"x":1e999,"checkResult":true})", true},
      {R"({"a":[-1E+400,{"b":123456789012345678901234567890}],"checkResult":true})", true},
      // Bytes that are not UTF-8, and lone surrogates, read as U+FFFD: such a
      // key matches nothing, such a version is still a string.
      {"{\"\xff\":1,\"checkResult\":true}", true},
      {"{\"checkResult\":true,\"checkRe\xC0\xAFsult\":false}", true},
      {"{\"version\":\"1.\xED\xA0\x80\",\"checkResult\":true}", true},
      {R"({"version":"\ud800","checkResult":true})", true},
      {R"({"\udc00\ud800x":false,"checkResult":true})", true},
      {R"({"\ud83d\ude00":1,"checkResult":true})", true},
  };
  for (const auto& [text, want] : cases) {
    // Starting from the opposite value exposes a call that succeeds without writing: for "null",
    // got begins as true and must come back false.
    bool got = !want;
    EXPECT_TRUE(DecodeStorage(text, &got)) << text;
    EXPECT_EQ(got, want) << text;
  }
}

TEST(DecodeStorage, RejectsEverythingElse) {
  // The case with a NUL needs its length of 21, 20 characters of JSON and the NUL; without it the
  // string would stop short and be valid.
  const std::string cases[] = {
      "",
      " ",
      "not json",
      R"({"checkResult":true)",
      R"({"checkResult":true}})",
      R"({"checkResult":true} x)",
      R"({"checkResult":true}{})",
      R"({"checkResult":"true"})",
      R"({"checkResult":1})",
      R"({"checkResult":{}})",
      R"({"checkResult":[]})",
      R"({"CHECKRESULT":"x"})",
      R"({"version":1.0,"checkResult":true})",
      R"({"version":{},"checkResult":true})",
      R"({"version":true})",
      "[]",
      R"([{"checkResult":true}])",
      "true",
      "1",
      R"("text")",
      "nul",
      std::string("{\"checkResult\":true}\0", 21),
      R"({"checkResult":true,})",
      "{\"checkResult\":tru\xC3\xA9}",
      "{\"checkResult\":true}\xff",
      "\xEF\xBB\xBF{\"checkResult\":true}",  // a byte-order mark
      R"({"checkResult":1e999})",
      R"({"version":-1e999,"checkResult":true})",
      R"({"x":01,"checkResult":true})",
      R"({"x":1.5.3,"checkResult":true})",
      R"({"x":1.,"checkResult":true})",
      R"({"x":-,"checkResult":true})",
      R"({"x":1e,"checkResult":true})",
      R"({"x":"\u12"})",
  };
  for (const std::string& text : cases) {
    bool got = true;
    EXPECT_FALSE(DecodeStorage(text, &got)) << text;
  }
}

// "checkResul" runs out before the target does, while "checkResultt" has one character left after
// it. LONG S matches a capital "S" because the target's letter is lowered before the comparison.
TEST(EqualFold, FoldsAsciiAndTheTwoSpecialLetters) {
  EXPECT_TRUE(EqualFold("checkResult", "checkResult"));
  EXPECT_TRUE(EqualFold("ChEcKrEsUlT", "checkResult"));
  EXPECT_TRUE(EqualFold("\xE2\x84\xAA", "k"));
  EXPECT_TRUE(EqualFold("\xC5\xBF", "S"));
  EXPECT_FALSE(EqualFold("checkResul", "checkResult"));
  EXPECT_FALSE(EqualFold("checkResultt", "checkResult"));
  EXPECT_FALSE(EqualFold("\xC3\xA9", "e"));
  EXPECT_FALSE(EqualFold("[", "{"));  // '[' and '{' differ by the ASCII case bit only
}

}  // namespace
}  // namespace health
