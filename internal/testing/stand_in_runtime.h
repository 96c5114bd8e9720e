// Test support: a stand-in for the CODESYS runtime, listening on TCP port
// 11740 of a loopback address inside the sandbox. It serves each
// connection by its current behaviour and records the bytes each client
// sent. Runs on a thread of its own until destroyed. Used by tests only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hctest {

enum class Behavior {
  kAnswerOne,       // read the request, answer one byte, keep the connection open
  kAnswer300,       // read the request, answer 300 bytes
  kCloseSilently,   // read the request, close without answering
  kStaySilent,      // read the request, never answer
  kReset,           // accept and reset at once, before reading
  kResetAfterRead,  // read the request, then reset
  kNeverRead,       // accept, never read, never answer
  kAnswerLate,      // read the request, answer one byte after `lateBy`
};

class StandInRuntime {
 public:
  // Listens on address:11740 (host byte order; 0 for any address).
  explicit StandInRuntime(Behavior behavior, std::uint32_t address = 0x7f000001);
  ~StandInRuntime();
  StandInRuntime(const StandInRuntime&) = delete;
  StandInRuntime& operator=(const StandInRuntime&) = delete;

  bool listening() const { return listenFd_ >= 0; }
  const std::string& error() const { return error_; }

  // Changes the behaviour for connections accepted from now on.
  void set(Behavior behavior) { behavior_ = behavior; }
  std::chrono::milliseconds lateBy{2000};

  int connections() const { return connections_; }
  // What each client sent before it closed, in order of the connections;
  // waits (bounded) for the connections that are still being served.
  std::vector<std::string> received();

 private:
  void Serve();
  void ServeOne(int fd, Behavior behavior);

  std::string error_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::atomic<Behavior> behavior_;
  std::atomic<int> connections_{0};
  std::atomic<int> served_{0};
  std::mutex mutex_;
  std::vector<std::string> received_;
  std::thread thread_;
};

}  // namespace hctest
