// Test support: captures what the process writes to standard output (fd 1)
// while an instance lives. Used by tests only.
#pragma once

#include <string>

namespace hctest {

class CapturedStdout {
 public:
  CapturedStdout();
  ~CapturedStdout();
  CapturedStdout(const CapturedStdout&) = delete;
  CapturedStdout& operator=(const CapturedStdout&) = delete;

  // What was written since the start or the last Take.
  std::string Take();

 private:
  int saved_ = -1;
  int file_ = -1;
};

}  // namespace hctest
