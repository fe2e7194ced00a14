// Printing on spooler printers through the real tarvikd and a private CUPS
// scheduler: the bytes and title of each job as the printer receives them,
// both ways of holding the printer open, and what clients see when the
// printer or the print server fails and comes back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "QueryBuilder.h"
#include "SpoolerDeviceTest.h"

using namespace TVK;
using namespace tvke2e;

namespace {

class SpoolerPrint : public SpoolerDeviceTest {
 protected:
  static WriteRequest Job(const std::string& data) {
    WriteRequest w;
    w.data = data;
    w.deliveryTimeoutMs = 30000;
    w.responseTimeoutMs = 30000;
    return w;
  }

  // Writes and returns the reply (events are not expected on a printer).
  ServerMessage print(Client& c, const std::string& data) {
    EXPECT_TRUE(c.send(*QueryBuilder::Write(Job(data))));
    return next(c, 30000);
  }

  static ::testing::AssertionResult isOnlineEvent(const ServerMessage& m) {
    if (m.kind != ServerMessage::kEvent || m.code() != kE_PhysicalStatusChange ||
        static_cast<const PhysicalStatusChangeEvent&>(*m.event).getStatus() != 0)
      return ::testing::AssertionFailure() << "expected the event ONLINE, got " << m.describe();
    return ::testing::AssertionSuccess();
  }

  int openStatus(const ServerMessage& m) {
    if (m.code() != kR_OpenDevice || !m.reply) return -1;
    return static_cast<const OpenDeviceReply&>(*m.reply).getPhysicalStatus();
  }
};

// Every byte value, the ones a printer language cares about among them.
std::string AllBytes() {
  std::string s("\x00\x0C\x1B\xFF", 4);
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s + std::string("\x1B@\x00\x0C", 4);
}

const char kOk[] = "Write data sent to device successfully";

}  // namespace

TEST_F(SpoolerPrint, JobBytesAndTitlesAsThePrinterReceivesThem) {
  const std::string raw = uniqueQueue("e2e-raw"), ff = uniqueQueue("e2e-ff");
  startServer(SpoolerDeviceXml(1, raw, "sharable=\"true\"", "append-form-feed=\"false\"") +
                  SpoolerDeviceXml(2, ff, "sharable=\"true\"", "append-form-feed=\"true\""),
              {raw, ff});
  ASSERT_FALSE(HasFatalFailure());
  const std::string doc = AllBytes();
  const std::string docFile = server.dir() + "/doc.bin";
  ASSERT_TRUE(WriteFile(docFile, doc));

  struct Case {
    unsigned short device;
    std::vector<std::string> writeArgs;
    std::string title;
    std::string bytes;
  };
  const Case cases[] = {
      {1, {docFile, "--job", "7", "Boarding pass"}, "TARVIK print job #7 : Boarding pass", doc},
      {1, {docFile, "--job", "", "Bag tag"}, "TARVIK print job : Bag tag", doc},
      {1, {docFile, "--job", "12", ""}, "TARVIK print job #12", doc},
      {1, {docFile}, "TARVIK print job", doc},
      {2, {docFile, "--job", "8", "Ticket"}, "TARVIK print job #8 : Ticket", doc + "\x0C"},
      {2, {"--hex", "0C"}, "TARVIK print job", "\x0C\x0C"},
  };
  for (unsigned short device : {1, 2}) {
    std::vector<std::string> args = {"session", "PRT" + std::to_string(device)};
    size_t count = 0;
    for (const Case& c : cases) {
      if (c.device != device) continue;
      args.push_back("write");
      args.insert(args.end(), c.writeArgs.begin(), c.writeArgs.end());
      ++count;
    }
    CliRun r = tarvik(args);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ(count, CountOccurrences(r.out, std::string("reply 18 R_WriteDevice: ok (") + kOk + ")")) << r.out;

    const std::string queue = device == 1 ? raw : ff;
    std::vector<tvktest::CapturedJob> jobs = jobsOnQueue(queue, count);
    ASSERT_EQ(count, jobs.size());
    size_t k = 0;
    for (const Case& c : cases) {
      if (c.device != device) continue;
      SCOPED_TRACE(testing::Message() << "PRT" << device << " job " << k);
      EXPECT_EQ(c.title, jobs[k].title);
      EXPECT_EQ(c.bytes.size(), jobs[k].bytes.size());
      EXPECT_TRUE(c.bytes == jobs[k].bytes) << "the captured job differs from the document";
      ++k;
    }
  }
  // An empty document (which tarvik will not send): with the form feed it
  // is a job of that byte alone; without, CUPS refuses a document without
  // data ("No file in print request"), and the client is told.
  std::unique_ptr<Client> c = openClient(2);
  ASSERT_TRUE(c);
  EXPECT_TRUE(isReply(print(*c, ""), kR_WriteDevice, 0, kOk));
  std::vector<tvktest::CapturedJob> jobs = jobsOnQueue(ff, 3);
  ASSERT_EQ(3u, jobs.size());
  EXPECT_EQ("\x0C", jobs.back().bytes);
  c = openClient(1);
  ASSERT_TRUE(c);
  EXPECT_TRUE(isReply(print(*c, ""), kR_WriteDevice, -1, "Write request failed"));
  EXPECT_EQ(1u, server.countInLog("Error while ending page on " + raw + ": "));
  EXPECT_TRUE(server.waitForLog("Job \"TARVIK print job #7 : Boarding pass\" posted successfully."));
  EXPECT_TRUE(server.waitForLog(
      "PTR02537780 - Appending Form Feed byte 0x0C at the end of the document before sending to spooler printer " +
      ff));
  EXPECT_EQ(0u, server.countInLog("before sending to spooler printer " + raw));
}

