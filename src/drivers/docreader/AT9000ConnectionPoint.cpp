#include "AT9000ConnectionPoint.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "AT9000Driver.h"
#include "SdkLibraryPath.h"
#include "TVK/Configuration.h"
#include "TVK/Device.h"
#include "TVK/Log.h"
#include "TVK/LogSettings.h"
#include "TVK/SdkLibraries.h"
#include "platform/DynamicLibrary.h"
#include "platform/Platform.h"

namespace TVK {

AT9000ConnectionPoint* AT9000ConnectionPoint::_connectionPoint = nullptr;
toolbox::Mutex AT9000ConnectionPoint::_sLock;
std::condition_variable_any AT9000ConnectionPoint::_sCallbacksDone;

namespace {

const char* const kSdkLogFile = "AT9000.log";
const int kErrorTextSize = 1024;
// Bounds on what the SDK hands over: a code line is at most three lines of
// 44 characters, a barcode a few kilobytes; anything longer is cut or dropped.
const size_t kMaxCodeLine = 1024;
const int32_t kMaxBarcode = 64 * 1024;
const int kCodeLineType = MMMR_DATA_CODELINE;
const int kChecksumType = MMMR_DATA_CODELINE_CHECKSUM;
const int kSwipeType = MMMR_DATA_SWIPE;

template <typename F>
void BindAs(void* address, F* slot) {
  *slot = reinterpret_cast<F>(address);
}

void PutU32(unsigned char* block, int offset, uint32_t value) { std::memcpy(block + offset, &value, 4); }
void PutU8(unsigned char* block, int offset, bool value) { block[offset] = value ? 1 : 0; }

// Text settings and their SDK numbers; a text not listed leaves the field.
struct NamedValue {
  const char* name;
  uint32_t value;
};
const NamedValue kSwipeDeviceTypes[] = {{"MSDT_NO_DEVICE", 0},
                                        {"MSDT_RTE670X_FAMILY", 1},
                                        {"MSDT_MAGTEK_MSR", 2},
                                        {"MSDT_MMM_CR_SERIES", 3},
                                        {"MSDT_NUM_DEVICE_TYPES", 4}};
const NamedValue kSwipeConnectionTypes[] = {{"MSCT_UNKNOWN", 0},
                                            {"MSCT_SERIAL", 1},
                                            {"MSCT_USB_VIRTUAL_COM", 2},
                                            {"MSCT_USB_HID", 3},
                                            {"MSCT_NUM_CONNECTION_TYPES", 4}};
const NamedValue kParities[] = {
    {"MSPT_NONE", 0}, {"MSPT_ODD", 1}, {"MSPT_EVEN", 2}, {"MSPT_MARK", 3}, {"MSPT_SPACE", 4}};
const NamedValue kStopBits[] = {{"MSSBT_ONE", 0}, {"MSSBT_ONE_POINT_FIVE", 1}, {"MSSBT_TWO", 2}};

template <size_t N>
void PutNamed(unsigned char* block, int offset, const NamedValue (&table)[N], const toolbox::OString& text) {
  for (const NamedValue& v : table) {
    if (text == v.name) {
      PutU32(block, offset, v.value);
      return;
    }
  }
}

// The decoder plug-ins in the order they are configured, with the words
// their log lines put before the plug-in's name.
struct PluginEntry {
  AT9000Port::AT9000PluginSettings& (AT9000Port::*settings)();
  const char* label;
  const char* deactivatedLabel;
};
const PluginEntry kPlugins[] = {
    {&AT9000Port::getPDF417Settings, "", ""},
    {&AT9000Port::getAztecSettings, "", ""},
    {&AT9000Port::getQrSettings, "", ""},
    {&AT9000Port::getDataMatrixSettings, "", ""},
    {&AT9000Port::getInd2o5Settings, "Ind 2 of 5 ", "Ind 2 of 5 "},
    {&AT9000Port::getInt2o5Settings, "Int 2 of 5 ", "Int 2 of 5 "},
    {&AT9000Port::getIata2o5Settings, "Iata 2 of 5 ", "Iata 2 of 5 "},
    {&AT9000Port::getCode39Settings, "Code39 ", "Code39 "},
    {&AT9000Port::getCode128Settings, "Code128 ", "Code128 "},
    {&AT9000Port::getCode93Settings, "Code93 ", "Code 93"},
    {&AT9000Port::getUpcEanSettings, "UpcEan ", "UpcEan "},
};

// The plug-in data types and the settings of each.
struct PluginDataType {
  int32_t type;
  const AT9000Port::AT9000PluginSettings& (AT9000Port::*settings)() const;
};
const PluginDataType kPluginDataTypes[] = {
    {MMMR_DATA_IND2OF5, &AT9000Port::getInd2o5Settings},   {MMMR_DATA_INT2OF5, &AT9000Port::getInt2o5Settings},
    {MMMR_DATA_IATA2OF5, &AT9000Port::getIata2o5Settings}, {MMMR_DATA_CODE39, &AT9000Port::getCode39Settings},
    {MMMR_DATA_CODE128, &AT9000Port::getCode128Settings},  {MMMR_DATA_PDF417, &AT9000Port::getPDF417Settings},
    {MMMR_DATA_AZTEC, &AT9000Port::getAztecSettings},      {MMMR_DATA_QR, &AT9000Port::getQrSettings},
    {MMMR_DATA_CODE93, &AT9000Port::getCode93Settings},    {MMMR_DATA_UPCEAN, &AT9000Port::getUpcEanSettings},
    {MMMR_DATA_DATAMATRIX, &AT9000Port::getDataMatrixSettings},
};

// Libraries, and connection points a thread may still use, left in place on
// purpose stay held to the end of the process.
std::mutex& KeptLock() {
  static std::mutex* const lock = new std::mutex();
  return *lock;
}

void KeepLoaded(platform::Library* library) {
  static std::vector<platform::Library*>* const kept = new std::vector<platform::Library*>();
  std::lock_guard<std::mutex> g(KeptLock());
  if (library != nullptr) kept->push_back(library);
}

void KeepForever(const void* object) {
  static std::vector<const void*>* const kept = new std::vector<const void*>();
  std::lock_guard<std::mutex> g(KeptLock());
  kept->push_back(object);
}

// How long the cleanup waits for the AT9000 thread, a hung initialise or
// reset, and callbacks still under way, before it leaves the connection
// point (and the library) to the end of the process rather than free them
// under a running thread.
const std::chrono::milliseconds kCleanupWait(500);

const AT9000Port* PortOf(const AT9000Driver* driver) { return driver != nullptr ? driver->getAT9000Port() : nullptr; }

}  // namespace

// ---- Class services --------------------------------------------------------

void AT9000ConnectionPoint::Init() {
  toolbox::MutexLock s(_sLock);
  TVK_DEBUG("Initialization of the AT9000ConnectionPoint....");
  _connectionPoint = nullptr;
}

void AT9000ConnectionPoint::Cleanup() {
  AT9000ConnectionPoint* cp = nullptr;
  {
    toolbox::MutexLock s(_sLock);
    TVK_DEBUG("Cleanup of the AT9000 connection point...");
    cp = _connectionPoint;
  }
  if (cp == nullptr) return;
  AT9000Driver* owners[kMaxOwners];
  {
    toolbox::MutexLock l(cp->_lock);
    for (int i = 0; i < kMaxOwners; ++i) owners[i] = cp->_owners[i];
  }
  // Each close takes the driver's lock and then ours, through resetOwner.
  for (AT9000Driver* owner : owners)
    if (owner != nullptr) owner->close();
  TVK_DEBUG("Registered driver on " << cp->_portName
                                    << " have been closed, we delete this AT9000ConnectionPoint object.");
  // The AT9000 thread ends first, so that no recovery reopens the SDK; then
  // the SDK is shut down, which waits for its callback threads. A thread
  // still inside an SDK call when the time is up keeps the connection point
  // and its library to the end of the process: freeing them would pull them
  // away under it.
  const auto deadline = std::chrono::steady_clock::now() + kCleanupWait;
  bool whole = cp->stopThread(deadline) && cp->closeBy(deadline);
  {
    toolbox::MutexLock s(_sLock);
    _connectionPoint = nullptr;
    // Callbacks that came in before the pointer went wait for nothing: they
    // end on their own, soon.
    while (cp->_callbacksInFlight > 0 &&
           _sCallbacksDone.wait_until(_sLock, deadline) != std::cv_status::timeout) {
    }
    if (cp->_callbacksInFlight > 0) whole = false;
  }
  if (!whole) {
    TVK_WARNING("[" << cp->_portName
                    << "] A thread is still inside an SDK call: the AT9000 connection point and the SDK stay as they "
                       "are until the service ends");
    KeepLoaded(cp->_library);
    KeepForever(cp);
    return;
  }
  delete cp;
}

std::string AT9000ConnectionPoint::getBinaryPath() {
  std::string ignored;
  const std::string folder = platform::SdkFolder(kAT9000SdkSubFolder, &ignored);
  if (!ignored.empty()) TVK_WARNING("TARVIK_SDK_DIR is not an absolute path, ignored: " << ignored);
  if (folder.empty() || !platform::IsAccessible(folder)) {
    TVK_WARNING("Cannot find binary folder " << folder);
    // A bare separator and the file name would make the loader look in the
    // root folder (or, for a relative name, along its search path): the SDK
    // is loaded from its own folder or not at all.
    return std::string();
  }
  return LogSettings::joinPath(folder, platform::LibraryFileName(kAT9000SdkLibrary)).str();
}

AT9000ConnectionPoint* AT9000ConnectionPoint::factory(AT9000Driver* driver, const toolbox::OString& portName) {
  toolbox::MutexLock s(_sLock);
  const std::string driverName = driver != nullptr ? driver->getDeviceName() : std::string();
  AT9000ConnectionPoint* cp = _connectionPoint;
  if (cp == nullptr) {
    const AT9000Port* port = PortOf(driver);
    try {
      cp = new AT9000ConnectionPoint(portName, port != nullptr && port->getReconnect());
    } catch (...) {
      cp = nullptr;
    }
    if (cp == nullptr) {
      TVK_ERROR(kTVKErrors_ComLayer,
                "[" << driverName << "] Failed instantiating a connection point for port " << portName);
      return nullptr;
    }
    // No callback can come before the SDK is initialised, which needs an
    // owner's open: the settings are merged before any can read them.
    cp->mergeConfiguredPorts(driverName);
    _connectionPoint = cp;
  }
  if (!cp->registerOwner(driver)) {
    TVK_ERROR(kTVKErrors_ComLayer, "[" << driverName << "] Failed instantiating connection point for port "
                                       << portName << ". Only 3 devices are allowed with this port");
    return nullptr;
  }
  return cp;
}

// ---- Construction and destruction ------------------------------------------

// Called by factory under _sLock, before any other thread knows this object.
AT9000ConnectionPoint::AT9000ConnectionPoint(const toolbox::OString& portName, bool reconnect)
    : _port(nullptr),
      _useChecksum(false),
      _logLevel(1),
      _owners{nullptr, nullptr, nullptr},
      _state(NEVER_OPENED),
      _codeLineRead(false),
      _checksumReceived(false),
      _reinitialising(false),
      _reconnect(reconnect),
      _online(false),
      _dataPending(false),
      _fullReopenNeeded(true),
      _lastErrorCode(0),
      _threadEvent(_eventLock),
      _threadStarted(false),
      _stop(false),
      _thread(nullptr),
      _library(nullptr) {
  try {
    _port = new AT9000Port(portName, reconnect);
  } catch (...) {
    _port = nullptr;
    TVK_ERROR(kTVKErrors_ComLayer, "Cannot create physical port information");
  }
  TVK_DEBUG("AT9000ConnectionPoint creation for " << portName);
  std::strncpy(_portNameText, portName.c_str(), sizeof _portNameText - 1);
  _portNameText[sizeof _portNameText - 1] = '\0';
  _portName = _port != nullptr ? _port->getName().str() : std::string(_portNameText);
  // The SDK's own log goes beside ours, whatever the working directory.
  _sdkLogPath = LogSettings::joinPath(LogSettings::logDirectory(), kSdkLogFile).str();

  const std::string path = getBinaryPath();
  _sdkProblem = LogSettings::joinPath(platform::SdkFolder(kAT9000SdkSubFolder, nullptr),
                                     platform::LibraryFileName(kAT9000SdkLibrary)).str() +
                ": its folder does not exist";
  if (!path.empty()) {
    std::string error;
    _sdkProblem.clear();
    if (!LoadSdkLibrary(path, &_library, &error)) {
      TVK_DEBUG("Cannot load " << path << ": " << error);
      // The loader's text names the path itself, mostly.
      _sdkProblem = error.find(path) != std::string::npos ? error : path + ": " + error;
      _library = nullptr;
    }
  }

  loadLibrary(path);

  TVK_DEBUG("AT9000 thread event object created successfully.");
  TVK_INFO("Starting AT9000 thread...");
  int rc = toolbox::Thread::Create(&AT9000ConnectionPoint::Run, this, _thread);
  if (rc == 0) {
    _threadStarted = true;
    TVK_DEBUG("AT9000 thread started successfully.");
  } else {
    TVK_ERROR(kTVKErrors_ComLayer, "Can not create core layer worker thread (error " << rc << ")");
  }
}

void AT9000ConnectionPoint::loadLibrary(const std::string& path) {
  if (_library == nullptr) {
    TVK_WARNING("Error while opening the AT9000 SDK lib, please check that AT9000 software is properly installed");
    return;
  }
  struct Symbol {
    const char* name;
    void (*bind)(SdkFunctions& functions, void* address);
  };
  static const Symbol kSymbols[] = {
      {"MMMReader_Initialise", [](SdkFunctions& f, void* a) { BindAs(a, &f.initialise); }},
      {"MMMReader_Shutdown", [](SdkFunctions& f, void* a) { BindAs(a, &f.shutdown); }},
      {"MMMReader_GetSettings", [](SdkFunctions& f, void* a) { BindAs(a, &f.getSettings); }},
      {"MMMReader_UpdateSettings", [](SdkFunctions& f, void* a) { BindAs(a, &f.updateSettings); }},
      {"MMMReader_EnableLogging", [](SdkFunctions& f, void* a) { BindAs(a, &f.enableLogging); }},
      {"MMMReader_EnablePlugin", [](SdkFunctions& f, void* a) { BindAs(a, &f.enablePlugin); }},
      {"MMMReader_GetErrorMessage", [](SdkFunctions& f, void* a) { BindAs(a, &f.getErrorMessage); }},
      {"MMMReader_SelectScanner", [](SdkFunctions& f, void* a) { BindAs(a, &f.selectScanner); }},
      {"MMMReader_GetConnectedScanners", [](SdkFunctions& f, void* a) { BindAs(a, &f.getConnectedScanners); }},
      {"MMMReader_Reset", [](SdkFunctions& f, void* a) { BindAs(a, &f.reset); }},
  };
  for (const Symbol& s : kSymbols) {
    void* address = platform::LibrarySymbol(_library, s.name);
    if (address == nullptr) {
      TVK_WARNING("Error while opening the AT9000 SDK lib, " << s.name << " not available");
      if (_sdkProblem.empty()) _sdkProblem = path + " lacks " + s.name;
    }
    s.bind(_sdk, address);
  }
}

bool AT9000ConnectionPoint::hasAllFunctions() const {
  return _library != nullptr && _sdk.initialise != nullptr && _sdk.shutdown != nullptr &&
         _sdk.getSettings != nullptr && _sdk.updateSettings != nullptr && _sdk.enableLogging != nullptr &&
         _sdk.enablePlugin != nullptr && _sdk.getErrorMessage != nullptr && _sdk.selectScanner != nullptr &&
         _sdk.getConnectedScanners != nullptr && _sdk.reset != nullptr;
}

// Runs once no other thread can reach this object: Cleanup has stopped the
// AT9000 thread and waited for the callbacks, or factory never published it.
AT9000ConnectionPoint::~AT9000ConnectionPoint() {
  stopThread(std::chrono::steady_clock::now() + kCleanupWait);
  delete _port;
  _port = nullptr;
  if (_state == OPEN || _shutdownFailed) {
    // Unloading under running callbacks would pull their code away.
    TVK_WARNING("Error while closing the SDK: the SDK is still initialised, it is not unloaded");
    KeepLoaded(_library);
    return;
  }
  platform::LibraryClose(_library);
  _library = nullptr;
}

bool AT9000ConnectionPoint::stopThread(std::chrono::steady_clock::time_point deadline) {
  {
    toolbox::MutexLock g(_lock);
    if (!_threadStarted) return true;
    if (!_stop) TVK_INFO("Stopping the AT9000 thread...");
    _stop = true;
  }
  if (_threadEvent.signal() != 0) TVK_WARNING("Cannot set event" << platform::LastErrorText());
  TVK_DEBUG("Waiting for AT9000 thread to die...");
  {
    // Joined holding no lock: the thread takes ours on its way out. A thread
    // inside a hung reset is not waited for past the deadline.
    toolbox::MutexLock g(_lock);
    while (!_threadEnded && _threadEndedSignal.wait_until(_lock, deadline) != std::cv_status::timeout) {
    }
    if (!_threadEnded) {
      TVK_WARNING("[" << _portName << "] The AT9000 thread is still inside an SDK call");
      return false;
    }
    _threadStarted = false;
  }
  toolbox::Thread::Join(_thread);
  toolbox::Thread::Destroy(_thread);
  TVK_DEBUG("AT9000 thread is dead now");
  TVK_DEBUG("AT9000 thread event object deleted.");
  return true;
}

void AT9000ConnectionPoint::mergeConfiguredPorts(const std::string& driverName) {
  if (_port == nullptr) return;
  for (Device* device : Configuration::GetSingleton()->getDeviceList()) {
    PhysicalPort* p = device->getPhysicalPort();
    if (p == nullptr || p->getType() != PhysicalPort::AT9000_PORT) continue;
    AT9000Port* port = static_cast<AT9000Port*>(p);
    if (port->getLogLevel() > _logLevel) _logLevel = port->getLogLevel();
    if (port->getIsLSR()) {
      _port->setLSRProperties(port);
    } else if (port->getIsMSR()) {
      _port->setMSRProperties(port);
    } else if (port->getIsOCR()) {
      _port->setOCRProperties(port);
    } else {
      TVK_WARNING("Settings cannot be applied to SDK for " << driverName << " as device type is unknown");
    }
  }
  TVK_INFO("Log level for AT9000 is " << _logLevel);
  _useChecksum = _port->getUseCheckSumForCodeLine();
}

bool AT9000ConnectionPoint::registerOwner(AT9000Driver* driver) {
  toolbox::MutexLock g(_lock);
  for (AT9000Driver*& owner : _owners) {
    if (owner == nullptr) {
      owner = driver;
      return true;
    }
  }
  return false;
}

// ---- The SDK's functions ---------------------------------------------------

MMMReaderErrorCode AT9000ConnectionPoint::sdkInitialise() {
  TVK_DEBUG("Calling _f_MMMReader_Initialise");
  return _sdk.initialise(&AT9000ConnectionPoint::dataCallback, &AT9000ConnectionPoint::eventCallBack,
                         &AT9000ConnectionPoint::errorCallBack, nullptr, 0, 0, nullptr);
}

MMMReaderErrorCode AT9000ConnectionPoint::sdkShutdown() {
  TVK_DEBUG("Calling _f_MMMReader_Shutdown");
  return _sdk.shutdown != nullptr ? _sdk.shutdown() : 0;
}

MMMReaderErrorCode AT9000ConnectionPoint::sdkGetSettings(void* block, int* size) {
  TVK_DEBUG("Calling _f_MMMReader_GetSettings");
  return _sdk.getSettings(block, size);
}

MMMReaderErrorCode AT9000ConnectionPoint::sdkUpdateSettings(void* block) {
  TVK_DEBUG("Calling _f_MMMReader_UpdateSettings");
  return _sdk.updateSettings(block);
}

MMMReaderErrorCode AT9000ConnectionPoint::sdkEnableLogging() {
  TVK_DEBUG("Calling _f_MMMReader_EnableLogging");
  return _sdk.enableLogging(_port != nullptr && _port->getEnableLogging() ? 1 : 0, static_cast<int>(_logLevel), -1,
                            _sdkLogPath.c_str());
}

MMMReaderErrorCode AT9000ConnectionPoint::sdkEnablePlugin(const char* name) {
  TVK_DEBUG("Calling _f_MMMReader_EnablePlugin");
  return _sdk.enablePlugin(name, 1);
}

MMMReaderErrorCode AT9000ConnectionPoint::sdkReset() {
  TVK_DEBUG("Calling _f_MMMReader_Reset");
  return _sdk.reset != nullptr ? _sdk.reset() : MMMR_ERROR_NOT_INITIALISED;
}

std::string AT9000ConnectionPoint::formatError(MMMReaderErrorCode code) {
  if (_sdk.getErrorMessage != nullptr) {
    char buffer[kErrorTextSize];
    int size = kErrorTextSize;
    TVK_DEBUG("Calling _f_MMMReader_GetErrorMessage");
    if (_sdk.getErrorMessage(code, buffer, &size) == 0) {
      // The SDK's text is taken up to its terminator or the buffer's end, whatever size it reports.
      return std::string(buffer, strnlen(buffer, sizeof buffer));
    }
  }
  TVK_WARNING("Error when retrieving error message number [" << code << "]");
  return "Unknown error: cannot get corresponding error message";
}

// ---- Operations of the drivers ---------------------------------------------

AT9000ConnectionPoint::Outcome_t AT9000ConnectionPoint::open() {
  if (!_lifecycleLock.tryLock()) {
    // Another thread initialises, resets or closes the SDK (the AT9000
    // thread, another driver's open): waiting for it could mean waiting for
    // a slow SDK. It sees the reader through, and the owners hear of it.
    TVK_DEBUG("Opening AT9000ConnectionPoint creation for " << _portName
                                                            << ": the SDK is being set up by another thread");
    return SUCCESS;
  }
  Outcome_t outcome = openLocked();
  _lifecycleLock.unlock();
  return outcome;
}

AT9000ConnectionPoint::Outcome_t AT9000ConnectionPoint::openLocked() {
  TVK_DEBUG("Opening AT9000ConnectionPoint creation for " << _portName);
  {
    toolbox::MutexLock g(_lock);
    if (_state == OPEN) return SUCCESS;
  }
  if (!hasAllFunctions()) {
    TVK_WARNING("Cannot open device " << _portName << " because of a DLL load problem (" << _sdkProblem << ")");
    return FAILURE;
  }
  MMMReaderErrorCode rc = sdkEnableLogging();
  if (rc != 0) {
    TVK_WARNING("AT9000 API logging cannot be activated because of: " << formatError(rc));
  } else {
    TVK_DEBUG("AT9000 API logging has been activated successfully");
  }
  // Events 8 and 9 may come before the initialise returns, on this thread or
  // on the SDK's: they find no lock of ours held.
  rc = sdkInitialise();
  if (rc == 0) {
    TVK_DEBUG("Device " << _portName << " has been opened sucessfully");
    toolbox::MutexLock g(_lock);
    _state = OPEN;
    // A reader that came online during the initialise did so before it
    // counted as open: the owners ask again.
    if (_online) notifyStatusChangeLocked();
    return SUCCESS;
  }
  const std::string error = formatError(rc);
  toolbox::MutexLock g(_lock);
  TVK_WARNING("Device " << _portName << " cannot be opened because of: " << error);
  requestReconnectLocked();
  return FAILURE;
}

void AT9000ConnectionPoint::close() {
  toolbox::MutexLock life(_lifecycleLock);
  closeLocked();
}

bool AT9000ConnectionPoint::closeBy(std::chrono::steady_clock::time_point deadline) {
  // Also when the SDK is not open: an open under way (a driver's, in the
  // background) still uses this object.
  while (!_lifecycleLock.tryLock()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (isOpen()) {
    TVK_DEBUG("Closing " << _portName);
    closeLocked();
    TVK_DEBUG(_portName << "closed");
  }
  _lifecycleLock.unlock();
  return true;
}

void AT9000ConnectionPoint::closeLocked() {
  {
    toolbox::MutexLock g(_lock);
    if (!_reinitialising) setDeviceOnlineLocked(false);
    TVK_DEBUG("Closing port " << _portName);
    if (_state != OPEN) {
      TVK_DEBUG("[" << _portName << "] Port is already closed.");
      return;
    }
    TVK_DEBUG("Closing connection to AT9000 SDK....");
  }
  // The SDK's shutdown waits for its callback threads, which take _sLock and
  // _lock: neither is held here. _lifecycleLock keeps an open or a reset
  // from running meanwhile; no callback takes it.
  MMMReaderErrorCode rc = sdkShutdown();
  TVK_DEBUG("Connection to AT9000 SDK has been closed successfully");
  const std::string error = rc != 0 ? formatError(rc) : std::string();
  toolbox::MutexLock g(_lock);
  if (rc != 0) {
    TVK_WARNING("Error while closing the SDK: " << error);
    _shutdownFailed = true;
  }
  _state = CLOSED;
}

bool AT9000ConnectionPoint::isOpen() {
  toolbox::MutexLock g(_lock);
  return _state == OPEN;
}

bool AT9000ConnectionPoint::isOnline() {
  toolbox::MutexLock g(_lock);
  return _online;
}

void AT9000ConnectionPoint::resetOwner(AT9000Driver* driver) {
  toolbox::MutexLock g(_lock);
  for (AT9000Driver*& owner : _owners)
    if (owner == driver) owner = nullptr;
}

void AT9000ConnectionPoint::acknowledgeOnGoingRead() {
  toolbox::MutexLock g(_lock);
  _dataPending = false;
  // A code line that still waits for its checksum stays: the checksum may
  // come after the document's other items have been read.
  if (!awaitingChecksumLocked()) _codeLineRead = false;
  _checksumReceived = false;
}

// ---- Reader set-up (SDK callback threads, no lock held) ---------------------

void AT9000ConnectionPoint::configureDevice() {
  if (_port == nullptr || _sdk.getSettings == nullptr || _sdk.updateSettings == nullptr) return;
  std::vector<unsigned char> block(MMMR_SETTINGS_SIZE, 0);
  int size = MMMR_SETTINGS_SIZE;
  MMMReaderErrorCode rc = sdkGetSettings(block.data(), &size);
  if (rc != 0) {
    const std::string error = formatError(rc);
    toolbox::MutexLock g(_lock);
    TVK_WARNING("Device " << _portName << " cannot retrieve current settings because of: " << error);
    requestReconnectLocked();
    return;
  }
  unsigned char* b = block.data();
  const AT9000Port& p = *_port;
  uint32_t flags = 0;
  if (p.getActivateCodeLine()) flags |= MMMR_FLAG_CODELINE;
  if (p.getUseCheckSumForCodeLine()) flags |= MMMR_FLAG_CODELINE_CHECKSUM;
  if (p.getActivateBarcodes()) flags |= MMMR_FLAG_BARCODES;
  if (p.getEnableSwipe()) flags |= MMMR_FLAG_SWIPE;
  PutU32(b, MMMR_SET_FUNCTION_FLAGS, flags);
  PutNamed(b, MMMR_SET_SWIPE_DEVICE_TYPE, kSwipeDeviceTypes, p.getSwipeHardwareDeviceType());
  PutU8(b, MMMR_SET_SWIPE_REBOOT_ON_FAILURE, p.getSwipeHardwareRebootOnConnectionFailure());
  PutU32(b, MMMR_SET_SWIPE_REBOOT_ATTEMPTS, p.getSwipeHardwareRebootAttemps());
  PutU32(b, MMMR_SET_SWIPE_REBOOT_WAIT, p.getSwipeHardwareRebootWaitTimeout());
  PutU32(b, MMMR_SET_SWIPE_RECOVER_WAIT, p.getSwipeHardwareRecoverWaitTimeout());
  PutNamed(b, MMMR_SET_SWIPE_CONNECTION_TYPE, kSwipeConnectionTypes, p.getSwipeHardwareConnectionType());
  PutU8(b, MMMR_SET_SWIPE_AUTODETECT_USB, p.getSwipeHardwareAutoDetectUSB());
  PutU32(b, MMMR_SET_SWIPE_PORT_NUMBER, p.getSwipeConnectionPortNumber());
  PutU32(b, MMMR_SET_SWIPE_BAUD_RATE, p.getSwipeConnectionBaudRate());
  PutU32(b, MMMR_SET_SWIPE_BYTE_SIZE, p.getSwipeConnectionByteSize());
  PutNamed(b, MMMR_SET_SWIPE_PARITY, kParities, p.getSwipeConnectionParity());
  PutNamed(b, MMMR_SET_SWIPE_STOP_BITS, kStopBits, p.getSwipeConnectionStopBits());
  // The name's field ends where the command time-out begins: a longer name
  // from the configuration is cut to fit with its terminating zero.
  const toolbox::OString name = p.getSwipeProtocolName();
  size_t n = name.getSize();
  if (n > MMMR_SET_SWIPE_PROTOCOL_NAME_SIZE - 1) {
    TVK_WARNING("Swipe protocol name is longer than " << (MMMR_SET_SWIPE_PROTOCOL_NAME_SIZE - 1)
                                                      << " characters, it is cut: " << name);
    n = MMMR_SET_SWIPE_PROTOCOL_NAME_SIZE - 1;
  }
  std::memcpy(b + MMMR_SET_SWIPE_PROTOCOL_NAME, name.c_str(), n);
  b[MMMR_SET_SWIPE_PROTOCOL_NAME + n] = '\0';
  PutU32(b, MMMR_SET_SWIPE_COMMAND_TIMEOUT, p.getSwipeProtocolCommandTimeout());
  PutU8(b, MMMR_SET_SWIPE_USE_BCC, p.getSwipeProtocolUseBCC());
  PutU8(b, MMMR_SET_SWIPE_AUTO_SEND_ENABLE, p.getSwipeProtocolAutoSendEnableDevice());

  rc = sdkUpdateSettings(b);
  if (rc == 0) {
    TVK_DEBUG("SDK settings have been updated successfully");
    return;
  }
  const std::string error = formatError(rc);
  toolbox::MutexLock g(_lock);
  TVK_WARNING("Device " << _portName << " cannot update settings because of: " << error);
  requestReconnectLocked();
}

void AT9000ConnectionPoint::configurePlugins() {
  if (_port == nullptr || _sdk.enablePlugin == nullptr) return;
  bool failed = false;
  for (const PluginEntry& entry : kPlugins) {
    const AT9000Port::AT9000PluginSettings& settings = (_port->*entry.settings)();
    const toolbox::OString name = settings.getPluginName();
    if (!settings.isEnabled()) {
      TVK_DEBUG("Plugin " << entry.deactivatedLabel << name << " is deactivated");
      continue;
    }
    MMMReaderErrorCode rc = sdkEnablePlugin(name.c_str());
    if (rc == 0) {
      TVK_DEBUG(entry.label << name << " plugin has been loaded sucessfully");
    } else {
      TVK_WARNING("Plugin " << entry.label << name << " for device " << _portName
                            << " cannot be loaded because of: " << formatError(rc));
      failed = true;
    }
  }
  toolbox::MutexLock g(_lock);
  if (failed) {
    requestReconnectLocked();
    return;
  }
  setDeviceOnlineLocked(true);
  _fullReopenNeeded = false;
  _reinitialising = false;
}

void AT9000ConnectionPoint::setDeviceOnlineLocked(bool online) {
  if (online == _online) return;
  _online = online;
  notifyStatusChangeLocked();
}

void AT9000ConnectionPoint::notifyStatusChangeLocked() {
  for (AT9000Driver* owner : _owners) {
    if (owner == nullptr) {
      TVK_WARNING("Status cannot be updated as device driver is null");
    } else {
      owner->notifyStatusChange();
    }
  }
}

void AT9000ConnectionPoint::requestReconnectLocked() {
  if (!_reinitialising) setDeviceOnlineLocked(false);
  if (_reconnect) {
    _reconnectTime = SmartTimestamp::Now() + static_cast<unsigned long>(_minReconnectInterval);
  } else {
    _reconnectTime = 0ul;
  }
  if (_threadEvent.signal() != 0) {
    TVK_ERROR(kTVKErrors_ComLayer, "[" << _portName << "] Cannot notify reconnection because of an event problem: "
                                       << platform::LastErrorText());
  }
}

// ---- The AT9000 thread -----------------------------------------------------

bool AT9000ConnectionPoint::pollReconnect() {
  toolbox::MutexLock life(_lifecycleLock);
  bool reset = false;
  bool wasReinitialising = false;
  {
    toolbox::MutexLock g(_lock);
    if (_reconnectTime == 0ul || !_reconnectTime.hasExpired()) return false;
    reset = _state == OPEN && !_fullReopenNeeded;
    // This attempt takes the request (a failure makes a new one), and the
    // reader counts as reinitialising before the call: the SDK's events 8
    // and 9 may come, on its threads or on this one, before it returns, and
    // they may ask for a reconnection again.
    _reconnectTime = 0ul;
    wasReinitialising = _reinitialising;
    _reinitialising = true;
  }
  bool done;
  if (reset) {
    done = sdkReset() == 0;
  } else {
    if (isOpen()) closeLocked();
    done = openLocked() == SUCCESS;
  }
  toolbox::MutexLock g(_lock);
  if (done) {
    noteReconnectLocked();
    return true;
  }
  _reinitialising = wasReinitialising;
  _reconnectTime = SmartTimestamp::Now() + static_cast<unsigned long>(_minReconnectInterval);
  return false;
}

void AT9000ConnectionPoint::noteReconnectLocked() {
  for (AT9000Driver* owner : _owners)
    if (owner != nullptr) owner->noteReconnect();
}

int32_t AT9000ConnectionPoint::timeB4Poll() {
  toolbox::MutexLock g(_lock);
  if (_reconnectTime != 0ul) {
    int64_t left = _reconnectTime - SmartTimestamp::Now();
    if (left < _minReconnectInterval) return left > 0 ? static_cast<int32_t>(left) + 1 : 1;
  }
  return _minReconnectInterval;
}

bool AT9000ConnectionPoint::stopRequested() {
  toolbox::MutexLock g(_lock);
  return _stop;
}

void* AT9000ConnectionPoint::Run(void* arg) {
  AT9000ConnectionPoint* cp = static_cast<AT9000ConnectionPoint*>(arg);
  if (cp == nullptr) {
    TVK_ERROR(kTVKErrors_ComLayer, "Cannot run the AT9000 thread because parameter is NULL");
    return nullptr;
  }
  TVK_INFO("AT9000 Thread is now running");
  while (!cp->stopRequested()) {
    int32_t ms = cp->timeB4Poll();
    cp->_threadEvent.wait(toolbox::TimeValue(ms / 1000, (ms % 1000) * 1000), false);
    while (!cp->stopRequested() && cp->pollReconnect()) {
    }
  }
  TVK_INFO("AT9000 Thread is now stopped");
  toolbox::MutexLock g(cp->_lock);
  cp->_threadEnded = true;
  cp->_threadEndedSignal.notify_all();
  return nullptr;
}

// ---- SDK callbacks -----------------------------------------------------------

AT9000ConnectionPoint::CallbackScope::CallbackScope() {
  toolbox::MutexLock s(_sLock);
  _cp = _connectionPoint;
  if (_cp != nullptr) ++_cp->_callbacksInFlight;
}

AT9000ConnectionPoint::CallbackScope::~CallbackScope() {
  if (_cp == nullptr) return;
  toolbox::MutexLock s(_sLock);
  if (--_cp->_callbacksInFlight == 0) _sCallbacksDone.notify_all();
}

void AT9000ConnectionPoint::eventCallBack(void*, MMMReaderEventCode event) {
  TVK_DEBUG("Event Callback is called [" << event << "]");
  CallbackScope scope;
  if (scope.get() == nullptr) {
    TVK_WARNING("Event [" << event << "] has been discarded because connection point is NULL");
    return;
  }
  scope.get()->handleEvent(event);
}

void AT9000ConnectionPoint::handleEvent(MMMReaderEventCode event) {
  switch (event) {
    case MMMR_EVENT_SETTINGS_READY:
      TVK_DEBUG("SDK is ready to be initialized");
      configureDevice();
      break;
    case MMMR_EVENT_PLUGINS_READY:
      TVK_DEBUG("Plugins are ready to be initialized");
      configurePlugins();
      break;
    default: {
      toolbox::MutexLock g(_lock);
      handleEventLocked(event);
      break;
    }
  }
}

void AT9000ConnectionPoint::handleEventLocked(MMMReaderEventCode event) {
  switch (event) {
    case MMMR_EVENT_DOC_ON_WINDOW:
      TVK_DEBUG("A document has been detected on the window");
      startDocumentLocked();
      break;
    case MMMR_EVENT_DOC_REMOVED:
      TVK_DEBUG("Document has been removed from the window, notifying core layer of new data");
      _documentRemoved = true;
      _dataPending = false;
      for (AT9000Driver* owner : _owners) {
        const AT9000Port* port = PortOf(owner);
        if (port == nullptr || !(port->getIsLSR() || port->getIsOCR())) continue;
        if (owner->hasPendingData()) {
          _dataPending = true;
          owner->notifyInputData();
        }
      }
      if (awaitingChecksumLocked()) TVK_DEBUG("The code line waits for its checksum, which comes after the removal");
      break;
    case MMMR_EVENT_ERROR_RECOVERED:
      TVK_INFO("Received event about error being recovered");
      break;
    default:
      TVK_DEBUG("Following event is not supported: " << event);
      break;
  }
}

void AT9000ConnectionPoint::startDocumentLocked() {
  if (awaitingChecksumLocked()) {
    // Its checksum never came: the code line belongs to the document that
    // was taken off, and goes with it.
    TVK_WARNING("The checksum of the previous document's code line did not come, discarding following data: "
                << _codeLine);
    _codeLine.free();
    _codeLineRead = false;
  }
  _documentRemoved = false;
  _documentCodeLine = false;
  _documentBarcodes = 0;
}

bool AT9000ConnectionPoint::awaitingChecksumLocked() const {
  return _useChecksum && _codeLineRead && !_checksumReceived;
}

void AT9000ConnectionPoint::errorCallBack(MMMReaderErrorCode code, char* message, void*) {
  TVK_DEBUG("Error Callback is called");
  CallbackScope scope;
  if (scope.get() == nullptr) {
    TVK_WARNING("Error[" << code << "] cannot be handled properly has connection point is NULL");
    return;
  }
  // The SDK's text is read up to its terminator or a bound, never further.
  std::string text = message != nullptr ? std::string(message, strnlen(message, kErrorTextSize)) : std::string();
  scope.get()->handleError(code, text);
}

void AT9000ConnectionPoint::handleError(MMMReaderErrorCode code, const std::string& message) {
  toolbox::MutexLock g(_lock);
  if (code == MMMR_ERROR_NO_DOCUMENT_WINDOW) {
    TVK_INFO("Error[" << code << "]:" << message);
    return;
  }
  if (!_reinitialising) {
    setDeviceOnlineLocked(false);
    TVK_WARNING("An error occured[" << code << "]: " << message);
  } else if (code != _lastErrorCode) {
    TVK_WARNING("Error occured[" << code << "]: " << message);
  }
  if (_reconnectTime == 0ul) requestReconnectLocked();
  _lastErrorCode = code;
}

void AT9000ConnectionPoint::dataCallback(void*, MMMReaderDataType type, int length, void* data) {
  TVK_DEBUG("Data Callback is called");
  CallbackScope scope;
  if (scope.get() == nullptr) {
    TVK_WARNING("Data have been discarded because connection point is NULL");
    return;
  }
  scope.get()->handleData(type, length, data);
}

void AT9000ConnectionPoint::handleData(MMMReaderDataType type, int length, const void* data) {
  toolbox::MutexLock g(_lock);
  // A document's records that come after its removal are its own: they are
  // taken (and announced at once) even while the core still reads the items
  // announced at the removal. Anything else waits for the core.
  const bool late = type != kSwipeType && _documentRemoved;
  if (_dataPending && !late) {
    TVK_WARNING("Data are still pending, waiting to be retrieved by core layer. Discarding new incomming data.");
    return;
  }
  if (length <= 0 || data == nullptr) {
    TVK_DEBUG("Length of received data is 0 or data are empty");
    return;
  }
  if (type == kCodeLineType) {
    handleCodeLine(length, data, late);
  } else if (type == kChecksumType) {
    handleChecksum(length, data, late);
  } else if (type == kSwipeType) {
    handleSwipe(length, data);
  } else if (static_cast<uint32_t>(type) > static_cast<uint32_t>(MMMR_DATA_PLUGIN_BASE)) {
    handleBarcode(type, length, data, late);
  } else {
    TVK_DEBUG("Data type " << type << " is not supported, discarding data");
  }
}

bool AT9000ConnectionPoint::ownersKeepSecret(bool ocr, bool lsr) {
  bool any = false;
  for (AT9000Driver* owner : _owners) {
    const AT9000Port* port = PortOf(owner);
    if (port == nullptr || !((ocr && port->getIsOCR()) || (lsr && port->getIsLSR()))) continue;
    any = true;
    if (owner->keepsDataSecret()) return true;
  }
  return !any;
}

void AT9000ConnectionPoint::handleCodeLine(int length, const void* data, bool late) {
  TVK_DEBUG("Received OCR data");
  // The text ends at its terminator, at the record's end or at the bound,
  // whichever comes first.
  const char* text = static_cast<const char*>(data);
  size_t n = strnlen(text, static_cast<size_t>(length) < kMaxCodeLine ? static_cast<size_t>(length) : kMaxCodeLine);
  const bool secret = ownersKeepSecret(true, false);
  if (_codeLineRead || (late && _documentCodeLine)) {
    SmartBuffer shown;
    shown.copy(text, n);
    shown.setSensitiveData(secret);
    TVK_WARNING("CodeLine data have already been read, discarding following data: " << shown);
    return;
  }
  _codeLine.copy(text, n);
  _codeLine.setSensitiveData(secret);
  _codeLineRead = true;
  _documentCodeLine = true;
  if (!_useChecksum) deliverCodeLineLocked(late);
}

void AT9000ConnectionPoint::handleChecksum(int length, const void* data, bool late) {
  if (!_useChecksum) return;
  if (_checksumReceived) {
    TVK_WARNING("Discarding check sum information as codeline data is pending");
    return;
  }
  if (length < static_cast<int>(sizeof(int32_t))) {
    TVK_WARNING("Checksum record of " << length << " bytes is too short, discarding it");
    return;
  }
  int32_t value;
  std::memcpy(&value, data, sizeof value);
  TVK_DEBUG("Received Checksum of OCR data: " << value);
  if (!_codeLineRead) return;
  if (value == 0 || value == -1) {
    TVK_WARNING("Checksum is invalid, discarding following data: " << _codeLine);
    _codeLine.free();
    _codeLineRead = false;
    // The next code line is taken, as the reader may read the document again.
    _documentCodeLine = false;
    return;
  }
  _checksumReceived = true;
  deliverCodeLineLocked(late);
}

void AT9000ConnectionPoint::deliverCodeLineLocked(bool late) {
  for (AT9000Driver* owner : _owners) {
    const AT9000Port* port = PortOf(owner);
    if (port == nullptr || !port->getIsOCR()) continue;
    if (owner->setCodeLineData(_codeLine) && late) announceLateLocked(owner);
  }
}

void AT9000ConnectionPoint::announceLateLocked(AT9000Driver* owner) {
  _dataPending = true;
  owner->notifyInputData();
}

void AT9000ConnectionPoint::handleSwipe(int length, const void* data) {
  TVK_DEBUG("Received data from the MSR");
  // Each track is read within its own field and within the record the SDK
  // says it handed over. A record that ends inside a field right after a
  // track's terminator is complete, the tracks after it empty; one that ends
  // in the middle of a track's text has cut it; one that ends at a field's
  // end leaves the later tracks unread. What could not be read is said.
  const char* record = static_cast<const char*>(data);
  std::string tracks[3];
  std::string missing;
  bool ended = false;  // the record ended inside a field, after a terminator
  for (int i = 0; i < 3; ++i) {
    const long start = static_cast<long>(i) * MMMR_SWIPE_TRACK_SIZE;
    const long room = std::min<long>(static_cast<long>(length) - start, MMMR_SWIPE_TRACK_SIZE);
    const std::string name = "track " + std::to_string(i + 1);
    if (room <= 0) {
      if (!ended) missing += (missing.empty() ? "" : "; ") + name + " is not in it";
      continue;
    }
    const size_t n = strnlen(record + start, static_cast<size_t>(room));
    if (n == static_cast<size_t>(room) && room < MMMR_SWIPE_TRACK_SIZE) {
      missing += (missing.empty() ? "" : "; ") + name + " is cut after " + std::to_string(n) + " bytes, left out";
      ended = false;
      continue;
    }
    tracks[i].assign(record + start, n);
    ended = room < MMMR_SWIPE_TRACK_SIZE;
  }
  if (!missing.empty())
    TVK_WARNING("Swipe record of " << length << " bytes, not " << 3 * MMMR_SWIPE_TRACK_SIZE << ": " << missing);
  if (_port == nullptr) return;
  for (AT9000Driver* owner : _owners) {
    const AT9000Port* port = PortOf(owner);
    if (port != nullptr && port->getIsMSR())
      owner->setSwipeData(tracks[0], tracks[1], tracks[2], _port->getSwipePrefixValue(), _port->getSwipeSuffixValue(),
                          _port->getSwipeTrackSeparator1(), _port->getSwipeTrackSeparator2());
  }
  // Card data do not outlive their hand-over in this thread's memory.
  for (std::string& t : tracks) {
    volatile char* p = t.empty() ? nullptr : &t[0];
    for (size_t k = 0; k < t.size(); ++k) p[k] = 0;
  }
  _dataPending = false;
  for (AT9000Driver* owner : _owners) {
    const AT9000Port* port = PortOf(owner);
    if (port != nullptr && port->getIsMSR() && owner->hasPendingData()) {
      owner->notifyInputData();
      _dataPending = true;
    }
  }
}

void AT9000ConnectionPoint::handleBarcode(MMMReaderDataType type, int length, const void* data, bool late) {
  TVK_DEBUG("Plugin data have been received");
  const AT9000Port::AT9000PluginSettings* settings = nullptr;
  for (const PluginDataType& p : kPluginDataTypes)
    if (p.type == type && _port != nullptr) settings = &((*_port).*p.settings)();
  if (settings == nullptr) {
    TVK_DEBUG("Data type " << type << " is not supported, discarding data");
    return;
  }
  // The record must hold the address and the count before they are read.
  if (static_cast<size_t>(length) < offsetof(MMMReaderBarcodeRecord, length) + sizeof(int32_t)) {
    TVK_WARNING("Barcode record of " << length << " bytes is too short, discarding data");
    return;
  }
  MMMReaderBarcodeRecord record;
  std::memcpy(&record, data, static_cast<size_t>(length) < sizeof record ? static_cast<size_t>(length) : sizeof record);
  int32_t count = record.length;
  if (count > kMaxBarcode || (count > 0 && record.data == nullptr)) {
    TVK_WARNING("Barcode of " << count << " bytes cannot be taken, discarding data");
    return;
  }
  // A second barcode of a kind is discarded also after the removal, when the
  // core may have read the first and freed its slot.
  const uint32_t kind = settings->getPluginType() < 32 ? 1u << settings->getPluginType() : 0u;
  const bool given = late && (_documentBarcodes & kind) != 0;
  if (count > 0) _documentBarcodes |= kind;
  for (AT9000Driver* owner : _owners) {
    const AT9000Port* port = PortOf(owner);
    if (port == nullptr || !port->getIsLSR()) continue;
    if (owner->setBarcodeData(*settings, record.data, count, given) && late) announceLateLocked(owner);
  }
}

}  // namespace TVK
