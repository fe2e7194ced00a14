// One per configured device: owns the device's driver, keeps the sessions
// that have the device open, arbitrates its lock, queues and starts writes,
// and fans status changes and input data out to the sessions concerned.
// Driver callbacks only record what happened and wake the core worker, which
// does the real work in processPendingWork.
//
// The driver is created and opened, and at the end closed and deleted, on a
// thread of the manager's own (BackgroundCall), never on the service's start
// or stop path: a driver or SDK call that hangs there delays no other device,
// and the stop gives up on it after a bounded time.
//
// Threads and locks. _lock guards the manager's state (TVK_GUARDED_BY below).
// It is re-entrant (a ThreadMutex, as the device managers have always had),
// but no path takes it twice: each public operation takes it once and the
// inner work runs in TVK_REQUIRES(_lock) helpers, which clang's analysis
// checks. Who calls what:
// - reactor threads (client sessions): open, close, lock, unlock, write and
//   the other session operations, each under _lock;
// - the core worker: processPendingWork, under _lock for the whole round;
// - the status endpoint's thread: snapshot, under _lock for the copy;
// - driver threads (and core threads inside a driver call): the three
//   notifications, which take no lock and only set a flag and signal
//   _coreCondition, so a driver may call them holding any lock of its own;
// - the manager's own threads (_opening, _closing): the driver's creation,
//   open(), close() and deletion, with _lock NOT held (a driver's open or
//   close may wait for its own threads, which call the notifications, or
//   hang in an SDK); _lock is taken only to install or remove the driver.
// Every other driver call (status, write, read, the write mutex, sharing,
// counters) is made with _lock held, on the reactor, worker or endpoint
// thread that holds it; DeviceDriverInterface.h lists them.
#ifndef TVK_DEVICEMANAGER_H
#define TVK_DEVICEMANAGER_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <string>

#include "BackgroundCall.h"
#include "TVK/DeviceDriverInterface.h"
#include "TVK/DeviceListenerInterface.h"
#include "TVK/Properties.h"
#include "TVK/SmartBuffer.h"
#include "TVK/SmartTimestamp.h"
#include "toolbox/OString.h"
#include "toolbox/ThreadMutex.h"
#include "toolbox/ThreadSafety.h"

namespace TVK {

class ClientSession;
class Command;
class Device;
class DeviceDriverInterface;
class WriteCommand;
struct WriteCounters;

// A device as the status endpoint shows it, taken under the manager's lock.
struct DeviceSnapshot {
  std::string name;
  std::string type;
  unsigned index = 0;
  std::string port;      // "" without a port
  std::string portType;  // serial, parallel, spooler, tracient, AT9000, or ""
  int physicalStatus = 3;
  unsigned sessions = 0;   // sessions that have the device open
  std::string lockHolder;  // session name, "" when free
  unsigned queuedLocks = 0;
  unsigned queuedWrites = 0;  // the running write included
  uint64_t writesDone = 0;
  uint64_t writesFailed = 0;
  uint64_t bytesWritten = 0;
  DriverCounters driver;
  // Goes up at every status or lock change, so that a watcher polling the
  // snapshot sees that a change happened even when it was undone since.
  uint64_t changes = 0;
  // The device's last error: its text ("" when none), when it first and
  // last came (wall clock, ms) and how often in a row; filled in by the
  // status endpoint from the log (DeviceErrorLog).
  std::string lastError;
  int64_t lastErrorSinceMs = 0;
  int64_t lastErrorLastMs = 0;
  uint64_t lastErrorCount = 0;
};

class DeviceManager : public DeviceListenerInterface {
 public:
  // Results of open.
  enum OpenResult_t {
    OPEN_OK = 0,
    OPEN_NOT_SHARABLE = 500,
    OPEN_NOT_REMOTE = 501,
    OPEN_NO_DRIVER = 502,
    OPEN_NOT_PLUGGED = 503
  };
  // Lock status event values.
  enum LockStatus_t { LOCK_ACQUIRED = 0, LOCK_RELEASED = 1 };

