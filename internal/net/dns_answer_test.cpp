/*
 * Feeds hand-built DNS responses to FirstA and compares the outcome as text. Header, Question and
 * Record each produce one part, joined in that order, and the counts in the header may disagree
 * with the parts that follow. Compression pointers hold offsets from the start of the message, so
 * the constants rely on the first question's name starting right after the 12-byte header.
 */
#include "internal/net/dns_answer.h"

#include <gtest/gtest.h>

#include <string>

namespace net {
namespace {

// Message parts, written out as bytes.
std::string Header(int questions, int answers) {
  // Only the low byte of each 16-bit count is set, so counts must stay below 256.
  return std::string("\x12\x34\x81\x80", 4) + char(0) + char(questions) + char(0) + char(answers) +
         std::string(4, '\0');
}
// The length is explicit to keep the closing zero byte: 1 + 4 + 1 + 7 + 1 = 14.
const std::string kName("\004host\007example\000", 14);
const std::string kPointer("\xc0\x0c", 2);  // to the question's name
std::string Question(const std::string& name = kName) {
  return name + std::string("\x00\x01\x00\x01", 4);
}
std::string Record(const std::string& name, int type, const std::string& data, int klass = 1) {
  return name + char(0) + char(type) + char(0) + char(klass) + std::string("\0\0\0\x3c", 4) +
         char(data.size() >> 8) + char(data.size() & 0xff) + data;
}
const std::string kAddress("\x7f\x00\x00\x05", 4);
const std::string kOther("\x7f\x00\x00\x06", 4);
// The pointer's offset is octal 021, or 17: 12 for the header and 5 for "\004host", which lands on
// the "example" label.
const std::string kAlias("\005alias\300\021", 8);  // "alias" under the question's domain

// What FirstA gives, as text: the address's bytes, "none" or "malformed".
std::string Read(const std::string& message) {
  std::uint32_t address = 0;
  switch (
      FirstA(reinterpret_cast<const unsigned char*>(message.data()), message.size(), &address)) {
    case AnswerA::kFound:
      // Copies the bytes in memory order, so the expected text is the same on hosts of either
      // endianness.
      return std::string(reinterpret_cast<const char*>(&address), 4);
    case AnswerA::kNone:
      return "none";
    case AnswerA::kMalformed:
      break;
  }
  return "malformed";
}

TEST(FirstA, ReadsTheFirstAddressRecordAndNothingBeyondTheMessage) {
  const std::string a = Record(kPointer, 1, kAddress);
  std::string longRecord = Record(kPointer, 1, kAddress);
  // Index 10 is the length's high byte, after the 2-byte pointer, type, class and 4-byte TTL.
  longRecord[10] = '\xff';  // its length: 0x..04 becomes 0xff04, past the end
  struct Case {
    const char* what;
    std::string message;
    std::string want;
  };
  // Label 0x41 claims 65 bytes, which carries the position from 12 to 78, past the end; label 0x81
  // is followed by the 129 bytes it claims, so parsing goes on to the address.
  const Case cases[] = {
      {"an A record", Header(1, 1) + Question() + a, kAddress},
      {"a header alone", Header(0, 0), "none"},
      {"less than a header", Header(0, 0).substr(0, 11), "malformed"},
      {"a question cut short", Header(1, 0) + Question().substr(0, 16), "malformed"},
      {"more answers counted than sent, none of them A",
       Header(1, 3) + Question() + Record(kPointer, 28, std::string(16, '\1')), "malformed"},
      {"more answers counted than sent, the first A", Header(1, 5) + Question() + a, kAddress},
      {"a name that points at itself",
       Header(1, 1) + Question(kPointer) + Record(kPointer, 1, kAddress), kAddress},
      {"a record's length past the end", Header(1, 1) + Question() + longRecord, "malformed"},
      {"label type 0x40, read as a length", Header(1, 1) + "\x41host" + a, "malformed"},
      {"label type 0x80, read as a length",
       Header(1, 1) + "\x81" + std::string(0x81, 'x') + Question(std::string(1, '\0')) + a,
       kAddress},
      {"a CNAME before the A record",
       Header(1, 2) + Question() + Record(kPointer, 5, kAlias) + Record(kAlias, 1, kOther), kOther},
      {"an AAAA record only", Header(1, 1) + Question() + Record(kPointer, 28, std::string(16, 1)),
       "none"},
      {"an A record of another class", Header(1, 1) + Question() + Record(kPointer, 1, kAddress, 3),
       "none"},
      {"an A record of another length",
       Header(1, 1) + Question() + Record(kPointer, 1, std::string("\x7f\0\0", 3), 1), "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(Read(c.message), c.want) << c.what;
}

}  // namespace
}  // namespace net
