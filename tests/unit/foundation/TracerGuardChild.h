// What the TracerGuard tests share: each case runs in a child process of its
// own (gtest's death-test machinery, the thread-safe style) and ends it with
// an exit code that tells what went wrong.
#ifndef TVK_TESTS_FOUNDATION_TRACERGUARDCHILD_H
#define TVK_TESTS_FOUNDATION_TRACERGUARDCHILD_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace tvktest {

class TracerGuardTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The child's own temporary directory: it ends with _Exit, so no destructor
// would remove it.
inline std::string gChildDir;

[[noreturn]] inline void ChildExit(int code) {
  std::error_code ec;
  if (!gChildDir.empty()) std::filesystem::remove_all(gChildDir, ec);
  std::_Exit(code);
}

}  // namespace tvktest

#define CHILD_CHECK(cond, code)                                \
  do {                                                         \
    if (!(cond)) {                                             \
      std::fprintf(stderr, "child check failed: %s\n", #cond); \
      tvktest::ChildExit(code);                                \
    }                                                          \
  } while (0)

#endif
