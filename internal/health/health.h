// The health evaluator: turns probes of the runtime into the exit status of
// one run, and keeps the last verdict between runs in the state file
// "healthcheckstorage.json" of its storage directory.
//
// Touches the storage directory and the state file only (it creates the
// directory, reads the file, and replaces it through a temporary file in the
// same directory). Prints nothing. Single-threaded: the wait is one loop on
// the caller's thread over two deadlines of the monotonic clock.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace health {

// One probe: true when the runtime answered.
using CheckFunction = std::function<bool()>;

struct Health {
  std::string storagePath;  // directory that holds the state file
  CheckFunction checkFn;
  std::chrono::nanoseconds duration;  // how long a wait goes on before its final probe
  std::chrono::nanoseconds period;    // between the probes of a wait; must be > 0

  // Reads the stored verdict (if any), probes, waits while the verdict stays
  // the stored one, stores the verdict of the last probe. Returns 0 when it
  // is true and was stored, else 1. Returns 1 without probing when the state
  // file exists but cannot be read or decoded; it is then left untouched.
  int Check() const;

 private:
  friend std::optional<Health> NewHealth(std::string, CheckFunction, std::chrono::nanoseconds,
                                         std::chrono::nanoseconds);
  bool hasStorage() const;
  bool getCheckValueFromStorage(bool* lastCheckResult) const;
  bool updateStorageWith(bool lastCheckResult) const;
  int updateStorageAndMapResult(bool lastCheckResult) const;
  bool checkUntilValueChangeOrTimeout(bool lastValue) const;
};

// Creates storagePath with its missing parents (mode 0755, narrowed by the
// umask); returns no evaluator when that fails.
std::optional<Health> NewHealth(std::string storagePath, CheckFunction checkFn,
                                std::chrono::nanoseconds duration, std::chrono::nanoseconds period);

// The state file's path: storagePath, "/" and the file name, cleaned
// lexically (no repeated "/", no "." elements, ".." resolved).
std::string StorageFilePath(std::string_view storagePath);

}  // namespace health