  // Starts creating and opening the device's driver in the background and
  // returns at once. The device reads DISCONNECTED (and an open is answered
  // 503) until the driver's open has returned.
  explicit DeviceManager(const Device* device);

  // Driver threads: record the notification and wake the worker.
  void onStatusChange() override;
  void onWriteComplete() override;
  void onInputData() override;

  // Closes and deletes the driver (waiting for its open to end first, as
  // long as that takes, unless endClose has given up on it) and every
  // command; sends no reply.
  virtual ~DeviceManager();

  // Waits until the driver's open has returned or `timeout` has passed;
  // whether it has returned.
  bool waitForOpen(std::chrono::milliseconds timeout) const;

  // The stop in two steps, so that every device closes at the same time:
  // beginClose starts closing and deleting the driver in the background
  // (once its open has returned), endClose waits for that until `deadline`.
  // True: the driver is gone, the manager may be deleted. False: a driver
  // call has not returned; it is abandoned, and the manager, which the
  // driver may still call back, must never be deleted.
  void beginClose();
  bool endClose(BackgroundCall::Clock::time_point deadline);

  // A reload removed the device: from now on an open is refused (503), and
  // each session that has it open is sent DISCONNECTED and loses it, its
  // lock and its queued requests, and its connection is closed, as a close
  // of the device ends a session. How many sessions had it open.
  size_t retire() TVK_EXCLUDES(_lock);

  const Device* getDevice() const { return _device; }
  // The driver's status, DISCONNECTED without a driver.
  PhysicalStatus_t getPhysicalStatus() TVK_EXCLUDES(_lock);

  int open(ClientSession* session, bool localClient) TVK_EXCLUDES(_lock);
  void close(ClientSession* session) TVK_EXCLUDES(_lock);

  // One processing round: notifications, lock queue, write queue, delayed
  // OFFLINE. Core worker thread.
  void processPendingWork() TVK_EXCLUDES(_lock);

  void lock(ClientSession* session, int64_t timeout, bool preemptive) TVK_EXCLUDES(_lock);
  void unlock(ClientSession* session) TVK_EXCLUDES(_lock);
  bool hasLock(ClientSession* session) TVK_EXCLUDES(_lock);
  int countPendingLocks(ClientSession* session) TVK_EXCLUDES(_lock);
  bool flushPendingLocks(ClientSession* session) TVK_EXCLUDES(_lock);
  void resendLockStatus(ClientSession* session) TVK_EXCLUDES(_lock);

  // Queues a write; `session` is null for the service's own commands. The
  // bytes are taken over from `data`.
  void write(ClientSession* session, SmartBuffer& data, int64_t deliveryTimeout, int64_t responseTimeout,
             const toolbox::OString& jobId, const toolbox::OString& jobName, bool expectResponse,
             const Properties& properties) TVK_EXCLUDES(_lock);
  int countPendingWrites(ClientSession* session) TVK_EXCLUDES(_lock);
  // Any thread; takes the manager's lock for the copy.
  DeviceSnapshot snapshot() TVK_EXCLUDES(_lock);
  bool flushPendingWrites(ClientSession* session) TVK_EXCLUDES(_lock);

  // The one wake-up of the core worker thread.
  static toolbox::ThreadMutex _coreMutex;
  static toolbox::CondThreadMutex _coreCondition;

 private:
  DeviceManager(const DeviceManager&) = delete;
  DeviceManager& operator=(const DeviceManager&) = delete;

  enum DriverState_t { kDriverOpening, kDriverOpen, kNoDriver, kDriverClosed };
  // The background halves of construction and closing: the driver calls
  // are made without _lock, which is taken only to install or remove it.
  void openDriver(const Device* record) TVK_EXCLUDES(_lock);
  void closeDriver() TVK_EXCLUDES(_lock);
  void unregister();