// Open-close-at-printing on: the printer is opened at start and again for
// each job. Off: opened once at start and held. Either way an open reports
// ONLINE, and a session's close leaves it so.
TEST_F(SpoolerPrint, BothOpenModesPrintAndReportOnline) {
  const std::string eachQueue = uniqueQueue("e2e-each"), heldQueue = uniqueQueue("e2e-held");
  startServer(SpoolerDeviceXml(1, eachQueue, "sharable=\"false\"", "open-close-at-printing=\"true\"") +
                  SpoolerDeviceXml(2, heldQueue, "sharable=\"false\"", "open-close-at-printing=\"false\""),
              {eachQueue, heldQueue});
  ASSERT_FALSE(HasFatalFailure());
  struct Case {
    unsigned short device;
    std::string queue;
    size_t opensPerJob;
  };
  for (const Case& c : {Case{1, eachQueue, 1}, Case{2, heldQueue, 0}}) {
    SCOPED_TRACE(c.queue);
    const std::string opening = "Opening spooler " + c.queue + "\n";
    const size_t opensAtStart = server.countInLog(opening);
    EXPECT_EQ(1u, opensAtStart);
    for (int round = 0; round < 2; ++round) {
      std::unique_ptr<Client> client = server.connect();
      ASSERT_TRUE(client);
      ServerMessage m;
      ASSERT_EQ(Client::kOk, client->request(*QueryBuilder::Open("PRT", c.device), &m));
      ASSERT_TRUE(isReply(m, kR_OpenDevice, 0, "OK"));
      EXPECT_EQ(0, openStatus(m)) << "ONLINE expected";
      EXPECT_TRUE(isReply(print(*client, "job " + std::to_string(round) + "a"), kR_WriteDevice, 0, kOk));
      EXPECT_TRUE(isReply(print(*client, "job " + std::to_string(round) + "b"), kR_WriteDevice, 0, kOk));
      ASSERT_EQ(Client::kOk, client->request(*QueryBuilder::Close(), &m));
      EXPECT_TRUE(isReply(m, kR_CloseDevice, 0, "OK"));
      EXPECT_TRUE(client->waitClosed());
    }
    std::vector<tvktest::CapturedJob> jobs = jobsOnQueue(c.queue, 4);
    ASSERT_EQ(4u, jobs.size());
    EXPECT_EQ("job 0a", jobs[0].bytes);
    EXPECT_EQ("job 1b", jobs[3].bytes);
    EXPECT_EQ(opensAtStart + 4 * c.opensPerJob, server.countInLog(opening));
  }
}

