// Client sessions with a device, through the real tarvikd: what a session
// refuses itself, what it hands to the device manager, and what becomes of
// its locks and requests when it goes away. The same cases run on spooler
// printers of the private CUPS scheduler and on serial printers played by
// tarvik-devsim.
#include <gtest/gtest.h>

#include "DeviceClientTest.h"
#include "QueryBuilder.h"
#include "SessionPrinters.h"

using namespace TVK;
using namespace tvke2e;

namespace {

class DeviceSession : public DeviceClientTest, public ::testing::WithParamInterface<PrinterKind> {
 protected:
  DeviceSession() : _printers(GetParam()) {}

  void SetUp() override {
    tvktest::PrivateCups* cups = nullptr;
    if (GetParam() == PrinterKind::kSpooler) TVK_REQUIRE_PRIVATE_CUPS(cups);
    // Queues of their own: the scheduler keeps the jobs of earlier tests.
    static int sTests = 0;
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const std::string tag = test.substr(0, test.find('/')) + "-" + std::to_string(++sTests);
    // PRT1: sharable, and a holder keeps its lock for the whole test. PRT2:
    // one client at a time.
    _printers.add(1, "e2e-s1-" + tag, "sharable=\"true\" remote-access=\"true\" keep-lock-timeout=\"600000\"",
                  "open-close-at-printing=\"true\"");
    _printers.add(2, "e2e-s2-" + tag, "sharable=\"false\" remote-access=\"true\"", "open-close-at-printing=\"true\"");
    std::string error;
    ASSERT_TRUE(_printers.prepare(cups, &error)) << error;
    startService(_printers.devicesXml(), _printers.environment());
  }

  static WriteRequest Job(const std::string& data, int64_t deliveryMs = 30000) {
    WriteRequest w;
    w.data = data;
    w.deliveryTimeoutMs = deliveryMs;
    w.responseTimeoutMs = 10000;
    return w;
  }

  SessionPrinters _printers;

  // A client of PRT1 that holds its lock.
  std::unique_ptr<Client> lockHolder() {
    std::unique_ptr<Client> c = openClient(1);
    if (!c) return c;
    EXPECT_TRUE(c->send(*QueryBuilder::Lock(10000, false)));
    EXPECT_TRUE(isReply(next(*c), kR_LockDevice, 0, "Lock acquired successfully"));
    EXPECT_TRUE(isLockEvent(next(*c), 0));
    return c;
  }
};

INSTANTIATE_TEST_SUITE_P(, DeviceSession, ::testing::Values(PrinterKind::kSpooler, PrinterKind::kSerial),
                         PrinterKindName);

}  // namespace

TEST_P(DeviceSession, SecondOpenIsRefusedAndTheFirstDeviceStaysOpen) {
  std::unique_ptr<Client> c = openClient(1);
  ASSERT_TRUE(c);
  const std::string name = sessionName(*c);
  ASSERT_FALSE(name.empty());

  ASSERT_TRUE(c->send(*QueryBuilder::Open("PRT", 2)));
  ServerMessage m = next(*c);
  ASSERT_TRUE(isReply(m, kR_OpenDevice, -1, "Device already open"));
  EXPECT_EQ(3, static_cast<const OpenDeviceReply&>(*m.reply).getPhysicalStatus());

  // The session still writes to PRT1, and names PRT1 while doing so.
  WriteRequest w = Job("to the first device");
  w.jobId = "1";
  w.jobName = "first";
  ASSERT_TRUE(c->send(*QueryBuilder::Write(w)));
  EXPECT_TRUE(isReply(next(*c), kR_WriteDevice, 0, "Write data sent to device successfully"));
  std::vector<std::string> printed = _printers.printed(1, 1);
  ASSERT_EQ(1u, printed.size());
  EXPECT_EQ("to the first device", printed[0]);
  EXPECT_EQ(0u, _printers.count(2));
  EXPECT_TRUE(server.waitForLog("[PRT1] Query [query:Q_WriteDevice"));
  EXPECT_TRUE(server.waitForLog("[" + name + "] Sending write ack: device=PRT1, status=0"));
  EXPECT_TRUE(server.waitForLog("[PRT1] Reply [reply:R_WriteDevice"));
  EXPECT_EQ(0u, server.countInLog("device=PRT2"));
  EXPECT_EQ(0u, server.countInLog("[PRT2] Query"));

  // The refused open left PRT2, which serves one client only, free.
  std::unique_ptr<Client> other = openClient(2);
  EXPECT_TRUE(other);

  ASSERT_TRUE(c->send(*QueryBuilder::Close()));
  EXPECT_TRUE(isReply(next(*c), kR_CloseDevice, 0, "OK"));
  EXPECT_TRUE(c->waitClosed());
  EXPECT_TRUE(server.waitForLog("[PRT1] New CLOSE request from " + name));
}

