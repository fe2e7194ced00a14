// `tarvik status` and `tarvik watch` against the real service: a printer
// open by two clients and locked by one shows as such, in the table, the
// JSON and the Prometheus text, and the watcher sees the lock change hands.
#include <gtest/gtest.h>

#include "QueryBuilder.h"
#include "SpoolerDeviceTest.h"
#include "TarvikRun.h"
#include "TarvikdProcess.h"
#include "platform/ChildProcess.h"
#include "platform/Platform.h"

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

// A serial port that is not there, an RFID SDK library that is not there
// and a print server that is not there: each device says why it is not
// online, since when, in the table, the JSON and the Prometheus text; and
// the log names the paths.
TEST(StatusCliErrors, EachDeviceShowsItsLastErrorAndSinceWhen) {
  TarvikdProcess server;
  const std::string empty = server.dir() + "/empty";
  ASSERT_TRUE(platform::MakeDirectory(empty) == platform::kMakeDirOk);
  const int64_t before = platform::WallClockMs();
  std::string error;
  ASSERT_TRUE(server.start(R"(
  <device type="PRT" index="1"><spooler name="e2e-gone" retry-open="0"/></device>
  <device type="BTP" index="1">
    <serial-port name="COM1" baudrate="9600" data-bits="8" parity="N" stop-bits="1"/>
  </device>
  <device type="RFR" index="1"><tracient-device name="TRACIENT1" reconnect="true"/></device>
  <device type="DCP" index="1"><parallel-port name="LPT1"/></device>)",
                           &error,
                           {{"TARVIK_SERIAL_DIR", empty},
                            {"TARVIK_SDK_DIR", empty},
                            {"CUPS_SERVER", server.dir() + "/no-cups.sock"}}))
      << error;
  const std::string port = "[COM1] Cannot open port: [WIN32 ERROR # 2]No such file or directory (" + empty + "/COM1)";
  const std::string sdk = "Cannot open device TRACIENT1because of a DLL load problem (" + empty +
                          "/libTracientRFID_USB.so: cannot open shared object file: No such file or directory)";
  const std::string printer = "Error while opening e2e-gone: [WIN32 ERROR # 1282]server-error-service-unavailable: "
                              "cannot connect to print server " + server.dir() + "/no-cups.sock";
  ASSERT_TRUE(server.waitForLog(port));
  ASSERT_TRUE(server.waitForLog(sdk));
  ASSERT_TRUE(server.waitForLog(printer));

  const std::vector<std::string> socket = {"--socket", server.statusSocket(), "status"};
  CliRun json = RunTarvik({socket[0], socket[1], socket[2], "--json"}, "");
  ASSERT_EQ(0, json.status) << json.err;
  for (const std::string& cause : {port, sdk, printer}) {
    const size_t at = json.out.find("\"last_error\":{\"text\":\"" + cause);
    ASSERT_NE(std::string::npos, at) << cause << "\n" << json.out;
    const size_t since = json.out.find("\"since_ms\":", at);
    ASSERT_NE(std::string::npos, since);
    const int64_t ms = std::stoll(json.out.substr(since + 11));
    EXPECT_GE(ms, before - 1000) << cause;
    EXPECT_LE(ms, platform::WallClockMs()) << cause;
  }
  // A device without a driver has had no error.
  EXPECT_NE(std::string::npos, json.out.find("\"name\":\"DCP1\"")) << json.out;
  EXPECT_NE(std::string::npos, json.out.find("\"reconnects\":null,\"last_error\":null}]")) << json.out;

  CliRun table = RunTarvik(socket, "");
  ASSERT_EQ(0, table.status) << table.err;
  EXPECT_NE(std::string::npos, table.out.find(" LAST ERROR\n")) << table.out;
  for (const std::string device : {"BTP1", "RFR1"}) {
    const size_t row = table.out.find("\n" + device + " ");
    ASSERT_NE(std::string::npos, row) << table.out;
    const std::string line = table.out.substr(row + 1, table.out.find('\n', row + 1) - row - 1);
    EXPECT_NE(std::string::npos, line.find(" since 20")) << line;
    EXPECT_NE(std::string::npos, line.find(device == "BTP1" ? port : sdk)) << line;
  }

  CliRun metrics = RunTarvik({socket[0], socket[1], socket[2], "--metrics"}, "");
  ASSERT_EQ(0, metrics.status) << metrics.err;
  EXPECT_NE(std::string::npos,
            metrics.out.find("tarvik_device_last_error_since_seconds{device=\"BTP1\",error=\"" + port + "\"} 1"))
      << metrics.out;
  EXPECT_EQ(std::string::npos, metrics.out.find("last_error_since_seconds{device=\"DCP1\"")) << metrics.out;
  EXPECT_EQ(0, server.stop());
}

