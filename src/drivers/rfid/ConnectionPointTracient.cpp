// The reader side of ConnectionPointTracient: registry, SDK binding, opening,
// configuration, notifications and the Tracient thread. The tag transfers
// are in ConnectionPointTracientTags.cpp.
#include "ConnectionPointTracient.h"

#include <chrono>
#include <cstring>
#include <sstream>
#include <vector>

#include "DeviceTracientDriver.h"
#include "SdkLibraryPath.h"
#include "TVK/Log.h"
#include "TVK/SdkLibraries.h"
#include "TVK/TracientPort.h"
#include "TracientText.h"
#include "platform/DynamicLibrary.h"
#include "platform/Platform.h"

namespace TVK {

using namespace tracient;

const char* const ConnectionPointTracient::kSdkLibraryName = kTracientSdkLibrary;
ConnectionPointTracient* ConnectionPointTracient::_cpcRegister[ConnectionPointTracient::kMaxPorts];
toolbox::Mutex ConnectionPointTracient::_sLock;
std::condition_variable_any ConnectionPointTracient::_sDispatchEnded;

namespace {

// The callback handed to the SDK, in its calling convention.
void TVK_TRACIENT_CALL NotifyFromSdk(Handle_t device, uint32_t event, uint32_t value) {
  ConnectionPointTracient::CallBackNotifyTracientStatusChange(device, event, value);
}

// A settings structure as the SDK lays it out: native integers at fixed
// offsets, its own size in the first word, every other byte zero.
class Settings {
 public:
  explicit Settings(size_t size) : _bytes(size, 0) { put32(0, static_cast<uint32_t>(size)); }
  void put16(size_t offset, uint32_t v) {
    const uint16_t x = static_cast<uint16_t>(v);
    std::memcpy(&_bytes[offset], &x, sizeof x);
  }
  void put32(size_t offset, uint32_t v) { std::memcpy(&_bytes[offset], &v, sizeof v); }
  void* data() { return _bytes.data(); }
  size_t size() const { return _bytes.size(); }

