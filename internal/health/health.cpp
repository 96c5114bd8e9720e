#include "health.h"

#include <sys/random.h>
#include <sys/stat.h>

#include "internal/health/storage_file.h"
#include "internal/sys/clock.h"
#include "internal/sys/files.h"

namespace health {
namespace {

using sys::Nanos;

// A fair coin, for when a tick and the timeout are due together.
bool CoinFlip() {
  unsigned char byte = 0;
  if (getrandom(&byte, 1, GRND_NONBLOCK) != 1) byte = static_cast<unsigned char>(sys::Now() >> 10);
  return byte & 1;
}

}  // namespace

std::string StorageFilePath(std::string_view storagePath) {
  return sys::CleanPath(std::string(storagePath) + "/" + std::string(kStorageFileName));
}

std::optional<Health> NewHealth(std::string storagePath, CheckFunction checkFn,
                                std::chrono::nanoseconds duration,
                                std::chrono::nanoseconds period) {
  if (!sys::MakeDirectories(sys::CleanPath(storagePath))) return std::nullopt;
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
  if (!sys::ReadRegularFile(StorageFilePath(storagePath), &content)) return false;
  bool verdict = false;
  if (!DecodeStorage(content, &verdict)) return false;
  *lastCheckResult = verdict;
  return true;
}

bool Health::updateStorageWith(bool lastCheckResult) const {
  return sys::ReplaceFile(StorageFilePath(storagePath), EncodeStorage(lastCheckResult));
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
  const Nanos start = sys::Now();
  const Nanos period = this->period.count() > 0 ? this->period.count() : 1;
  const Nanos timeoutAt = duration.count() > 0 ? sys::After(start, duration.count()) : start;
  Nanos nextTick = sys::After(start, period);
  bool tickPending = false;

  for (;;) {
    const Nanos now = sys::Now();
    if (now >= nextTick) {
      tickPending = true;
      const Nanos missed = (now - nextTick) / period + 1;
      nextTick = missed > (INT64_MAX - nextTick) / period ? INT64_MAX : nextTick + missed * period;
    }
    const bool timeoutDue = now >= timeoutAt;
    if (!tickPending && !timeoutDue) {
      sys::SleepUntil(nextTick < timeoutAt ? nextTick : timeoutAt);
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
