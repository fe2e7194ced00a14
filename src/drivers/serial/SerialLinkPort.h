// What the serial link driver needs of the port it sits on and of the poller
// thread that serves it. The production implementation forwards to the
// port's connection point and the poller (ComLinkPort.cpp); unit tests put a
// scripted port here and drive the driver byte by byte.
#ifndef TVK_SERIALLINKPORT_H
#define TVK_SERIALLINKPORT_H

#include <atomic>
#include <cstdint>
#include <string>

#include "TVK/SmartTimestamp.h"

namespace TVK {

class DeviceDriver;

// One driver's attachment to one serial port. Owned by the driver; every call
// is made with the driver's lock held.
class SerialLinkPort {
 public:
  virtual ~SerialLinkPort() {}

  virtual std::string getName() const = 0;
  // The port settings string of the device (the last opened device decides).
  virtual void setConfig(const char* settings) = 0;
  // Opens the port (a port already open only re-reports its lines); false
  // when it could not be opened (the port retries by itself when allowed).
  virtual bool open() = 0;
  // Releases the port's current writer if it is this driver.
  virtual void resetOwner(DeviceDriver* driver) = 0;
  // Takes the driver out of the port's owner table (destruction only).
  virtual void detach(DeviceDriver* driver) = 0;
  // When the last byte was received on the port.
  virtual SmartTimestamp RcvedAt() const = 0;
  // A byte arrived since the last received-block time-out check.
  virtual bool isCheckCurrentBlockTimeOut() const = 0;
  virtual bool isShared() const = 0;
  virtual bool isOnGoingWrite() const = 0;
  virtual void setIsOnGoingWrite(bool onGoing) = 0;
  virtual bool isWaitingForReply() const = 0;
  // Received bytes are held back while the core has not fetched the input.
  virtual void setDataRetrieveByCoreLayer(bool retrieved) = 0;
  virtual void notifyReadFromCoreLayer() = 0;
  virtual bool isPendingData() const = 0;
  // Drops everything queued for output.
  virtual void flushSerialSystemBuffer() = 0;
  // How often the port was opened again after it was lost; null when the
  // port keeps no count. The counter lives as long as the port.
  virtual const std::atomic<int64_t>* reconnectCounter() const { return nullptr; }
};

// How a driver finds its port and wakes the poller thread.
class SerialLinkEnvironment {
 public:
  virtual ~SerialLinkEnvironment() {}
  // Registers the driver as an owner of the named port (created on first
  // use); null when no connection point can be had.
  virtual SerialLinkPort* attach(DeviceDriver* driver, const char* portName) = 0;
  // Wakes the poller; false with the error text when that failed.
  virtual bool signalPoller(std::string* error) = 0;
};

// The real ports (ConnectionPointCom) and poller (Poll).
SerialLinkEnvironment* ComLinkEnvironment();

}  // namespace TVK

#endif
