// Test support: reading whole files. Used by tests only.
#pragma once

#include <string>

namespace hctest {

// The whole content of `path`, or `ifMissing` when it cannot be opened.
std::string ReadFile(const std::string& path, const std::string& ifMissing = "(none)");

}  // namespace hctest
