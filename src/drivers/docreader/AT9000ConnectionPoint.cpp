#include "AT9000ConnectionPoint.h"

#include <cstddef>
#include <cstring>
#include <sstream>
#include <vector>

#include "AT9000Driver.h"
#include "TVK/Configuration.h"
#include "TVK/Device.h"
#include "TVK/Log.h"
#include "TVK/LogSettings.h"
#include "TVK/SdkLibraries.h"
#include "platform/DynamicLibrary.h"
#include "platform/Platform.h"

namespace TVK {

AT9000ConnectionPoint* AT9000ConnectionPoint::_connectionPoint = nullptr;
toolbox::ThreadMutex AT9000ConnectionPoint::_sLock;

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

// Libraries left loaded on purpose stay held to the end of the process (the
// destructors that leave them run under _sLock, one at a time).
void KeepLoaded(platform::Library* library) {
  static std::vector<platform::Library*>* const kept = new std::vector<platform::Library*>();
  if (library != nullptr) kept->push_back(library);
}

const AT9000Port* PortOf(const AT9000Driver* driver) { return driver != nullptr ? driver->getAT9000Port() : nullptr; }

}  // namespace

// ---- Class services --------------------------------------------------------

void AT9000ConnectionPoint::Init() {
  toolbox::ThreadMutexGuard g(_sLock);
  TVK_DEBUG("Initialization of the AT9000ConnectionPoint....");
  _connectionPoint = nullptr;
}

void AT9000ConnectionPoint::Cleanup() {
  AT9000ConnectionPoint* cp = nullptr;
  {
    toolbox::ThreadMutexGuard g(_sLock);
    TVK_DEBUG("Cleanup of the AT9000 connection point...");
    cp = _connectionPoint;
    if (cp == nullptr) return;
    AT9000Driver* owners[kMaxOwners];
    {
      toolbox::ThreadMutexGuard l(cp->_lock);
      for (int i = 0; i < kMaxOwners; ++i) owners[i] = cp->_owners[i];
    }
    // Each close takes the driver's lock and then ours, through resetOwner.
    for (AT9000Driver* owner : owners)
      if (owner != nullptr) owner->close();
    TVK_DEBUG("Registered driver on " << cp->_portName
                                      << " have been closed, we delete this AT9000ConnectionPoint object.");
  }
  // The SDK is shut down holding none of the locks its callbacks take: it
  // waits for its callback threads, which may be waiting for those locks. The
  // AT9000 thread ends first, so that no recovery reopens it meanwhile.
  cp->stopThread();
  if (cp->isOpen()) {
    TVK_DEBUG("Closing " << cp->_portName);
    cp->close();
    TVK_DEBUG(cp->_portName << "closed");
  }
  toolbox::ThreadMutexGuard g(_sLock);
  delete cp;
  _connectionPoint = nullptr;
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
  toolbox::ThreadMutexGuard g(_sLock);
  const std::string driverName = driver != nullptr ? driver->getDeviceName() : std::string();
  AT9000ConnectionPoint* cp = _connectionPoint;
  if (cp == nullptr) {
    const AT9000Port* port = PortOf(driver);
    try {
      cp = new AT9000ConnectionPoint(portName, port != nullptr && port->getReconnect());
    } catch (...) {
      cp = nullptr;
    }
    if (cp == nullptr || _connectionPoint != cp) {
      TVK_ERROR(kTVKErrors_ComLayer,
                "[" << driverName << "] Failed instantiating a connection point for port " << portName);
      delete cp;
      return nullptr;
    }
    cp->mergeConfiguredPorts(driverName);
  }
  if (!cp->registerOwner(driver)) {
    TVK_ERROR(kTVKErrors_ComLayer, "[" << driverName << "] Failed instantiating connection point for port "
                                       << portName << ". Only 3 devices are allowed with this port");
    return nullptr;
  }
  return cp;
}

// ---- Construction and destruction ------------------------------------------

