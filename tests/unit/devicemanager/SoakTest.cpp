// Many sessions on few devices doing everything at once, with a real worker
// loop and drivers that answer from their own threads. Afterwards every write
// has had exactly one reply, lock replies stay within what a request may get,
// lock ownership changed hands cleanly, and no closed session holds a lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "DeviceManager.h"
#include "RecordingClientSession.h"
#include "ScriptedDriver.h"
#include "TVK/Configuration.h"
#include "TVK/Device.h"
#include "TVK/PhysicalPort.h"
#include "TraceRegistration.h"
#include "tracer/Trace.h"

namespace devmgrtest {
namespace {

using TVK::ClientSession;
using TVK::Device;
using TVK::DeviceListenerInterface;
using TVK::DeviceManager;

// Each session count is a client thread that opens many sessions in turn. kDevices sizes the
// set-up table and bounds the random index into _managers, so the table needs a full row for each
// device.
const int kSessions = 32;
const int kDevices = 4;

int SoakSeconds() {
  const char* s = std::getenv("TVK_SOAK_SECONDS");
  // Unset, non-numeric, zero and negative values all fall back to 3 seconds: "10" gives 10, "abc"
  // parses as 0 and gives 3.
  int n = s ? std::atoi(s) : 0;
  return n > 0 ? n : 3;
}

// What one session asked for, and what the device manager must have answered.
struct Tally {
  // Index into _managers. The replay at the end uses it to find which device a lock event belongs
  // to, as a Reply carries only the session.
  int device = 0;
  int writes = 0;
  int lockQueued = 0;     // positive time-out: exactly one later reply
  int lockAnswered = 0;   // non-positive time-out: one reply now, at most one later
  int lockPreempt = 0;    // one reply, now
};

// Drives one device's scripted driver from its own thread: completes
// accepted writes after a while, answers some, changes status now and then
// and sends unsolicited input.
class DriverActivity {
 public:
  DriverActivity(ScriptedDriver* driver, bool answers, unsigned seed)
      : _driver(driver), _answers(answers), _rng(seed) {
    // Runs inside the driver's write(), on the caller's thread, so it only counts. The completion
    // is reported later from run(), as a device finishing on its own would. The hook is in place
    // before the thread starts.
    _driver->setOnWrite([this](ScriptedDriver&) {
      std::lock_guard<std::mutex> g(_m);
      ++_accepted;
    });
    _thread = std::thread([this] { run(); });
  }
  ~DriverActivity() {
    // The thread is joined before the hook is removed, and both steps use the driver, so the
    // driver must outlive this object.
    _stop = true;
    _thread.join();
    _driver->setOnWrite(nullptr);
  }

 private:
  void run() {
    while (!_stop.load()) {
      std::this_thread::sleep_for(std::chrono::microseconds(200 + _rng() % 1500));
      bool complete = false;
      {
        std::lock_guard<std::mutex> g(_m);
        if (_accepted > 0) {
          // At most one completion per round; further accepted writes stay counted for later
          // rounds.
          --_accepted;
          complete = true;
        }
      }
      if (complete) {
        // About one completion in twenty reports failure. On an answering device, about two
        // completions in three are followed by input.
        _driver->reportWriteComplete(_rng() % 20 != 0);
        if (_answers && _rng() % 3 != 0) _driver->reportInput("ANSWER");
      }
      // Of 400 values, 0 and 1 take the device down, 2 to 11 bring it ONLINE and 12 to 19 send
      // input nobody asked for. ONLINE is five times as likely as both down states together, so a
      // device does not stay down for long stretches.
      unsigned r = _rng() % 400;
      if (r == 0) {
        _driver->reportStatus(DeviceListenerInterface::OFFLINE);
      } else if (r == 1) {
        _driver->reportStatus(DeviceListenerInterface::SWITCHED_OFF);
      } else if (r < 12) {
        _driver->reportStatus(DeviceListenerInterface::ONLINE);
      } else if (r < 20) {
        _driver->reportInput(r % 2 ? "ST;OK" : "SWIPE");
      }
    }
  }

