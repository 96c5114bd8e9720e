#include "proc.h"

#include <vector>

#include "files.h"

namespace hctest {

std::string ReadProc(int pid, const char* what) {
  return ReadFile("/proc/" + std::to_string(pid) + "/" + what, "");
}

namespace {

// The fields of /proc/PID/stat after the command name, starting at the state.
std::vector<std::string> StatFields(int pid) {
  const std::string stat = ReadProc(pid, "stat");
  const size_t paren = stat.rfind(')');
  std::vector<std::string> fields;
  if (paren == std::string::npos || paren + 2 >= stat.size()) return fields;
  std::string field;
  for (char c : stat.substr(paren + 2) + " ") {
    if (c == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  return fields;
}

}  // namespace

bool Running(int pid) {
  const std::vector<std::string> fields = StatFields(pid);
  return !fields.empty() && fields[0] != "Z";
}

long CpuTicks(int pid) {
  // utime and stime are fields 14 and 15 of the line, 12 and 13 from the state.
  const std::vector<std::string> fields = StatFields(pid);
  return fields.size() > 12 ? std::stol(fields[11]) + std::stol(fields[12]) : -1;
}

}  // namespace hctest
