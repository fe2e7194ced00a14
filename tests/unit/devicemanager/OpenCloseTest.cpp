// Construction, opening and closing by sessions.
#include "DeviceManagerFixture.h"

namespace devmgrtest {
namespace {

using OpenTest = DeviceManagerTest;

// One open attempt: the state of the device, the kind of client, and the result expected from
// open(), where 0 means success.
struct OpenCase {
  const char* name;
  bool driver;
  int status;
  bool sharable;
  bool remotelyAccessible;
  bool localClient;
  bool alreadyOpen;  // another session has the device open
  int expected;
};

// Rows that break several rules at once pin the order of the checks: missing driver (502),
// disconnected (503), remote access (501), sharing (500). Reordering the checks in open() would
// change the results of the "beats" rows.
TEST_F(OpenTest, ResultsFollowTheRulesInOrder) {
  const OpenCase cases[] = {
      {"no driver", false, ONLINE, true, true, true, false, 502},
      {"no driver beats every other rule", false, DISCONNECTED, false, false, false, true, 502},
      {"disconnected", true, DISCONNECTED, true, true, true, false, 503},
      {"disconnected beats remote access", true, DISCONNECTED, false, false, false, true, 503},
      {"remote client, device not remotely accessible", true, ONLINE, true, false, false, false, 501},
      {"remote access beats sharing", true, ONLINE, false, false, false, true, 501},
      {"local client, device not remotely accessible", true, ONLINE, false, false, true, false, 0},
      {"remote client, remotely accessible", true, ONLINE, false, true, false, false, 0},
      {"second open of a non-sharable device", true, ONLINE, false, true, true, true, 500},
      {"second open of a sharable device", true, ONLINE, true, true, true, true, 0},
      {"offline devices open", true, OFFLINE, false, false, true, false, 0},
      {"switched-off devices open", true, SWITCHED_OFF, false, false, true, false, 0},
  };
  // The managers of earlier cases are not dropped within the loop, so each case needs a device
  // index and name of its own.
  unsigned short index = 1;
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = "BTP" + std::to_string(index);
    // The driver factory and the driver's constructor look these entries up by device name, so
    // they have to be in place before the manager creates the driver.
    if (!c.driver) ScriptedDriver::WithoutDriver().insert(name);
    ScriptedDriver::InitialStatus()[name] = static_cast<ScriptedDriver::Status_t>(c.status);
    Device* d = addDevice("BTP", index++, [&](Device& dev) {
      dev.setSharable(c.sharable);
      dev.setRemotelyAccessible(c.remotelyAccessible);
    });
    DeviceManager* m = manage(d);
    if (c.alreadyOpen) {
      // The first session gets in whatever the later rules say.
      ClientSession* first = newSession();
      // Without a driver, or when disconnected, the first open would be refused as well, so it is
      // skipped. The session under test then gets 502 or 503 either way.
      if (c.driver && c.status != DISCONNECTED) {
        // Opened as a local client, so that the remote access rule cannot refuse the session that
        // is only there to occupy the device.
        ASSERT_EQ(m->open(first, true), 0);
      }
    }
    ClientSession* s = newSession();
    EXPECT_EQ(m->open(s, c.localClient), c.expected);
    EXPECT_TRUE(log.has(TVK::kLogInfo, "[" + name + "] New OPEN request from " + s->getName().str() +
                                           ": local-client=" + (c.localClient ? "Yes" : "No")));
  }
  // Opening reports through its return value alone: no session has received a reply in any of the
  // cases.
  EXPECT_TRUE(take().empty());
}

TEST_F(OpenTest, DeviceWithoutPortGetsNoDriverAndRefusesEveryOpen) {
  Device* d = addDevice("BTP", 1, nullptr, "");
  DeviceManager* m = manage(d);
  EXPECT_TRUE(log.has(TVK::kLogWarning, "[BTP1] No driver created for BTP1: physical port is not configured!"));
  EXPECT_EQ(driverOf(d), nullptr);
  EXPECT_EQ(m->open(newSession(), true), 502);
  // There is no driver to ask, so the manager itself has to answer with DISCONNECTED.
  EXPECT_EQ(m->getPhysicalStatus(), DeviceListenerInterface::DISCONNECTED);
}

TEST_F(OpenTest, DriverIsOpenedAtConstructionAndClosedAndDeletedAtDestruction) {
  Device* d = addDevice("BTP", 1);
  DeviceManager* m = manage(d);
  ScriptedDriver* driver = driverOf(d);
  ASSERT_NE(driver, nullptr);
  EXPECT_TRUE(driver->isOpen());
  EXPECT_EQ(driver->listener(), m);
  EXPECT_EQ(m->getDevice(), d);
  // The driver goes with its manager, so the local pointer must not be used from here on. The
  // check asks for the driver by device instead.
  drop(m);
  EXPECT_EQ(driverOf(d), nullptr);
}

// An SDK whose open never returns: the manager is built at once, reads
// DISCONNECTED and refuses opens with 503 until the open has ended; a status
// the driver reports meanwhile is handled once the driver is in place; the
// other devices are served all along.
TEST_F(OpenTest, AnOpenThatHangsDelaysNeitherTheManagerNorOtherDevices) {
  Gate gate;
  ScriptedDriver::SetOpenGate("RFR1", &gate);
  Device* hung = addDevice("RFR", 1);
  Device* other = addDevice("BTP", 1);
  DeviceManager* m = new DeviceManager(hung);
  _managers.push_back(m);
  EXPECT_FALSE(m->waitForOpen(std::chrono::milliseconds(100)));
  EXPECT_EQ(m->getPhysicalStatus(), DeviceListenerInterface::DISCONNECTED);
  EXPECT_EQ(m->open(newSession(), true), 503);

  DeviceManager* served = manage(other);
  ClientSession* s = opened(served);
  write(served, s, "TICKET");
  served->processPendingWork();
  EXPECT_EQ(driverOf(other)->countWrites(), 1);

  // The driver exists and reports before its open has returned.
  ScriptedDriver* driver = driverOf(hung);
  ASSERT_NE(driver, nullptr);
  driver->reportStatus(DeviceListenerInterface::OFFLINE);
  m->processPendingWork();
  EXPECT_FALSE(log.has(TVK::kLogInfo, "[RFR1] Physical status has changed to OFFLINE"));

  gate.release();
  ASSERT_TRUE(m->waitForOpen(std::chrono::seconds(30)));
  m->processPendingWork();
  EXPECT_TRUE(log.has(TVK::kLogInfo, "[RFR1] Physical status has changed to OFFLINE"));
  EXPECT_EQ(m->open(newSession(), true), 0);
}

// The stop closes every device at once and waits for each until one
// deadline: a close that hangs, or a close that must wait for an open that
// hangs, is given up on there, and the driver is never closed while its
// open runs.
TEST_F(OpenTest, ACloseIsGivenUpOnAtItsDeadlineAndWaitsForTheOpen) {
  Gate openGate, closeGate;
  ScriptedDriver::SetOpenGate("RFR1", &openGate);
  ScriptedDriver::SetCloseGate("RFR2", &closeGate);
  Device* hungOpen = addDevice("RFR", 1);
  Device* hungClose = addDevice("RFR", 2);
  Device* fine = addDevice("BTP", 1);
  DeviceManager* opening = new DeviceManager(hungOpen);
  _managers.push_back(opening);
  DeviceManager* closing = manage(hungClose);
  DeviceManager* closes = manage(fine);

  for (DeviceManager* m : {opening, closing, closes}) m->beginClose();
  const auto deadline = TVK::BackgroundCall::Clock::now() + std::chrono::milliseconds(300);
  EXPECT_FALSE(opening->endClose(deadline));
  EXPECT_FALSE(closing->endClose(deadline));
  EXPECT_TRUE(closes->endClose(deadline));
  EXPECT_EQ(driverOf(fine), nullptr);
  ASSERT_NE(driverOf(hungOpen), nullptr);
  EXPECT_FALSE(driverOf(hungOpen)->isOpen());

  // Once the calls return, the closes end: the open first, then its close.
  openGate.release();
  closeGate.release();
  const auto later = TVK::BackgroundCall::Clock::now() + std::chrono::seconds(30);
  EXPECT_TRUE(opening->endClose(later));
  EXPECT_TRUE(closing->endClose(later));
  EXPECT_EQ(driverOf(hungOpen), nullptr);
  EXPECT_EQ(driverOf(hungClose), nullptr);
}

TEST_F(OpenTest, PhysicalStatusIsTheDriversStatus) {
  Device* d = addDevice("BTP", 1);
  DeviceManager* m = manage(d);
  EXPECT_EQ(m->getPhysicalStatus(), DeviceListenerInterface::ONLINE);
  driverOf(d)->reportStatus(DeviceListenerInterface::OFFLINE);
  // No round of processPendingWork is needed: the status comes from the driver at the moment of
  // the call, not from a handled notification.
  EXPECT_EQ(m->getPhysicalStatus(), DeviceListenerInterface::OFFLINE);
}

TEST_F(OpenTest, CloseFreesANonSharableDeviceAndStopsItsEvents) {
  Device* d = addDevice("BTP", 1);
  DeviceManager* m = manage(d);
  ClientSession* a = opened(m);
  ClientSession* b = newSession();
  EXPECT_EQ(m->open(b, true), 500);
  m->close(a);
  EXPECT_TRUE(log.has(TVK::kLogInfo, "[BTP1] New CLOSE request from " + a->getName().str()));
  EXPECT_EQ(m->open(b, true), 0);
  driverOf(d)->reportStatus(DeviceListenerInterface::SWITCHED_OFF);
  m->processPendingWork();
  // The exact comparison covers both halves of the rule: B, which has the device open now, gets
  // the event, and A gets nothing after its close.
  EXPECT_EQ(take(), std::vector<Reply>({PhysicalStatus(b, SWITCHED_OFF)}));
}

TEST_F(OpenTest, ClosingTheWritersSessionLetsTheWriteRunOnSilently) {
  Device* d = addDevice("BTP", 1, [](Device& dev) { dev.setBidirectional(true); });
  DeviceManager* m = manage(d);
  ClientSession* a = opened(m);
  write(m, a, "PRINT");
  m->processPendingWork();
  EXPECT_EQ(take(), std::vector<Reply>({WriteAck(a, 0, kWriteOk)}));
  // The write is still running in the driver here. Its completion and the device's answer arrive
  // later, when there is no session left to receive them.
  m->close(a);
  driverOf(d)->reportWriteComplete(true);
  driverOf(d)->reportInput("ANSWER");
  m->processPendingWork();
  EXPECT_TRUE(take().empty());
  EXPECT_TRUE(log.has(TVK::kLogWarning, "[BTP1] Client has crashed, discard device response"));
}

TEST_F(OpenTest, ASessionClosingWithRequestsLeftNeverHearsOfThemAgain) {
  // Sessions release their requests before closing; a manager must still not
  // keep pointers to a session that is going away.
  Device* d = addDevice("BTP", 1, [](Device& dev) { dev.setSharable(true); });
  DeviceManager* m = manage(d);
  ClientSession* a = opened(m);
  ClientSession* b = opened(m);
  m->lock(a, 0, true);
  m->lock(b, 60000, false);
  write(m, b, "B");
  take();
  // B leaves with a lock request and a write still queued. A's unlock afterwards clears the way,
  // so anything left of B would be served in the next round.
  m->close(b);
  m->unlock(a);
  m->processPendingWork();
  // Goes past the 60000 of B's lock request, so that a leftover request would show up as a
  // time-out reply as well.
  advance(61000);
  m->processPendingWork();
  std::vector<Reply> replies = take();
  for (const Reply& r : replies) EXPECT_NE(r.session, b->getId()) << r;
  EXPECT_FALSE(m->hasLock(b));
}

}  // namespace
}  // namespace devmgrtest