TEST_P(DeviceSession, LockTwiceAndLockWhileARequestIsQueued) {
  std::unique_ptr<Client> a = lockHolder();
  ASSERT_TRUE(a);
  // Again: refused by the session, and the status is sent once more.
  ASSERT_TRUE(a->send(*QueryBuilder::Lock(10000, false)));
  EXPECT_TRUE(isReply(next(*a), kR_LockDevice, -6, "Device lock already acquired"));
  EXPECT_TRUE(isLockEvent(next(*a), 0));

  // B's request waits behind A's lock; a second one is refused.
  std::unique_ptr<Client> b = openClient(1);
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->send(*QueryBuilder::Lock(60000, false)));
  ASSERT_TRUE(b->send(*QueryBuilder::Lock(60000, false)));
  EXPECT_TRUE(isReply(next(*b), kR_LockDevice, -1, "A previous lock request is pending"));

  // Unlock without the lock only cancels the queued request.
  ASSERT_TRUE(b->send(*QueryBuilder::Unlock()));
  EXPECT_TRUE(isReply(next(*b), kR_LockDevice, -1, "Pending lock request has been canceled"));
  EXPECT_TRUE(isReply(next(*b), kR_UnlockDevice, 0, "OK"));
  // And once nothing is queued, changes nothing: no event comes before the
  // next reply.
  ASSERT_TRUE(b->send(*QueryBuilder::Unlock()));
  EXPECT_TRUE(isReply(next(*b), kR_UnlockDevice, 0, "OK"));
  ASSERT_TRUE(b->send(*QueryBuilder::Flush(3)));
  ServerMessage m = next(*b);
  ASSERT_TRUE(isReply(m, kR_FlushDevice, 0, "OK"));
  EXPECT_EQ(0, static_cast<const FlushDeviceReply&>(*m.reply).getMask());

  // A still holds the lock: its unlock releases it.
  ASSERT_TRUE(a->send(*QueryBuilder::Unlock()));
  EXPECT_TRUE(isLockEvent(next(*a), 1));
  EXPECT_TRUE(isReply(next(*a), kR_UnlockDevice, 0, "OK"));

  // Free now: B gets it in the worker's next round.
  ASSERT_TRUE(b->send(*QueryBuilder::Lock(60000, false)));
  EXPECT_TRUE(isReply(next(*b), kR_LockDevice, 0, "Lock acquired successfully"));
  EXPECT_TRUE(isLockEvent(next(*b), 0));
}

