#include "DeviceSpoolerDriver.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "TVK/Device.h"
#include "TVK/Log.h"
#include "platform/Spooler.h"

namespace TVK {

namespace {

const std::chrono::milliseconds kOpenRetryDelay(1000);
// How long close() waits for the driver's thread before abandoning it. Its
// spooler calls are cut short at once, so this only runs out when a call
// does not notice (name resolution, say).
const std::chrono::milliseconds kCloseWait(1500);

platform::SpoolerAccess_t AccessOf(SpoolerPort::SpoolerRights_t rights) {
  switch (rights) {
    case SpoolerPort::RIGHTS_ADMIN: return platform::kSpoolerAccessAdminister;
    case SpoolerPort::RIGHTS_USE: return platform::kSpoolerAccessUse;
    case SpoolerPort::RIGHTS_ALL: return platform::kSpoolerAccessAll;
    default: return platform::kSpoolerAccessDefault;
  }
}

const SpoolerPort* SpoolerPortOf(const Device* device) {
  if (device == nullptr) return nullptr;
  const PhysicalPort* port = device->getPhysicalPort();
  if (port == nullptr || port->getType() != PhysicalPort::SPOOLER_PORT) return nullptr;
  return static_cast<const SpoolerPort*>(port);
}

}  // namespace

// Settings are copied at construction: an abandoned thread may outlive the
// device record. The driver's thread alone touches _printer.
class DeviceSpoolerDriver::State {
 public:
  State(const Device* device, DeviceListenerInterface* listener)
      : _owner(listener),
        _listener(listener),
        _hasPort(device != nullptr && device->getPhysicalPort() != nullptr),
        _portName(_hasPort ? device->getPhysicalPort()->getName().str() : std::string()),
        _openCloseAtPrinting(false),
        _openRights(SpoolerPort::RIGHTS_NONE),
        _retries(0),
        _appendFormFeed(false) {
    const SpoolerPort* port = SpoolerPortOf(device);
    if (port != nullptr) {
      _openCloseAtPrinting = port->isOpenForEachPrint();
      _openRights = port->getOpenRights();
      _retries = port->getNumberOfOpenRetries();
      _appendFormFeed = port->isAppendFormFeed();
    }
  }

  ~State() {
    if (_interrupt != nullptr) platform::SpoolerInterruptDelete(_interrupt);
  }

  static void Run(std::shared_ptr<State> self) { self->run(); }

  bool hasPort() const { return _hasPort; }
  bool openCloseAtPrinting() const { return _openCloseAtPrinting; }
  bool appendFormFeed() const { return _appendFormFeed; }
  const std::string& portName() const { return _portName; }

  // Core threads -------------------------------------------------------------

  void requestOpen(const std::shared_ptr<State>& self) {
    std::lock_guard<std::mutex> g(_mutex);
    _openWanted = true;
    _opening = true;
    startThreadLocked(self);
    _wake.notify_all();
  }

  // `length` is the wanted length of the job's bytes.
  bool requestJob(const std::shared_ptr<State>& self, SmartBuffer& jobData, size_t length,
                  const std::string& title) {
    std::lock_guard<std::mutex> g(_mutex);
    if (_opening || _jobWanted || _jobRunning) return false;
    _jobData = jobData;  // takes the bytes over
    _jobLength = length;
    _jobTitle = title;
    _jobWanted = true;
    _writeStatus = true;
    startThreadLocked(self);
    _wake.notify_all();
    return true;
  }

  // True when the thread ended in time (or none ran).
  bool stop() {
    std::unique_lock<std::mutex> g(_mutex);
    _listener = nullptr;
    if (!_thread.joinable()) return true;
    _stopping = true;
    if (_interrupt != nullptr) platform::SpoolerInterruptRaise(_interrupt);
    _wake.notify_all();
    bool ended = _wake.wait_for(g, kCloseWait, [this] { return _threadEnded; });
    std::thread thread = std::move(_thread);
    g.unlock();
    if (ended) {
      thread.join();
    } else {
      thread.detach();
    }
    return ended;
  }

