// How a driver tells the core that something is ready to be fetched. The
// callbacks arrive on driver threads, often with driver locks held: an
// implementation records the event and wakes its own thread, nothing more.
#ifndef TVK_DEVICELISTENERINTERFACE_H
#define TVK_DEVICELISTENERINTERFACE_H

#include <string>

#include "TVK/Export.h"

namespace TVK {

class TVK_DRIVERS_API DeviceListenerInterface {
 public:
  enum PhysicalStatus_t { ONLINE = 0, OFFLINE = 1, SWITCHED_OFF = 2, DISCONNECTED = 3 };

  DeviceListenerInterface() {}
  DeviceListenerInterface(const DeviceListenerInterface&) {}
  DeviceListenerInterface& operator=(const DeviceListenerInterface&) { return *this; }

  virtual void onStatusChange() = 0;
  virtual void onWriteComplete() = 0;
  virtual void onInputData() = 0;

 protected:
  // Listeners are never deleted through this interface.
  ~DeviceListenerInterface() {}
};

// "ONLINE", "OFFLINE", "SWITCHED-OFF", "DISCONNECTED", else "BAD-VALUE n".
inline std::string PhysicalStatusText(int status) {
  switch (status) {
    case DeviceListenerInterface::ONLINE: return "ONLINE";
    case DeviceListenerInterface::OFFLINE: return "OFFLINE";
    case DeviceListenerInterface::SWITCHED_OFF: return "SWITCHED-OFF";
    case DeviceListenerInterface::DISCONNECTED: return "DISCONNECTED";
    default: return "BAD-VALUE " + std::to_string(status);
  }
}

}  // namespace TVK

#endif