// A printer the print server does not know: the open at start fails at once
// whatever retry count is configured, and the device cannot be opened.
TEST_F(SpoolerPrint, UnknownPrinterIsDisconnectedAndNotRetried) {
  const std::string missingEach = uniqueQueue("e2e-missing-each"), missingHeld = uniqueQueue("e2e-missing-held");
  startServer(SpoolerDeviceXml(1, missingEach, "sharable=\"true\"",
                               "open-close-at-printing=\"true\" retry-open=\"3\"") +
                  SpoolerDeviceXml(2, missingHeld, "sharable=\"true\"",
                                   "open-close-at-printing=\"false\" retry-open=\"3\""),
              {});
  ASSERT_FALSE(HasFatalFailure());
  for (unsigned short device : {1, 2}) {
    const std::string queue = device == 1 ? missingEach : missingHeld;
    SCOPED_TRACE(queue);
    std::unique_ptr<Client> c = server.connect();
    ASSERT_TRUE(c);
    ServerMessage m;
    ASSERT_EQ(Client::kOk, c->request(*QueryBuilder::Open("PRT", device), &m));
    EXPECT_TRUE(isReply(m, kR_OpenDevice, -1, "Device not plugged"));
    EXPECT_EQ(3, openStatus(m)) << "DISCONNECTED expected";
    // The session survives and may write nothing.
    ASSERT_EQ(Client::kOk, c->request(*QueryBuilder::Write(Job("lost")), &m));
    EXPECT_TRUE(isReply(m, kR_WriteDevice, -1, "Device not open"));

    // One attempt, failed with the server's not-found status (0x0406).
    EXPECT_EQ(1u, server.countInLog("Error while opening " + queue + ": "));
    EXPECT_EQ(1u, server.countInLog("Error while opening " + queue + ": [WIN32 ERROR # 1030]"));
  }
  EXPECT_EQ(0u, server.countInLog("Try to re-open in  1 sec"));
}

// A queue that refuses jobs: with open-close-at-printing the open before the
// job is retried and fails, without it the job itself fails; the client gets
// "Write request failed", and the next job once the queue accepts again
// prints.
TEST_F(SpoolerPrint, RejectingQueueFailsTheWriteUntilItAcceptsAgain) {
  const std::string rejectEach = uniqueQueue("e2e-reject-each"), rejectHeld = uniqueQueue("e2e-reject-held");
  startServer(SpoolerDeviceXml(1, rejectEach, "sharable=\"true\"",
                               "open-close-at-printing=\"true\" retry-open=\"1\"") +
                  SpoolerDeviceXml(2, rejectHeld, "sharable=\"true\"",
                                   "open-close-at-printing=\"false\" retry-open=\"1\""),
              {rejectEach, rejectHeld});
  ASSERT_FALSE(HasFatalFailure());
  std::unique_ptr<Client> each = openClient(1);
  std::unique_ptr<Client> held = openClient(2);
  ASSERT_TRUE(each && held);
  ASSERT_TRUE(_cups->reject(rejectEach)) << _cups->lastOutput();
  ASSERT_TRUE(_cups->reject(rejectHeld)) << _cups->lastOutput();

  EXPECT_TRUE(isReply(print(*each, "refused"), kR_WriteDevice, -1, "Write request failed"));
  // Two attempts: the warning of the retry, then the error.
  EXPECT_EQ(2u, server.countInLog("Error while opening " + rejectEach + ": [WIN32 ERROR # 1286]" +
                                  "server-error-not-accepting-jobs: printer \"" + rejectEach + "\" is not accepting jobs"));
  EXPECT_EQ(1u, server.countInLog("- Try to re-open in  1 sec"));
  EXPECT_EQ(1u, server.countInLog("Error while opening spooler on " + rejectEach + ": [WIN32 ERROR # 1286]"));
  EXPECT_EQ(1u, server.countInLog("Write failed unexpectedly, check that device PRT1 is ready and retry again."));

  EXPECT_TRUE(isReply(print(*held, "refused"), kR_WriteDevice, -1, "Write request failed"));
  EXPECT_EQ(1u, server.countInLog("Error while starting job on " + rejectHeld + ": [WIN32 ERROR # 1286]"));
  // Nothing retries a job: the one retry was the open of the first device.
  EXPECT_EQ(1u, server.countInLog("- Try to re-open in  1 sec"));

  ASSERT_TRUE(_cups->accept(rejectEach)) << _cups->lastOutput();
  ASSERT_TRUE(_cups->accept(rejectHeld)) << _cups->lastOutput();
  EXPECT_TRUE(isReply(print(*each, "accepted each"), kR_WriteDevice, 0, kOk));
  EXPECT_TRUE(isReply(print(*held, "accepted held"), kR_WriteDevice, 0, kOk));
  std::vector<tvktest::CapturedJob> jobs = jobsOnQueue(rejectEach, 1);
  ASSERT_EQ(1u, jobs.size());
  EXPECT_EQ("accepted each", jobs[0].bytes);
  jobs = jobsOnQueue(rejectHeld, 1);
  ASSERT_EQ(1u, jobs.size());
  EXPECT_EQ("accepted held", jobs[0].bytes);
}