// What a flush cancels, and the mask its reply carries, for each mix of
// queued requests. B's requests wait because A holds the lock.
TEST_P(DeviceSession, FlushCancelsWhatTheMaskSelects) {
  struct Case {
    bool lockQueued;
    bool writeQueued;
    int mask;
    int flushed;
  };
  const Case cases[] = {
      {false, true, 3, 1}, {true, false, 3, 2}, {true, true, 3, 3}, {true, true, 1, 1},
      {true, true, 2, 2},  {true, true, 4, 0},  {false, false, 3, 0},
  };
  std::unique_ptr<Client> a = lockHolder();
  ASSERT_TRUE(a);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "locks " << c.lockQueued << ", writes " << c.writeQueued << ", mask "
                                    << c.mask);
    std::unique_ptr<Client> b = openClient(1);
    ASSERT_TRUE(b);
    if (c.lockQueued) {
      ASSERT_TRUE(b->send(*QueryBuilder::Lock(60000, false)));
    }
    if (c.writeQueued) {
      ASSERT_TRUE(b->send(*QueryBuilder::Write(Job("never printed", 60000))));
    }
    ASSERT_TRUE(b->send(*QueryBuilder::Flush(c.mask)));
    // Each cancelled request is answered before the flush reply, locks first.
    if (c.flushed & 2) {
      EXPECT_TRUE(isReply(next(*b), kR_LockDevice, -1, "Pending lock request has been canceled"));
    }
    if (c.flushed & 1) {
      EXPECT_TRUE(isReply(next(*b), kR_WriteDevice, -1, "Pending write request has been canceled"));
    }
    ServerMessage m = next(*b);
    ASSERT_TRUE(isReply(m, kR_FlushDevice, 0, "OK"));
    EXPECT_EQ(c.flushed, static_cast<const FlushDeviceReply&>(*m.reply).getMask());
    // What the mask left queued is cancelled by the close.
    ASSERT_TRUE(b->send(*QueryBuilder::Close()));
    EXPECT_TRUE(isReply(next(*b), kR_CloseDevice, 0, "OK"));
    if (c.writeQueued && !(c.flushed & 1)) {
      EXPECT_TRUE(isReply(next(*b), kR_WriteDevice, -1, "Pending write request has been canceled"));
    }
    if (c.lockQueued && !(c.flushed & 2)) {
      EXPECT_TRUE(isReply(next(*b), kR_LockDevice, -1, "Pending lock request has been canceled"));
    }
    EXPECT_TRUE(b->waitClosed());
  }
  // None of the cancelled writes reached the printer: the holder's write is
  // the first job.
  ASSERT_TRUE(a->send(*QueryBuilder::Write(Job("holder"))));
  EXPECT_TRUE(isReply(next(*a), kR_WriteDevice, 0, "Write data sent to device successfully"));
  std::vector<std::string> printed = _printers.printed(1, 1);
  ASSERT_FALSE(printed.empty());
  EXPECT_EQ("holder", printed.front());
}

TEST_P(DeviceSession, DeviceQueriesWithoutAnOpenDeviceAreAnsweredAtOnce) {
  std::unique_ptr<Client> c = server.connect();
  ASSERT_TRUE(c);
  // Each refusal keeps the session.
  ASSERT_TRUE(c->send(*QueryBuilder::Write(Job("nowhere"))));
  EXPECT_TRUE(isReply(next(*c), kR_WriteDevice, -1, "Device not open"));
  ASSERT_TRUE(c->send(*QueryBuilder::Lock(5000, false)));
  EXPECT_TRUE(isReply(next(*c), kR_LockDevice, -1, "Device not open"));
  ASSERT_TRUE(c->send(*QueryBuilder::Unlock()));
  EXPECT_TRUE(isReply(next(*c), kR_UnlockDevice, -1, "Device not open"));
  ASSERT_TRUE(c->send(*QueryBuilder::Flush(3)));
  ServerMessage m = next(*c);
  ASSERT_TRUE(isReply(m, kR_FlushDevice, -1, "Device not open"));
  EXPECT_EQ(0, static_cast<const FlushDeviceReply&>(*m.reply).getMask());
  // A refused open keeps it too.
  ASSERT_TRUE(c->send(*QueryBuilder::Open("PRT", 9)));
  EXPECT_TRUE(isReply(next(*c), kR_OpenDevice, -2, "No such device"));
  ASSERT_TRUE(c->send(*QueryBuilder::Open("PRT", 1)));
  m = next(*c);
  ASSERT_TRUE(isReply(m, kR_OpenDevice, 0, "OK"));
  EXPECT_EQ(0, static_cast<const OpenDeviceReply&>(*m.reply).getPhysicalStatus());
  ASSERT_TRUE(c->send(*QueryBuilder::Close()));
  EXPECT_TRUE(isReply(next(*c), kR_CloseDevice, 0, "OK"));
  EXPECT_TRUE(c->waitClosed());
  EXPECT_EQ(0u, _printers.count(1));

  // Close without a device: refused, and the session ends all the same.
  c = server.connect();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send(*QueryBuilder::Close()));
  EXPECT_TRUE(isReply(next(*c), kR_CloseDevice, -1, "Device not open"));
  EXPECT_TRUE(c->waitClosed());
}

