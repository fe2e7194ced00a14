// The link between one Tracient RFID reader and the driver that serves it.
//
// One connection point per configured Tracient port, registered in a table
// of at most 10. It loads the vendor SDK, finds the reader whose address is
// the port name, opens and configures it, takes its notifications and runs
// the Tracient thread, which reopens a lost reader every 2 s and performs
// the tag reads and writes.
//
// The rule: no SDK call is made while _lock or _sLock is held. A vendor SDK
// may hold its own lock while it calls back, and may call back from inside
// any call, on the thread that made it; the callback takes _sLock and
// _lock, and the core's threads take _lock (through the driver) for what
// they ask on every round. Either lock held across an SDK call would let
// the reader deadlock the service, or one call of 2.5 s stall every device.
// The SDK is reached only through the sdk*() wrappers below, which the
// compiler checks are never called with either lock held.
//
// Which thread owns what:
//  - The Tracient thread (one per connection point) makes every SDK call on
//    the reader but the two of a notification: it opens, configures and
//    closes the reader (a lost handle is closed before the reader is opened
//    again), turns notifications off for a write and on again after it,
//    sets the power level, and reads and writes tags. It alone changes
//    _deviceHandle (but for a disconnection, below); its copy of the handle
//    stays valid for a whole transfer, since only it closes handles.
//  - The SDK's notification thread (CallBackNotifyTracientStatusChange)
//    calls RFID_GetID or RFID_GetScan on the handle the notification names,
//    when that is this reader's, and marks a disconnected reader's handle
//    lost; the Tracient thread closes no handle while a notification uses
//    it (_handleUsers).
//  - Core threads, through DeviceTracientDriver, read and set state under
//    _lock and wake the Tracient thread; none waits for an SDK call, except
//    open() and close(), which wait for the Tracient thread's answer without
//    a lock held (the core runs them apart from its worker).
//
// Locks: _sLock (the registry) before a connection point's _lock (the state
// below marked with it); a driver's lock comes before both. Neither is
// re-entrant, on purpose: nothing of ours is held across an SDK call, so a
// callback that the SDK makes from inside a call finds both free, and a
// path that took one twice would be a bug the analysis reports.
#ifndef TVK_DRIVERS_RFID_CONNECTIONPOINTTRACIENT_H
#define TVK_DRIVERS_RFID_CONNECTIONPOINTTRACIENT_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <string>
#include <vector>

#include "TVK/Export.h"
#include "TVK/SmartBuffer.h"
#include "TVK/SmartTimestamp.h"
#include "TracientSdk.h"
#include "toolbox/Thread.h"
#include "toolbox/ThreadMutex.h"
#include "toolbox/ThreadSafety.h"

namespace platform {
struct Library;
}

namespace TVK {

class DeviceTracientDriver;
class TracientPort;

class TVK_DRIVERS_API ConnectionPointTracient {
 public:
  enum Outcome_t { OUTCOME_DONE = 0, OUTCOME_FAILED = 1 };

  static constexpr int kMaxPorts = 10;
  static constexpr int32_t _minReconnectInterval = 2000;
  static constexpr int32_t ID_SIZE = 1024;
  // The longest the Tracient thread sleeps with nothing scheduled.
  static constexpr uint32_t kLongestWait = 10000;
  // The base name of the SDK library, and the variable naming its folder.
  static const char* const kSdkLibraryName;

  static void Init() TVK_EXCLUDES(_sLock);
  // Closes and destroys every connection point; after the drivers are gone.
  static void Cleanup() TVK_EXCLUDES(_sLock);
  // The connection point of a new port for `driver`; null when the port is
  // already in use or cannot be set up. Makes no SDK call.
  static ConnectionPointTracient* factory(DeviceTracientDriver* driver, const std::string& portName)
      TVK_EXCLUDES(_sLock);
  // The SDK's notification thread enters here, or any thread from inside an
  // SDK call it made. The analysis cannot follow that: what it relies on is
  // the rule above, that no thread holds _sLock or _lock in an SDK call.
  static void CallBackNotifyTracientStatusChange(void* handle, unsigned long event, unsigned long value)
      TVK_EXCLUDES(_sLock);

