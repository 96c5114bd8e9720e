/*
 * Points fd 1 at an anonymous in-memory file for the object's lifetime; the destructor puts the
 * saved descriptor back.
 */
#include "capture.h"

#include <sys/mman.h>
#include <unistd.h>

namespace hctest {

CapturedStdout::CapturedStdout() {
  file_ = memfd_create("captured-stdout", MFD_CLOEXEC);
  saved_ = dup(STDOUT_FILENO);
  if (file_ >= 0) dup2(file_, STDOUT_FILENO);
}

CapturedStdout::~CapturedStdout() {
  if (saved_ >= 0) {
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }
  if (file_ >= 0) close(file_);
}

std::string CapturedStdout::Take() {
  std::string out;
  if (file_ < 0) return out;
  lseek(file_, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(file_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  if (ftruncate(file_, 0) != 0) out += "(capture: ftruncate failed)";
  // fd 1 shares this file offset through dup2, so without the rewind the next write would land
  // past a hole of zero bytes.
  lseek(file_, 0, SEEK_SET);
  return out;
}

}  // namespace hctest
