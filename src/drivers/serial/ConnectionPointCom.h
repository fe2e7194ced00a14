// One serial port and everything that touches it: opening and configuring it,
// reading, writing, watching its modem lines, closing it and reopening it
// after a failure. One connection point exists per port name, however many
// configured devices use the port; each device's driver registers as an owner
// (ConnectionPointOwner.h says what the connection point calls on owners).
// It never interprets bytes: it offers each received byte to its owners and
// asks them for bytes to send. The Poll-prefixed statics are the poller
// thread's passes over the register of connection points (Poll.h).
//
// Who owns what. The poller thread does all of a port's I/O and is the only
// thread that calls owners (but for close() at Cleanup). Core threads come in
// through the drivers: factory, setConfig, open and the core-side accessors,
// each with that driver's lock held, and removeOwner and Cleanup without it.
//
// Locks, outermost first; clang's thread-safety analysis checks the fields
// and functions marked with them (Impl below):
//   walk lock      (_WalkLock) held by the poller for each pass step and its
//                  wait; it guards the poller's own state of every port (the
//                  bytes read and not yet handed over, the current owner and
//                  reader, the time of the last byte, the discard count).
//                  Core threads take it (removeOwner, Cleanup) only to free
//                  what the poller might be using, never with a driver's lock.
//   an owner's lock (the driver's) taken inside owner calls, so after the walk
//                  lock; core threads hold it when they call factory,
//                  setConfig and open. Owners call back into the port from
//                  inside those calls (resetOwner, RcvedAt, ...): under the
//                  walk lock, which the analysis cannot see there, so those
//                  functions assert it.
//   register lock  (_RegisterLock) guards the register and every owner table;
//                  held only for short looks, never while an owner is called.
//   port lock      (each Impl::portLock) guards the handle, the port's state,
//                  settings, lines, the write in progress and the reconnection
//                  time; held while the port is used, never while an owner is
//                  called.
//   data lock      (each Impl::dataLock) guards dataRetrievedByCore and
//                  pendingData, where the core's fetch and the reception meet.
// Never held while an owner is called: the register, port and data locks.
#ifndef TVK_DRIVERS_SERIAL_CONNECTIONPOINTCOM_H
#define TVK_DRIVERS_SERIAL_CONNECTIONPOINTCOM_H

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "ConnectionPointOwner.h"
#include "TVK/Export.h"
#include "TVK/PhysicalPort.h"
#include "TVK/SmartTimestamp.h"
#include "platform/SerialPort.h"
#include "toolbox/ThreadMutex.h"

namespace TVK {

// Result of the connection point's open and receive steps.
enum Outcome_t { OUTCOME_DONE = 0, OUTCOME_FAILED = 1, OUTCOME_DEFERRED = 2 };

class TVK_DRIVERS_API ConnectionPointCom {
 public:
  static constexpr int kMaxPorts = SerialPort::kMaxOpenPorts;
  static constexpr int kMaxOwners = 16;
  // Delay before a reconnection attempt, and between attempts.
  static constexpr uint32_t kMinReconnectInterval = 12000;
  // The longest the poller sleeps with nothing scheduled.
  static constexpr uint32_t kLongestPollerWait = 10000;
  // How often the modem lines of a port that has them are read while the
  // poller would otherwise sleep (a change reaches the owners within this),
  // where the system does not tell of changes (POSIX; Windows does).
  static constexpr uint32_t kLineSampleInterval = 40;
  // Received bytes handed to a port's owners in one poller pass; a port with
  // more gets its next share after the other ports' timers and writes, so
  // that a noisy line holds up no other port.
  static constexpr size_t kMaxBytesPerPass = 256;
  // Bytes nobody takes are logged by the burst: the first one, then their
  // count once a second while they keep coming and when the burst ends (a
  // byte taken, or this long without one dropped).
  static constexpr uint32_t kDiscardReportInterval = 1000;
  static constexpr uint32_t kDiscardBurstGap = 200;

  // ---- Core thread --------------------------------------------------------
  static void Init();
  // Shutdown: closes every owner still open, then frees every connection point.
  // Core thread, no driver lock held. After it the register is empty.
  static void Cleanup() TVK_EXCLUDES(_WalkLock, _RegisterLock);
  // The connection point of portName (the whole configured name), created and
  // registered on first use, with `driver` added as an owner. Null, with the
  // error logged, when the port cannot be made (the register of 32 is full) or
  // the owner table of 16 is full. Core thread, the driver's lock held.
  static ConnectionPointCom* factory(ConnectionPointOwner* driver, const char* portName)
      TVK_EXCLUDES(_RegisterLock);
  // Takes `driver` out of the owner table if it is still there (a driver
  // destroyed without having been deregistered). Returns when the poller no
  // longer uses it. Core thread, the driver's lock NOT held.
  void removeOwner(ConnectionPointOwner* driver) TVK_EXCLUDES(_WalkLock, _RegisterLock);