// The print server goes down and comes back: writes fail (after the open
// retries when the printer is opened for each job) and work again afterwards,
// in both open modes, without restarting tarvikd.
TEST_F(SpoolerPrint, PrintServerDownThenBack) {
  tvktest::PrivateCups cups;
  ASSERT_TRUE(cups.start()) << cups.lastOutput();
  startServer(SpoolerDeviceXml(1, "e2e-down-each", "sharable=\"true\"",
                               "open-close-at-printing=\"true\" retry-open=\"2\"") +
                  SpoolerDeviceXml(2, "e2e-down-held", "sharable=\"true\"",
                                   "open-close-at-printing=\"false\" retry-open=\"2\""),
              {"e2e-down-each", "e2e-down-held"}, &cups);
  ASSERT_FALSE(HasFatalFailure());
  std::unique_ptr<Client> each = openClient(1);
  std::unique_ptr<Client> held = openClient(2);
  ASSERT_TRUE(each && held);
  EXPECT_TRUE(isReply(print(*each, "before each"), kR_WriteDevice, 0, kOk));
  EXPECT_TRUE(isReply(print(*held, "before held"), kR_WriteDevice, 0, kOk));
  ASSERT_EQ(1u, jobsOnQueue("e2e-down-each", 1, &cups).size());
  ASSERT_EQ(1u, jobsOnQueue("e2e-down-held", 1, &cups).size());

  // Both writes come well within the printers' idle checks (5 s), which
  // would otherwise find the server gone first and keep the writes queued.
  ASSERT_TRUE(cups.stop()) << cups.lastOutput();
  EXPECT_TRUE(isReply(print(*held, "while down"), kR_WriteDevice, -1, "Write request failed"));
  EXPECT_EQ(1u, server.countInLog("Error while starting job on e2e-down-held: [WIN32 ERROR # "));
  EXPECT_TRUE(isReply(print(*each, "while down"), kR_WriteDevice, -1, "Write request failed"));
  // Tried three times, one second apart: two warnings and the error.
  EXPECT_EQ(3u, server.countInLog("Error while opening e2e-down-each: [WIN32 ERROR # "));
  EXPECT_EQ(2u, server.countInLog("- Try to re-open in  1 sec"));
  EXPECT_EQ(1u, server.countInLog("Error while opening spooler on e2e-down-each: [WIN32 ERROR # "));
  // The failed jobs found the server gone: a new client cannot open them.
  for (unsigned short device : {1, 2}) {
    std::unique_ptr<Client> late = server.connect();
    ASSERT_TRUE(late);
    ServerMessage m;
    ASSERT_EQ(Client::kOk, late->request(*QueryBuilder::Open("PRT", device), &m));
    EXPECT_TRUE(isReply(m, kR_OpenDevice, -1, "Device not plugged"));
    EXPECT_EQ(3, openStatus(m));
  }

  // Once it is back the printers are opened again in the background, and
  // their clients hear that they are ONLINE.
  ASSERT_TRUE(cups.start()) << cups.lastOutput();
  for (Client* c : {each.get(), held.get()}) EXPECT_TRUE(isOnlineEvent(next(*c, 30000)));
  EXPECT_TRUE(isReply(print(*each, "after each"), kR_WriteDevice, 0, kOk));
  EXPECT_TRUE(isReply(print(*held, "after held"), kR_WriteDevice, 0, kOk));
  std::vector<tvktest::CapturedJob> jobs = jobsOnQueue("e2e-down-each", 2, &cups);
  ASSERT_EQ(2u, jobs.size());
  EXPECT_EQ("after each", jobs[1].bytes);
  jobs = jobsOnQueue("e2e-down-held", 2, &cups);
  ASSERT_EQ(2u, jobs.size());
  EXPECT_EQ("after held", jobs[1].bytes);
}

