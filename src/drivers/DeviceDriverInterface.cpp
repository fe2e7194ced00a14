#include "TVK/DeviceDriverInterface.h"

#include <atomic>

#include "DeviceDriver.h"
#include "DeviceSpoolerDriver.h"
#include "docreader/AT9000ConnectionPoint.h"
#include "docreader/AT9000Driver.h"
#include "serial/ConnectionPointCom.h"
#include "serial/Poll.h"
#include "TVK/Device.h"
#include "TVK/Log.h"
#include "TVK/PhysicalPort.h"
#include "rfid/ConnectionPointTracient.h"
#include "rfid/DeviceTracientDriver.h"

namespace TVK {

namespace {
std::atomic<DeviceDriverInterface::Factory_t> sTestFactory(nullptr);

// The kind in the factory's log line, as its port type gives it.
const char* KindOf(const Device* device) {
  switch (device->getPhysicalPort()->getType()) {
    case PhysicalPort::SPOOLER_PORT: return "(spooler) ";
    case PhysicalPort::TRACIENT_PORT: return "(tracient) ";
    case PhysicalPort::AT9000_PORT: return "(AT9000) ";
    default: return "";
  }
}
}  // namespace

DeviceDriverInterface::DeviceDriverInterface(const Device* device, DeviceListenerInterface* listener)
    : _listener(listener), _device(device), _dataEncoding(device ? device->getInputEventEncoding().str() : "") {}

void DeviceDriverInterface::Init() {
  ConnectionPointCom::Init();
  ConnectionPointTracient::Init();
  AT9000ConnectionPoint::Init();
  Poll::CreateSingleton();
}

void DeviceDriverInterface::Cleanup() {
  ConnectionPointCom::Cleanup();
  ConnectionPointTracient::Cleanup();
  AT9000ConnectionPoint::Cleanup();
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
        driver = new DeviceTracientDriver(device, listener);
        TVK_DEBUG("Creating device driver (tracient) for " << device->getType() << device->getIndex());
        break;
      case PhysicalPort::AT9000_PORT:
        driver = new AT9000Driver(device, listener);
        TVK_DEBUG("Creating device driver (AT9000) for " << device->getType() << device->getIndex());
        break;
      default:
        // Only a serial port's device has the link protocol; a parallel
        // port's device gets no driver.
        if (device->getPhysicalPort()->getType() == PhysicalPort::SERIAL_PORT) {
          driver = new DeviceDriver(device, listener);
        }
        TVK_DEBUG("Creating device driver for " << device->getType() << device->getIndex());
        break;
    }
  } catch (...) {
    // The line is written for a constructor that threw too.
    driver = nullptr;
    TVK_DEBUG("Creating device driver " << KindOf(device) << "for " << device->getType() << device->getIndex());
  }
  return driver;
}

void DeviceDriverInterface::DeleteInstance(DeviceDriverInterface* driver) { delete driver; }

}  // namespace TVK