  // Stores the settings string; a different one replaces the stored string
  // with a warning. The last device opened on a port decides its settings.
  void setConfig(const char* settings) TVK_EXCLUDES(_impl->portLock);
  // Opens and configures the port (OUTCOME_DONE / OUTCOME_FAILED). On an open
  // port it only has the current lines reported again to every owner. The
  // lines are reported on the poller thread. A failure schedules a
  // reconnection (when enabled for the port).
  Outcome_t open() TVK_EXCLUDES(_impl->portLock);

  const char* getName() const { return _name.c_str(); }
  bool isOpen() const TVK_EXCLUDES(_impl->portLock);
  bool isShared() const { return _shared; }
  bool isOnGoingWrite() const { return _onGoingWrite; }
  bool isWaitingForReply() const { return _sharingWaitForReply; }
  void setIsOnGoingWrite(bool onGoingWrite) { _onGoingWrite = onGoingWrite; }
  // The core's fetch of input data and the poller's reception meet here: while
  // the core has not fetched the last input, received bytes wait (no byte is
  // lost); notifyReadFromCoreLayer wakes the poller when bytes wait.
  bool isDataRetrieveByCoreLayer() const TVK_EXCLUDES(_impl->dataLock);
  void setDataRetrieveByCoreLayer(bool retrieved) TVK_EXCLUDES(_impl->dataLock);
  void notifyReadFromCoreLayer() TVK_EXCLUDES(_impl->dataLock);
  bool isPendingData() const TVK_EXCLUDES(_impl->dataLock);

  // ---- Poller thread (owners call these from inside their calls) ----------
  // Discards everything queued for output, and the rest of the write in progress.
  void flushSerialSystemBuffer() TVK_EXCLUDES(_impl->portLock);
  // Clears the current owner (the one owed the write completion) if it is driver.
  void resetOwner(ConnectionPointOwner* driver);
  // Time of the last received byte.
  SmartTimestamp RcvedAt() const;
  // A byte arrived since the last received-block time-out check.
  bool isCheckCurrentBlockTimeOut() const;

  // ---- Poller passes: true when they did some work ------------------------
  static bool PollAreAllClosed() TVK_EXCLUDES(_RegisterLock);
  static bool PollClose() TVK_EXCLUDES(_WalkLock);
  static bool PollStatus() TVK_EXCLUDES(_WalkLock);
  static bool PollDataSent() TVK_EXCLUDES(_WalkLock);
  // *backlog: a port had more bytes than one pass hands over; the poller then
  // runs the rest of its pass before the next share.
  static bool PollDataReceived(bool* backlog = nullptr) TVK_EXCLUDES(_WalkLock);
  static bool PollTimeOut() TVK_EXCLUDES(_WalkLock);
  static bool PollOutbound() TVK_EXCLUDES(_WalkLock);
  static bool PollReconnect() TVK_EXCLUDES(_WalkLock);
  static bool PollCheckBlockReceived() TVK_EXCLUDES(_WalkLock);
  // Milliseconds the poller may sleep: up to the earliest time an owner needs
  // it, a reconnection is due or a port's lines are to be read; 1 to 10001.
  static uint32_t TimeB4Poll() TVK_EXCLUDES(_WalkLock);
  // The poller's sleep: until `event` is signalled, a port becomes readable
  // (unless its bytes wait for the core), writable (a write in progress),
  // hangs up, or timeoutMs passes. Records what each port saw for the passes.
  // 1 when the event woke it, 0 otherwise, -1 when the wait itself failed.
  static int WaitForWork(platform::SerialEvent* event, uint32_t timeoutMs) TVK_EXCLUDES(_WalkLock);

  ~ConnectionPointCom();

  // Successful reopenings after the port was lost or missing (status endpoint).
  const std::atomic<int64_t>& reconnects() const { return _reconnects; }

 private:
  // Bytes taken from the port in one read; they are handed to the owners one
  // by one, a share each pass, before the next read.
  static constexpr size_t kReadChunk = 4096;

  static toolbox::Mutex _WalkLock;
  static toolbox::Mutex _RegisterLock TVK_ACQUIRED_AFTER(_WalkLock);
  static ConnectionPointCom* _Register[kMaxPorts] TVK_GUARDED_BY(_RegisterLock);
  // Core threads waiting for the walk lock: the poller lets them in first.
  static std::atomic<int> _WalkWaiters;
  class PollerWalk;
  class CoreWalk;
  static std::vector<ConnectionPointCom*> Registered() TVK_EXCLUDES(_RegisterLock);