// A print server that is not up when tarvikd starts (a race at boot): the
// printer reads DISCONNECTED, is opened in the background once the server is
// there, goes ONLINE (with its status event to a client that has it open)
// and prints; when the server goes away again the printer follows.
TEST_F(SpoolerPrint, APrinterWhoseServerStartsLateComesOnlineAndFollowsIt) {
  tvktest::PrivateCups cups;
  const std::string queue = "e2e-late-server";
  ASSERT_TRUE(cups.start()) << cups.lastOutput();
  ASSERT_TRUE(cups.addQueue(queue)) << cups.lastOutput();
  ASSERT_TRUE(cups.stop()) << cups.lastOutput();
  server.setWaitForPrinterOpens(false);
  startServer(SpoolerDeviceXml(1, queue, "sharable=\"true\"", "retry-open=\"2\""), {}, &cups);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(server.waitForLog("[PRT1] Physical status has changed to DISCONNECTED", 15000));
  std::unique_ptr<Client> c = server.connect();
  ASSERT_TRUE(c);
  ServerMessage m;
  ASSERT_EQ(Client::kOk, c->request(*QueryBuilder::Open("PRT", 1), &m));
  EXPECT_TRUE(isReply(m, kR_OpenDevice, -1, "Device not plugged"));

  std::this_thread::sleep_for(std::chrono::seconds(5));
  ASSERT_TRUE(cups.start()) << cups.lastOutput();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(server.waitForLog("[PRT1] Physical status has changed to ONLINE", 30000))
      << "the printer stayed DISCONNECTED after its server had started";
  std::printf("[ figure ] print server started late: PRT1 ONLINE %.0f ms after the server's start\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
  c = openClient(1);
  ASSERT_TRUE(c);
  EXPECT_TRUE(isReply(print(*c, "printed after a late start"), kR_WriteDevice, 0, kOk));
  std::vector<tvktest::CapturedJob> jobs = jobsOnQueue(queue, 1, &cups);
  ASSERT_EQ(1u, jobs.size());
  EXPECT_EQ("printed after a late start", jobs[0].bytes);

  // Gone again: found by the idle printer's check, without a print.
  ASSERT_TRUE(cups.stop()) << cups.lastOutput();
  ASSERT_TRUE(server.waitForLog("[PRT1] Physical status has changed to DISCONNECTED", 30000, 2));
  std::unique_ptr<Client> other = server.connect();
  ASSERT_TRUE(other);
  ASSERT_EQ(Client::kOk, other->request(*QueryBuilder::Open("PRT", 1), &m));
  EXPECT_TRUE(isReply(m, kR_OpenDevice, -1, "Device not plugged"));
  // And back: the client that kept the printer open hears so.
  ASSERT_TRUE(cups.start()) << cups.lastOutput();
  EXPECT_TRUE(isOnlineEvent(next(*c, 30000)));
  EXPECT_TRUE(isReply(print(*c, "printed after a restart"), kR_WriteDevice, 0, kOk));
  EXPECT_EQ("printed after a restart", jobsOnQueue(queue, 2, &cups).at(1).bytes);
  // One line per change, none per attempt.
  EXPECT_EQ(1u, server.countInLog("Spooler " + queue + " is not available: trying to open it again in the background"));
  EXPECT_EQ(1u, server.countInLog("Spooler " + queue + " is no longer available: "));
  EXPECT_EQ(2u, server.countInLog("Spooler " + queue + " is available again"));
  EXPECT_EQ(3u, server.countInLog("Error while opening " + queue + ": ")) << "the open at start and its two retries";
}
