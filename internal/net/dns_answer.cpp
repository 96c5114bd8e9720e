#include "dns_answer.h"

#include <cstring>

namespace net {
namespace {

// Moves *at past the name that starts there: labels up to an empty one, or
// up to a compression pointer. False when the name runs past the end.
bool SkipName(const unsigned char* message, size_t length, size_t* at) {
  while (*at < length) {
    const unsigned char label = message[*at];
    if (label == 0) return ++*at, true;
    if ((label & 0xc0) == 0xc0) return (*at += 2) <= length;
    *at += 1 + label;
  }
  return false;
}

unsigned Get16(const unsigned char* p) { return static_cast<unsigned>(p[0] << 8 | p[1]); }

}  // namespace

AnswerA FirstA(const unsigned char* message, size_t length, std::uint32_t* address) {
  constexpr size_t kHeader = 12, kQuestionFixed = 4, kRecordFixed = 10;
  constexpr unsigned kTypeA = 1, kClassIN = 1;
  if (length < kHeader) return AnswerA::kMalformed;
  const unsigned questions = Get16(message + 4), answers = Get16(message + 6);
  size_t at = kHeader;
  for (unsigned i = 0; i < questions; ++i) {
    if (!SkipName(message, length, &at) || (at += kQuestionFixed) > length) {
      return AnswerA::kMalformed;
    }
  }
  for (unsigned i = 0; i < answers; ++i) {
    if (!SkipName(message, length, &at) || at + kRecordFixed > length) return AnswerA::kMalformed;
    const unsigned type = Get16(message + at), dataLength = Get16(message + at + 8);
    const unsigned klass = Get16(message + at + 2);
    at += kRecordFixed;
    if (at + dataLength > length) return AnswerA::kMalformed;
    if (type == kTypeA && klass == kClassIN && dataLength == 4) {
      std::memcpy(address, message + at, 4);
      return AnswerA::kFound;
    }
    at += dataLength;
  }
  return AnswerA::kNone;
}

}  // namespace net
