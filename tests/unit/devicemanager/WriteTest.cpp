// The write pipeline: immediate answers, expiry, flush, preconditions,
// minimum interval, deadlines, refusals, answers and response time-outs.
#include <climits>

#include "DeviceManagerFixture.h"

namespace devmgrtest {
namespace {

using WriteTest = DeviceManagerTest;
using TVK::DeviceDriverInterface;

// With a delivery time-out of zero or less the client is acknowledged while the write is still
// queued; with a positive one it hears when the driver accepts the write. Keeping the device
// offline first pulls these two moments apart.
TEST_F(WriteTest, DeliveryTimeoutDecidesWhenTheClientIsAnswered) {
  struct Case {
    int64_t delivery;
    bool answeredAtOnce;
  };
  // INT64_MIN has no positive counterpart in int64_t, so it covers arithmetic that would overflow
  // on negating the time-out.
  const Case cases[] = {{0, true}, {-30000, true}, {-60000, true}, {INT64_MIN, true}, {30000, false}, {60000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delivery);
    Device* d = addDevice("BTP", 1);
    DeviceManager* m = manage(d);
    ClientSession* a = opened(m);
    driverOf(d)->reportStatus(DeviceListenerInterface::OFFLINE);
    m->processPendingWork();
    take();
    write(m, a, "DATA", c.delivery);
    EXPECT_EQ(take(), c.answeredAtOnce ? std::vector<Reply>({WriteAck(a, 0, kWriteOk)}) : std::vector<Reply>());
    driverOf(d)->reportStatus(DeviceListenerInterface::ONLINE);
    m->processPendingWork();
    // Going online is reported first and the queued write starts in the same round. For 30000 the
    // list is status then acknowledgement; for 0 it is the status alone, as the acknowledgement
    // went out earlier.
    std::vector<Reply> expected = {PhysicalStatus(a, ONLINE)};
    if (!c.answeredAtOnce) expected.push_back(WriteAck(a, 0, kWriteOk));
    EXPECT_EQ(take(), expected) << "one reply per write";
    EXPECT_EQ(driverOf(d)->countWrites(), 1);
    // Each pass sets up BTP1 from scratch, so nothing of this one may remain configured.
    drop(m);
    TVK::Configuration::GetSingleton()->clear();
  }
}

// With this driver setting the acknowledgement moves from the start of the write to its
// completion, so the client learns the real result instead of mere acceptance.
TEST_F(WriteTest, ADriverThatAnswersOnCompletionGetsItsClientTheOutcome) {
  Device* d = addDevice("PRT", 1);
  DeviceManager* m = manage(d);
  ScriptedDriver* driver = driverOf(d);
  driver->setAnswersOnCompletion(true);
  ClientSession* a = opened(m);
  write(m, a, "A");
  m->processPendingWork();
  EXPECT_EQ(take(), std::vector<Reply>()) << "accepted is not yet spooled";
  EXPECT_EQ(driver->countWrites(), 1);

  // A failure reaches the client as a refusal would; the next write starts.
  write(m, a, "B");
  // B is still queued behind A here. The failure ends A, and B starts in the same round, which
  // brings the driver to two writes, while B's own answer waits for its completion.
  driver->reportWriteComplete(false);
  m->processPendingWork();
  EXPECT_EQ(take(), std::vector<Reply>({WriteAck(a, -1, "Write request failed")}));
  EXPECT_EQ(driver->countWrites(), 2);
  EXPECT_EQ(driver->releaseCalls(), 1);
  driver->reportWriteComplete(true);
  m->processPendingWork();
  EXPECT_EQ(take(), std::vector<Reply>({WriteAck(a, 0, kWriteOk)}));
  EXPECT_TRUE(log.has(TVK::kLogInfo, "[PRT1] Command has been sent to physical device successfully."));

  // A failure that may have reached the device all the same is not a failure.
  write(m, a, "C");
  m->processPendingWork();
  // The completion is again false and the code again -1; only the text tells the client that the
  // data may have been printed after all.
  driver->setOutcomeUnknown(true);
  driver->reportWriteComplete(false);
  m->processPendingWork();
  EXPECT_EQ(take(), std::vector<Reply>({WriteAck(a, -1, "Write request outcome unknown")}));
  // Withdrawing is for writes given up at their deadline, not for those the driver ended itself.
  EXPECT_EQ(driver->withdrawals(), 0);
}

// At its response deadline (the device's maximum print duration when that
// is shorter) a write that waits for the driver's outcome is given up: the
// driver withdraws it where it can, and the client is answered at once.
TEST_F(WriteTest, AWriteAnsweredOnCompletionIsAnsweredByItsResponseDeadline) {
  // One row per combination of time limits and driver answer. The expected replies come from a
  // function because they name a session that exists only inside the loop; a null one means that
  // the write stays current and the driver's outcome is still awaited.
  struct Case {
    const char* what;
    int64_t responseTimeout;
    uint64_t maxPrintDuration;
    DeviceDriverInterface::WriteWithdrawal_t answer;
    uint32_t deadline;  // 0: none
    std::vector<Reply> (*replies)(ClientSession*);
  };
  // The deadline is the shorter of the two limits, and a limit of 0 does not count: 60000 and 3000
  // give 3000, 0 and 3000 give 3000, 5000 and 0 give 5000, and 0 with 0 gives none.
  const Case cases[] = {
      {"withdrawn", 5000, 0, DeviceDriverInterface::kWriteWithdrawn, 5000,
       [](ClientSession* a) { return std::vector<Reply>({WriteAck(a, -5, "Pending write request timed out")}); }},
      {"too late", 5000, 0, DeviceDriverInterface::kWriteOutcomeUnknown, 5000,
       [](ClientSession* a) { return std::vector<Reply>({WriteAck(a, -1, "Write request outcome unknown")}); }},
      {"bounded by the maximum print duration", 60000, 3000, DeviceDriverInterface::kWriteWithdrawn, 3000,
       [](ClientSession* a) { return std::vector<Reply>({WriteAck(a, -5, "Pending write request timed out")}); }},
      {"no time of its own, the maximum print duration", 0, 3000, DeviceDriverInterface::kWriteWithdrawn, 3000,
       [](ClientSession* a) { return std::vector<Reply>({WriteAck(a, -5, "Pending write request timed out")}); }},
      {"no deadline at all", 0, 0, DeviceDriverInterface::kWriteWithdrawn, 0, nullptr},
      {"ended meanwhile: its own outcome", 5000, 0, DeviceDriverInterface::kWriteEnded, 5000, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Device* d = addDevice("PRT", 1, [&](Device& dev) { dev.setMaxPrintDuration(static_cast<int64_t>(c.maxPrintDuration)); });
    DeviceManager* m = manage(d);
    ScriptedDriver* driver = driverOf(d);
    driver->setAnswersOnCompletion(true);
    driver->setWithdrawal(c.answer);
    ClientSession* a = opened(m);
    write(m, a, "JOB", 30000, c.responseTimeout);
    m->processPendingWork();
    // Its delivery time-out of 30000 outlasts the longest wait below, 20000 + 100, so it cannot
    // expire and add a reply of its own.
    write(m, a, "NEXT", 30000, 30000);
    // Stops 100 ms short of the deadline, for instance at 2900 of 3000; the next step lands
    // exactly on it, which already counts as reached. Without a deadline, 20 s stand in for a long
    // wait.
    const uint32_t early = c.deadline != 0 ? c.deadline - 100 : 20000;
    advance(early);
    m->processPendingWork();
    EXPECT_EQ(take(), std::vector<Reply>()) << "not before the deadline";
    EXPECT_EQ(driver->withdrawals(), 0);
    advance(100);
    m->processPendingWork();
    // Either there is no deadline, or the driver said at the deadline that the write had already
    // ended. In both cases answering now would clash with the completion still to come.
    if (c.replies == nullptr) {
      EXPECT_EQ(take(), std::vector<Reply>()) << "the outcome is awaited";
      EXPECT_EQ(driver->countWrites(), 1) << "the next write waits behind it";
      driver->reportWriteComplete(true);
      m->processPendingWork();
      // Just one acknowledgement, that of JOB: NEXT would be answered only at its own completion.
      EXPECT_EQ(take(), std::vector<Reply>({WriteAck(a, 0, kWriteOk)}));
    } else {
      EXPECT_EQ(take(), c.replies(a));
      EXPECT_EQ(driver->withdrawals(), 1);
      // The next write starts at once.
      m->processPendingWork();
      EXPECT_EQ(driver->countWrites(), 2);
    }
    drop(m);
    TVK::Configuration::GetSingleton()->clear();
  }
}

// An unsent write is not refused because the device is offline; it stays queued until its delivery
// time-out is over, and only then gets -5, a code distinct from the -1 of a failed or cancelled
// write.
TEST_F(WriteTest, AQueuedWritePastItsDeadlineIsRefusedWithMinusFive) {
  Device* d = addDevice("BTP", 1);
  DeviceManager* m = manage(d);
  ClientSession* a = opened(m);
  driverOf(d)->reportStatus(DeviceListenerInterface::OFFLINE);
  m->processPendingWork();
  take();
  write(m, a, "DATA", 10000);
  m->processPendingWork();
  EXPECT_TRUE(log.has(TVK::kLogDebug, "[BTP1] BTP1 - Device is not online"));
  EXPECT_TRUE(take().empty());
  // Exactly the delivery time-out: the write expires on reaching it, not one millisecond later.
  advance(10000);
  m->processPendingWork();
  EXPECT_EQ(take(), std::vector<Reply>({WriteAck(a, -5, "Pending write request timed out")}));
  EXPECT_TRUE(log.hasPrefix(TVK::kLogInfo, "[BTP1] Discarding timed out request [cmd:WRITE, owner:" +
                                               a->getName().str() + ", acknowledged=No, remaining-timeout="));
  EXPECT_EQ(m->countPendingWrites(a), 0);
}

// The device is bidirectional, so CURRENT stays current while it waits for an answer and the three
// later writes remain in the queue.
TEST_F(WriteTest, FlushCancelsTheSessionsQueuedWritesButNotTheCurrentOne) {
  Device* d = addDevice("BTP", 1, [](Device& dev) {
    dev.setSharable(true);
    dev.setBidirectional(true);
  });
  DeviceManager* m = manage(d);
  ClientSession* a = opened(m);
  ClientSession* b = opened(m);
  write(m, a, "CURRENT");
  m->processPendingWork();
  write(m, a, "Q1");
  write(m, b, "QB");
  write(m, a, "Q2");
  take();
  // Q1 and Q2. Neither CURRENT, which the driver already has, nor the other session's QB is
  // counted.
  EXPECT_EQ(m->countPendingWrites(a), 2);
  EXPECT_TRUE(log.has(TVK::kLogDebug, "[BTP1] Found 2 pending writes for " + a->getName().str()));
  EXPECT_TRUE(m->flushPendingWrites(a));
  // The cancellations are answered inside the flush call, with no processing round in between, one
  // reply for each write.
  EXPECT_EQ(take(), std::vector<Reply>({WriteAck(a, -1, "Pending write request has been canceled"),
                                        WriteAck(a, -1, "Pending write request has been canceled")}));
  EXPECT_TRUE(log.has(TVK::kLogInfo, "[BTP1] New FLUSH_WRITE request from " + a->getName().str()));
  EXPECT_EQ(log.count(TVK::kLogDebug, "[BTP1] A pending write has been canceled"), 2);
  // The result says whether anything was cancelled, so a repeated flush returns false.
  EXPECT_FALSE(m->flushPendingWrites(a));
  EXPECT_EQ(m->countPendingWrites(b), 1);
  // The current write still gets its answer.
  driverOf(d)->reportInput("ANSWER");
  m->processPendingWork();
  // The answer ends CURRENT even though no completion was reported, and QB, untouched by the
  // flush, starts in the same round.
  EXPECT_EQ(take(), std::vector<Reply>({InputData(a, "ANSWER"), WriteAck(b, 0, kWriteOk)}));
}

// One state in which a write must not start, with the debug lines that explain it. Where two
// conditions fail, both lines are expected, so the check may not stop at the first failure.
struct PreconditionCase {
  const char* name;
  bool ongoingWrite;
  int status;
  uint64_t minInterval;
  std::vector<std::string> debugLines;
};

TEST_F(WriteTest, AWriteStartsOnlyWhenEveryPreconditionHolds) {
  const PreconditionCase cases[] = {
      {"an on-going write", true, ONLINE, 0, {"BTP1 - There is already an on-going write"}},
      {"not online", false, OFFLINE, 0, {"BTP1 - Device is not online"}},
      {"switched off", false, SWITCHED_OFF, 0, {"BTP1 - Device is not online"}},
      {"interval", false, ONLINE, 60000, {"BTP1 - Min command interval not respected"}},
      {"on-going write while offline", true, OFFLINE, 0,
       {"BTP1 - There is already an on-going write", "BTP1 - Device is not online"}},
      {"not online within the interval", false, OFFLINE, 60000,
       {"BTP1 - Device is not online", "BTP1 - Min command interval not respected"}},
  };
  for (const PreconditionCase& c : cases) {
    SCOPED_TRACE(c.name);
    Device* d = addDevice("BTP", 1, [&](Device& dev) {
      dev.setBidirectional(true);
      dev.setMinCommandsInterval(static_cast<int64_t>(c.minInterval));
    });
    DeviceManager* m = manage(d);
    ScriptedDriver* driver = driverOf(d);
    ClientSession* a = opened(m);
    // The interval rows need no earlier write: the minimum interval holds back even the first
    // write to a newly managed device.
    if (c.ongoingWrite) {
      // Bidirectional: it stays current until its answer.
      write(m, a, "FIRST");
      m->processPendingWork();
      driver->reportWriteComplete(true);
      m->processPendingWork();
    }
    if (c.status != ONLINE) {
      driver->reportStatus(static_cast<ScriptedDriver::Status_t>(c.status));
      m->processPendingWork();
    }
    int writesBefore = driver->countWrites();
    // Setting up the case may already have logged the same lines, so only those caused by SECOND
    // are kept for the check.
    log.clear();
    write(m, a, "SECOND");
    m->processPendingWork();
    // Compared with the count before, which is 1 where FIRST was sent and 0 otherwise.
    EXPECT_EQ(driver->countWrites(), writesBefore);
    for (const std::string& line : c.debugLines) EXPECT_TRUE(log.has(TVK::kLogDebug, "[BTP1] " + line)) << line;
    drop(m);
    TVK::Configuration::GetSingleton()->clear();
  }
}

TEST_F(WriteTest, MinimumIntervalSpacesWrites) {
  Device* d = addDevice("BTP", 1, [](Device& dev) { dev.setMinCommandsInterval(5000); });
  DeviceManager* m = manage(d);
  ScriptedDriver* driver = driverOf(d);
  ClientSession* a = opened(m);
  // Lets the interval that applies from the outset run out; otherwise ONE itself would be held
  // back.
  advance(5000);
  write(m, a, "ONE");
  write(m, a, "TWO");
  m->processPendingWork();
  EXPECT_EQ(driver->countWrites(), 1);
  driver->reportWriteComplete(true);
  m->processPendingWork();
  // ONE is finished, so from here on the interval alone keeps TWO waiting.
  EXPECT_EQ(driver->countWrites(), 1);
  advance(4000);
  m->processPendingWork();
  EXPECT_EQ(driver->countWrites(), 1);
  // The clock stood still between the start and the completion of ONE, so 4000 + 1000 is exactly
  // 5000 from either, and reaching the interval is enough.
  advance(1000);
  m->processPendingWork();
  ASSERT_EQ(driver->countWrites(), 2);
  EXPECT_EQ(driver->writes()[1].data, "TWO");
}

// The response time-out of 10000 is longer than the device's 2000, so the manager stops waiting at
// 2000. The cap applies to the manager's own deadline only, not to the value handed to the driver.
TEST_F(WriteTest, MaximumPrintDurationCapsTheWriteDeadline) {
  Device* d = addDevice("BTP", 1, [](Device& dev) {
    dev.setBidirectional(true);
    dev.setMaxPrintDuration(2000);
  });
  DeviceManager* m = manage(d);
  ScriptedDriver* driver = driverOf(d);
  ClientSession* a = opened(m);
  write(m, a, "ONE", 60000, 10000);
  write(m, a, "TWO", 60000, 10000);
  m->processPendingWork();
  EXPECT_TRUE(log.has(TVK::kLogInfo, "[BTP1] Write duration is too big, using device max print duration (2000ms) instead."));
  EXPECT_TRUE(log.has(TVK::kLogDebug, "[BTP1] Current write deadline set to 2000ms from now."));
  EXPECT_EQ(driver->writes()[0].timeout, 10000u) << "the driver gets the response time-out itself";
  // The completion does not free the device, as a bidirectional write still waits for its answer.
  driver->reportWriteComplete(true);
  advance(1500);
  m->processPendingWork();
  EXPECT_EQ(driver->countWrites(), 1);
  // 1500 + 500 reaches 2000 counted from the start of the write. The completion was processed at
  // 1500 and did not restart the deadline.
  advance(500);
  m->processPendingWork();
  EXPECT_TRUE(log.hasPrefix(TVK::kLogInfo, "[BTP1] The following request has timeouted (response timeout)[cmd:WRITE, owner:" +
                                               a->getName().str() + ", acknowledged=Yes"));
  EXPECT_EQ(driver->countWrites(), 2);
  EXPECT_EQ(take(), std::vector<Reply>({WriteAck(a, 0, kWriteOk), WriteAck(a, 0, kWriteOk)}))
      << "no reply for the response time-out";
}

TEST_F(WriteTest, ARefusedWriteIsAnsweredMinusOneAndTheNextStartsInTheSameRound) {
  Device* d = addDevice("BTP", 1, [](Device& dev) { dev.setSharable(true); });
  DeviceManager* m = manage(d);
  ScriptedDriver* driver = driverOf(d);
  ClientSession* a = opened(m);
  ClientSession* b = opened(m);
  // The hook runs during a write and makes later ones succeed. The first call still returns the
  // false set on the next line, so exactly one write is refused.
  driver->setOnWrite([](ScriptedDriver& self) { self.setWriteResult(true); });
  driver->setWriteResult(false);
  write(m, a, "REFUSED");
  write(m, b, "ACCEPTED");
  m->processPendingWork();
  EXPECT_EQ(take(), std::vector<Reply>({WriteAck(a, -1, "Write request failed"), WriteAck(b, 0, kWriteOk)}));
  EXPECT_TRUE(log.has(TVK::kLogWarning, "[BTP1] Write failed unexpectedly, check that device BTP1 is ready and retry "
                                        "again. If the problem persists restart TARVIK."));
  // The refused write had already acquired the driver, which must be released for the next one to
  // start.
  EXPECT_EQ(driver->releaseCalls(), 1);
  // The refused call counts as well.
  EXPECT_EQ(driver->countWrites(), 2);
}

// Failing to acquire the driver is not a refusal: the client hears nothing and the write is tried
// again later. Meanwhile a write queued behind it may overtake it.
TEST_F(WriteTest, AWriteMutexRefusalKeepsTheWriteQueued) {
  Device* d = addDevice("BTP", 1, [](Device& dev) { dev.setSharable(true); });
  DeviceManager* m = manage(d);
  ScriptedDriver* driver = driverOf(d);
  ClientSession* a = opened(m);
  ClientSession* b = opened(m);
  // Scripts only the first attempt to fail; the later ones succeed, which is why SECOND gets
  // through in the same round.
  driver->setAcquireResults({false});
  write(m, a, "FIRST");
  write(m, b, "SECOND");
  m->processPendingWork();
  EXPECT_TRUE(log.has(TVK::kLogDebug, "[BTP1] BTP1 - Device not ready for write yet, write mutex not aquired"));
  EXPECT_EQ(take(), std::vector<Reply>({WriteAck(b, 0, kWriteOk)}));
  // Nothing was acquired for FIRST, so there is nothing to give back.
  EXPECT_EQ(driver->releaseCalls(), 0);
  // Ends SECOND, after which FIRST gets its turn and its acknowledgement.
  driver->reportWriteComplete(true);
  m->processPendingWork();
  EXPECT_EQ(take(), std::vector<Reply>({WriteAck(a, 0, kWriteOk)}));
}

TEST_F(WriteTest, TheDriverGetsTheRequestAsSent) {
  Device* d = addDevice("BTP", 1);
  DeviceManager* m = manage(d);
  ClientSession* a = opened(m);
  // A control byte and a byte above ASCII show that the data reaches the driver unchanged, while
  // the log writes them as \x{01} and \x{FF}.
  TVK::SmartBuffer data(std::string("AB\x01\xff", 4));
  TVK::Properties props;
  props.addProperty("copies", "2");
  m->write(a, data, 60000, 7000, "ID7", "Boarding pass", false, props);
  EXPECT_EQ(data.getLength(), 0u) << "the bytes are taken over";
  m->processPendingWork();
  ASSERT_EQ(driverOf(d)->countWrites(), 1);
  ScriptedDriver::WriteCall call = driverOf(d)->writes()[0];
  EXPECT_EQ(call.data, std::string("AB\x01\xff", 4));
  // The response time-out, not the 60000 ms of delivery, which matter only while the write is
  // queued.
  EXPECT_EQ(call.timeout, 7000u);
  EXPECT_EQ(call.jobId, "ID7");
  EXPECT_EQ(call.jobName, "Boarding pass");
  EXPECT_EQ(call.properties, (std::map<std::string, std::string>{{"copies", "2"}}));
  EXPECT_TRUE(log.has(TVK::kLogInfo, "[BTP1] New WRITE request from " + a->getName().str() +
                                         ": job=ID7 - Boarding pass, delivery-timeout=60000ms, "
                                         "response-timeout=7000ms, \ndata=AB\\x{01}\\x{FF}"));
  EXPECT_TRUE(log.hasPrefix(TVK::kLogInfo, "[BTP1] Processing request [cmd:WRITE, owner:" + a->getName().str() +
                                               ", acknowledged=No, remaining-timeout="));
  // The remaining time in the middle of this line depends on the clock, so the parts before and
  // after it are checked separately.
  std::string processing = log.find(TVK::kLogInfo, "[BTP1] Processing request [cmd:WRITE");
  EXPECT_NE(processing.find(", job:ID7-Boarding pass, response-timeout:7000ms, length:4, data:AB\\x{01}\\x{FF}]"),
            std::string::npos)
      << processing;
}

// How a write ends and what that means for the queue. The status picks the warning after a
// failure, a null warning means that none is checked, and staysCurrent tells whether the write
// goes on blocking the next one.
struct CompletionCase {
  const char* name;
  bool bidirectional;
  bool expectResponse;
  bool ok;
  int statusAtFailure;
  const char* warning;
  bool staysCurrent;
};

TEST_F(WriteTest, WriteCompletion) {
  const CompletionCase cases[] = {
      {"plain success finishes", false, false, true, ONLINE, nullptr, false},
      {"bidirectional waits for the answer", true, false, true, ONLINE, nullptr, true},
      {"expect-response waits for the answer", false, true, true, ONLINE, nullptr, true},
      {"failure while offline", false, false, false, OFFLINE,
       "[BTP1] Write request failed, please put the device ONLINE and try again.", false},
      {"failure while switched off", false, false, false, SWITCHED_OFF,
       "[BTP1] Write request failed, please switch the device ON and try again.", false},
      {"failure while online", false, false, false, ONLINE,
       "[BTP1] Write request failed, please switch the device OFF and ON, and try again.", false},
      {"failure of a bidirectional write finishes it", true, false, false, DISCONNECTED,
       "[BTP1] Write request failed, please switch the device OFF and ON, and try again.", false},
  };
  for (const CompletionCase& c : cases) {
    SCOPED_TRACE(c.name);
    Device* d = addDevice("BTP", 1, [&](Device& dev) { dev.setBidirectional(c.bidirectional); });
    DeviceManager* m = manage(d);
    ScriptedDriver* driver = driverOf(d);
    ClientSession* a = opened(m);
    // The expect-response argument does for this single write what the bidirectional setting does
    // for every write of a device.
    write(m, a, "ONE", 60000, 5000, c.expectResponse);
    write(m, a, "TWO");
    m->processPendingWork();
    take();
    log.clear();
    // Set before the failure is reported, as the advice in the warning depends on it: OFFLINE asks
    // to put the device online, SWITCHED_OFF to switch it on, and ONLINE or DISCONNECTED to switch
    // it off and on.
    driver->setStatus(static_cast<ScriptedDriver::Status_t>(c.statusAtFailure));
    driver->reportWriteComplete(c.ok);
    m->processPendingWork();
    if (c.ok) {
      EXPECT_TRUE(log.has(TVK::kLogInfo, "[BTP1] Command has been sent to physical device successfully."));
    }
    if (c.warning != nullptr) {
      EXPECT_TRUE(log.has(TVK::kLogWarning, c.warning)) << log.dump();
    }
    bool secondStarted = driver->countWrites() == 2;
    bool online = c.ok || c.statusAtFailure == ONLINE;
    // TWO needs both a finished first write and an online device. After a failure while offline
    // ONE is finished, yet TWO stays queued.
    EXPECT_EQ(secondStarted, !c.staysCurrent && online);
    // The writer of the first heard at its start; only the second may answer.
    std::vector<Reply> acks;
    // Other kinds of reply, such as status messages, are left out, since only acknowledgements
    // matter here.
    for (const Reply& r : take()) {
      if (r.kind == Reply::WRITE_ACK) acks.push_back(r);
    }
    EXPECT_EQ(acks, secondStarted ? std::vector<Reply>({WriteAck(a, 0, kWriteOk)}) : std::vector<Reply>());
    drop(m);
    TVK::Configuration::GetSingleton()->clear();
  }
}

// The answer follows the write that is current, not the lock or the queue: c has given up its lock
// and b has a write waiting when the data for c comes in.
TEST_F(WriteTest, TheAnswerGoesToTheWriterOnly) {
  Device* d = addDevice("BTP", 1, [](Device& dev) {
    dev.setBidirectional(true);
    dev.setSharable(true);
  });
  DeviceManager* m = manage(d);
  ScriptedDriver* driver = driverOf(d);
  ClientSession* a = opened(m);
  ClientSession* b = opened(m);
  ClientSession* c = opened(m);
  m->lock(c, 0, true);
  write(m, c, "C");
  m->processPendingWork();
  m->unlock(c);
  write(m, b, "B");
  // Completes C only; being bidirectional it stays current, so B cannot start before the input
  // arrives.
  driver->reportWriteComplete(true);
  m->processPendingWork();
  driver->reportInput("FOR C");
  m->processPendingWork();
  EXPECT_TRUE(log.has(TVK::kLogDebug, "[BTP1] Received ongoing write response."));
  // This one is for B, which started in the round that delivered the answer to C.
  driver->reportWriteComplete(true);
  m->processPendingWork();
  driver->reportInput("FOR B");
  m->processPendingWork();
  std::vector<Reply> inputs;
  for (const Reply& r : take())
    if (r.kind == Reply::INPUT_DATA) inputs.push_back(r);
  EXPECT_EQ(inputs, std::vector<Reply>({InputData(c, "FOR C"), InputData(b, "FOR B")}));
  (void)a;
}

// Both writes were acknowledged when they started, so when the wait for an answer runs out there
// is no reply left to give; the time-out merely makes room for the next write.
TEST_F(WriteTest, ResponseTimeoutEndsAWaitingWriteWithoutAReply) {
  Device* d = addDevice("BTP", 1, [](Device& dev) { dev.setBidirectional(true); });
  DeviceManager* m = manage(d);
  ScriptedDriver* driver = driverOf(d);
  ClientSession* a = opened(m);
  write(m, a, "ONE", 60000, 3000);
  write(m, a, "TWO", 60000, 3000);
  m->processPendingWork();
  driver->reportWriteComplete(true);
  m->processPendingWork();
  advance(2500);
  m->processPendingWork();
  EXPECT_EQ(driver->countWrites(), 1);
  // 2500 + 500 is exactly the 3000 of the response time-out, and TWO starts in the same round.
  advance(500);
  m->processPendingWork();
  EXPECT_EQ(driver->countWrites(), 2);
  EXPECT_EQ(take(), std::vector<Reply>({WriteAck(a, 0, kWriteOk), WriteAck(a, 0, kWriteOk)}));
  // A late answer to the first goes to the second, the current write.
  driver->reportInput("LATE");
  m->processPendingWork();
  EXPECT_EQ(take(), std::vector<Reply>({InputData(a, "LATE")}));
}

TEST_F(WriteTest, AWriteCompleteWithoutAWriteIsOutOfContext) {
  SharedPortState port;
  port.onGoingWrite = true;
  // Entered under the device's name before the device is managed, with the port marked as writing
  // although this manager never started a write.
  ScriptedDriver::SharedPorts()["BTP1"] = &port;
  Device* d = addDevice("BTP", 1, nullptr, "COM1");
  DeviceManager* m = manage(d);
  driverOf(d)->reportWriteComplete(false);
  m->processPendingWork();
  EXPECT_TRUE(log.has(TVK::kLogWarning, "[BTP1] Received out of context write-complete notification [false]."));
  // Even a completion that matches no write clears the port's mark, so a stray notification cannot
  // leave it set.
  EXPECT_FALSE(port.onGoingWrite.load());
}

TEST_F(WriteTest, WithoutADriverWritesOnlyExpire) {
  ScriptedDriver::WithoutDriver().insert("BTP1");
  Device* d = addDevice("BTP", 1);
  DeviceManager* m = manage(d);
  // A plain new session instead of an opened one, since there is no driver that could open the
  // device.
  ClientSession* a = newSession();
  write(m, a, "X", 10000);
  m->processPendingWork();
  EXPECT_TRUE(log.has(TVK::kLogDebug, "[BTP1] Device driver of BTP1 is null"));
  // With no driver the write can never start, so its delivery time-out is what finally gets the
  // client an answer.
  advance(10000);
  m->processPendingWork();
  EXPECT_EQ(take(), std::vector<Reply>({WriteAck(a, -5, "Pending write request timed out")}));
}

TEST_F(WriteTest, TheServicesOwnCommandRunsWithoutReplies) {
  Device* d = addDevice("BTP", 1);
  DeviceManager* m = manage(d);
  TVK::SmartBuffer ps("PS");
  TVK::Properties none;
  // A null session marks a command of the service itself: it is logged as coming from NONE and has
  // nobody to reply to.
  m->write(nullptr, ps, 2000, 2000, "", "", false, none);
  EXPECT_TRUE(log.has(TVK::kLogInfo, "[BTP1] New WRITE request from NONE: job= - , delivery-timeout=2000ms, "
                                     "response-timeout=2000ms, \ndata=PS"));
  ClientSession* a = opened(m);
  write(m, a, "CLIENT");
  m->processPendingWork();
  ASSERT_EQ(driverOf(d)->countWrites(), 1);
  EXPECT_EQ(driverOf(d)->writes()[0].data, "PS");
  // PS was accepted without an acknowledgement, and CLIENT, queued behind it, has not started yet.
  EXPECT_TRUE(take().empty());
  driverOf(d)->reportWriteComplete(true);
  m->processPendingWork();
  EXPECT_EQ(take(), std::vector<Reply>({WriteAck(a, 0, kWriteOk)}));

  // Unwritten, it expires silently.
  driverOf(d)->reportStatus(DeviceListenerInterface::OFFLINE);
  m->processPendingWork();
  TVK::SmartBuffer ps2("PS");
  m->write(nullptr, ps2, 2000, 2000, "", "", false, none);
  advance(2000);
  m->processPendingWork();
  // Status messages to the open client are allowed here; only an acknowledgement would be wrong,
  // as the expired command has no writer.
  for (const Reply& r : take()) EXPECT_NE(r.kind, Reply::WRITE_ACK) << r;
}

}  // namespace
}  // namespace devmgrtest
