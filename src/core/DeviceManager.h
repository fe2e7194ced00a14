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

  const Device* getDevice() const { return _device; }
  // The driver's status, DISCONNECTED without a driver.
  PhysicalStatus_t getPhysicalStatus();

  int open(ClientSession* session, bool localClient);
  void close(ClientSession* session);

  // One processing round: notifications, lock queue, write queue, delayed
  // OFFLINE. Core worker thread.
  void processPendingWork();

  void lock(ClientSession* session, int64_t timeout, bool preemptive);
  void unlock(ClientSession* session);
  bool hasLock(ClientSession* session);
  int countPendingLocks(ClientSession* session);
  bool flushPendingLocks(ClientSession* session);
  void resendLockStatus(ClientSession* session);

  // Queues a write; `session` is null for the service's own commands. The
  // bytes are taken over from `data`.
  void write(ClientSession* session, SmartBuffer& data, int64_t deliveryTimeout, int64_t responseTimeout,
             const toolbox::OString& jobId, const toolbox::OString& jobName, bool expectResponse,
             const Properties& properties);
  int countPendingWrites(ClientSession* session);
  // Any thread; takes the manager's lock for the copy.
  DeviceSnapshot snapshot();
  bool flushPendingWrites(ClientSession* session);

  // The one wake-up of the core worker thread.
  static toolbox::ThreadMutex _coreMutex;
  static toolbox::CondThreadMutex _coreCondition;

 private:
  DeviceManager(const DeviceManager&) = delete;
  DeviceManager& operator=(const DeviceManager&) = delete;

  enum DriverState_t { kDriverOpening, kDriverOpen, kNoDriver, kDriverClosed };
  // The background halves of construction and closing.
  void openDriver(const Device* record);
  void closeDriver();
  void unregister();

  void handleStatus(PhysicalStatus_t status);
  void handleWriteComplete(bool ok);
  void handleInputData(SmartBuffer& data, const std::string& dataType, const std::string& dataEncoding);
  void processLockQueue();
  void processWriteQueue();
  // The current write failed: -1 to its owner, as for a write the driver refused.
  void refuseCurrentWrite(bool shared);
  // Whether a write answered on completion is bounded by a response deadline.
  bool hasResponseDeadline(const WriteCommand* write) const;
  // The current write's response deadline has passed before the driver
  // announced its outcome: the driver withdraws it where it still can, and
  // the owner hears that it timed out (-5, it did not reach the device) or
  // that its outcome is unknown (-1).
  void giveUpCurrentWrite(bool shared);
  bool otherDeviceGoesFirst(const SmartTimestamp& deadline) const;

  void grantLock(ClientSession* session);
  void releaseLock();
  void setWriteDeadline(uint64_t duration);
  void resetWriteDeadline() { setWriteDeadline(0); }
  void endSharedWriteIfWaiting();
  void finishResponse();
  void deleteCurrentCommand();
  // Tells a write's owner how the write ended (an outcome of
  // WriteCompleteEvent), once per write and only when it asked for it.
  void notifyWriteOutcome(WriteCommand* write, int outcome);
  void multicastInput(SmartBuffer& data, const std::string& dataType, const std::string& dataEncoding);
  void keepTimePointsRecent();
  WriteCommand* firstQueuedWrite() const;
  void publishFirstWriteDeadline();

  const Device* _device;
  ClientSession* _lockOwner;
  SmartTimestamp _lockExpiry;
  uint64_t _keepLockTimeout;
  DeviceDriverInterface* _driver;
  // Set on driver threads, taken with an exchange on the worker, so a
  // notification that arrives while one is being handled is never lost.
  std::atomic<bool> _statusChangePending;
  std::atomic<bool> _inputDataPending;
  std::atomic<bool> _writeCompletePending;
  bool _offlineDelayed;
  // The current write was accepted by a driver that answers on completion,
  // and its client waits for that outcome.
  bool _awaitingWriteOutcome;
  SmartTimestamp _writeDeadline;
  SmartTimestamp _lastCommandTime;
  WriteCommand* _currentCommand;
  std::list<Command*> _commands;
  std::list<ClientSession*> _clients;
  toolbox::ThreadMutex _lock;
  DriverState_t _driverState;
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
