// Test support: what /proc tells about another process. Used by tests only.
#pragma once

#include <string>

namespace hctest {

// The content of /proc/PID/WHAT ("" when it cannot be read).
std::string ReadProc(int pid, const char* what);

// True while the process runs (exists and is not a zombie).
bool Running(int pid);

// User plus system CPU time of a process, in clock ticks; -1 when unknown.
long CpuTicks(int pid);

}  // namespace hctest
