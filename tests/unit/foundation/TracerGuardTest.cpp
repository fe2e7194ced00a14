// TracerGuard keeps process-wide state (one handler per process), so each case
// runs in a child process of its own (gtest's death-test machinery) and ends it
// with an exit code that tells what went wrong.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "FoundationSupport.h"
#include "TVK/Log.h"
#include "TVK/TracerGuard.h"
#include "platform/Platform.h"

#if defined(_FILE_OFFSET_BITS) && _FILE_OFFSET_BITS == 64
#error "the fopen stand-in below assumes fopen and fopen64 are distinct symbols"
#endif

namespace {
// The one path that the stand-in for fopen refuses. The rolling file handler
// opens its file with fopen; the guard's fallback does not, so refusing the
// path makes the handler fail while the fallback file can still be written.
std::atomic<const char*> gRefusedPath{nullptr};
}  // namespace

extern "C" __attribute__((visibility("default"))) FILE* fopen(const char* path, const char* mode) {
  const char* refused = gRefusedPath.load();
  if (refused != nullptr && path != nullptr && std::strcmp(path, refused) == 0) {
    errno = EACCES;
    return nullptr;
  }
  return fopen64(path, mode);
}

namespace {

class TracerGuardTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The child's own temporary directory: it ends with _Exit, so no destructor
// would remove it.
std::string gChildDir;

[[noreturn]] void ChildExit(int code) {
  std::error_code ec;
  if (!gChildDir.empty()) std::filesystem::remove_all(gChildDir, ec);
  std::_Exit(code);
}

#define CHILD_CHECK(cond, code)                                \
  do {                                                         \
    if (!(cond)) {                                             \
      std::fprintf(stderr, "child check failed: %s\n", #cond); \
      ChildExit(code);                                         \
    }                                                          \
  } while (0)

void FallbackFileChild(const std::string& dir) {
  gChildDir = dir;
  const std::string path = dir + "/tarvik.log";
  // An earlier file with wide permissions must not keep them.
  { std::FILE* f = fopen64(path.c_str(), "w"); if (f) std::fclose(f); }
  std::filesystem::permissions(path, std::filesystem::perms::all);
  platform::SetEnv("TARVIK_LOG_DIR", dir.c_str());
  gRefusedPath = path.c_str();
  TVK::TracerGuard::Initialize();
  CHILD_CHECK(TVK::TracerGuard::sHandler == nullptr, 2);
  const std::string text = tvktest::ReadFile(path);
  const std::string head = "\n\nERROR: Failed to initalize the trace manager: ";
  CHILD_CHECK(text.compare(0, head.size(), head) == 0, 3);
  CHILD_CHECK(text.size() > head.size() + 1 && text.back() == '\n', 4);
  CHILD_CHECK(text.find("Permission denied") != std::string::npos, 5);
  namespace fs = std::filesystem;
  const fs::perms mode = fs::status(path).permissions() & fs::perms::mask;
  CHILD_CHECK(mode == (fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read), 6);
  // Logging stays off.
  TVK_ERROR(kTVKErrors_CoreLayer, "nobody hears this");
  CHILD_CHECK(tvktest::ReadFile(path) == text, 7);
  ChildExit(0);
}

TEST_F(TracerGuardTest, FallbackFileWhenTheHandlerCannotBeCreated) {
  tvktest::TempDir dir;
  EXPECT_EXIT(FallbackFileChild(dir.str()), testing::ExitedWithCode(0), "");
}

// Which of the four levels reach the file for each level word.
struct LevelCase {
  const char* word;
  const char* expected;  // the letters of the levels found in the file
};

void LevelChild(const std::string& dir, const LevelCase& c) {
  gChildDir = dir;
  platform::SetEnv("TARVIK_LOG_DIR", (dir + "/").c_str());
  platform::SetEnv("TARVIK_LOG_LEVEL", c.word);
  platform::SetEnv("TARVIK_LOG_SIZE", "0");
  {
    TVK::TracerGuard guard;
    CHILD_CHECK(TVK::TracerGuard::sHandler != nullptr, 2);
    TVK::TracerGuard::Initialize();  // a second call only registers again
    TVK_ERROR(kTVKErrors_Generic, "msg-E");
    TVK_WARNING("msg-W");
    TVK_INFO("msg-I");
    TVK_DEBUG("msg-D");
  }
  const std::string text = tvktest::ReadFile(dir + "/tarvik.log");
  std::string found;
  for (char level : {'E', 'W', 'I', 'D'}) {
    const std::string tag = std::string("msg-") + level;
    size_t first = text.find(tag);
    if (first == std::string::npos) continue;
    CHILD_CHECK(text.find(tag, first + 1) == std::string::npos, 3);  // registered once, written once
    found += level;
  }
  if (found != c.expected) {
    std::fprintf(stderr, "level %s: found %s\n", c.word, found.c_str());
    ChildExit(4);
  }
  // After the guard is gone nothing more is written.
  TVK_ERROR(kTVKErrors_Generic, "late");
  CHILD_CHECK(tvktest::ReadFile(dir + "/tarvik.log") == text, 5);
  ChildExit(0);
}

TEST_F(TracerGuardTest, LevelWordSelectsTheLevelsWritten) {
  const LevelCase cases[] = {
      {"NONE", ""},       {"ERROR", "E"},   {"WARNING", "EW"}, {"INFO", "EWI"},
      {"DEBUG", "EWID"},  {"ALL", "EWID"},  {"debug", "EWID"}, {"warn", "EW"}, {"verbose", "EWI"},
  };
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(c.word);
    tvktest::TempDir dir;
    EXPECT_EXIT(LevelChild(dir.str(), c), testing::ExitedWithCode(0), "");
  }
}

}  // namespace
