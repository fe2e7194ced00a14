/*
 * Queues the lock and write requests of client sessions for one device and feeds its driver one
 * write at a time. The driver is opened and closed in background calls, and its notifications just
 * raise flags and signal a condition shared by the managers. processPendingWork() then takes those
 * flags under _lock, in the order status, write completion, input data, and works through the
 * queue. Session calls change the same queue under the same lock. Managers whose devices share a
 * serial port find each other through a registry and compare the deadlines of their first queued
 * writes, without touching each other's locks.
 */
#include "DeviceManager.h"

#include <cstring>
#include <mutex>

#include "ClientSession.h"
#include "Command.h"
#include "Events.h"
#include "LockCommand.h"
#include "TVK/Configuration.h"
#include "TVK/Device.h"
#include "TVK/DeviceDriverInterface.h"
#include "TVK/Log.h"
#include "TVK/PhysicalPort.h"
#include "WriteCommand.h"

// Every line about the device starts with its name in square brackets.
#define DM_ERROR(cat_, pieces_) TVK_ERROR(cat_, "[" << _device->getName() << "] " << pieces_)
// These macros read _device, so they work only where that member is in scope. The pieces are
// pasted into a << chain, which is why callers pass several parts joined by << as one argument.
#define DM_WARNING(pieces_) TVK_WARNING("[" << _device->getName() << "] " << pieces_)
#define DM_INFO(pieces_) TVK_INFO("[" << _device->getName() << "] " << pieces_)
#define DM_DEBUG(pieces_) TVK_DEBUG("[" << _device->getName() << "] " << pieces_)