  ScriptedDriver* _driver;
  bool _answers;
  std::mt19937 _rng;
  std::mutex _m;
  int _accepted = 0;
  std::atomic<bool> _stop{false};
  std::thread _thread;
};

// Every log line is formatted (so its pieces are read under the same
// threads as in service) and counted.
class CountingLog : public tracer::TraceHandler {
 public:
  void write(const tracer::TraceRecord& record) override { _bytes += record.text.size(); }
  size_t bytes() const { return _bytes.load(); }

 private:
  std::atomic<size_t> _bytes{0};
  // Declared after _bytes, so it is built after the counter and destroyed before it: no record can
  // reach write() through it while the counter is gone.
  tvktest::TraceRegistration _registration{this};
};

class Soak : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to precede the managers, so that the drivers they get are scripted ones that For can
    // find below.
    ScriptedDriver::Install();
    Recorder::Clear();
    Recorder::SetHook([this](const Reply& r) { onReply(r); });
    struct DeviceSetup {
      const char* type;
      unsigned short index;
      bool sharable;
      bool bidirectional;
      int64_t keepLock;
      int64_t minInterval;
      int64_t maxPrint;
      const char* capability;
    };
    // The rows differ so that one run covers several modes: only the third device is not sharable,
    // only the second is bidirectional and has a print limit, and only the fourth has a minimum
    // command interval.
    const DeviceSetup setups[kDevices] = {
        {"BTP", 1, true, false, 50, 0, 0, "SITA_QS"},
        {"BTP", 2, true, true, 0, 0, 100, ""},
        {"ATB", 1, false, false, 20, 0, 0, ""},
        {"BGR", 1, true, false, 200, 3, 0, "ARINC_QS"},
    };
    for (const DeviceSetup& s : setups) {
      Device* d = new Device(s.type, s.index);
      d->setPhysicalPort(new TVK::ParallelPort("LPT1"));
      d->setSharable(s.sharable);
      d->setBidirectional(s.bidirectional);
      d->setKeepLockTimeout(s.keepLock);
      d->setMinCommandsInterval(s.minInterval);
      d->setMaxPrintDuration(s.maxPrint);
      d->setCapability(s.capability);
      d->setRemotelyAccessible(true);
      TVK::Configuration::GetSingleton()->addDevice(d);
      _managers.push_back(new DeviceManager(d));
      // DriverActivity uses the pointer from For at once, and For gives null for a driver not yet
      // registered, so the open must have finished first.
      ASSERT_TRUE(_managers.back()->waitForOpen(std::chrono::seconds(30)));
      _activity.push_back(new DriverActivity(ScriptedDriver::For(d->getName().str()), s.bidirectional,
                                             static_cast<unsigned>(_managers.size())));
    }
  }

  void TearDown() override {
    // The order matters. The hook captures this fixture, so it goes first; the activity threads
    // call into the drivers and must end before the managers are deleted; the configuration, which
    // was given the devices, is cleared after the managers that use them.
    Recorder::SetHook(nullptr);
    for (DriverActivity* a : _activity) delete a;
    for (DeviceManager* m : _managers) delete m;
    TVK::Configuration::GetSingleton()->clear();
    Recorder::Clear();
  }

  void onReply(const Reply& r) {
    std::lock_guard<std::mutex> g(_closedLock);
    // A session enters _closed only after its close() has returned, so replies sent during the
    // clean-up are not counted, only those that come later.
    if (_closed.count(r.session)) ++_afterClose;
  }

  // Serves the devices in order 0 to 3, then 3 to 0 on the next pass, so that no device is first
  // every time.
  void worker() {
    bool forward = true;
    while (!_stopWorker.load()) {
      if (forward) {
        for (auto it = _managers.begin(); it != _managers.end(); ++it) (*it)->processPendingWork();
      } else {
        for (auto it = _managers.rbegin(); it != _managers.rend(); ++it) (*it)->processPendingWork();
      }
      forward = !forward;
      DeviceManager::_coreCondition.wait(toolbox::TimeValue(0, 250000), false);
    }
  }

