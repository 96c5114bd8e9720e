// Test support: a stand-in DNS server on UDP port 53 of a loopback address
// inside the sandbox. It answers every query by one fixed behaviour and
// records the names and types it was asked. Runs on a thread of its own
// until destroyed. Used by tests only.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace hctest {

enum class DnsBehavior {
  kSilent,    // reads the query, never answers
  kNxDomain,  // the name does not exist
  kAnswerA,   // an A record with `answer` for A queries; no data for others
  kOnlyAAAA,  // the name has an AAAA record only: no data for A queries
};

class StandInDns {
 public:
  // Listens on address:53 (host byte order); `answer` is the A record's
  // address (host byte order).
  StandInDns(DnsBehavior behavior, std::uint32_t address, std::uint32_t answer = 0);
  ~StandInDns();
  StandInDns(const StandInDns&) = delete;
  StandInDns& operator=(const StandInDns&) = delete;

  bool listening() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }

  // "NAME TYPE" of each query received, TYPE as "A", "AAAA" or a number.
  std::vector<std::string> queries();

 private:
  void Serve();

  DnsBehavior behavior_;
  std::uint32_t answer_;
  std::string error_;
  int fd_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::mutex mutex_;
  std::vector<std::string> queries_;
  std::thread thread_;
};

// Three servers of one behaviour on 127.0.0.53 to 127.0.0.55, named by
// /etc/resolv.conf with the resolver's default timeouts, as Docker copies
// them from many hosts: silence lasts far longer than any probe's bound.
// Returns an empty text, or what failed.
std::string StartThreeServers(std::optional<StandInDns> (&servers)[3], DnsBehavior behavior,
                              std::uint32_t answer);

}  // namespace hctest