TEST_P(DeviceSession, NonSharableDeviceServesOneClientAtATime) {
  std::unique_ptr<Client> a = openClient(2);
  ASSERT_TRUE(a);
  std::unique_ptr<Client> b = server.connect();
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->send(*QueryBuilder::Open("PRT", 2)));
  EXPECT_TRUE(isReply(next(*b), kR_OpenDevice, -3, "Non-sharable device busy"));
  // A sharable device is no problem for the same session.
  ASSERT_TRUE(b->send(*QueryBuilder::Open("PRT", 1)));
  EXPECT_TRUE(isReply(next(*b), kR_OpenDevice, 0, "OK"));
  ASSERT_TRUE(b->send(*QueryBuilder::Close()));
  EXPECT_TRUE(isReply(next(*b), kR_CloseDevice, 0, "OK"));

  // Once A has closed, PRT2 is free again.
  ASSERT_TRUE(a->send(*QueryBuilder::Close()));
  EXPECT_TRUE(isReply(next(*a), kR_CloseDevice, 0, "OK"));
  EXPECT_TRUE(a->waitClosed());
  std::unique_ptr<Client> c = openClient(2);
  EXPECT_TRUE(c);
}

TEST_P(DeviceSession, ClientLostWhileHoldingTheLockReleasesIt) {
  std::unique_ptr<Client> a = lockHolder();
  ASSERT_TRUE(a);
  const std::string aName = sessionName(*a);
  // B waits for the lock with a write behind its request.
  std::unique_ptr<Client> b = openClient(1);
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->send(*QueryBuilder::Lock(60000, false)));
  ASSERT_TRUE(b->send(*QueryBuilder::Write(Job("from B", 60000))));
  // C queues a lock behind B's and then vanishes too.
  std::unique_ptr<Client> c = openClient(1);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send(*QueryBuilder::Lock(60000, false)));
  const std::string cName = sessionName(*c);
  ASSERT_TRUE(server.waitForLog("[PRT1] New LOCK request from " + cName));
  c->disconnect();
  EXPECT_TRUE(server.waitForLog("[" + cName + "] Remote client is unreachable (probably crashed): cleaning..."));

  a->disconnect();
  EXPECT_TRUE(server.waitForLog("[" + aName + "] Remote client is unreachable (probably crashed): cleaning..."));
  // B gets the lock and its write goes out.
  EXPECT_TRUE(isReply(next(*b), kR_LockDevice, 0, "Lock acquired successfully"));
  EXPECT_TRUE(isLockEvent(next(*b), 0));
  EXPECT_TRUE(isReply(next(*b), kR_WriteDevice, 0, "Write data sent to device successfully"));
  std::vector<std::string> printed = _printers.printed(1, 1);
  ASSERT_EQ(1u, printed.size());
  EXPECT_EQ("from B", printed[0]);
  EXPECT_TRUE(server.waitForLog("[PRT1] New CLOSE request from " + aName));

  // C's lock request died with it: a new client locks as soon as B unlocks.
  ASSERT_TRUE(b->send(*QueryBuilder::Unlock()));
  EXPECT_TRUE(isLockEvent(next(*b), 1));
  EXPECT_TRUE(isReply(next(*b), kR_UnlockDevice, 0, "OK"));
  std::unique_ptr<Client> d = openClient(1);
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->send(*QueryBuilder::Lock(60000, false)));
  EXPECT_TRUE(isReply(next(*d), kR_LockDevice, 0, "Lock acquired successfully"));
  EXPECT_TRUE(isLockEvent(next(*d), 0));
}

// Clients still connected at stop, one holding the lock and others with
// requests queued: the service cleans their sessions and ends cleanly
// (TearDown expects exit code 0).
TEST_P(DeviceSession, StopWithSessionsHoldingLocksAndQueuedRequests) {
  std::unique_ptr<Client> a = lockHolder();
  ASSERT_TRUE(a);
  std::unique_ptr<Client> b = openClient(1);
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->send(*QueryBuilder::Lock(60000, false)));
  ASSERT_TRUE(b->send(*QueryBuilder::Write(Job("queued at stop", 60000))));
  std::unique_ptr<Client> c = openClient(2);
  ASSERT_TRUE(c);
  ASSERT_TRUE(server.waitForLog("[PRT1] New WRITE request from " + sessionName(*b)));
  EXPECT_EQ(0, server.stop());
  _started = false;
  EXPECT_TRUE(a->waitClosed());
  EXPECT_TRUE(b->waitClosed());
  EXPECT_EQ(0u, _printers.count(1));
  const std::string log = server.log();
  EXPECT_EQ(std::string::npos, log.find("Invalid return value")) << log;
}

