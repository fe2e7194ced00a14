// A print server that hangs (frozen with SIGSTOP: it accepts connections and
// answers nothing) or refuses jobs must cost the printers on it, and nothing
// else: other devices are served on time, the service starts listening and
// stops promptly whatever the server does.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "QueryBuilder.h"
#include "SpoolerDeviceTest.h"

using namespace TVK;
using namespace tvke2e;
using Clock = std::chrono::steady_clock;

namespace {

double MsSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

class HungPrintServer : public SpoolerDeviceTest {
 protected:
  void SetUp() override {
    SpoolerDeviceTest::SetUp();
    if (_cups == nullptr) return;
    // A scheduler of the test's own: freezing the program's one would stall
    // the other tests' printers.
    ASSERT_TRUE(_hung.start()) << _hung.lastOutput();
  }
  void TearDown() override {
    if (_cups != nullptr) _hung.resume();
    SpoolerDeviceTest::TearDown();
  }

  static WriteRequest Job(const std::string& data, int64_t deliveryTimeoutMs) {
    WriteRequest w;
    w.data = data;
    w.deliveryTimeoutMs = deliveryTimeoutMs;
    w.responseTimeoutMs = 30000;
    return w;
  }

  // Wait generous enough for a loaded machine, far below what one hung call
  // of the print server costs (30 s).
  static const unsigned long kPrompt = 8000;

  tvktest::PrivateCups _hung;
};

const char kRefused[] = "Write request failed";

}  // namespace

TEST_F(HungPrintServer, OtherDevicesAreServedOnTimeAndStopIsPrompt) {
  const std::string stuck = uniqueQueue("e2e-stuck"), other = uniqueQueue("e2e-other");
  startServer(SpoolerDeviceXml(1, stuck, "sharable=\"true\"", "retry-open=\"3\"") +
                  SpoolerDeviceXml(2, other, "sharable=\"true\" keep-lock-timeout=\"60000\"", "retry-open=\"3\""),
              {stuck, other}, &_hung);
  ASSERT_FALSE(HasFatalFailure());
  std::unique_ptr<Client> writer = openClient(1);
  std::unique_ptr<Client> holder = openClient(2), waiter = openClient(2);
  ASSERT_TRUE(writer && holder && waiter);

  ASSERT_TRUE(_hung.pause()) << _hung.lastOutput();
  // This job waits on the frozen server.
  ASSERT_TRUE(writer->send(*QueryBuilder::Write(Job("never answered", 30000))));
  ASSERT_TRUE(server.waitForLog("Posting Spooler job: ", kPrompt));

  // The other printer's lock, its lock time-out and its write time-out are
  // all answered on time.
  const Clock::time_point t0 = Clock::now();
  ASSERT_TRUE(holder->send(*QueryBuilder::Lock(10000, false)));
  EXPECT_TRUE(isReply(next(*holder, kPrompt), kR_LockDevice, 0, "Lock acquired successfully"));
  const double lockMs = MsSince(t0);
  EXPECT_TRUE(isLockEvent(next(*holder, kPrompt), 0));
  ASSERT_TRUE(waiter->send(*QueryBuilder::Lock(1000, false)));
  EXPECT_TRUE(isReply(next(*waiter, kPrompt), kR_LockDevice, -5, "Pending lock request timed out"));
  ASSERT_TRUE(waiter->send(*QueryBuilder::Write(Job("behind the lock", 1000))));
  EXPECT_TRUE(isReply(next(*waiter, kPrompt), kR_WriteDevice, -5, "Pending write request timed out"));
  std::printf("[ figure ] lock answered on a healthy device while the print server hangs: %.1f ms\n", lockMs);

  // Stop while the job still waits on the server.
  const Clock::time_point s0 = Clock::now();
  EXPECT_EQ(0, server.stop(kPrompt)) << "tarvikd did not stop in time";
  const double stopMs = MsSince(s0);
  std::printf("[ figure ] tarvikd stopped with the print server hung: %.1f ms\n", stopMs);
  _started = false;
  EXPECT_EQ(0u, server.countInLog("Success")) << "a failure must give its reason";

  // The job that never got through is not printed once the server is back.
  ASSERT_TRUE(_hung.resume());
  std::vector<tvktest::CapturedJob> jobs;
  EXPECT_FALSE(_hung.waitForJobs(stuck, 1, &jobs, 2000)) << "the abandoned job was printed";
}

