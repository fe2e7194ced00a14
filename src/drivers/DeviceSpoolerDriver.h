// The driver of a printer reached through the system print spooler. Each
// write is one raw spooler job holding the client's bytes (and optionally a
// form feed); it runs to its end on the calling thread. No thread, no queue,
// no input.
#ifndef TVK_DEVICESPOOLERDRIVER_H
#define TVK_DEVICESPOOLERDRIVER_H

#include <string>

#include "TVK/DeviceDriverInterface.h"
#include "TVK/PhysicalPort.h"

namespace platform {
struct SpoolerPrinter;
struct SpoolerError;
}  // namespace platform

namespace TVK {

class TVK_DRIVERS_API DeviceSpoolerDriver : public DeviceDriverInterface {
 public:
  DeviceSpoolerDriver(const Device* device, DeviceListenerInterface* listener);

  bool open() override;
  void close() override;
  DeviceListenerInterface::PhysicalStatus_t getDeviceStatus() override;
  bool write(const SmartBuffer& data, uint32_t timeout, const toolbox::OString& jobId,
             const toolbox::OString& jobName, Properties& properties) override;
  bool getWriteStatus() override;
  SmartBuffer read() override;
  bool acquireWriteMutex() override;
  void releaseWriteMutex() override;

  // "TARVIK print job", then " #" jobId and " : " jobName for those given.
  static std::string BuildJobName(const toolbox::OString& jobId, const toolbox::OString& jobName);
  // "[WIN32 ERROR # " code "]" and the spooler's text: the error text of
  // every spooler failure message.
  static std::string ErrorText(const platform::SpoolerError& error);

 protected:
  // Owned by the core through DeleteInstance, after close().
  ~DeviceSpoolerDriver() override;

 private:
  // Opens the printer with the configured retries; on failure *lastError
  // holds the last spooler error (when there was one).
  bool openPrinter(platform::SpoolerError* lastError);
  void closePrinter();
  std::string portName() const;
  const SpoolerPort* spoolerPort() const;

  platform::SpoolerPrinter* _printer;
  bool _writeStatus;
  bool _opened;
  bool _openCloseAtPrinting;
  SpoolerPort::SpoolerRights_t _openRights;
};

}  // namespace TVK

#endif