  // The port's state, each part under the lock named for it.
  struct Impl {
    mutable toolbox::Mutex portLock TVK_ACQUIRED_AFTER(_WalkLock);
    platform::SerialPort* port TVK_GUARDED_BY(portLock) = nullptr;
    int state TVK_GUARDED_BY(portLock) = 0;  // 0 never opened, 1 open, 2 closed
    bool haveSettings TVK_GUARDED_BY(portLock) = false;
    std::string settings TVK_GUARDED_BY(portLock);
    bool power TVK_GUARDED_BY(portLock) = false;
    bool online TVK_GUARDED_BY(portLock) = false;
    // power/online are to be reported to every owner
    bool reportLines TVK_GUARDED_BY(portLock) = false;
    bool linesPresent TVK_GUARDED_BY(portLock) = false;
    // The wait tells of line changes (linesChanged): no sampling needed.
    bool linesSignalled TVK_GUARDED_BY(portLock) = false;
    bool linesChanged TVK_GUARDED_BY(portLock) = false;
    bool lastDsr TVK_GUARDED_BY(portLock) = false;
    bool lastCts TVK_GUARDED_BY(portLock) = false;
    SmartTimestamp nextSample TVK_GUARDED_BY(portLock);
    SmartTimestamp reconnectAt TVK_GUARDED_BY(portLock);  // 0: no attempt scheduled
    bool ctsFlowOn TVK_GUARDED_BY(portLock) = false;
    bool unappliedLogged TVK_GUARDED_BY(portLock) = false;
    bool writeInProgress TVK_GUARDED_BY(portLock) = false;
    const unsigned char* txData TVK_GUARDED_BY(portLock) = nullptr;
    uint32_t txLength TVK_GUARDED_BY(portLock) = 0;  // still to write
    // What the last wait saw.
    bool readable TVK_GUARDED_BY(portLock) = false;
    bool writable TVK_GUARDED_BY(portLock) = false;
    bool hangup TVK_GUARDED_BY(portLock) = false;

    // The poller's: what it read and has not handed over yet (dropped by the
    // poller when it closes the port), who was handed what.
    unsigned char rx[kReadChunk] TVK_GUARDED_BY(_WalkLock);
    size_t rxPos TVK_GUARDED_BY(_WalkLock) = 0;
    size_t rxLen TVK_GUARDED_BY(_WalkLock) = 0;
    ConnectionPointOwner* currentOwner TVK_GUARDED_BY(_WalkLock) = nullptr;
    ConnectionPointOwner* currentReader TVK_GUARDED_BY(_WalkLock) = nullptr;
    SmartTimestamp lastReceivedAt TVK_GUARDED_BY(_WalkLock);
    bool checkCurrentBlockTimeOut TVK_GUARDED_BY(_WalkLock) = false;
    // The burst of bytes nobody took: its first byte was logged; `dropped`
    // more since the last report, which is due at `reportAt`.
    bool inDiscardBurst TVK_GUARDED_BY(_WalkLock) = false;
    uint64_t dropped TVK_GUARDED_BY(_WalkLock) = 0;
    SmartTimestamp lastDropAt TVK_GUARDED_BY(_WalkLock);
    SmartTimestamp reportAt TVK_GUARDED_BY(_WalkLock);

    ConnectionPointOwner* owners[kMaxOwners] TVK_GUARDED_BY(_RegisterLock) = {};

    mutable toolbox::Mutex dataLock TVK_ACQUIRED_AFTER(portLock);
    bool dataRetrievedByCore TVK_GUARDED_BY(dataLock) = true;
    bool pendingData TVK_GUARDED_BY(dataLock) = false;
  };

  ConnectionPointCom(const std::string& name, bool reconnectEnabled, bool modeSupported, bool alwaysOnline,
                     bool ctsOffOnWrite, bool powerIsOnlineStatus, bool sensitive);
  ConnectionPointCom(const ConnectionPointCom&) = delete;
  ConnectionPointCom& operator=(const ConnectionPointCom&) = delete;

  Outcome_t openLocked() TVK_REQUIRES(_impl->portLock);
  void closeLocked() TVK_REQUIRES(_impl->portLock);
  void requestReconnectLocked() TVK_REQUIRES(_impl->portLock);
  // The bytes read and not handed over go with a port the poller closes.
  void dropReceived() TVK_REQUIRES(_WalkLock);
  std::vector<ConnectionPointOwner*> owners() const TVK_EXCLUDES(_RegisterLock);
  Outcome_t handData(bool* more) TVK_REQUIRES(_WalkLock) TVK_EXCLUDES(_impl->portLock, _impl->dataLock);
  void discarded(unsigned char byte, const SmartTimestamp& now) TVK_REQUIRES(_WalkLock);
  void reportDiscarded(const SmartTimestamp& now, bool force) TVK_REQUIRES(_WalkLock);
  bool handleReadyForNextSend() TVK_REQUIRES(_WalkLock) TVK_EXCLUDES(_impl->portLock);
  void activateWrite(const unsigned char* data, uint32_t length) TVK_REQUIRES(_WalkLock)
      TVK_EXCLUDES(_impl->portLock);
  void applyCtsRule(bool forData) TVK_EXCLUDES(_impl->portLock);

  Impl* const _impl;

  const std::string _name;
  const bool _reconnectEnabled;
  const bool _modeSupported;
  const bool _alwaysOnline;
  const bool _ctsOffOnWrite;
  const bool _powerIsOnlineStatus;
  // A device on the port has sensitive data: bytes it may have sent are
  // never shown in the log.
  const bool _sensitive;
  // Written by the core through the drivers, read by the poller: single
  // flags, no lock.
  std::atomic<bool> _shared;
  std::atomic<bool> _onGoingWrite;
  std::atomic<bool> _sharingWaitForReply;
  std::atomic<int64_t> _reconnects{0};
};

}  // namespace TVK

#endif
