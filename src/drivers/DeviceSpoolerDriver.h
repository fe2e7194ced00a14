// The driver of a printer reached through the system print spooler. Each
// write is one raw spooler job holding the client's bytes (and optionally a
// form feed). No input.
//
// Everything that waits on the print server (opening the printer with its
// retries, each job, closing) runs on the driver's own thread, so a server
// that hangs or refuses never holds up the core. The driver reports through
// the listener from that thread: onStatusChange() when an open has ended and
// whenever the printer comes or goes, onWriteComplete() when a job has ended,
// successfully or not. While an open runs the device reads DISCONNECTED.
//
// A printer that could not be opened (a print server not yet up at boot, a
// queue not yet made) is tried again in the background, once at a time with
// a growing pause (1 s doubling to 8 s), and goes ONLINE when it opens. One
// that is ONLINE is asked every 5 s while idle whether it is still there; a
// check or a job that finds the server gone or the printer unknown makes it
// DISCONNECTED, and the background attempts begin again. The log gets one
// line per such change, none per attempt.
//
// Each job is held by the spooler until the driver releases it, its last
// step. Up to then the core may give the job up at its response deadline
// (withdrawWrite): the call under way is cut short and the job withdrawn, so
// it never prints and a retry is safe. After the release the job may print;
// if the spooler does not answer the release, its outcome is unknown.
//
// Threads: open, close, write and the getters come from core threads and
// take _state's mutex only for a moment; the driver's thread takes it
// between spooler calls, never across one. Listener calls are made with that
// mutex held, so close() knows that none comes after it has returned.
#ifndef TVK_DEVICESPOOLERDRIVER_H
#define TVK_DEVICESPOOLERDRIVER_H

#include <memory>
#include <string>

#include "TVK/DeviceDriverInterface.h"
#include "TVK/PhysicalPort.h"

namespace platform {
struct SpoolerError;
}  // namespace platform

namespace TVK {

class TVK_DRIVERS_API DeviceSpoolerDriver : public DeviceDriverInterface {
 public:
  DeviceSpoolerDriver(const Device* device, DeviceListenerInterface* listener);

  // Starts opening the printer on the driver's thread and returns at once:
  // true once the open is under way (false only without a device or port).
  bool open() override;
  // Ends the driver's thread within a bounded time, cutting short a call the
  // print server does not answer (its job is cancelled where possible).
  // A printer kept open is closed.
  void close() override;
  DeviceListenerInterface::PhysicalStatus_t getDeviceStatus() override;
  // Takes a copy of the job and returns at once: true when the driver's
  // thread will print it, false while an open or another job is under way.
  bool write(const SmartBuffer& data, uint32_t timeout, const toolbox::OString& jobId,
             const toolbox::OString& jobName, Properties& properties) override;
  bool getWriteStatus() override;
  SmartBuffer read() override;
  bool acquireWriteMutex() override;
  void releaseWriteMutex() override;
  bool answersWriteOnCompletion() const override { return true; }
  // A job not yet released to the spooler is withdrawn and never prints
  // (kWriteWithdrawn); once its release is sent, kWriteOutcomeUnknown.
  WriteWithdrawal_t withdrawWrite() override;
  bool isLastWriteOutcomeUnknown() override;

  // "TARVIK print job", then " #" jobId and " : " jobName for those given.
  static std::string BuildJobName(const toolbox::OString& jobId, const toolbox::OString& jobName);
  // "[WIN32 ERROR # " code "]" and the spooler's text: the error text of
  // every spooler failure message.
  static std::string ErrorText(const platform::SpoolerError& error);

  // What the driver's thread works on; shared with it, so that a thread that
  // close() had to abandon never touches a freed driver.
  class State;

 protected:
  // Owned by the core through DeleteInstance, after close().
  ~DeviceSpoolerDriver() override;

 private:
  std::shared_ptr<State> _state;
};

}  // namespace TVK

#endif
