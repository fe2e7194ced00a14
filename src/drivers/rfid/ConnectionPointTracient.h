// The link between one Tracient RFID reader and the driver that serves it.
//
// One connection point per configured Tracient port, registered in a table
// of at most 10. It loads the vendor SDK, finds the reader whose address is
// the port name, opens and configures it, takes its notifications and runs
// the Tracient thread, which reopens a lost reader every 2 s and performs
// the tag reads and writes.
//
// Threads: core threads (through DeviceTracientDriver), the Tracient thread,
// and the SDK's notification thread (CallBackNotifyTracientStatusChange).
// Locks: _sLock (the registry; held while a notification is dispatched)
// before a connection point's _lock (every field below). Both are
// re-entrant: open() holds _lock while configureDevice, close and
// requestReconnect take it again. A driver's lock comes before both. The
// connection point hands input to its driver without the driver's lock.
#ifndef TVK_DRIVERS_RFID_CONNECTIONPOINTTRACIENT_H
#define TVK_DRIVERS_RFID_CONNECTIONPOINTTRACIENT_H

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "TVK/Export.h"
#include "TVK/SmartBuffer.h"
#include "TVK/SmartTimestamp.h"
#include "TracientSdk.h"
#include "toolbox/Thread.h"
#include "toolbox/ThreadMutex.h"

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

  static void Init();
  // Closes and destroys every connection point; after the drivers are gone.
  static void Cleanup();
  // The connection point of a new port for `driver`; null when the port is
  // already in use or cannot be set up.
  static ConnectionPointTracient* factory(DeviceTracientDriver* driver, const std::string& portName);
  // The SDK's notification thread enters here.
  static void CallBackNotifyTracientStatusChange(void* handle, unsigned long event, unsigned long value);

  // "USER" 0, "OTP" 1, "PROTECTION" 2, "MANUFACTURER" 4, anything else 3.
  static int getTracientMemoryBank(const std::string& name);
  static std::string formatError(int32_t code);
  // Number of registered connection points (tests).
  static int RegisteredCount();

  virtual ~ConnectionPointTracient();

  virtual bool acquireWriteMutex();
  virtual void releaseWriteMutex();

  Outcome_t open();
  void close();
  bool isOpen();
  void resetOwner();
  // For the status endpoint: the reader's successful reopenings, and the
  // block reads and writes made again after a failed attempt.
  const std::atomic<int64_t>& reconnects() const { return _reconnects; }
  const std::atomic<int64_t>& retries() const { return _retriesMade; }
  void acknowledgeOnGoingRead();
  // Queues a tag write for the Tracient thread.
  bool write(const SmartBuffer& data, uint32_t blockAddress, const std::string& bankName,
             const std::string& tagId, uint32_t responseTimeout);
  // Milliseconds the Tracient thread may sleep before it must look again.
  uint32_t TimeB4Poll();
  // Whether the SDK and its 26 functions are there.
  bool isSdkLoaded();
  // The effective maximum block sizes, after validation (tests).
  uint32_t readMaxBlockSize();
  uint32_t writeMaxBlockSize();

 private:
  ConnectionPointTracient(const std::string& portName, bool reconnect, uint8_t readDataSize,
                          uint32_t readBlockAddress, const TracientPort* port);
  ConnectionPointTracient(const ConnectionPointTracient&) = delete;
  ConnectionPointTracient& operator=(const ConnectionPointTracient&) = delete;

  // ---- SDK ---------------------------------------------------------------
  // Binds the 26 functions once, from a table of names and slots.
  void bindSdk();
  bool isRegistered();
  // The SDK's read and write function of a bank name; a write function is
  // null for a bank that cannot be written.
  tracient::TagAccess_t readFunction(const std::string& bankName);
  tracient::TagAccess_t writeFunction(const std::string& bankName);

  // ---- Reader ----------------------------------------------------------------
  void requestReconnect();
  bool PollReconnect();
  void notifyOwnerStatus();
  // Unsubscribes, then closes the handle (if any), and forgets it.
  void closeHandle();
  int32_t configureDevice();
  int32_t configureMemoryBanks();
  int32_t configureDataScan();
  int32_t configurePower();
  int32_t configureDeviceUI();
  int32_t configureAutoRead();
  int32_t configureBlueTooth();
  int32_t configurePowerLevel();
  int32_t configureAsyncTagReport();
  int32_t setPowerLevel(uint32_t level);
  bool configureUI(bool mute, bool noLeds);
  bool ownerPresent(const char* what);
  struct FieldText;
  // One configuration call: logs it, calls, checks the code and reports
  // each field by its bit in the returned mask.
  int32_t applyConfig(tracient::Config_t function, const char* functionName, void* settings, size_t size,
                      uint32_t mask, const std::vector<FieldText>& fields, const std::string& notSupported,
                      bool withErrorText);

  // ---- Notifications (SDK thread, _sLock held) --------------------------------
  void onDisconnected(void* handle);
  void onTagId();
  void onDataScan();

  // ---- Tag transfers (Tracient thread) -------------------------------------------
  void validateBlockSizes();
  bool PollTracientWrite();
  bool PollTracientRead();
  struct Transfer;
  struct BlockCursor;
  // A transfer with the write or read block settings of this port.
  Transfer transfer(bool forWrite, tracient::TagAccess_t function, const std::wstring& tagId, uint32_t blockAddress,
                    uint32_t count, char* data, uint32_t* retries, const SmartTimestamp& deadline);
  int32_t write(Transfer& t);
  int32_t read(Transfer& t, uint32_t* countRead);
  // kCodeOk when another attempt may be made; 4 past the deadline (the
  // reader's feedback put back when it was changed), 7 when the reader was
  // lost meanwhile.
  int32_t checkBeforeAttempt(const Transfer& t, const char* what, bool feedbackChanged);
  // Counts a failed attempt against the budget, logs where the transfer
  // stands, and waits before the next one.
  void noteFailedAttempt(const char* doing, const char* verb, const BlockCursor& at, uint32_t* retries);
  // Waits between two attempts without the lock, so that the core is not
  // held up by a reader that keeps failing.
  void pauseBetweenAttempts() TVK_NO_THREAD_SAFETY_ANALYSIS;  // releases a lock its callers took

  // ---- Tracient thread ----------------------------------------------------------
  static void* Run(void* self);
  bool signalThread();
  bool stopRequested();

  static ConnectionPointTracient* _cpcRegister[kMaxPorts];
  static toolbox::ThreadMutex _sLock;

  toolbox::ThreadMutex _lock;
  std::string _portName;
  DeviceTracientDriver* _owner;
  // 0 never opened, 1 open, 2 closed. Written under _lock; atomic so that
  // isOpen, which the core asks for its status, never waits for a transfer.
  std::atomic<int> _state;
  SmartTimestamp _reconnectTime;
  bool _reconnect;
  uint8_t _readDataSize;
  uint32_t _readBlockAddress;
  bool _onGoingRead;
  // The Tracient thread is reading a tag's data (its lock held meanwhile):
  // acquireWriteMutex answers at once instead of waiting for the read.
  std::atomic<bool> _readInProgress;
  std::wstring _tagIdToRead;
  bool _readRequested;
  bool _onGoingWrite;
  // PollTracientWrite is carrying a write out, its lock held but while a
  // retry pauses: acquireWriteMutex answers at once, as for a read.
  std::atomic<bool> _writeRunning;
  std::atomic<int64_t> _reconnects{0};
  std::atomic<int64_t> _retriesMade{0};
  // A write has been queued and not yet carried out. Without it, a wake-up
  // between acquireWriteMutex and the write (or a refused write) would run
  // the last request again.
  bool _writeRequested;
  SmartBuffer _writeData;
  std::string _writeTagId;
  std::string _writeBankName;
  uint32_t _writeBlockAddress;
  uint32_t _writeResponseTimeout;
  uint32_t _writeRetries;
  uint32_t _readTimeOut;
  uint32_t _readRetries;
  bool _readSplitInBlocks;
  uint32_t _readMaxBlockSize;
  bool _writeSplitInBlocks;
  uint32_t _writeMaxBlockSize;
  bool _writeMuteMiddleBlocks;
  bool _writeNoLedsMiddleBlocks;
  bool _readMuteMiddleBlocks;
  bool _readNoLedsMiddleBlocks;
  // The thread event: auto-reset, a signal while nobody waits is kept.
  toolbox::ThreadMutex _eventLock;
  toolbox::CondThreadMutex _threadEvent;
  bool _stop;
  toolbox::ThreadID_t _threadId;
  const TracientPort* _port;
  platform::Library* _sdkLibrary;
  bool _sdkComplete;  // the library and all 26 functions are there
  // Where the library was looked for, and what kept it from loading whole
  // (said when an open fails): written by the constructor only.
  std::string _sdkPath;
  std::string _sdkProblem;
  bool _registered;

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

  tracient::Handle_t _deviceHandle = nullptr;
};

}  // namespace TVK

#endif