AT9000ConnectionPoint::AT9000ConnectionPoint(const toolbox::OString& portName, bool reconnect)
    : _port(nullptr),
      _owners{nullptr, nullptr, nullptr},
      _state(NEVER_OPENED),
      _codeLineRead(false),
      _checksumReceived(false),
      _useChecksum(false),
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
      _logLevel(1),
      _library(nullptr) {
  toolbox::ThreadMutexGuard g(_sLock);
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
    if (!platform::LibraryOpen(path, &_library, &error)) {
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

  if (_connectionPoint == nullptr) {
    _connectionPoint = this;
  } else {
    TVK_ERROR(kTVKErrors_ComLayer,
              "[" << _portNameText << "] Cannot register port: maximum number of AT9000 ports reached.");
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

AT9000ConnectionPoint::~AT9000ConnectionPoint() {
  stopThread();
  {
    toolbox::ThreadMutexGuard s(_sLock);
    toolbox::ThreadMutexGuard g(_lock);
    delete _port;
    _port = nullptr;
    if (_connectionPoint == this) _connectionPoint = nullptr;
  }
  if (_state == OPEN || _shutdownFailed) {
    // Unloading under running callbacks would pull their code away.
    TVK_WARNING("Error while closing the SDK: the SDK is still initialised, it is not unloaded");
    KeepLoaded(_library);
    return;
  }
  platform::LibraryClose(_library);
  _library = nullptr;
}

void AT9000ConnectionPoint::stopThread() {
  {
    toolbox::ThreadMutexGuard g(_lock);
    if (!_threadStarted) return;
    _threadStarted = false;
    TVK_INFO("Stopping the AT9000 thread...");
    _stop = true;
  }
  if (_threadEvent.signal() != 0) TVK_WARNING("Cannot set event" << platform::LastErrorText());
  TVK_DEBUG("Waiting for AT9000 thread to die...");
  // Joined holding no lock: the thread takes ours on its way out.
  toolbox::Thread::Join(_thread);
  toolbox::Thread::Destroy(_thread);
  TVK_DEBUG("AT9000 thread is dead now");
  TVK_DEBUG("AT9000 thread event object deleted.");
}

void AT9000ConnectionPoint::mergeConfiguredPorts(const std::string& driverName) {
  toolbox::ThreadMutexGuard g(_lock);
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
  toolbox::ThreadMutexGuard g(_lock);
  for (AT9000Driver*& owner : _owners) {
    if (owner == nullptr) {
      owner = driver;
      return true;
    }
  }
  return false;
}

// ---- Operations of the drivers ---------------------------------------------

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

AT9000ConnectionPoint::Outcome_t AT9000ConnectionPoint::open() {
  toolbox::ThreadMutexGuard life(_lifecycleLock);
  toolbox::ThreadMutexGuard g(_lock);
  TVK_DEBUG("Opening AT9000ConnectionPoint creation for " << _portName);
  if (_state == OPEN) return SUCCESS;
  if (!hasAllFunctions()) {
    TVK_WARNING("Cannot open device " << _portName << " because of a DLL load problem (" << _sdkProblem << ")");
    return FAILURE;
  }
  TVK_DEBUG("Calling _f_MMMReader_EnableLogging");
  MMMReaderErrorCode rc = _sdk.enableLogging(_port != nullptr && _port->getEnableLogging() ? 1 : 0,
                                             static_cast<int>(_logLevel), -1, _sdkLogPath.c_str());
  if (rc != 0) {
    TVK_WARNING("AT9000 API logging cannot be activated because of: " << formatError(rc));
  } else {
    TVK_DEBUG("AT9000 API logging has been activated successfully");
  }
  TVK_DEBUG("Calling _f_MMMReader_Initialise");
  rc = _sdk.initialise(&AT9000ConnectionPoint::dataCallback, &AT9000ConnectionPoint::eventCallBack,
                       &AT9000ConnectionPoint::errorCallBack, nullptr, 0, 0, nullptr);
  if (rc == 0) {
    TVK_DEBUG("Device " << _portName << " has been opened sucessfully");
    _state = OPEN;
    return SUCCESS;
  }
  TVK_WARNING("Device " << _portName << " cannot be opened because of: " << formatError(rc));
  requestReconnect();
  return FAILURE;
}

void AT9000ConnectionPoint::close() {
  toolbox::ThreadMutexGuard life(_lifecycleLock);
  MMMReader_Shutdown_t shutdown = nullptr;
  {
    toolbox::ThreadMutexGuard g(_lock);
    if (!_reinitialising) setDeviceOnline(false);
    TVK_DEBUG("Closing port " << _portName);
    if (_state != OPEN) {
      TVK_DEBUG("[" << _portName << "] Port is already closed.");
      return;
    }
    TVK_DEBUG("Closing connection to AT9000 SDK....");
    shutdown = _sdk.shutdown;
  }
  // Neither _sLock nor _lock is held here: the SDK's shutdown waits for its
  // callback threads, and they take both. _lifecycleLock keeps an open or a
  // reset from running meanwhile; no callback takes it.
  TVK_DEBUG("Calling _f_MMMReader_Shutdown");
  MMMReaderErrorCode rc = shutdown != nullptr ? shutdown() : 0;
  TVK_DEBUG("Connection to AT9000 SDK has been closed successfully");
  toolbox::ThreadMutexGuard g(_lock);
  if (rc != 0) {
    TVK_WARNING("Error while closing the SDK: " << formatError(rc));
    _shutdownFailed = true;
  }
  _state = CLOSED;
}

bool AT9000ConnectionPoint::isOpen() {
  toolbox::ThreadMutexGuard g(_lock);
  return _state == OPEN;
}

bool AT9000ConnectionPoint::isOnline() {
  toolbox::ThreadMutexGuard g(_lock);
  return _online;
}

void AT9000ConnectionPoint::resetOwner(AT9000Driver* driver) {
  toolbox::ThreadMutexGuard g(_lock);
  for (AT9000Driver*& owner : _owners)
    if (owner == driver) owner = nullptr;
}

void AT9000ConnectionPoint::acknowledgeOnGoingRead() {
  toolbox::ThreadMutexGuard g(_lock);
  _dataPending = false;
  _codeLineRead = false;
  _checksumReceived = false;
}

// ---- Reader set-up (SDK callback threads) ----------------------------------

void AT9000ConnectionPoint::configureDevice() {
  if (_port == nullptr || _sdk.getSettings == nullptr || _sdk.updateSettings == nullptr) return;
  std::vector<unsigned char> block(MMMR_SETTINGS_SIZE, 0);
  int size = MMMR_SETTINGS_SIZE;
  TVK_DEBUG("Calling _f_MMMReader_GetSettings");
  MMMReaderErrorCode rc = _sdk.getSettings(block.data(), &size);
  if (rc != 0) {
    TVK_WARNING("Device " << _portName << " cannot retrieve current settings because of: " << formatError(rc));
    requestReconnect();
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

  TVK_DEBUG("Calling _f_MMMReader_UpdateSettings");
  rc = _sdk.updateSettings(b);
  if (rc == 0) {
    TVK_DEBUG("SDK settings have been updated successfully");
  } else {
    TVK_WARNING("Device " << _portName << " cannot update settings because of: " << formatError(rc));
    requestReconnect();
  }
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
    TVK_DEBUG("Calling _f_MMMReader_EnablePlugin");
    MMMReaderErrorCode rc = _sdk.enablePlugin(name.c_str(), 1);
    if (rc == 0) {
      TVK_DEBUG(entry.label << name << " plugin has been loaded sucessfully");
    } else {
      TVK_WARNING("Plugin " << entry.label << name << " for device " << _portName
                            << " cannot be loaded because of: " << formatError(rc));
      failed = true;
    }
  }
  if (failed) {
    requestReconnect();
    return;
  }
  setDeviceOnline(true);
  _fullReopenNeeded = false;
  _reinitialising = false;
}

void AT9000ConnectionPoint::setDeviceOnline(bool online) {
  toolbox::ThreadMutexGuard g(_lock);
  if (online == _online) return;
  _online = online;
  for (AT9000Driver* owner : _owners) {
    if (owner == nullptr) {
      TVK_WARNING("Status cannot be updated as device driver is null");
    } else {
      owner->notifyStatusChange();
    }
  }
}

void AT9000ConnectionPoint::requestReconnect() {
  toolbox::ThreadMutexGuard g(_lock);
  if (!_reinitialising) setDeviceOnline(false);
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
  toolbox::ThreadMutexGuard life(_lifecycleLock);
  bool reopen = false;
  {
    toolbox::ThreadMutexGuard g(_lock);
    if (_reconnectTime == 0ul || !_reconnectTime.hasExpired()) return false;
    if (_state == OPEN && !_fullReopenNeeded) {
      // The reset is made under _lock: its events 8 and 9 then find
      // reinitialising set when they come in.
      TVK_DEBUG("Calling _f_MMMReader_Reset");
      if (_sdk.reset != nullptr && _sdk.reset() == 0) {
        _reinitialising = true;
        _reconnectTime = 0ul;
        noteReconnectLocked();
        return true;
      }
      _reconnectTime = SmartTimestamp::Now() + static_cast<unsigned long>(_minReconnectInterval);
      return false;
    }
    reopen = _state == OPEN;
  }
  if (reopen) close();
  toolbox::ThreadMutexGuard g(_lock);
  if (open() == SUCCESS) {
    _reinitialising = true;
    _reconnectTime = 0ul;
    noteReconnectLocked();
    return true;
  }
  _reconnectTime = SmartTimestamp::Now() + static_cast<unsigned long>(_minReconnectInterval);
  return false;
}

void AT9000ConnectionPoint::noteReconnectLocked() {
  for (AT9000Driver* owner : _owners)
    if (owner != nullptr) owner->noteReconnect();
}

int32_t AT9000ConnectionPoint::timeB4Poll() {
  toolbox::ThreadMutexGuard g(_lock);
  if (_reconnectTime != 0ul) {
    int64_t left = _reconnectTime - SmartTimestamp::Now();
    if (left < _minReconnectInterval) return left > 0 ? static_cast<int32_t>(left) + 1 : 1;
  }
  return _minReconnectInterval;
}

bool AT9000ConnectionPoint::stopRequested() {
  toolbox::ThreadMutexGuard g(_lock);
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
  return nullptr;
}

// ---- SDK callbacks -----------------------------------------------------------

void AT9000ConnectionPoint::eventCallBack(void*, MMMReaderEventCode event) {
  toolbox::ThreadMutexGuard s(_sLock);
  TVK_DEBUG("Event Callback is called [" << event << "]");
  if (_connectionPoint == nullptr) {
    TVK_WARNING("Event [" << event << "] has been discarded because connection point is NULL");
    return;
  }
  _connectionPoint->handleEvent(event);
}

void AT9000ConnectionPoint::handleEvent(MMMReaderEventCode event) {
  toolbox::ThreadMutexGuard g(_lock);
  switch (event) {
    case MMMR_EVENT_DOC_ON_WINDOW:
      TVK_DEBUG("A document has been detected on the window");
      break;
    case MMMR_EVENT_DOC_REMOVED:
      TVK_DEBUG("Document has been removed from the window, notifying core layer of new data");
      _dataPending = false;
      for (AT9000Driver* owner : _owners) {
        const AT9000Port* port = PortOf(owner);
        if (port == nullptr || !(port->getIsLSR() || port->getIsOCR())) continue;
        if (owner->hasPendingData()) {
          _dataPending = true;
          owner->notifyInputData();
        }
      }
      break;
    case MMMR_EVENT_ERROR_RECOVERED:
      TVK_INFO("Received event about error being recovered");
      break;
    case MMMR_EVENT_SETTINGS_READY:
      TVK_DEBUG("SDK is ready to be initialized");
      configureDevice();
      break;
    case MMMR_EVENT_PLUGINS_READY:
      TVK_DEBUG("Plugins are ready to be initialized");
      configurePlugins();
      break;
    default:
      TVK_DEBUG("Following event is not supported: " << event);
      break;
  }
}

void AT9000ConnectionPoint::errorCallBack(MMMReaderErrorCode code, char* message, void*) {
  toolbox::ThreadMutexGuard s(_sLock);
  TVK_DEBUG("Error Callback is called");
  if (_connectionPoint == nullptr) {
    TVK_WARNING("Error[" << code << "] cannot be handled properly has connection point is NULL");
    return;
  }
  // The SDK's text is read up to its terminator or a bound, never further.
  std::string text = message != nullptr ? std::string(message, strnlen(message, kErrorTextSize)) : std::string();
  _connectionPoint->handleError(code, text);
}

void AT9000ConnectionPoint::handleError(MMMReaderErrorCode code, const std::string& message) {
  toolbox::ThreadMutexGuard g(_lock);
  if (code == MMMR_ERROR_NO_DOCUMENT_WINDOW) {
    TVK_INFO("Error[" << code << "]:" << message);
    return;
  }
  if (!_reinitialising) {
    setDeviceOnline(false);
    TVK_WARNING("An error occured[" << code << "]: " << message);
  } else if (code != _lastErrorCode) {
    TVK_WARNING("Error occured[" << code << "]: " << message);
  }
  if (_reconnectTime == 0ul) requestReconnect();
  _lastErrorCode = code;
}

void AT9000ConnectionPoint::dataCallback(void*, MMMReaderDataType type, int length, void* data) {
  toolbox::ThreadMutexGuard s(_sLock);
  TVK_DEBUG("Data Callback is called");
  if (_connectionPoint == nullptr) {
    TVK_WARNING("Data have been discarded because connection point is NULL");
    return;
  }
  _connectionPoint->handleData(type, length, data);
}

void AT9000ConnectionPoint::handleData(MMMReaderDataType type, int length, const void* data) {
  toolbox::ThreadMutexGuard g(_lock);
  if (_dataPending) {
    TVK_WARNING("Data are still pending, waiting to be retrieved by core layer. Discarding new incomming data.");
    return;
  }
  if (length <= 0 || data == nullptr) {
    TVK_DEBUG("Length of received data is 0 or data are empty");
    return;
  }
  if (type == kCodeLineType) {
    handleCodeLine(length, data);
  } else if (type == kChecksumType) {
    handleChecksum(length, data);
  } else if (type == kSwipeType) {
    handleSwipe(length, data);
  } else if (static_cast<uint32_t>(type) > static_cast<uint32_t>(MMMR_DATA_PLUGIN_BASE)) {
    handleBarcode(type, length, data);
  } else {
    TVK_DEBUG("Data type " << type << " is not supported, discarding data");
  }
}

bool AT9000ConnectionPoint::ownersSensitive(bool ocr, bool msr, bool lsr) {
  for (AT9000Driver* owner : _owners) {
    const AT9000Port* port = PortOf(owner);
    if (port == nullptr || owner->getDevice() == nullptr) continue;
    bool matches = (ocr && port->getIsOCR()) || (msr && port->getIsMSR()) || (lsr && port->getIsLSR());
    if (matches && owner->getDevice()->hasSensitiveData()) return true;
  }
  return false;
}

void AT9000ConnectionPoint::handleCodeLine(int length, const void* data) {
  TVK_DEBUG("Received OCR data");
  // The text ends at its terminator, at the record's end or at the bound,
  // whichever comes first.
  const char* text = static_cast<const char*>(data);
  size_t n = strnlen(text, static_cast<size_t>(length) < kMaxCodeLine ? static_cast<size_t>(length) : kMaxCodeLine);
  const bool sensitive = ownersSensitive(true, false, false);
  if (_codeLineRead) {
    SmartBuffer shown;
    shown.copy(text, n);
    shown.setSensitiveData(sensitive);
    TVK_WARNING("CodeLine data have already been read, discarding following data: " << shown);
    return;
  }
  _codeLine.copy(text, n);
  _codeLine.setSensitiveData(sensitive);
  _codeLineRead = true;
  if (!_useChecksum) deliverCodeLine();
}

void AT9000ConnectionPoint::handleChecksum(int length, const void* data) {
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
    _codeLineRead = false;
    return;
  }
  _checksumReceived = true;
  deliverCodeLine();
}

void AT9000ConnectionPoint::deliverCodeLine() {
  for (AT9000Driver* owner : _owners) {
    const AT9000Port* port = PortOf(owner);
    if (port != nullptr && port->getIsOCR()) owner->setCodeLineData(_codeLine);
  }
}

void AT9000ConnectionPoint::handleSwipe(int length, const void* data) {
  TVK_DEBUG("Received data from the MSR");
  // Each track is read within its own field and within the record the SDK
  // says it handed over.
  const char* record = static_cast<const char*>(data);
  std::string tracks[3];
  for (int i = 0; i < 3; ++i) {
    long start = static_cast<long>(i) * MMMR_SWIPE_TRACK_SIZE;
    long room = static_cast<long>(length) - start;
    if (room <= 0) break;
    if (room > MMMR_SWIPE_TRACK_SIZE) room = MMMR_SWIPE_TRACK_SIZE;
    tracks[i].assign(record + start, strnlen(record + start, static_cast<size_t>(room)));
  }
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

void AT9000ConnectionPoint::handleBarcode(MMMReaderDataType type, int length, const void* data) {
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
  for (AT9000Driver* owner : _owners) {
    const AT9000Port* port = PortOf(owner);
    if (port != nullptr && port->getIsLSR()) owner->setBarcodeData(*settings, record.data, count);
  }
}

}  // namespace TVK
