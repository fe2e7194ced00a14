// The interposer loaded into a child process with LD_PRELOAD, as a test or
// the simulator loads it into tarvikd: in every build (plain, ASan, TSan) the
// value from PreloadValue must load and serve the lines.
#include <asm-generic/ioctls.h>
#include <asm-generic/termios.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ModemLines.h"
#include "PtyPair.h"
#include "platform/ChildProcess.h"

extern "C" int ioctl(int fd, unsigned long request, ...);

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

namespace {

// The interposer as linked into this program: TIOCMIWAIT wakes on a change
// of a line in its mask, and TIOCMSET/BIS/BIC change only the near side's
// lines the test reads back.
TEST(ModemLinesInterposer, WaitWakesOnAChangeAndSetsReachTheFile) {
  tvktest::PtyPair pty("COM41");
  ASSERT_TRUE(pty.ok());
  const std::string dir = getenv("TVK_MODEMLINES_DIR");
  ASSERT_TRUE(modemlines::SetDeviceLines(dir, pty.link(), true, false));
  int fd = ::open(pty.link().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  int bits = TIOCM_DTR | TIOCM_RTS;
  ASSERT_EQ(0, ioctl(fd, TIOCMSET, &bits));
  bits = TIOCM_RTS;
  ASSERT_EQ(0, ioctl(fd, TIOCMBIC, &bits));
  modemlines::Lines lines;
  ASSERT_TRUE(modemlines::GetLines(dir, pty.link(), &lines));
  EXPECT_TRUE(lines.dtr && !lines.rts && lines.dsr && !lines.cts);
  std::atomic<int> rc(-2);
  std::thread waiter([&] { rc = ioctl(fd, TIOCMIWAIT, TIOCM_CTS); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // DCD is outside the mask: no wake-up.
  ASSERT_TRUE(modemlines::SetDeviceLines(dir, pty.link(), true, false, true));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(-2, rc.load());
  ASSERT_TRUE(modemlines::SetDeviceLines(dir, pty.link(), true, true));
  waiter.join();
  EXPECT_EQ(0, rc.load());
  ASSERT_EQ(0, ioctl(fd, TIOCMGET, &bits));
  EXPECT_EQ(TIOCM_DTR | TIOCM_DSR | TIOCM_CTS, bits);
  ::close(fd);
}

}  // namespace
