// Physical status fan-out, the delayed OFFLINE and power-off during a write.
#include "DeviceManagerFixture.h"

namespace devmgrtest {
namespace {

using StatusTest = DeviceManagerTest;

// One step of a status scenario.
struct Step {
  // The kind decides how value is read; COMPLETE_WRITE ignores it, so the 1 in the table has no
  // effect.
  enum Kind_t { REPORT, ADVANCE, START_WRITE, COMPLETE_WRITE } kind;
  int value;  // status, milliseconds, or write response time-out
};

// A row of the FanOut table. It lists each forwarded status once, and the test turns that into one
// reply per session.
struct StatusCase {
  const char* name;
  std::vector<Step> steps;
  std::vector<int> forwarded;  // statuses both sessions receive, in order
};

// Plays each row on a device of its own with two open sessions and compares the physical statuses
// they receive. In the row with the passed deadline, a write with response time-out 10000 starts,
// OFFLINE arrives and is held, the clock moves on by 10001 ms, and the next round sends it.
TEST_F(StatusTest, FanOut) {
  const Step::Kind_t R = Step::REPORT, A = Step::ADVANCE, W = Step::START_WRITE, C = Step::COMPLETE_WRITE;
  const std::vector<StatusCase> cases = {
      {"ONLINE goes to every client", {{R, ONLINE}}, {ONLINE}},
      {"SWITCHED-OFF goes to every client", {{R, SWITCHED_OFF}}, {SWITCHED_OFF}},
      {"DISCONNECTED is never forwarded", {{R, DISCONNECTED}, {A, 60000}}, {}},
      {"OFFLINE outside a write goes at once", {{R, OFFLINE}}, {OFFLINE}},
      {"OFFLINE during a write waits for the write deadline", {{W, 10000}, {R, OFFLINE}}, {}},
      {"a delayed OFFLINE goes when the deadline passes", {{W, 10000}, {R, OFFLINE}, {A, 10001}}, {OFFLINE}},
      {"ONLINE cancels a delayed OFFLINE and itself", {{W, 10000}, {R, OFFLINE}, {R, ONLINE}, {A, 20000}}, {}},
      {"a later OFFLINE after the cancel is delayed again",
       {{W, 10000}, {R, OFFLINE}, {R, ONLINE}, {R, OFFLINE}, {A, 10001}},
       {OFFLINE}},
      {"SWITCHED-OFF while an OFFLINE is delayed goes at once and cancels it",
       {{W, 10000}, {R, OFFLINE}, {R, SWITCHED_OFF}, {A, 20000}},
       {SWITCHED_OFF}},
      {"a finished write keeps its deadline for OFFLINE", {{W, 10000}, {C, 1}, {R, OFFLINE}}, {}},
      {"ONLINE after a finished write resets the deadline", {{W, 10000}, {C, 1}, {R, ONLINE}, {R, OFFLINE}},
       {ONLINE, OFFLINE}},
  };
  // Each row takes the next index, so the devices are named BTP1 to BTP11 and no name comes up
  // twice.
  unsigned short index = 1;
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.name);
    Device* d = addDevice("BTP", index++, [](Device& dev) { dev.setSharable(true); });
    DeviceManager* m = manage(d);
    ScriptedDriver* driver = driverOf(d);
    ClientSession* a = opened(m);
    ClientSession* b = opened(m);
    for (const Step& s : c.steps) {
      switch (s.kind) {
        case Step::REPORT: driver->reportStatus(static_cast<ScriptedDriver::Status_t>(s.value)); break;
        case Step::ADVANCE: advance(s.value); break;
        case Step::START_WRITE: write(m, a, "X", 60000, s.value); break;
        case Step::COMPLETE_WRITE: driver->reportWriteComplete(true); break;
      }
      // A round follows each step, so one event is dealt with before the next arrives. It is
      // needed after ADVANCE too, since moving the clock alone sends nothing.
      m->processPendingWork();
    }
    std::vector<Reply> expected;
    // The sessions are served in the order they were opened: {ONLINE, OFFLINE} becomes ONLINE to
    // a, ONLINE to b, OFFLINE to a, OFFLINE to b.
    for (int status : c.forwarded) {
      expected.push_back(PhysicalStatus(a, status));
      expected.push_back(PhysicalStatus(b, status));
    }
    std::vector<Reply> got;
    // Rows with a write also bring its acknowledgement, which is not part of the expectation.
    for (const Reply& r : take())
      if (r.kind == Reply::PHYSICAL_STATUS) got.push_back(r);
    EXPECT_EQ(got, expected);
    drop(m);
  }
}

