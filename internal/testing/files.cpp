/*
 * Reads a file as raw bytes; an existing but empty file gives an empty string, not the fallback.
 */
#include "files.h"

#include <fstream>
#include <iterator>

namespace hctest {

std::string ReadFile(const std::string& path, const std::string& ifMissing) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return ifMissing;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace hctest
