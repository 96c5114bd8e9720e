// Where the programs under test are, and how to start them: the paths and
// the emulator prefix (empty for a native build) come from the build. A
// cross build's tests that run on the target itself (the kernel runs) set
// HC_TEST_EMULATOR to the empty text: the programs then start natively.
#pragma once

#include <string>
#include <vector>

namespace hctest {

std::string HealthcheckPath();
std::string ServicePath();

// The emulator prefix, e.g. {"qemu-arm"}; empty for native programs. The
// environment's HC_TEST_EMULATOR, when set, replaces the build's.
std::vector<std::string> Emulator();

// argv that starts `program` (through the emulator, if any) with `args`.
std::vector<std::string> Command(const std::string& program, const std::vector<std::string>& args);

}  // namespace hctest
