/*
 * Plays the driver beneath a device manager. Factory makes one ScriptedDriver per device and its
 * constructor registers it by device name, so a test can fetch it with For, set its answers and
 * read back the calls it received. One registry lock guards the driver and gate maps; each
 * driver's own lock guards its script and records. Gates, hooks and listener notifications run
 * with neither held, so they may call back into the driver. The initial statuses, shared ports and
 * driverless names are read without a lock and should be filled in before any driver is made.
 */
#include "ScriptedDriver.h"

#include "TVK/Device.h"

namespace devmgrtest {

namespace {
std::mutex sRegistryLock;
std::map<std::string, ScriptedDriver*> sDrivers;
std::map<std::string, Gate*> sOpenGates;
std::map<std::string, Gate*> sCloseGates;

// Only the lookup holds the registry lock. Waiting with it held would block For and every other
// driver's open and close, even on the thread that is to release the gate. The gate must outlive
// the wait; a name without a gate passes at once.
void PassGate(const std::map<std::string, Gate*>& gates, const std::string& name) {
  Gate* gate = nullptr;
  {
    std::lock_guard<std::mutex> g(sRegistryLock);
    auto it = gates.find(name);
    if (it != gates.end()) gate = it->second;
  }
  if (gate != nullptr) gate->pass();
}

TVK::DeviceDriverInterface* Factory(const TVK::Device* device, TVK::DeviceListenerInterface* listener) {
  if (ScriptedDriver::WithoutDriver().count(device->getName().str())) return nullptr;
  return new ScriptedDriver(device, listener);
}
}  // namespace

std::set<std::string>& ScriptedDriver::WithoutDriver() {
  static std::set<std::string> names;
  return names;
}

std::map<std::string, ScriptedDriver::Status_t>& ScriptedDriver::InitialStatus() {
  static std::map<std::string, Status_t> statuses;
  return statuses;
}

std::map<std::string, SharedPortState*>& ScriptedDriver::SharedPorts() {
  static std::map<std::string, SharedPortState*> ports;
  return ports;
}

// A gate opens once and stays open: it frees every waiter, and a pass() that comes after the
// release returns immediately. Holding a later call needs a new Gate.
void Gate::release() {
  std::lock_guard<std::mutex> g(_m);
  _open = true;
  _released.notify_all();
}

void Gate::pass() {
  std::unique_lock<std::mutex> g(_m);
  _released.wait(g, [this] { return _open; });
}

void ScriptedDriver::SetOpenGate(const std::string& deviceName, Gate* gate) {
  std::lock_guard<std::mutex> g(sRegistryLock);
  sOpenGates[deviceName] = gate;
}

void ScriptedDriver::SetCloseGate(const std::string& deviceName, Gate* gate) {
  std::lock_guard<std::mutex> g(sRegistryLock);
  sCloseGates[deviceName] = gate;
}

// Forgets the gates for later calls only. A thread already waiting has its gate's pointer and
// stays there until that gate is released.
void ScriptedDriver::ClearGates() {
  std::lock_guard<std::mutex> g(sRegistryLock);
  sOpenGates.clear();
  sCloseGates.clear();
}

void ScriptedDriver::Install() { TVK::DeviceDriverInterface::SetFactoryForTesting(&Factory); }

ScriptedDriver::ScriptedDriver(const TVK::Device* device, TVK::DeviceListenerInterface* listener)
    : TVK::DeviceDriverInterface(device, listener), _status(TVK::DeviceListenerInterface::ONLINE), _shared(nullptr),
      _name(device->getName().str()) {
  auto s = InitialStatus().find(_name);
  if (s != InitialStatus().end()) _status = s->second;
  auto p = SharedPorts().find(_name);
  if (p != SharedPorts().end()) _shared = p->second;
  // Registered last, so that a thread finding this driver through For sees its status and shared
  // port already set.
  std::lock_guard<std::mutex> g(sRegistryLock);
  sDrivers[_name] = this;
}

ScriptedDriver::~ScriptedDriver() {
  std::lock_guard<std::mutex> g(sRegistryLock);
  auto it = sDrivers.find(_name);
  // A newer driver for the same device may have taken over the entry. Erasing only its own keeps
  // For finding the newer one when the older is destroyed afterwards.
  if (it != sDrivers.end() && it->second == this) sDrivers.erase(it);
}

ScriptedDriver* ScriptedDriver::For(const std::string& deviceName) {
  std::lock_guard<std::mutex> g(sRegistryLock);
  auto it = sDrivers.find(deviceName);
  return it == sDrivers.end() ? nullptr : it->second;
}

bool ScriptedDriver::open() {
  // The flag changes only after the gate, so isOpen() is still false while open() hangs, and still
  // true while close() hangs.
  PassGate(sOpenGates, _name);
  _open = true;
  return true;
}

void ScriptedDriver::close() {
  PassGate(sCloseGates, _name);
  _open = false;
}

ScriptedDriver::Status_t ScriptedDriver::getDeviceStatus() {
  std::lock_guard<std::mutex> g(_m);
  return _status;
}

bool ScriptedDriver::write(const TVK::SmartBuffer& data, uint32_t timeout, const toolbox::OString& jobId,
                           const toolbox::OString& jobName, TVK::Properties& properties) {
  std::function<void(ScriptedDriver&)> hook;
  bool result;
  {
    std::lock_guard<std::mutex> g(_m);
    _writes.push_back(WriteCall{std::string(data.getData() ? data.getData() : "", data.getLength()), timeout,
                                jobId.str(), jobName.str(), properties.all()});
    // The answer is fixed before the hook runs: a hook that calls setWriteResult(false) changes
    // the next write, not this one.
    result = _writeResult;
    hook = _onWrite;
  }
  if (hook) hook(*this);
  return result;
}

bool ScriptedDriver::getWriteStatus() {
  std::lock_guard<std::mutex> g(_m);
  return _writeStatus;
}

TVK::SmartBuffer ScriptedDriver::read() {
  std::function<void(ScriptedDriver&)> hook;
  {
    std::lock_guard<std::mutex> g(_m);
    hook = _onRead;
  }
  // Runs before the queue is looked at, so input the hook queues can be returned by this same
  // read.
  if (hook) hook(*this);
  std::lock_guard<std::mutex> g(_m);
  // Never waits for input: an empty queue gives a default-built buffer. Otherwise each read takes
  // one reported input, oldest first.
  if (_inputs.empty()) return TVK::SmartBuffer();
  TVK::SmartBuffer b(_inputs.front());
  _inputs.pop_front();
  return b;
}

bool ScriptedDriver::acquireWriteMutex() {
  std::lock_guard<std::mutex> g(_m);
  // Scripted answers are used up in order. With {false, true} the first call is refused, the
  // second succeeds, and from the third on the empty queue means true.
  if (_acquireResults.empty()) return true;
  bool r = _acquireResults.front();
  _acquireResults.pop_front();
  return r;
}

void ScriptedDriver::releaseWriteMutex() {
  std::lock_guard<std::mutex> g(_m);
  ++_releaseCalls;
}

void ScriptedDriver::sharing_setIsOnGoingWrite(bool on) {
  // Without a shared port the call leaves no trace, so sharingMarks() lists only marks made on a
  // shared one.
  if (_shared == nullptr) return;
  _shared->onGoingWrite = on;
  std::lock_guard<std::mutex> g(_m);
  _sharingMarks.push_back(on);
}

void ScriptedDriver::setWriteResult(bool accepted) {
  std::lock_guard<std::mutex> g(_m);
  _writeResult = accepted;
}

void ScriptedDriver::setAcquireResults(std::deque<bool> results) {
  std::lock_guard<std::mutex> g(_m);
  _acquireResults = results;
}

void ScriptedDriver::setDataType(const std::string& type) {
  std::lock_guard<std::mutex> g(_m);
  _dataType = type;
}

void ScriptedDriver::setOnWrite(std::function<void(ScriptedDriver&)> hook) {
  std::lock_guard<std::mutex> g(_m);
  _onWrite = hook;
}

void ScriptedDriver::setOnRead(std::function<void(ScriptedDriver&)> hook) {
  std::lock_guard<std::mutex> g(_m);
  _onRead = hook;
}

void ScriptedDriver::setStatus(Status_t status) {
  std::lock_guard<std::mutex> g(_m);
  _status = status;
}

void ScriptedDriver::reportStatus(Status_t status) {
  {
    std::lock_guard<std::mutex> g(_m);
    _status = status;
  }
  // The status is stored first, so a listener that asks getDeviceStatus() from inside this call
  // gets the new one. The lock has to be free by then, since getDeviceStatus() takes it and a
  // std::mutex can't be locked twice by one thread. The other two report methods follow the same
  // order.
  _listener->onStatusChange();
}

void ScriptedDriver::reportWriteComplete(bool ok) {
  {
    std::lock_guard<std::mutex> g(_m);
    _writeStatus = ok;
  }
  _listener->onWriteComplete();
}

void ScriptedDriver::reportInput(const std::string& data) {
  {
    std::lock_guard<std::mutex> g(_m);
    _inputs.push_back(data);
  }
  _listener->onInputData();
}

std::vector<ScriptedDriver::WriteCall> ScriptedDriver::writes() {
  std::lock_guard<std::mutex> g(_m);
  return _writes;
}

ScriptedDriver::WriteCall ScriptedDriver::lastWrite() {
  std::lock_guard<std::mutex> g(_m);
  // Before the first write this gives empty strings and a time-out of 0, so check countWrites() to
  // tell "no write" from an empty one.
  return _writes.empty() ? WriteCall() : _writes.back();
}

int ScriptedDriver::countWrites() {
  std::lock_guard<std::mutex> g(_m);
  return static_cast<int>(_writes.size());
}

int ScriptedDriver::releaseCalls() {
  std::lock_guard<std::mutex> g(_m);
  return _releaseCalls;
}

std::vector<bool> ScriptedDriver::sharingMarks() {
  std::lock_guard<std::mutex> g(_m);
  return _sharingMarks;
}

}  // namespace devmgrtest
