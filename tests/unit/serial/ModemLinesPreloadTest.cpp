// The interposer loaded into a child process with LD_PRELOAD, as a test or
// the simulator loads it into tarvikd: in every build (plain, ASan, TSan) the
// value from PreloadValue must load and serve the lines.
#include <gtest/gtest.h>

#include "ModemLines.h"
#include "PtyPair.h"
#include "platform/ChildProcess.h"

namespace {

TEST(ModemLinesPreload, AChildProcessSeesTheLinesTheTestSets) {
  tvktest::PtyPair pty("COM40");
  ASSERT_TRUE(pty.ok());
  const std::string dir = getenv("TVK_MODEMLINES_DIR");
  const platform::EnvironmentList env = {{"LD_PRELOAD", modemlines::PreloadValue(TVK_MODEMLINES_LIBRARY)},
                                         {"TVK_MODEMLINES_DIR", dir}};
  struct {
    bool dsr, cts;
    const char* expected;
  } rows[] = {{true, false, "present=1 dsr=1 cts=0\n"}, {false, true, "present=1 dsr=0 cts=1\n"}};
  for (const auto& row : rows) {
    ASSERT_TRUE(modemlines::SetDeviceLines(dir, pty.link(), row.dsr, row.cts));
    int code = -1;
    std::string out, err;
    ASSERT_TRUE(platform::RunProgram(TVK_LINES_PROBE, {pty.link()}, env, "", 30000, &code, &out, &err));
    EXPECT_EQ(0, code) << err;
    EXPECT_EQ(row.expected, out) << err;
  }
  // Without a state file the pty has no lines, interposer or not.
  ASSERT_TRUE(modemlines::RemoveLines(dir, pty.link()));
  int code = -1;
  std::string out, err;
  ASSERT_TRUE(platform::RunProgram(TVK_LINES_PROBE, {pty.link()}, env, "", 30000, &code, &out, &err));
  EXPECT_EQ("present=0 dsr=1 cts=1\n", out) << err;
}

}  // namespace
