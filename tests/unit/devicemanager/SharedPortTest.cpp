// Two devices on one serial port.
#include <thread>

#include "DeviceManagerFixture.h"

namespace devmgrtest {
namespace {

// Runs two managers whose drivers share one SharedPortState and checks when each may start a
// write. A queued write starts in its manager's processPendingWork() and marks the port busy, and
// the driver's reports take effect in a later round of that manager. The tests therefore call the
// rounds by hand, one manager at a time, and look at _port and the drivers' records in between.
class SharedPortTest : public DeviceManagerTest {
 protected:
  void SetUp() override {
    DeviceManagerTest::SetUp();
    // Both names are entered before the managers are created, so the shared state is there when
    // the drivers need it.
    ScriptedDriver::SharedPorts()["BTP1"] = &_port;
    ScriptedDriver::SharedPorts()["BTP2"] = &_port;
    _d1 = addDevice("BTP", 1, nullptr, "COM1");
    _d2 = addDevice("BTP", 2, nullptr, "COM1");
    _m1 = manage(_d1);
    _m2 = manage(_d2);
    _a = opened(_m1);
    _b = opened(_m2);
  }

  SharedPortState _port;
  Device* _d1;
  Device* _d2;
  DeviceManager* _m1;
  DeviceManager* _m2;
  ClientSession* _a;
  ClientSession* _b;
};

TEST_F(SharedPortTest, TheWriteThatExpiresFirstGoesFirst) {
  write(_m1, _a, "ONE", 50000);
  write(_m2, _b, "TWO", 20000);
  // ONE expires after 50000 ms and TWO after 20000, so BTP1 must leave the free port alone
  // although its round comes first.
  _m1->processPendingWork();
  EXPECT_EQ(driverOf(_d1)->countWrites(), 0) << "BTP2's waiting write expires first";
  _m2->processPendingWork();
  EXPECT_EQ(driverOf(_d2)->countWrites(), 1);
  EXPECT_EQ(driverOf(_d2)->sharingMarks(), std::vector<bool>({true}));
  EXPECT_TRUE(_port.onGoingWrite.load());
  _m1->processPendingWork();
  EXPECT_EQ(driverOf(_d1)->countWrites(), 0) << "the port is busy";

  driverOf(_d2)->reportWriteComplete(true);
  _m2->processPendingWork();
  EXPECT_FALSE(_port.onGoingWrite.load());
  _m1->processPendingWork();
  EXPECT_EQ(driverOf(_d1)->countWrites(), 1);
  EXPECT_EQ(take(), std::vector<Reply>({WriteAck(_b, 0, kWriteOk), WriteAck(_a, 0, kWriteOk)}));
}

TEST_F(SharedPortTest, OnlyQueuedWritesOfDevicesOnTheSamePortCount) {
  ScriptedDriver::SharedPorts()["BTP3"] = &_port;
  // BTP3 shares the state object but sits on COM2. Its write expires after 1000 ms, before ONE at
  // 50000, so ONE going out shows that queues on another port name are not compared.
  Device* d3 = addDevice("BTP", 3, nullptr, "COM2");
  DeviceManager* m3 = manage(d3);
  write(m3, opened(m3), "ELSEWHERE", 1000);
  _m2->lock(_b, 60000, false);  // locks do not count
  write(_m1, _a, "ONE", 50000);
  _m1->processPendingWork();
  EXPECT_EQ(driverOf(_d1)->countWrites(), 1);
}

TEST_F(SharedPortTest, TheReplyWaitKeepsThePortUntilTheAnswer) {
  write(_m1, _a, "QUERY", 60000, 5000, true);
  _m1->processPendingWork();
  _port.waitingForReply = true;
  driverOf(_d1)->reportWriteComplete(true);
  _m1->processPendingWork();
  EXPECT_TRUE(_port.onGoingWrite.load()) << "completion while waiting for the reply keeps the port";
  write(_m2, _b, "OTHER");
  _m2->processPendingWork();
  EXPECT_EQ(driverOf(_d2)->countWrites(), 0);
  driverOf(_d1)->reportInput("REPLY");
  _m1->processPendingWork();
  EXPECT_FALSE(_port.onGoingWrite.load());
  _port.waitingForReply = false;
  _m2->processPendingWork();
  EXPECT_EQ(driverOf(_d2)->countWrites(), 1);
}

TEST_F(SharedPortTest, APlainWriteFreesThePortWhenItFinishes) {
  write(_m1, _a, "PRINT");
  _m1->processPendingWork();
  // The flag is set as in the test above, yet this write gives the port back on completion: the
  // flag alone does not keep it.
  _port.waitingForReply = true;
  driverOf(_d1)->reportWriteComplete(true);
  _m1->processPendingWork();
  EXPECT_FALSE(_port.onGoingWrite.load());
}

TEST_F(SharedPortTest, ARefusedWriteFreesThePort) {
  driverOf(_d1)->setWriteResult(false);
  write(_m1, _a, "ONE");
  _m1->processPendingWork();
  EXPECT_EQ(driverOf(_d1)->sharingMarks(), std::vector<bool>({true, false}));
  EXPECT_FALSE(_port.onGoingWrite.load());
}

TEST_F(SharedPortTest, TheCheckReadsOtherManagersWhileTheirQueuesChange) {
  // BTP2's queue changes on another thread while BTP1's rounds read what it
  // publishes; run under ThreadSanitizer this shows the read is safe.
  _port.onGoingWrite = false;
  driverOf(_d2)->setStatus(DeviceListenerInterface::OFFLINE);
  Recorder::SetKeep(false);
  std::atomic<bool> stop(false);
  std::thread other([&] {
    while (!stop.load()) {
      write(_m2, _b, "TWO", 20000);
      _m2->processPendingWork();
      _m2->flushPendingWrites(_b);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    write(_m1, _a, "ONE", 50000);
    _m1->processPendingWork();
    // The count covers the whole test, so from the first accepted write on, every pass reports a
    // completion.
    if (driverOf(_d1)->countWrites() > 0) {
      driverOf(_d1)->reportWriteComplete(true);
      _m1->processPendingWork();
    }
  }
  stop = true;
  other.join();
  Recorder::SetKeep(true);
  EXPECT_GT(driverOf(_d1)->countWrites(), 0);
}

}  // namespace
}  // namespace devmgrtest
