#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "FoundationSupport.h"
#include "TVK/LogSettings.h"
#include "platform/Platform.h"

namespace LS = TVK::LogSettings;

namespace {

// Clears the three variables for each test and puts back what was there.
class LogSettingsTest : public testing::Test {
 protected:
  // Keeps the old value and whether there was one, then unsets the variable.
  void SetUp() override {
    for (Saved& s : _saved) {
      s.wasSet = platform::GetEnv(s.name, &s.value);
      platform::UnsetEnv(s.name);
    }
  }
  // A variable that was absent is unset again and not set to an empty string, so the environment
  // is left as it was found.
  void TearDown() override {
    for (Saved& s : _saved) {
      if (s.wasSet)
        platform::SetEnv(s.name, s.value.c_str());
      else
        platform::UnsetEnv(s.name);
    }
  }

 private:
  struct Saved {
    const char* name;
    bool wasSet;
    std::string value;
  };
  // A test that changes another variable needs an entry here, or the change leaks into later
  // tests.
  Saved _saved[3] = {{"TARVIK_LOG_DIR", false, ""}, {"TARVIK_LOG_LEVEL", false, ""}, {"TARVIK_LOG_SIZE", false, ""}};
};

TEST_F(LogSettingsTest, LevelWords) {
  struct Case {
    const char* text;  // null: unset
    LS::LoggingLevel_t level;
  } cases[] = {
      {nullptr, LS::LEVEL_INFO},     {"", LS::LEVEL_INFO},        {"NONE", LS::LEVEL_NONE},   {"ERROR", LS::LEVEL_ERROR},
      {"WARNING", LS::LEVEL_WARNING}, {"INFO", LS::LEVEL_INFO},   {"DEBUG", LS::LEVEL_DEBUG}, {"ALL", LS::LEVEL_ALL},
      {"debug", LS::LEVEL_DEBUG},    {"None", LS::LEVEL_NONE},    {"ALL ", LS::LEVEL_ALL},    {"WARN", LS::LEVEL_WARNING},
      {"warning", LS::LEVEL_WARNING}, {"Warn", LS::LEVEL_WARNING}, {"err", LS::LEVEL_ERROR},   {"off", LS::LEVEL_NONE},
      {"trace", LS::LEVEL_ALL},
      // Not a level: the library keeps INFO (tarvikd refuses to start).
      {"verbose", LS::LEVEL_INFO},   {"3", LS::LEVEL_INFO},       {"WARNINGS", LS::LEVEL_INFO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(unset)");
    if (c.text)
      platform::SetEnv("TARVIK_LOG_LEVEL", c.text);
    else
      platform::UnsetEnv("TARVIK_LOG_LEVEL");
    EXPECT_EQ(LS::logLevel(), c.level);
  }
}

// Leading digits count and the rest is ignored, so "12kb" gives 12 and "abc" gives 0. Unset, empty
// and negative text give 1048576, while an explicit 0 stays 0.
TEST_F(LogSettingsTest, Sizes) {
  struct Case {
    const char* text;
    uint32_t size;
  } cases[] = {
      {nullptr, 1048576}, {"", 1048576},  {"-5", 1048576}, {"0", 0},         {"4096", 4096},
      {"abc", 0},         {"12kb", 12},   {" 77", 77},     {"-0", 0},        {"2147483647", 2147483647u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(unset)");
    if (c.text)
      platform::SetEnv("TARVIK_LOG_SIZE", c.text);
    else
      platform::UnsetEnv("TARVIK_LOG_SIZE");
    EXPECT_EQ(LS::logSize(), c.size);
  }
}

TEST_F(LogSettingsTest, DirectoryFromTheEnvironmentIsCreatedWithItsParents) {
  tvktest::TempDir tmp;
  const std::string sep(1, platform::PathSeparator());
  const std::string dir = tmp.file("a" + sep + "b" + sep + "c");
  platform::SetEnv("TARVIK_LOG_DIR", dir.c_str());
  EXPECT_EQ(LS::logDirectory(), dir.c_str());
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_EQ(LS::logFilePath(), (dir + sep + "tarvik.log").c_str());
}

TEST_F(LogSettingsTest, TrailingSeparatorIsNotDoubled) {
  tvktest::TempDir tmp;
  const std::string sep(1, platform::PathSeparator());
  const std::string dir = tmp.file("logs") + sep;
  platform::SetEnv("TARVIK_LOG_DIR", dir.c_str());
  EXPECT_EQ(LS::logFilePath(), (dir + "tarvik.log").c_str());
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_EQ(LS::joinPath("x", "y"), ("x" + sep + "y").c_str());
  EXPECT_EQ(LS::joinPath("x" + sep, "y"), ("x" + sep + "y").c_str());
}

TEST_F(LogSettingsTest, DefaultDirectoryIsLogBesideTheExecutablesDirectory) {
  const std::filesystem::path exe = platform::ExecutablePath();
  ASSERT_FALSE(exe.empty());
  const std::string sep(1, platform::PathSeparator());
  EXPECT_EQ(LS::executableDirectory(), exe.parent_path().string().c_str());
  const std::string expected = exe.parent_path().string() + sep + ".." + sep + "log";
  EXPECT_EQ(LS::logDirectory(), expected.c_str());
  EXPECT_TRUE(std::filesystem::is_directory(expected));
  EXPECT_EQ(LS::logFilePath(), (expected + sep + "tarvik.log").c_str());
  platform::SetEnv("TARVIK_LOG_DIR", "");  // empty counts as unset
  EXPECT_EQ(LS::logDirectory(), expected.c_str());
}

}  // namespace