  DeviceListenerInterface::PhysicalStatus_t status() {
    std::lock_guard<std::mutex> g(_mutex);
    if (_opening) return DeviceListenerInterface::DISCONNECTED;
    if (!_openCloseAtPrinting && !_held) return DeviceListenerInterface::DISCONNECTED;
    return _opened ? DeviceListenerInterface::ONLINE : DeviceListenerInterface::DISCONNECTED;
  }

  bool writeStatus() {
    std::lock_guard<std::mutex> g(_mutex);
    return _writeStatus;
  }

 private:
  void startThreadLocked(const std::shared_ptr<State>& self) {
    if (_thread.joinable()) return;
    if (_interrupt != nullptr) platform::SpoolerInterruptDelete(_interrupt);
    _interrupt = platform::SpoolerInterruptNew();
    _stopping = false;
    _threadEnded = false;
    _listener = _owner;
    _thread = std::thread(&State::Run, self);
  }

  // The driver's thread ------------------------------------------------------

  void run() {
    std::unique_lock<std::mutex> g(_mutex);
    for (;;) {
      _wake.wait(g, [this] { return _stopping || _openWanted || _jobWanted; });
      if (_stopping) break;
      if (_openWanted) {
        _openWanted = false;
        g.unlock();
        bool ok = openPrinter(nullptr);
        if (ok && _openCloseAtPrinting) closePrinter();
        g.lock();
        if (_stopping) break;
        // A newer open request wins: its outcome is the one announced.
        if (_openWanted) continue;
        _opened = ok;
        _held = _printer != nullptr;
        _opening = false;
        if (_listener != nullptr) _listener->onStatusChange();
      } else {
        _jobWanted = false;
        _jobRunning = true;
        SmartBuffer data(_jobData);
        const std::string title = _jobTitle;
        const size_t length = _jobLength;
        g.unlock();
        bool ok = printJob(data, length, title);
        g.lock();
        _jobRunning = false;
        _writeStatus = ok;
        if (_stopping) break;
        if (_listener != nullptr) _listener->onWriteComplete();
        if (ok) TVK_INFO("Job \"" << title << "\" posted successfully.");
      }
    }
    g.unlock();
    closePrinter();
    g.lock();
    _held = false;
    _opened = _openCloseAtPrinting && _opened;
    _opening = false;
    _threadEnded = true;
    _wake.notify_all();
  }

  // False when the driver is stopping.
  bool sleepBeforeRetry() {
    std::unique_lock<std::mutex> g(_mutex);
    return !_wake.wait_for(g, kOpenRetryDelay, [this] { return _stopping; });
  }

  bool stopping() {
    std::lock_guard<std::mutex> g(_mutex);
    return _stopping;
  }

  // Opens the printer with the configured retries; on failure *lastError
  // holds the last spooler error (when there was one).
  bool openPrinter(platform::SpoolerError* lastError) {
    if (!_hasPort) {
      TVK_ERROR(kTVKErrors_DriverLayer, "No device or no physical port has been configured");
      return false;
    }
    TVK_DEBUG("Opening spooler " << _portName);
    uint32_t retriesLeft = _retries;
    const platform::SpoolerAccess_t access = AccessOf(_openRights);

    // A handle still held from an earlier open would otherwise be lost with
    // its connection.
    closePrinter();
    try {
      for (;;) {
        platform::SpoolerError error;
        if (platform::SpoolerOpenPrinter(_portName, access, &_printer, &error, _interrupt)) {
          TVK_DEBUG("Spooler " << _portName << " Opened");
          return true;
        }
        if (lastError != nullptr) *lastError = error;
        if (error.kind == platform::kSpoolerErrorInterrupted && stopping()) return false;
        if (error.kind != platform::kSpoolerErrorInvalidPrinterName && retriesLeft > 0) {
          --retriesLeft;
          TVK_WARNING("Error while opening " << _portName << ": " << ErrorText(error)
                                             << "- Try to re-open in  1 sec");
          if (!sleepBeforeRetry()) return false;
          continue;
        }
        TVK_ERROR(kTVKErrors_DriverLayer, "Error while opening " << _portName << ": " << ErrorText(error));
        return false;
      }
    } catch (...) {
      TVK_ERROR(kTVKErrors_DriverLayer, "Unexpected error when opening spooler on " << _portName);
      return false;
    }
  }

