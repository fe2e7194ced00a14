#include "TVK/PeripheralManager.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "BackgroundCall.h"
#include "ClientSession.h"
#include "DeviceErrorLog.h"
#include "DeviceManager.h"
#include "StatusServer.h"
#include "platform/Platform.h"
#include "TcpClientHandler.h"
#include "TcpServer.h"
#include "TVK/Configuration.h"
#include "TVK/Device.h"
#include "TVK/DeviceDriverInterface.h"
#include "TVK/Log.h"
#include "TVK/LogSettings.h"
#include "TVK/ServiceHost.h"
#include "TVK/TracerGuard.h"
#include "toolbox/Exception.h"
#include "toolbox/StaticInit.h"

namespace TVK {

namespace {

// Module-wide objects, built in this order when the library loads and
// destroyed in reverse order when it unloads.
toolbox::StaticInit sToolboxInit;
TracerGuard sTracerGuard;

// The published instance. Exports copy the shared pointer under the mutex, so
// an instance that StartPeripheralManager drops stays alive until the last
// export using it returns.
std::mutex sCreateLock;
std::mutex sPublishLock;
PeripheralManager::Reference sInstance;

std::atomic<unsigned long long> sWorkerRounds(0);

// How long the stop waits, from the end of the reactor loop, for the worker
// and for the devices and the drivers layer to close. What has not ended by
// then is abandoned (see BackgroundCall.h), so that a stop takes less than
// 2 s whatever a driver or SDK call does. Longer than the spooler driver's
// own bound on a close (1.5 s), so that a slow print server is not given up
// on twice.
const std::chrono::milliseconds kStopBudget(1700);

// Device managers whose driver calls were abandoned: a call that returns at
// last still finds its manager, and what is kept on purpose stays held.
void KeepAbandoned(DeviceManager* manager) {
  static std::mutex lock;
  static std::vector<DeviceManager*>* const kept = new std::vector<DeviceManager*>();
  std::lock_guard<std::mutex> g(lock);
  kept->push_back(manager);
}

// The host's start callback (ServiceHost.h).
std::mutex sCallbackLock;
TarvikStartCallback sStartCallback = nullptr;
void* sStartContext = nullptr;

// Keeps the error lines logged while the service starts, so that the host
// can say why a start failed without reading the log file.
class StartErrors : public tracer::TraceHandler {
 public:
  StartErrors() {
    tracer::TraceMgr* manager = tracer::TraceMgr::CreateSingleton(true);
    tracer::Filter filter;
    filter.set(kLogGroup, kLogError);
    manager->registerHandler(this, filter);
  }
  ~StartErrors() override { detach(); }
  void detach() {
    if (_attached) tracer::TraceMgr::GetSingleton()->shutdownHandler(this, 8, 11, 0);
    _attached = false;
  }
  // Called inside the logging call, so that every error is kept by the time
  // the start is reported.
  bool synchronous() const override { return true; }
  void write(const tracer::TraceRecord& record) override {
    std::lock_guard<std::mutex> g(_lock);
    if (_errors.size() < kKept)
      _errors.push_back(Error{record.errorName ? record.errorName : "", record.text});
  }
  // The first error of the layer that failed: for a refused configuration
  // the first line naming the file (with the line and column), for the TCP
  // port the communication layer's; else the first error of all. Device
  // errors logged meanwhile (a printer that is off) are not the reason.
  std::string reason(int outcome) {
    std::lock_guard<std::mutex> g(_lock);
    for (const Error& e : _errors) {
      if (outcome == kTarvikConfigurationRefused && e.text.compare(0, 18, "Configuration file") == 0) return e.text;
      if (outcome == kTarvikTcpPortFailed && e.category == "kTVKErrors_ComLayer") return e.text;
    }
    // Devices open in the background: their errors may come after the
    // service's own, which are the reason.
    for (auto it = _errors.rbegin(); it != _errors.rend(); ++it)
      if (outcome == kTarvikStartFailed && it->category == "kTVKErrors_CoreLayer") return it->text;
    return _errors.empty() ? std::string() : _errors.back().text;
  }

