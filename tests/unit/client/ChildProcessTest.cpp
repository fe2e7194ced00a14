// The child-process facility the end-to-end harness stands on, with a helper
// program of this build as the child (ChildHelper.cpp).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/ChildProcess.h"
#include "platform/Platform.h"

using namespace platform;

namespace {
const std::string kHelper = TVK_CHILD_HELPER;
}  // namespace

TEST(ChildProcess, ExitCodesTimeOutAndCapturedOutput) {
  int code = -1;
  std::string out, err;
  ASSERT_TRUE(RunProgram(kHelper, {"echo", "3"}, {{"TVK_X", "from env"}}, "hello\n", 30000, &code, &out, &err));
  EXPECT_EQ(3, code);
  EXPECT_EQ("got hello\n", out);
  EXPECT_EQ("from env\n", err);

  // Killed at the time-out: not finished, and the code tells the kill.
  EXPECT_FALSE(RunProgram(kHelper, {"sleep", "30000"}, {}, "", 100, &code, &out, &err));
  EXPECT_EQ(128 + 9, code);

  // A program that cannot run is reported as such.
  EXPECT_FALSE(RunProgram("/nonexistent/prog", {}, {}, "", 1000, &code, &out, &err));
  EXPECT_NE(std::string::npos, err.find("cannot run /nonexistent/prog"));
}

TEST(ChildProcess, TerminateWaitAndOutputFile) {
  const std::string dir = MakeTempPath("tvk-cp-test-", true);
  ASSERT_FALSE(dir.empty());
  const std::string outFile = dir + PathSeparator() + "out";
  {
    ChildProcess p;
    std::string error;
    ASSERT_TRUE(p.start(kHelper, {"wait-stop"}, {}, "", outFile, &error)) << error;
    EXPECT_GT(p.pid(), 0);
    EXPECT_TRUE(p.isRunning());
    int code = 0;
    EXPECT_FALSE(p.wait(50, &code));
    // The stop request reaches a child that has just started, too.
    ASSERT_TRUE(p.terminate());
    ASSERT_TRUE(p.wait(20000, &code));
    EXPECT_EQ(128 + 15, code);
    EXPECT_FALSE(p.isRunning());
    EXPECT_FALSE(p.terminate());
  }
  std::ifstream f(outFile, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  EXPECT_EQ("started\n", s.str());
  f.close();
  {
    // The destructor does not leave a child behind.
    ChildProcess p;
    std::string error;
    ASSERT_TRUE(p.start(kHelper, {"sleep", "30000"}, {}, "", "", &error)) << error;
  }
  RemoveTree(dir);
  EXPECT_FALSE(std::ifstream(outFile).good());
}

TEST(ChildProcess, FreePortAndMemory) {
  EXPECT_NE(0, FreeLoopbackTcpPort());
  ChildProcess p;
  std::string error;
  ASSERT_TRUE(p.start(kHelper, {"sleep", "30000"}, {}, "", "", &error)) << error;
  EXPECT_GT(ResidentMemoryKb(p.pid()), 0);
  EXPECT_EQ(-1, ResidentMemoryKb(0x7FFFFFF0));
}
