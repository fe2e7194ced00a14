// tarvikd under a thread limit that bites (RLIMIT_NPROC, set with prlimit on
// a user of its own, as root is exempt from it): whatever thread it cannot
// have, it says why it did not start, never just "Failed to start TARVIK.",
// and never dies of it once the service has begun to start.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "TarvikdProcess.h"
#include "platform/ChildProcess.h"
#include "platform/Platform.h"

namespace tvke2e {
namespace {

const char* const kPrlimit = "/usr/bin/prlimit";
const char* const kSetpriv = "/usr/bin/setpriv";
// A user and group no other process runs as: the limit counts its threads.
const char* const kUser = "--reuid=54323";
const char* const kGroup = "--regid=54323";

bool Succeeds(const std::string& program, const std::vector<std::string>& args) {
  int code = -1;
  std::string out, err;
  return platform::RunProgram(program, args, {}, "", 10000, &code, &out, &err) && code == 0;
}

struct Outcome {
  int code = -1;
  std::string output;
  std::string log;
};

TEST(ThreadLimit, AStartThatFindsNoThreadSaysWhy) {
  if (OnWindows()) GTEST_SKIP() << "a limit of processes (RLIMIT_NPROC) is POSIX's";
  if (!platform::IsAccessible(kPrlimit) || !platform::IsAccessible(kSetpriv))
    GTEST_SKIP() << "prlimit and setpriv (util-linux) are needed";
  const std::string dir = platform::MakeTempPath("tvk-nproc-", true);
  ASSERT_FALSE(dir.empty());
  // The service runs as another user: it must read and write here.
  ASSERT_TRUE(Succeeds("/bin/chmod", {"0777", dir}));
  ASSERT_TRUE(WriteFile(dir + "/tarvik_conf.xsd", ReadFile(TVK_SCHEMA_PATH)));
  const std::string conf = dir + "/tarvik_conf.xml";
  ASSERT_TRUE(WriteFile(conf, ConfigurationXml(platform::FreeLoopbackTcpPort(), "WS",
                                               "<device type=\"PRT\" index=\"1\"><spooler name=\"nproc-q\"/></device>\n"
                                               "<device type=\"BGR\" index=\"1\"><parallel-port name=\"LPT1\"/></device>\n")));
  ASSERT_TRUE(Succeeds("/bin/chmod", {"0644", conf, dir + "/tarvik_conf.xsd"}));
  // As root the limit is lifted unless the service runs as someone else.
  std::vector<std::string> prefix;
  if (Succeeds(kSetpriv, {kUser, kGroup, "--clear-groups", "/bin/true"})) prefix = {kUser, kGroup, "--clear-groups", kPrlimit};

  int entered = 0, refused = 0, started = 0;
  for (int threads = 1; threads <= 16; ++threads) {
    SCOPED_TRACE("at most " + std::to_string(threads) + " threads");
    const std::string logDir = dir + "/log-" + std::to_string(threads);
    ASSERT_EQ(platform::kMakeDirOk, platform::MakeDirectory(logDir));
    ASSERT_TRUE(Succeeds("/bin/chmod", {"0777", logDir}));
    std::vector<std::string> args = prefix;
    args.insert(args.end(), {"--nproc=" + std::to_string(threads), TarvikdPath(), "--config", conf});
    platform::ChildProcess child;
    std::string error;
    const std::string outPath = logDir + "/tarvikd.out";
    // The sanitizers' leak check needs a thread of its own at exit.
    ASSERT_TRUE(child.start(prefix.empty() ? kPrlimit : kSetpriv, args,
                            {{"TARVIK_LOG_DIR", logDir}, {"TARVIK_STATUS_SOCKET", ""}, {"ASAN_OPTIONS", "detect_leaks=0"}},
                            "", outPath, &error))
        << error;
    Outcome o;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const bool up = WaitUntil(
        [&] { return !child.isRunning() || ReadFile(outPath).find(": started with ") != std::string::npos; }, end);
    ASSERT_TRUE(up) << ReadFile(outPath);
    if (child.isRunning()) child.terminate();
    ASSERT_TRUE(child.wait(20000, &o.code)) << "still running after SIGTERM";
    o.output = ReadFile(outPath);
    o.log = ReadFile(logDir + "/tarvik.log");
    // Below a few threads not even the log writer starts: nothing to say it with.
    if (o.log.find("TARVIK service requested to start") == std::string::npos) continue;
    ++entered;
    EXPECT_LT(o.code, 128) << "ended by a signal:\n" << o.output << o.log;
    if (o.code == 0) {
      ++started;
      continue;
    }
    ++refused;
    EXPECT_NE(std::string::npos, o.log.find("Resource temporarily unavailable")) << o.output << o.log;
    EXPECT_EQ(std::string::npos, o.log.find("Failed to start TARVIK.\n")) << "no reason given:\n" << o.log;
  }
  EXPECT_GT(refused, 0) << "the limit never stopped a start";
  EXPECT_GT(started, 0) << "no start had enough threads";
  platform::RemoveTree(dir);
}

}  // namespace
}  // namespace tvke2e