 private:
  std::vector<uint8_t> _bytes;
};

const char* YesNo(bool b) { return b ? "Yes" : "No"; }

}  // namespace

// One field of a settings structure: its bit in the mask and the two lines
// telling whether the reader applied it.
struct ConnectionPointTracient::FieldText {
  uint32_t bit;
  std::string applied;
  std::string notApplied;
};

// ---- Class services -----------------------------------------------------------

void ConnectionPointTracient::Init() {
  toolbox::MutexLock g(_sLock);
  TVK_DEBUG("Initialization of the ConnectionPointTracient....");
  for (int i = 0; i < kMaxPorts; ++i) _cpcRegister[i] = nullptr;
}

void ConnectionPointTracient::Cleanup() {
  std::vector<ConnectionPointTracient*> doomed;
  {
    toolbox::MutexLock g(_sLock);
    TVK_DEBUG("Cleanup of the tracient connection point...");
    for (int i = 0; i < kMaxPorts; ++i)
      if (_cpcRegister[i] != nullptr) doomed.push_back(_cpcRegister[i]);
  }
  // Closed and destroyed without the registry lock: a notification still
  // under way ends first, and it may need that lock to end.
  for (ConnectionPointTracient* cp : doomed) {
    bool ownerless;
    {
      toolbox::MutexLock g(cp->_lock);
      ownerless = cp->_owner == nullptr;
    }
    if (ownerless && cp->isOpen()) {
      TVK_DEBUG("Closing " << cp->_portName);
      cp->close();
      TVK_DEBUG(cp->_portName << "closed");
    }
    TVK_DEBUG("Registered driver on " << cp->_portName
                                      << " have been closed, we delete this ConnectionPointTracient object.");
    delete cp;
  }
}

int ConnectionPointTracient::RegisteredCount() {
  toolbox::MutexLock g(_sLock);
  int n = 0;
  for (int i = 0; i < kMaxPorts; ++i)
    if (_cpcRegister[i] != nullptr) ++n;
  return n;
}

ConnectionPointTracient* ConnectionPointTracient::factory(DeviceTracientDriver* driver, const std::string& portName) {
  ConnectionPointTracient* cp = nullptr;
  bool registered = false;
  {
    toolbox::MutexLock g(_sLock);
    for (int i = 0; i < kMaxPorts; ++i) {
      if (_cpcRegister[i] != nullptr && _cpcRegister[i]->_portName == portName) {
        TVK_WARNING("Port " << portName << " is already in use by a device configured in the tarvik");
        return nullptr;
      }
    }
    const TracientPort* port = driver != nullptr ? driver->tracientPort() : nullptr;
    if (port != nullptr) {
      try {
        cp = new ConnectionPointTracient(portName, port->getReconnect(), port->getReadDataSize(),
                                         port->getReadBlockAddress(), port);
      } catch (...) {
        cp = nullptr;
      }
    }
    registered = cp != nullptr && cp->_registered;
  }
  // A connection point left out of the full registry would get no
  // notifications and never be cleaned up: it counts as not made.
  if (cp != nullptr && !registered) {
    delete cp;
    cp = nullptr;
  }
  if (cp == nullptr) {
    TVK_ERROR(kTVKErrors_ComLayer, "[" << (driver != nullptr ? driver->deviceName() : std::string())
                                       << "] Failed instantiating a connection point for port " << portName);
    return nullptr;
  }
  toolbox::MutexLock cg(cp->_lock);
  cp->_owner = driver;
  return cp;
}

int ConnectionPointTracient::getTracientMemoryBank(const std::string& name) {
  if (name == "USER") return 0;
  if (name == "OTP") return 1;
  if (name == "PROTECTION") return 2;
  if (name == "MANUFACTURER") return 4;
  return 3;
}

std::string ConnectionPointTracient::formatError(int32_t code) {
  switch (code) {
    case 0: return "Operation done without error";
    case 1: return "An error occured within the DLL";
    case 2: return "A DLL function was called with an invalid parameter";
    case 3: return "The DLL function is not supported in this version";
    case 4: return "An error occured constructing a message to send (the data was too big)";
    case 5: return "The RFID Reader did not reply within the timeout (currently 2.5 seconds)";
    case 6: return "The RFID Reader replied with an invalid packet";
    case 7:
      return "RFID_Open() or RFID_OpenEx() has not completed successfully, or the connection to the Reader has "
             "been lost or closed";
    case 16: return "The RFID Reader does not support the desired function or setting";
    case 17:
      return "The RFID Reader was sent a data packet bigger than it can handle or the wrong size from what it was "
             "expecting";
    case 18: return "The RFID Reader detected an invalid parameter in the data";
    case 19: return "The RFID Reader encountered an error processing the message";
    case 32: return "The end of the Log has been reached [RFID_LogGetFirst/Next() ONLY]";
    default: return "Unknown error reported by Tracient API";
  }
}

// ---- Construction and destruction ---------------------------------------------

ConnectionPointTracient::ConnectionPointTracient(const std::string& portName, bool reconnect, uint8_t readDataSize,
                                                 uint32_t readBlockAddress, const TracientPort* port)
    : _portName(portName.substr(0, 255)),
      _reconnect(reconnect),
      _readDataSize(readDataSize),
      _readBlockAddress(readBlockAddress),
      _port(port),
      _writeRetries(port->getNumberOfWriteRetries()),
      _readTimeOut(port->getReadTimeOut()),
      _readRetries(port->getReadRetries()),
      _readSplitInBlocks(port->getReadSplitInBlocks()),
      _writeSplitInBlocks(port->getWriteSplitInBlocks()),
      _readMaxBlockSize(port->getReadMaxBlockSize()),
      _writeMaxBlockSize(port->getWriteMaxBlockSize()),
      _writeMuteMiddleBlocks(port->getWriteMuteMiddleBlocks()),
      _writeNoLedsMiddleBlocks(port->getWriteNoLedsMiddleBlocks()),
      _readMuteMiddleBlocks(port->getReadMuteMiddleBlocks()),
      _readNoLedsMiddleBlocks(port->getReadNoLedsMiddleBlocks()) {
  TVK_DEBUG("ConnectionPointTracient creation for " << _portName);
  validateBlockSizes();

  const std::string path = SdkLibraryPath(kSdkLibraryName);
  std::string loadError = "no folder to load it from";
  if (!path.empty() && !LoadSdkLibrary(path, &_sdkLibrary, &loadError)) _sdkLibrary = nullptr;
  if (_sdkLibrary == nullptr) {
    TVK_DEBUG("Tracient SDK library " << path << " not loaded: " << loadError);
    // The loader's text names the path itself, mostly.
    _sdkProblem = loadError.find(path) != std::string::npos && !path.empty()
                      ? loadError
                      : (path.empty() ? std::string(kSdkLibraryName) : path) + ": " + loadError;
  }
  _sdkPath = path;
  if (_sdkLibrary != nullptr) {
    bindSdk();
  } else {
    TVK_WARNING("Error while opening the Tracient SDK lib, please check that Tracient software is properly installed");
  }

  for (int i = 0; i < kMaxPorts; ++i) {
    if (_cpcRegister[i] == nullptr) {
      _cpcRegister[i] = this;
      _registered = true;
      break;
    }
  }
  if (!_registered) {
    TVK_ERROR(kTVKErrors_ComLayer, "[" << _portName << "] Cannot register port: maximum number of tracient ports "
                                       << kMaxPorts << " reached.");
  }

  // The thread starts once the SDK is bound: it reads the function table
  // without a lock.
  TVK_DEBUG("Tracient thread event object created successfully.");
  TVK_INFO("Starting Tracient thread...");
  const toolbox::Err_t err = toolbox::Thread::Create(&ConnectionPointTracient::Run, this, _threadId);
  if (err == 0) {
    TVK_DEBUG("Tracient thread started successfully.");
  } else {
    _threadId = nullptr;
    TVK_ERROR(kTVKErrors_ComLayer, "Can not create core layer worker thread (error " << err << ")");
  }
}

void ConnectionPointTracient::bindSdk() {
  struct Binding {
    const char* name;
    void* slot;  // the address of a function pointer member
  };
  const Binding table[] = {
      {"RFID_GetNumDevices", &_GetNumDevices},
      {"RFID_GetDeviceAddress", &_GetDeviceAddress},
      {"RFID_Open", &_Open},
      {"RFID_Close", &_Close},
      {"RFID_SubscribeNotifications", &_SubscribeNotifications},
      {"RFID_UnsubscribeNotifications", &_UnsubscribeNotifications},
      {"RFID_GetID", &_GetID},
      {"RFID_GetScan", &_GetScan},
      {"RFID_ConfigDataScan", &_ConfigDataScan},
      {"RFID_ConfigTagType", &_ConfigTagType},
      {"RFID_ConfigPower", &_ConfigPower},
      {"RFID_ConfigUI", &_ConfigUI},
      {"RFID_ConfigReader", &_ConfigReader},
      {"RFID_ConfigBlueTooth", &_ConfigBlueTooth},
      {"RFID_ConfigRF", &_ConfigRF},
      {"RFID_ConfigAsyncTagReport", &_ConfigAsyncTagReport},
      {"RFID_ConfigTransactionKey", &_ConfigTransactionKey},
      {"RFID_ReadTag_UserMemory", &_ReadTag_UserMemory},
      {"RFID_ReadTag_OTPMemory", &_ReadTag_OTPMemory},
      {"RFID_ReadTag_ProtectionMemory", &_ReadTag_ProtectionMemory},
      {"RFID_ReadTag_ReadOnlyMemory", &_ReadTag_ReadOnlyMemory},
      {"RFID_ReadTag_ManufacturerMemory", &_ReadTag_ManufacturerMemory},
      {"RFID_WriteTag_UserMemory", &_WriteTag_UserMemory},
      {"RFID_WriteTag_OTPMemory", &_WriteTag_OTPMemory},
      {"RFID_WriteTag_ProtectionMemory", &_WriteTag_ProtectionMemory},
      {"RFID_WriteTag_ManufacturerMemory", &_WriteTag_ManufacturerMemory},
  };
  static_assert(sizeof(table) / sizeof(table[0]) == 26, "the SDK has 26 functions");
  bool complete = true;
  for (const Binding& b : table) {
    void* symbol = platform::LibrarySymbol(_sdkLibrary, b.name);
    static_assert(sizeof(symbol) == sizeof(GetNumDevices_t), "function and data pointers differ in size");
    std::memcpy(b.slot, &symbol, sizeof symbol);
    if (symbol == nullptr) {
      complete = false;
      TVK_WARNING("Error while opening the Tracient SDK lib, " << b.name << " not available");
      if (_sdkProblem.empty()) _sdkProblem = _sdkPath + " lacks " + b.name;
    }
  }
  _sdkComplete = complete;
}

ConnectionPointTracient::~ConnectionPointTracient() {
  {
    toolbox::MutexLock g(_sLock);
    if (_registered) {
      bool found = false;
      for (int i = 0; i < kMaxPorts; ++i) {
        if (_cpcRegister[i] == this) {
          _cpcRegister[i] = nullptr;
          found = true;
        }
      }
      if (!found) TVK_ERROR(kTVKErrors_ComLayer, "[" << _portName << "] Cannot deregister port: port not found");
    }
    // No notification reaches it now; those under way end first.
    while (_dispatching > 0) _sDispatchEnded.wait(_sLock);
  }
  TVK_INFO("Stopping the tracient thread...");
  {
    toolbox::MutexLock g(_lock);
    _stop = true;
    wake();
  }
  if (_threadId != nullptr) {
    // On its way out it closes the reader's handles.
    TVK_DEBUG("Waiting for tracient thread to die...");
    toolbox::Thread::Join(_threadId);
    toolbox::Thread::Destroy(_threadId);
    TVK_DEBUG("Tracient thread is dead now");
  } else {
    closeReader();
    closeLostHandle();
  }
  TVK_DEBUG("Tracient thread event object deleted.");
  // Each connection point holds its own reference on the library.
  platform::LibraryClose(_sdkLibrary);
  _sdkLibrary = nullptr;
}

// ---- The SDK's functions ----------------------------------------------------------

int32_t ConnectionPointTracient::sdkGetNumDevices() {
  TVK_DEBUG("RFID > CALLING GetNumDevices FUNCTION with parameters: false");
  return _GetNumDevices(0);
}

int32_t ConnectionPointTracient::sdkGetDeviceAddress(int32_t index, wchar_t* address, int32_t maxChars) {
  TVK_DEBUG("RFID > CALLING GetDeviceAddress FUNCTION with parameters: \nParam1: " << index << "\nParam2: "
                                                                                   << maxChars);
  return _GetDeviceAddress(index, address, maxChars);
}

Handle_t ConnectionPointTracient::sdkOpen(int32_t index) {
  TVK_DEBUG("RFID > CALLING Open FUNCTION with parameters: \nParam1: " << index);
  return _Open(index);
}

int32_t ConnectionPointTracient::sdkClose(Handle_t handle) {
  TVK_DEBUG("RFID > CALLING Close FUNCTION with parameters: \nDeviceHandle: " << handle);
  return _Close(handle);
}

int32_t ConnectionPointTracient::sdkSubscribe(Handle_t handle) {
  TVK_DEBUG("RFID > CALLING SubscribeNotifications FUNCTION with parameters: \nDeviceHandle: "
            << handle << "\nParam1: callback\nParam2: 0");
  return _SubscribeNotifications(handle, &NotifyFromSdk, 0);
}

void ConnectionPointTracient::sdkUnsubscribe(Handle_t handle) {
  TVK_DEBUG("RFID > CALLING UnsubscribeNotifications FUNCTION with parameters: \nDeviceHandle: " << handle);
  _UnsubscribeNotifications(handle);
}

int32_t ConnectionPointTracient::sdkGetID(Handle_t handle, wchar_t* id, int32_t* idSize) {
  TVK_DEBUG("RFID > CALLING GetID FUNCTION with parameters: \nDeviceHandle: " << handle << "\nParam1: " << ID_SIZE);
  return _GetID(handle, id, ID_SIZE, idSize);
}

int32_t ConnectionPointTracient::sdkGetScan(Handle_t handle, wchar_t* id, int32_t* idSize, uint8_t* data,
                                            int32_t* dataLength) {
  TVK_DEBUG("RFID > CALLING GetScan FUNCTION with parameters: \nDeviceHandle: "
            << handle << "\nParam1: " << ID_SIZE << "\nParam2: " << static_cast<int>(_readDataSize));
  return _GetScan(handle, id, ID_SIZE, idSize, data, _readDataSize, dataLength);
}

int32_t ConnectionPointTracient::sdkConfig(Config_t function, const char* name, Handle_t handle, void* settings,
                                           size_t size, uint32_t* mask) {
  TVK_DEBUG("RFID > CALLING " << name << " FUNCTION with parameters: \nDeviceHandle: " << handle
                              << "\nStructure: " << HexDump(settings, size) << "\nMask: 0x" << std::hex << *mask);
  return function(handle, settings, mask);
}

int32_t ConnectionPointTracient::sdkTagAccess(TagAccess_t function, Handle_t handle, const wchar_t* tagId,
                                              uint8_t* data, uint32_t blockAddress, uint32_t count,
                                              uint32_t* done) {
  uint32_t status = 0;
  *done = 0;
  return function(handle, tagId, data, blockAddress, count, done, &status);
}

// ---- Opening, closing, reconnecting (Tracient thread) -------------------------------

void ConnectionPointTracient::notifyOwnerStatus() {
  if (_owner != nullptr) {
    _owner->notifyStatusChange();
  } else {
    TVK_WARNING("Cannot notify status change for device " << _portName << "as DeviceTracientDriver is NULL");
  }
}

Handle_t ConnectionPointTracient::currentHandle() {
  toolbox::MutexLock g(_lock);
  return _deviceHandle;
}

ConnectionPointTracient::Outcome_t ConnectionPointTracient::open() {
  // Without its thread nothing else would: the caller opens the reader.
  if (_threadId == nullptr) return openReader(false);
  toolbox::MutexLock g(_lock);
  const unsigned ticket = ++_opensAsked;
  wake();
  while (_opensAnswered < ticket && !_threadEnded) _changed.wait(_lock);
  return _opensAnswered >= ticket ? _openOutcome : OUTCOME_FAILED;
}

void ConnectionPointTracient::close() {
  if (_threadId == nullptr) {
    closeReader();
    return;
  }
  toolbox::MutexLock g(_lock);
  const unsigned ticket = ++_closesAsked;
  wake();
  while (_closesAnswered < ticket && !_threadEnded) _changed.wait(_lock);
}

ConnectionPointTracient::Outcome_t ConnectionPointTracient::openReader(bool reopening) {
  TVK_DEBUG("Opening ConnectionPointTracient creation for " << _portName);
  if (_state == 1) {
    toolbox::MutexLock g(_lock);
    notifyOwnerStatus();
    return OUTCOME_DONE;
  }
  if (!isSdkLoaded()) {
    TVK_WARNING("Cannot open device " << _portName << "because of a DLL load problem (" << _sdkProblem << ")");
    return OUTCOME_FAILED;
  }
  // An SDK may refuse to open a reader again while an old handle of it is
  // still open.
  closeLostHandle();

  const int32_t count = sdkGetNumDevices();
  if (count == 0) TVK_WARNING("Device " << _portName << " cannot be opened as no RFID devices are configured");
  for (int32_t index = 0; index < count && !stopRequested(); ++index) {
    std::vector<wchar_t> buffer(512, L'\0');
    const int32_t code = sdkGetDeviceAddress(index, buffer.data(), 255);
    if (code != kCodeOk) {
      TVK_WARNING("Configured RFID device " << index << " address cannot be retrieved: " << formatError(code));
      continue;
    }
    std::wstring address;
    if (!TerminatedWide(buffer.data(), buffer.size(), &address)) {
      TVK_WARNING("Configured RFID device " << index << " address cannot be retrieved: it is not terminated");
      continue;
    }
    if (Narrow(address) != _portName) continue;

    const Handle_t handle = sdkOpen(index);
    if (handle == nullptr) {
      TVK_WARNING("Cannot open RFID device " << _portName << ", it may be powered off or already opened");
      break;
    }
    // Its notifications may come as soon as it is subscribed, from inside
    // the call too: they find the handle here.
    {
      toolbox::MutexLock g(_lock);
      _deviceHandle = handle;
    }
    int32_t result = sdkSubscribe(handle);
    if (result != kCodeOk) {
      TVK_WARNING("RFID device " << index << " callback cannot be set: " << formatError(result));
      closeReader();
      break;
    }
    _subscribed = true;
    result = stopRequested() ? kCodeNotOpen : configureDevice(handle);
    if (result == kCodeOk) {
      TVK_INFO("Device " << _portName << " has been opened properly");
    } else {
      TVK_WARNING("RFID device " << _portName << " cannot be configured properly: " << formatError(result));
      closeReader();
    }
    break;
  }

  toolbox::MutexLock g(_lock);
  if (_deviceHandle != nullptr) {
    _state = 1;
    // Counted before the owner hears of it, who may then ask for the count.
    if (reopening) ++_reconnects;
    notifyOwnerStatus();
    return OUTCOME_DONE;
  }
  TVK_WARNING("Cannot find any configured RFID device for " << _portName);
  _state = 2;
  scheduleReconnect();
  return OUTCOME_FAILED;
}

void ConnectionPointTracient::waitForHandleUsers() {
  while (_handleUsers > 0) _changed.wait(_lock);
}

void ConnectionPointTracient::closeHandle(Handle_t handle) {
  // Unsubscribed first, so that no notification arrives for a closed handle.
  sdkUnsubscribe(handle);
  const int32_t code = sdkClose(handle);
  if (code != kCodeOk) TVK_WARNING("Cannot close RFID device " << _portName << ": " << formatError(code));
}

void ConnectionPointTracient::closeReader() {
  Handle_t handle;
  {
    toolbox::MutexLock g(_lock);
    TVK_DEBUG("Closing port " << _portName);
    if (_state == 2 && _deviceHandle == nullptr) {
      TVK_DEBUG("[" << _portName << "] Port is already closed.");
      return;
    }
    handle = _deviceHandle;
    _deviceHandle = nullptr;
    _state = 2;
    waitForHandleUsers();
  }
  _subscribed = false;
  if (handle != nullptr) closeHandle(handle);
}

void ConnectionPointTracient::closeLostHandle() {
  Handle_t handle;
  {
    toolbox::MutexLock g(_lock);
    handle = _lostHandle;
    _lostHandle = nullptr;
    if (handle != nullptr) waitForHandleUsers();
  }
  if (handle == nullptr) return;
  _subscribed = false;
  closeHandle(handle);
}

void ConnectionPointTracient::resetOwner() {
  toolbox::MutexLock g(_lock);
  _owner = nullptr;
}

void ConnectionPointTracient::acknowledgeOnGoingRead() {
  toolbox::MutexLock g(_lock);
  _onGoingRead = false;
}

void ConnectionPointTracient::scheduleReconnect() {
  if (_owner != nullptr) {
    if (_reconnectTime == 0UL) _owner->notifyStatusChange();
  } else {
    TVK_WARNING("Request connect: cannot notify status change to device " << _portName
                                                                          << " because DeviceTracientDriver is NULL");
  }
  if (_reconnect) {
    _reconnectTime = SmartTimestamp::Now() + static_cast<unsigned long>(_minReconnectInterval);
    // 0 means "none scheduled"; a due time that lands on it moves by 1 ms.
    if (_reconnectTime == 0UL) _reconnectTime += 1;
  } else {
    _reconnectTime = 0UL;
  }
  wake();
}

bool ConnectionPointTracient::PollRequests() {
  enum { kNothing, kOpen, kClose, kLost, kNotificationsOff, kNotificationsOn, kLowPower } what = kNothing;
  unsigned ticket = 0;
  Handle_t handle;
  {
    toolbox::MutexLock g(_lock);
    handle = _deviceHandle;
    if (_opensAnswered < _opensAsked) {
      what = kOpen;
      ticket = _opensAsked;
    } else if (_closesAnswered < _closesAsked) {
      what = kClose;
      ticket = _closesAsked;
    } else if (_lostHandle != nullptr) {
      what = kLost;
    } else if (handle != nullptr && _subscribed && _onGoingWrite) {
      what = kNotificationsOff;
    } else if (handle != nullptr && !_subscribed && !_onGoingWrite) {
      what = kNotificationsOn;
    } else if (_lowPowerDue) {
      _lowPowerDue = false;
      what = kLowPower;
    }
  }
  switch (what) {
    case kNothing:
      return false;
    case kOpen: {
      const Outcome_t outcome = openReader(false);
      toolbox::MutexLock g(_lock);
      _openOutcome = outcome;
      _opensAnswered = ticket;
      _changed.notify_all();
      return true;
    }
    case kClose: {
      closeReader();
      toolbox::MutexLock g(_lock);
      _closesAnswered = ticket;
      _changed.notify_all();
      return true;
    }
    case kLost:
      closeLostHandle();
      return true;
    case kNotificationsOff:
      // A tag reported now is dropped: the write holds the reader.
      sdkUnsubscribe(handle);
      _subscribed = false;
      return true;
    case kNotificationsOn:
      if (sdkSubscribe(handle) == kCodeOk) {
        _subscribed = true;
      } else {
        TVK_WARNING("Cannot subcribe to tracient notification for device " << _portName);
        closeReader();
        toolbox::MutexLock g(_lock);
        scheduleReconnect();
      }
      return true;
    case kLowPower:
      setPowerLevel(_port->getLowPowerLevel());
      return true;
  }
  return false;
}

bool ConnectionPointTracient::PollReconnect() {
  {
    toolbox::MutexLock g(_lock);
    if (_reconnectTime == 0UL || !_reconnectTime.hasExpired()) return false;
  }
  const Outcome_t outcome = openReader(true);
  toolbox::MutexLock g(_lock);
  if (outcome == OUTCOME_DONE) {
    _reconnectTime = 0UL;
    return true;
  }
  if (_reconnectTime != 0UL) {
    _reconnectTime = SmartTimestamp::Now() + static_cast<unsigned long>(_minReconnectInterval);
    if (_reconnectTime == 0UL) _reconnectTime += 1;
  }
  return false;
}

uint32_t ConnectionPointTracient::TimeB4Poll() {
  toolbox::MutexLock g(_lock);
  return timeB4PollLocked();
}

uint32_t ConnectionPointTracient::timeB4PollLocked() {
  if (_reconnectTime == 0UL) return kLongestWait;
  const int64_t left = _reconnectTime - SmartTimestamp::Now();
  if (left >= static_cast<int64_t>(kLongestWait)) return kLongestWait;
  return static_cast<uint32_t>(left > 0 ? left : 0) + 1;
}

// ---- Reader configuration ---------------------------------------------------------------

int32_t ConnectionPointTracient::applyConfig(Config_t function, const char* functionName, Handle_t handle,
                                             void* settings, size_t size, uint32_t mask,
                                             const std::vector<FieldText>& fields, const std::string& notSupported,
                                             bool withErrorText) {
  if (function == nullptr || handle == nullptr) return kCodeInvalidParameter;
  uint32_t applied = mask;
  const int32_t code = sdkConfig(function, functionName, handle, settings, size, &applied);
  if (code != kCodeOk && code != kCodeNotSupportedByReader) {
    if (withErrorText) {
      TVK_WARNING(notSupported << formatError(code));
    } else {
      TVK_WARNING(notSupported);
    }
    return code;
  }
  for (const FieldText& f : fields) {
    if ((applied & f.bit) != 0) {
      TVK_DEBUG(f.applied);
    } else {
      TVK_WARNING(f.notApplied);
    }
  }
  return code;
}

bool ConnectionPointTracient::ownerPresent(const char* what) {
  toolbox::MutexLock g(_lock);
  if (_owner != nullptr) return true;
  TVK_WARNING("DeviceTracientDriver is NULL for device " << _portName << ", cannot configure " << what);
  return false;
}

int32_t ConnectionPointTracient::configureDevice(Handle_t handle) {
  const int32_t code = configureMemoryBanks(handle);
  if (code != kCodeOk) return code;
  configureDataScan(handle);
  configurePower(handle);
  configureDeviceUI(handle);
  configureAutoRead(handle);
  configureBlueTooth(handle);
  configurePowerLevel(handle);
  configureAsyncTagReport(handle);
  return code;
}

int32_t ConnectionPointTracient::configureMemoryBanks(Handle_t handle) {
  if (!ownerPresent("memory banks")) return kCodeInvalidParameter;
  if (handle == nullptr) {
    TVK_WARNING("Cannot configure memory banks for device " << _portName << " because handle is NULL");
    return kCodeInvalidParameter;
  }
  const TracientPort& p = *_port;
  Settings s(32);
  s.put16(4, p.getAirInterface());
  s.put16(6, p.getAirInterfaceSubType());
  s.put32(8, p.getMemoryBlockSize());
  s.put16(12, p.getUserMemoryStartBlock());
  s.put16(14, p.getUserMemorySize());
  s.put16(16, p.getOtpMemoryStartBlock());
  s.put16(18, p.getOtpMemorySize());
  s.put16(20, p.getProtectionMemoryStartBlock());
  s.put16(22, p.getProtectionMemorySize());
  s.put16(24, p.getReadOnlyMemoryStartBlock());
  s.put16(26, p.getReadOnlyMemorySize());
  s.put16(28, p.getManufacturerMemoryStartBlock());
  s.put16(30, p.getManufacturerMemorySize());
  const std::string dev = " for device " + _portName;
  const std::string blockSize = std::to_string(p.getMemoryBlockSize());
  const std::vector<FieldText> fields = {
      {0x4, "Memory block size set to " + blockSize + dev, "Memory block size cannot be set to " + blockSize + dev},
      {0x8, "User memory is configured for device " + _portName, "User memory cannot be configured for device " + _portName},
      {0x10, "OTP memory is configured for device " + _portName, "OTP memory cannot be configured for device " + _portName},
      {0x20, "Protection memory is configured for device " + _portName,
       "Protection memory cannot be configured for device " + _portName},
      {0x40, "ReadOnly memory is configured for device " + _portName,
       "ReadOnly memory cannot be configured for device " + _portName},
      {0x80, "Manufacturer memory is configured for device " + _portName,
       "Manufacturer memory cannot be configured for device " + _portName},
      {0x1, "Air interface set for device " + _portName, "Cannot set air interface for device " + _portName},
      {0x2, "Air interface sub type set for device " + _portName,
       "Air interface sub type cannot be set for device " + _portName},
  };
  return applyConfig(_ConfigTagType, "ConfigTagType", handle, s.data(), s.size(), 0x7FFFFFFF, fields,
                     "Memory banks cannot be configured (not supported)", false);
}

int32_t ConnectionPointTracient::configureDataScan(Handle_t handle) {
  if (!ownerPresent("data scan mode")) return kCodeInvalidParameter;
  if (handle == nullptr) {
    TVK_WARNING("Cannot configure data scan mode for device " << _portName << " because handle is NULL");
    return kCodeInvalidParameter;
  }
  const std::string bank = _port->getReadMemoryBank().str();
  Settings s(16);
  s.put32(4, _readSplitInBlocks ? 0 : 1);
  s.put16(8, static_cast<uint32_t>(getTracientMemoryBank(bank)));
  s.put16(10, _readBlockAddress);
  s.put16(12, _readDataSize);
  const std::string forScan = " for data scan mode";
  const std::string address = std::to_string(_readBlockAddress);
  const std::string size = std::to_string(_readDataSize);
  const std::vector<FieldText> fields = {
      {0x1, "Data scan is activated for device " + _portName,
       "Data Scan flow cannot be enabled since it is not supported for device " + _portName},
      {0x2, "Memory type " + bank + " set for device " + _portName + forScan,
       "Memory type " + bank + "cannot be set for device " + _portName + forScan},
      {0x4, "Start block address " + address + " set for device " + _portName + forScan,
       "Start block address " + address + "cannot be set for device " + _portName + forScan},
      {0x8, "Data size " + size + " set for device " + _portName + forScan,
       "Data size " + size + "cannot be set for device " + _portName + forScan},
  };
  return applyConfig(_ConfigDataScan, "ConfigDataScan", handle, s.data(), s.size(), 0x7FFFFFFF, fields,
                     "Data Scan flow is not supported: ", true);
}

int32_t ConnectionPointTracient::configurePower(Handle_t handle) {
  if (!ownerPresent("power options")) return kCodeInvalidParameter;
  const TracientPort& p = *_port;
  Settings s(24);
  s.put32(4, p.stayOnWhenUnplugged() ? 1 : 0);
  s.put32(8, p.autoPowerOff() ? 1 : 0);
  s.put32(12, p.getAutoPowerOffDelay());
  const std::string dev = " for device " + _portName;
  const std::string delay = std::to_string(p.getAutoPowerOffDelay());
  const std::vector<FieldText> fields = {
      {0x2, std::string("Auto power off set to ") + YesNo(p.autoPowerOff()) + dev,
       std::string("Cannot set Auto power off to ") + YesNo(p.autoPowerOff()) + dev},
      {0x4, "Auto power off delay set to " + delay + dev, "Cannot set Auto power off delay to " + delay + dev},
      {0x1, std::string("Stay On when unplugged option set to ") + YesNo(p.stayOnWhenUnplugged()) + dev,
       std::string("Cannot set Stay On when unplugged option to ") + YesNo(p.stayOnWhenUnplugged()) + dev},
  };
  return applyConfig(_ConfigPower, "ConfigPower", handle, s.data(), s.size(), 0x7FFFFFFF, fields,
                     "Power options cannot be configured (not supported)", false);
}

int32_t ConnectionPointTracient::configureDeviceUI(Handle_t handle) {
  if (!ownerPresent("power options")) return kCodeInvalidParameter;
  const TracientPort& p = *_port;
  Settings s(36);
  s.put32(4, p.isMute() ? 1 : 0);
  s.put32(8, p.displayLeds() ? 0 : 1);
  s.put32(12, p.getLongPressTime());
  const std::string dev = " for device " + _portName;
  const std::string press = std::to_string(p.getLongPressTime());
  const std::vector<FieldText> fields = {
      {0x1, std::string("Mute set to ") + YesNo(p.isMute()) + dev,
       std::string("Cannot set mute to ") + YesNo(p.isMute()) + dev},
      {0x4, "Long press time set to " + press + "ms for device " + _portName,
       "Cannot set Long press time to " + press + dev},
      {0x2, std::string("Display leds option set to ") + YesNo(p.displayLeds()) + dev,
       std::string("Cannot set Display leds option to ") + YesNo(p.displayLeds()) + dev},
  };
  return applyConfig(_ConfigUI, "ConfigUI", handle, s.data(), s.size(), 0x7, fields,
                     "Device UI options cannot be configured (not supported)", false);
}

int32_t ConnectionPointTracient::configureAutoRead(Handle_t handle) {
  if (!ownerPresent("power options")) return kCodeInvalidParameter;
  const TracientPort& p = *_port;
  const std::string mode = p.getReadMode().str();
  const bool continuous = mode == "CONTINUOUS";
  const bool burst = mode == "BURST";
  Settings s(44);
  s.put32(4, continuous ? 1 : 0);
  s.put32(8, p.reverseTagDataDirection() ? 1 : 0);
  s.put32(20, p.getReadInterval());
  s.put32(24, p.getAutoReadPauseDelay());
  s.put32(32, burst ? 1 : 0);
  s.put32(36, p.getReadInterval());
  s.put32(40, p.getBurstTimeout());
  const std::string dev = " for device " + _portName;
  const std::string interval = std::to_string(p.getReadInterval());
  const std::string pause = std::to_string(p.getAutoReadPauseDelay());
  const std::string burstTimeout = std::to_string(p.getBurstTimeout());
  const std::vector<FieldText> fields = {
      {0x1, std::string("Continuous read set to ") + YesNo(continuous) + dev,
       std::string("Continuous read cannot be set to ") + YesNo(continuous) + dev},
      {0x2, std::string("Reverse tag data direction set to ") + YesNo(p.reverseTagDataDirection()) + dev,
       std::string("Reverse tag data direction cannot be set to ") + YesNo(p.reverseTagDataDirection()) + dev},
      {0x10, "Continuous read interval set to " + interval + "ms for device " + _portName,
       "Continuous read interval cannot be set to " + interval + dev},
      {0x20, "Pause delay after successfull continuous read set to " + pause + dev,
       "Pause delay after successfull continuous read cannot be set to " + pause + dev},
      {0x80, std::string("Burst mode set to ") + YesNo(burst) + dev,
       std::string("Burst mode cannot be set to ") + YesNo(burst) + dev},
      {0x100, "Burst read interval set to " + interval + dev, "Burst read interval cannot be set to " + interval + dev},
      {0x200, "Burst timeout set to " + burstTimeout + dev, "Burst timeout cannot be set to " + burstTimeout + dev},
  };
  return applyConfig(_ConfigReader, "ConfigReader", handle, s.data(), s.size(), 0x3B3, fields,
                     "Auto read options cannot be configured (not supported)", false);
}

int32_t ConnectionPointTracient::configureBlueTooth(Handle_t handle) {
  if (!ownerPresent("power options")) return kCodeInvalidParameter;
  const bool disabled = _port->isBluetoothDisabled();
  Settings s(56);
  s.put32(4, disabled ? 0 : 1);
  const std::string dev = " for device " + _portName;
  const std::vector<FieldText> fields = {
      {0x1, std::string("Bluetooth set to ") + YesNo(disabled) + dev,
       std::string("Bluetooth cannot be set to ") + YesNo(disabled) + dev},
  };
  return applyConfig(_ConfigBlueTooth, "ConfigBlueTooth", handle, s.data(), s.size(), 0x1, fields,
                     "Bluetooth options cannot be configured (not supported)", false);
}

int32_t ConnectionPointTracient::configurePowerLevel(Handle_t handle) {
  if (!ownerPresent("power options")) return kCodeInvalidParameter;
  Settings s(56);
  s.put16(48, _port->getLowPowerLevel());
  s.put16(52, _port->getTagPopulation());
  const std::string dev = " for device " + _portName;
  const std::string population = std::to_string(_port->getTagPopulation());
  const std::string level = std::to_string(_port->getLowPowerLevel());
  const std::vector<FieldText> fields = {
      {0x80, "Tag population set to " + population + dev, "Tag population cannot be set to " + population + dev},
      {0x20, "Power level set to " + level + dev, "Power level cannot be set to " + level + dev},
  };
  return applyConfig(_ConfigRF, "ConfigRF", handle, s.data(), s.size(), 0xA0, fields,
                     "Tag population option cannot be configured (not supported)", false);
}

int32_t ConnectionPointTracient::configureAsyncTagReport(Handle_t handle) {
  if (!ownerPresent("power options")) return kCodeInvalidParameter;
  const std::string mode = _port->getAsynchTagReportMode().str();
  Settings s(12);
  s.put16(4, mode == "ASCII" ? 1 : 0);
  const std::string dev = " for device " + _portName;
  const std::vector<FieldText> fields = {
      {0x1, "Async tag report mode set to " + mode + dev, "Async tag report mode cannot be set to " + mode + dev},
  };
  return applyConfig(_ConfigAsyncTagReport, "ConfigAsyncTagReport", handle, s.data(), s.size(), 0x1, fields,
                     "Async tag report mode cannot be configured (not supported)", false);
}

int32_t ConnectionPointTracient::setPowerLevel(uint32_t level) {
  if (_port->getHighPowerLevel() == _port->getLowPowerLevel()) return kCodeOk;
  if (!ownerPresent("power options")) return kCodeInvalidParameter;
  Settings s(56);
  s.put16(48, level);
  const std::string dev = " for device " + _portName;
  const std::string text = std::to_string(level);
  const std::vector<FieldText> fields = {
      {0x20, "Power level set to " + text + dev, "Power level cannot be set to " + text + dev},
  };
  return applyConfig(_ConfigRF, "ConfigRF", currentHandle(), s.data(), s.size(), 0x20, fields,
                     "Power level options cannot be configured (not supported)", false);
}

bool ConnectionPointTracient::configureUI(bool mute, bool noLeds) {
  if (!_writeMuteMiddleBlocks && !_writeNoLedsMiddleBlocks && !_readMuteMiddleBlocks && !_readNoLedsMiddleBlocks)
    return true;
  Settings s(36);
  s.put32(4, mute ? 1 : 0);
  s.put32(8, noLeds ? 1 : 0);
  const std::string dev = " for device " + _portName;
  const std::vector<FieldText> fields = {
      {0x1, std::string("Mute set to ") + YesNo(mute) + dev, std::string("Cannot set mute to ") + YesNo(mute) + dev},
      {0x2, std::string("Display leds option set to ") + YesNo(!noLeds) + dev,
       std::string("Cannot set Display leds option to ") + YesNo(!noLeds) + dev},
  };
  return applyConfig(_ConfigUI, "ConfigUI", currentHandle(), s.data(), s.size(), 0x3, fields,
                     "Device UI options cannot be configured (not supported)", false) == kCodeOk;
}

// ---- Write arbitration (core threads) ---------------------------------------------------

bool ConnectionPointTracient::acquireWriteMutex() {
  toolbox::MutexLock g(_lock);
  // A tag being read means "not yet"; the core asks again on a later round.
  if (_onGoingRead) return false;
  // So is a write still held: the core may have given it up at its response
  // time-out while it runs on the Tracient thread, and its outcome, when it
  // comes, must not be taken for the next write (nor end that one unwritten).
  if (_onGoingWrite) return false;
  _onGoingWrite = true;
  // Notifications go off on the Tracient thread, before it writes.
  wake();
  return true;
}

void ConnectionPointTracient::releaseWriteMutex() {
  toolbox::MutexLock g(_lock);
  _onGoingWrite = false;
  _writeRequested = false;
  // Notifications on again and the low power level, on the Tracient thread.
  _lowPowerDue = true;
  wake();
}

// ---- Notifications (an SDK thread) ---------------------------------------------------

void ConnectionPointTracient::CallBackNotifyTracientStatusChange(void* handle, unsigned long event,
                                                                 unsigned long /*value*/) {
  // Each notification names the handle of the reader it comes from: only
  // that reader's connection point is asked. It is found under the registry
  // lock and stays alive, without the lock, until its notification ends.
  ConnectionPointTracient* cp = nullptr;
  {
    toolbox::MutexLock g(_sLock);
    for (int i = 0; i < kMaxPorts && cp == nullptr; ++i) {
      if (_cpcRegister[i] != nullptr && _cpcRegister[i]->holdsHandle(handle)) cp = _cpcRegister[i];
    }
    if (cp == nullptr) {
      TVK_DEBUG("Notification " << event << " for a handle no reader holds is ignored");
      return;
    }
    ++cp->_dispatching;
  }
  switch (event) {
    case kEventDisconnected:
      cp->onDisconnected(handle);
      break;
    case kEventTagId:
      TVK_INFO("A tag ID has been read, retrieving ID...");
      cp->onTagId(handle);
      break;
    case kEventDataScan:
      TVK_INFO("A tag has been read using data scan");
      cp->onDataScan(handle);
      break;
    default:
      TVK_WARNING("Unknown event " << event << " for RFID Device " << cp->_portName);
      break;
  }
  toolbox::MutexLock g(_sLock);
  if (--cp->_dispatching == 0) _sDispatchEnded.notify_all();
}

bool ConnectionPointTracient::holdsHandle(void* handle) {
  toolbox::MutexLock g(_lock);
  return handle != nullptr && _deviceHandle == handle;
}

Handle_t ConnectionPointTracient::beginHandleUse(void* handle) {
  toolbox::MutexLock g(_lock);
  if (handle == nullptr || _deviceHandle != handle) return nullptr;
  ++_handleUsers;
  return _deviceHandle;
}

void ConnectionPointTracient::endHandleUse() {
  toolbox::MutexLock g(_lock);
  if (--_handleUsers == 0) _changed.notify_all();
}

void ConnectionPointTracient::onDisconnected(void* handle) {
  toolbox::MutexLock g(_lock);
  if (handle == nullptr || _deviceHandle != handle) return;
  TVK_INFO("RFID Device " << _portName << " has been disconnected");
  // The Tracient thread unsubscribes and closes it, before any reopening.
  _lostHandle = _deviceHandle;
  _deviceHandle = nullptr;
  _state = 2;
  scheduleReconnect();
}

void ConnectionPointTracient::onTagId(void* notified) {
  const Handle_t handle = beginHandleUse(notified);
  if (handle == nullptr) {
    TVK_WARNING("Cannot retrieve the tagID for device " << _portName << " because the handle is NULL");
    return;
  }
  std::vector<wchar_t> id(ID_SIZE / sizeof(wchar_t), L'\0');
  int32_t idSize = 0;
  const int32_t code = sdkGetID(handle, id.data(), &idSize);
  endHandleUse();
  if (code != kCodeOk) {
    TVK_WARNING("Cannot retrieve tagID because of: " << formatError(code));
    return;
  }
  std::wstring wide;
  if (!TerminatedWide(id.data(), id.size(), &wide)) {
    TVK_WARNING("Retrieved tag ID is longer than " << ID_SIZE << " bytes, discarded");
    return;
  }
  const std::string narrow = Narrow(wide);
  toolbox::MutexLock g(_lock);
  if (idSize <= 0 || narrow.empty()) {
    TVK_WARNING("Retreived tag ID is null");
  } else if (_onGoingRead) {
    TVK_WARNING("Data for tagID " << narrow << " is discarded because of on-going read");
  } else if (_onGoingWrite) {
    TVK_WARNING("Data for tagID " << narrow << " is discarded because of on-going write");
  } else if (_deviceHandle != handle) {
    TVK_WARNING("Data for tagID " << narrow << " is discarded: the reader was lost meanwhile");
  } else {
    TVK_INFO("Single tag ID " << narrow << " has been read, retrieving data...");
    _onGoingRead = true;
    _tagIdToRead = wide;
    _readRequested = true;
    wake();
  }
}

void ConnectionPointTracient::onDataScan(void* notified) {
  const Handle_t handle = beginHandleUse(notified);
  if (handle == nullptr) {
    TVK_WARNING("Cannot retrieve the data scan data for device " << _portName << " because the handle is NULL");
    return;
  }
  std::vector<wchar_t> id(ID_SIZE / sizeof(wchar_t), L'\0');
  int32_t idSize = 0;
  SmartBuffer data = ZeroedBuffer(_readDataSize);
  int32_t dataLength = 0;
  const int32_t code =
      sdkGetScan(handle, id.data(), &idSize, reinterpret_cast<uint8_t*>(data.getData()), &dataLength);
  endHandleUse();
  if (code != kCodeOk) {
    TVK_WARNING("Cannot get scan data because of: " << formatError(code));
    return;
  }
  std::wstring wide;
  if (!TerminatedWide(id.data(), id.size(), &wide)) {
    TVK_WARNING("Retrieved tag ID is longer than " << ID_SIZE << " bytes, discarded");
    return;
  }
  // Only the bytes the SDK says it wrote, and never more than the buffer.
  data.setLength(dataLength > 0 ? std::min<unsigned long>(static_cast<unsigned long>(dataLength), _readDataSize) : 0);
  const std::string narrow = idSize > 0 ? Narrow(wide) : std::string();
  toolbox::MutexLock g(_lock);
  if (data.getLength() == 0 || narrow.empty()) {
    if (!narrow.empty()) {
      TVK_WARNING("Data for tagID " << narrow << " is discarded as it is empty");
    } else {
      TVK_WARNING("TagID and/or Data are discarded as they are empty");
    }
  } else if (_onGoingRead) {
    TVK_WARNING("Data for tagID " << narrow << " is discarded because of on-going read");
  } else if (_onGoingWrite) {
    TVK_WARNING("Data for tagID " << narrow << " is discarded because of on-going write");
  } else if (_owner != nullptr) {
    _onGoingRead = true;
    SmartBuffer tagId(narrow);
    _owner->deliverTagData(tagId, data);
  } else {
    TVK_WARNING("DeviceTracientDriver is NULL for device " << _portName << ", data for tagID " << narrow
                                                           << " is discarded");
  }
}

// ---- The Tracient thread -----------------------------------------------------------------

void ConnectionPointTracient::wake() {
  _wakePending = true;
  _wake.notify_all();
}

bool ConnectionPointTracient::stopRequested() {
  toolbox::MutexLock g(_lock);
  return _stop;
}

void* ConnectionPointTracient::Run(void* arg) {
  ConnectionPointTracient* self = static_cast<ConnectionPointTracient*>(arg);
  if (self == nullptr) {
    TVK_ERROR(kTVKErrors_ComLayer, "Cannot run the tracient thread because parameter is NULL");
    return nullptr;
  }
  TVK_INFO("Tracient Thread is now running");
  for (;;) {
    {
      toolbox::MutexLock g(self->_lock);
      const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(self->timeB4PollLocked());
      while (!self->_wakePending && !self->_stop) {
        if (self->_wake.wait_until(self->_lock, due) == std::cv_status::timeout) break;
      }
      self->_wakePending = false;
      if (self->_stop) break;
    }
    while (!self->stopRequested()) {
      if (self->PollRequests()) continue;
      if (self->PollReconnect()) continue;
      if (self->PollTracientWrite()) continue;
      if (self->PollTracientRead()) continue;
      break;
    }
  }
  // What the thread opened, it closes; an open() or close() still waiting
  // is answered.
  self->closeReader();
  self->closeLostHandle();
  {
    toolbox::MutexLock g(self->_lock);
    self->_threadEnded = true;
    self->_changed.notify_all();
  }
  TVK_INFO("Tracient Thread is now stopped");
  return nullptr;
}

}  // namespace TVK
