// One serial port and everything that touches it: opening and configuring it,
// reading, writing, watching its modem lines, closing it and reopening it
// after a failure. One connection point exists per port name, however many
// configured devices use the port; each device's driver registers as an owner
// (ConnectionPointOwner.h says what the connection point calls on owners).
// It never interprets bytes: it offers each received byte to its owners and
// asks them for bytes to send. The Poll-prefixed statics are the poller
// thread's passes over the register of connection points (Poll.h).
//
// Threads and locks (outermost first):
//   poller's walk lock  held by the poller for each pass step (and its wait),
//                       while it uses connection points and owners taken from
//                       the register; taken by Cleanup and removeOwner before
//                       they free what the poller might be using.
//   an owner's lock     (the driver's), taken inside owner calls; core threads
//                       hold it when they call factory, setConfig, open and
//                       the core-side accessors below.
//   register lock       (static) guards the register and every owner table;
//                       held only for short looks, never while an owner is
//                       called or while the port is used.
//   port lock           (each) guards the port handle, its state, settings,
//                       lines and reconnection time; held while the port is
//                       used, never while an owner is called.
//   data lock           (each) guards dataRetrievedByCore and pendingData.
// Owners are called only from the poller thread, with none of these locks held
// but the walk lock (and close() from Cleanup with none held at all).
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
  // poller would otherwise sleep (a change reaches the owners within this).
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
  static void Cleanup();
  // The connection point of portName (the whole configured name), created and
  // registered on first use, with `driver` added as an owner. Null, with the
  // error logged, when the port cannot be made (the register of 32 is full) or
  // the owner table of 16 is full. Core thread, the driver's lock held.
  static ConnectionPointCom* factory(ConnectionPointOwner* driver, const char* portName);
  // Takes `driver` out of the owner table if it is still there (a driver
  // destroyed without having been deregistered). Returns when the poller no
  // longer uses it. Core thread, the driver's lock NOT held.
  void removeOwner(ConnectionPointOwner* driver);

  // Stores the settings string; a different one replaces the stored string
  // with a warning. The last device opened on a port decides its settings.
  void setConfig(const char* settings);
  // Opens and configures the port (OUTCOME_DONE / OUTCOME_FAILED). On an open
  // port it only has the current lines reported again to every owner. The
  // lines are reported on the poller thread. A failure schedules a
  // reconnection (when enabled for the port).
  Outcome_t open();

  const char* getName() const { return _name.c_str(); }
  bool isOpen() const;
  bool isShared() const { return _shared; }
  bool isOnGoingWrite() const { return _onGoingWrite; }
  bool isWaitingForReply() const { return _sharingWaitForReply; }
  void setIsOnGoingWrite(bool onGoingWrite) { _onGoingWrite = onGoingWrite; }
  // The core's fetch of input data and the poller's reception meet here: while
  // the core has not fetched the last input, received bytes wait (no byte is
  // lost); notifyReadFromCoreLayer wakes the poller when bytes wait.
  bool isDataRetrieveByCoreLayer() const;
  void setDataRetrieveByCoreLayer(bool retrieved);
  void notifyReadFromCoreLayer();
  bool isPendingData() const;

  // ---- Poller thread (owners call these from inside their calls) ----------
  // Discards everything queued for output, and the rest of the write in progress.
  void flushSerialSystemBuffer();
  // Clears the current owner (the one owed the write completion) if it is driver.
  void resetOwner(ConnectionPointOwner* driver);
  // Time of the last received byte.
  const SmartTimestamp& RcvedAt() const { return _lastReceivedAt; }
  // A byte arrived since the last received-block time-out check.
  bool isCheckCurrentBlockTimeOut() const { return _checkCurrentBlockTimeOut; }
  // Closes the port (it stays registered).
  void close();

  // ---- Poller passes: true when they did some work ------------------------
  static bool PollAreAllClosed();
  static bool PollClose();
  static bool PollStatus();
  static bool PollDataSent();
  static bool PollDataReceived();
  static bool PollTimeOut();
  static bool PollOutbound();
  static bool PollReconnect();
  static bool PollCheckBlockReceived();
  // Milliseconds the poller may sleep: up to the earliest time an owner needs
  // it, a reconnection is due or a port's lines are to be read; 1 to 10001.
  static uint32_t TimeB4Poll();
  // True after PollDataReceived when a port had more bytes than one pass
  // hands over: the poller then runs the rest of its pass before the next share.
  static bool HasReceiveBacklog();
  // The poller's sleep: until `event` is signalled, a port becomes readable
  // (unless its bytes wait for the core), writable (a write in progress),
  // hangs up, or timeoutMs passes. Records what each port saw for the passes.
  // 1 when the event woke it, 0 otherwise, -1 when the wait itself failed.
  static int WaitForWork(platform::SerialEvent* event, uint32_t timeoutMs);

  ~ConnectionPointCom();

  // Successful reopenings after the port was lost or missing (status endpoint).
  const std::atomic<int64_t>& reconnects() const { return _reconnects; }

 private:
  ConnectionPointCom(const std::string& name, bool reconnectEnabled, bool modeSupported, bool alwaysOnline,
                     bool ctsOffOnWrite, bool powerIsOnlineStatus, bool sensitive);
  ConnectionPointCom(const ConnectionPointCom&) = delete;
  ConnectionPointCom& operator=(const ConnectionPointCom&) = delete;

  void closeLocked();
  void requestReconnectLocked();
  std::vector<ConnectionPointOwner*> owners() const;
  Outcome_t handData();
  void discarded(unsigned char byte, const SmartTimestamp& now);
  void reportDiscarded(const SmartTimestamp& now, bool force);
  bool handleReadyForNextSend();
  void activateWrite(const unsigned char* data, uint32_t length);
  void applyCtsRule(bool forData);

  struct Impl;
  Impl* _impl;  // the port's state (port lock, data lock, handle, buffers)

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
  // Poller thread only.
  SmartTimestamp _lastReceivedAt;
  bool _checkCurrentBlockTimeOut;
};

}  // namespace TVK

#endif
