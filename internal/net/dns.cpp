#include "dns.h"

#include <ares.h>
#include <arpa/nameser.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "dns_answer.h"

// c-ares asks this of every name before it queries it: names under .onion
// (RFC 7686) are never sent to DNS. Its own definition sits in the object
// file of its getnameinfo, which would bring the C library's service
// database and dynamic loader into this static program, a tenth of its size
// and of its memory, for functions it never calls. This is the same test;
// defined here, it keeps that object out of the link.
extern "C" int ares__is_onion_domain(const char* name) {
  auto endsWith = [name](const char* suffix) {
    const size_t n = std::strlen(name), m = std::strlen(suffix);
    return n >= m && strcasecmp(name + n - m, suffix) == 0;
  };
  return endsWith(".onion") || endsWith(".onion.") ? 1 : 0;
}

namespace net {
namespace {

struct Outcome {
  bool done = false;
  int status = ARES_SUCCESS;
  std::uint32_t address = 0;
};

void OnAnswer(void* arg, int status, int /*timeouts*/, unsigned char* answer, int length) {
  auto* outcome = static_cast<Outcome*>(arg);
  outcome->done = true;
  outcome->status = status;
  if (status == ARES_SUCCESS) {
    switch (FirstA(answer, static_cast<size_t>(length), &outcome->address)) {
      case AnswerA::kFound:
        outcome->status = ARES_SUCCESS;
        break;
      case AnswerA::kNone:
        outcome->status = ARES_ENODATA;
        break;
      case AnswerA::kMalformed:
        outcome->status = ARES_EBADRESP;
        break;
    }
  }
}

// Destroys the channel on every way out; a query still open ends cancelled.
struct Channel {
  ares_channel channel = nullptr;
  ~Channel() {
    if (channel != nullptr) ares_destroy(channel);
  }
};

// The next moment c-ares wants to be called for its own timeouts, or the
// deadline when that comes first.
sys::Nanos NextWake(ares_channel channel, sys::Nanos deadline) {
  timeval tv{};
  const timeval* next = ares_timeout(channel, nullptr, &tv);
  if (next == nullptr) return deadline;
  const sys::Nanos wake =
      sys::After(sys::Now(), static_cast<sys::Nanos>(next->tv_sec) * sys::kSecond +
                                 static_cast<sys::Nanos>(next->tv_usec) * 1000);
  return std::min(wake, deadline);
}

// Runs the channel's open queries until `outcome` is done or the deadline
// passes. Returns 0 when done, else ETIMEDOUT or the errno of a failed poll.
int Drive(ares_channel channel, const Outcome& outcome, sys::Nanos deadline) {
  while (!outcome.done) {
    if (sys::Now() >= deadline) return ETIMEDOUT;
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    const int mask = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t count = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(mask, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(mask, i)) events |= POLLOUT;
      if (events != 0) fds[count++] = pollfd{sockets[i], events, 0};
    }
    const int ready = sys::PollUntil(fds, count, NextWake(channel, deadline));
    if (ready < 0) return errno;
    if (ready == 0) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // its own timeouts
      continue;
    }
    for (nfds_t k = 0; k < count; ++k) {
      const pollfd& p = fds[k];
      if (p.revents == 0) continue;
      const bool readable = (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool writable = (p.revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
      ares_process_fd(channel, readable ? p.fd : ARES_SOCKET_BAD,
                      writable ? p.fd : ARES_SOCKET_BAD);
      if (outcome.done) break;
    }
  }
  return 0;
}

}  // namespace

DnsStatus LookupA(const std::string& name, sys::Nanos deadline, std::uint32_t* address,
                  std::string* reason) {
  if (ares_library_init(ARES_LIB_INIT_ALL) != ARES_SUCCESS) {
    *reason = "cannot start the resolver";
    return DnsStatus::kFailed;
  }
  ares_options options{};
  char dnsOnly[] = "b";  // DNS only: the caller has looked at the hosts file
  options.lookups = dnsOnly;
  Outcome outcome;  // outlives the channel, whose end may still call OnAnswer
  Channel ch;
  const int init = ares_init_options(&ch.channel, &options, ARES_OPT_LOOKUPS);
  if (init != ARES_SUCCESS) {
    ch.channel = nullptr;
    *reason = ares_strerror(init);
    return DnsStatus::kFailed;
  }

  // c-ares walks resolv.conf's search list and ndots as the C library does.
  ares_search(ch.channel, name.c_str(), ns_c_in, ns_t_a, OnAnswer, &outcome);
  const int err = Drive(ch.channel, outcome, deadline);
  if (err == ETIMEDOUT) return DnsStatus::kTimeout;
  if (err != 0) {
    *reason = std::strerror(err);
    return DnsStatus::kFailed;
  }
  switch (outcome.status) {
    case ARES_SUCCESS:
      *address = outcome.address;
      return DnsStatus::kFound;
    case ARES_ENOTFOUND:
    case ARES_EBADNAME:
      return DnsStatus::kNoSuchHost;
    case ARES_ENODATA:
      return DnsStatus::kNoAddress;
    case ARES_ETIMEOUT:
      return DnsStatus::kTimeout;
    default:
      *reason = ares_strerror(outcome.status);
      return DnsStatus::kFailed;
  }
}

}  // namespace net
