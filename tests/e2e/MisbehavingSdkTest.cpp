// Vendor SDKs that misbehave as real ones can (tests/support/sdk): an open
// or a close that never returns, a thread that runs on after the close, an
// initialisation that aborts. What they must not do to tarvikd: hold its TCP
// port or the other devices, hold its stop, crash it when it stops, or go
// unnamed in its log and its configuration check.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "QueryBuilder.h"
#include "SpoolerDeviceTest.h"
#include "platform/ChildProcess.h"

using namespace TVK;
using namespace tvke2e;
using Clock = std::chrono::steady_clock;

namespace {

const char* const kRfidReader = R"(
  <device type="RFR" index="1">
    <settings sharable="true"/>
    <tracient-device name="TRACIENT1" reconnect="false"/>
  </device>
)";

const char* const kDocumentReader = R"(
  <device type="MSR" index="1">
    <settings sharable="true"/>
    <AT9000-device name="AT9000" reconnect="false">
      <swipe enable="true"/>
    </AT9000-device>
  </device>
)";

double MsSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

std::string SdkPath(const char* base) { return std::string(TVK_MISBEHAVING_SDK_DIR "/lib") + base + ".so"; }

class MisbehavingSdk : public SpoolerDeviceTest {
 protected:
  // The misbehaving SDKs, each with its habit ("" for none).
  platform::EnvironmentList sdkEnvironment(const std::string& rfid, const std::string& docreader) const {
    return {{"TARVIK_SDK_DIR", TVK_MISBEHAVING_SDK_DIR},
            {"TVK_MISBEHAVING_RFID", rfid},
            {"TVK_MISBEHAVING_DOCREADER", docreader}};
  }

  // Starts tarvikd on `devices` and a spooler printer PRT1 on a queue of the
  // test's own; false (with a failure) when it did not start.
  bool startWithPrinter(const std::string& devices, const platform::EnvironmentList& sdk) {
    _queue = uniqueQueue("e2e-sdk");
    if (!_cups->addQueue(_queue)) {
      ADD_FAILURE() << _cups->lastOutput();
      return false;
    }
    platform::EnvironmentList env = sdk;
    env.push_back({"CUPS_SERVER", _cups->server()});
    std::string error;
    const Clock::time_point t0 = Clock::now();
    if (!server.start(devices + SpoolerDeviceXml(1, _queue, "sharable=\"true\"", ""), &error, env)) {
      ADD_FAILURE() << error;
      return false;
    }
    _startMs = MsSince(t0);
    _started = true;
    return true;
  }

  // The printer takes a job and prints it.
  void printerPrints(const std::string& data) {
    std::unique_ptr<Client> printer = openClient(1);
    ASSERT_TRUE(printer);
    WriteRequest w;
    w.data = data;
    w.deliveryTimeoutMs = 10000;
    w.responseTimeoutMs = 10000;
    ASSERT_TRUE(printer->send(*QueryBuilder::Write(w)));
    EXPECT_TRUE(isReply(next(*printer), kR_WriteDevice, 0, "Write data sent to device successfully"));
    const std::vector<tvktest::CapturedJob> jobs = jobsOnQueue(_queue, 1);
    ASSERT_EQ(1u, jobs.size());
    EXPECT_EQ(data, jobs[0].bytes);
  }

  // SIGTERM; the exit code, and how long the stop took in *ms. The wait is
  // generous (a loaded machine under a sanitizer): what the service itself
  // bounds is printed.
  int stopTimed(double* ms) {
    const Clock::time_point t0 = Clock::now();
    const int code = server.stop(20000);
    *ms = MsSince(t0);
    _started = false;
    return code;
  }

  std::string _queue;
  double _startMs = 0;
};

// RFID_Open never returns: before, tarvikd never opened its port and was
// still running 20 s after SIGTERM.
TEST_F(MisbehavingSdk, AnOpenThatNeverReturnsHoldsNeitherThePortNorThePrinterNorTheStop) {
  if (_cups == nullptr) return;
  server.setWaitForDeviceOpens(false);
  ASSERT_TRUE(startWithPrinter(kRfidReader, sdkEnvironment("hang-open", "")));
  ASSERT_TRUE(server.waitForLog("RFID > CALLING Open FUNCTION"));
  EXPECT_TRUE(server.waitForLog("Loading SDK library " + SdkPath("TracientRFID_USB")));

  // The reader is listed, and reads as not plugged while its open hangs.
  std::unique_ptr<Client> reader = server.connect();
  ASSERT_TRUE(reader);
  ServerMessage m;
  ASSERT_EQ(Client::kOk, reader->request(*QueryBuilder::Open("RFR", 1), &m));
  EXPECT_TRUE(isReply(m, kR_OpenDevice, -1, "Device not plugged")) << m.describe();
  printerPrints("BOARDING PASS while the reader hangs");

  double stopMs = 0;
  EXPECT_EQ(0, stopTimed(&stopMs)) << server.output();
  EXPECT_TRUE(server.waitForLog("[RFR1] Its driver has not closed in time: it is abandoned"));
  EXPECT_NE(std::string::npos, server.output().find("driver call(s) did not return; ending at once"));
  std::printf("hung RFID_Open: TCP port and start line after %.0f ms, SIGTERM to exit %.0f ms\n", _startMs, stopMs);
}

