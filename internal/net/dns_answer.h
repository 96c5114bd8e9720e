// Reading a DNS response: the first A record of its answer section. The
// message is outside input (whatever a server, or something posing as one,
// sent back): nothing is read beyond `length`. Touches nothing else. (c-ares
// has a parser of its own, but it would bring its getaddrinfo along, and
// with it a part of the C library's service database.)
#pragma once

#include <cstddef>
#include <cstdint>

namespace net {

enum class AnswerA {
  kFound,      // *address holds the record's address (network byte order)
  kNone,       // a well-formed answer section without an A record of class IN
  kMalformed,  // the message ends before its header, questions or records do
};

// Question names and record names are skipped, not read: a compression
// pointer ends a name wherever it points, so a name pointing at itself
// cannot loop. Records before the first A (a CNAME, say) are passed over.
AnswerA FirstA(const unsigned char* message, size_t length, std::uint32_t* address);

}  // namespace net
