// The log file as the service writes it: lines leave the threads that log
// them and are written in the background, so these check the promises made
// about that writer through the real tarvikd: order across threads, errors on
// disk before the call that logged them goes on (a kill -9 right after loses
// none), every line written by a clean stop, and the rolling size kept.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "TarvikdTest.h"
#include "platform/ChildProcess.h"
#include "platform/ServiceManager.h"

using namespace TVK;
using namespace tvke2e;

namespace {

// What the info line of a received device query shows of one client's
// thread (the device type) and its request number (the index).
std::string QueryTag(int thread, int request) {
  return "type:AA" + std::string(1, static_cast<char>('A' + thread)) + ", index:" + std::to_string(request) +
         "] has been received";
}

class Logging : public TarvikdTest {
 protected:
  // Each of `threads` clients asks `requests` device queries in turn.
  void askFromThreads(int threads, int requests) {
    std::vector<std::thread> clients;
    for (int t = 0; t < threads; ++t) {
      clients.emplace_back([this, t, requests] {
        for (int r = 0; r < requests; ++r) {
          std::unique_ptr<Client> c = server.connect();
          if (!c) return;
          ServerMessage m;
          c->request(*QueryBuilder::DeviceInfo("AA" + std::string(1, static_cast<char>('A' + t)),
                                                static_cast<unsigned short>(r)),
                     &m);
        }
      });
    }
    for (std::thread& c : clients) c.join();
  }
};

TEST_F(Logging, LinesOfManyThreadsKeepTheirOrderAndAllReachTheFileByAStop) {
  const int threads = 8, requests = 40;
  askFromThreads(threads, requests);
  ASSERT_EQ(0, server.stop());
  _started = false;
  const std::string log = ReadFile(server.logPath());
  for (int t = 0; t < threads; ++t) {
    SCOPED_TRACE(t);
    size_t last = 0;
    for (int r = 0; r < requests; ++r) {
      // Each request was answered before the next was sent: its line comes later in the file.
      size_t at = log.find(QueryTag(t, r), last);
      ASSERT_NE(std::string::npos, at) << "request " << r << " missing or out of order";
      last = at;
    }
  }
  EXPECT_NE(std::string::npos, log.find("TARVIK has been stopped.")) << "the last line of a clean stop";
}

TEST_F(Logging, AnErrorIsOnDiskBeforeTheServiceAnswers) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // An invalid query is logged as an error, then answered: once the answer
    // is here, nothing may keep the line from the file, not even kill -9.
    const std::string marker = "kill-nine-" + std::to_string(round);
    std::unique_ptr<Client> c = server.connect();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->sendMessage(std::string("\x01|\x07|", 4) + marker)) << c->lastError();
    ServerMessage m;
    ASSERT_EQ(Client::kOk, c->receive(&m, 10000)) << c->lastError();
    ASSERT_EQ(ServerMessage::kInvalidQueryAnswer, m.kind) << m.describe();
    ASSERT_TRUE(server.kill());
    _started = false;
    EXPECT_NE(std::string::npos, ReadFile(server.logPath()).find("Ignoring invalid query:"));
    EXPECT_NE(std::string::npos, ReadFile(server.logPath()).find(marker));
    std::string error;
    ASSERT_TRUE(server.start(devices(), &error)) << error;
    _started = true;
  }
}

// A serial port that is not there (an error) at an odd speed (a warning).
const char* const kFailingPort = R"(
  <device type="BTP" index="1">
    <serial-port name="COM1" baudrate="115200" data-bits="8" parity="N" stop-bits="1" reconnect="true"/>
  </device>)";

