// The one link between the workstation's AT9000 document reader, reached
// through the vendor's SDK library loaded at run time, and the up to three
// drivers (code line, swipe, barcodes) that share it.
//
// The rule: no SDK function is called while `_sLock`, `_lock` or a driver's
// lock is held. The SDK calls back on threads of its own, on our threads from
// inside an API call (Initialise, Reset), and while it holds its own lock;
// each callback takes `_sLock` and `_lock`, and the core's worker takes a
// driver's lock and then `_lock` in every round. A thread that held one of
// them across an SDK call could wait for the SDK's lock while the SDK's
// thread, holding it, waited for ours: the reader, the core's worker and
// with it every other device would stop, and so would the service's stop.
// The SDK is reached only through the sdk...() wrappers, which the compiler
// checks are called without `_lock` and `_sLock` (TVK_EXCLUDES); a slow SDK
// call so delays only the thread that makes it.
//
// Threads, and what each does here:
//  - core threads (a DeviceManager's open, close, status and read) enter
//    through the drivers: factory, open, resetOwner, isOpen, isOnline,
//    acknowledgeOnGoingRead. Of these only open calls the SDK (logging and
//    initialise), holding no lock but `_lifecycleLock`.
//  - the AT9000 thread (Run) owns recovery: when a reconnection is due it
//    calls MMMReader_Reset, or MMMReader_Shutdown and a new initialise.
//  - the SDK's threads, and ours from inside an SDK call, run the three
//    callbacks. Events 8 and 9 make the settings and plug-in calls there,
//    with no lock of ours held.
//
// Locks (toolbox::Mutex: none is re-entrant, nothing here needs one):
//  - `_lifecycleLock` serialises the SDK's initialise, reset and shutdown;
//    it is the only lock held across SDK calls, and neither a callback nor
//    the core's worker ever takes it. It is never held with `_sLock`.
//  - `_sLock` (static) guards `_connectionPoint` and `_callbacksInFlight`,
//    the callbacks under way, which keep the connection point alive while
//    they run without `_sLock`.
//  - a driver's `_lock` (AT9000Driver), then `_lock`, which guards the
//    reader's state, the owners and the code-line state; a driver's
//    `_slotLock` last. The connection point never takes a driver's `_lock`:
//    it hands data to a driver, and tells its listener, under `_lock` alone.
#ifndef TVK_DRIVERS_AT9000CONNECTIONPOINT_H
#define TVK_DRIVERS_AT9000CONNECTIONPOINT_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <string>

#include "MMMReaderHighLevelAPI.h"
#include "TVK/AT9000Port.h"
#include "TVK/Export.h"
#include "TVK/SmartBuffer.h"
#include "TVK/SmartTimestamp.h"
#include "toolbox/OString.h"
#include "toolbox/Thread.h"
#include "toolbox/ThreadMutex.h"
#include "toolbox/ThreadSafety.h"

namespace platform {
struct Library;
}

namespace TVK {

class AT9000Driver;

class TVK_DRIVERS_API AT9000ConnectionPoint {
 public:
  enum Outcome_t { SUCCESS = 0, FAILURE = 1 };
  enum State_t { NEVER_OPENED = 0, OPEN = 1, CLOSED = 2 };
  static const int kMaxOwners = 3;
  static const int32_t _minReconnectInterval = 2000;

  // DeviceDriverInterface::Init / Cleanup.
  static void Init() TVK_EXCLUDES(_sLock);
  static void Cleanup() TVK_EXCLUDES(_sLock);
  // The connection point, made on first use, with `driver` registered as one
  // of its owners; null when none can be made or three owners are registered.
  static AT9000ConnectionPoint* factory(AT9000Driver* driver, const toolbox::OString& portName)
      TVK_EXCLUDES(_sLock);

  // Initialises the SDK with the three callbacks. Core threads (through a
  // driver's open) and the AT9000 thread. While another thread opens, resets
  // or closes the SDK, returns at once: that thread sees it through.
  Outcome_t open() TVK_EXCLUDES(_lifecycleLock, _lock, _sLock);
  // Shuts the SDK down, holding none of the locks the callbacks take.
  void close() TVK_EXCLUDES(_lifecycleLock, _lock, _sLock);
  bool isOpen() TVK_EXCLUDES(_lock);
  bool isOnline() TVK_EXCLUDES(_lock);
  void resetOwner(AT9000Driver* driver) TVK_EXCLUDES(_lock);
  // The core has taken the last item of a document: the next data may come in.
  void acknowledgeOnGoingRead() TVK_EXCLUDES(_lock);

  // The merged settings of every configured AT9000 device.
  const AT9000Port* getPort() const { return _port; }

  // Milliseconds the AT9000 thread waits before it looks at recovery again.
  int32_t timeB4Poll() TVK_EXCLUDES(_lock);

  // The full path of the SDK library: in $TARVIK_SDK_DIR when that is an
  // absolute path, else in the V3-3-1 folder beside the executable; "" (with
  // the "Cannot find binary folder" warning) when the folder is missing.
  static std::string getBinaryPath();