  void closePrinter() {
    if (_printer == nullptr) return;
    platform::SpoolerError error;
    if (!platform::SpoolerClosePrinter(_printer, &error)) {
      TVK_ERROR(kTVKErrors_DriverLayer, "Error while closing " << _portName << ": " << ErrorText(error));
    }
    _printer = nullptr;
  }

  // One job, start to end; the outcome.
  bool printJob(const SmartBuffer& jobData, size_t jobLength, const std::string& jobTitle) {
    const std::string& name = _portName;
    if (_openCloseAtPrinting) {
      platform::SpoolerError error;
      if (!openPrinter(&error)) {
        TVK_ERROR(kTVKErrors_DriverLayer,
                  "Error while opening spooler on " << name << ": " << ErrorText(error));
        return false;
      }
    }

    size_t bytesWritten = 0;
    bool status = true;
    TVK_INFO("Posting Spooler job: \"" << jobTitle << "\"");
    platform::SpoolerError error;

    try {
      int spoolerJobId = 0;
      if (!platform::SpoolerStartDocument(_printer, jobTitle, &spoolerJobId, &error)) {
        TVK_ERROR(kTVKErrors_DriverLayer,
                  "Error while starting job on " << name << ": " << ErrorText(error));
        status = false;
      }
    } catch (...) {
      TVK_ERROR(kTVKErrors_DriverLayer, "Unexpected error while starting job on " << name);
      status = false;
    }

    if (status) {
      try {
        if (!platform::SpoolerStartPage(_printer, &error)) {
          TVK_ERROR(kTVKErrors_DriverLayer,
                    "Error while starting page on " << name << ": " << ErrorText(error));
          platform::SpoolerError ignored;
          platform::SpoolerEndDocument(_printer, &ignored);
          status = false;
        }
      } catch (...) {
        TVK_ERROR(kTVKErrors_DriverLayer, "Unexpected error while starting page on " << name);
        status = false;
      }
    }

    if (_appendFormFeed) {
      TVK_DEBUG("PTR02537780 - Appending Form Feed byte 0x0C at the end of the document before "
                "sending to spooler printer "
                << name);
    }

    if (status) {
      try {
        if (!platform::SpoolerWrite(_printer, jobData.getData(), jobData.getLength(), &bytesWritten,
                                    &error)) {
          TVK_ERROR(kTVKErrors_DriverLayer,
                    "Error while writing job on " << name << ": " << ErrorText(error));
          platform::SpoolerError ignored;
          platform::SpoolerEndPage(_printer, &ignored);
          platform::SpoolerEndDocument(_printer, &ignored);
          status = false;
        }
      } catch (...) {
        TVK_ERROR(kTVKErrors_DriverLayer, "Unexpected error while writing job on " << name);
        status = false;
      }
    }

    if (status) {
      try {
        if (!platform::SpoolerEndPage(_printer, &error)) {
          TVK_ERROR(kTVKErrors_DriverLayer,
                    "Error while ending page on " << name << ": " << ErrorText(error));
          platform::SpoolerError ignored;
          platform::SpoolerEndDocument(_printer, &ignored);
          status = false;
        }
      } catch (...) {
        TVK_ERROR(kTVKErrors_DriverLayer, "Unexpected error while ending page on " << name);
        status = false;
      }
    }

    if (status) {
      try {
        if (!platform::SpoolerEndDocument(_printer, &error)) {
          TVK_ERROR(kTVKErrors_DriverLayer,
                    "Error while ending job on " << name << ": " << ErrorText(error));
          status = false;
        }
      } catch (...) {
        TVK_ERROR(kTVKErrors_DriverLayer, "Unexpected error while ending job on " << name);
        status = false;
      }
    }

    if (status && bytesWritten != jobLength) {
      TVK_ERROR(kTVKErrors_DriverLayer, "Error on " << name << ": the document could not be written totally ("
                                                    << bytesWritten << " / " << jobLength << " bytes)");
      status = false;
    }

    if (_openCloseAtPrinting) closePrinter();
    return status;
  }