  // "USER" 0, "OTP" 1, "PROTECTION" 2, "MANUFACTURER" 4, anything else 3.
  static int getTracientMemoryBank(const std::string& name);
  static std::string formatError(int32_t code);
  // Number of registered connection points (tests).
  static int RegisteredCount() TVK_EXCLUDES(_sLock);

  virtual ~ConnectionPointTracient();

  // Core threads: take or give back the reader for a write. Neither waits
  // for the SDK: notifications go off and on, and the power level goes back
  // down, on the Tracient thread.
  virtual bool acquireWriteMutex() TVK_EXCLUDES(_lock);
  virtual void releaseWriteMutex() TVK_EXCLUDES(_lock);

  // Opens (or closes) the reader on the Tracient thread and waits for it.
  Outcome_t open() TVK_EXCLUDES(_lock);
  void close() TVK_EXCLUDES(_lock);
  bool isOpen() const { return _state.load() == 1; }
  void resetOwner() TVK_EXCLUDES(_lock);
  // For the status endpoint: the reader's successful reopenings, and the
  // block reads and writes made again after a failed attempt.
  const std::atomic<int64_t>& reconnects() const { return _reconnects; }
  const std::atomic<int64_t>& retries() const { return _retriesMade; }
  void acknowledgeOnGoingRead() TVK_EXCLUDES(_lock);
  // Queues a tag write for the Tracient thread.
  bool write(const SmartBuffer& data, uint32_t blockAddress, const std::string& bankName,
             const std::string& tagId, uint32_t responseTimeout) TVK_EXCLUDES(_lock);
  // Milliseconds the Tracient thread may sleep before it must look again.
  uint32_t TimeB4Poll() TVK_EXCLUDES(_lock);
  // Whether the SDK and its 26 functions are there.
  bool isSdkLoaded() const { return _sdkLibrary != nullptr && _sdkComplete; }
  // The effective maximum block sizes, after validation (tests).
  uint32_t readMaxBlockSize() const { return _readMaxBlockSize; }
  uint32_t writeMaxBlockSize() const { return _writeMaxBlockSize; }

 private:
  ConnectionPointTracient(const std::string& portName, bool reconnect, uint8_t readDataSize,
                          uint32_t readBlockAddress, const TracientPort* port) TVK_REQUIRES(_sLock);
  ConnectionPointTracient(const ConnectionPointTracient&) = delete;
  ConnectionPointTracient& operator=(const ConnectionPointTracient&) = delete;

  // ---- SDK -----------------------------------------------------------------
  // Binds the 26 functions once, from a table of names and slots.
  void bindSdk();
  // The SDK's read and write function of a bank name; a write function is
  // null for a bank that cannot be written.
  tracient::TagAccess_t readFunction(const std::string& bankName) const;
  tracient::TagAccess_t writeFunction(const std::string& bankName) const;
  // The only way into the SDK: each logs the call and makes it.
  int32_t sdkGetNumDevices() TVK_EXCLUDES(_lock, _sLock);
  int32_t sdkGetDeviceAddress(int32_t index, wchar_t* address, int32_t maxChars) TVK_EXCLUDES(_lock, _sLock);
  tracient::Handle_t sdkOpen(int32_t index) TVK_EXCLUDES(_lock, _sLock);
  int32_t sdkClose(tracient::Handle_t handle) TVK_EXCLUDES(_lock, _sLock);
  int32_t sdkSubscribe(tracient::Handle_t handle) TVK_EXCLUDES(_lock, _sLock);
  void sdkUnsubscribe(tracient::Handle_t handle) TVK_EXCLUDES(_lock, _sLock);
  int32_t sdkGetID(tracient::Handle_t handle, wchar_t* id, int32_t* idSize) TVK_EXCLUDES(_lock, _sLock);
  int32_t sdkGetScan(tracient::Handle_t handle, wchar_t* id, int32_t* idSize, uint8_t* data, int32_t* dataLength)
      TVK_EXCLUDES(_lock, _sLock);
  int32_t sdkConfig(tracient::Config_t function, const char* name, tracient::Handle_t handle, void* settings,
                    size_t size, uint32_t* mask) TVK_EXCLUDES(_lock, _sLock);
  int32_t sdkTagAccess(tracient::TagAccess_t function, tracient::Handle_t handle, const wchar_t* tagId,
                       uint8_t* data, uint32_t blockAddress, uint32_t count, uint32_t* done)
      TVK_EXCLUDES(_lock, _sLock);

