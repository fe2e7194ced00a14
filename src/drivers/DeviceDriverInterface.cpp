#include "TVK/DeviceDriverInterface.h"

#include <atomic>

#include "DeviceSpoolerDriver.h"
#include "serial/ConnectionPointCom.h"
#include "serial/Poll.h"
#include "TVK/Device.h"
#include "TVK/Log.h"
#include "TVK/PhysicalPort.h"

namespace TVK {

namespace {
std::atomic<DeviceDriverInterface::Factory_t> sTestFactory(nullptr);
}

DeviceDriverInterface::DeviceDriverInterface(const Device* device, DeviceListenerInterface* listener)
    : _listener(listener), _device(device), _dataEncoding(device ? device->getInputEventEncoding().str() : "") {}

void DeviceDriverInterface::Init() {
  ConnectionPointCom::Init();
  Poll::CreateSingleton();
}

void DeviceDriverInterface::Cleanup() {
  ConnectionPointCom::Cleanup();
  Poll::DeleteSingleton();
}

void DeviceDriverInterface::SetFactoryForTesting(Factory_t factory) { sTestFactory.store(factory); }

DeviceDriverInterface* DeviceDriverInterface::CreateInstance(const Device* device, DeviceListenerInterface* listener) {
  if (device == nullptr || device->getPhysicalPort() == nullptr) return nullptr;
  Factory_t testFactory = sTestFactory.load();
  if (testFactory != nullptr) {
    DeviceDriverInterface* driver = testFactory(device, listener);
    if (driver != nullptr) return driver;
  }
  DeviceDriverInterface* driver = nullptr;
  try {
    switch (device->getPhysicalPort()->getType()) {
      case PhysicalPort::SPOOLER_PORT:
        driver = new DeviceSpoolerDriver(device, listener);
        TVK_DEBUG("Creating device driver (spooler) for " << device->getType() << device->getIndex());
        break;
      case PhysicalPort::TRACIENT_PORT:
        TVK_DEBUG("Creating device driver (tracient) for " << device->getType() << device->getIndex());
        break;
      case PhysicalPort::AT9000_PORT:
        TVK_DEBUG("Creating device driver (AT9000) for " << device->getType() << device->getIndex());
        break;
      default:
        TVK_DEBUG("Creating device driver for " << device->getType() << device->getIndex());
        break;
    }
  } catch (...) {
    driver = nullptr;
  }
  return driver;
}

void DeviceDriverInterface::DeleteInstance(DeviceDriverInterface* driver) { delete driver; }

}  // namespace TVK