  // The SDK's callbacks (plain C calling convention). They run on the SDK's
  // threads, or on ours from inside an SDK call, perhaps under the SDK's own
  // lock: the analysis cannot see which locks the caller holds. By the rule
  // above a thread of ours holds none of `_sLock` and `_lock` when it calls
  // the SDK, so a callback that arrives on it may take them.
  static void dataCallback(void* param, MMMReaderDataType type, int length, void* data) TVK_EXCLUDES(_sLock);
  static void eventCallBack(void* param, MMMReaderEventCode event) TVK_EXCLUDES(_sLock);
  static void errorCallBack(MMMReaderErrorCode code, char* message, void* param) TVK_EXCLUDES(_sLock);

  virtual ~AT9000ConnectionPoint();

 private:
  struct SdkFunctions {
    MMMReader_Initialise_t initialise = nullptr;
    MMMReader_Shutdown_t shutdown = nullptr;
    MMMReader_GetSettings_t getSettings = nullptr;
    MMMReader_UpdateSettings_t updateSettings = nullptr;
    MMMReader_EnableLogging_t enableLogging = nullptr;
    MMMReader_EnablePlugin_t enablePlugin = nullptr;
    MMMReader_GetErrorMessage_t getErrorMessage = nullptr;
    MMMReader_SelectScanner_t selectScanner = nullptr;
    MMMReader_GetConnectedScanners_t getConnectedScanners = nullptr;
    MMMReader_Reset_t reset = nullptr;
  };

  // A callback under way: keeps the connection point alive without holding
  // `_sLock` (Cleanup waits for the count to fall to zero). get() is null
  // when there is no connection point.
  class CallbackScope {
   public:
    CallbackScope() TVK_EXCLUDES(_sLock);
    ~CallbackScope() TVK_EXCLUDES(_sLock);
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;
    AT9000ConnectionPoint* get() const { return _cp; }

   private:
    AT9000ConnectionPoint* _cp;
  };

  AT9000ConnectionPoint(const toolbox::OString& portName, bool reconnect);
  AT9000ConnectionPoint(const AT9000ConnectionPoint&) = delete;
  AT9000ConnectionPoint& operator=(const AT9000ConnectionPoint&) = delete;

  void loadLibrary(const std::string& path);
  bool hasAllFunctions() const;
  // Merges the settings of every configured AT9000 device into _port.
  void mergeConfiguredPorts(const std::string& driverName) TVK_EXCLUDES(_lock);
  bool registerOwner(AT9000Driver* driver) TVK_EXCLUDES(_lock);

  // The SDK's functions, each logged as "Calling _f_<name>". None may be
  // called holding `_lock` or `_sLock` (see the rule above).
  MMMReaderErrorCode sdkInitialise() TVK_EXCLUDES(_lock, _sLock);
  MMMReaderErrorCode sdkShutdown() TVK_EXCLUDES(_lock, _sLock);
  MMMReaderErrorCode sdkGetSettings(void* block, int* size) TVK_EXCLUDES(_lock, _sLock);
  MMMReaderErrorCode sdkUpdateSettings(void* block) TVK_EXCLUDES(_lock, _sLock);
  MMMReaderErrorCode sdkEnableLogging() TVK_EXCLUDES(_lock, _sLock);
  MMMReaderErrorCode sdkEnablePlugin(const char* name) TVK_EXCLUDES(_lock, _sLock);
  MMMReaderErrorCode sdkReset() TVK_EXCLUDES(_lock, _sLock);
  // The SDK's text for an error code (MMMReader_GetErrorMessage).
  std::string formatError(MMMReaderErrorCode code) TVK_EXCLUDES(_lock, _sLock);

  Outcome_t openLocked() TVK_REQUIRES(_lifecycleLock) TVK_EXCLUDES(_lock, _sLock);
  void closeLocked() TVK_REQUIRES(_lifecycleLock) TVK_EXCLUDES(_lock, _sLock);
  // Cleanup's close: waits for `_lifecycleLock` until `deadline` (a hung
  // initialise or reset holds it), then shuts the SDK down if it is open.
  // False when the lock could not be taken.
  bool closeBy(std::chrono::steady_clock::time_point deadline) TVK_EXCLUDES(_lifecycleLock, _lock, _sLock);
  void configureDevice() TVK_EXCLUDES(_lock, _sLock);
  void configurePlugins() TVK_EXCLUDES(_lock, _sLock);
  void setDeviceOnlineLocked(bool online) TVK_REQUIRES(_lock);
  void notifyStatusChangeLocked() TVK_REQUIRES(_lock);
  void requestReconnectLocked() TVK_REQUIRES(_lock);
  bool pollReconnect() TVK_EXCLUDES(_lifecycleLock, _lock, _sLock);
  // Tells each owner of a successful reset or reopening (counters).
  void noteReconnectLocked() TVK_REQUIRES(_lock);
  // Sets stop and waits for the AT9000 thread until `deadline`, holding no
  // lock. False when the thread is still inside an SDK call then.
  bool stopThread(std::chrono::steady_clock::time_point deadline) TVK_EXCLUDES(_lock);
  bool stopRequested() TVK_EXCLUDES(_lock);
  static void* Run(void* arg);

