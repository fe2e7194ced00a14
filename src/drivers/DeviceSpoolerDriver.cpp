#include "DeviceSpoolerDriver.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "TVK/Device.h"
#include "TVK/Log.h"
#include "platform/Spooler.h"
#include "toolbox/ThreadMutex.h"

namespace TVK {

namespace {

typedef std::chrono::steady_clock Clock;

const std::chrono::milliseconds kOpenRetryDelay(1000);
// How long close() waits for the driver's thread before abandoning it. Its
// spooler calls are cut short at once, so this only runs out when a call
// does not notice (name resolution, say).
const std::chrono::milliseconds kCloseWait(1500);
// A printer that could not be opened is tried again in the background, one
// attempt at a time: this long after the failure, then twice as long after
// each failed attempt, up to kLongestReopenDelay. An attempt on a server
// that is down costs one refused connection.
const std::chrono::milliseconds kFirstReopenDelay(1000);
const std::chrono::milliseconds kLongestReopenDelay(8000);
// How often an idle printer that is online asks the spooler whether it is
// still there (one short request), so that its status follows a server that
// has gone away before the next print finds out.
const std::chrono::milliseconds kCheckInterval(5000);

platform::SpoolerAccess_t AccessOf(SpoolerPort::SpoolerRights_t rights) {
  switch (rights) {
    case SpoolerPort::RIGHTS_ADMIN: return platform::kSpoolerAccessAdminister;
    case SpoolerPort::RIGHTS_USE: return platform::kSpoolerAccessUse;
    case SpoolerPort::RIGHTS_ALL: return platform::kSpoolerAccessAll;
    // RIGHTS_NONE, the driver's initial value, ends up here and asks for the default access.
    default: return platform::kSpoolerAccessDefault;
  }
}

const SpoolerPort* SpoolerPortOf(const Device* device) {
  if (device == nullptr) return nullptr;
  const PhysicalPort* port = device->getPhysicalPort();
  if (port == nullptr || port->getType() != PhysicalPort::SPOOLER_PORT) return nullptr;
  return static_cast<const SpoolerPort*>(port);
}

// Failures after which the printer no longer counts as there: the server
// cannot be reached, or made no progress for the guard's time, or no longer
// knows the printer. A queue that only refuses jobs is still there.
bool MeansGone(const platform::SpoolerError& error) {
  return error.kind == platform::kSpoolerErrorServerUnreachable ||
         error.kind == platform::kSpoolerErrorInvalidPrinterName ||
         error.kind == platform::kSpoolerErrorInterrupted;
}

}  // namespace

// Settings are copied at construction: an abandoned thread may outlive the
// device record.
//
// Threads: core threads call the public operations, which take _mutex only
// for a moment. The driver's thread does everything that waits on the
// spooler, with _mutex released; it takes _mutex between spooler calls and
// makes its listener calls with it held, so stop() knows that none comes
// after it has returned. _printer belongs to the driver's thread alone.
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
  bool appendFormFeed() const { return _appendFormFeed; }
  const std::string& portName() const { return _portName; }

  // Core threads -------------------------------------------------------------

  void requestOpen(const std::shared_ptr<State>& self) TVK_EXCLUDES(_mutex) {
    toolbox::MutexLock g(_mutex);
    _openWanted = true;
    _opening = true;
    startThreadLocked(self);
    _wake.notify_all();
  }

