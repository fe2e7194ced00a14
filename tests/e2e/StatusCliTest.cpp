// `tarvik status` and `tarvik watch` against the real service: a printer
// open by two clients and locked by one shows as such, in the table, the
// JSON and the Prometheus text, and the watcher sees the lock change hands.
#include <gtest/gtest.h>

#include "QueryBuilder.h"
#include "SpoolerDeviceTest.h"
#include "TarvikRun.h"

using namespace TVK;
using namespace tvke2e;

namespace {

class StatusCli : public SpoolerDeviceTest {
 protected:
  void SetUp() override {
    SpoolerDeviceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    _queue = uniqueQueue("e2e-status");
    startServer(SpoolerDeviceXml(1, _queue, "sharable=\"true\" keep-lock-timeout=\"600000\"", "") +
                    "<device type=\"BGR\" index=\"2\"><parallel-port name=\"LPT1\"/></device>",
                {_queue});
  }
  CliRun status(std::vector<std::string> args) {
    args.insert(args.begin(), {"--socket", server.statusSocket(), "status"});
    return RunTarvik(args, "");
  }
  std::string _queue;
};

TEST_F(StatusCli, ShowsEveryDeviceAndWatchSeesTheLockChange) {
  std::unique_ptr<Client> holder = openClient(1);
  std::unique_ptr<Client> other = openClient(1);
  ASSERT_TRUE(holder && other);
  ASSERT_TRUE(holder->send(*QueryBuilder::Lock(10000, false)));
  ASSERT_TRUE(isReply(next(*holder), kR_LockDevice, 0, "Lock acquired successfully"));
  const std::string holderName = sessionName(*holder);

  CliRun table = status({});
  EXPECT_EQ(0, table.status) << table.err;
  EXPECT_EQ(0u, table.out.find("tarvikd 3-3-1: up ")) << table.out;
  EXPECT_NE(std::string::npos, table.out.find(", 2 client(s), TCP port " + std::to_string(server.port()))) << table.out;
  EXPECT_NE(std::string::npos, table.out.find("DEVICE  PORT")) << table.out;
  // PRT1: its queue, ONLINE, two sessions, the holder; BGR2: no driver.
  const size_t prt = table.out.find("\nPRT1 ");
  ASSERT_NE(std::string::npos, prt) << table.out;
  const std::string prtLine = table.out.substr(prt + 1, table.out.find('\n', prt + 1) - prt - 1);
  for (const std::string& cell : {_queue, std::string("spooler"), std::string("ONLINE"), holderName})
    EXPECT_NE(std::string::npos, prtLine.find(cell)) << cell << "\n" << table.out;
  EXPECT_NE(std::string::npos, table.out.find("\nBGR2    LPT1          parallel DISCONNECTED 0")) << table.out;

  CliRun json = status({"--json"});
  EXPECT_EQ(0, json.status);
  EXPECT_NE(std::string::npos, json.out.find("\"name\":\"PRT1\",\"type\":\"PRT\",\"index\":1,\"port\":\"" + _queue +
                                             "\",\"port_type\":\"spooler\",\"status\":\"ONLINE\",\"sessions\":2,"
                                             "\"lock_holder\":\"" + holderName + "\""))
      << json.out;

  CliRun metrics = status({"--metrics"});
  EXPECT_EQ(0, metrics.status);
  EXPECT_NE(std::string::npos, metrics.out.find("tarvik_device_locked{device=\"PRT1\"} 1\n")) << metrics.out;
  EXPECT_NE(std::string::npos, metrics.out.find("tarvik_device_status{device=\"PRT1\",status=\"ONLINE\"} 1\n"));
  EXPECT_NE(std::string::npos, metrics.out.find("tarvik_device_sessions{device=\"PRT1\"} 2\n"));
  EXPECT_NE(std::string::npos, metrics.out.find("# TYPE tarvik_device_writes_done_total counter\n"));

  // The watcher follows; the lock goes from the holder to the other client.
  TarvikWatch watch;
  std::string error;
  ASSERT_TRUE(watch.start(server.statusSocket(), server.dir() + "/watch.out", &error)) << error;
  ASSERT_TRUE(watch.saw("watching 2 device(s)\n")) << watch.output();
  ASSERT_TRUE(other->send(*QueryBuilder::Lock(10000, true)));
  EXPECT_TRUE(watch.saw(" PRT1 lock: ONLINE, lock " + sessionName(*other) + ", 2 session(s)")) << watch.output();

  // The service going away ends the stream.
  holder.reset();
  other.reset();
  EXPECT_EQ(0, server.stop());
  _started = false;
  int code = -1;
  EXPECT_TRUE(watch.process().wait(15000, &code));
  EXPECT_EQ(3, code);
  EXPECT_NE(std::string::npos, watch.output().find("the status stream of ")) << watch.output();
}

TEST_F(StatusCli, NoServiceThereIsAClearError) {
  CliRun r = RunTarvik({"--socket", server.dir() + "/none.sock", "status"}, "");
  EXPECT_EQ(3, r.status);
  EXPECT_NE(std::string::npos, r.err.find("cannot connect to " + server.dir() + "/none.sock")) << r.err;
}

}  // namespace