// Standard error is the journal when JOURNAL_STREAM names it: warnings and
// errors go there too, with the journal's priority, and nothing else does.
TEST(LoggingToTheJournal, WarningsAndErrorsReachStandardErrorWithTheirPriority) {
  if (OnWindows()) GTEST_SKIP() << "systemd's journal; a Windows service has the event log";
  for (const char* level : {"DEBUG", "ERROR"}) {
    SCOPED_TRACE(level);
    TarvikdProcess server;
    const std::string out = server.dir() + "/tarvikd.out";
    ASSERT_TRUE(WriteFile(out, ""));
    std::string error;
    ASSERT_TRUE(server.start(kFailingPort, &error,
                             {{"JOURNAL_STREAM", platform::JournalStreamOf(out)},
                              {"TARVIK_SERIAL_DIR", server.dir()},
                              {"TARVIK_LOG_LEVEL", level}}))
        << error;
    const auto journalHasTheError = [&] {
      return server.output().find("<3>ERROR [COM1] Cannot open port: ") != std::string::npos;
    };
    ASSERT_TRUE(WaitUntil(journalHasTheError, std::chrono::steady_clock::now() + std::chrono::seconds(10)))
        << server.output();
    EXPECT_NE(std::string::npos, server.output().find("(" + server.dir() + "/COM1) [kTVKErrors_DriverLayer #4]\n"))
        << server.output();
    EXPECT_EQ(std::string::npos, server.output().find("INFO")) << server.output();
    EXPECT_EQ(std::string::npos, server.output().find("<6>")) << server.output();
    const std::string warning = "<4>WARNING Port COM1: 115200 is not a standard baudrate value\n";
    EXPECT_EQ(std::string(level) == "DEBUG", server.output().find(warning) != std::string::npos)
        << server.output();
    EXPECT_EQ(0, server.stop());
  }
  // Standard error elsewhere: the start and stop lines only.
  TarvikdProcess plain;
  std::string error;
  ASSERT_TRUE(plain.start(kFailingPort, &error, {{"TARVIK_SERIAL_DIR", plain.dir()}})) << error;
  ASSERT_TRUE(plain.waitForLog("[COM1] Cannot open port"));
  EXPECT_EQ(0, plain.stop());
  EXPECT_EQ(std::string::npos, plain.output().find("Cannot open port")) << plain.output();
}

// TARVIK_LOG_LEVEL as administrators write it; anything else stops the start.
TEST(LogLevelWords, UsualSpellingsAreTakenAndOthersRefused) {
  TarvikdProcess server;
  std::string error;
  ASSERT_TRUE(server.start(kFailingPort, &error, {{"TARVIK_SERIAL_DIR", server.dir()}, {"TARVIK_LOG_LEVEL", "warn"}}))
      << error;
  // The driver's line, logged whichever step of the open failed (under Wine
  // the open itself succeeds and the port's first call fails).
  ASSERT_TRUE(server.waitForLog("[BTP1] Cannot open a connection point for COM1")) << server.log();
  EXPECT_EQ(0, server.stop());
  EXPECT_EQ(0u, server.countInLog(" INFO ")) << server.log();
  EXPECT_EQ(0u, server.countInLog(" DEBUG ")) << server.log();

  int code = -1;
  std::string out, err;
  ASSERT_TRUE(platform::RunProgram(TarvikdPath(), {"--config", server.configPath()},
                                   {{"TARVIK_LOG_LEVEL", "verbose"}, {"TARVIK_LOG_DIR", server.dir() + "/refused"}}, "",
                                   30000, &code, &out, &err));
  EXPECT_EQ(2, code);
  EXPECT_EQ("tarvikd 3-3-1: cannot start: TARVIK_LOG_LEVEL=\"verbose\" is not a log level; use NONE (OFF), ERROR "
            "(ERR), WARNING (WARN), INFO, DEBUG, ALL (TRACE), in any case\n",
            err);
  EXPECT_FALSE(platform::IsAccessible(server.dir() + "/refused/tarvik.log"));
}

class SmallRollingLog : public Logging {
 protected:
  platform::EnvironmentList environment() const override { return {{"TARVIK_LOG_SIZE", "20000"}}; }
};

TEST_F(SmallRollingLog, FilesRollAtTheConfiguredSize) {
  askFromThreads(4, 50);
  ASSERT_EQ(0, server.stop());
  _started = false;
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(server.logDir())) {
    ++files;
    EXPECT_LE(entry.file_size(), 20000u) << entry.path();
  }
  EXPECT_GT(files, 1u) << "the log never rolled";
}

}  // namespace
