// The local status endpoint against managers with scripted drivers: the
// document says what each device is doing, the stream follows status and
// lock changes, the socket is made with its mode, and bad requests or a
// second service on the same path are refused.
#include <algorithm>
#include <chrono>
#include <memory>

#include "DeviceManagerFixture.h"
#include "StatusServer.h"
#include "WriteCommand.h"
#include "platform/ChildProcess.h"
#include "platform/LocalSocket.h"

namespace devmgrtest {
namespace {

class StatusEndpoint : public DeviceManagerTest {
 protected:
  void SetUp() override {
    DeviceManagerTest::SetUp();
    _dir = platform::MakeTempPath("tvk-status-", true);
    _path = _dir + "/run/status.sock";
  }
  void TearDown() override {
    _server.reset();
    DeviceManagerTest::TearDown();
    platform::RemoveTree(_dir);
  }
  void serve() {
    _server.reset(new TVK::StatusServer(_managers, 9100));
    ASSERT_TRUE(_server->start(_path, ""));
  }
  // Sends `request` and reads until `lines` lines came (or 5 s passed).
  std::string ask(const std::string& request, platform::LocalSocket** keep = nullptr, int lines = 1) {
    platform::LocalSocket* s = nullptr;
    std::string error;
    EXPECT_TRUE(platform::LocalConnect(_path, &s, &error)) << error;
    if (s == nullptr) return "";
    EXPECT_TRUE(platform::LocalSend(s, request, 2000));
    std::string got = readLines(s, lines);
    if (keep != nullptr) {
      *keep = s;
    } else {
      platform::LocalClose(s);
    }
    return got;
  }
  static std::string readLines(platform::LocalSocket* s, int lines) {
    std::string got;
    char buffer[4096];
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::count(got.begin(), got.end(), '\n') < lines && std::chrono::steady_clock::now() < end) {
      long n = platform::LocalReceive(s, buffer, sizeof buffer, 100);
      if (n < 0) break;
      if (n > 0) got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }

  std::string _dir;
  std::string _path;
  std::unique_ptr<TVK::StatusServer> _server;
};

TEST_F(StatusEndpoint, DocumentShowsEveryDeviceWithoutOpeningIt) {
  Device* printer = addDevice("PRT", 1, [](Device& d) {
    d.setSharable(true);
    d.setKeepLockTimeout(600000);
  });
  Device* reader = addDevice("BGR", 2, std::function<void(Device&)>(), "LPT2");
  DeviceManager* m = manage(printer);
  manage(reader);
  driverOf(printer)->setStatus(ScriptedDriver::Status_t(ONLINE));
  ClientSession* holder = opened(m);
  ClientSession* other = opened(m);
  m->lock(holder, 10000, false);
  m->processPendingWork();
  write(m, holder, "HELLO");
  m->processPendingWork();
  m->lock(other, 60000, false);
  write(m, other, "LATER");
  take();
  serve();

  const std::string doc = ask("status\n");
  EXPECT_EQ(0u, doc.find("{\"service\":{\"version\":\"3-3-1\",\"uptime_s\":0,\"clients\":0,\"tcp_port\":9100},"
                         "\"devices\":[{\"name\":\"PRT1\",\"type\":\"PRT\",\"index\":1,\"port\":\"LPT1\","
                         "\"port_type\":\"parallel\",\"status\":\"ONLINE\",\"sessions\":2,\"lock_holder\":\"" +
                         holder->getName().str() +
                         "\",\"queued_locks\":1,\"queued_writes\":2,\"writes_done\":1,\"writes_failed\":0,"
                         "\"bytes_written\":5,\"naks\":null,\"retries\":null,\"reconnects\":null,\"last_error\":null},"
                         "{\"name\":\"BGR2\","))
      << doc;
  EXPECT_NE(std::string::npos, doc.find("\"name\":\"BGR2\",\"type\":\"BGR\",\"index\":2,\"port\":\"LPT2\"")) << doc;
  EXPECT_EQ('\n', doc.back());

  // The socket: the service's group may use it, others may not. (With no
  // group named, a Windows pipe lets in its owner alone: a token's primary
  // group there is often every user of the domain.)
  unsigned mode = 0;
  std::string group;
  ASSERT_TRUE(platform::FileModeAndGroup(_path, &mode, &group));
  EXPECT_EQ(platform::PathSeparator() == '\\' ? 0600u : 0660u, mode);

  EXPECT_NE(std::string::npos, ask("frobnicate\n").find("{\"error\":\"unknown request \\\"frobnicate\\\""));
  // A second service does not take over a socket that answers.
  TVK::StatusServer second(_managers, 9101);
  EXPECT_FALSE(second.start(_path, ""));
  EXPECT_TRUE(log.hasExact(TVK::kLogWarning, "Status endpoint not available: " + _path + " is in use by another process"));
  EXPECT_NE(std::string::npos, ask("status\n").find("\"tcp_port\":9100"));
}

TEST_F(StatusEndpoint, WatchFollowsStatusAndLockChanges) {
  Device* d = addDevice("PRT", 1, [](Device& dev) { dev.setSharable(true); });
  DeviceManager* m = manage(d);
  ScriptedDriver* driver = driverOf(d);
  driver->setStatus(ScriptedDriver::Status_t(ONLINE));
  ClientSession* a = opened(m);
  serve();
  platform::LocalSocket* watch = nullptr;
  EXPECT_EQ("{\"event\":\"watching\",\"devices\":1}\n", ask("watch\n", &watch));
  ASSERT_NE(nullptr, watch);

  driver->reportStatus(DeviceListenerInterface::OFFLINE);
  m->processPendingWork();
  std::string line = readLines(watch, 1);
  EXPECT_NE(std::string::npos, line.find("{\"event\":\"status\",\"time_ms\":")) << line;
  EXPECT_NE(std::string::npos, line.find("\"name\":\"PRT1\"")) << line;
  EXPECT_NE(std::string::npos, line.find("\"status\":\"OFFLINE\"")) << line;

  m->lock(a, 10000, false);
  m->processPendingWork();
  line = readLines(watch, 1);
  EXPECT_NE(std::string::npos, line.find("{\"event\":\"lock\"")) << line;
  EXPECT_NE(std::string::npos, line.find("\"lock_holder\":\"" + a->getName().str() + "\"")) << line;

  // Undone between two looks: the change is still reported.
  m->unlock(a);
  m->lock(a, 10000, false);
  m->processPendingWork();
  line = readLines(watch, 1);
  EXPECT_FALSE(line.empty());
  platform::LocalClose(watch);
}

// The group given is the socket's; a group that does not exist is refused
// with a warning (the service then runs without the endpoint). "users" is a
// group on Debian and on Windows (BUILTIN\Users, whatever the case).
TEST_F(StatusEndpoint, GroupOfTheSocketIsTheOneConfigured) {
  manage(addDevice("PRT", 1));
  TVK::StatusServer users(_managers, 9100);
  ASSERT_TRUE(users.start(_path, "users"));
  unsigned mode = 0;
  std::string group;
  ASSERT_TRUE(platform::FileModeAndGroup(_path, &mode, &group));
  for (char& c : group) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ("users", group);
  EXPECT_EQ(0660u, mode);
  users.stop();
  EXPECT_FALSE(platform::FileModeAndGroup(_path, &mode, &group)) << "the socket file stays after stop";

  TVK::StatusServer none(_managers, 9100);
  EXPECT_FALSE(none.start(_path, "no-such-group-tvk"));
  EXPECT_TRUE(log.hasExact(TVK::kLogWarning, "Status endpoint not available: no group named no-such-group-tvk"));
}

}  // namespace
}  // namespace devmgrtest
