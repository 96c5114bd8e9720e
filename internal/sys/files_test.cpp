/*
 * Pins CleanPath's rules with a table of paths, among them ".." at the root, ".." climbing out of
 * a relative path, and the empty string.
 */
#include "internal/sys/files.h"

#include <gtest/gtest.h>

namespace sys {
namespace {

TEST(CleanPath, RemovesRepeatsDotsAndTrailingSlashes) {
  const std::pair<const char*, const char*> cases[] = {
      {"/run//healthcheck/", "/run/healthcheck"},
      {"/run/./x/../healthcheck", "/run/healthcheck"},
      {"/..", "/"},
      {"../a/..", ".."},
      {"a/../../b", "../b"},
      {"", "."},
  };
  for (const auto& [path, clean] : cases) EXPECT_EQ(CleanPath(path), clean) << path;
}

}  // namespace
}  // namespace sys