 private:
  struct Error {
    std::string category;
    std::string text;
  };
  static const size_t kKept = 64;
  std::mutex _lock;
  std::vector<Error> _errors;
  bool _attached = true;
};

// What a configuration load says on the loading thread: its errors, and
// each device's settings as printSettings logs them while the device is
// added (only the first device of a name counts, as for lookups). A reload
// compares the settings to tell a changed device from one left alone, and
// refuses a file with any error, as the configuration check does.
class LoadCapture : public tracer::TraceHandler {
 public:
  LoadCapture() : _thread(platform::CurrentThreadId()) {
    tracer::Filter filter;
    filter.set(kLogGroup, kLogError);
    filter.set(kLogGroup, kLogInfo);
    tracer::TraceMgr::CreateSingleton(true)->registerHandler(this, filter);
  }
  ~LoadCapture() override { tracer::TraceMgr::GetSingleton()->shutdownHandler(this, 8, 11, 0); }
  bool synchronous() const override { return true; }
  void write(const tracer::TraceRecord& record) override {
    if (record.thread != _thread || record.group != kLogGroup) return;
    std::lock_guard<std::mutex> g(_mutex);
    const std::string& text = record.text;
    if (record.level == kLogError) {
      if (_errors++ == 0) _firstError = text;
      return;
    }
    static const std::string kHeader = "Settings of ";
    if (text.compare(0, kHeader.size(), kHeader) == 0 && text.size() > kHeader.size() + 1 && text.back() == ':') {
      _current = text.substr(kHeader.size(), text.size() - kHeader.size() - 1);
      _counting = _settings.count(_current) == 0;
      if (_counting) _settings[_current] = text + "\n";
      return;
    }
    // The settings and the headers of the port's and the protocol's.
    if (!_current.empty() && !text.empty() && (text[0] == '\t' || text.back() == ':')) {
      if (_counting) _settings[_current] += text + "\n";
    } else {
      _current.clear();
    }
  }
  int errors() {
    std::lock_guard<std::mutex> g(_mutex);
    return _errors;
  }
  std::string firstError() {
    std::lock_guard<std::mutex> g(_mutex);
    return _firstError;
  }
  std::map<std::string, std::string> settings() {
    std::lock_guard<std::mutex> g(_mutex);
    return _settings;
  }

