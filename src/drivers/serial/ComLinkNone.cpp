// Stand-in used only while the serial port layer is not part of the build:
// no port can be had, so a serial driver opens with the logged error
// "Cannot create a connection point".
#include "SerialLinkPort.h"
#include "TVK/Log.h"

namespace TVK {

namespace {
class NoComLink : public SerialLinkEnvironment {
 public:
  SerialLinkPort* attach(DeviceDriver*, const char* portName) override {
    TVK_ERROR(kTVKErrors_DriverLayer, "Serial ports are not available in this build: " << portName);
    return nullptr;
  }
  bool signalPoller(std::string*) override { return true; }
};
}  // namespace

SerialLinkEnvironment* ComLinkEnvironment() {
  static NoComLink environment;
  return &environment;
}
void ComLinkInit() {}
void ComLinkCleanup() {}

}  // namespace TVK
