#include "health.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <vector>

#include "internal/health/storage_file.h"
#include "internal/sys/fdio.h"

namespace health {
namespace {

using Nanos = std::int64_t;

Nanos Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<Nanos>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// a + b for b >= 0, saturating at the largest value instead of wrapping.
Nanos After(Nanos a, Nanos b) { return b > INT64_MAX - a ? INT64_MAX : a + b; }

// Sleeps until the deadline, or for a day at most: a far deadline would not
// fit the 32-bit seconds of the ARM target's timespec, and a sleep that
// fails at once would turn the wait into a busy loop. The caller looks at
// the clock again after any sleep, so a shorter one is harmless.
void SleepUntil(Nanos deadline) {
  constexpr Nanos kDay = 86400LL * 1000000000;
  deadline = std::min(deadline, After(Now(), kDay));
  timespec ts{static_cast<time_t>(deadline / 1000000000), static_cast<long>(deadline % 1000000000)};
  clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
}

// A fair coin, for when a tick and the timeout are due together.
bool CoinFlip() {
  unsigned char byte = 0;
  if (getrandom(&byte, 1, GRND_NONBLOCK) != 1) byte = static_cast<unsigned char>(Now() >> 10);
  return byte & 1;
}

// Creates each missing element of `path` with mode 0755.
bool MakeDirectories(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
    return false;
  }
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (mkdir(prefix.c_str(), 0755) != 0) {
      if (errno != EEXIST) return false;
      if (stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    }
    if (slash == std::string::npos) return true;
  }
}

// Reads the whole of a regular file. Anything else (a directory, a FIFO, a
// device) is refused; opening does not block on a FIFO without a writer.
bool ReadWholeFile(const std::string& path, std::string* content) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  char buf[4096];
  while (ok) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      content->append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ok = false;
    }
  }
  close(fd);
  return ok;
}

// Replaces `path` with `data` through a temporary file in the same
// directory, flushed to disk before it is renamed over the old one; a crash
// or a full disk leaves either the old content or the new, never a part.
bool ReplaceFile(const std::string& path, const std::string& data) {
  const std::string temporary = path + ".tmp-" + std::to_string(getpid());
  const int fd =
      open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  bool ok = sys::WriteAll(fd, data);
  ok = ok && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  ok = ok && rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) unlink(temporary.c_str());
  return ok;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
      // dropped
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string StorageFilePath(std::string_view storagePath) {
  return CleanPath(std::string(storagePath) + "/" + std::string(kStorageFileName));
}

std::optional<Health> NewHealth(std::string storagePath, CheckFunction checkFn,
                                std::chrono::nanoseconds duration,
                                std::chrono::nanoseconds period) {
  if (!MakeDirectories(CleanPath(storagePath))) return std::nullopt;
  Health h;
  h.storagePath = std::move(storagePath);
  h.checkFn = std::move(checkFn);
  h.duration = duration;
  h.period = period;
  return h;
}

int Health::Check() const {
  if (!hasStorage()) return updateStorageAndMapResult(checkFn());
  bool stored = false;
  if (!getCheckValueFromStorage(&stored)) return 1;
  const bool first = checkFn();
  if (first != stored) return updateStorageAndMapResult(first);
  return updateStorageAndMapResult(checkUntilValueChangeOrTimeout(stored));
}

bool Health::hasStorage() const {
  struct stat st {};
  return stat(StorageFilePath(storagePath).c_str(), &st) == 0;
}

bool Health::getCheckValueFromStorage(bool* lastCheckResult) const {
  std::string content;
  if (!ReadWholeFile(StorageFilePath(storagePath), &content)) return false;
  bool verdict = false;
  if (!DecodeStorage(content, &verdict)) return false;
  *lastCheckResult = verdict;
  return true;
}

bool Health::updateStorageWith(bool lastCheckResult) const {
  return ReplaceFile(StorageFilePath(storagePath), EncodeStorage(lastCheckResult));
}

int Health::updateStorageAndMapResult(bool lastCheckResult) const {
  if (!updateStorageWith(lastCheckResult)) return 1;
  return lastCheckResult ? 0 : 1;
}

// Ticks fall due every `period` from the start, at most one pending (a tick
// that falls due while one is pending is dropped); the timeout falls due
// `duration` after the start. A probe is never interrupted: what falls due
// during a probe is served after it. A pending tick and a due timeout are
// served in random order, each with an equal chance.
bool Health::checkUntilValueChangeOrTimeout(bool lastValue) const {
  const Nanos start = Now();
  const Nanos period = this->period.count() > 0 ? this->period.count() : 1;
  const Nanos timeoutAt = duration.count() > 0 ? After(start, duration.count()) : start;
  Nanos nextTick = After(start, period);
  bool tickPending = false;

  for (;;) {
    const Nanos now = Now();
    if (now >= nextTick) {
      tickPending = true;
      const Nanos missed = (now - nextTick) / period + 1;
      nextTick = missed > (INT64_MAX - nextTick) / period ? INT64_MAX : nextTick + missed * period;
    }
    const bool timeoutDue = now >= timeoutAt;
    if (!tickPending && !timeoutDue) {
      SleepUntil(nextTick < timeoutAt ? nextTick : timeoutAt);
      continue;
    }
    if (tickPending && (!timeoutDue || CoinFlip())) {
      tickPending = false;
      const bool result = checkFn();
      if (result != lastValue) return result;
      continue;
    }
    return checkFn();
  }
}

}  // namespace health
