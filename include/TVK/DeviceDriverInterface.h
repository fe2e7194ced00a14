// The one class the core sees of a driver, and the factory that makes them.
#ifndef TVK_DEVICEDRIVERINTERFACE_H
#define TVK_DEVICEDRIVERINTERFACE_H

#include <cstdint>
#include <string>

#include "TVK/DeviceListenerInterface.h"
#include "TVK/Export.h"
#include "TVK/Properties.h"
#include "TVK/SmartBuffer.h"
#include "toolbox/OString.h"

namespace TVK {

class Device;

// Link counters that only a driver knows, shown by the service's status
// endpoint. A counter a driver does not keep stays -1 ("not counted").
struct DriverCounters {
  int64_t naks = -1;        // negative acknowledgements received from the device
  int64_t retries = -1;     // blocks or requests sent again
  int64_t reconnects = -1;  // times the link to the device was made again
};

// What the core calls, from which thread, and what it holds meanwhile (the
// device manager's lock, DeviceManager.h). No call comes before open() has
// returned, or after close() has.
// - open(), close(), and the constructor and DeleteInstance around them: a
//   thread of the device manager's own, holding no lock of the core. They may
//   take long or wait for the driver's threads; one that does not return is
//   abandoned at the stop, with the driver, never freed under it.
// - getDeviceStatus(): the core worker, reactor threads (a client's open)
//   and the status endpoint's thread, each holding the manager's lock.
// - getWriteStatus(), read(), getDataType(), getDataEncoding(), write(),
//   acquireWriteMutex(), releaseWriteMutex(), isSharingSerialPort(), the
//   sharing_ operations, isLastWriteCutByPowerOff(),
//   answersWriteOnCompletion(): the core worker, holding the manager's lock.
// - getCounters(): the status endpoint's thread, holding the manager's lock.
// So none of them may wait on an SDK call or on a lock that a driver thread
// holds across one: every other device waits meanwhile. The listener's
// notifications take no lock and may be called from anywhere, under any
// lock of the driver's own.
class TVK_DRIVERS_API DeviceDriverInterface {
 public:
  DeviceDriverInterface(const DeviceDriverInterface& other) = default;

  virtual bool open() = 0;
  virtual void close() = 0;
  virtual DeviceListenerInterface::PhysicalStatus_t getDeviceStatus() = 0;
  virtual bool write(const SmartBuffer& data, uint32_t timeout, const toolbox::OString& jobId,
                     const toolbox::OString& jobName, Properties& properties) = 0;
  virtual bool getWriteStatus() = 0;
  virtual SmartBuffer read() = 0;
  virtual bool acquireWriteMutex() = 0;
  virtual void releaseWriteMutex() = 0;
  virtual std::string getDataType() { return _dataType; }
  virtual std::string getDataEncoding() { return _dataEncoding; }
  virtual bool isSharingSerialPort() const { return false; }
  virtual bool sharing_isOnGoingWrite() const { return false; }
  virtual void sharing_setIsOnGoingWrite(bool) {}
  virtual bool sharing_isWaitingForReply() const { return false; }
  // Optional: a driver that counts link events fills what it knows. Called
  // on the status endpoint's thread with the device manager's lock held, so
  // it must not block: read counters kept in atomics or under a short lock
  // of the driver's own.
  virtual void getCounters(DriverCounters& counters) { (void)counters; }
  // Whether the driver ended its last write because the device was switched
  // off. Its status may not say so yet (status changes are debounced), and
  // the core names that outcome ABORTED-POWER-OFF all the same.
  virtual bool isLastWriteCutByPowerOff() { return false; }

  static void Init();
  static void Cleanup();
  // A new driver for the device, chosen by its port type, or null.
  static DeviceDriverInterface* CreateInstance(const Device* device, DeviceListenerInterface* listener);
  static void DeleteInstance(DeviceDriverInterface* driver);

  // Test seam: when set, CreateInstance asks this factory first; a null
  // answer falls through to the built-in drivers.
  typedef DeviceDriverInterface* (*Factory_t)(const Device* device, DeviceListenerInterface* listener);
  static void SetFactoryForTesting(Factory_t factory);

 protected:
  DeviceDriverInterface(const Device* device, DeviceListenerInterface* listener);
  virtual ~DeviceDriverInterface() {}

 public:
  // True for a driver whose write outcome is known only when onWriteComplete()
  // announces it (the spooler driver): the core then answers the client on
  // getWriteStatus() rather than on the result of write. Declared after the
  // destructor so the earlier operations keep their places.
  virtual bool answersWriteOnCompletion() const { return false; }

  // What withdrawWrite() could do about the write under way.
  enum WriteWithdrawal_t {
    // It will never reach the device: withdrawn before the device could have
    // it (a spooler job cancelled before its release).
    kWriteWithdrawn = 0,
    // Too late: the device may get it or have got it.
    kWriteOutcomeUnknown = 1,
    // The write has ended already; its onWriteComplete() is on its way.
    kWriteEnded = 2
  };
  // For a driver that answers on completion: the core gives up the write
  // under way when its response deadline has passed. Unless it answers
  // kWriteEnded, the driver announces nothing more of that write. Core
  // worker, with the device manager's lock held: returns at once. A driver
  // that cannot withdraw a write answers kWriteOutcomeUnknown.
  virtual WriteWithdrawal_t withdrawWrite() { return kWriteOutcomeUnknown; }
  // Whether the write the driver last announced as failed may have reached
  // the device all the same (a spooler that did not answer the release of
  // the job): the client is told the outcome is unknown, not a failure.
  virtual bool isLastWriteOutcomeUnknown() { return false; }

 protected:
  DeviceListenerInterface* _listener;
  const Device* _device;
  std::string _dataType;
  std::string _dataEncoding;
};

}  // namespace TVK

#endif
