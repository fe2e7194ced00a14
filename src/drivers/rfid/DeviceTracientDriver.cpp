/*
 * Carries tags and writes between the core and the connection point that works the reader. open()
 * obtains the connection point, and writes, status queries and the write mutex are then forwarded
 * to it. Input travels the other way: a deliver function stores buffers, sets _pendingInput and
 * tells the listener, and read() takes the pieces out and moves _pendingInput on. That field alone
 * decides what the next read() returns.
 */
#include "DeviceTracientDriver.h"

#include <cstdint>

#include "ConnectionPointTracient.h"
#include "TVK/Device.h"
#include "TVK/Log.h"
#include "TVK/TracientPort.h"
#include "serial/Poll.h"

namespace TVK {

// The device record is kept as a bare pointer that tracientPort() follows later, so it must
// outlive the driver. Without a device both names stay empty; a device name is cut to 32
// characters. _writeStatus starts true, which is what getWriteStatus() reports before a first
// write.
DeviceTracientDriver::DeviceTracientDriver(const Device* device, DeviceListenerInterface* listener)
    : DeviceDriverInterface(device, listener),
      _state(0),
      _opening(false),
      _connectionPoint(nullptr),
      _writeStatus(true),
      _deviceName(device != nullptr ? device->getName().str().substr(0, 32) : std::string()),
      _portName(device != nullptr && device->getPhysicalPort() != nullptr ? device->getPhysicalPort()->getName().str()
                                                                           : std::string()),
      _deviceRecord(device),
      _pendingInput(kNothing) {}

DeviceTracientDriver::~DeviceTracientDriver() {}

const TracientPort* DeviceTracientDriver::tracientPort() const {
  if (_deviceRecord == nullptr) return nullptr;
  const PhysicalPort* port = _deviceRecord->getPhysicalPort();
  // The type test is what makes the static_cast below valid; a port of another type counts as no
  // port.
  if (port == nullptr || port->getType() != PhysicalPort::TRACIENT_PORT) return nullptr;
  return static_cast<const TracientPort*>(port);
}

ConnectionPointTracient* DeviceTracientDriver::connectionPoint() {
  toolbox::MutexLock g(_lock);
  return _connectionPoint;
}

bool DeviceTracientDriver::open() {
  TVK_DEBUG("Opening device driver " << _deviceName);
  {
    toolbox::MutexLock g(_lock);
    // A second caller arriving while the first is still in the factory is turned away by _opening.
    // State 2 passes, so a closed driver can be opened again.
    if (_state == 1 || _opening) return false;
    _opening = true;
  }
  // Made without the lock: it loads the SDK library, whose initialisation
  // is the vendor's.
  ConnectionPointTracient* cp = ConnectionPointTracient::factory(this, _portName);
  {
    toolbox::MutexLock g(_lock);
    _opening = false;
    if (cp == nullptr) {
      TVK_ERROR(kTVKErrors_DriverLayer, "[" << _deviceName << "] Cannot create a connection point for " << _portName);
      return false;
    }
    // Open from here on, whatever the reader does: the connection point
    // goes on trying to reopen it, and reports its status when it is there.
    _connectionPoint = cp;
    // The same pointer again, in an atomic, so that getCounters() can follow it without _lock.
    _counted = cp;
    _state = 1;
  }
  // The reader is opened on the connection point's thread; the core's
  // rounds go on meanwhile.
  if (cp->open() != ConnectionPointTracient::OUTCOME_DONE)
    TVK_ERROR(kTVKErrors_DriverLayer, "[" << _deviceName << "] Cannot open a connection point for " << _portName);
  TVK_DEBUG("Device driver " << _deviceName << " is open");
  signalPoller();
  return true;
}

void DeviceTracientDriver::close() {
  toolbox::MutexLock g(_lock);
  TVK_DEBUG("Closing device driver " << _deviceName);
  // Closing a driver that was never opened, or closing it twice, changes nothing.
  if (_state != 1) return;
  _state = 2;
  if (_connectionPoint != nullptr) _connectionPoint->resetOwner();
  signalPoller();
}

void DeviceTracientDriver::signalPoller() {
  // The poller's pass looks at every driver; Wake never creates a poller in
  // a process that has not started the drivers layer.
  std::string error;
  // A failed wake is logged and does not change the result of open() or close().
  if (!Poll::Wake(&error))
    TVK_ERROR(kTVKErrors_DriverLayer, "[" << _deviceName << "] Cannot signal event: " << error);
}

DeviceListenerInterface::PhysicalStatus_t DeviceTracientDriver::getDeviceStatus() {
  toolbox::MutexLock g(_lock);
  // close() leaves _connectionPoint set, so the state test is what turns a closed driver's status
  // off.
  if (_state == 1 && _connectionPoint != nullptr && _connectionPoint->isOpen()) return DeviceListenerInterface::ONLINE;
  return DeviceListenerInterface::SWITCHED_OFF;
}

bool DeviceTracientDriver::ParseBlockAddress(const std::string& text, uint32_t* block) {
  if (text.empty()) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Testing after each digit keeps value within 32 bits before the next multiplication, so the
    // 64-bit sum cannot wrap however long the text is. "4294967295" is accepted and "4294967296"
    // refused, with *block left untouched.
    if (value > UINT32_MAX) return false;
  }
  *block = static_cast<uint32_t>(value);
  return true;
}