  // ---- Reader (Tracient thread) --------------------------------------------------
  // `reopening`: after a loss, counted in reconnects().
  Outcome_t openReader(bool reopening) TVK_EXCLUDES(_lock);
  // Takes the handle away from the notifications, waits until none uses
  // it, then unsubscribes and closes it.
  void closeReader() TVK_EXCLUDES(_lock);
  void closeHandle(tracient::Handle_t handle) TVK_EXCLUDES(_lock);
  void closeLostHandle() TVK_EXCLUDES(_lock);
  void waitForHandleUsers() TVK_REQUIRES(_lock);
  tracient::Handle_t currentHandle() TVK_EXCLUDES(_lock);
  // The owner is told of the loss once, and a reopen is scheduled when the
  // reconnect setting is on.
  void scheduleReconnect() TVK_REQUIRES(_lock);
  void notifyOwnerStatus() TVK_REQUIRES(_lock);
  bool PollRequests() TVK_EXCLUDES(_lock);
  bool PollReconnect() TVK_EXCLUDES(_lock);
  int32_t configureDevice(tracient::Handle_t handle) TVK_EXCLUDES(_lock);
  int32_t configureMemoryBanks(tracient::Handle_t handle) TVK_EXCLUDES(_lock);
  int32_t configureDataScan(tracient::Handle_t handle) TVK_EXCLUDES(_lock);
  int32_t configurePower(tracient::Handle_t handle) TVK_EXCLUDES(_lock);
  int32_t configureDeviceUI(tracient::Handle_t handle) TVK_EXCLUDES(_lock);
  int32_t configureAutoRead(tracient::Handle_t handle) TVK_EXCLUDES(_lock);
  int32_t configureBlueTooth(tracient::Handle_t handle) TVK_EXCLUDES(_lock);
  int32_t configurePowerLevel(tracient::Handle_t handle) TVK_EXCLUDES(_lock);
  int32_t configureAsyncTagReport(tracient::Handle_t handle) TVK_EXCLUDES(_lock);
  int32_t setPowerLevel(uint32_t level) TVK_EXCLUDES(_lock);
  bool configureUI(bool mute, bool noLeds) TVK_EXCLUDES(_lock);
  bool ownerPresent(const char* what) TVK_EXCLUDES(_lock);
  struct FieldText;
  // One configuration call: logs it, calls, checks the code and reports
  // each field by its bit in the returned mask.
  int32_t applyConfig(tracient::Config_t function, const char* functionName, tracient::Handle_t handle,
                      void* settings, size_t size, uint32_t mask, const std::vector<FieldText>& fields,
                      const std::string& notSupported, bool withErrorText) TVK_EXCLUDES(_lock);

  // ---- Notifications (an SDK thread; see CallBackNotifyTracientStatusChange) ------
  bool holdsHandle(void* handle) TVK_EXCLUDES(_lock);
  // The handle, counted in use, when it is still this reader's; else null.
  tracient::Handle_t beginHandleUse(void* handle) TVK_EXCLUDES(_lock);
  void endHandleUse() TVK_EXCLUDES(_lock);
  void onDisconnected(void* handle) TVK_EXCLUDES(_lock);
  void onTagId(void* handle) TVK_EXCLUDES(_lock);
  void onDataScan(void* handle) TVK_EXCLUDES(_lock);

