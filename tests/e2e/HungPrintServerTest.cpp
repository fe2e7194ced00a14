// A print server that hangs (frozen with SIGSTOP: it accepts connections and
// answers nothing) or refuses jobs must cost the printers on it, and nothing
// else: other devices are served on time, the service starts listening and
// stops promptly whatever the server does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "AnswerHoldingProxy.h"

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
const char kTimedOut[] = "Pending write request timed out";
const char kUnknown[] = "Write request outcome unknown";

WriteRequest Tagged(const std::string& data, int64_t responseTimeoutMs) {
  WriteRequest w;
  w.data = data;
  w.jobId = data;
  w.deliveryTimeoutMs = 20000;
  w.responseTimeoutMs = responseTimeoutMs;
  return w;
}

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

// A print server that stops answering at any point of a job: every write is
// answered by its response deadline, and none that was answered "timed out"
// prints once the server answers again. Two writers, one per way of holding
// the printer, write while the server is frozen and let go over and over.
TEST_F(HungPrintServer, NoWriteTimesOutAndPrintsAcrossAServerFrozenAndLetGo) {
  const std::string held = uniqueQueue("e2e-soak-held"), each = uniqueQueue("e2e-soak-each");
  startServer(SpoolerDeviceXml(1, held, "sharable=\"true\"", "retry-open=\"3\"") +
                  SpoolerDeviceXml(2, each, "sharable=\"true\"", "retry-open=\"3\" open-close-at-printing=\"true\""),
              {held, each}, &_hung);
  ASSERT_FALSE(HasFatalFailure());
  const int64_t kResponseMs = 1500;
  struct Outcome {
    int error = 1;
    std::string text;
    double ms = 0;
  };
  std::mutex lock;
  std::map<std::string, Outcome> outcomes;  // by payload
  std::atomic<bool> done{false};
  double slowest = 0;
  auto writer = [&](unsigned short index, const std::string& queue) {
    std::unique_ptr<Client> c = openClient(index);
    ASSERT_TRUE(c);
    for (int n = 0; !done; ++n) {
      const std::string payload = queue + " write " + std::to_string(n);
      const Clock::time_point t0 = Clock::now();
      ServerMessage m;
      ASSERT_EQ(Client::kOk, c->request(*QueryBuilder::Write(Tagged(payload, kResponseMs)), &m, 30000))
          << c->lastError();
      ASSERT_EQ(kR_WriteDevice, m.code()) << m.describe();
      Outcome o;
      o.error = m.reply->getErrorCode();
      o.text = m.reply->getErrorText().str();
      o.ms = MsSince(t0);
      {
        std::lock_guard<std::mutex> g(lock);
        slowest = std::max(slowest, o.ms);
        outcomes[payload] = o;
      }
      // A pace a counter keeps, so the backend is not the bottleneck.
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  };
  std::thread w1(writer, 1, held), w2(writer, 2, each);
  // Frozen and let go at varying moments, so that the server stops in every
  // step of a job: connecting, creating it, taking the document, releasing.
  std::mt19937 rng(2502);
  for (int round = 0; round < 8; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200 + rng() % 900));
    ASSERT_TRUE(_hung.pause()) << _hung.lastOutput();
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + rng() % 2200));
    ASSERT_TRUE(_hung.resume()) << _hung.lastOutput();
  }
  done = true;
  w1.join();
  w2.join();
  ASSERT_FALSE(HasFatalFailure());

  // Let the server finish what it took, then compare. Nothing stays in the
  // queues: jobs withdrawn are cancelled, and so are those whose creation the
  // freeze cut short, found once the server answers again.
  for (const std::string& q : {held, each})
    EXPECT_TRUE(WaitUntil([&] { return _hung.unfinishedJobs(q, true) == 0; }, Clock::now() + std::chrono::seconds(60)))
        << "jobs with a document left in " << q;
  for (const std::string& q : {held, each})
    EXPECT_TRUE(WaitUntil([&] { return _hung.unfinishedJobs(q) == 0; }, Clock::now() + std::chrono::seconds(60)))
        << "held jobs without a document left in " << q;
  const int leftEmpty = _hung.unfinishedJobs(held) + _hung.unfinishedJobs(each);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::map<std::string, int> printed;
  for (const std::string& q : {held, each})
    for (const tvktest::CapturedJob& j : _hung.jobs(q)) ++printed[j.bytes];
  int ok = 0, timedOut = 0, unknown = 0;
  for (const auto& entry : outcomes) {
    SCOPED_TRACE(entry.first + ": " + std::to_string(entry.second.error) + " " + entry.second.text);
    const Outcome& o = entry.second;
    const int times = printed.count(entry.first) != 0 ? printed[entry.first] : 0;
    if (o.error == 0) {
      ++ok;
      EXPECT_EQ(1, times) << "an acknowledged write prints once";
    } else if (o.error == -5) {
      ++timedOut;
      EXPECT_EQ(kTimedOut, o.text);
      EXPECT_EQ(0, times) << "a write answered timed out printed";
    } else {
      EXPECT_EQ(-1, o.error);
      if (o.text == kUnknown) ++unknown;
      EXPECT_LE(times, o.text == kUnknown ? 1 : 0);
    }
    EXPECT_LT(o.ms, kResponseMs + 3000) << "answered after its response deadline";
  }
  std::printf("[ figure ] %zu writes across 8 freezes: %d printed, %d timed out (none printed), %d outcome unknown; "
              "slowest reply %.0f ms for a response time-out of %lld ms; %d held jobs without a document left\n",
              outcomes.size(), ok, timedOut, unknown, slowest, static_cast<long long>(kResponseMs), leftEmpty);
  EXPECT_GT(ok, 0);
  EXPECT_GT(timedOut, 0) << "no freeze caught a write";
}