  // `length` is the wanted length of the job's bytes.
  bool requestJob(const std::shared_ptr<State>& self, SmartBuffer& jobData, size_t length,
                  const std::string& title) TVK_EXCLUDES(_mutex) {
    toolbox::MutexLock g(_mutex);
    // A job the core gave up may still be winding down: the next one waits
    // for it on the driver's thread.
    if (_opening || _jobWanted || (_jobRunning && !_jobAbandoned)) return false;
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
  bool stop() TVK_EXCLUDES(_mutex) {
    std::thread thread;
    bool ended = true;
    {
      toolbox::MutexLock g(_mutex);
      _listener = nullptr;
      if (!_thread.joinable()) return true;
      _stopping = true;
      if (_interrupt != nullptr) platform::SpoolerInterruptRaise(_interrupt);
      _wake.notify_all();
      const Clock::time_point end = Clock::now() + kCloseWait;
      while (!_threadEnded && Clock::now() < end) _wake.wait_until(_mutex, end);
      ended = _threadEnded;
      thread = std::move(_thread);
    }
    if (ended) {
      thread.join();
    } else {
      thread.detach();
    }
    return ended;
  }

  DeviceListenerInterface::PhysicalStatus_t status() TVK_EXCLUDES(_mutex) {
    toolbox::MutexLock g(_mutex);
    if (_opening || !_online) return DeviceListenerInterface::DISCONNECTED;
    return DeviceListenerInterface::ONLINE;
  }

  bool writeStatus() TVK_EXCLUDES(_mutex) {
    toolbox::MutexLock g(_mutex);
    return _writeStatus;
  }

  bool lastOutcomeUnknown() TVK_EXCLUDES(_mutex) {
    toolbox::MutexLock g(_mutex);
    return _lastOutcomeUnknown;
  }

  // The core gives up the job it handed over last. A job not yet released
  // is withdrawn: the call under way is cut short and the job cancelled.
  DeviceDriverInterface::WriteWithdrawal_t cancelJob() TVK_EXCLUDES(_mutex) {
    toolbox::MutexLock g(_mutex);
    if (_jobWanted) {
      _jobWanted = false;
      _jobData = SmartBuffer();
      TVK_WARNING("Job \"" << _jobTitle << "\" withdrawn before it was sent: its response time-out ran out");
      return DeviceDriverInterface::kWriteWithdrawn;
    }
    if (!_jobRunning || _jobAbandoned) return DeviceDriverInterface::kWriteEnded;
    _jobAbandoned = true;
    if (_jobReleasing) return DeviceDriverInterface::kWriteOutcomeUnknown;
    _jobCancelled = true;
    if (_interrupt != nullptr) platform::SpoolerInterruptRaise(_interrupt);
    _wake.notify_all();
    return DeviceDriverInterface::kWriteWithdrawn;
  }

 private:
  void startThreadLocked(const std::shared_ptr<State>& self) TVK_REQUIRES(_mutex) {
    if (_thread.joinable()) return;
    if (_interrupt != nullptr) platform::SpoolerInterruptDelete(_interrupt);
    _interrupt = platform::SpoolerInterruptNew();
    _stopping = false;
    _threadEnded = false;
    _listener = _owner;
    _thread = std::thread(&State::Run, self);
  }

  // The driver's thread ------------------------------------------------------

  void run() TVK_EXCLUDES(_mutex) {
    _mutex.lock();
    for (;;) {
      waitForWorkLocked();
      if (_stopping) break;
      if (_openWanted) {
        openAsAskedLocked();
      } else if (_jobWanted) {
        runJobLocked();
      } else if (!_online) {
        reopenLocked();
      } else {
        checkLocked();
      }
    }
    _mutex.unlock();
    closePrinter();
    _mutex.lock();
    // A printer opened for each print keeps its status through close(), and
    // a job that starts the thread again carries on where this one stopped.
    _online = _openCloseAtPrinting && _online;
    _background = _openCloseAtPrinting && _background;
    _opening = false;
    _threadEnded = true;
    _wake.notify_all();
    _mutex.unlock();
  }

  // Returns when there is something to do: a stop, an open or a job asked
  // for, or the next background attempt or check due.
  void waitForWorkLocked() TVK_REQUIRES(_mutex) {
    for (;;) {
      if (_stopping || _openWanted || _jobWanted) return;
      if (!_background) {
        _wake.wait(_mutex);
        continue;
      }
      const Clock::time_point due = _online ? _nextCheck : _nextReopen;
      if (Clock::now() >= due) return;
      _wake.wait_until(_mutex, due);
    }
  }

  // The open the core asked for, with the configured retries.
  void openAsAskedLocked() TVK_REQUIRES(_mutex) {
    _openWanted = false;
    _mutex.unlock();
    bool ok = openPrinter(true);
    if (ok && _openCloseAtPrinting) closePrinter();
    _mutex.lock();
    if (_stopping) return;
    // A newer open request wins: its outcome is the one announced.
    if (_openWanted) return;
    _opening = false;
    _background = true;
    _online = ok;
    if (ok) {
      _nextCheck = Clock::now() + kCheckInterval;
    } else {
      TVK_WARNING("Spooler " << _portName << " is not available: trying to open it again in the background");
      scheduleReopenLocked(kFirstReopenDelay);
    }
    if (_listener != nullptr) _listener->onStatusChange();
  }

  // One quiet attempt to open a printer that is not available.
  void reopenLocked() TVK_REQUIRES(_mutex) {
    _mutex.unlock();
    bool ok = openPrinter(false);
    if (ok && _openCloseAtPrinting) closePrinter();
    _mutex.lock();
    if (_stopping || _openWanted) return;
    if (!ok) {
      scheduleReopenLocked(std::min(kLongestReopenDelay, _reopenDelay * 2));
      return;
    }
    _nextCheck = Clock::now() + kCheckInterval;
    becameAvailableLocked();
  }

  void becameAvailableLocked() TVK_REQUIRES(_mutex) {
    _online = true;
    TVK_INFO("Spooler " << _portName << " is available again");
    if (_listener != nullptr) _listener->onStatusChange();
  }

  // Whether an idle printer that is online is still there.
  void checkLocked() TVK_REQUIRES(_mutex) {
    _mutex.unlock();
    platform::SpoolerError error;
    bool there;
    if (_openCloseAtPrinting) {
      there = openPrinter(false, &error);
      closePrinter();
    } else {
      there = _printer != nullptr && platform::SpoolerCheckPrinter(_printer, &error);
    }
    const bool gone = !there && MeansGone(error);
    if (gone) closePrinter();
    _mutex.lock();
    if (_stopping || _openWanted) return;
    if (gone) {
      goneLocked(error);
    } else {
      _nextCheck = Clock::now() + kCheckInterval;
    }
  }

  void runJobLocked() TVK_REQUIRES(_mutex) {
    _jobWanted = false;
    _jobRunning = true;
    _jobAbandoned = false;
    _jobCancelled = false;
    _jobReleasing = false;
    SmartBuffer data(_jobData);
    const std::string title = _jobTitle;
    const size_t length = _jobLength;
    _mutex.unlock();
    platform::SpoolerError failure;
    const JobOutcome_t outcome = printJob(data, length, title, &failure);
    const bool ok = outcome == kJobPrinted;
    const bool gone = outcome == kJobFailed && MeansGone(failure);
    if (gone) closePrinter();
    _mutex.lock();
    _jobRunning = false;
    const bool abandoned = _jobAbandoned;
    // The handle serves the next job: the withdrawn one's call was cut short.
    if (_jobCancelled && !_stopping) platform::SpoolerInterruptClear(_interrupt);
    _jobCancelled = false;
    _jobReleasing = false;
    if (_stopping) return;
    if (ok) TVK_INFO("Job \"" << title << "\" posted successfully.");
    // A job the core gave up is not announced: its client has its answer.
    if (!abandoned) {
      _writeStatus = ok;
      _lastOutcomeUnknown = outcome == kJobOutcomeUnknown;
      if (_listener != nullptr) _listener->onWriteComplete();
    }
    if (outcome == kJobWithdrawn) return;
    if (gone) {
      if (_online) goneLocked(failure);
      return;
    }
    // The job has just shown that the printer is there.
    _nextCheck = Clock::now() + kCheckInterval;
    if (ok && !_online && _background && (_openCloseAtPrinting || _printer != nullptr)) becameAvailableLocked();
  }

  void goneLocked(const platform::SpoolerError& error) TVK_REQUIRES(_mutex) {
    _online = false;
    TVK_WARNING("Spooler " << _portName << " is no longer available: " << ErrorText(error)
                           << " - trying to open it again in the background");
    scheduleReopenLocked(kFirstReopenDelay);
    if (_listener != nullptr) _listener->onStatusChange();
  }

  void scheduleReopenLocked(std::chrono::milliseconds delay) TVK_REQUIRES(_mutex) {
    _reopenDelay = delay;
    _nextReopen = Clock::now() + delay;
  }

  // False when the driver is stopping or the job withdrawn.
  bool sleepBeforeRetry() TVK_EXCLUDES(_mutex) {
    toolbox::MutexLock g(_mutex);
    const Clock::time_point end = Clock::now() + kOpenRetryDelay;
    while (!_stopping && !_jobCancelled && Clock::now() < end) _wake.wait_until(_mutex, end);
    return !_stopping && !_jobCancelled;
  }

  // The calls of the thread are being cut short: a stop, or the core's
  // cancel of the job.
  bool cutShort() TVK_EXCLUDES(_mutex) {
    toolbox::MutexLock g(_mutex);
    return _stopping || _jobCancelled;
  }

  bool jobCancelled() TVK_EXCLUDES(_mutex) {
    toolbox::MutexLock g(_mutex);
    return _jobCancelled;
  }

  // The point of no return of a job: false when it was withdrawn first.
  bool beginRelease() TVK_EXCLUDES(_mutex) {
    toolbox::MutexLock g(_mutex);
    if (_jobCancelled) return false;
    _jobReleasing = true;
    return true;
  }

  // Opens the printer: as configured (logged, with the configured retries)
  // or, for an attempt in the background or a check, once and without a
  // word. On failure *lastError holds the last spooler error (when there was
  // one).
  bool openPrinter(bool asConfigured, platform::SpoolerError* lastError = nullptr) TVK_EXCLUDES(_mutex) {
    if (!_hasPort) {
      if (asConfigured) TVK_ERROR(kTVKErrors_DriverLayer, "No device or no physical port has been configured");
      return false;
    }
    if (asConfigured) TVK_DEBUG("Opening spooler " << _portName);
    uint32_t retriesLeft = asConfigured ? _retries : 0;
    const platform::SpoolerAccess_t access = AccessOf(_openRights);

    // A handle still held from an earlier open would otherwise be lost with
    // its connection.
    closePrinter();
    try {
      for (;;) {
        platform::SpoolerError error;
        if (platform::SpoolerOpenPrinter(_portName, access, &_printer, &error, _interrupt)) {
          if (asConfigured) TVK_DEBUG("Spooler " << _portName << " Opened");
          return true;
        }
        if (lastError != nullptr) *lastError = error;
        if (!asConfigured) return false;
        if (error.kind == platform::kSpoolerErrorInterrupted && cutShort()) return false;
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
      if (asConfigured) TVK_ERROR(kTVKErrors_DriverLayer, "Unexpected error when opening spooler on " << _portName);
      return false;
    }
  }

  void closePrinter() TVK_EXCLUDES(_mutex) {
    if (_printer == nullptr) return;
    platform::SpoolerError error;
    if (!platform::SpoolerClosePrinter(_printer, &error)) {
      TVK_ERROR(kTVKErrors_DriverLayer, "Error while closing " << _portName << ": " << ErrorText(error));
    }
    _printer = nullptr;
  }

  enum JobOutcome_t {
    kJobPrinted,         // released to print
    kJobFailed,          // it will not print
    kJobWithdrawn,       // the core gave it up before its release: it will not print
    kJobOutcomeUnknown   // its release went unanswered: it may print
  };

  // One job, start to end. *failure gets the error of the step that failed.
  // Until its release the spooler holds the job, so a job withdrawn or
  // failed before it never prints.
  JobOutcome_t printJob(const SmartBuffer& jobData, size_t jobLength, const std::string& jobTitle,
                        platform::SpoolerError* failure) TVK_EXCLUDES(_mutex) {
    const std::string& name = _portName;
    platform::SpoolerError& error = *failure;
    if (_openCloseAtPrinting) {
      if (!openPrinter(true, &error)) {
        if (jobCancelled()) return withdrawJob(jobTitle);
        TVK_ERROR(kTVKErrors_DriverLayer,
                  "Error while opening spooler on " << name << ": " << ErrorText(error));
        return kJobFailed;
      }
    }

    size_t bytesWritten = 0;
    bool status = true;
    bool unknown = false;
    TVK_INFO("Posting Spooler job: \"" << jobTitle << "\"");

    try {
      int spoolerJobId = 0;
      if (!platform::SpoolerStartDocument(_printer, jobTitle, &spoolerJobId, &error)) {
        if (jobCancelled()) return withdrawJob(jobTitle);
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
          if (jobCancelled()) return withdrawJob(jobTitle);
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
          if (jobCancelled()) return withdrawJob(jobTitle);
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
          if (jobCancelled()) return withdrawJob(jobTitle);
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

    // Checked before the release, so that a short document is withdrawn
    // rather than printed.
    if (status && bytesWritten != jobLength) {
      TVK_ERROR(kTVKErrors_DriverLayer, "Error on " << name << ": the document could not be written totally ("
                                                    << bytesWritten << " / " << jobLength << " bytes)");
      platform::SpoolerError ignored;
      platform::SpoolerAbortDocument(_printer, &ignored);
      status = false;
    }

    if (status) {
      if (!beginRelease()) return withdrawJob(jobTitle);
      try {
        if (!platform::SpoolerEndDocument(_printer, &error)) {
          TVK_ERROR(kTVKErrors_DriverLayer,
                    "Error while ending job on " << name << ": " << ErrorText(error));
          unknown = error.kind == platform::kSpoolerErrorOutcomeUnknown;
          status = false;
        }
      } catch (...) {
        TVK_ERROR(kTVKErrors_DriverLayer, "Unexpected error while ending job on " << name);
        unknown = true;
        status = false;
      }
    }

    if (_openCloseAtPrinting) closePrinter();
    if (status) return kJobPrinted;
    return unknown ? kJobOutcomeUnknown : kJobFailed;
  }

  // The job the core gave up, at whatever step it was cut short: cancelled,
  // now or once the server answers again.
  JobOutcome_t withdrawJob(const std::string& jobTitle) TVK_EXCLUDES(_mutex) {
    platform::SpoolerError ignored;
    if (_printer != nullptr) platform::SpoolerAbortDocument(_printer, &ignored);
    if (_openCloseAtPrinting) closePrinter();
    TVK_WARNING("Job \"" << jobTitle << "\" withdrawn before it could print: its response time-out ran out");
    return kJobWithdrawn;
  }

  toolbox::Mutex _mutex;
  std::condition_variable_any _wake;
  DeviceListenerInterface* const _owner;
  // _owner while the thread runs, null from close() on: no call after it.
  DeviceListenerInterface* _listener TVK_GUARDED_BY(_mutex);
  const bool _hasPort;
  const std::string _portName;
  bool _openCloseAtPrinting;
  SpoolerPort::SpoolerRights_t _openRights;
  uint32_t _retries;
  bool _appendFormFeed;

  std::thread _thread TVK_GUARDED_BY(_mutex);
  bool _threadEnded TVK_GUARDED_BY(_mutex) = false;
  bool _stopping TVK_GUARDED_BY(_mutex) = false;
  // Replaced only while no thread runs; raised from stop().
  platform::SpoolerInterrupt* _interrupt = nullptr;

  bool _openWanted TVK_GUARDED_BY(_mutex) = false;
  bool _opening TVK_GUARDED_BY(_mutex) = false;  // an open is wanted or under way
  // The printer is there: opened (and held, when kept open), and not found
  // gone since.
  bool _online TVK_GUARDED_BY(_mutex) = false;
  // The core's open has ended: from now on the thread tries a printer that
  // is not there again, and checks one that is.
  bool _background TVK_GUARDED_BY(_mutex) = false;
  Clock::time_point _nextReopen TVK_GUARDED_BY(_mutex);
  std::chrono::milliseconds _reopenDelay TVK_GUARDED_BY(_mutex) = kFirstReopenDelay;
  Clock::time_point _nextCheck TVK_GUARDED_BY(_mutex);

  bool _jobWanted TVK_GUARDED_BY(_mutex) = false;
  bool _jobRunning TVK_GUARDED_BY(_mutex) = false;
  // The core gave the running job up: nothing more of it is announced.
  bool _jobAbandoned TVK_GUARDED_BY(_mutex) = false;
  // ... before its release: it is being withdrawn, its calls cut short.
  bool _jobCancelled TVK_GUARDED_BY(_mutex) = false;
  // Its release has been sent: it can no longer be withdrawn.
  bool _jobReleasing TVK_GUARDED_BY(_mutex) = false;
  bool _writeStatus TVK_GUARDED_BY(_mutex) = false;
  bool _lastOutcomeUnknown TVK_GUARDED_BY(_mutex) = false;
  SmartBuffer _jobData TVK_GUARDED_BY(_mutex);
  // The wanted length: a failed allocation leaves the copy short, and the
  // job then reports the document as not written totally.
  size_t _jobLength TVK_GUARDED_BY(_mutex) = 0;
  std::string _jobTitle TVK_GUARDED_BY(_mutex);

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
  // Job id 42 with name Labels gives "TARVIK print job #42 : Labels"; the name alone gives "TARVIK
  // print job : Labels".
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

DeviceDriverInterface::WriteWithdrawal_t DeviceSpoolerDriver::withdrawWrite() { return _state->cancelJob(); }

bool DeviceSpoolerDriver::isLastWriteOutcomeUnknown() { return _state->lastOutcomeUnknown(); }

SmartBuffer DeviceSpoolerDriver::read() { return SmartBuffer(); }

bool DeviceSpoolerDriver::acquireWriteMutex() { return true; }

void DeviceSpoolerDriver::releaseWriteMutex() {}

}  // namespace TVK