  // ---- Tag transfers (Tracient thread) -------------------------------------------
  void validateBlockSizes();
  bool PollTracientWrite() TVK_EXCLUDES(_lock);
  bool PollTracientRead() TVK_EXCLUDES(_lock);
  struct Transfer;
  struct BlockCursor;
  // A transfer with the write or read block settings of this port.
  Transfer transfer(bool forWrite, tracient::TagAccess_t function, tracient::Handle_t handle,
                    const std::wstring& tagId, uint32_t blockAddress, uint32_t count, char* data, uint32_t* retries,
                    const SmartTimestamp& deadline) const;
  // Both leave in t.done the bytes done from the start: what the SDK's
  // counts say, a part of a call included.
  int32_t write(Transfer& t) TVK_EXCLUDES(_lock);
  int32_t read(Transfer& t, uint32_t* countRead) TVK_EXCLUDES(_lock);
  // kCodeOk when another attempt may be made; 4 past the deadline (the
  // reader's feedback put back when it was changed), 7 when the reader was
  // lost meanwhile or the thread must stop.
  int32_t checkBeforeAttempt(const Transfer& t, const char* what, bool feedbackChanged) TVK_EXCLUDES(_lock);
  // Counts a failed attempt against the budget, logs where the transfer
  // stands, and waits before the next one.
  void noteFailedAttempt(const char* doing, const char* verb, const BlockCursor& at, uint32_t* retries)
      TVK_EXCLUDES(_lock);
  // The 100 ms between two attempts; a stop request cuts it short.
  void pauseBetweenAttempts() TVK_EXCLUDES(_lock);

  // ---- Tracient thread ----------------------------------------------------------
  static void* Run(void* self);
  void wake() TVK_REQUIRES(_lock);
  bool stopRequested() TVK_EXCLUDES(_lock);
  uint32_t timeB4PollLocked() TVK_REQUIRES(_lock);

  static ConnectionPointTracient* _cpcRegister[kMaxPorts] TVK_GUARDED_BY(_sLock);
  static toolbox::Mutex _sLock;
  // A notification under way ends (see _dispatching).
  static std::condition_variable_any _sDispatchEnded;

  // Notifications under way for this connection point, which is not
  // destroyed before they end.
  int _dispatching TVK_GUARDED_BY(_sLock) = 0;
  bool _registered TVK_GUARDED_BY(_sLock) = false;

  toolbox::Mutex _lock;
  // Wakes the Tracient thread (an auto-reset event: _wakePending), and
  // tells a waiting open() or close() its answer and the Tracient thread
  // that a handle is no longer in use.
  std::condition_variable_any _wake;
  std::condition_variable_any _changed;
  bool _wakePending TVK_GUARDED_BY(_lock) = false;

  // Set at construction, read-only afterwards.
  const std::string _portName;
  const bool _reconnect;
  const uint8_t _readDataSize;
  const uint32_t _readBlockAddress;
  const TracientPort* const _port;
  uint32_t _writeRetries, _readTimeOut, _readRetries;
  bool _readSplitInBlocks, _writeSplitInBlocks;
  uint32_t _readMaxBlockSize, _writeMaxBlockSize;
  bool _writeMuteMiddleBlocks, _writeNoLedsMiddleBlocks, _readMuteMiddleBlocks, _readNoLedsMiddleBlocks;
  platform::Library* _sdkLibrary = nullptr;
  bool _sdkComplete = false;  // the library and all 26 functions are there
  // Where the library was looked for, and what kept it from loading whole
  // (said when an open fails).
  std::string _sdkPath;
  std::string _sdkProblem;
  toolbox::ThreadID_t _threadId = nullptr;

  DeviceTracientDriver* _owner TVK_GUARDED_BY(_lock) = nullptr;
  // 0 never opened, 1 open, 2 closed. Atomic so that isOpen, which the core
  // asks for its status, takes no lock.
  std::atomic<int> _state{0};
  SmartTimestamp _reconnectTime TVK_GUARDED_BY(_lock);
  bool _stop TVK_GUARDED_BY(_lock) = false;
  // open() and close() asked of the Tracient thread, and answered.
  unsigned _opensAsked TVK_GUARDED_BY(_lock) = 0;
  unsigned _opensAnswered TVK_GUARDED_BY(_lock) = 0;
  Outcome_t _openOutcome TVK_GUARDED_BY(_lock) = OUTCOME_FAILED;
  unsigned _closesAsked TVK_GUARDED_BY(_lock) = 0;
  unsigned _closesAnswered TVK_GUARDED_BY(_lock) = 0;
  bool _threadEnded TVK_GUARDED_BY(_lock) = false;