  // One client connection after another, each following the session rules:
  // at most one lock request pending, no lock request while holding the lock,
  // and releasing everything before closing.
  void client(int n, std::chrono::steady_clock::time_point end) {
    // A fixed seed per client repeats the same random choices on each run, though thread timing
    // still varies how they interleave.
    std::mt19937 rng(1000 + n);
    const int64_t lockTimeouts[] = {-50, 0, 5, 30, 300, 2000};
    const int64_t deliveryTimeouts[] = {-100, 0, 10, 100, 1000, 5000};
    const int64_t responseTimeouts[] = {0, 5, 50, 500};
    while (std::chrono::steady_clock::now() < end) {
      int device = static_cast<int>(rng() % kDevices);
      DeviceManager* m = _managers[device];
      ClientSession* s = NewSession();
      Tally tally;
      tally.device = device;
      // A refused session has asked for nothing, so it gets no tally; the short pause keeps the
      // thread from retrying in a tight loop.
      if (m->open(s, rng() % 2 == 0) != 0) {
        DeleteSession(s);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
        continue;
      }
      int ops = 1 + static_cast<int>(rng() % 30);
      for (int i = 0; i < ops && std::chrono::steady_clock::now() < end; ++i) {
        switch (rng() % 6) {
          case 0:
          case 1: {
            TVK::SmartBuffer data("DATA");
            TVK::Properties none;
            m->write(s, data, deliveryTimeouts[rng() % 6], responseTimeouts[rng() % 4], "J", "job",
                     rng() % 4 == 0, none);
            // Counted whatever write() returned: a refused write must be acknowledged exactly once
            // too.
            ++tally.writes;
            break;
          }
          case 2: {
            if (m->countPendingLocks(s) != 0 || m->hasLock(s)) break;
            bool preempt = rng() % 8 == 0;
            int64_t t = lockTimeouts[rng() % 6];
            m->lock(s, t, preempt);
            // Preemption decides the group before the time-out does. A preempting request with 300
            // counts as lockPreempt; without preemption, 300 is lockQueued and 0 or -50 is
            // lockAnswered.
            if (preempt)
              ++tally.lockPreempt;
            else if (t > 0)
              ++tally.lockQueued;
            else
              ++tally.lockAnswered;
            break;
          }
          case 3:
            if (m->countPendingLocks(s) != 0) m->flushPendingLocks(s);
            if (m->hasLock(s)) m->unlock(s);
            break;
          case 4: {
            // The mask is 1, 2 or 3: flush writes only, locks only, or both.
            int mask = 1 + static_cast<int>(rng() % 3);
            if (mask & 2) m->flushPendingLocks(s);
            if (mask & 1) m->flushPendingWrites(s);
            break;
          }
          default:
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
            break;
        }
      }
      // A close or a lost connection: the session's clean-up.
      if (m->countPendingWrites(s) != 0) m->flushPendingWrites(s);
      // Pending requests go before the lock is checked. The other way round, the worker could
      // grant one just after hasLock() said no, and the session would close while holding the
      // lock.
      if (m->countPendingLocks(s) != 0) m->flushPendingLocks(s);
      if (m->hasLock(s)) m->unlock(s);
      m->close(s);
      if (m->hasLock(s)) ++_heldAfterClose;
      {
        // All client threads share these maps. The id is read here because the session is deleted
        // right after.
        std::lock_guard<std::mutex> g(_closedLock);
        _closed.insert(s->getId());
        _tallies[s->getId()] = tally;
      }
      DeleteSession(s);
    }
  }

