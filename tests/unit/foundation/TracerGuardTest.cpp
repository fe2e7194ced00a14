// TracerGuard keeps process-wide state (one handler per process), so each case
// runs in a child process of its own (TracerGuardChild.h).
#include <string>

#include "FoundationSupport.h"
#include "TVK/Log.h"
#include "TVK/TracerGuard.h"
#include "TracerGuardChild.h"
#include "platform/Platform.h"

namespace {

using tvktest::ChildExit;
using tvktest::TracerGuardTest;

// Which of the four levels reach the file for each level word.
struct LevelCase {
  const char* word;
  const char* expected;  // the letters of the levels found in the file
};

void LevelChild(const std::string& dir, const LevelCase& c) {
  tvktest::gChildDir = dir;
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