bool DeviceTracientDriver::write(const SmartBuffer& data, uint32_t timeout, const toolbox::OString& /*jobId*/,
                                 const toolbox::OString& /*jobName*/, Properties& properties) {
  toolbox::MutexLock g(_lock);
  // Absent, empty, signed, blank-padded, not decimal or past the largest
  // block: no block address ("07" is block 7).
  uint32_t blockAddress = 0;
  if (!ParseBlockAddress(properties.getProperty("blockAddress"), &blockAddress)) {
    TVK_WARNING("Write failed: block address should be a valid number");
    return false;
  }
  const std::string tagId = properties.getProperty("tagID");
  if (tagId.empty()) {
    TVK_WARNING("Write failed: tagID has to be provided");
    return false;
  }
  const std::string bank = properties.getProperty("memoryBank");
  if (bank.empty()) {
    TVK_WARNING("Write failed: standard memory bank not specified");
    return false;
  }
  const TracientPort* port = tracientPort();
  std::string tracientBank;
  // The client names a standard bank and the port's settings supply the reader's own name for it.
  // Without a Tracient port even USER and EPC end in the warning below.
  if (bank == "USER" && port != nullptr) {
    tracientBank = port->getStandardUserAssociatedMemoryBank().str();
  } else if (bank == "EPC" && port != nullptr) {
    tracientBank = port->getStandardEPCAssociatedMemoryBank().str();
  } else {
    TVK_WARNING("Write failed: specified standard memory bank " << bank << " is not valid");
    return false;
  }
  if (_connectionPoint == nullptr) return false;
  // Requests refused above return false without touching _writeStatus, which holds the result of
  // the last write handed to the connection point.
  _writeStatus = _connectionPoint->write(data, blockAddress, tracientBank, tagId, timeout);
  return _writeStatus;
}

bool DeviceTracientDriver::getWriteStatus() {
  toolbox::MutexLock g(_lock);
  return _writeStatus;
}

SmartBuffer DeviceTracientDriver::read() {
  toolbox::MutexLock g(_lock);
  SmartBuffer out;
  int taken;
  {
    toolbox::MutexLock ig(_inputLock);
    // The switch overwrites _pendingInput, so the piece being taken is remembered for the calls
    // made after the lock is released.
    taken = _pendingInput;
    switch (_pendingInput) {
      case kTagIdAndData:
        out = _tagIdBuffer;
        // The label describes the piece the next read() returns: deliverTagData() sets "tagID",
        // and once the ID is taken it becomes "tagData".
        _dataType = "tagData";
        _pendingInput = kData;
        break;
      case kData:
      case kWriteOutcome:
        out = _dataBuffer;
        _pendingInput = kNothing;
        break;
      default:
        break;
    }
  }
  // The calls out are made without the input lock.
  if (taken == kTagIdAndData) {
    // Announces the second piece, the data. _lock is still held, so a listener must not call
    // read() from inside this call on the same thread.
    if (_listener != nullptr) _listener->onInputData();
  } else if (taken == kData) {
    // The tag read is acknowledged only once its data, the second piece, has been taken, not after
    // the ID.
    if (_connectionPoint != nullptr) _connectionPoint->acknowledgeOnGoingRead();
  } else if (taken == kWriteOutcome) {
    releaseReader();
  }
  return out;
}

bool DeviceTracientDriver::acquireWriteMutex() {
  toolbox::MutexLock g(_lock);
  if (_connectionPoint == nullptr) return false;
  return _connectionPoint->acquireWriteMutex();
}

void DeviceTracientDriver::getCounters(DriverCounters& counters) {
  // Connection points live until the drivers layer is cleaned up, after
  // every driver is gone.
  const ConnectionPointTracient* cp = _counted.load();
  if (cp == nullptr) return;
  counters.retries = cp->retries().load();
  counters.reconnects = cp->reconnects().load();
}

void DeviceTracientDriver::releaseWriteMutex() {
  toolbox::MutexLock g(_lock);
  releaseReader();
}

void DeviceTracientDriver::releaseReader() {
  if (_connectionPoint != nullptr) _connectionPoint->releaseWriteMutex();
}

void DeviceTracientDriver::notifyStatusChange() {
  if (_listener != nullptr) _listener->onStatusChange();
}

void DeviceTracientDriver::deliverTagData(SmartBuffer& tagId, SmartBuffer& data) {
  {
    // Buffers, label and state change in one hold of the lock, so read() cannot find an ID
    // announced before its data is stored.
    toolbox::MutexLock ig(_inputLock);
    _tagIdBuffer = tagId;
    _dataBuffer = data;
    _dataType = "tagID";
    _pendingInput = kTagIdAndData;
  }
  if (_listener != nullptr) _listener->onInputData();
}

void DeviceTracientDriver::deliverWriteOutcome(SmartBuffer& outcome) {
  {
    toolbox::MutexLock ig(_inputLock);
    _dataBuffer = outcome;
    _pendingInput = kWriteOutcome;
  }
  if (_listener != nullptr) _listener->onInputData();
}

}  // namespace TVK
