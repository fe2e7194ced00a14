#include "Poll.h"

#include "ConnectionPointCom.h"
#include "TVK/Configuration.h"
#include "TVK/Device.h"
#include "TVK/Log.h"
#include "TVK/PhysicalPort.h"

namespace TVK {

std::mutex Poll::_InstanceLock;
std::atomic<Poll*> Poll::_Instance(nullptr);

namespace {
const uint32_t kInfinite = 0xFFFFFFFFu;

std::string ErrorText(const platform::SerialError& error) {
  return "[WIN32 ERROR # " + std::to_string(error.code) + "]" + error.text;
}
}  // namespace

Poll::Poll()
    : _running(false), _stopRequested(false), _sleeping(true), _pending(false), _event(nullptr), _thread(nullptr) {}

Poll::~Poll() {}

void Poll::CreateSingleton() {
  TVK_DEBUG("Creating Poll singleton...");
  if (GetSingleton() != nullptr) {
    TVK_DEBUG("Poll singleton created successfully.");
  } else {
    TVK_WARNING("Failed to create Poll singleton.");
  }
}

Poll* Poll::GetSingleton() {
  Poll* instance = _Instance.load();
  if (instance == nullptr) {
    std::lock_guard<std::mutex> lock(_InstanceLock);
    instance = _Instance.load();
    if (instance == nullptr) {
      instance = new Poll;
      instance->init();
      _Instance.store(instance);  // the event exists and the thread runs before anyone sees it
    }
  }
  if (instance == nullptr) TVK_WARNING("Poll singleton was not created.");
  return instance;
}

void Poll::DeleteSingleton() {
  TVK_DEBUG("Deleting Poll singleton...");
  std::lock_guard<std::mutex> lock(_InstanceLock);
  Poll* instance = _Instance.load();
  if (instance != nullptr) {
    instance->clean();
    _Instance.store(nullptr);
    delete instance;
  }
  TVK_DEBUG("Poll singleton deleted successfully.");
}

bool Poll::Wake(std::string* errorText) {
  Poll* instance = _Instance.load();
  return instance == nullptr || instance->signal(errorText);
}

bool Poll::signal(std::string* errorText) {
  // A poller that is awake sees the work before it sleeps again: the event is
  // set only for one that sleeps or is about to (run() has the other half).
  _pending.store(true);
  if (!_sleeping.load()) return true;
  platform::SerialError error;
  if (_event != nullptr && platform::SerialEventSignal(_event, &error)) return true;
  if (_event == nullptr) error.text = "no poller event";
  if (errorText != nullptr) *errorText = ErrorText(error);
  return false;
}

void Poll::init() {
  platform::SerialError error;
  if (_event == nullptr && !platform::SerialEventCreate(&_event, &error)) {
    TVK_ERROR(kTVKErrors_DriverLayer, "Cannot create poller event object (" << ErrorText(error) << ")");
    return;
  }
  TVK_DEBUG("Poller event object created successfully.");
  int rc = platform::StartThread(&Poll::ThreadEntry, this, &_thread);
  if (rc == 0) {
    TVK_DEBUG("Poller thread started successfully.");
  } else {
    _thread = nullptr;
    TVK_ERROR(kTVKErrors_DriverLayer, "Cannot start poller thread: error " << rc);
  }
}

void Poll::clean() {
  _stopRequested.store(true);
  if (_event != nullptr) {
    std::string text;
    if (!signal(&text)) TVK_WARNING("Cannot set event" << text);
  }
  TVK_DEBUG("Waiting for poller thread to die...");
  if (_thread != nullptr) {
    platform::JoinThread(_thread);
    platform::ReleaseThread(_thread);
    _thread = nullptr;
  }
  TVK_DEBUG("Poller thread is dead now");
  if (_event != nullptr) {
    platform::SerialError error;
    if (!platform::SerialEventDestroy(_event, &error)) {
      TVK_ERROR(kTVKErrors_DriverLayer, "Cannot close poller event object: " << ErrorText(error));
    } else {
      TVK_DEBUG("Poller event object deleted.");
    }
    _event = nullptr;
  }
}

void* Poll::ThreadEntry(void* self) {
  static_cast<Poll*>(self)->run();
  return nullptr;
}

void Poll::run() {
  _running.store(true);
  bool onlySpoolers = true;
  for (const Device* device : Configuration::GetSingleton()->getDeviceList()) {
    const PhysicalPort* port = device->getPhysicalPort();
    if (port == nullptr || port->getType() != PhysicalPort::SPOOLER_PORT) onlySpoolers = false;
  }
  bool firstExecution = true;
  for (;;) {
    TVK_DEBUG("Waiting for the poll event to be notified...");
    uint32_t timeout;
    if (firstExecution && !onlySpoolers) {
      TVK_DEBUG("First execution and one device different from spooler");
      timeout = kInfinite;
      firstExecution = false;
    } else {
      TVK_DEBUG("Not first execution or only spooler(s)");
      // With no port there is nothing to time: sleep until woken or stopped.
      timeout = ConnectionPointCom::PollAreAllClosed() ? kInfinite : ConnectionPointCom::TimeB4Poll();
    }
    if (_stopRequested.load()) timeout = 0;
    // Asleep from here for signal(); work signalled while the passes ran
    // (which set no event) keeps it from sleeping.
    _sleeping.store(true);
    if (_pending.exchange(false)) timeout = 0;
    if (ConnectionPointCom::WaitForWork(_event, timeout) < 0) platform::SleepMs(100);  // never spin on a broken wait
    _sleeping.store(false);
    _pending.store(false);
    TVK_DEBUG("Poll event has been notified");
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(_mutex);
        // The thread ends only when asked to: a poller that ended while no
        // port was registered yet would leave every port opened later unserved.
        if (_stopRequested.load()) {
          _running.store(false);
          TVK_INFO("All the poll object are closed, running = false");
          return;
        }
      }
      // Each step that did work starts the pass again, so that closing,
      // line changes, write completions and received bytes come before
      // timers, and timers before new writes. One exception: while a port
      // has more received bytes than a pass hands over, the later steps run
      // once before its next share; otherwise a noisy line would hold back
      // every other port's timers and writes.
      if (ConnectionPointCom::PollClose()) {
        TVK_DEBUG("An object has been closed");
        continue;
      }
      if (ConnectionPointCom::PollStatus()) {
        TVK_DEBUG("Changes of devices physical reported");
        continue;
      }
      if (ConnectionPointCom::PollDataSent()) {
        TVK_DEBUG("Write operations have been processed");
        continue;
      }
      bool backlog = false;
      if (ConnectionPointCom::PollDataReceived(&backlog)) {
        TVK_DEBUG("Received data has been handled");
        if (!backlog) continue;
      }
      if (ConnectionPointCom::PollTimeOut()) {
        TVK_DEBUG("Time outs detected and handled");
        if (!backlog) continue;
      }
      if (ConnectionPointCom::PollOutbound()) {
        TVK_DEBUG("New writes operations has been initiated");
        if (!backlog) continue;
      }
      if (ConnectionPointCom::PollReconnect()) {
        TVK_DEBUG("A port has been reconnected");
        if (!backlog) continue;
      }
      if (ConnectionPointCom::PollCheckBlockReceived()) {
        TVK_DEBUG("A block has been received");
        if (!backlog) continue;
      }
      if (!backlog) break;  // a pass without work: back to sleep
    }
  }
}

}  // namespace TVK