  void handleEvent(MMMReaderEventCode event) TVK_EXCLUDES(_lock, _sLock);
  void handleEventLocked(MMMReaderEventCode event) TVK_REQUIRES(_lock);
  void handleError(MMMReaderErrorCode code, const std::string& message) TVK_EXCLUDES(_lock);
  void handleData(MMMReaderDataType type, int length, const void* data) TVK_EXCLUDES(_lock);
  void handleCodeLine(int length, const void* data, bool late) TVK_REQUIRES(_lock);
  void handleChecksum(int length, const void* data, bool late) TVK_REQUIRES(_lock);
  void handleSwipe(int length, const void* data) TVK_REQUIRES(_lock);
  void handleBarcode(MMMReaderDataType type, int length, const void* data, bool late) TVK_REQUIRES(_lock);
  // A document is on the window: what is left of the one before does not
  // pass into it.
  void startDocumentLocked() TVK_REQUIRES(_lock);
  // The code line has come and waits for its checksum.
  bool awaitingChecksumLocked() const TVK_REQUIRES(_lock);
  // Hands the code-line buffer to each OCR owner in slot order; `late`: the
  // document has been removed already, so each owner that now holds data
  // is told at once.
  void deliverCodeLineLocked(bool late) TVK_REQUIRES(_lock);
  // The owner got data after its document's removal: announced at once.
  void announceLateLocked(AT9000Driver* owner) TVK_REQUIRES(_lock);
  // True unless every owner with one of the given functions shows its data
  // in clear (the device's logDataInClear, for diagnosis).
  bool ownersKeepSecret(bool ocr, bool lsr) TVK_REQUIRES(_lock);

  static AT9000ConnectionPoint* _connectionPoint TVK_GUARDED_BY(_sLock);
  static toolbox::Mutex _sLock;
  static std::condition_variable_any _sCallbacksDone;

  toolbox::Mutex _lifecycleLock TVK_ACQUIRED_BEFORE(_lock);
  toolbox::Mutex _lock;
  int _callbacksInFlight TVK_GUARDED_BY(_sLock) = 0;
  char _portNameText[256];
  // The merged settings, the log level and use-checksum: written by factory
  // before any driver can open the SDK, only read afterwards.
  AT9000Port* _port;
  bool _useChecksum;
  uint32_t _logLevel;
  AT9000Driver* _owners[kMaxOwners] TVK_GUARDED_BY(_lock);
  int32_t _state TVK_GUARDED_BY(_lock);
  // The SDK refused to shut down: its threads may still run its code, so the
  // library stays loaded to the end of the process.
  bool _shutdownFailed TVK_GUARDED_BY(_lock) = false;
  SmartBuffer _codeLine TVK_GUARDED_BY(_lock);
  bool _codeLineRead TVK_GUARDED_BY(_lock);
  bool _checksumReceived TVK_GUARDED_BY(_lock);
  // The document has been taken off the window and no other put on it: data
  // that come now are its own, late.
  bool _documentRemoved TVK_GUARDED_BY(_lock) = false;
  // What the document on (or last taken off) the window has given: its code
  // line, and one bit per plug-in type of its barcodes. A second of a kind
  // is discarded even once the core has read the first.
  bool _documentCodeLine TVK_GUARDED_BY(_lock) = false;
  uint32_t _documentBarcodes TVK_GUARDED_BY(_lock) = 0;
  std::string _portName;
  SmartTimestamp _reconnectTime TVK_GUARDED_BY(_lock);
  bool _reinitialising TVK_GUARDED_BY(_lock);
  bool _reconnect;
  bool _online TVK_GUARDED_BY(_lock);
  bool _dataPending TVK_GUARDED_BY(_lock);
  bool _fullReopenNeeded TVK_GUARDED_BY(_lock);
  int32_t _lastErrorCode TVK_GUARDED_BY(_lock);
  toolbox::ThreadMutex _eventLock;  // CondThreadMutex's; never taken here
  toolbox::CondThreadMutex _threadEvent;
  bool _threadStarted TVK_GUARDED_BY(_lock);
  bool _threadEnded TVK_GUARDED_BY(_lock) = false;
  std::condition_variable_any _threadEndedSignal;
  bool _stop TVK_GUARDED_BY(_lock);
  toolbox::ThreadID_t _thread;
  std::string _sdkLogPath;
  // Set by the constructor, before any other thread sees this object.
  platform::Library* _library;
  // What kept the library from loading whole, said when an open fails;
  // written by the constructor only.
  std::string _sdkProblem;
  SdkFunctions _sdk;
};

}  // namespace TVK

#endif
