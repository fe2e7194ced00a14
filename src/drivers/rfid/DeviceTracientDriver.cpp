#include "DeviceTracientDriver.h"

#include <cstdlib>

#include "ConnectionPointTracient.h"
#include "TVK/Device.h"
#include "TVK/Log.h"
#include "TVK/TracientPort.h"
#include "serial/Poll.h"

namespace TVK {

DeviceTracientDriver::DeviceTracientDriver(const Device* device, DeviceListenerInterface* listener)
    : DeviceDriverInterface(device, listener),
      _state(0),
      _deviceName(device != nullptr ? device->getName().str().substr(0, 32) : std::string()),
      _connectionPoint(nullptr),
      _portName(device != nullptr && device->getPhysicalPort() != nullptr ? device->getPhysicalPort()->getName().str()
                                                                           : std::string()),
      _deviceRecord(device),
      _writeStatus(true),
      _pendingInput(kNothing) {}

DeviceTracientDriver::~DeviceTracientDriver() {}

const TracientPort* DeviceTracientDriver::tracientPort() const {
  if (_deviceRecord == nullptr) return nullptr;
  const PhysicalPort* port = _deviceRecord->getPhysicalPort();
  if (port == nullptr || port->getType() != PhysicalPort::TRACIENT_PORT) return nullptr;
  return static_cast<const TracientPort*>(port);
}

ConnectionPointTracient* DeviceTracientDriver::connectionPoint() {
  toolbox::ThreadMutexGuard g(_lock);
  return _connectionPoint;
}

bool DeviceTracientDriver::open() {
  TVK_DEBUG("Opening device driver " << _deviceName);
  toolbox::ThreadMutexGuard g(_lock);
  if (_state == 1) return false;
  _connectionPoint = ConnectionPointTracient::factory(this, _portName);
  if (_connectionPoint == nullptr) {
    TVK_ERROR(kTVKErrors_DriverLayer, "[" << _deviceName << "] Cannot create a connection point for " << _portName);
    return false;
  }
  if (_connectionPoint->open() != ConnectionPointTracient::OUTCOME_DONE) {
    // Still open: the connection point goes on trying to reopen the reader.
    TVK_ERROR(kTVKErrors_DriverLayer, "[" << _deviceName << "] Cannot open a connection point for " << _portName);
  }
  _counted = _connectionPoint;
  _state = 1;
  TVK_DEBUG("Device driver " << _deviceName << " is open");
  signalPoller();
  return true;
}

void DeviceTracientDriver::close() {
  toolbox::ThreadMutexGuard g(_lock);
  TVK_DEBUG("Closing device driver " << _deviceName);
  if (_state != 1) return;
  _state = 2;
  if (_connectionPoint != nullptr) _connectionPoint->resetOwner();
  signalPoller();
}

void DeviceTracientDriver::signalPoller() {
  // The poller's pass looks at every driver; Wake never creates a poller in
  // a process that has not started the drivers layer.
  std::string error;
  if (!Poll::Wake(&error))
    TVK_ERROR(kTVKErrors_DriverLayer, "[" << _deviceName << "] Cannot signal event: " << error);
}

DeviceListenerInterface::PhysicalStatus_t DeviceTracientDriver::getDeviceStatus() {
  toolbox::ThreadMutexGuard g(_lock);
  if (_state == 1 && _connectionPoint != nullptr && _connectionPoint->isOpen()) return DeviceListenerInterface::ONLINE;
  return DeviceListenerInterface::SWITCHED_OFF;
}

bool DeviceTracientDriver::write(const SmartBuffer& data, uint32_t timeout, const toolbox::OString& /*jobId*/,
                                 const toolbox::OString& /*jobName*/, Properties& properties) {
  toolbox::ThreadMutexGuard g(_lock);
  const std::string addressText = properties.getProperty("blockAddress");
  const int blockAddress = std::atoi(addressText.c_str());
  // atoi gives 0 for an absent, empty or non-numeric text; "0" is block 0.
  // A negative number is no block either.
  if ((addressText != "0" && blockAddress == 0) || blockAddress < 0) {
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
  if (bank == "USER" && port != nullptr) {
    tracientBank = port->getStandardUserAssociatedMemoryBank().str();
  } else if (bank == "EPC" && port != nullptr) {
    tracientBank = port->getStandardEPCAssociatedMemoryBank().str();
  } else {
    TVK_WARNING("Write failed: specified standard memory bank " << bank << " is not valid");
    return false;
  }
  if (_connectionPoint == nullptr) return false;
  _writeStatus = _connectionPoint->write(data, static_cast<uint32_t>(blockAddress), tracientBank, tagId, timeout);
  return _writeStatus;
}

bool DeviceTracientDriver::getWriteStatus() {
  toolbox::ThreadMutexGuard g(_lock);
  return _writeStatus;
}

SmartBuffer DeviceTracientDriver::read() {
  toolbox::ThreadMutexGuard g(_lock);
  SmartBuffer out;
  int taken;
  {
    std::lock_guard<std::mutex> ig(_inputLock);
    taken = _pendingInput;
    switch (_pendingInput) {
      case kTagIdAndData:
        out = _tagIdBuffer;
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
    if (_listener != nullptr) _listener->onInputData();
  } else if (taken == kData) {
    if (_connectionPoint != nullptr) _connectionPoint->acknowledgeOnGoingRead();
  } else if (taken == kWriteOutcome) {
    releaseWriteMutex();
  }
  return out;
}

bool DeviceTracientDriver::acquireWriteMutex() {
  toolbox::ThreadMutexGuard g(_lock);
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
  toolbox::ThreadMutexGuard g(_lock);
  if (_connectionPoint != nullptr) _connectionPoint->releaseWriteMutex();
}

void DeviceTracientDriver::notifyStatusChange() {
  if (_listener != nullptr) _listener->onStatusChange();
}

void DeviceTracientDriver::deliverTagData(SmartBuffer& tagId, SmartBuffer& data) {
  {
    std::lock_guard<std::mutex> ig(_inputLock);
    _tagIdBuffer = tagId;
    _dataBuffer = data;
    _dataType = "tagID";
    _pendingInput = kTagIdAndData;
  }
  if (_listener != nullptr) _listener->onInputData();
}

void DeviceTracientDriver::deliverWriteOutcome(SmartBuffer& outcome) {
  {
    std::lock_guard<std::mutex> ig(_inputLock);
    _dataBuffer = outcome;
    _pendingInput = kWriteOutcome;
  }
  if (_listener != nullptr) _listener->onInputData();
}

}  // namespace TVK