// A server that is down while a printer opened for each print retries its
// open: the write is answered by its deadline, and does not print once the
// server is back.
TEST_F(HungPrintServer, AWriteWhoseOpenOutlivesItsDeadlineTimesOutAndNeverPrints) {
  const std::string queue = uniqueQueue("e2e-down-open");
  startServer(SpoolerDeviceXml(1, queue, "sharable=\"true\"", "retry-open=\"10\" open-close-at-printing=\"true\""),
              {queue}, &_hung);
  ASSERT_FALSE(HasFatalFailure());
  std::unique_ptr<Client> c = openClient(1);
  ASSERT_TRUE(c);
  ASSERT_TRUE(_hung.stop()) << _hung.lastOutput();
  const Clock::time_point t0 = Clock::now();
  ServerMessage m;
  // Should the printer's idle check find the server gone first, the write
  // waits in the queue instead, and its delivery time-out ends it as soon.
  WriteRequest w = Tagged("during the outage", 2000);
  w.deliveryTimeoutMs = 2000;
  ASSERT_EQ(Client::kOk, c->request(*QueryBuilder::Write(w), &m, 30000));
  const double ms = MsSince(t0);
  EXPECT_TRUE(isReply(m, kR_WriteDevice, -5, kTimedOut));
  EXPECT_LT(ms, 5000) << "the reply waited for the open's ten retries";
  std::printf("[ figure ] write with a 2000 ms response time-out while the server is down: answered in %.0f ms\n", ms);
  ASSERT_TRUE(_hung.start()) << _hung.lastOutput();
  ASSERT_EQ(Client::kOk, c->request(*QueryBuilder::Write(Tagged("after the outage", 10000)), &m, 30000));
  EXPECT_TRUE(isReply(m, kR_WriteDevice, 0, "Write data sent to device successfully"));
  std::vector<tvktest::CapturedJob> jobs = jobsOnQueue(queue, 1, &_hung);
  ASSERT_EQ(1u, jobs.size());
  EXPECT_EQ("after the outage", jobs[0].bytes);
  EXPECT_EQ(1u, server.countInLog("withdrawn before it could print: its response time-out ran out") +
                    server.countInLog("Discarding timed out request"));
}

// The server takes the release of a job but its answer is lost: the client
// hears, by the deadline, that the outcome is unknown (and the job did
// print: a retry would print it twice); the printer serves the next write.
TEST_F(HungPrintServer, AReleaseWithoutAnswerIsAnsweredOutcomeUnknown) {
  const std::string queue = uniqueQueue("e2e-unanswered");
  ASSERT_TRUE(_hung.addQueue(queue)) << _hung.lastOutput();
  tvktest::AnswerHoldingProxy proxy(_hung.dir() + "/hold.sock", _hung.server());
  std::string error;
  ASSERT_TRUE(proxy.start(&error)) << error;
  ASSERT_TRUE(server.start(SpoolerDeviceXml(1, queue, "sharable=\"true\"", ""), &error,
                           {{"CUPS_SERVER", proxy.socketPath()}}))
      << error;
  _started = true;
  std::unique_ptr<Client> c = openClient(1);
  ASSERT_TRUE(c);
  proxy.holdAnswersTo(0x000D);  // Release-Job
  const Clock::time_point t0 = Clock::now();
  ServerMessage m;
  ASSERT_EQ(Client::kOk, c->request(*QueryBuilder::Write(Tagged("released, never confirmed", 2000)), &m, 30000));
  const double ms = MsSince(t0);
  EXPECT_TRUE(isReply(m, kR_WriteDevice, -1, kUnknown));
  EXPECT_LT(ms, 5000);
  EXPECT_EQ(1, proxy.heldRequests());
  EXPECT_EQ("released, never confirmed", jobsOnQueue(queue, 1, &_hung).at(0).bytes) << "the job printed";
  EXPECT_TRUE(server.waitForLog("after it was handed to the device, its outcome is unknown"));

  proxy.releaseAnswers();
  ASSERT_EQ(Client::kOk, c->request(*QueryBuilder::Write(Tagged("confirmed", 10000)), &m, 30000));
  EXPECT_TRUE(isReply(m, kR_WriteDevice, 0, "Write data sent to device successfully"));
  EXPECT_EQ("confirmed", jobsOnQueue(queue, 2, &_hung).at(1).bytes);
}