  void handleStatus(PhysicalStatus_t status) TVK_REQUIRES(_lock);
  void handleWriteComplete(bool ok) TVK_REQUIRES(_lock);
  void handleInputData(SmartBuffer& data, const std::string& dataType, const std::string& dataEncoding)
      TVK_REQUIRES(_lock);
  void processLockQueue() TVK_REQUIRES(_lock);
  void processWriteQueue() TVK_REQUIRES(_lock);
  // The current write failed: -1 to its owner, as for a write the driver refused.
  void refuseCurrentWrite(bool shared) TVK_REQUIRES(_lock);
  // Whether a write answered on completion is bounded by a response deadline.
  bool hasResponseDeadline(const WriteCommand* write) const;
  // The current write's response deadline has passed before the driver
  // announced its outcome: the driver withdraws it where it still can, and
  // the owner hears that it timed out (-5, it did not reach the device) or
  // that its outcome is unknown (-1).
  void giveUpCurrentWrite(bool shared) TVK_REQUIRES(_lock);
  // Reads the other managers' published deadlines only, none of their locks.
  bool otherDeviceGoesFirst(const SmartTimestamp& deadline) const;

  void grantLock(ClientSession* session) TVK_REQUIRES(_lock);
  void releaseLock() TVK_REQUIRES(_lock);
  void setWriteDeadline(uint64_t duration) TVK_REQUIRES(_lock);
  void resetWriteDeadline() TVK_REQUIRES(_lock) { setWriteDeadline(0); }
  void endSharedWriteIfWaiting() TVK_REQUIRES(_lock);
  void finishResponse() TVK_REQUIRES(_lock);
  void deleteCurrentCommand() TVK_REQUIRES(_lock);
  // Tells a write's owner how the write ended (an outcome of
  // WriteCompleteEvent), once per write and only when it asked for it.
  void notifyWriteOutcome(WriteCommand* write, int outcome) TVK_REQUIRES(_lock);
  void multicastInput(SmartBuffer& data, const std::string& dataType, const std::string& dataEncoding)
      TVK_REQUIRES(_lock);
  void keepTimePointsRecent() TVK_REQUIRES(_lock);
  WriteCommand* firstQueuedWrite() const TVK_REQUIRES(_lock);
  void publishFirstWriteDeadline() TVK_REQUIRES(_lock);

  // Set at construction, then only read.
  const Device* _device;
  ClientSession* _lockOwner TVK_GUARDED_BY(_lock);
  SmartTimestamp _lockExpiry TVK_GUARDED_BY(_lock);
  const uint64_t _keepLockTimeout;
  DeviceDriverInterface* _driver TVK_GUARDED_BY(_lock);
  // Set on driver threads, taken with an exchange on the worker, so a
  // notification that arrives while one is being handled is never lost.
  std::atomic<bool> _statusChangePending;
  std::atomic<bool> _inputDataPending;
  std::atomic<bool> _writeCompletePending;
  bool _offlineDelayed TVK_GUARDED_BY(_lock);
  // The current write was accepted by a driver that answers on completion,
  // and its client waits for that outcome.
  bool _awaitingWriteOutcome TVK_GUARDED_BY(_lock);
  SmartTimestamp _writeDeadline TVK_GUARDED_BY(_lock);
  SmartTimestamp _lastCommandTime TVK_GUARDED_BY(_lock);
  WriteCommand* _currentCommand TVK_GUARDED_BY(_lock);
  std::list<Command*> _commands TVK_GUARDED_BY(_lock);
  std::list<ClientSession*> _clients TVK_GUARDED_BY(_lock);
  toolbox::ThreadMutex _lock;
  DriverState_t _driverState TVK_GUARDED_BY(_lock);
  bool _retired TVK_GUARDED_BY(_lock);
  // Each waits for its own call; safe from any thread.
  BackgroundCall _opening;
  BackgroundCall _closing;
  bool _closeBegun;  // the owner's thread only

  // Name of the device's physical port; empty without a port. Set before the
  // manager is registered and never changed.
  toolbox::OString _portName;
  // What other managers on a shared port read instead of this manager's
  // queue: bit 32 set when a write is queued, the low 32 bits its deadline.
  std::atomic<uint64_t> _firstWriteDeadline;
  // Counted for the status endpoint (snapshot); see DeviceSnapshot.
  WriteCounters* _writeCounters;
  std::atomic<uint64_t> _changes;
};

}  // namespace TVK

#endif