TEST_P(DeviceSession, PreemptiveLockAndLocksWithoutTimeout) {
  std::unique_ptr<Client> a = lockHolder();
  ASSERT_TRUE(a);
  // B takes the lock at once, A is told first.
  std::unique_ptr<Client> b = openClient(1);
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->send(*QueryBuilder::Lock(1000, true)));
  EXPECT_TRUE(isReply(next(*b), kR_LockDevice, 0, "Lock acquired successfully"));
  EXPECT_TRUE(isLockEvent(next(*b), 0));
  EXPECT_TRUE(isLockEvent(next(*a), 1));

  // A lock request without a positive time-out is answered at once, and
  // again when the lock is granted: after B unlocks.
  for (int64_t timeout : {int64_t(0), int64_t(-30000)}) {
    SCOPED_TRACE(timeout);
    ASSERT_TRUE(a->send(*QueryBuilder::Lock(timeout, false)));
    EXPECT_TRUE(isReply(next(*a), kR_LockDevice, 0, "Device lock acquired successfully"));
    ASSERT_TRUE(b->send(*QueryBuilder::Unlock()));
    EXPECT_TRUE(isLockEvent(next(*b), 1));
    EXPECT_TRUE(isReply(next(*b), kR_UnlockDevice, 0, "OK"));
    EXPECT_TRUE(isReply(next(*a), kR_LockDevice, 0, "Lock acquired successfully"));
    EXPECT_TRUE(isLockEvent(next(*a), 0));
    // Hand it back to B for the next round.
    ASSERT_TRUE(b->send(*QueryBuilder::Lock(1000, true)));
    EXPECT_TRUE(isReply(next(*b), kR_LockDevice, 0, "Lock acquired successfully"));
    EXPECT_TRUE(isLockEvent(next(*b), 0));
    EXPECT_TRUE(isLockEvent(next(*a), 1));
  }
}

// Bytes that are not a query end the connection; a lock held on it goes
// the way of any lost client's.
TEST_P(DeviceSession, InvalidQueryFromTheLockHolderReleasesTheLock) {
  std::unique_ptr<Client> a = lockHolder();
  ASSERT_TRUE(a);
  const std::string aName = sessionName(*a);
  std::unique_ptr<Client> b = openClient(1);
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->send(*QueryBuilder::Lock(60000, false)));
  ASSERT_TRUE(server.waitForLog("[PRT1] New LOCK request from " + sessionName(*b)));

  ASSERT_TRUE(a->sendMessage(std::string("\x06", 1)));
  ServerMessage m = next(*a);
  EXPECT_EQ(ServerMessage::kInvalidQueryAnswer, m.kind) << m.describe();
  EXPECT_TRUE(a->waitClosed());
  EXPECT_TRUE(server.waitForLog("[" + aName + "] Remote client is unreachable (probably crashed): cleaning..."));
  EXPECT_TRUE(isReply(next(*b), kR_LockDevice, 0, "Lock acquired successfully"));
  EXPECT_TRUE(isLockEvent(next(*b), 0));
}

// Information queries end the session whatever it holds:
// the device is released as by a close, and the next waiting client gets the
// lock.
TEST_P(DeviceSession, OneShotQueryOnASessionWithTheLockReleasesIt) {
  struct Case {
    const char* what;
    std::unique_ptr<Query> query;
    int replyCode;
  };
  Case cases[] = {
      {"device list", QueryBuilder::DeviceList(), kR_GetDeviceList},
      {"workstation id", QueryBuilder::WorkstationID(), kR_GetWorkstationID},
      {"log file location", QueryBuilder::LogFileLocation(), kR_GetLogFileLocation},
  };
  std::unique_ptr<Client> holder = lockHolder();
  ASSERT_TRUE(holder);
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Client> waiting = openClient(1);
    ASSERT_TRUE(waiting);
    ASSERT_TRUE(waiting->send(*QueryBuilder::Lock(60000, false)));
    ASSERT_TRUE(server.waitForLog("[PRT1] New LOCK request from " + sessionName(*waiting)));

    ASSERT_TRUE(holder->send(*c.query));
    ServerMessage m = next(*holder);
    EXPECT_EQ(c.replyCode, m.code()) << m.describe();
    EXPECT_TRUE(holder->waitClosed());
    EXPECT_TRUE(isReply(next(*waiting), kR_LockDevice, 0, "Lock acquired successfully"));
    EXPECT_TRUE(isLockEvent(next(*waiting), 0));
    holder = std::move(waiting);
  }
}
