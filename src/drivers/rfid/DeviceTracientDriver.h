// The driver of a Tracient RFID reader. A tag the reader sees reaches the
// core as two pieces of input, its ID (data type "tagID") and then its data
// ("tagData"); a client's write names the tag in its properties and its
// outcome comes back as input data. The reader itself, the SDK and the
// thread that does the tag work belong to the ConnectionPointTracient.
//
// Core threads call the driver's operations, each under _lock, which comes
// before the connection point's lock and is held for no SDK call: whatever
// the core asks returns without waiting for the reader. open() waits for the
// reader to be opened, with no lock held. _lock is not re-entrant: read()
// gives the reader back through releaseReader(), not releaseWriteMutex().
// The connection point hands input over on its own threads, holding its
// own lock but not _lock; _inputLock (a leaf: nothing is called while it is
// held) keeps those hand-overs apart from read().
#ifndef TVK_DRIVERS_RFID_DEVICETRACIENTDRIVER_H
#define TVK_DRIVERS_RFID_DEVICETRACIENTDRIVER_H

#include <atomic>
#include <string>

#include "TVK/DeviceDriverInterface.h"
#include "toolbox/ThreadMutex.h"

namespace TVK {

class ConnectionPointTracient;
class TracientPort;

class TVK_DRIVERS_API DeviceTracientDriver : public DeviceDriverInterface {
 public:
  DeviceTracientDriver(const Device* device, DeviceListenerInterface* listener);

  bool open() override TVK_EXCLUDES(_lock);
  void close() override TVK_EXCLUDES(_lock);
  DeviceListenerInterface::PhysicalStatus_t getDeviceStatus() override TVK_EXCLUDES(_lock);
  bool write(const SmartBuffer& data, uint32_t timeout, const toolbox::OString& jobId,
             const toolbox::OString& jobName, Properties& properties) override TVK_EXCLUDES(_lock);
  bool getWriteStatus() override TVK_EXCLUDES(_lock);
  SmartBuffer read() override TVK_EXCLUDES(_lock);
  bool acquireWriteMutex() override TVK_EXCLUDES(_lock);
  void releaseWriteMutex() override TVK_EXCLUDES(_lock);
  void getCounters(DriverCounters& counters) override;

  // ---- Called by the connection point, with its lock, without _lock -------
  void notifyStatusChange();
  void deliverTagData(SmartBuffer& tagId, SmartBuffer& data) TVK_EXCLUDES(_inputLock);
  void deliverWriteOutcome(SmartBuffer& outcome) TVK_EXCLUDES(_inputLock);

  const TracientPort* tracientPort() const;
  const std::string& deviceName() const { return _deviceName; }
  // The connection point, once open() has made one (tests).
  ConnectionPointTracient* connectionPoint() TVK_EXCLUDES(_lock);
  // A "blockAddress" write property: decimal digits only, and a value an
  // unsigned 32-bit block address can hold.
  static bool ParseBlockAddress(const std::string& text, uint32_t* block);

 protected:
  ~DeviceTracientDriver() override;

 private:
  enum PendingInput_t { kNothing = 0, kTagIdAndData = 1, kData = 2, kWriteOutcome = 3 };

  // Wakes the poller thread, on open and close.
  void signalPoller();
  // Gives the reader back to the tags after a write.
  void releaseReader() TVK_REQUIRES(_lock);

  toolbox::Mutex _lock;
  int _state TVK_GUARDED_BY(_lock);  // 0 never opened, 1 open, 2 closed
  bool _opening TVK_GUARDED_BY(_lock);  // open() is making the connection point
  ConnectionPointTracient* _connectionPoint TVK_GUARDED_BY(_lock);
  bool _writeStatus TVK_GUARDED_BY(_lock);
  // Set at construction, read-only afterwards.
  const std::string _deviceName;
  const std::string _portName;
  const Device* const _deviceRecord;
  // The connection point's counters, read without _lock (the status
  // endpoint must not wait behind a write); null until the first open.
  std::atomic<const ConnectionPointTracient*> _counted{nullptr};
  toolbox::Mutex _inputLock;
  SmartBuffer _tagIdBuffer TVK_GUARDED_BY(_inputLock);
  SmartBuffer _dataBuffer TVK_GUARDED_BY(_inputLock);
  int _pendingInput TVK_GUARDED_BY(_inputLock);
};

}  // namespace TVK

#endif
