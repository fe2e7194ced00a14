// Driver notifications: merged when not yet handled, never lost when they
// arrive while the worker handles the previous one.
#include <chrono>
#include <thread>

#include "DeviceManagerFixture.h"

namespace devmgrtest {
namespace {

using NotificationTest = DeviceManagerTest;

TEST_F(NotificationTest, UnhandledNotificationsOfAKindMergeIntoOne) {
  Device* d = addDevice("BTP", 1);
  DeviceManager* m = manage(d);
  ScriptedDriver* driver = driverOf(d);
  opened(m);
  driver->listener()->onWriteComplete();
  driver->listener()->onWriteComplete();
  EXPECT_TRUE(log.has(TVK::kLogWarning, "[BTP1] Previous write complete notification has been erased before it is processed"));
  EXPECT_EQ(log.count(TVK::kLogDebug, "[BTP1] Received write complete notification"), 2);
  driver->reportInput("ONE");
  driver->listener()->onInputData();
  EXPECT_TRUE(log.has(TVK::kLogWarning, "[BTP1] Previous input data notification has been erased before it is processed"));
  EXPECT_EQ(log.count(TVK::kLogDebug, "[BTP1] Received input data notification"), 2);
  driver->reportStatus(DeviceListenerInterface::OFFLINE);
  driver->reportStatus(DeviceListenerInterface::ONLINE);
  EXPECT_EQ(log.count(TVK::kLogDebug, "[BTP1] Received status change notification"), 2);
  m->processPendingWork();
  EXPECT_EQ(log.count(TVK::kLogInfo, "[BTP1] Physical status has changed to ONLINE"), 1);
  EXPECT_EQ(log.count(TVK::kLogWarning, "[BTP1] Received out of context write-complete notification [true]."), 1);
  EXPECT_EQ(log.count(TVK::kLogInfo, "[BTP1] Received input data: length=3, data=ONE"), 1);
  m->processPendingWork();
  EXPECT_EQ(log.count(TVK::kLogInfo, "[BTP1] Physical status has changed to ONLINE"), 1) << "nothing left over";
}

TEST_F(NotificationTest, ANotificationDuringItsHandlingIsKeptForTheNextRound) {
  Device* d = addDevice("BTP", 1);
  DeviceManager* m = manage(d);
  ScriptedDriver* driver = driverOf(d);
  ClientSession* a = opened(m);
  bool once = true;
  // The driver announces new data while the worker fetches the previous one.
  driver->setOnRead([&](ScriptedDriver& self) {
    if (!once) return;
    once = false;
    self.reportInput("SECOND");
  });
  driver->reportInput("FIRST");
  m->processPendingWork();
  EXPECT_EQ(take(), std::vector<Reply>({InputData(a, "FIRST")}));
  m->processPendingWork();
  EXPECT_EQ(take(), std::vector<Reply>({InputData(a, "SECOND")}));
}

TEST_F(NotificationTest, ACompletionInsideWriteIsHandledOnTheNextRound) {
  // The spooler driver announces the end of a job inside write itself.
  Device* d = addDevice("BTP", 1);
  DeviceManager* m = manage(d);
  ScriptedDriver* driver = driverOf(d);
  ClientSession* a = opened(m);
  driver->setOnWrite([](ScriptedDriver& self) { self.reportWriteComplete(true); });
  write(m, a, "ONE");
  write(m, a, "TWO");
  m->processPendingWork();
  EXPECT_EQ(driver->countWrites(), 1);
  m->processPendingWork();
  EXPECT_EQ(driver->countWrites(), 2);
  EXPECT_EQ(take(), std::vector<Reply>({WriteAck(a, 0, kWriteOk), WriteAck(a, 0, kWriteOk)}));
}

TEST_F(NotificationTest, NotificationsFromDriverThreadsAreNeverLost) {
  // Each input is announced on a driver thread at any moment of the worker's
  // rounds; a lost notification would leave its item undelivered.
  Device* d = addDevice("BTP", 1);
  DeviceManager* m = manage(d);
  ScriptedDriver* driver = driverOf(d);
  ClientSession* a = opened(m);
  const int kItems = 2000;
  std::atomic<int> delivered(0);
  std::thread producer([&] {
    for (int i = 0; i < kItems; ++i) {
      driver->reportInput(std::to_string(i));
      // One at a time, so that no two merge into one notification.
      while (delivered.load() <= i) std::this_thread::yield();
    }
  });
  int received = 0;
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (received < kItems && std::chrono::steady_clock::now() < giveUp) {
    m->processPendingWork();
    for (const Reply& r : take()) {
      EXPECT_EQ(r, InputData(a, std::to_string(received)));
      delivered = ++received;
    }
  }
  if (received < kItems) delivered = kItems;  // release the producer
  producer.join();
  EXPECT_EQ(received, kItems) << "a notification was lost";
}

}  // namespace
}  // namespace devmgrtest