  CountingLog _log;
  std::vector<DeviceManager*> _managers;
  std::vector<DriverActivity*> _activity;
  std::atomic<bool> _stopWorker{false};
  std::mutex _closedLock;
  std::set<uint64_t> _closed;
  std::map<uint64_t, Tally> _tallies;
  // A plain int is enough as it changes only under _closedLock; _heldAfterClose is raised without
  // that lock and so is atomic.
  int _afterClose = 0;
  std::atomic<int> _heldAfterClose{0};
};

TEST_F(Soak, ThirtyTwoSessionsOnFourDevices) {
  std::thread w([this] { worker(); });
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(SoakSeconds());
  std::vector<std::thread> clients;
  for (int i = 0; i < kSessions; ++i) clients.emplace_back([this, i, end] { client(i, end); });
  for (std::thread& t : clients) t.join();
  // Let the drivers and the worker finish what is under way.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Set before the signal, so that a worker woken by it sees the flag and leaves its loop instead
  // of waiting again.
  _stopWorker = true;
  DeviceManager::_coreCondition.signal();
  w.join();

  std::vector<Reply> replies = Recorder::Take();
  std::map<uint64_t, int> writeAcks, lockNow, lockLater;
  // Lock ownership per device, replayed from the lock status events.
  std::map<int, uint64_t> holder;
  int badTransitions = 0;
  int totalWrites = 0;
  for (const Reply& r : replies) {
    if (r.kind == Reply::WRITE_ACK) ++writeAcks[r.session];
    if (r.kind == Reply::LOCK_ACK) {
      // The two kinds of acknowledgement are told apart by this exact text. If the manager's
      // wording changes, these replies move to lockLater and the lockNow check below fails.
      if (r.status == 0 && r.text == "Device lock acquired successfully")
        ++lockNow[r.session];
      else
        ++lockLater[r.session];
    }
    if (r.kind == Reply::LOCK_STATUS) {
      int device = _tallies[r.session].device;
      uint64_t& h = holder[device];
      // Status 0 means the session took the lock, anything else that it gave it up. Taking is
      // valid only from a free device, giving up only by the holder. If 5 takes it and 7 takes it
      // before 5 lets go, that is one bad transition; the release by 5 then finds 7 as holder and
      // makes a second.
      if (r.status == 0) {
        if (h != 0) ++badTransitions;
        h = r.session;
      } else {
        if (h != r.session) ++badTransitions;
        h = 0;
      }
    }
  }
  int checked = 0;
  // Read without _closedLock: the client threads, which alone write the tallies, have been joined.
  for (const auto& entry : _tallies) {
    uint64_t id = entry.first;
    const Tally& t = entry.second;
    totalWrites += t.writes;
    // A session with no acknowledgements reads as 0 here, so a lost reply fails the check just as
    // a duplicate does.
    EXPECT_EQ(writeAcks[id], t.writes) << "CLIENT#" << id;
    EXPECT_EQ(lockNow[id], t.lockAnswered) << "CLIENT#" << id;
    EXPECT_GE(lockLater[id], t.lockQueued + t.lockPreempt) << "CLIENT#" << id;
    // Requests answered at once may get one more reply later, hence a range. With 2 queued, 1
    // preempting and 3 answered, lockNow must be 3 and lockLater from 3 to 6.
    EXPECT_LE(lockLater[id], t.lockQueued + t.lockPreempt + t.lockAnswered) << "CLIENT#" << id;
    ++checked;
  }
  for (const auto& h : holder) EXPECT_EQ(h.second, 0u) << "device " << h.first << " still locked";
  EXPECT_EQ(badTransitions, 0);
  EXPECT_EQ(_afterClose, 0) << "replies to closed sessions";
  EXPECT_EQ(_heldAfterClose.load(), 0);
  // Guards against a run that passes because little happened: more sessions than client threads
  // means at least one client closed a session and opened another.
  EXPECT_GT(checked, kSessions);
  EXPECT_GT(totalWrites, 0);
  std::printf("soak: %d sessions, %d writes, %zu replies and events, %zu bytes of log\n", checked, totalWrites,
              replies.size(), _log.bytes());
}

}  // namespace
}  // namespace devmgrtest
