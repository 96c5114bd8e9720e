// Test support: the bytes the programs must produce, written out by hand so
// that the tests do not take them from the code under test.
#pragma once

#include <string>

namespace hctest {

// The probe request, as it must appear on the wire.
inline const std::string kProbeFrame(
    "\x00\x01\x17\xe8\x24\x00\x00\x00\xc5\x6b\x40\x03\x00\x43\x2d\xdc\xc0\xa8\xc0\xdb"
    "\x00\x00\x7f\x00\x00\x01\x03\x01\x02\xc2\x00\x04\xe4\x5c\x00\x00",
    36);

// The state file's two records.
inline const std::string kStoredTrue = R"({"version":"1.0","checkResult":true})";
inline const std::string kStoredFalse = R"({"version":"1.0","checkResult":false})";

inline constexpr char kStorageDir[] = "/run/healthcheck";
inline constexpr char kStateFile[] = "/run/healthcheck/healthcheckstorage.json";

}  // namespace hctest