namespace TVK {

// One condition serves the managers of the process: a signal from one of them says that there is
// work, not which device has it. The mutex is defined first because the condition is constructed
// from it.
toolbox::ThreadMutex DeviceManager::_coreMutex;
toolbox::CondThreadMutex DeviceManager::_coreCondition(DeviceManager::_coreMutex);

namespace {

const char* YesNo(bool b) { return b ? "Yes" : "No"; }

// A passed time point is kept no further than this behind now, so that the
// 32-bit counter never wraps it back into the future during a long idle time.
const int64_t kStaleMs = int64_t(1) << 30;

// Bit 32 lies just above the 32-bit deadline it is stored with. A queued write whose deadline
// counter happens to be 0 is published as 0x100000000 and stays distinct from plain 0, which means
// that no write is queued.
const uint64_t kFirstWriteQueued = uint64_t(1) << 32;

// The answer to a write that may or may not have reached the device.
const char kWriteOutcomeUnknownText[] = "Write request outcome unknown";

// The managers alive in the process, for the shared serial port check. The
// registry lock is taken last: never while taking a manager's own lock.
std::mutex& RegistryLock() {
  // A local static is built on first use, so the lock exists whenever a manager is constructed,
  // whatever the order of static initialisation between source files.
  static std::mutex lock;
  return lock;
}
// The list holds plain pointers and owns nothing. Hold RegistryLock() for as long as a pointer
// from it is used: unregister() needs the same lock, so a manager cannot leave the list and be
// destroyed in the meantime.
std::list<DeviceManager*>& Registry() {
  static std::list<DeviceManager*> managers;
  return managers;
}

// The lengths are compared first and then the bytes, so data with embedded zero bytes is compared
// in full rather than up to the first zero.
bool SameBytes(const SmartBuffer& data, const toolbox::OString& entry) {
  return data.getLength() == entry.getSize() && std::memcmp(data.getData(), entry.c_str(), entry.getSize()) == 0;
}

// The length test comes first so that memcmp does not read past the end of an input shorter than
// the prefix.
bool StartsWith(const SmartBuffer& data, const char* prefix, size_t n) {
  return data.getLength() >= n && std::memcmp(data.getData(), prefix, n) == 0;
}

bool Contains(const toolbox::OString& text, const char* what) { return text.str().find(what) != std::string::npos; }

}  // namespace

// The time points start at the present, that is, as already passed: no write window is open. The
// constructor does not wait for the driver; until openDriver() has stored one, the device reads
// DISCONNECTED and open() answers OPEN_NOT_PLUGGED.
DeviceManager::DeviceManager(const Device* device)
    : _device(device),
      _lockOwner(nullptr),
      _keepLockTimeout(device->getKeepLockTimeout()),
      _driver(nullptr),
      _statusChangePending(false),
      _inputDataPending(false),
      _writeCompletePending(false),
      _offlineDelayed(false),
      _awaitingWriteOutcome(false),
      _writeDeadline(SmartTimestamp::Now()),
      _lastCommandTime(SmartTimestamp::Now()),
      _currentCommand(nullptr),
      _driverState(kDriverOpening),
      _retired(false),
      _closeBegun(false),
      _firstWriteDeadline(0),
      _writeCounters(new WriteCounters()),
      _changes(0) {
  // The configuration's own record is the one drivers rely on; a device that
  // is not (or no longer) in the configuration stands for itself.
  const Device* record = Configuration::GetSingleton()->lookupDevice(device->getType(), device->getIndex());
  if (record == nullptr) record = device;
  if (record->getPhysicalPort() == nullptr) {
    DM_WARNING("No driver created for " << device->getName() << ": physical port is not configured!");
    DM_INFO("Driver open ended (no driver)");
    // With this state the opening below is not started, and open() answers OPEN_NO_DRIVER instead
    // of the OPEN_NOT_PLUGGED of a driver still on its way. The port name stays empty, which takes
    // the device out of the shared port check.
    _driverState = kNoDriver;
  } else {
    _portName = record->getPhysicalPort()->getName();
  }
  {
    // The port name is set by now; other managers read it under the registry lock without taking
    // this manager's own.
    std::lock_guard<std::mutex> g(RegistryLock());
    Registry().push_back(this);
  }
  if (_driverState == kDriverOpening)
    _opening.start("Opening " + device->getName().str(), [this, record] { openDriver(record); });
}

// The driver must be closed before anything else goes, since it may call back until its close()
// returns. The commands are deleted before the counters, because write() hands each write a
// pointer to them.
DeviceManager::~DeviceManager() {
  beginClose();
  _closing.wait();
  delete _currentCommand;
  _currentCommand = nullptr;
  for (Command* command : _commands) delete command;
  _commands.clear();
  _lock.remove();
  delete _writeCounters;
}

// Runs in the background call started by the constructor. The driver is created and opened without
// _lock, so a slow open does not block the sessions' calls; it becomes visible to them only once
// open() has returned.
void DeviceManager::openDriver(const Device* record) {
  DeviceDriverInterface* driver = DeviceDriverInterface::CreateInstance(record, this);
  // What open() answers is not used: a driver that could not open goes on
  // trying, or reports its status.
  if (driver != nullptr) driver->open();
  {
    toolbox::ThreadMutexGuard g(_lock);
    _driver = driver;
    _driverState = driver != nullptr ? kDriverOpen : kNoDriver;
  }
  // Until this line the device reads DISCONNECTED: a slow driver or SDK shows here.
  DM_INFO("Driver open ended" << (driver == nullptr ? " (no driver)" : ""));
  // What the driver reported during its open has waited for this.
  if (driver != nullptr) _coreCondition.signal();
}

// Waits for the opening to end, not for it to succeed: an opening that has ended may still have
// left the manager without a driver.
bool DeviceManager::waitForOpen(std::chrono::milliseconds timeout) const {
  return _opening.waitUntil(BackgroundCall::Clock::now() + timeout);
}

// Starts the close and returns at once. A second call does nothing, so endClose() and the
// destructor can both call it, whether or not a close was begun earlier.
void DeviceManager::beginClose() {
  if (_closeBegun) return;
  _closeBegun = true;
  // Leaving the registry first keeps writes still queued here from holding back other devices on
  // the same port while the driver closes.
  unregister();
  _closing.start("Closing " + _device->getName().str(), [this] { closeDriver(); });
}

// Gives up waiting at the deadline, but the close itself goes on in the background; the destructor
// later waits for it without a limit.
bool DeviceManager::endClose(BackgroundCall::Clock::time_point deadline) {
  beginClose();
  return _closing.waitUntil(deadline);
}

void DeviceManager::closeDriver() {
  // openDriver() stores the driver as one of its last steps. Without this wait a close during the
  // opening would find no driver, and the one stored afterwards would be left open.
  _opening.wait();
  DeviceDriverInterface* driver;
  {
    // A processing round holds _lock from start to end. Once this block has taken the driver out,
    // no round is still using it and later ones find none, so it can be closed below without the
    // lock.
    toolbox::ThreadMutexGuard g(_lock);
    driver = _driver;
    _driver = nullptr;
    _driverState = kDriverClosed;
  }
  if (driver == nullptr) return;
  // The driver may call back until close() returns: the manager is still whole.
  driver->close();
  DeviceDriverInterface::DeleteInstance(driver);
}

// Cuts the sessions off from a device that a reload has removed and returns how many there were.
// The driver is not closed here, so a write in progress can still finish; open() refuses new
// sessions from now on.
size_t DeviceManager::retire() {
  unregister();
  toolbox::ThreadMutexGuard g(_lock);
  _retired = true;
  const size_t sessions = _clients.size();
  if (_lockOwner != nullptr) releaseLock();
  for (auto it = _commands.begin(); it != _commands.end();) {
    Command* command = *it;
    // Requests without an owner were left behind by close(). There is nobody to tell about a
    // cancellation, and they stay queued for the rounds that follow.
    if (command->getOwner() == nullptr) {
      ++it;
      continue;
    }
    command->nack(-1, command->getType() == Command::WRITE ? "Pending write request has been canceled"
                                                          : "Pending lock request has been canceled");
    delete command;
    it = _commands.erase(it);
  }
  // The write already handed to the driver is not cancelled. It just loses its owner, so its
  // outcome and any response are not sent to a session that has been ended.
  if (_currentCommand != nullptr) _currentCommand->clearOwner();
  for (ClientSession* client : _clients) {
    DM_INFO("Removed by a configuration reload: " << SessionName(client) << " loses the device");
    // handleStatus() does not forward DISCONNECTED to clients, so this is sent directly, before
    // the session is told that its device is gone.
    client->sendPhysicalStatus(DISCONNECTED);
    client->endForRemovedDevice();
  }
  _clients.clear();
  publishFirstWriteDeadline();
  return sessions;
}

// Removing a pointer that is no longer in the list does nothing, so retire() and a later
// beginClose() can both come here.
void DeviceManager::unregister() {
  std::lock_guard<std::mutex> g(RegistryLock());
  Registry().remove(this);
}

// ---- Notifications (driver threads, no lock) ------------------------------

void DeviceManager::onStatusChange() {
  // The flag is raised before the signal, so a woken worker finds it. The worker lowers it before
  // it asks the driver for the status: a change that comes in between raises it again and is
  // handled in the next round.
  _statusChangePending.store(true);
  DM_DEBUG("Received status change notification");
  _coreCondition.signal();
}

void DeviceManager::onWriteComplete() {
  // There is one flag, not a queue: two completions before the next round are handled as one. The
  // old value returned by exchange shows that the first had not been taken yet, hence the warning.
  if (_writeCompletePending.exchange(true))
    DM_WARNING("Previous write complete notification has been erased before it is processed");
  DM_DEBUG("Received write complete notification");
  _coreCondition.signal();
}

void DeviceManager::onInputData() {
  if (_inputDataPending.exchange(true))
    DM_WARNING("Previous input data notification has been erased before it is processed");
  DM_DEBUG("Received input data notification");
  _coreCondition.signal();
}

// ---- Session operations ----------------------------------------------------

DeviceListenerInterface::PhysicalStatus_t DeviceManager::getPhysicalStatus() {
  toolbox::ThreadMutexGuard g(_lock);
  // Without a driver, whether it is still opening, could not be created or has been closed, the
  // device counts as DISCONNECTED.
  return _driver != nullptr ? _driver->getDeviceStatus() : DISCONNECTED;
}

// Adds the session to the clients only when every check passes; a refusal changes nothing. The
// checks on the driver come before those on access, so a remote client of an unplugged device
// hears OPEN_NOT_PLUGGED, not OPEN_NOT_REMOTE.
int DeviceManager::open(ClientSession* session, bool localClient) {
  toolbox::ThreadMutexGuard g(_lock);
  DM_INFO("New " << "OPEN" << " request from " << SessionName(session) << ": " << "local-client=" << YesNo(localClient));
  if (_retired) return OPEN_NOT_PLUGGED;
  // A driver still opening is a device not plugged yet.
  if (_driver == nullptr) return _driverState == kDriverOpening ? OPEN_NOT_PLUGGED : OPEN_NO_DRIVER;
  if (_driver->getDeviceStatus() == DISCONNECTED) return OPEN_NOT_PLUGGED;
  if (!localClient && !_device->isRemotelyAccessible()) return OPEN_NOT_REMOTE;
  if (!_clients.empty() && !_device->isSharable()) return OPEN_NOT_SHARABLE;
  _clients.push_back(session);
  return OPEN_OK;
}

// Removes every pointer to the session under one lock, so that no later round can send to it. Its
// requests are not deleted: a write left in the queue can still go to the device, without an owner
// to inform.
void DeviceManager::close(ClientSession* session) {
  toolbox::ThreadMutexGuard g(_lock);
  DM_INFO("New " << "CLOSE" << " request from " << SessionName(session));
  if (_currentCommand != nullptr && _currentCommand->getOwner() == session) _currentCommand->clearOwner();
  // A session releases its requests and its lock before it closes; whatever
  // is left must not point at a session that is about to be freed.
  for (Command* command : _commands)
    if (command->getOwner() == session) command->clearOwner();
  // The lock is dropped by hand rather than through releaseLock(), which would send a lock status
  // to the session that is closing.
  if (_lockOwner == session && session != nullptr) {
    _lockOwner = nullptr;
    _lockExpiry = SmartTimestamp::Now();
  }
  for (auto it = _clients.begin(); it != _clients.end(); ++it) {
    if (*it == session) {
      _clients.erase(it);
      break;
    }
  }
}

// A normal request is queued and granted later by processLockQueue(). A preemptive one is granted
// here, in the caller's thread, ahead of the queued ones; its session must not be null, since
// grantLock() sends to it unchecked.
void DeviceManager::lock(ClientSession* session, int64_t timeout, bool preemptive) {
  toolbox::ThreadMutexGuard g(_lock);
  DM_INFO("New " << "LOCK" << " request from " << SessionName(session) << ": " << "timeout=" << timeout
                 << "ms, preempt=" << YesNo(preemptive));
  if (!preemptive) {
    SmartTimestamp deadline;
    // Fills in the deadline and tells whether the client is to be answered now. If so, the request
    // is acknowledged before it is queued, while the lock itself is still granted later.
    bool answerNow = Command::DeadlineFor(timeout, deadline);
    LockCommand* command = new LockCommand(session, deadline);
    if (answerNow) command->ack();
    _commands.push_back(command);
    _coreCondition.signal();
    return;
  }
  // This also applies when the session already holds the lock: it then receives LOCK_RELEASED
  // followed by LOCK_ACQUIRED, and its keep-lock time starts again.
  if (_lockOwner != nullptr) {
    DM_INFO("Grab lock from current owner: " << SessionName(_lockOwner));
    releaseLock();
  }
  grantLock(session);
}

void DeviceManager::unlock(ClientSession* session) {
  toolbox::ThreadMutexGuard g(_lock);
  DM_INFO("New " << "UNLOCK" << " request from " << SessionName(session));
  // A session that does not hold the lock changes nothing here. The signal below wakes the worker,
  // so that the next waiting request need not sit out the keep-lock time.
  if (_lockOwner != nullptr && _lockOwner == session) releaseLock();
  _coreCondition.signal();
}

bool DeviceManager::hasLock(ClientSession* session) {
  toolbox::ThreadMutexGuard g(_lock);
  bool has = _lockOwner != nullptr && _lockOwner == session;
  DM_DEBUG(SessionName(session) << (has ? " has the lock" : " does NOT have the lock"));
  return has;
}

int DeviceManager::countPendingLocks(ClientSession* session) {
  toolbox::ThreadMutexGuard g(_lock);
  int n = 0;
  for (Command* command : _commands)
    if (command->getType() == Command::LOCK && command->getOwner() == session) ++n;
  DM_DEBUG("Found " << n << " pending locks for " << SessionName(session));
  return n;
}

// Cancels requests still waiting; a lock the session already holds is left alone. Each request is
// answered before it is deleted, and the return value tells whether there were any.
bool DeviceManager::flushPendingLocks(ClientSession* session) {
  toolbox::ThreadMutexGuard g(_lock);
  DM_INFO("New " << "FLUSH_LOCK" << " request from " << SessionName(session));
  bool flushed = false;
  for (auto it = _commands.begin(); it != _commands.end();) {
    Command* command = *it;
    if (command->getType() == Command::LOCK && command->getOwner() == session) {
      command->nack(-1, "Pending lock request has been canceled");
      delete command;
      it = _commands.erase(it);
      DM_DEBUG("A pending lock has been canceled");
      flushed = true;
    } else {
      ++it;
    }
  }
  return flushed;
}

// Answers the asking session alone. LOCK_RELEASED here means that this session does not hold the
// lock; another one may.
void DeviceManager::resendLockStatus(ClientSession* session) {
  toolbox::ThreadMutexGuard g(_lock);
  int value = (_lockOwner != nullptr && _lockOwner == session) ? LOCK_ACQUIRED : LOCK_RELEASED;
  DM_DEBUG("Resending status " << LockStatusText(value) << " to " << SessionName(session));
  if (session != nullptr) session->sendLockStatus(value);
}

void DeviceManager::write(ClientSession* session, SmartBuffer& data, int64_t deliveryTimeout,
                          int64_t responseTimeout, const toolbox::OString& jobId, const toolbox::OString& jobName,
                          bool expectResponse, const Properties& properties) {
  DM_INFO("New " << "WRITE" << " request from " << SessionName(session) << ": " << "job=" << jobId << " - "
                 << jobName << ", delivery-timeout=" << deliveryTimeout << "ms, response-timeout="
                 << responseTimeout << "ms, \ndata=" << data);
  // The command is completed, and if need be acknowledged, before _lock is taken. The worker
  // cannot see it until it is in the queue, so nothing else touches it until then.
  SmartTimestamp deadline;
  bool answerNow = Command::DeadlineFor(deliveryTimeout, deadline);
  WriteCommand* command = new WriteCommand(session, data, deadline, jobId, jobName,
                                           Command::ClampMagnitude(responseTimeout), expectResponse);
  command->setProperties(properties);
  command->countInto(_writeCounters);
  if (answerNow) command->ack();
  toolbox::ThreadMutexGuard g(_lock);
  _commands.push_back(command);
  // A device on the same port may be deciding right now whether to go first, so the deadline is
  // published as soon as the write is queued.
  publishFirstWriteDeadline();
  _coreCondition.signal();
}

// The write counters are read before _lock is taken and may be slightly older than the rest.
// Status, sessions, lock holder and queue are read under one hold of the lock and so belong to the
// same moment.
DeviceSnapshot DeviceManager::snapshot() {
  DeviceSnapshot s;
  s.name = _device->getName().str();
  s.type = _device->getType().str();
  s.index = _device->getIndex();
  s.port = _portName.str();
  const PhysicalPort* port = _device->getPhysicalPort();
  if (port != nullptr) {
    switch (port->getType()) {
      case PhysicalPort::SERIAL_PORT: s.portType = "serial"; break;
      case PhysicalPort::PARALLEL_PORT: s.portType = "parallel"; break;
      case PhysicalPort::SPOOLER_PORT: s.portType = "spooler"; break;
      case PhysicalPort::TRACIENT_PORT: s.portType = "tracient"; break;
      case PhysicalPort::AT9000_PORT: s.portType = "AT9000"; break;
      default: break;
    }
  }
  s.writesDone = _writeCounters->done.load();
  s.writesFailed = _writeCounters->failed.load();
  s.bytesWritten = _writeCounters->bytes.load();
  toolbox::ThreadMutexGuard g(_lock);
  s.changes = _changes.load();
  s.physicalStatus = _driver != nullptr ? _driver->getDeviceStatus() : DISCONNECTED;
  if (_driver != nullptr) _driver->getCounters(s.driver);
  s.sessions = static_cast<unsigned>(_clients.size());
  if (_lockOwner != nullptr) s.lockHolder = _lockOwner->getName().str();
  for (const Command* command : _commands) {
    if (command->getType() == Command::LOCK) ++s.queuedLocks;
    if (command->getType() == Command::WRITE) ++s.queuedWrites;
  }
  // The write in progress has left the queue but is not finished, so it is counted too: two writes
  // waiting behind one in progress give 3.
  if (_currentCommand != nullptr) ++s.queuedWrites;
  return s;
}

// Counts the queue alone, unlike snapshot(): with one write in progress and two waiting, all from
// this session, the answer is 2.
int DeviceManager::countPendingWrites(ClientSession* session) {
  toolbox::ThreadMutexGuard g(_lock);
  int n = 0;
  for (Command* command : _commands)
    if (command->getType() == Command::WRITE && command->getOwner() == session) ++n;
  DM_DEBUG("Found " << n << " pending writes for " << SessionName(session));
  return n;
}

// Cancels the session's writes that have not started. The one in progress is with the driver and
// is not affected.
bool DeviceManager::flushPendingWrites(ClientSession* session) {
  toolbox::ThreadMutexGuard g(_lock);
  DM_INFO("New " << "FLUSH_WRITE" << " request from " << SessionName(session));
  bool flushed = false;
  for (auto it = _commands.begin(); it != _commands.end();) {
    Command* command = *it;
    if (command->getType() == Command::WRITE && command->getOwner() == session) {
      // A write answered at once and cancelled before it started never
      // reaches the device: a client waiting for its end hears so.
      if (command->isAcknowledged()) {
        notifyWriteOutcome(static_cast<WriteCommand*>(command), WriteCompleteEvent::kWriteFailed);
      }
      command->nack(-1, "Pending write request has been canceled");
      delete command;
      it = _commands.erase(it);
      DM_DEBUG("A pending write has been canceled");
      flushed = true;
    } else {
      ++it;
    }
  }
  // The first queued write may just have gone. Its old deadline, left published, would go on
  // holding back the other devices on the port.
  publishFirstWriteDeadline();
  return flushed;
}

// ---- Processing round (core worker thread) ---------------------------------

void DeviceManager::processPendingWork() {
  // The whole round runs under _lock. Notifications come before the queues, so a write that has
  // ended frees its place and the next one may start in the same round.
  toolbox::ThreadMutexGuard g(_lock);

  // Without a driver (yet) a notification stays pending.
  if (_driver != nullptr && _statusChangePending.exchange(false)) handleStatus(_driver->getDeviceStatus());

  if (_driver != nullptr && _writeCompletePending.exchange(false)) handleWriteComplete(_driver->getWriteStatus());

  if (_driver != nullptr && _inputDataPending.exchange(false)) {
    std::string dataType = _driver->getDataType();
    std::string dataEncoding = _driver->getDataEncoding();
    SmartBuffer data = _driver->read();
    if (data.getLength() == 0 || data.getData() == nullptr) {
      DM_WARNING("Received input data is empty.");
    } else {
      // The mark has to be set before handleInputData(), whose first step is to log the buffer;
      // the copies made for several clients take the mark over from it as well.
      if (_device->hasSensitiveData()) data.setSensitiveData(true);
      handleInputData(data, dataType, dataEncoding);
    }
  }

  // Locks go first, because the lock holder decides which writes the next step may start.
  processLockQueue();
  processWriteQueue();

  // The second half of the delay begun in handleStatus(): no ONLINE came to cancel the OFFLINE
  // before the write deadline, so the clients are told now.
  if (_offlineDelayed && _writeDeadline <= SmartTimestamp::Now()) {
    DM_DEBUG("Multicast pending OFFLINE since current write has timed out.");
    _offlineDelayed = false;
    resetWriteDeadline();
    for (ClientSession* client : _clients) client->sendPhysicalStatus(OFFLINE);
  }

  keepTimePointsRecent();
}

void DeviceManager::handleStatus(PhysicalStatus_t status) {
  DM_INFO("Physical status has changed to " << PhysicalStatusText(status));
  // Counted before any filtering: a change that is not forwarded, or comes while no client is
  // connected, still shows in the snapshot.
  ++_changes;
  SmartTimestamp now = SmartTimestamp::Now();
  if (_clients.empty()) {
    DM_DEBUG("No clients for this device, discard status change event");
  } else if (status == DISCONNECTED) {
    DM_DEBUG("Device is disconnected, we don't forward this event to clients");
  } else if (status == OFFLINE && now < _writeDeadline) {
    DM_DEBUG("Received OFFLINE before write deadline, it will be forwarded in " << (_writeDeadline - now)
                                                                                << "ms if no other change.");
    // A device may go OFFLINE for a moment while it works on a write. With 30 seconds left to the
    // deadline, an ONLINE after 2 seconds cancels this and clients see neither; without one they
    // get the OFFLINE when the 30 seconds are over.
    _offlineDelayed = true;
  } else if (status == ONLINE && _offlineDelayed) {
    DM_DEBUG("Received ONLINE while an OFFLINE is being delayed, we discard both.");
    _offlineDelayed = false;
  } else {
    // Another status, such as SWITCHED_OFF, replaces an OFFLINE still held back, which must not be
    // sent after it.
    _offlineDelayed = false;
    DM_DEBUG("Multicast physical status " << PhysicalStatusText(status) << " to all clients, if any.");
    for (ClientSession* client : _clients) client->sendPhysicalStatus(status);
  }

  if (status == SWITCHED_OFF && _currentCommand != nullptr) {
    DM_WARNING("Device has been powered off, ignore ongoing write.");
    // The outcome event and the refusal both need the command and its owner, so the deletion comes
    // after them. The port is given back last, for the other devices that share it.
    notifyWriteOutcome(_currentCommand, WriteCompleteEvent::kWriteAbortedPowerOff);
    _currentCommand->nack(-1, "Write aborted upon device power-off");
    deleteCurrentCommand();
    endSharedWriteIfWaiting();
  }

  // OFFLINE leaves the write deadline alone, since a delayed OFFLINE is waiting for exactly that
  // moment.
  if (status == OFFLINE) return;

  // The window can outlast its command: a successful write to a device that sends no response is
  // deleted in handleWriteComplete() with its deadline still running, so that an OFFLINE right
  // after it is still delayed. A status other than OFFLINE ends that window here.
  if (SmartTimestamp::Now() < _writeDeadline && _currentCommand == nullptr) {
    resetWriteDeadline();
    DM_INFO("The last write has been completed, reseting write deadline.");
  }
}

void DeviceManager::handleWriteComplete(bool ok) {
  // Two kinds of write end here. One that was acknowledged when the driver accepted it just has
  // its outcome reported; one that waited for this notification is first answered, and on success
  // goes on through the same steps.
  bool shared = _driver->isSharingSerialPort();
  if (_awaitingWriteOutcome && _currentCommand != nullptr) {
    // The client learns now what a driver that answers on completion made
    // of its write, as it would from the result of write.
    _awaitingWriteOutcome = false;
    if (!ok && _driver->isLastWriteOutcomeUnknown()) {
      DM_WARNING("The device did not confirm the write, its outcome is unknown [" << *_currentCommand << "]");
      // Neither success nor failure can be claimed, so the client gets a text of its own. The
      // steps of an ordinary failure are skipped, as their advice to try again could lead to a
      // second print.
      _currentCommand->nack(-1, kWriteOutcomeUnknownText);
      resetWriteDeadline();
      _lastCommandTime = SmartTimestamp::Now();
      deleteCurrentCommand();
      if (shared) _driver->sharing_setIsOnGoingWrite(false);
      return;
    }
    if (!ok) {
      refuseCurrentWrite(shared);
      return;
    }
    _currentCommand->ack();
  }
  // The write may have ended before its notification, for instance when it timed out or its
  // response arrived first. The shared port is still released, or no device on it could write
  // again.
  if (_currentCommand == nullptr) {
    DM_WARNING("Received out of context write-complete notification [" << ok << "].");
    if (shared) _driver->sharing_setIsOnGoingWrite(false);
    return;
  }
  // While the driver waits for a reply the port stays taken. endSharedWriteIfWaiting() gives it
  // back once the reply has come or is no longer expected.
  if (shared && !_driver->sharing_isWaitingForReply()) _driver->sharing_setIsOnGoingWrite(false);
  // A write the driver ended because the device was switched off is an
  // aborted one, whichever of the two notifications the worker takes first.
  const bool poweredOff = !ok && (_driver->isLastWriteCutByPowerOff() || _driver->getDeviceStatus() == SWITCHED_OFF);
  notifyWriteOutcome(_currentCommand, ok           ? WriteCompleteEvent::kWriteDone
                                      : poweredOff ? WriteCompleteEvent::kWriteAbortedPowerOff
                                                   : WriteCompleteEvent::kWriteFailed);

  if (ok) {
    DM_INFO("Command has been sent to physical device successfully.");
    // A response may follow, so the command stays current. It ends in handleInputData() when the
    // response arrives, or in processWriteQueue() when the write deadline passes.
    if (_device->isBidirectional() || _currentCommand->getExpectResponse()) return;
  } else {
    switch (_driver->getDeviceStatus()) {
      case OFFLINE:
        DM_WARNING("Write request failed, please put the device ONLINE and try again.");
        break;
      case SWITCHED_OFF:
        DM_WARNING("Write request failed, please switch the device ON and try again.");
        break;
      default:
        DM_WARNING("Write request failed, please switch the device OFF and ON, and try again.");
        break;
    }
    endSharedWriteIfWaiting();
    resetWriteDeadline();
  }

  // The minimum interval between commands is measured from the end of a write, not from its start.
  _lastCommandTime = SmartTimestamp::Now();
  deleteCurrentCommand();
  endSharedWriteIfWaiting();
}

// Decides who receives the input: nobody if it is on a discard list, every client if it is a
// status answer, the owner of an acknowledged write as its response, and otherwise the lock holder
// or the one client there is.
void DeviceManager::handleInputData(SmartBuffer& data, const std::string& dataType,
                                    const std::string& dataEncoding) {
  DM_INFO("Received input data: length=" << data.getLength() << ", data=" << data);

  for (const toolbox::OString& entry : _device->getDiscardList()) {
    if (SameBytes(data, entry)) {
      DM_INFO("Found match in discard list, discarding input data.");
      return;
    }
  }
  for (const toolbox::OString& entry : _device->getPrefixDiscardList()) {
    // An empty entry would begin every input and silence the device.
    if (!entry.isEmpty() && StartsWith(data, entry.c_str(), entry.getSize())) {
      DM_INFO("Found match in prefix discard list, discarding input data.");
      return;
    }
  }

  const toolbox::OString& capability = _device->getCapability();
  // The capability text selects the prefix of a status answer: "ST;" for SITA_QS or RESA_QS, "S/"
  // for ARINC_QS. With neither, no input is treated as a status answer.
  bool statusAnswer = false;
  if (Contains(capability, "SITA_QS") || Contains(capability, "RESA_QS"))
    statusAnswer = StartsWith(data, "ST;", 3);
  else if (Contains(capability, "ARINC_QS"))
    statusAnswer = StartsWith(data, "S/", 2);
  if (statusAnswer) {
    DM_DEBUG("Multicast logical status info to all clients, if any.");
    multicastInput(data, dataType, dataEncoding);
    // A status answer also counts as the response to an acknowledged write in progress, which ends
    // here just as with an ordinary response.
    if (_currentCommand != nullptr && _currentCommand->isAcknowledged()) {
      notifyWriteOutcome(_currentCommand, WriteCompleteEvent::kWriteDone);
      deleteCurrentCommand();
      endSharedWriteIfWaiting();
      finishResponse();
    }
    return;
  }

  // A write not yet acknowledged cannot have been answered, so input that arrives before then is
  // treated as unsolicited.
  if (_currentCommand != nullptr && _currentCommand->isAcknowledged()) {
    ClientSession* owner = _currentCommand->getOwner();
    if (owner != nullptr)
      owner->sendInputData(data, dataType, dataEncoding);
    else
      DM_WARNING("Client has crashed, discard device response");
    // The device answered: the write reached it, whether or not the driver
    // has said so yet.
    notifyWriteOutcome(_currentCommand, WriteCompleteEvent::kWriteDone);
    // The order matters: the outcome needs the command, so it is sent before the deletion.
    // finishResponse() then settles the write window and starts the minimum interval.
    deleteCurrentCommand();
    endSharedWriteIfWaiting();
    finishResponse();
    return;
  }

  // Unsolicited input goes to one session at most. With several clients and no lock there is no
  // telling whom it is meant for, so it is dropped.
  if (_lockOwner != nullptr) {
    _lockOwner->sendInputData(data, dataType, dataEncoding);
  } else if (!_device->isSharable() && !_clients.empty()) {
    _clients.front()->sendInputData(data, dataType, dataEncoding);
  } else if (_clients.empty()) {
    DM_INFO("Device is not open, discard input data");
  } else if (_clients.size() == 1) {
    DM_INFO("is not locked but only one client connected, notify input data");
    _clients.front()->sendInputData(data, dataType, dataEncoding);
  } else {
    DM_WARNING("Device is sharable and not locked, discard input data");
  }
}

void DeviceManager::processLockQueue() {
  // Two passes: the first drops requests past their deadline even while the lock is held, the
  // second grants the lock to at most one request, in order of arrival.
  SmartTimestamp now = SmartTimestamp::Now();
  for (auto it = _commands.begin(); it != _commands.end();) {
    Command* command = *it;
    if (command->getType() == Command::LOCK && command->getDeadline() <= now) {
      DM_INFO("Discarding timed out request [" << *command << "]");
      command->nack(-5, "Pending lock request timed out");
      delete command;
      it = _commands.erase(it);
    } else {
      ++it;
    }
  }

  // The holder is protected until its keep-lock time is over. If that is 30 seconds and another
  // session asks after 10, the request waits up to 20 more, unless its own deadline or an unlock
  // comes first.
  if (_lockOwner != nullptr && now < _lockExpiry) return;

  for (auto it = _commands.begin(); it != _commands.end(); ++it) {
    Command* command = *it;
    if (command->getType() != Command::LOCK) continue;
    DM_INFO("Processing request [" << *command << "]");
    if (_lockOwner != nullptr) {
      DM_INFO("Lock requested while keep-lock timeout has expired for " << SessionName(_lockOwner)
                                                                        << ", releasing lock");
      releaseLock();
    }
    // A request left by a session that has gone grants nothing.
    if (command->getOwner() != nullptr) grantLock(command->getOwner());
    // Erasing invalidates the iterator, so the loop is left at once; further requests wait for a
    // later round.
    _commands.erase(it);
    delete command;
    return;
  }
}

// Time-outs are dealt with first, for queued writes and then for the one in progress, so they take
// effect even when the port is busy or the device is offline. Only after that may a new write
// start.
void DeviceManager::processWriteQueue() {
  SmartTimestamp now = SmartTimestamp::Now();
  for (auto it = _commands.begin(); it != _commands.end();) {
    Command* command = *it;
    if (command->getType() == Command::WRITE && command->getDeadline() <= now) {
      DM_INFO("Discarding timed out request [" << *command << "]");
      // This client was told yes when the write was queued, so the completion event has to tell it
      // that the write never started.
      if (command->isAcknowledged()) {
        notifyWriteOutcome(static_cast<WriteCommand*>(command), WriteCompleteEvent::kWriteTimedOut);
      }
      command->nack(-5, "Pending write request timed out");
      delete command;
      it = _commands.erase(it);
    } else {
      ++it;
    }
  }
  publishFirstWriteDeadline();

  if (_driver == nullptr) {
    DM_DEBUG("Device driver of " << _device->getType() << _device->getIndex() << " is null");
    return;
  }
  bool shared = _driver->isSharingSerialPort();

  // A write whose client waits for the driver's outcome gets its answer by
  // its response deadline all the same.
  if (_currentCommand != nullptr && _awaitingWriteOutcome && !_currentCommand->isAcknowledged() &&
      hasResponseDeadline(_currentCommand) && _writeDeadline <= SmartTimestamp::Now())
    giveUpCurrentWrite(shared);

  // A write whose outcome the driver has yet to announce stays current: the
  // driver bounds it, and the client is answered with that outcome.
  if (_currentCommand != nullptr && _currentCommand->isAcknowledged() && !_awaitingWriteOutcome &&
      _writeDeadline <= SmartTimestamp::Now()) {
    DM_INFO("The following request has timeouted (response timeout)" << "[" << *_currentCommand << "]");
    // The client already has its acknowledgement, so no refusal follows. If the driver reported
    // success earlier, that outcome stands and this one is not sent.
    notifyWriteOutcome(_currentCommand, WriteCompleteEvent::kWriteTimedOut);
    resetWriteDeadline();
    _lastCommandTime = SmartTimestamp::Now();
    deleteCurrentCommand();
    endSharedWriteIfWaiting();
  }

  if (shared) {
    // Another device may be writing on this port, or still waiting for a reply there; one write at
    // a time is allowed on it.
    if (_driver->sharing_isOnGoingWrite()) return;
    WriteCommand* first = firstQueuedWrite();
    if (first != nullptr && otherDeviceGoesFirst(first->getDeadline())) return;
  }

  const toolbox::OString& type = _device->getType();
  unsigned short index = _device->getIndex();
  // The three conditions are collected rather than returned on one by one, so that the debug log
  // names each reason why the queue stands still.
  bool ready = true;
  if (_currentCommand != nullptr) {
    DM_DEBUG(type << index << " - There is already an on-going write");
    ready = false;
  }
  if (_driver->getDeviceStatus() != ONLINE) {
    DM_DEBUG(type << index << " - Device is not online");
    ready = false;
  }
  // A negative difference means the counter wrapped after a long idle time:
  // read as unsigned it is huge, and the interval has long passed.
  if (static_cast<uint64_t>(SmartTimestamp::Now() - _lastCommandTime) < _device->getMinCommandsInterval()) {
    // With an interval of 500 ms and the last command 200 ms ago, 200 is below 500 and the write
    // waits for a later round.
    DM_DEBUG(type << index << " - Min command interval not respected");
    ready = false;
  }
  if (!ready) return;

  for (auto it = _commands.begin(); it != _commands.end();) {
    Command* command = *it;
    // Once the keep-lock time is over the holder keeps the lock until someone else needs it. A
    // command of its own does not end it.
    if (_lockOwner != nullptr && _lockExpiry <= SmartTimestamp::Now() && command->getOwner() != _lockOwner) {
      DM_INFO("Releasing expired lock upon write from another client");
      releaseLock();
    }
    // Writes blocked by the lock are passed over, not waited for, so a later write from the lock
    // holder can overtake them.
    bool lockAllows = _lockOwner == nullptr || _lockOwner == command->getOwner();
    if (command->getType() != Command::WRITE || !lockAllows) {
      if (command->getType() != Command::WRITE)
        DM_DEBUG(type << index << " - Not a write command");
      else
        DM_DEBUG(type << index << " - Lock problem");
      ++it;
      continue;
    }
    // Must be held before the write is handed over. If the driver refuses the write,
    // refuseCurrentWrite() releases it.
    if (!_driver->acquireWriteMutex()) {
      DM_DEBUG(type << index << " - Device not ready for write yet, write mutex not aquired");
      ++it;
      continue;
    }
    // Taken out of the queue before the driver sees it: from here on _currentCommand owns the
    // write, and flushes or queue time-outs no longer reach it.
    it = _commands.erase(it);
    WriteCommand* write = static_cast<WriteCommand*>(command);
    DM_INFO("Processing request [" << *write << "]");
    _currentCommand = write;
    publishFirstWriteDeadline();
    if (shared) _driver->sharing_setIsOnGoingWrite(true);
    // A write answered on completion without a response time-out of its own
    // is bounded by the maximum print duration alone.
    uint64_t window = write->getResponseTimeout();
    if (window == 0 && _driver->answersWriteOnCompletion()) window = _device->getMaxPrintDuration();
    // Set before the driver is called, so the time spent inside its write() counts towards the
    // window.
    setWriteDeadline(window);

    Properties properties = write->getProperties();
    bool accepted = _driver->write(write->getData(), Command::ClampDuration(write->getResponseTimeout()),
                                   write->getJobId(), write->getJobName(), properties);
    if (accepted) {
      // A driver that answers on completion leaves the client without an answer until
      // handleWriteComplete(); with the others, accepting the write is the answer.
      if (_driver->answersWriteOnCompletion())
        _awaitingWriteOutcome = true;
      else
        write->ack();
      // One write is in progress now, so the rest of the queue waits. After a refusal the loop
      // goes on and tries the next write in the same round.
      return;
    }
    refuseCurrentWrite(shared);
  }
}

// Serves a write the driver did not accept as well as one that failed before its client was
// answered. _lastCommandTime is left as it is, so a refused write does not start the minimum
// interval again.
void DeviceManager::refuseCurrentWrite(bool shared) {
  DM_WARNING("Write failed unexpectedly, check that device " << _device->getName()
                                                             << " is ready and retry again. If the problem persists restart TARVIK.");
  _currentCommand->nack(-1, "Write request failed");
  resetWriteDeadline();
  deleteCurrentCommand();
  _driver->releaseWriteMutex();
  if (shared) _driver->sharing_setIsOnGoingWrite(false);
}

// With both values 0, setWriteDeadline() puts the deadline at the present moment, and the next
// round would take it as passed. This test keeps such a write from being given up at once.
bool DeviceManager::hasResponseDeadline(const WriteCommand* write) const {
  // A response time-out of 0 grants the write no time of its own; only the
  // device's maximum print duration then bounds it.
  return write->getResponseTimeout() != 0 || _device->getMaxPrintDuration() != 0;
}

// The driver is asked first, since it alone knows how far the write has got. Its answer decides
// between a plain time-out (-5), as for a write still queued, and an unknown outcome (-1).
void DeviceManager::giveUpCurrentWrite(bool shared) {
  switch (_driver->withdrawWrite()) {
    case DeviceDriverInterface::kWriteEnded:
      // The command stays current and the waiting flag stays set, so handleWriteComplete() finds
      // both and gives the client the real outcome.
      return;  // its outcome is on its way
    case DeviceDriverInterface::kWriteWithdrawn:
      DM_INFO("The following request has timeouted (response timeout)" << "[" << *_currentCommand << "]");
      _currentCommand->nack(-5, "Pending write request timed out");
      break;
    case DeviceDriverInterface::kWriteOutcomeUnknown:
      DM_WARNING("The following request has timeouted (response timeout) after it was handed to the device, "
                 "its outcome is unknown ["
                 << *_currentCommand << "]");
      _currentCommand->nack(-1, kWriteOutcomeUnknownText);
      break;
  }
  resetWriteDeadline();
  _lastCommandTime = SmartTimestamp::Now();
  deleteCurrentCommand();
  if (shared) _driver->sharing_setIsOnGoingWrite(false);
}

// Reads what the other managers have published instead of their queues. Taking their locks while
// holding our own could leave two managers waiting for each other.
bool DeviceManager::otherDeviceGoesFirst(const SmartTimestamp& deadline) const {
  if (_portName.isEmpty()) return false;
  std::lock_guard<std::mutex> g(RegistryLock());
  for (DeviceManager* other : Registry()) {
    if (other == this || other->_portName != _portName) continue;
    uint64_t published = other->_firstWriteDeadline.load(std::memory_order_acquire);
    if ((published & kFirstWriteQueued) == 0) continue;
    SmartTimestamp otherDeadline;
    otherDeadline = static_cast<unsigned long>(published & 0xFFFFFFFFu);
    // With deadlines 5000 and 7000 the second device waits for the first. The comparison is
    // strict, so with equal deadlines neither gives way and they cannot hold each other up.
    if (otherDeadline < deadline) return true;
  }
  return false;
}

// ---- Helpers (under _lock) -------------------------------------------------

void DeviceManager::grantLock(ClientSession* session) {
  // The session must not be null. It gets the answer to its request before the new lock status,
  // and the keep-lock time starts after both have been sent.
  _lockOwner = session;
  ++_changes;
  session->sendLockAck(0, "Lock acquired successfully");
  session->sendLockStatus(LOCK_ACQUIRED);
  _lockExpiry = SmartTimestamp::Now() + Command::ClampDuration(_keepLockTimeout);
}

// The former holder is told while the pointer is still set. Without a holder nothing is sent or
// counted.
void DeviceManager::releaseLock() {
  if (_lockOwner != nullptr) ++_changes;
  if (_lockOwner != nullptr) _lockOwner->sendLockStatus(LOCK_RELEASED);
  _lockOwner = nullptr;
  _lockExpiry = SmartTimestamp::Now();
}

// With a maximum print duration of 60000 ms, a request for 90000 becomes 60000. A maximum of 0
// means no such cap, and the clamp then still fits the value into 32 bits.
void DeviceManager::setWriteDeadline(uint64_t duration) {
  uint64_t maxPrintDuration = _device->getMaxPrintDuration();
  if (maxPrintDuration != 0 && duration > maxPrintDuration) {
    DM_INFO("Write duration is too big, using device max print duration (" << maxPrintDuration << "ms) instead.");
    duration = maxPrintDuration;
  }
  uint32_t ms = Command::ClampDuration(duration);
  _writeDeadline = SmartTimestamp::Now() + ms;
  DM_DEBUG("Current write deadline set to " << ms << "ms from now.");
}

// Releases the port only when the driver holds it for a reply. Otherwise the write may still be
// going out, and the port is released when it completes.
void DeviceManager::endSharedWriteIfWaiting() {
  if (_driver != nullptr && _driver->isSharingSerialPort() && _driver->sharing_isWaitingForReply())
    _driver->sharing_setIsOnGoingWrite(false);
}

void DeviceManager::finishResponse() {
  DM_DEBUG("Received ongoing write response.");
  // An OFFLINE held back during the write must not be lost. The short window gives an ONLINE 100
  // ms to cancel it; after that processPendingWork() sends it.
  if (_offlineDelayed)
    setWriteDeadline(100);
  else
    resetWriteDeadline();
  _lastCommandTime = SmartTimestamp::Now();
}

void DeviceManager::notifyWriteOutcome(WriteCommand* write, int outcome) {
  if (write == nullptr || write->isOutcomeSent()) return;
  // The first outcome wins: a write reported as done that later runs out of time waiting for its
  // response does not send a second event. The mark is set even when no event is wanted or the
  // owner has gone.
  write->setOutcomeSent();
  if (!write->wantsCompletionEvent()) return;
  ClientSession* owner = write->getOwner();
  if (owner == nullptr) return;
  DM_DEBUG("Write " << write->getJobId() << " ended on the device: " << WriteCompleteEvent::OutcomeText(outcome));
  owner->sendWriteComplete(write->getJobId(), outcome);
}

// The waiting flag belongs to the command and is cleared with it, or the next completion would be
// taken for an answer that the following write still owes.
void DeviceManager::deleteCurrentCommand() {
  delete _currentCommand;
  _currentCommand = nullptr;
  _awaitingWriteOutcome = false;
}

void DeviceManager::multicastInput(SmartBuffer& data, const std::string& dataType,
                                   const std::string& dataEncoding) {
  // Each session gets its own copy: sending may take the bytes over.
  for (ClientSession* client : _clients) {
    SmartBuffer copy;
    copy.copy(data.getData(), data.getLength());
    // The copy takes the bytes alone, so the sensitive mark has to be carried over separately.
    copy.setSensitiveData(data.isSensitiveData());
    client->sendInputData(copy, dataType, dataEncoding);
  }
}

void DeviceManager::keepTimePointsRecent() {
  SmartTimestamp now = SmartTimestamp::Now();
  SmartTimestamp* points[] = {&_writeDeadline, &_lockExpiry, &_lastCommandTime};
  // A point 20 days old is moved up to 2^30 ms, about 12 days, behind now, and still reads as
  // passed. A deadline in the future gives a negative difference and is not touched.
  for (SmartTimestamp* point : points)
    if (now - *point > kStaleMs) *point = now - static_cast<unsigned long>(kStaleMs);
}

// Returns the first write in order of arrival, not the one with the earliest deadline, and does
// not ask whether the lock would let it start.
WriteCommand* DeviceManager::firstQueuedWrite() const {
  for (Command* command : _commands)
    if (command->getType() == Command::WRITE) return static_cast<WriteCommand*>(command);
  return nullptr;
}

// Call it under _lock after each change to the queued writes. The store pairs with the acquire
// load in otherDeviceGoesFirst(), which runs under another manager's lock.
void DeviceManager::publishFirstWriteDeadline() {
  WriteCommand* first = firstQueuedWrite();
  // A first write with deadline 5000 (0x1388) is published as 0x100001388. Flag and deadline share
  // one atomic value, so a reader cannot see one without the other.
  uint64_t value = first != nullptr ? (kFirstWriteQueued | (first->getDeadline().value() & 0xFFFFFFFFu)) : 0;
  _firstWriteDeadline.store(value, std::memory_order_release);
}

}  // namespace TVK
