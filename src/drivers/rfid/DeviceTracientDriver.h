// The driver of a Tracient RFID reader. A tag the reader sees reaches the
// core as two pieces of input, its ID (data type "tagID") and then its data
// ("tagData"); a client's write names the tag in its properties and its
// outcome comes back as input data. The reader itself, the SDK and the
// thread that does the tag work belong to the ConnectionPointTracient.
//
// Core threads call the driver's operations under _lock, which comes before
// the connection point's lock. The connection point hands input over on its
// own threads without _lock; _inputLock (a leaf: nothing is called while it
// is held) keeps those hand-overs apart from read().
#ifndef TVK_DRIVERS_RFID_DEVICETRACIENTDRIVER_H
#define TVK_DRIVERS_RFID_DEVICETRACIENTDRIVER_H

#include <atomic>
#include <mutex>
#include <string>

#include "TVK/DeviceDriverInterface.h"
#include "toolbox/ThreadMutex.h"

namespace TVK {

class ConnectionPointTracient;
class TracientPort;

class TVK_DRIVERS_API DeviceTracientDriver : public DeviceDriverInterface {
 public:
  DeviceTracientDriver(const Device* device, DeviceListenerInterface* listener);

  bool open() override;
  void close() override;
  DeviceListenerInterface::PhysicalStatus_t getDeviceStatus() override;
  bool write(const SmartBuffer& data, uint32_t timeout, const toolbox::OString& jobId,
             const toolbox::OString& jobName, Properties& properties) override;
  bool getWriteStatus() override;
  SmartBuffer read() override;
  bool acquireWriteMutex() override;
  void releaseWriteMutex() override;
  void getCounters(DriverCounters& counters) override;

  // ---- Called by the connection point, without _lock ----------------------
  void notifyStatusChange();
  void deliverTagData(SmartBuffer& tagId, SmartBuffer& data);
  void deliverWriteOutcome(SmartBuffer& outcome);

  const TracientPort* tracientPort() const;
  const std::string& deviceName() const { return _deviceName; }
  // The connection point, once open() has made one (tests).
  ConnectionPointTracient* connectionPoint();

 protected:
  ~DeviceTracientDriver() override;

 private:
  enum PendingInput_t { kNothing = 0, kTagIdAndData = 1, kData = 2, kWriteOutcome = 3 };

  // Wakes the poller thread, on open and close.
  void signalPoller();

  int _state;  // 0 never opened, 1 open, 2 closed
  std::string _deviceName;
  toolbox::ThreadMutex _lock;
  ConnectionPointTracient* _connectionPoint;
  // The connection point's counters, read without _lock (the status
  // endpoint must not wait behind a write); null until the first open.
  std::atomic<const ConnectionPointTracient*> _counted{nullptr};
  std::string _portName;
  const Device* _deviceRecord;
  bool _writeStatus;
  std::mutex _inputLock;
  SmartBuffer _tagIdBuffer;
  SmartBuffer _dataBuffer;
  int _pendingInput;
};

}  // namespace TVK

#endif