TEST_F(StatusTest, LogLines) {
  Device* d = addDevice("BTP", 1);
  DeviceManager* m = manage(d);
  ScriptedDriver* driver = driverOf(d);
  driver->reportStatus(DeviceListenerInterface::OFFLINE);
  // Looked up before any round has run: the notification itself writes this line, while the change
  // is worked on in processPendingWork().
  EXPECT_TRUE(log.has(TVK::kLogDebug, "[BTP1] Received status change notification"));
  m->processPendingWork();
  EXPECT_TRUE(log.has(TVK::kLogInfo, "[BTP1] Physical status has changed to OFFLINE"));
  EXPECT_TRUE(log.has(TVK::kLogDebug, "[BTP1] No clients for this device, discard status change event"));

  ClientSession* a = opened(m);
  driver->reportStatus(DeviceListenerInterface::DISCONNECTED);
  m->processPendingWork();
  EXPECT_TRUE(log.has(TVK::kLogDebug, "[BTP1] Device is disconnected, we don't forward this event to clients"));

  driver->reportStatus(DeviceListenerInterface::ONLINE);
  m->processPendingWork();
  EXPECT_TRUE(log.has(TVK::kLogDebug, "[BTP1] Multicast physical status ONLINE to all clients, if any."));

  write(m, a, "X", 60000, 10000);
  m->processPendingWork();
  driver->reportStatus(DeviceListenerInterface::OFFLINE);
  m->processPendingWork();
  // The remaining milliseconds stand in the middle of the line, so only its beginning and its end
  // are compared.
  std::string delayed = log.find(TVK::kLogDebug, "[BTP1] Received OFFLINE before write deadline, it will be forwarded in ");
  EXPECT_NE(delayed, "");
  EXPECT_NE(delayed.find("ms if no other change."), std::string::npos) << delayed;
  driver->reportStatus(DeviceListenerInterface::ONLINE);
  m->processPendingWork();
  EXPECT_TRUE(log.has(TVK::kLogDebug, "[BTP1] Received ONLINE while an OFFLINE is being delayed, we discard both."));

  // The ONLINE before was discarded together with the held OFFLINE and left the write deadline in
  // place, so this OFFLINE is held again until the clock passes it.
  driver->reportStatus(DeviceListenerInterface::OFFLINE);
  m->processPendingWork();
  advance(10001);
  m->processPendingWork();
  EXPECT_TRUE(log.has(TVK::kLogDebug, "[BTP1] Multicast pending OFFLINE since current write has timed out."));
}

// Completion alone leaves the deadline standing, as the FanOut row with a finished write shows; it
// takes a following status other than OFFLINE to reset it.
TEST_F(StatusTest, ANonOfflineStatusAfterAFinishedWriteResetsTheDeadline) {
  Device* d = addDevice("BTP", 1);
  DeviceManager* m = manage(d);
  ClientSession* a = opened(m);
  write(m, a, "X", 60000, 10000);
  m->processPendingWork();
  driverOf(d)->reportWriteComplete(true);
  m->processPendingWork();
  // Cleared so that the lines found below can only come from the ONLINE status.
  log.clear();
  driverOf(d)->reportStatus(DeviceListenerInterface::ONLINE);
  m->processPendingWork();
  EXPECT_TRUE(log.has(TVK::kLogInfo, "[BTP1] The last write has been completed, reseting write deadline."));
  EXPECT_TRUE(log.has(TVK::kLogDebug, "[BTP1] Current write deadline set to 0ms from now."));
}

TEST_F(StatusTest, PowerOffEndsTheWriteInProgress) {
  // Bidirectional, so FIRST stays the current write while its answer is awaited and SECOND stays
  // in the queue.
  Device* d = addDevice("BTP", 1, [](Device& dev) { dev.setBidirectional(true); });
  DeviceManager* m = manage(d);
  ScriptedDriver* driver = driverOf(d);
  ClientSession* a = opened(m);
  write(m, a, "FIRST");
  write(m, a, "SECOND");
  m->processPendingWork();
  EXPECT_EQ(take(), std::vector<Reply>({WriteAck(a, 0, kWriteOk)}));

  driver->reportStatus(DeviceListenerInterface::SWITCHED_OFF);
  m->processPendingWork();
  EXPECT_TRUE(log.has(TVK::kLogWarning, "[BTP1] Device has been powered off, ignore ongoing write."));
  // The writer already had its one reply when the write started.
  EXPECT_EQ(take(), std::vector<Reply>({PhysicalStatus(a, SWITCHED_OFF)}));
  // SECOND is not sent while the device is switched off.
  EXPECT_EQ(driver->countWrites(), 1);

  // The write is gone: once the device is back, the next one starts without
  // waiting for an answer to the first.
  driver->reportStatus(DeviceListenerInterface::ONLINE);
  m->processPendingWork();
  // A single round does both, in this order: it forwards ONLINE, then starts SECOND. FIRST has had
  // neither a completion nor an answer by then.
  EXPECT_EQ(take(), std::vector<Reply>({PhysicalStatus(a, ONLINE), WriteAck(a, 0, kWriteOk)}));
  ASSERT_EQ(driver->countWrites(), 2);
  EXPECT_EQ(driver->writes()[1].data, "SECOND");
  driver->reportInput("ANSWER");
  m->processPendingWork();
  EXPECT_EQ(take(), std::vector<Reply>({InputData(a, "ANSWER")}));
}

TEST_F(StatusTest, PowerOffOnASharedPortEndsTheSharedWriteWhileWaitingForReply) {
  SharedPortState port;
  ScriptedDriver::SharedPorts()["BTP1"] = &port;
  Device* d = addDevice("BTP", 1, [](Device& dev) { dev.setBidirectional(true); }, "COM1");
  DeviceManager* m = manage(d);
  ClientSession* a = opened(m);
  write(m, a, "X");
  m->processPendingWork();
  EXPECT_TRUE(port.onGoingWrite.load());
  // While a reply is awaited, a completed write may keep the port; a power-off frees it all the
  // same.
  port.waitingForReply = true;
  driverOf(d)->reportStatus(DeviceListenerInterface::SWITCHED_OFF);
  m->processPendingWork();
  EXPECT_FALSE(port.onGoingWrite.load());
}

}  // namespace
}  // namespace devmgrtest