  std::mutex _mutex;  // guards every field below but _printer
  std::condition_variable _wake;
  DeviceListenerInterface* const _owner;
  // _owner while the thread runs, null from close() on: no call after it.
  DeviceListenerInterface* _listener;
  const bool _hasPort;
  const std::string _portName;
  bool _openCloseAtPrinting;
  SpoolerPort::SpoolerRights_t _openRights;
  uint32_t _retries;
  bool _appendFormFeed;

  std::thread _thread;
  bool _threadEnded = false;
  bool _stopping = false;
  platform::SpoolerInterrupt* _interrupt = nullptr;

  bool _openWanted = false;
  bool _opening = false;  // an open is wanted or under way
  bool _opened = false;   // outcome of the last open
  bool _held = false;     // a printer handle is held
  bool _jobWanted = false;
  bool _jobRunning = false;
  bool _writeStatus = false;
  SmartBuffer _jobData;
  // The wanted length: a failed allocation leaves the copy short, and the
  // job then reports the document as not written totally.
  size_t _jobLength = 0;
  std::string _jobTitle;

  platform::SpoolerPrinter* _printer = nullptr;  // the driver's thread only
};

DeviceSpoolerDriver::DeviceSpoolerDriver(const Device* device, DeviceListenerInterface* listener)
    : DeviceDriverInterface(device, listener), _state(std::make_shared<State>(device, listener)) {}

DeviceSpoolerDriver::~DeviceSpoolerDriver() {
  // The owner calls close() first; this only makes sure no thread is left
  // pointing at the listener.
  _state->stop();
}

std::string DeviceSpoolerDriver::BuildJobName(const toolbox::OString& jobId,
                                              const toolbox::OString& jobName) {
  std::string name = "TARVIK print job";
  if (!jobId.isEmpty()) name += " #" + jobId.str();
  if (!jobName.isEmpty()) name += " : " + jobName.str();
  return name;
}

std::string DeviceSpoolerDriver::ErrorText(const platform::SpoolerError& error) {
  return "[WIN32 ERROR # " + std::to_string(error.code) + "]" + error.text;
}

bool DeviceSpoolerDriver::open() {
  if (!_state->hasPort()) {
    TVK_ERROR(kTVKErrors_DriverLayer, "No device or no physical port has been configured");
    return false;
  }
  _state->requestOpen(_state);
  return true;
}

void DeviceSpoolerDriver::close() {
  if (_state->stop()) return;
  TVK_WARNING("Spooler " << _state->portName()
                         << " did not answer in time: its last call is abandoned and its job cancelled");
  // The abandoned thread keeps the old state to itself; a later open or
  // write starts afresh.
  _state = std::make_shared<State>(_device, _listener);
}

DeviceListenerInterface::PhysicalStatus_t DeviceSpoolerDriver::getDeviceStatus() { return _state->status(); }

bool DeviceSpoolerDriver::write(const SmartBuffer& data, uint32_t /*timeout*/, const toolbox::OString& jobId,
                                const toolbox::OString& jobName, Properties& /*properties*/) {
  // The job's own copy of the client's bytes, keeping their sensitivity.
  const bool appendFormFeed = _state->appendFormFeed();
  SmartBuffer jobData;
  if (appendFormFeed) {
    jobData.copy(data.getData(), data.getLength(), data.getLength() + 1);
    if (jobData.getData() != nullptr && jobData.getLength() == data.getLength() + 1) {
      jobData.getData()[data.getLength()] = static_cast<char>(SpoolerPort::FORM_FEED_BYTE_VALUE);
    }
  } else {
    jobData.copy(data.getData(), data.getLength());
  }
  jobData.setSensitiveData(data.isSensitiveData());
  const size_t length = data.getLength() + (appendFormFeed ? 1 : 0);
  return _state->requestJob(_state, jobData, length, BuildJobName(jobId, jobName));
}

bool DeviceSpoolerDriver::getWriteStatus() { return _state->writeStatus(); }

SmartBuffer DeviceSpoolerDriver::read() { return SmartBuffer(); }

bool DeviceSpoolerDriver::acquireWriteMutex() { return true; }

void DeviceSpoolerDriver::releaseWriteMutex() {}

}  // namespace TVK