TEST_F(HungPrintServer, ServiceListensWhilePrintersOpenAndTheyComeOnlineAfter) {
  const std::string queue = uniqueQueue("e2e-late");
  ASSERT_TRUE(_hung.addQueue(queue)) << _hung.lastOutput();
  ASSERT_TRUE(_hung.pause()) << _hung.lastOutput();
  server.setWaitForPrinterOpens(false);
  startServer(SpoolerDeviceXml(1, queue, "sharable=\"true\"", "retry-open=\"3\""), {}, &_hung);
  ASSERT_FALSE(HasFatalFailure()) << "tarvikd must listen while its printers open";

  // While the open waits on the server the printer reads DISCONNECTED.
  std::unique_ptr<Client> c = server.connect();
  ASSERT_TRUE(c);
  ServerMessage m;
  ASSERT_EQ(Client::kOk, c->request(*QueryBuilder::Open("PRT", 1), &m, kPrompt)) << c->lastError();
  EXPECT_TRUE(isReply(m, kR_OpenDevice, -1, "Device not plugged"));

  ASSERT_TRUE(_hung.resume());
  ASSERT_TRUE(server.waitForLog("[PRT1] Physical status has changed to ONLINE", 20000));
  c = openClient(1);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send(*QueryBuilder::Write(Job("late but printed", 30000))));
  EXPECT_TRUE(isReply(next(*c, 30000), kR_WriteDevice, 0, "Write data sent to device successfully"));
  EXPECT_EQ("late but printed", jobsOnQueue(queue, 1, &_hung).at(0).bytes);
}

TEST_F(HungPrintServer, RetryCountsAreBoundedAndAFailedJobIsAnsweredWithItsOutcome) {
  // -1 once read as four billion retries: a refusing queue then held the
  // core for good and the service never listened.
  const std::string refusing = uniqueQueue("e2e-refusing"), later = uniqueQueue("e2e-later"),
                    many = uniqueQueue("e2e-many");
  for (const std::string& q : {refusing, later, many}) ASSERT_TRUE(_hung.addQueue(q)) << _hung.lastOutput();
  ASSERT_TRUE(_hung.reject(refusing)) << _hung.lastOutput();
  ASSERT_TRUE(_hung.reject(many)) << _hung.lastOutput();
  // PRT3 keeps retrying its open for a minute.
  server.setWaitForPrinterOpens(false);
  startServer(SpoolerDeviceXml(1, refusing, "sharable=\"true\"", "retry-open=\"-1\"") +
                  SpoolerDeviceXml(2, later, "sharable=\"true\"",
                                   "retry-open=\"-1\" open-close-at-printing=\"true\"") +
                  SpoolerDeviceXml(3, many, "sharable=\"true\"", "retry-open=\"1000\""),
              {}, &_hung);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(server.waitForLog("[PRT2] Physical status has changed to ONLINE", kPrompt));
  EXPECT_EQ(2u, server.countInLog("retry-open=-1 is negative, no retry is made"));
  EXPECT_EQ(1u, server.countInLog("retry-open=1000 is above the maximum of 60, 60 retries are made"));
  EXPECT_EQ(1u, server.countInLog("- Number of open retries = 60"));

  // The refusing printer was tried once and reads DISCONNECTED.
  EXPECT_TRUE(server.waitForLog("Error while opening " + refusing + ": ", kPrompt));
  std::unique_ptr<Client> c = server.connect();
  ASSERT_TRUE(c);
  ServerMessage m;
  ASSERT_EQ(Client::kOk, c->request(*QueryBuilder::Open("PRT", 1), &m, kPrompt));
  EXPECT_TRUE(isReply(m, kR_OpenDevice, -1, "Device not plugged"));

  // A printer opened for each print whose queue turns refusing: the job's
  // open is not retried and the client gets the failure, not a success.
  std::unique_ptr<Client> writer = openClient(2);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(_hung.reject(later)) << _hung.lastOutput();
  ASSERT_TRUE(writer->send(*QueryBuilder::Write(Job("refused", 30000))));
  EXPECT_TRUE(isReply(next(*writer, kPrompt), kR_WriteDevice, -1, kRefused));
  EXPECT_EQ(0u, server.countInLog("Error while opening " + refusing + ": [WIN32 ERROR # 1286]server-error-not-accepting-jobs: printer \"" + refusing + "\" is not accepting jobs- Try to re-open"));
  EXPECT_EQ(0u, server.countInLog("Error while opening " + later + ": [WIN32 ERROR # 1286]server-error-not-accepting-jobs: printer \"" + later + "\" is not accepting jobs- Try to re-open"));
  EXPECT_EQ(1u, server.countInLog("Error while opening spooler on " + later + ": [WIN32 ERROR # 1286]"));

  // The clamped printer retries on its own thread; the service stops at once.
  EXPECT_TRUE(server.waitForLog("Error while opening " + many + ": ", kPrompt));
  EXPECT_EQ(0, server.stop(kPrompt));
  _started = false;
}