 private:
  const uint64_t _thread;
  std::mutex _mutex;
  int _errors = 0;
  std::string _firstError;
  std::map<std::string, std::string> _settings;
  std::string _current;
  bool _counting = false;
};

void ReportStart(PeripheralManager* instance, StartErrors& errors) {
  TarvikStartCallback callback;
  void* context;
  {
    std::lock_guard<std::mutex> g(sCallbackLock);
    callback = sStartCallback;
    context = sStartContext;
  }
  if (callback == nullptr) return;
  const bool initialized = instance->isInitialized();
  // A stop may already have come (kStopRequested): the start still succeeded.
  const bool started = initialized && instance->getRunState() != PeripheralManager::kStopped;
  int outcome = kTarvikStarted;
  if (!initialized) {
    outcome = kTarvikConfigurationRefused;
  } else if (!started) {
    outcome = instance->getStartFailure() == PeripheralManager::kTcpServerFailed ? kTarvikTcpPortFailed
                                                                               : kTarvikStartFailed;
  }
  const std::string file = Configuration::GetSingleton()->getConfFileName().str();
  const std::string address = started ? instance->getListenAddress() : std::string();
  const std::string log = LogSettings::logFilePath().str();
  const std::string reason = started ? std::string() : errors.reason(outcome);
  TarvikStartReport report;
  report.outcome = outcome;
  report.configurationFile = file.c_str();
  report.listenAddress = address.c_str();
  report.tcpPort = started ? instance->getTcpPort() : 0;
  report.deviceCount = started ? static_cast<unsigned>(instance->getDeviceCount()) : 0;
  report.logFile = log.c_str();
  report.reason = reason.c_str();
  callback(&report, context);
}

}  // namespace

PeripheralManager::PeripheralManager()
    : _initState(kNotInitialized), _runState(kStopped), _workerThread(nullptr), _startFailure(kNoStartFailure),
      _statusServer(nullptr), _workerEnded(true) {}

PeripheralManager::~PeripheralManager() { _lock.remove(); }

PeripheralManager::Reference PeripheralManager::Acquire() {
  {
    std::lock_guard<std::mutex> g(sPublishLock);
    if (sInstance) return sInstance;
  }
  // Creation is serialised by its own mutex, so the publication lock is only
  // ever held for a pointer copy: sessions look the instance up while the
  // service holds its own lock in wait.
  std::lock_guard<std::mutex> create(sCreateLock);
  {
    std::lock_guard<std::mutex> g(sPublishLock);
    if (sInstance) return sInstance;
  }
  Reference instance(toolbox::Singleton<PeripheralManager>::Construct(), &PeripheralManager::Destroy);
  instance->init();
  std::lock_guard<std::mutex> g(sPublishLock);
  sInstance = instance;
  return instance;
}

void PeripheralManager::Release() {
  Reference dropped;
  {
    std::lock_guard<std::mutex> g(sPublishLock);
    dropped.swap(sInstance);
  }
  // `dropped` goes here, outside the lock: the destructor may run now or when
  // the last export holding a reference returns.
}

PeripheralManager* PeripheralManager::CreateSingleton() { return Acquire().get(); }
PeripheralManager* PeripheralManager::GetSingleton() { return Acquire().get(); }

void PeripheralManager::DeleteSingleton() {
  Reference instance = Acquire();
  instance->clean();
  Release();
}

void PeripheralManager::init() {
  toolbox::ThreadMutexGuard guard(_lock);
  if (_initState.load() != kNotInitialized) return;
  _initState = kInitializing;
  toolbox::Thread::Init();
  TVK_DEBUG("Initializing TARVIK...");

  Configuration::CreateSingleton();
  LoadCapture capture;
  const bool loaded = Configuration::GetSingleton()->load();
  _deviceSettings = capture.settings();
  if (!loaded) {
    _initState = kNotInitialized;
    TVK_ERROR(kTVKErrors_CoreLayer, "Bad configuration file.");
    return;
  }
  TcpClientHandler::InitLocalAddresses();
  DeviceDriverInterface::Init();
  _initState = kInitialized;
  TVK_DEBUG("TARVIK has been initialized successfully.");
}

void PeripheralManager::start() {
  toolbox::ThreadMutexGuard guard(_lock);
  if (_initState.load() != kInitialized || _runState.load() != kStopped) return;
  TVK_DEBUG("Starting TARVIK...");
  _runState = kStarting;
  _startFailure = kNoStartFailure;
  bool started = false;
  // Before the devices open: their first errors are the ones that say why.
  DeviceErrorLog::Start(*Configuration::GetSingleton());

  for (Device* device : Configuration::GetSingleton()->getDeviceList()) {
    if (device == nullptr) continue;
    DeviceManager* manager = new (std::nothrow) DeviceManager(device);
    if (manager == nullptr) {
      TVK_ERROR(kTVKErrors_CoreLayer, "Can not create a manager for " << *device);
      continue;
    }
    {
      std::lock_guard<std::mutex> g(_managersLock);
      _deviceManagers.push_back(manager);
    }
    if (device->sendInitCommand()) {
      Properties none;
      SmartBuffer ps("PS");
      manager->write(nullptr, ps, 2000, 2000, "", "", false, none);
    }
  }

  _tcpServer = TcpServer::Create(*Configuration::GetSingleton());
  if (!_tcpServer || !_tcpServer->start()) {
    TVK_ERROR(kTVKErrors_CoreLayer, "Can not start TCP server");
    _startFailure = kTcpServerFailed;
  } else {
    {
      std::lock_guard<std::mutex> g(_workerEndLock);
      _workerEnded = false;
    }
    int rc = toolbox::Thread::Create(&PeripheralManager::Run, this, _workerThread, 1, 0, 0);
    if (rc != 0) {
      std::lock_guard<std::mutex> g(_workerEndLock);
      _workerEnded = true;
    }
    if (rc != 0) {
      TVK_ERROR(kTVKErrors_CoreLayer,
                "Can not create core layer worker thread (error " << rc << ") " << platform::ErrorText(rc));
      _startFailure = kWorkerFailed;
      // The server already accepts and its reactor threads run: end them, or
      // they would go on serving sessions while the managers are destroyed.
      _tcpServer->stop();
      _tcpServer->join();
    } else {
      // The endpoint starts while the state still says starting, so that a
      // stop waits for it.
      startStatusServer();
      started = true;
      _runState = kStarted;
      TVK_DEBUG("TARVIK started.");
    }
  }

  // Decided by what this start did, not by the state: a stop may already
  // have moved it on, and the running worker must then be left to wait.
  if (started) {
    TVK_DEBUG("TARVIK has been started successfully.");
  } else {
    // Nothing will serve: release what was built so a later start begins clean.
    _tcpServer.reset();
    ClientSession::Cleanup();
    closeDeviceManagers(Clock::now() + kStopBudget);
    DeviceErrorLog::Stop();
    _runState = kStopped;
  }
}

void* PeripheralManager::Run(void* arg) {
  PeripheralManager* self = static_cast<PeripheralManager*>(arg);
  TVK_DEBUG("Core layer worker thread starting...");
  bool forward = true;
  while (true) {
    int state = self->_runState.load();
    if (state != kStarting && state != kStarted) break;
    // A copy: a reload may change the list meanwhile (and keeps what it
    // removes allocated).
    const std::vector<DeviceManager*> managers = self->managers();
    if (forward) {
      for (auto it = managers.begin(); it != managers.end(); ++it) (*it)->processPendingWork();
    } else {
      for (auto it = managers.rbegin(); it != managers.rend(); ++it) (*it)->processPendingWork();
    }
    forward = !forward;
    ++sWorkerRounds;
    DeviceManager::_coreCondition.wait(toolbox::TimeValue(0, 250000), false);
  }
  TVK_DEBUG("Core layer worker thread exited.");
  std::lock_guard<std::mutex> g(self->_workerEndLock);
  self->_workerEnded = true;
  self->_workerEnd.notify_all();
  return nullptr;
}

bool PeripheralManager::waitForWorker(Clock::time_point deadline) {
  std::unique_lock<std::mutex> g(_workerEndLock);
  return _workerEnd.wait_until(g, deadline, [this] { return _workerEnded; });
}

namespace {

// Closes the managers' drivers at once and waits for them until `deadline`.
// Returns the managers whose driver has closed; the others are abandoned
// with their driver and kept.
std::vector<DeviceManager*> CloseManagers(const std::vector<DeviceManager*>& managers,
                                          std::chrono::steady_clock::time_point deadline) {
  std::vector<DeviceManager*> closed;
  for (DeviceManager* manager : managers) manager->beginClose();
  for (DeviceManager* manager : managers) {
    if (manager->endClose(deadline)) {
      closed.push_back(manager);
      continue;
    }
    TVK_WARNING("[" << manager->getDevice()->getName()
                    << "] Its driver has not closed in time: it is abandoned, still running, with its library loaded");
    BackgroundCall::CountAbandoned();
    KeepAbandoned(manager);
  }
  return closed;
}

}  // namespace

void PeripheralManager::closeDeviceManagers(Clock::time_point deadline) {
  std::vector<DeviceManager*> all;
  {
    std::lock_guard<std::mutex> g(_managersLock);
    all.assign(_deviceManagers.begin(), _deviceManagers.end());
    _deviceManagers.clear();
  }
  for (DeviceManager* manager : CloseManagers(all, deadline)) delete manager;
}

void PeripheralManager::stop() {
  while (_runState.load() == kStarting) {
    TVK_DEBUG("Waiting for TARVIK to finish starting, before it can be stopped.");
    toolbox::Thread::Sleep(100);
  }
  int expected = kStarted;
  if (_runState.compare_exchange_strong(expected, kStopRequested)) {
    TVK_DEBUG("Stopping TARVIK...");
    // _tcpServer is only written under _lock by start, which has finished.
    if (_tcpServer) _tcpServer->stop();
    DeviceManager::_coreCondition.signal();
  }
}

void PeripheralManager::wait() {
  toolbox::ThreadMutexGuard guard(_lock);
  // A stop that came between start and wait has already closed the server:
  // the shutdown below must still run, or the worker thread, the reactor's
  // threads and the device managers would outlive the service.
  const int state = _runState.load();
  if (state != kStarted && state != kStopRequested) return;
  if (_tcpServer) {
    TVK_DEBUG("Waiting for TARVIK to stop...");
    _tcpServer->run();
    _tcpServer->join();
  }
  // Everything from here on gets the same bounded time.
  const Clock::time_point deadline = Clock::now() + kStopBudget;
  _stopDeadline = deadline;
  // The endpoint reads the device managers: it goes before they do.
  {
    std::lock_guard<std::mutex> g(_statusServerLock);
    delete _statusServer;
    _statusServer = nullptr;
  }
  if (!waitForWorker(deadline)) {
    // Stuck in a driver call, inside some manager and holding its lock: the
    // worker, every manager and every session it may reach stay as they are.
    TVK_WARNING("The core layer worker thread has not ended in time: it is abandoned with every device");
    std::lock_guard<std::mutex> g(_managersLock);
    BackgroundCall::CountAbandoned(1 + static_cast<unsigned>(_deviceManagers.size()));
    for (DeviceManager* manager : _deviceManagers) KeepAbandoned(manager);
    _deviceManagers.clear();
    DeviceErrorLog::Stop();
    _runState = kStopped;
    TVK_DEBUG("TARVIK is stopped.");
    return;
  }
  toolbox::Thread::Join(_workerThread);
  toolbox::Thread::Destroy(_workerThread);

  // Sessions still connected are released now, while the device managers they
  // refer to exist; the reactor and the worker no longer touch them. A
  // reload under way ends first (it began before the stop).
  std::lock_guard<std::mutex> noReload(_reloadLock);
  ClientSession::Cleanup();

  closeDeviceManagers(deadline);
  // Closed when their reload removed them; nothing reads them any more.
  for (DeviceManager* manager : _retiredManagers) delete manager;
  _retiredManagers.clear();
  DeviceErrorLog::Stop();
  _runState = kStopped;
  TVK_DEBUG("TARVIK is stopped.");
}

void PeripheralManager::clean() {
  toolbox::ThreadMutexGuard guard(_lock);
  if (_initState.load() != kInitialized) return;
  _initState = kCleaning;
  TVK_DEBUG("Cleaning TARVIK...");
  if (BackgroundCall::AbandonedCount() == 0) {
    ClientSession::Cleanup();
    // The drivers layer closes what the drivers left open (SDK handles
    // among them): that too may hang in an SDK.
    BackgroundCall cleanup;
    cleanup.start("Cleaning the drivers layer", [] { DeviceDriverInterface::Cleanup(); });
    const Clock::time_point deadline =
        _stopDeadline == Clock::time_point() ? Clock::now() + kStopBudget : _stopDeadline;
    if (!cleanup.waitUntil(deadline)) {
      TVK_WARNING("The drivers layer has not been cleaned in time: its cleanup is abandoned, still running");
      BackgroundCall::CountAbandoned();
    }
  }
  if (BackgroundCall::AbandonedCount() == 0) {
    Configuration::DeleteSingleton();
  } else {
    // Abandoned drivers still read their device records and may call into
    // the drivers layer: both stay until the process ends.
    TVK_WARNING(BackgroundCall::AbandonedCount()
                << " driver call(s) have not returned: the drivers layer and the configuration are kept");
  }
  toolbox::Thread::CleanUp();
  _initState = kNotInitialized;
  TVK_DEBUG("TARVIK has been cleaned successfully.");
}

void PeripheralManager::startStatusServer() {
  const std::string path = StatusServer::ConfiguredPath();
  if (path.empty()) {
    TVK_INFO("Status endpoint switched off (TARVIK_STATUS_SOCKET is empty)");
    return;
  }
  std::string group;
  platform::GetEnv("TARVIK_STATUS_GROUP", &group);
  std::lock_guard<std::mutex> g(_statusServerLock);
  _statusServer = new StatusServer(_deviceManagers, getTcpPort(), &_managersLock);
  if (!_statusServer->start(path, group)) {
    delete _statusServer;
    _statusServer = nullptr;
  }
}

unsigned short PeripheralManager::getTcpPort() const { return _tcpServer ? _tcpServer->getPort() : 0; }

std::string PeripheralManager::getListenAddress() const {
  return _tcpServer ? _tcpServer->getAddress() : std::string();
}

size_t PeripheralManager::getDeviceCount() const {
  std::lock_guard<std::mutex> g(_managersLock);
  return _deviceManagers.size();
}

std::vector<DeviceManager*> PeripheralManager::managers() const {
  std::lock_guard<std::mutex> g(_managersLock);
  return std::vector<DeviceManager*>(_deviceManagers.begin(), _deviceManagers.end());
}

bool PeripheralManager::reload(std::string* outcome) {
  std::lock_guard<std::mutex> one(_reloadLock);
  if (_runState.load() != kStarted) {
    *outcome = "Configuration reload refused: the service is not running";
    TVK_WARNING(*outcome);
    return false;
  }
  const toolbox::OString file = Configuration::GetSingleton()->getConfFileName();
  TVK_INFO("Reloading the configuration from " << file);
  Configuration* next = nullptr;
  std::map<std::string, std::string> settings;
  std::string reason;
  {
    LoadCapture capture;
    next = Configuration::LoadNew(file);
    settings = capture.settings();
    if (next == nullptr || capture.errors() > 0) reason = capture.firstError();
  }
  if (!reason.empty() || next == nullptr) {
    if (next != nullptr) {
      next->clear();
      delete next;
    }
    *outcome = "Configuration reload refused (" + (reason.empty() ? std::string("the file cannot be read") : reason) +
               "): the service goes on with the configuration it has";
    TVK_WARNING(*outcome);
    StatusServer::SetLastReload(*outcome);
    return false;
  }

  // Each device of the new file keeps the manager of its name whose
  // settings it has unchanged; the other managers go.
  std::map<std::string, DeviceManager*> kept;
  std::vector<DeviceManager*> removed;
  unsigned reopened = 0;
  for (DeviceManager* manager : managers()) {
    const std::string name = manager->getDevice()->getName().str();
    auto was = _deviceSettings.find(name);
    auto now = settings.find(name);
    const bool same = was != _deviceSettings.end() && now != settings.end() && was->second == now->second;
    if (same && kept.count(name) == 0) {
      kept[name] = manager;
    } else {
      if (now != settings.end()) ++reopened;
      removed.push_back(manager);
    }
  }
  // The removed devices' sessions end and their drivers close before a
  // changed device's new driver opens the same port.
  for (DeviceManager* manager : removed) manager->retire();
  for (DeviceManager* manager : CloseManagers(removed, Clock::now() + kStopBudget))
    _retiredManagers.push_back(manager);

  Configuration::Publish(next);
  std::list<DeviceManager*> list;
  unsigned added = 0, unchanged = 0;
  for (Device* device : next->getDeviceList()) {
    if (device == nullptr) continue;
    const std::string name = device->getName().str();
    auto it = kept.find(name);
    if (it != kept.end()) {
      list.push_back(it->second);
      kept.erase(it);
      ++unchanged;
      continue;
    }
    if (_deviceSettings.count(name) == 0) ++added;
    DeviceManager* manager = new (std::nothrow) DeviceManager(device);
    if (manager == nullptr) {
      TVK_ERROR(kTVKErrors_CoreLayer, "Can not create a manager for " << *device);
      continue;
    }
    list.push_back(manager);
    if (device->sendInitCommand()) {
      Properties none;
      SmartBuffer ps("PS");
      manager->write(nullptr, ps, 2000, 2000, "", "", false, none);
    }
  }
  {
    std::lock_guard<std::mutex> g(_managersLock);
    _deviceManagers.swap(list);
  }
  _deviceSettings = settings;
  DeviceErrorLog::Start(*next);
  DeviceManager::_coreCondition.signal();

  // Then the port, the listening address and the client rules.
  const TcpServer::Change tcp = _tcpServer->reconfigure(*next);
  if (tcp.moved) {
    std::lock_guard<std::mutex> g(_statusServerLock);
    if (_statusServer != nullptr) _statusServer->setTcpPort(getTcpPort());
  }

  std::ostringstream line;
  line << "Configuration reloaded from " << file << ": " << added << " device(s) added, "
       << removed.size() - reopened << " removed, " << reopened << " reopened, " << unchanged << " unchanged";
  if (tcp.moved) {
    line << "; now listening on " << tcp.after << " (was " << tcp.before << ")";
  } else if (tcp.portChanged || tcp.addressChanged) {
    line << ";";
    if (tcp.portChanged) line << " tcp-port " << next->getTcpPort();
    if (tcp.portChanged && tcp.addressChanged) line << " and";
    if (tcp.addressChanged) {
      const std::string address = next->getListenAddress().str();
      line << " listen-address " << (address.empty() ? std::string("(every interface)") : address);
    }
    line << " not applied: " << tcp.refusal << "; still listening on " << tcp.after;
  }
  if (tcp.allowedClientsChanged || tcp.maxPerAddressChanged) {
    line << "; "
         << (tcp.allowedClientsChanged && tcp.maxPerAddressChanged
                 ? "allowed-clients and max-connections-per-address apply"
                 : tcp.allowedClientsChanged ? "allowed-clients applies" : "max-connections-per-address applies")
         << " to new connections";
  }
  if (tcp.closed > 0) line << "; " << tcp.closed << " connection(s) from addresses no longer allowed closed";
  *outcome = line.str();
  if (tcp.refusal.empty()) {
    TVK_INFO(*outcome);
  } else {
    TVK_WARNING(*outcome);
  }
  StatusServer::SetLastReload(*outcome);
  return true;
}

DeviceManager* PeripheralManager::lookupDeviceManager(const toolbox::OString& type, unsigned short index) const {
  std::lock_guard<std::mutex> g(_managersLock);
  for (DeviceManager* manager : _deviceManagers) {
    const Device* device = manager->getDevice();
    if (device != nullptr && device->getType() == type && device->getIndex() == index) return manager;
  }
  return nullptr;
}

}  // namespace TVK

