/*
 * One thread accepts connections and plays the chosen behaviour on each, from reading the request
 * to closing the socket. What the client sent is appended to a list under the mutex, while two
 * atomic counters, of accepted and of finished connections, let received() wait until the list has
 * caught up. The behaviour is atomic because the test may change it while the thread runs. A pipe
 * wakes the thread for shutdown, which takes effect between connections.
 */
#include "stand_in_runtime.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace hctest {
namespace {

constexpr int kPollMs = 50;
constexpr auto kClientBound = std::chrono::seconds(20);  // no connection is served longer

// Reads what is available, up to `want` bytes in all or until EOF, for at
// most `bound`. Returns false once the client closed.
bool ReadSome(int fd, std::string* into, size_t want, std::chrono::milliseconds bound) {
  // True does not mean that `want` bytes arrived: running out of time gives true as well. The
  // result may also exceed `want`, since each recv takes up to 512 bytes.
  const auto end = std::chrono::steady_clock::now() + bound;
  while (into->size() < want && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kPollMs) <= 0) continue;
    char buf[512];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    into->append(buf, static_cast<size_t>(n));
  }
  return true;
}

// Reads in 50 ms slices; a slice without data still returns true, so the loop ends when the client
// closes, a read fails or the bound passes.
void ReadUntilClosed(int fd, std::string* into) {
  const auto end = std::chrono::steady_clock::now() + kClientBound;
  while (std::chrono::steady_clock::now() < end &&
         ReadSome(fd, into, SIZE_MAX, std::chrono::milliseconds(kPollMs))) {
  }
}

}  // namespace

StandInRuntime::StandInRuntime(Behavior behavior, std::uint32_t address) : behavior_(behavior) {
  if (pipe2(stopPipe_, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Lets a new instance bind the port while connections of an earlier one are still in TIME_WAIT.
  const int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(11740);
  a.sin_addr.s_addr = htonl(address);
  if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listenFd_, 16) != 0) {
    error_ = std::string("listen on port 11740: ") + std::strerror(errno);
    if (listenFd_ >= 0) close(listenFd_);
    listenFd_ = -1;
    return;
  }
  thread_ = std::thread([this] { Serve(); });
}

StandInRuntime::~StandInRuntime() {
  if (stopPipe_[1] >= 0) {
    (void)!write(stopPipe_[1], "x", 1);
  }
  // ServeOne does not watch the stop pipe, so the join waits until the current connection is
  // finished.
  if (thread_.joinable()) thread_.join();
  for (int fd : {listenFd_, stopPipe_[0], stopPipe_[1]}) {
    if (fd >= 0) close(fd);
  }
}

std::vector<std::string> StandInRuntime::received() {
  const auto end = std::chrono::steady_clock::now() + kClientBound;
  auto pending = [this] {
    pollfd p{listenFd_, POLLIN, 0};
    // A client waiting in the listen backlog counts as pending too, although connections_ does not
    // include it yet. If listening failed, the descriptor is -1, poll ignores it and nothing is
    // pending.
    return served_ < connections_ || poll(&p, 1, 0) > 0;
  };
  while (pending() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

// Connections are served one at a time, in order: the program under test
// makes one at a time.
void StandInRuntime::Serve() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0) return;
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    // The behaviour is read once here, so a set() during the connection affects the next one only.
    ServeOne(fd, behavior_);
    // Raised after ServeOne has stored its record; the other way round, received() could return
    // without it.
    ++served_;
  }
}

void StandInRuntime::ServeOne(int fd, Behavior behavior) {
  std::string got;
  const auto request = std::chrono::milliseconds(5000);
  switch (behavior) {
    case Behavior::kAnswerOne:
      // The probe frame is 36 bytes long. A shorter request is answered too once the 5 seconds are
      // over; only a client that closed first gets no answer.
      if (ReadSome(fd, &got, 36, request)) {
        // MSG_NOSIGNAL turns a write to a departed client into an error instead of a SIGPIPE that
        // would end the test process.
        send(fd, "\x01", 1, MSG_NOSIGNAL);
        ReadUntilClosed(fd, &got);
      }
      break;
    case Behavior::kAnswer300:
      if (ReadSome(fd, &got, 36, request)) {
        const std::string answer(300, '\x5a');
        send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        ReadUntilClosed(fd, &got);
      }
      break;
    case Behavior::kCloseSilently:
      ReadSome(fd, &got, 36, request);
      break;
    case Behavior::kStaySilent:
      ReadUntilClosed(fd, &got);
      break;
    case Behavior::kReset:
    case Behavior::kResetAfterRead: {
      if (behavior == Behavior::kResetAfterRead) ReadSome(fd, &got, 36, request);
      // Lingering switched on with a time of zero makes the close below send a reset instead of an
      // orderly end.
      const linger hard{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      break;
    }
    case Behavior::kNeverRead: {
      // Wait for the client to go away without reading what it sent.
      const auto end = std::chrono::steady_clock::now() + kClientBound;
      // POLLIN is not requested, so unread data does not wake the poll; the client's closing or a
      // socket error does.
      pollfd p{fd, POLLRDHUP, 0};
      while (std::chrono::steady_clock::now() < end && poll(&p, 1, kPollMs) == 0) {
      }
      got = "(not read)";
      break;
    }
    case Behavior::kAnswerLate:
      if (ReadSome(fd, &got, 36, request)) {
        std::string more;
        // Still record anything sent while waiting; stop early when the client leaves.
        const bool open = ReadSome(fd, &more, SIZE_MAX, lateBy);
        // Kept even if the client left during the delay, in which case no answer is sent.
        got += more;
        if (open) {
          send(fd, "\x01", 1, MSG_NOSIGNAL);
          ReadUntilClosed(fd, &got);
        }
      }
      break;
  }
  // Closing comes before recording, so a client can see the end of its connection before its bytes
  // are in the list; received() waits on the counters for that reason.
  close(fd);
  std::lock_guard<std::mutex> lock(mutex_);
  received_.push_back(std::move(got));
}

}  // namespace hctest
