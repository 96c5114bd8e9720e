/*
 * A thread polls a UDP socket, parses the one question of each datagram, records it and builds the
 * reply by hand from 16-bit fields. The behaviour is fixed at construction, so the thread reads it
 * without a lock; the list of queries is shared with the caller and guarded by the mutex. A pipe
 * carries the stop signal from the destructor to the thread. StartThreeServers brings up a set of
 * these servers and only then points the resolver at them.
 */
#include "stand_in_dns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/testing/sandbox.h"

namespace hctest {
namespace {

constexpr std::uint16_t kTypeA = 1, kTypeAAAA = 28;

// DNS fields are big-endian: 0x8180 goes out as 0x81, then 0x80.
void Put16(std::string* out, unsigned v) {
  out->push_back(static_cast<char>(v >> 8));
  out->push_back(static_cast<char>(v & 0xff));
}

// The casts stop bytes of 0x80 and above from being sign-extended. The caller makes sure that at +
// 1 is inside the string.
unsigned Get16(const std::string& in, size_t at) {
  return (static_cast<unsigned char>(in[at]) << 8) | static_cast<unsigned char>(in[at + 1]);
}

// The question of a query: its name in dotted form, its type, and where it
// ends. False for a message that is no query with one question.
bool ParseQuestion(const std::string& q, std::string* name, unsigned* type, size_t* end) {
  // The header takes 12 bytes, with the question count at offset 4.
  if (q.size() < 12 || Get16(q, 4) != 1) return false;
  size_t at = 12;
  name->clear();
  while (at < q.size() && q[at] != 0) {
    const size_t length = static_cast<unsigned char>(q[at]);
    // A label holds at most 63 bytes; a larger length byte would be a compression pointer, which
    // is refused here. The second test keeps the label inside the message.
    if (length > 63 || at + 1 + length > q.size()) return false;
    if (!name->empty()) *name += '.';
    name->append(q, at + 1, length);
    at += 1 + length;
  }
  // `at` is on the name's closing zero byte; two bytes of type and two of class follow. For "a.b"
  // the labels start at 12 and 14, the zero is at 16, the type at 17, and end becomes 21.
  if (at + 5 > q.size()) return false;
  *type = Get16(q, at + 1);
  *end = at + 5;
  return true;
}

}  // namespace

StandInDns::StandInDns(DnsBehavior behavior, std::uint32_t address, std::uint32_t answer)
    : behavior_(behavior), answer_(answer) {
  if (pipe2(stopPipe_, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  a.sin_addr.s_addr = htonl(address);
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // The message is built before close, which could change errno.
    error_ = std::string("bind UDP port 53: ") + std::strerror(errno);
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    return;
  }
  // Started last, when the socket and pipe are ready; after a failure there is no thread, and the
  // destructor skips the join.
  thread_ = std::thread([this] { Serve(); });
}

StandInDns::~StandInDns() {
  if (thread_.joinable()) {
    const char stop = 1;
    (void)!write(stopPipe_[1], &stop, 1);
    // The descriptors may be closed only after the join, since the thread still polls them until
    // then.
    thread_.join();
  }
  for (int fd : {fd_, stopPipe_[0], stopPipe_[1]}) {
    if (fd >= 0) close(fd);
  }
}

std::vector<std::string> StandInDns::queries() {
  std::lock_guard<std::mutex> lock(mutex_);
  return queries_;
}

void StandInDns::Serve() {
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (poll(p, 2, 1000) < 0 && errno != EINTR) return;
    if (p[1].revents != 0) return;
    if (p[0].revents == 0) continue;
    char buffer[1500];
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n =
        recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n <= 0) continue;
    const std::string query(buffer, static_cast<size_t>(n));
    std::string name;
    unsigned type = 0;
    size_t end = 0;
    if (!ParseQuestion(query, &name, &type, &end)) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Recorded before the silent case is sorted out, so unanswered queries show up in queries()
      // too.
      queries_.push_back(name + " " +
                         (type == kTypeA      ? "A"
                          : type == kTypeAAAA ? "AAAA"
                                              : std::to_string(type)));
    }
    if (behavior_ == DnsBehavior::kSilent) continue;

    // An existing name without the asked type gets rcode 0 and no answer record; only kNxDomain
    // sets rcode 3, which makes the flags 0x8183.
    const bool nx = behavior_ == DnsBehavior::kNxDomain;
    const bool withA = behavior_ == DnsBehavior::kAnswerA && type == kTypeA;
    const bool withAAAA = behavior_ == DnsBehavior::kOnlyAAAA && type == kTypeAAAA;
    std::string reply = query.substr(0, 2);  // the query's id
    Put16(&reply, 0x8180 | (nx ? 3 : 0));    // a response, recursion available, rcode
    Put16(&reply, 1);                        // one question
    Put16(&reply, withA || withAAAA ? 1 : 0);
    Put16(&reply, 0);
    Put16(&reply, 0);
    // Copies the question alone; whatever follows it in the query is left out, in line with the
    // zero counts above.
    reply.append(query, 12, end - 12);
    if (withA || withAAAA) {
      // The two top bits mark a pointer and the rest is the offset: 0x00c is 12, where the
      // question's name starts.
      Put16(&reply, 0xc00c);  // the name: a pointer to the question's
      Put16(&reply, type);
      Put16(&reply, 1);  // class IN
      Put16(&reply, 0);
      Put16(&reply, 60);  // TTL
      if (withA) {
        Put16(&reply, 4);
        // The high half goes first: 0x7f000001 is sent as 0x7f00 and 0x0001, which is 127.0.0.1.
        Put16(&reply, answer_ >> 16);
        Put16(&reply, answer_ & 0xffff);
      } else {
        // Sixteen bytes follow: 4 of prefix, 11 zeros and a final 1, giving 2001:db8::1.
        Put16(&reply, 16);
        reply.append("\x20\x01\x0d\xb8", 4);
        reply.append(11, '\0');
        reply.push_back('\x01');
      }
    }
    sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
  }
}

std::string StartThreeServers(std::optional<StandInDns> (&servers)[3], DnsBehavior behavior,
                              std::uint32_t answer) {
  std::string conf;
  for (unsigned i = 0; i < 3; ++i) {
    // 0x35 is 53, so the address bound here and the text written below name the same host. If a
    // later server fails, those already started keep running in the caller's array.
    servers[i].emplace(behavior, 0x7f000035 + i, answer);
    if (!servers[i]->listening()) return servers[i]->error();
    conf += "nameserver 127.0.0." + std::to_string(0x35 + i) + "\n";
  }
  return ReplaceResolvConf(conf) ? "" : "cannot replace /etc/resolv.conf";
}

}  // namespace hctest
