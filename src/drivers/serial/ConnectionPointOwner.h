// What a serial port's connection point asks of the drivers that use the port
// (its owners). The serial link driver implements it; tests stand in for it.
//
// Threads and locks, the whole contract:
// - Every call below but close() is made on the poller thread, one owner at a
//   time, with the poller's walk lock held and no other lock of the connection
//   point (neither the register lock nor a port's lock). An owner takes its own
//   lock inside and may call back into its connection point from inside any of
//   them (resetOwner, flushSerialSystemBuffer, RcvedAt,
//   isCheckCurrentBlockTimeOut, setDataRetrieveByCoreLayer, ...): none of
//   those calls an owner. An owner never takes the walk lock with its own lock
//   held (removeOwner is called without it).
// - No owner call is made from a core thread, the core thread that opens the
//   port included: the lines found by an open are reported on the poller
//   thread shortly after (within one poller pass).
// - An owner is called only while it is in its connection point's owner
//   table. It leaves the table on the poller thread (PollClose, when
//   isClosed() answers true; deregister() is its last call) or through
//   ConnectionPointCom::removeOwner, which returns only when the poller no
//   longer uses it. After either, no call reaches it.
#ifndef TVK_DRIVERS_SERIAL_CONNECTIONPOINTOWNER_H
#define TVK_DRIVERS_SERIAL_CONNECTIONPOINTOWNER_H

#include <cstdint>
#include <string>

#include "TVK/SmartTimestamp.h"

namespace TVK {

class ConnectionPointOwner {
 public:
  // The evaluated lines: power (DSR) and readiness (CTS), after the port's
  // rules (alwaysOnline, powerIsOnlineStatus, the contradiction rule). A port
  // failure reports (false, false).
  virtual void statusUpdate(bool power, bool online) = 0;
  // One received byte, in order; true when it belongs to this owner. On a
  // shared port every owner is offered every byte (shared = true).
  virtual bool parseReceived(char byte, bool shared) = 0;
  // Control bytes (ACK, NAK, ...) to send now: their count, 0 for none, and
  // *bytes points at them. The bytes stay valid and unchanged until
  // writeComplete() or until this owner stops being the port's current owner.
  virtual uint32_t ctrlToSend(unsigned char** bytes) = 0;
  // The next data block to send, as ctrlToSend.
  virtual uint32_t dataToSend(unsigned char** bytes) = 0;
  // Milliseconds the poller pauses after this owner's control bytes were
  // handed to the port, 0 for none.
  virtual uint32_t getAckWaitBeforeNextSend() = 0;
  // Everything ctrlToSend or dataToSend handed out has been written (a
  // partial write is continued first).
  virtual void writeComplete() = 0;
  // Timers; true when something was done.
  virtual bool scheduledWork() = 0;
  // True, with the time in *due, when the owner needs the poller by then.
  virtual bool isPollRequired(SmartTimestamp& due) = 0;
  // The end of a received block by silence (no terminator configured).
  virtual bool isBlockReceivedTimeoutActivated() = 0;
  virtual bool isCurrentBlockReceived() = 0;
  virtual void handleCompleteBlock() = 0;
  // Open / closing (close() was asked and the poller should let it go).
  virtual bool isOpened() = 0;
  virtual bool isClosed() = 0;
  // It has left the owner table (PollClose): the last call it gets.
  virtual void deregister() = 0;
  // The device name, for log lines.
  virtual std::string getName() const = 0;
  // Closes the owner at shutdown (Cleanup, on the core thread, with no lock
  // held); returns when the owner has been deregistered or gave up waiting.
  virtual void close() = 0;

 protected:
  ~ConnectionPointOwner() {}
};

}  // namespace TVK

#endif
