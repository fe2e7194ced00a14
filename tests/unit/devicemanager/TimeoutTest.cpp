// Huge client time-outs and settings, and long idle times, against the
// 32-bit millisecond counter.
#include <climits>

#include "DeviceManagerFixture.h"

namespace devmgrtest {
namespace {

using TimeoutTest = DeviceManagerTest;

// Checks that time-outs too long for the millisecond counter do not expire early and that
// deadlines long past do not come back to life. A 32-bit counter wraps after about 49.7 days, and
// a signed comparison turns round after about 24.8, so the tests use 20, 30, 40 and 60 days. The
// constant has 64 bits because 60 days are 5184000000 ms, more than 32 bits can hold.
const int64_t kDay = 24LL * 3600 * 1000;

TEST_F(TimeoutTest, HugeLockAndDeliveryTimeoutsDoNotExpireAtOnce) {
  // 2^32 + 10 ms cut to 32 bits would be 10 ms; 2^31 compared wrap-aware
  // would lie in the past.
  const int64_t timeouts[] = {0x10000000ALL, 0x80000000LL, INT64_MAX, 40 * kDay};
  for (int64_t t : timeouts) {
    SCOPED_TRACE(t);
    Device* d = addDevice("BTP", 1, [](Device& dev) {
      dev.setSharable(true);
      // Long enough for a to keep the lock throughout, so that b's lock request and write both
      // stay queued.
      dev.setKeepLockTimeout(60 * kDay);
    });
    DeviceManager* m = manage(d);
    ClientSession* a = opened(m);
    ClientSession* b = opened(m);
    m->lock(a, 0, true);
    m->lock(b, t, false);
    write(m, b, "B", t);
    // Drops the replies to the set-up calls, so that the empty check below speaks of time-outs
    // only.
    take();
    advance(1000);
    m->processPendingWork();
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(m->countPendingLocks(b), 1);
    EXPECT_EQ(m->countPendingWrites(b), 1);
    drop(m);
    TVK::Configuration::GetSingleton()->clear();
  }
}

TEST_F(TimeoutTest, ShortTimeoutsAreUnchanged) {
  Device* d = addDevice("BTP", 1, [](Device& dev) {
    dev.setSharable(true);
    dev.setKeepLockTimeout(60 * kDay);
  });
  DeviceManager* m = manage(d);
  ClientSession* a = opened(m);
  ClientSession* b = opened(m);
  m->lock(a, 0, true);
  // 20 days are 1728000000 ms, still below 2^31, so the time-out has to be kept to the
  // millisecond.
  m->lock(b, 20 * kDay, false);
  take();
  advance(static_cast<uint32_t>(20 * kDay - 1000));
  m->processPendingWork();
  EXPECT_TRUE(take().empty());
  // Together with the step before, this makes exactly 20 days: the request expires on reaching its
  // deadline, not after it.
  advance(1000);
  m->processPendingWork();
  EXPECT_EQ(take(), std::vector<Reply>({LockAck(b, -5, "Pending lock request timed out")}));
}

TEST_F(TimeoutTest, AHugeKeepLockTimeoutKeepsTheLock) {
  Device* d = addDevice("BTP", 1, [](Device& dev) {
    dev.setSharable(true);
    dev.setKeepLockTimeout(0x100000001LL);  // 1 ms if cut to 32 bits
  });
  DeviceManager* m = manage(d);
  ClientSession* a = opened(m);
  ClientSession* b = opened(m);
  m->lock(a, 0, true);
  // Were the setting cut to 1 ms, a's hold would have run out by now and b's request would get the
  // lock.
  advance(1000);
  m->lock(b, 60000, false);
  m->processPendingWork();
  EXPECT_TRUE(m->hasLock(a));
}

TEST_F(TimeoutTest, HugeResponseTimeoutAndMaxPrintDurationKeepTheWriteCurrent) {
  struct Case {
    int64_t response;
    int64_t maxPrint;
    uint32_t driverTimeout;
  };
  // 0x100000064 is 2^32 + 100 and would be 100 ms if cut, over before the 1000 ms step below. The
  // driver must get 2^31 - 1 instead, for huge negative values too, including INT64_MIN, whose
  // magnitude does not fit in 64 signed bits.
  const Case cases[] = {
      {0x100000064LL, 0, 0x7FFFFFFFu},
      {0x100000064LL, 0x100000064LL, 0x7FFFFFFFu},
      {-0x100000064LL, 0, 0x7FFFFFFFu},
      {INT64_MIN, 0, 0x7FFFFFFFu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.response);
    Device* d = addDevice("BTP", 1, [&](Device& dev) {
      dev.setBidirectional(true);
      dev.setMaxPrintDuration(c.maxPrint);
    });
    DeviceManager* m = manage(d);
    ClientSession* a = opened(m);
    write(m, a, "ONE", 60000, c.response);
    write(m, a, "TWO", 60000, c.response);
    m->processPendingWork();
    ASSERT_EQ(driverOf(d)->countWrites(), 1);
    EXPECT_EQ(driverOf(d)->writes()[0].timeout, c.driverTimeout);
    advance(1000);
    m->processPendingWork();
    EXPECT_EQ(driverOf(d)->countWrites(), 1) << "the first write is still waiting for its answer";
    drop(m);
    TVK::Configuration::GetSingleton()->clear();
  }
}

class LongIdleTest : public DeviceManagerTest {
 protected:
  // Weeks go by with the worker's rounds going on.
  static void idle(DeviceManager* m, int64_t ms) {
    // Six hours, so 30 days make 120 rounds. The last step is cut short when ms is not a multiple:
    // 7 hours give steps of 6 and 1.
    const int64_t step = 6 * 3600 * 1000;
    for (int64_t done = 0; done < ms; done += step) {
      advance(static_cast<uint32_t>(std::min(step, ms - done)));
      m->processPendingWork();
    }
  }
};

TEST_F(LongIdleTest, AnOldWriteDeadlineDoesNotComeBackAfterTheCounterWraps) {
  Device* d = addDevice("BTP", 1);
  DeviceManager* m = manage(d);
  ClientSession* a = opened(m);
  write(m, a, "X", 60000, 5000);
  m->processPendingWork();
  driverOf(d)->reportWriteComplete(true);
  m->processPendingWork();
  // The write left a deadline at 5000 ms. After 2592000000 ms, more than 2^31, a signed comparison
  // would see it in the future again and hold the OFFLINE back.
  idle(m, 30 * kDay);
  take();
  driverOf(d)->reportStatus(DeviceListenerInterface::OFFLINE);
  m->processPendingWork();
  EXPECT_EQ(take(), std::vector<Reply>({PhysicalStatus(a, OFFLINE)}));
}

TEST_F(LongIdleTest, AnOldKeepLockExpiryDoesNotComeBack) {
  Device* d = addDevice("BTP", 1, [](Device& dev) {
    dev.setSharable(true);
    dev.setKeepLockTimeout(1000);
  });
  DeviceManager* m = manage(d);
  ClientSession* a = opened(m);
  ClientSession* b = opened(m);
  m->lock(a, 0, true);
  // The hold ran out after 1000 ms with nobody waiting. If that moment seemed to lie ahead again,
  // b would not get the lock.
  idle(m, 30 * kDay);
  take();
  m->lock(b, 60000, false);
  m->processPendingWork();
  EXPECT_TRUE(m->hasLock(b));
}

TEST_F(LongIdleTest, TheMinimumIntervalStillHoldsAfterWeeks) {
  Device* d = addDevice("BTP", 1, [](Device& dev) { dev.setMinCommandsInterval(5000); });
  DeviceManager* m = manage(d);
  ClientSession* a = opened(m);
  // The interval of 5000 ms is long over, so X must go out in the first round after the idle time.
  idle(m, 30 * kDay);
  write(m, a, "X");
  m->processPendingWork();
  EXPECT_EQ(driverOf(d)->countWrites(), 1);
}

}  // namespace
}  // namespace devmgrtest
