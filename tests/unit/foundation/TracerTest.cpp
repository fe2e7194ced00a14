#include <gtest/gtest.h>

#include <filesystem>
#include <iomanip>
#include <string>

#include "FoundationSupport.h"
#include "TVK/Log.h"
#include "platform/Platform.h"
#include "toolbox/OString.h"
#include "tracer/Trace.h"

namespace {

int gEvaluations = 0;
int Evaluated() {
  ++gEvaluations;
  return 1;
}

TEST(TracerTest, ADisabledPairEvaluatesNoArgument) {
  tvktest::RecordCapture log({TVK::kLogError, TVK::kLogWarning});  // info and debug off
  // The counter is global, so it is reset in case the tests are repeated in one process.
  gEvaluations = 0;
  TVK_DEBUG("value " << Evaluated());
  TVK_INFO("value " << Evaluated());
  EXPECT_EQ(gEvaluations, 0);
  EXPECT_TRUE(log.records().empty());
  TVK_WARNING("value " << Evaluated());
  TVK_ERROR(kTVKErrors_CoreLayer, "value " << Evaluated());
  // One evaluation for each of the two enabled messages, none for the disabled ones.
  EXPECT_EQ(gEvaluations, 2);
  EXPECT_EQ(log.records().size(), 2u);
}

TEST(TracerTest, MessagesReachOnlyHandlersWhoseFilterAcceptsThem) {
  tvktest::RecordCapture errorsOnly({TVK::kLogError});
  // Neither filter names the warning level, so "w" must appear in no capture.
  tvktest::RecordCapture infoAndDebug({TVK::kLogInfo, TVK::kLogDebug});
  {
    // Goes out of scope before the first message; if it stayed registered, the manager would call
    // a destroyed object.
    tvktest::RecordCapture detached({TVK::kLogError, TVK::kLogWarning, TVK::kLogInfo, TVK::kLogDebug});
  }
  TVK_ERROR(kTVKErrors_Generic, "e");
  TVK_WARNING("w");
  TVK_INFO("i");
  TVK_DEBUG("d");
  // Another group or level than the ones the filters name goes nowhere.
  if (tracer::TraceMgr::IsEnabled(6, TVK::kLogError)) ADD_FAILURE() << "group 6 enabled";
  EXPECT_FALSE(tracer::TraceMgr::IsEnabled(TVK::kLogGroup, 4));

  // Joining the texts checks content, order and absence in one comparison.
  auto texts = [](const tvktest::RecordCapture& c) {
    std::string all;
    for (const tvktest::CapturedRecord& r : c.records()) all += r.text;
    return all;
  };
  EXPECT_EQ(texts(errorsOnly), "e");
  EXPECT_EQ(texts(infoAndDebug), "id");
}

TEST(TracerTest, PiecesAreConcatenatedInOrder) {
  tvktest::RecordCapture log;
  // One const and one mutable null pointer, since the two types may choose different overloads;
  // both must print as "(null)".
  const char* nullText = nullptr;
  char* nullMutable = nullptr;
  TVK_INFO("s" << std::string("t") << toolbox::OString("o") << 'c' << static_cast<unsigned char>(200)
               << static_cast<unsigned short>(7) << -3 << 4L << 5UL << uint64_t(6) << true << nullText
               << nullMutable << "|end");
  ASSERT_EQ(log.records().size(), 1u);
  // The unsigned char prints as the number 200, not as a character, followed by 7, -3, 4, 5, 6 and
  // true.
  EXPECT_EQ(log.records()[0].text, "stoc2007-3456true(null)(null)|end");
}

// A piece that is neither text nor a number goes through a stream the thread
// keeps from line to line: what a line sets on it ends with the line, and a
// piece whose text comes from code that logs gets its own.
struct Logs {
  int value;
};
std::ostream& operator<<(std::ostream& os, const Logs& l) {
  if (l.value > 0) TVK_INFO("inner " << 3.5 << ' ' << Logs{l.value - 1});
  return os << "[" << l.value << "]";
}

TEST(TracerTest, AStreamedPieceLeavesNothingToTheNextLine) {
  tvktest::RecordCapture log;
  TVK_INFO("hex " << std::hex << std::setw(4) << std::setfill('0') << 255 << " " << 10);
  TVK_INFO("dec " << 255 << " " << 1.25 << " " << -9223372036854775807LL - 1 << " " << 18446744073709551615ULL);
  TVK_INFO("outer " << Logs{1} << " " << 42);
  ASSERT_EQ(log.records().size(), 4u);
  EXPECT_EQ(log.records()[0].text, "hex 00ff a");
  EXPECT_EQ(log.records()[1].text, "dec 255 1.25 -9223372036854775808 18446744073709551615");
  // The inner line is posted first, whole.
  EXPECT_EQ(log.records()[2].text, "inner 3.5 [0]");
  EXPECT_EQ(log.records()[3].text, "outer [1] 42");
}

// Matches a log line against a pattern in which '@' stands for one decimal
// digit and '~' for one or more; every other character stands for itself.
bool MatchesLine(const std::string& line, const std::string& pattern) {
  size_t i = 0;
  // False past the end of the line, so callers need no bounds check of their own.
  auto digit = [&](size_t k) { return k < line.size() && line[k] >= '0' && line[k] <= '9'; };
  for (char p : pattern) {
    if (p == '@' || p == '~') {
      // Both wildcards need at least one digit. '~' then takes all that follow without
      // backtracking, so a pattern must not place a digit straight after it.
      if (!digit(i)) return false;
      ++i;
      while (p == '~' && digit(i)) ++i;
    } else {
      if (i >= line.size() || line[i] != p) return false;
      ++i;
    }
  }
  // The whole line has to be used up; extra text at the end is a mismatch.
  return i == line.size();
}

// The expected form of a line of this file at `level` with `text`, and for a
// failure its "[category #code]"; the texts must not contain '@' or '~'.
std::string LinePattern(const char* level, const char* text, const char* failure) {
  // Holds the calling thread's id, so it must be built on the thread that logged. The source line
  // number is a wildcard, which lets this file be edited freely.
  std::string p = std::string("@@@@-@@-@@ @@:@@:@@.@@@ ") + level + " [" +
                  std::to_string(platform::CurrentThreadId()) + "] " + "TracerTest.cpp:~ " + text;
  if (failure) p += std::string(" [") + failure + "]";
  return p;
}

TEST(TracerTest, FileLinesCarryTimeLevelThreadSourceAndFailure) {
  tvktest::TempDir dir;
  const std::string path = dir.file("tarvik.log");
  tracer::TraceHandlerRollingFile* file = tracer::TraceHandlerRollingFile::Create(path, 0, false);
  ASSERT_NE(file, nullptr) << tracer::Tools::GetLastErrorString();
  tracer::Filter filter;
  for (int level : {TVK::kLogError, TVK::kLogWarning, TVK::kLogInfo, TVK::kLogDebug})
    filter.set(TVK::kLogGroup, level);
  tracer::TraceMgr::CreateSingleton(true)->registerHandler(file, filter);

  TVK_ERROR(kTVKErrors_DriverLayer, "[COM1] Cannot open port " << 3);
  TVK_WARNING_CAT(kTVKErrors_Configuration, "odd setting");
  TVK_WARNING("plain warning");
  TVK_INFO("info");
  TVK_DEBUG("debug");
  tracer::TraceMgr::GetSingleton()->shutdownHandler(file, 8, 11, 0);
  // Sent while the handler object still exists but is no longer served; if it were written, the
  // file would have a sixth line.
  TVK_ERROR(kTVKErrors_CoreLayer, "after shutdown");
  delete file;

  std::vector<std::string> lines = tvktest::ReadLines(path);
  ASSERT_EQ(lines.size(), 5u);
  // Level names are padded to five characters, so "WARN " and "INFO " carry a trailing space.
  EXPECT_TRUE(MatchesLine(lines[0], LinePattern("ERROR", "[COM1] Cannot open port 3",
                                                     "kTVKErrors_DriverLayer #4")))
      << lines[0];
  EXPECT_TRUE(MatchesLine(lines[1], LinePattern("WARN ", "odd setting", "kTVKErrors_Configuration #1")))
      << lines[1];
  // A warning without a category has no bracketed failure part, unlike the one before it.
  EXPECT_TRUE(MatchesLine(lines[2], LinePattern("WARN ", "plain warning", nullptr))) << lines[2];
  EXPECT_TRUE(MatchesLine(lines[3], LinePattern("INFO ", "info", nullptr))) << lines[3];
  EXPECT_TRUE(MatchesLine(lines[4], LinePattern("DEBUG", "debug", nullptr))) << lines[4];
}

// Writes `count` lines of about 100 bytes through a rolling file of `size`.
void WriteLines(const std::string& path, uint32_t size, int count) {
  tracer::TraceHandlerRollingFile* file = tracer::TraceHandlerRollingFile::Create(path, size, false);
  // A fatal assertion returns only from this helper, so the calling test goes on to its own
  // checks.
  ASSERT_NE(file, nullptr) << tracer::Tools::GetLastErrorString();
  tracer::Filter filter;
  filter.set(TVK::kLogGroup, TVK::kLogInfo);
  tracer::TraceMgr::CreateSingleton(true)->registerHandler(file, filter);
  // The space after the number keeps a search for one line from matching a longer number.
  for (int i = 0; i < count; ++i) TVK_INFO("line " << i << " " << std::string(40, 'x'));
  tracer::TraceMgr::GetSingleton()->shutdownHandler(file, 8, 11, 0);
  delete file;
}

TEST(TracerTest, SizeZeroNeverRolls) {
  tvktest::TempDir dir;
  WriteLines(dir.file("tarvik.log"), 0, 200);
  EXPECT_EQ(tvktest::ReadLines(dir.file("tarvik.log")).size(), 200u);
  EXPECT_FALSE(std::filesystem::exists(dir.file("tarvik.1.log")));
}

TEST(TracerTest, SmallSizeRollsOver) {
  tvktest::TempDir dir;
  const uint32_t size = 2048;
  // 200 lines of about 100 bytes make roughly 20000, far beyond 2048, so rolling is certain. No
  // file may pass the limit, so the handler has to roll before the line that would exceed it.
  WriteLines(dir.file("tarvik.log"), size, 200);
  EXPECT_TRUE(std::filesystem::exists(dir.file("tarvik.1.log")));
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    EXPECT_LE(entry.file_size(), size) << entry.path();
  std::vector<std::string> current = tvktest::ReadLines(dir.file("tarvik.log"));
  ASSERT_FALSE(current.empty());
  EXPECT_NE(current.back().find("line 199 "), std::string::npos) << "the newest line is in the current file";
}

TEST(TracerTest, UnopenableFileGivesNoHandlerAndAReason) {
  tvktest::TempDir dir;
  // A directory cannot be opened for writing by any user, whereas permission bits would not stop
  // root.
  std::filesystem::create_directories(dir.file("tarvik.log"));  // a directory where the file should be
  // Cleared first, so that a reason found afterwards must come from the failed Create.
  tracer::Tools::SetLastErrorString("");
  EXPECT_EQ(tracer::TraceHandlerRollingFile::Create(dir.file("tarvik.log"), 0, false), nullptr);
  EXPECT_FALSE(tracer::Tools::GetLastErrorString().empty());
  // The same refusal must hold when a size limit is given.
  EXPECT_EQ(tracer::TraceHandlerRollingFile::Create(dir.file("tarvik.log"), 1024, false), nullptr);
}

}  // namespace
