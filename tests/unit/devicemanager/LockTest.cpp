// Lock arbitration: queue, grants, time-outs, preemption, keep-lock.
#include <climits>

#include "DeviceManagerFixture.h"

namespace devmgrtest {
namespace {

class LockTest : public DeviceManagerTest {
 protected:
  // Adds the device as BTP index 1 on each call, so a test that calls this in a loop has to drop
  // the manager and clear the configuration before the next round. It is sharable so that several
  // sessions can have it open at once and compete for the lock.
  DeviceManager* sharedDevice(uint64_t keepLock) {
    Device* d = addDevice("BTP", 1, [&](Device& dev) {
      dev.setSharable(true);
      dev.setKeepLockTimeout(static_cast<int64_t>(keepLock));
    });
    return manage(d);
  }
};

// The two replies a grant produces, in this order: the acknowledgement, then lock status 0,
// meaning the session holds the lock. Status 1 means it does not.
std::vector<Reply> Granted(const ClientSession* s) { return {LockAck(s, 0, kLockGranted), LockStatus(s, 0)}; }

// Takes the first list by value, so the appending works on a copy and the caller's list stays as
// it was.
std::vector<Reply> Cat(std::vector<Reply> a, const std::vector<Reply>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(LockTest, QueuedRequestsAreGrantedInArrivalOrderOnePerRound) {
  DeviceManager* m = sharedDevice(30000);
  ClientSession* a = opened(m);
  ClientSession* b = opened(m);
  ClientSession* c = opened(m);
  // Without preemption, lock() only queues the request, even on a free device. Grants come from
  // processPendingWork, so nothing has been sent by the time of the first take().
  m->lock(a, 60000, false);
  write(m, b, "W");  // a write ahead of a lock is skipped by the lock step
  m->lock(b, 60000, false);
  m->lock(c, 60000, false);
  EXPECT_TRUE(take().empty());
  m->processPendingWork();
  // B's write waits for the lock holder.
  EXPECT_EQ(take(), Granted(a));
  EXPECT_TRUE(log.has(TVK::kLogDebug, "[BTP1] BTP1 - Lock problem"));
  m->processPendingWork();
  EXPECT_TRUE(take().empty()) << "the keep-lock period protects the holder";

  // Unlocking answers the holder within the call, but the next request in the queue is granted
  // only in the following round.
  m->unlock(a);
  EXPECT_EQ(take(), std::vector<Reply>({LockStatus(a, 1)}));
  m->processPendingWork();
  // B gets the lock, then its waiting write starts in the same round.
  EXPECT_EQ(take(), Cat(Granted(b), {WriteAck(b, 0, kWriteOk)}));
  m->processPendingWork();
  EXPECT_TRUE(take().empty());
  m->unlock(b);
  m->processPendingWork();
  EXPECT_EQ(take(), Cat({LockStatus(b, 1)}, Granted(c)));
  EXPECT_EQ(m->countPendingLocks(c), 0);
}

// A keep-lock period of 0 has run out as soon as the lock is granted, so the holder is protected
// only while no other session asks.
TEST_F(LockTest, KeepLockZeroHandsTheLockOnAtTheNextRequest) {
  DeviceManager* m = sharedDevice(0);
  ClientSession* a = opened(m);
  ClientSession* b = opened(m);
  ClientSession* c = opened(m);
  m->lock(a, 60000, false);
  m->processPendingWork();
  EXPECT_EQ(take(), Granted(a));
  m->lock(b, 60000, false);
  m->lock(c, 60000, false);
  m->processPendingWork();
  // The lock step hands the lock from A to B; the queue walk of the write step
  // then finds C's request of another session while B's period has already
  // run out, and frees the lock.
  EXPECT_EQ(take(), Cat(Cat({LockStatus(a, 1)}, Granted(b)), {LockStatus(b, 1)}));
  EXPECT_TRUE(log.has(TVK::kLogInfo, "[BTP1] Lock requested while keep-lock timeout has expired for " +
                                         a->getName().str() + ", releasing lock"));
  EXPECT_TRUE(log.has(TVK::kLogInfo, "[BTP1] Releasing expired lock upon write from another client"));
  // The previous round left the lock free, so C's grant comes without a release status for B in
  // front of it.
  m->processPendingWork();
  EXPECT_EQ(take(), Granted(c)) << "one grant per round";
  m->processPendingWork();
  EXPECT_TRUE(take().empty()) << "a holder keeps the lock while nobody asks";
  EXPECT_TRUE(m->hasLock(c));
}

// One timeline. A gets the lock at time 0, B asks after waitBeforeRequest, one round runs, then
// waitAfterRequest passes and a last round runs.
struct KeepLockCase {
  const char* name;
  uint32_t waitBeforeRequest;
  int64_t requestTimeout;
  uint32_t waitAfterRequest;
  bool grantedToB;
};

TEST_F(LockTest, KeepLockPeriodAgainstAnotherSessionsRequest) {
  // With a keep-lock period of 30000: in the first case B's request ends at 10000 + 5000 = 15000
  // and the last round runs at 15001, still inside the period. In the second B asks at 40000, when
  // the period is over. In the third the last round runs at 10000 + 20001 = 30001, just past the
  // period and well before the request ends at 70000.
  const KeepLockCase cases[] = {
      {"request expires within the keep-lock period", 10000, 5000, 5001, false},
      {"request after the keep-lock period is granted", 40000, 5000, 0, true},
      {"request waits until the keep-lock period runs out", 10000, 60000, 20001, true},
  };
  for (const KeepLockCase& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceManager* m = sharedDevice(30000);
    ClientSession* a = opened(m);
    ClientSession* b = opened(m);
    // The timeout of 1000 limits how long A's request may wait, not how long A may hold the lock:
    // in the second case A still has it after 40000.
    m->lock(a, 1000, false);
    m->processPendingWork();
    take();
    advance(c.waitBeforeRequest);
    m->lock(b, c.requestTimeout, false);
    // In the second case B is granted here already. The last round then adds nothing, so a single
    // comparison after both rounds fits all cases.
    m->processPendingWork();
    advance(c.waitAfterRequest);
    m->processPendingWork();
    if (c.grantedToB) {
      EXPECT_EQ(take(), Cat({LockStatus(a, 1)}, Granted(b)));
    } else {
      // An expired request that had no answer yet is reported to the requester alone, with status
      // -5. The holder hears nothing and keeps the lock.
      EXPECT_EQ(take(), std::vector<Reply>({LockAck(b, -5, "Pending lock request timed out")}));
      EXPECT_TRUE(m->hasLock(a));
      EXPECT_TRUE(log.hasPrefix(TVK::kLogInfo, "[BTP1] Discarding timed out request [cmd:LOCK, owner:" +
                                                   b->getName().str() + ", acknowledged=No, remaining-timeout="));
    }
    // The next case adds BTP1 again, so both the manager and its configuration entry have to be
    // gone first.
    drop(m);
    TVK::Configuration::GetSingleton()->clear();
  }
}

TEST_F(LockTest, PreemptionTakesTheLockAtOnceAndTellsTheOldHolderFirst) {
  DeviceManager* m = sharedDevice(30000);
  ClientSession* a = opened(m);
  ClientSession* b = opened(m);
  // A preempting request is served inside lock() itself, without a round of processPendingWork.
  // The timeout of 0 brings no separate immediate answer here, only the grant.
  m->lock(a, 0, true);
  EXPECT_EQ(take(), Granted(a)) << "preemption on a free lock grants at once";
  // No time has passed since A's grant, so A is still within its keep-lock period of 30000.
  // Preemption overrides that period.
  m->lock(b, 5000, true);
  EXPECT_EQ(take(), Cat({LockStatus(a, 1)}, Granted(b)));
  EXPECT_TRUE(log.has(TVK::kLogInfo, "[BTP1] Grab lock from current owner: " + a->getName().str()));
  EXPECT_TRUE(log.has(TVK::kLogInfo, "[BTP1] New LOCK request from " + b->getName().str() +
                                         ": timeout=5000ms, preempt=Yes"));
  EXPECT_EQ(m->countPendingLocks(b), 0) << "nothing is queued";
  EXPECT_TRUE(m->hasLock(b));
  EXPECT_FALSE(m->hasLock(a));
}

TEST_F(LockTest, NonPositiveTimeoutIsAnsweredAtOnceAndAgainOnTheGrant) {
  // INT64_MIN is the extreme case: its magnitude does not fit into int64_t, so a plain negation of
  // the timeout would overflow.
  const int64_t timeouts[] = {0, -30000, -60000, INT64_MIN};
  for (int64_t t : timeouts) {
    SCOPED_TRACE(t);
    DeviceManager* m = sharedDevice(0);
    ClientSession* a = opened(m);
    m->lock(a, t, false);
    // The request is acknowledged before it is served, so the session gets two acknowledgements in
    // total: this one, and the one that comes with the grant in the next round.
    EXPECT_EQ(take(), std::vector<Reply>({LockAck(a, 0, kLockNow)}));
    m->processPendingWork();
    EXPECT_EQ(take(), Granted(a));
    drop(m);
    TVK::Configuration::GetSingleton()->clear();
  }
}

TEST_F(LockTest, AnAnsweredRequestThatExpiresOrIsFlushedSendsNothingMore) {
  DeviceManager* m = sharedDevice(60000);
  ClientSession* a = opened(m);
  ClientSession* b = opened(m);
  ClientSession* c = opened(m);
  m->lock(a, 0, true);
  // Both requests are acknowledged right away and stay queued behind A. Having had their answer,
  // they must leave the queue silently, unlike unanswered requests, which get -5 on expiry and -1
  // on a flush.
  m->lock(b, -1000, false);
  m->lock(c, -1000, false);
  EXPECT_EQ(take(), Cat(Granted(a), {LockAck(b, 0, kLockNow), LockAck(c, 0, kLockNow)}));
  // C's request is removed by the flush and B's by time: the round at 1001 finds it past its 1000,
  // while A's period of 60000 still protects the lock.
  EXPECT_TRUE(m->flushPendingLocks(c));
  advance(1001);
  m->processPendingWork();
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(m->countPendingLocks(b), 0);
}

TEST_F(LockTest, PositiveTimeoutIsAnsweredOnlyWhenServed) {
  DeviceManager* m = sharedDevice(0);
  ClientSession* a = opened(m);
  m->lock(a, 5000, false);
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(m->countPendingLocks(a), 1);
  EXPECT_TRUE(log.has(TVK::kLogDebug, "[BTP1] Found 1 pending locks for " + a->getName().str()));
  EXPECT_TRUE(log.has(TVK::kLogInfo, "[BTP1] New LOCK request from " + a->getName().str() +
                                         ": timeout=5000ms, preempt=No"));
  m->processPendingWork();
  EXPECT_EQ(take(), Granted(a));
  // Only the beginning is compared, because the line ends with the remaining time, which the test
  // does not pin down.
  EXPECT_TRUE(log.hasPrefix(TVK::kLogInfo, "[BTP1] Processing request [cmd:LOCK, owner:" + a->getName().str() +
                                               ", acknowledged=No, remaining-timeout="));
}

TEST_F(LockTest, FlushCancelsOnlyTheSessionsQueuedLocks) {
  DeviceManager* m = sharedDevice(60000);
  ClientSession* a = opened(m);
  ClientSession* b = opened(m);
  ClientSession* c = opened(m);
  m->lock(a, 0, true);
  m->lock(b, 60000, false);
  write(m, b, "W");
  m->lock(c, 60000, false);
  // Discards the replies of A's grant, so that the next comparison sees the answers to the flushes
  // alone.
  take();
  // A's request was granted at once and is no longer queued, so there is nothing to cancel. The
  // result tells whether a queued lock was removed, and A keeps the lock it holds.
  EXPECT_FALSE(m->flushPendingLocks(a));
  EXPECT_TRUE(m->flushPendingLocks(b));
  EXPECT_EQ(take(), std::vector<Reply>({LockAck(b, -1, "Pending lock request has been canceled")}));
  EXPECT_TRUE(log.has(TVK::kLogInfo, "[BTP1] New FLUSH_LOCK request from " + b->getName().str()));
  EXPECT_TRUE(log.has(TVK::kLogDebug, "[BTP1] A pending lock has been canceled"));
  // The flush removes lock requests only: B's write, queued behind its lock, stays, and so does
  // C's lock request.
  EXPECT_EQ(m->countPendingWrites(b), 1);
  EXPECT_EQ(m->countPendingLocks(c), 1);
  EXPECT_FALSE(m->flushPendingLocks(b));
}

TEST_F(LockTest, UnlockByANonHolderChangesNothing) {
  DeviceManager* m = sharedDevice(60000);
  ClientSession* a = opened(m);
  ClientSession* b = opened(m);
  m->lock(a, 0, true);
  take();
  m->unlock(b);
  EXPECT_TRUE(take().empty());
  EXPECT_TRUE(m->hasLock(a));
  EXPECT_TRUE(log.has(TVK::kLogDebug, "[BTP1] " + a->getName().str() + " has the lock"));
  EXPECT_FALSE(m->hasLock(b));
  EXPECT_TRUE(log.has(TVK::kLogDebug, "[BTP1] " + b->getName().str() + " does NOT have the lock"));
  m->unlock(a);
  EXPECT_TRUE(log.has(TVK::kLogInfo, "[BTP1] New UNLOCK request from " + a->getName().str()));
  EXPECT_EQ(take(), std::vector<Reply>({LockStatus(a, 1)}));
  // A gave the lock up just before, so this second unlock comes from a non-holder and sends no
  // further status.
  m->unlock(a);
  EXPECT_TRUE(take().empty());
}

TEST_F(LockTest, ResendLockStatusTellsTheSessionWhereItStands) {
  DeviceManager* m = sharedDevice(60000);
  ClientSession* a = opened(m);
  ClientSession* b = opened(m);
  m->lock(a, 0, true);
  take();
  // Holder and non-holder both get an answer within the call: 0 for A, 1 for B. The request
  // changes nothing about who has the lock.
  m->resendLockStatus(a);
  m->resendLockStatus(b);
  EXPECT_EQ(take(), std::vector<Reply>({LockStatus(a, 0), LockStatus(b, 1)}));
  EXPECT_TRUE(log.has(TVK::kLogDebug, "[BTP1] Resending status LOCK-ACQUIRED to " + a->getName().str()));
  EXPECT_TRUE(log.has(TVK::kLogDebug, "[BTP1] Resending status LOCK-RELEASED to " + b->getName().str()));
}

TEST_F(LockTest, ExpiredKeepLockIsTakenAwayByAnotherSessionsWrite) {
  DeviceManager* m = sharedDevice(1000);
  ClientSession* a = opened(m);
  ClientSession* b = opened(m);
  m->lock(a, 0, true);
  take();
  write(m, a, "A1");
  m->processPendingWork();
  EXPECT_EQ(take(), std::vector<Reply>({WriteAck(a, 0, kWriteOk)})) << "the holder writes";
  ScriptedDriver* driver = driverOf(m->getDevice());
  // Ends A's write, so that in the next round only the lock holds B's write back and not a busy
  // device.
  driver->reportWriteComplete(true);
  write(m, b, "B1");
  m->processPendingWork();
  EXPECT_TRUE(take().empty()) << "within the keep-lock period B's write waits";
  // Moves just past the period of 1000. The next round then frees A's lock and starts B's write
  // together, with the release sent first.
  advance(1001);
  m->processPendingWork();
  EXPECT_EQ(take(), std::vector<Reply>({LockStatus(a, 1), WriteAck(b, 0, kWriteOk)}));
  EXPECT_TRUE(log.has(TVK::kLogInfo, "[BTP1] Releasing expired lock upon write from another client"));
  EXPECT_EQ(driver->writes().back().data, "B1");
}

TEST_F(LockTest, WritesOfOtherSessionsExpireWhileTheHolderKeepsTheLock) {
  DeviceManager* m = sharedDevice(60000);
  ClientSession* a = opened(m);
  ClientSession* b = opened(m);
  m->lock(a, 0, true);
  take();
  write(m, b, "B1", 10000);
  m->processPendingWork();
  // Exactly the write's timeout: a request whose time is used up to the last unit counts as
  // expired. A's period of 60000 is far from over, so the write never reaches the driver.
  advance(10000);
  m->processPendingWork();
  EXPECT_EQ(take(), std::vector<Reply>({WriteAck(b, -5, "Pending write request timed out")}));
  EXPECT_EQ(driverOf(m->getDevice())->countWrites(), 0);
}

}  // namespace
}  // namespace devmgrtest