using TVK::PeripheralManager;

extern "C" void SetPeripheralManagerStartCallback(TarvikStartCallback callback, void* context) {
  std::lock_guard<std::mutex> g(TVK::sCallbackLock);
  TVK::sStartCallback = callback;
  TVK::sStartContext = context;
}

extern "C" unsigned long long PeripheralManagerWorkerRounds() { return TVK::sWorkerRounds.load(); }

extern "C" unsigned PeripheralManagerAbandonedCalls() { return TVK::BackgroundCall::AbandonedCount(); }

extern "C" int ReloadPeripheralManager(char* outcome, unsigned size) {
  std::string text;
  int result = kTarvikReloadRefused;
  try {
    PeripheralManager::Reference instance = PeripheralManager::Acquire();
    if (instance && instance->reload(&text)) result = kTarvikReloaded;
  } catch (const std::exception& e) {
    text = std::string("Configuration reload failed: ") + e.what();
    TVK_WARNING(text);
  }
  if (outcome != nullptr && size > 0) {
    const size_t n = std::min<size_t>(text.size(), size - 1);
    text.copy(outcome, n);
    outcome[n] = '\0';
  }
  return result;
}

extern "C" bool StartPeripheralManager() {
  try {
    std::unique_ptr<TVK::StartErrors> errors(new TVK::StartErrors());
    PeripheralManager::Reference instance = PeripheralManager::Acquire();
    if (!instance) return false;
    TVK_INFO("TARVIK service requested to start");
    instance->start();
    TVK_INFO("TARVIK has been started.");
    TVK::ReportStart(instance.get(), *errors);
    errors.reset();
    instance->wait();
    PeripheralManager::DeleteSingleton();
    TVK_INFO("TARVIK has been stopped.");
    return false;
  } catch (const mdw::Exception& e) {
    TVK_INFO(e.dumpStack(true));
    return true;
  } catch (const std::exception& e) {
    // Out of memory or of threads: the reason goes with the line.
    TVK_INFO("Failed to start TARVIK. " << e.what());
    return true;
  } catch (...) {
    TVK_INFO("Failed to start TARVIK. (an exception that says nothing of itself)");
    return true;
  }
}

extern "C" void StopPeripheralManager() {
  try {
    PeripheralManager::Reference instance = PeripheralManager::Acquire();
    if (!instance) return;
    TVK_INFO("TARVIK service requested to stop");
    instance->stop();
  } catch (...) {
    TVK_INFO("Failed to stop TARVIK.");
  }
}

extern "C" bool IsPeripheralManagerInitialized() {
  try {
    PeripheralManager::Reference instance = PeripheralManager::Acquire();
    return instance && instance->isInitialized();
  } catch (...) {
    TVK_INFO("Got exception while checking TARVIK init state.");
    return false;
  }
}
