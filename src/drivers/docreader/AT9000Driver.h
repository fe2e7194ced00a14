// The driver of one function of an AT9000 document reader: the code line of
// a travel document (OCR), the magnetic stripe (MSR) or the barcodes (LSR).
// The reader's data come in through the shared AT9000ConnectionPoint, which
// stores them in this driver's input slots; the core takes one item per
// read(). The reader takes no output: write() always refuses.
//
// Threads: the core's threads call the DeviceDriverInterface operations,
// which take `_lock`. The SDK's threads call the set...Data operations,
// hasPendingData and the notify operations through the connection point,
// holding the connection point's lock but never `_lock`. The input slots sit
// behind `_slotLock`, a leaf lock both sides take only to touch the slots.
#ifndef TVK_DRIVERS_AT9000DRIVER_H
#define TVK_DRIVERS_AT9000DRIVER_H

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "TVK/AT9000Port.h"
#include "TVK/DeviceDriverInterface.h"
#include "TVK/SmartBuffer.h"
#include "toolbox/ThreadMutex.h"

namespace TVK {

class AT9000ConnectionPoint;

class TVK_DRIVERS_API AT9000Driver : public DeviceDriverInterface {
 public:
  // Slots in the order read() takes them: the eleven barcodes, then the
  // code line, then the swipe.
  static const int kCodeLineSlot = 11;
  static const int kSwipeSlot = 12;
  static const int kSlotCount = 13;

  AT9000Driver(const Device* device, DeviceListenerInterface* listener);

  bool open() override;
  void close() override;
  DeviceListenerInterface::PhysicalStatus_t getDeviceStatus() override;
  bool write(const SmartBuffer& data, uint32_t timeout, const toolbox::OString& jobId,
             const toolbox::OString& jobName, Properties& properties) override;
  bool getWriteStatus() override;
  SmartBuffer read() override;
  bool acquireWriteMutex() override;
  void releaseWriteMutex() override;
  // Reconnects only: a reader has no acknowledgements nor requests sent again.
  void getCounters(DriverCounters& counters) override { counters.reconnects = _reconnects.load(); }

  // Called by the connection point, holding its lock (never this driver's).
  void setBarcodeData(const AT9000Port::AT9000PluginSettings& settings, const unsigned char* bytes, int32_t count);
  void setCodeLineData(SmartBuffer& codeLine);
  void setSwipeData(const std::string& track1, const std::string& track2, const std::string& track3,
                    const std::vector<unsigned char>& prefix, const std::vector<unsigned char>& suffix,
                    const std::vector<unsigned char>& separator1, const std::vector<unsigned char>& separator2);
  bool hasPendingData();
  void notifyInputData();
  void notifyStatusChange();
  // The shared reader was reset or reopened after a loss or an error.
  void noteReconnect() { ++_reconnects; }

  const Device* getDevice() const { return _device; }
  // The port record of this driver's own device (its function flags).
  const AT9000Port* getAT9000Port() const;
  const std::string& getDeviceName() const { return _deviceName; }
  // The shared connection point once open() has found one (for tests and diagnostics).
  AT9000ConnectionPoint* getConnectionPoint() {
    toolbox::ThreadMutexGuard g(_lock);
    return _connectionPoint;
  }

 protected:
  // Owned by the core through DeleteInstance, after close(). Leaves the
  // connection point alone.
  ~AT9000Driver() override;

 private:
  struct InputSlot {
    SmartBuffer data;
    bool pending = false;
  };

  // The slot of a plug-in type, -1 for a type outside 0 to 10.
  static int SlotOfPluginType(uint32_t pluginType);
  // Stores `data` in the slot unless one is waiting there. Takes _slotLock.
  void store(int slot, SmartBuffer& data);
  bool anyPendingLocked() const;

  int32_t _state;
  // Kept here rather than in the shared connection point, which goes
  // before the drivers at the end.
  std::atomic<int64_t> _reconnects{0};
  std::string _deviceName;
  toolbox::ThreadMutex _lock;
  AT9000ConnectionPoint* _connectionPoint;
  std::string _portName;
  std::mutex _slotLock;
  InputSlot _slots[kSlotCount];
};

}  // namespace TVK

#endif