// RFID_Close (made when the drivers layer is cleaned) and the document
// reader's shutdown never return.
TEST_F(MisbehavingSdk, ACloseThatNeverReturnsDoesNotHoldTheStop) {
  if (_cups == nullptr) return;
  ASSERT_TRUE(startWithPrinter(std::string(kRfidReader) + kDocumentReader, sdkEnvironment("hang-close", "hang-close")));
  ASSERT_TRUE(server.waitForLog("Device TRACIENT1 has been opened properly"));
  printerPrints("BOARDING PASS");
  double stopMs = 0;
  EXPECT_EQ(0, stopTimed(&stopMs)) << server.output();
  EXPECT_TRUE(server.waitForLog("has not been cleaned in time: its cleanup is abandoned"));
  std::printf("hung RFID_Close and MMMReader_Shutdown: SIGTERM to exit %.0f ms\n", stopMs);
}

// Both SDKs leave a thread running in their own code after their close:
// before, the stop unloaded them under it and tarvikd died of SIGSEGV.
TEST_F(MisbehavingSdk, SdkThreadsRunningAfterTheCloseDoNotCrashTheStop) {
  if (_cups == nullptr) return;
  ASSERT_TRUE(startWithPrinter(std::string(kRfidReader) + kDocumentReader,
                               sdkEnvironment("thread-after-close", "thread-after-close")));
  ASSERT_TRUE(server.waitForLog("Device TRACIENT1 has been opened properly"));
  ASSERT_TRUE(server.waitForLog("Device AT9000 has been opened sucessfully"));
  double stopMs = 0;
  EXPECT_EQ(0, stopTimed(&stopMs)) << server.output() << server.log();
  EXPECT_TRUE(server.waitForLog("Calling _f_MMMReader_Shutdown"));
  EXPECT_TRUE(server.waitForLog("RFID > CALLING Close FUNCTION"));
  EXPECT_NE(std::string::npos, server.output().find("tarvikd 3-3-1: stopped"));
}

// The RFID SDK's initialisation calls abort(): the service cannot survive
// it, but its log names the library, and the configuration check reports
// the crash with the library and the signal and refuses the file.
TEST_F(MisbehavingSdk, AnSdkThatAbortsWhileLoadingIsNamedByTheLogAndRefusedByTheCheck) {
  if (_cups == nullptr) return;
  const platform::EnvironmentList sdk = sdkEnvironment("abort-on-load", "");
  const std::string library = SdkPath("TracientRFID_USB");
  std::string error;
  server.setWaitForDeviceOpens(false);
  server.start(kRfidReader, &error, sdk);  // may see the port open before the abort, or not
  ASSERT_TRUE(WaitUntil([&] { return !server.isRunning(); }, Clock::now() + std::chrono::seconds(20)));
  EXPECT_EQ(128 + 6, server.stop());
  const std::string log = server.log();
  EXPECT_NE(std::string::npos, log.find("Loading SDK library " + library)) << log;

  int code = -1;
  std::string out, err;
  ASSERT_TRUE(platform::RunProgram(TarvikdPath(), {"--check-config", server.configPath()}, sdk, "", 30000, &code,
                                   &out, &err));
  EXPECT_NE(0, code) << out << err;
  EXPECT_NE(std::string::npos, err.find("error: RFR1: the RFID reader SDK library " + library +
                                        " crashed while loading (signal 6, SIGABRT)"))
      << err;
  EXPECT_NE(std::string::npos, out.find(": refused (1 error(s)")) << out;

  // The same file with a library that loads is accepted.
  ASSERT_TRUE(platform::RunProgram(TarvikdPath(), {"--check-config", server.configPath()},
                                   sdkEnvironment("", ""), "", 30000, &code, &out, &err));
  EXPECT_EQ(0, code) << out << err;
}

}  // namespace
