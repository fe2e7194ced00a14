// The one link between the workstation's AT9000 document reader, reached
// through the vendor's SDK library loaded at run time, and the up to three
// drivers (code line, swipe, barcodes) that share it.
//
// Threads that enter it: the core's threads through the drivers (factory,
// open, isOpen, isOnline, resetOwner, acknowledgeOnGoingRead), the AT9000
// thread (recovery), and the SDK's own threads (the three callbacks).
//
// Locks, outermost first:
//  - a driver's lock (AT9000Driver) — the core's calls arrive holding it;
//  - `_sLock` (static) guards `_connectionPoint`; held by every callback while
//    it runs, by `factory`, and by Init/Cleanup while they touch the pointer;
//  - `_lifecycleLock` serialises the SDK's initialise, shutdown and reset;
//    the callbacks never take it, so the SDK's shutdown, which waits for its
//    callback threads, is called holding this lock alone;
//  - `_lock` guards every other field; callbacks take it after `_sLock`.
// Each lock is re-entrant for its holder. The connection point never takes a
// driver's lock: it hands data to a driver under `_lock` alone, and a driver
// keeps its input slots behind a leaf lock of its own.
#ifndef TVK_DRIVERS_AT9000CONNECTIONPOINT_H
#define TVK_DRIVERS_AT9000CONNECTIONPOINT_H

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
  static void Init();
  static void Cleanup();
  // The connection point, made on first use, with `driver` registered as one
  // of its owners; null when none can be made or three owners are registered.
  static AT9000ConnectionPoint* factory(AT9000Driver* driver, const toolbox::OString& portName);

  // Loads nothing: initialises the SDK with the three callbacks. Core threads
  // (through a driver's open) and the AT9000 thread.
  Outcome_t open();
  // Shuts the SDK down; holds none of the locks the callbacks take while the
  // SDK's shutdown runs.
  void close();
  bool isOpen();
  bool isOnline();
  void resetOwner(AT9000Driver* driver);
  // The core has taken the last item of a document: the next data may come in.
  void acknowledgeOnGoingRead();

  // The merged settings of every configured AT9000 device.
  const AT9000Port* getPort() const { return _port; }

  // Milliseconds the AT9000 thread waits before it looks at recovery again.
  int32_t timeB4Poll();

  // The full path of the SDK library: in $TARVIK_SDK_DIR when that is an
  // absolute path, else in the V3-3-1 folder beside the executable; "" (with
  // the "Cannot find binary folder" warning) when the folder is missing.
  static std::string getBinaryPath();

  // The SDK's callbacks (plain C calling convention).
  static void dataCallback(void* param, MMMReaderDataType type, int length, void* data);
  static void eventCallBack(void* param, MMMReaderEventCode event);
  static void errorCallBack(MMMReaderErrorCode code, char* message, void* param);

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

  AT9000ConnectionPoint(const toolbox::OString& portName, bool reconnect);
  AT9000ConnectionPoint(const AT9000ConnectionPoint&) = delete;
  AT9000ConnectionPoint& operator=(const AT9000ConnectionPoint&) = delete;

  void loadLibrary(const std::string& path);
  bool hasAllFunctions() const;
  // Merges the settings of every configured AT9000 device into _port.
  void mergeConfiguredPorts(const std::string& driverName);
  bool registerOwner(AT9000Driver* driver);

  std::string formatError(MMMReaderErrorCode code);
  void configureDevice();
  void configurePlugins();
  void setDeviceOnline(bool online);
  void requestReconnect();
  bool pollReconnect();
  // Tells each owner of a successful reset or reopening (counters). Under _lock.
  void noteReconnectLocked();
  // Sets stop and waits for the AT9000 thread, holding no lock.
  void stopThread();
  bool stopRequested();
  static void* Run(void* arg);

  void handleEvent(MMMReaderEventCode event);
  void handleError(MMMReaderErrorCode code, const std::string& message);
  void handleData(MMMReaderDataType type, int length, const void* data);
  void handleCodeLine(int length, const void* data);
  void handleChecksum(int length, const void* data);
  void handleSwipe(int length, const void* data);
  void handleBarcode(MMMReaderDataType type, int length, const void* data);
  // Hands the code-line buffer to each OCR owner in slot order.
  void deliverCodeLine();
  // True when some owner with one of the given functions has a sensitive device.
  bool ownersSensitive(bool ocr, bool msr, bool lsr);

  static AT9000ConnectionPoint* _connectionPoint;
  static toolbox::ThreadMutex _sLock;

  toolbox::ThreadMutex _lock;
  toolbox::ThreadMutex _lifecycleLock;
  char _portNameText[256];
  AT9000Port* _port;
  AT9000Driver* _owners[kMaxOwners];
  int32_t _state;
  // The SDK refused to shut down: its threads may still run its code, so the
  // library stays loaded to the end of the process.
  bool _shutdownFailed = false;
  SmartBuffer _codeLine;
  bool _codeLineRead;
  bool _checksumReceived;
  bool _useChecksum;
  std::string _portName;
  SmartTimestamp _reconnectTime;
  bool _reinitialising;
  bool _reconnect;
  bool _online;
  bool _dataPending;
  bool _fullReopenNeeded;
  int32_t _lastErrorCode;
  toolbox::ThreadMutex _eventLock;
  toolbox::CondThreadMutex _threadEvent;
  bool _threadStarted;
  bool _stop;
  toolbox::ThreadID_t _thread;
  uint32_t _logLevel;
  std::string _sdkLogPath;
  platform::Library* _library;
  // What kept the library from loading whole, said when an open fails;
  // written by the constructor only.
  std::string _sdkProblem;
  SdkFunctions _sdk;
};

}  // namespace TVK

#endif
