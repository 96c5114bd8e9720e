// Test support: a private world for tests that use the fixed port 11740 and
// the fixed storage directory under /run. Used by tests only.
//
// EnterSandbox moves the calling process (and every thread and child it
// starts afterwards) into new mount and network namespaces: mounts are
// private, /run is a fresh tmpfs, the only network is loopback, up, and
// /etc/hosts and /etc/resolv.conf point at loopback only.
// Nothing of the host's /run or network is touched. Needs root.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

namespace hctest {

// Returns an empty text on success, else why the sandbox cannot be had
// (not root, namespaces refused); tests skip with that text.
std::string EnterSandbox();

// Inside the sandbox: writes `content` to `path` and bind-mounts it over
// `target`.
bool BindFile(const char* path, const std::string& content, const char* target);

// Inside the sandbox: bind-mounts a file holding `content` over /etc/hosts.
bool ReplaceHosts(const std::string& content);

// Inside the sandbox: bind-mounts a file holding `content` over
// /etc/resolv.conf.
bool ReplaceResolvConf(const std::string& content);

}  // namespace hctest

// Skips the current test, which this machine cannot run, for `why`; under
// CI (CI=true), where a test that did not run proves nothing, fails it.
#define HC_SKIP_OR_FAIL_IN_CI(why)                                   \
  do {                                                               \
    const char* ci_ = std::getenv("CI");                             \
    if (ci_ != nullptr && std::strcmp(ci_, "true") == 0)             \
      GTEST_FAIL() << "cannot run here, and CI=true: " << (why);     \
    GTEST_SKIP() << (why);                                           \
  } while (0)

// Skips the current test unless the sandbox could be entered (fails it
// under CI).
#define HC_ENTER_SANDBOX_OR_SKIP()                                                   \
  do {                                                                               \
    const std::string why_ = ::hctest::EnterSandbox();                               \
    if (!why_.empty()) HC_SKIP_OR_FAIL_IN_CI("needs a private sandbox: " + why_);    \
  } while (0)