// Two instances on one workstation: the second leaves the first one's
// endpoint alone, and names its own, by path or by a bare name in the
// runtime directory, which tarvik status reads the same way.
TEST(StatusCliInstances, ASecondInstanceKeepsOffTheFirstsEndpointAndNamesItsOwn) {
  TarvikdProcess first;
  std::string error;
  ASSERT_TRUE(first.start("<device type=\"DCP\" index=\"1\"><parallel-port name=\"LPT1\"/></device>", &error))
      << error;
  TarvikdProcess second;
  ASSERT_TRUE(second.start("<device type=\"KBD\" index=\"2\"><parallel-port name=\"LPT2\"/></device>", &error,
                           {{"TARVIK_STATUS_SOCKET", first.statusSocket()}}))
      << error;
  EXPECT_TRUE(second.waitForLog("Status endpoint not available: " + first.statusSocket() +
                                " is in use by another process"));
  CliRun r = RunTarvik({"--socket", first.statusSocket(), "status"}, "");
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("\nDCP1 ")) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("KBD2")) << r.out;
  EXPECT_EQ(0, second.stop());
  // The first one's endpoint outlives the second instance.
  r = RunTarvik({"--socket", first.statusSocket(), "status"}, "");
  EXPECT_EQ(0, r.status) << r.err;

  // A name of its own, in the runtime directory: with --status-socket, or
  // TARVIK_STATUS_SOCKET, and the client finds it by that name.
  const std::string runtime = second.dir() + "/run";
  ASSERT_EQ(platform::kMakeDirOk, platform::MakeDirectory(runtime));
  platform::ChildProcess third;
  ASSERT_TRUE(third.start(TarvikdPath(), {"--config", second.configPath(), "--status-socket", "second.sock"},
                          {{"RUNTIME_DIRECTORY", runtime}, {"TARVIK_LOG_DIR", second.logDir()}}, "",
                          second.dir() + "/third.out", &error))
      << error;
  ASSERT_TRUE(WaitUntil([&] { return platform::IsAccessible(runtime + "/second.sock"); },
                        std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  for (const platform::EnvironmentList& env :
       {platform::EnvironmentList{{"RUNTIME_DIRECTORY", runtime}, {"TARVIK_STATUS_SOCKET", "second.sock"}},
        platform::EnvironmentList{{"TARVIK_STATUS_SOCKET", runtime + "/second.sock"}}}) {
    r = RunTarvik({"status"}, "", env);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("\nKBD2 ")) << r.out;
  }
  r = RunTarvik({"--socket", "second.sock", "status"}, "", {{"RUNTIME_DIRECTORY", runtime}});
  EXPECT_NE(std::string::npos, r.out.find("\nKBD2 ")) << r.out;
  int code = -1;
  ASSERT_TRUE(third.terminate());
  EXPECT_TRUE(third.wait(20000, &code));
  EXPECT_EQ(0, code);
  EXPECT_EQ(0, first.stop());
}

TEST_F(StatusCli, NoServiceThereIsAClearError) {
  CliRun r = RunTarvik({"--socket", server.dir() + "/none.sock", "status"}, "");
  EXPECT_EQ(3, r.status);
  EXPECT_NE(std::string::npos, r.err.find("cannot connect to " + server.dir() + "/none.sock")) << r.err;
}

}  // namespace
