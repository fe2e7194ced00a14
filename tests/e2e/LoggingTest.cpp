// The log file as the service writes it: lines leave the threads that log
// them and are written in the background, so these check the promises made
// about that writer through the real tarvikd: order across threads, errors on
// disk before the call that logged them goes on (a kill -9 right after loses
// none), every line written by a clean stop, and the rolling size kept.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "TarvikdTest.h"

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
