// The driver of one function of an AT9000 document reader: the code line of
// a travel document (OCR), the magnetic stripe (MSR) or the barcodes (LSR).
// The reader's data come in through the shared AT9000ConnectionPoint, which
// stores them in this driver's input slots; the core takes one item per
// read(). The reader takes no output: write() always refuses.
//
// Threads: the core's threads call the DeviceDriverInterface operations,
// which take `_lock` for their bookkeeping only: no SDK call is made under
// it (open lets it go for the factory and the SDK's initialise), so that
// the core's worker, which asks for the status in every round, never waits
// on the SDK. The SDK's threads call the set...Data operations,
// hasPendingData and the notify operations through the connection point,
// holding the connection point's lock but never `_lock`. The input slots sit
// behind `_slotLock`, a leaf lock both sides take only to touch the slots.
//
// Code lines and barcodes identify a traveller as surely as a card number an
// account: they are kept out of the log (one '?' per byte) unless the
// device's logDataInClear is set for a diagnosis. Swipes always are.
#ifndef TVK_DRIVERS_AT9000DRIVER_H
#define TVK_DRIVERS_AT9000DRIVER_H

#include <atomic>
#include <string>
#include <vector>

#include "TVK/AT9000Port.h"
#include "TVK/DeviceDriverInterface.h"
#include "TVK/SmartBuffer.h"
#include "toolbox/ThreadMutex.h"
#include "toolbox/ThreadSafety.h"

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

  bool open() override TVK_EXCLUDES(_lock);
  void close() override TVK_EXCLUDES(_lock);
  DeviceListenerInterface::PhysicalStatus_t getDeviceStatus() override TVK_EXCLUDES(_lock);
  bool write(const SmartBuffer& data, uint32_t timeout, const toolbox::OString& jobId,
             const toolbox::OString& jobName, Properties& properties) override TVK_EXCLUDES(_lock);
  bool getWriteStatus() override TVK_EXCLUDES(_lock);
  SmartBuffer read() override TVK_EXCLUDES(_lock, _slotLock);
  bool acquireWriteMutex() override TVK_EXCLUDES(_lock);
  void releaseWriteMutex() override;
  // Reconnects only: a reader has no acknowledgements nor requests sent again.
  void getCounters(DriverCounters& counters) override { counters.reconnects = _reconnects.load(); }

  // Called by the connection point, holding its lock (never this driver's).
  // Each answers true when it stored the item in a driver that held nothing
  // else, so that an item which comes after its announcement is announced.
  // `given`: the document gave a barcode of this kind already (discarded,
  // even when the core has read the first).
  bool setBarcodeData(const AT9000Port::AT9000PluginSettings& settings, const unsigned char* bytes, int32_t count,
                      bool given = false) TVK_EXCLUDES(_slotLock);
  bool setCodeLineData(SmartBuffer& codeLine) TVK_EXCLUDES(_slotLock);
  bool setSwipeData(const std::string& track1, const std::string& track2, const std::string& track3,
                    const std::vector<unsigned char>& prefix, const std::vector<unsigned char>& suffix,
                    const std::vector<unsigned char>& separator1, const std::vector<unsigned char>& separator2)
      TVK_EXCLUDES(_slotLock);
  bool hasPendingData() TVK_EXCLUDES(_slotLock);
  void notifyInputData();
  void notifyStatusChange();
  // False when the device's logDataInClear shows its code lines and
  // barcodes in the log (never for a device type that is sensitive).
  bool keepsDataSecret() const;
  // The shared reader was reset or reopened after a loss or an error.
  void noteReconnect() { ++_reconnects; }

  const Device* getDevice() const { return _device; }
  // The port record of this driver's own device (its function flags).
  const AT9000Port* getAT9000Port() const;
  const std::string& getDeviceName() const { return _deviceName; }
  // The shared connection point once open() has found one (for tests and diagnostics).
  AT9000ConnectionPoint* getConnectionPoint() TVK_EXCLUDES(_lock) {
    toolbox::MutexLock g(_lock);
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

  enum State_t { CREATED = 0, OPEN = 1, CLOSED = 2, OPENING = 3 };

  // The slot of a plug-in type, -1 for a type outside 0 to 10.
  static int SlotOfPluginType(uint32_t pluginType);
  // Stores `data` in the slot unless one is waiting there; true when it did
  // and no other slot was waiting.
  bool store(int slot, SmartBuffer& data) TVK_EXCLUDES(_slotLock);
  bool anyPendingLocked() const TVK_REQUIRES(_slotLock);

  toolbox::Mutex _lock;
  // CREATED, OPEN, CLOSED, or OPENING while open() sets up the connection
  // point without _lock (a close meanwhile makes it CLOSED).
  int32_t _state TVK_GUARDED_BY(_lock);
  AT9000ConnectionPoint* _connectionPoint TVK_GUARDED_BY(_lock);
  // Kept here rather than in the shared connection point, which goes
  // before the drivers at the end.
  std::atomic<int64_t> _reconnects{0};
  std::string _deviceName;
  std::string _portName;
  toolbox::Mutex _slotLock;
  InputSlot _slots[kSlotCount] TVK_GUARDED_BY(_slotLock);
};

}  // namespace TVK

#endif