  // The open reader's handle; null while there is none.
  tracient::Handle_t _deviceHandle TVK_GUARDED_BY(_lock) = nullptr;
  // A disconnected reader's handle, still to be closed.
  tracient::Handle_t _lostHandle TVK_GUARDED_BY(_lock) = nullptr;
  // Notifications in an SDK call with the handle.
  int _handleUsers TVK_GUARDED_BY(_lock) = 0;
  // Tracient thread only: notifications are on for the open handle.
  bool _subscribed = false;

  bool _onGoingRead TVK_GUARDED_BY(_lock) = false;
  std::wstring _tagIdToRead TVK_GUARDED_BY(_lock);
  bool _readRequested TVK_GUARDED_BY(_lock) = false;
  // A client write holds the reader (from acquireWriteMutex to
  // releaseWriteMutex): notifications are off meanwhile.
  bool _onGoingWrite TVK_GUARDED_BY(_lock) = false;
  // After a write: the power level goes back down on the Tracient thread.
  bool _lowPowerDue TVK_GUARDED_BY(_lock) = false;
  // A write has been queued and not yet carried out. Without it, a wake-up
  // between acquireWriteMutex and the write (or a refused write) would run
  // the last request again.
  bool _writeRequested TVK_GUARDED_BY(_lock) = false;
  struct WriteRequest {
    SmartBuffer data;
    std::string tagId;
    std::string bankName;
    uint32_t blockAddress = 0;
    uint32_t responseTimeout = 0;
  };
  WriteRequest _writeRequest TVK_GUARDED_BY(_lock);

  std::atomic<int64_t> _reconnects{0};
  std::atomic<int64_t> _retriesMade{0};

  // Bound at construction, read-only afterwards.
  tracient::GetNumDevices_t _GetNumDevices = nullptr;
  tracient::GetDeviceAddress_t _GetDeviceAddress = nullptr;
  tracient::Open_t _Open = nullptr;
  tracient::Close_t _Close = nullptr;
  tracient::SubscribeNotifications_t _SubscribeNotifications = nullptr;
  tracient::UnsubscribeNotifications_t _UnsubscribeNotifications = nullptr;
  tracient::GetID_t _GetID = nullptr;
  tracient::GetScan_t _GetScan = nullptr;
  tracient::Config_t _ConfigDataScan = nullptr;
  tracient::Config_t _ConfigTagType = nullptr;
  tracient::Config_t _ConfigPower = nullptr;
  tracient::Config_t _ConfigUI = nullptr;
  tracient::Config_t _ConfigReader = nullptr;
  tracient::Config_t _ConfigBlueTooth = nullptr;
  tracient::Config_t _ConfigRF = nullptr;
  tracient::Config_t _ConfigAsyncTagReport = nullptr;
  tracient::Config_t _ConfigTransactionKey = nullptr;
  tracient::TagAccess_t _ReadTag_UserMemory = nullptr;
  tracient::TagAccess_t _ReadTag_OTPMemory = nullptr;
  tracient::TagAccess_t _ReadTag_ProtectionMemory = nullptr;
  tracient::TagAccess_t _ReadTag_ReadOnlyMemory = nullptr;
  tracient::TagAccess_t _ReadTag_ManufacturerMemory = nullptr;
  tracient::TagAccess_t _WriteTag_UserMemory = nullptr;
  tracient::TagAccess_t _WriteTag_OTPMemory = nullptr;
  tracient::TagAccess_t _WriteTag_ProtectionMemory = nullptr;
  tracient::TagAccess_t _WriteTag_ManufacturerMemory = nullptr;
};

}  // namespace TVK

#endif
