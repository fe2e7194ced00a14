#include "RIVO_ReactorCore.h"

#include <chrono>
#include <system_error>

#include "rivo/RIVO_Tools.h"

namespace {
// The reactor whose loop the calling thread is running, if any.
thread_local const RIVO_ReactorCore* tCurrentReactor = nullptr;
}  // namespace

RIVO_ReactorCore::RIVO_ReactorCore(unsigned long maxConnections, const toolbox::TimeValue& period,
                                   unsigned ownThreads, bool hostLoop)
    : _maxConnections(maxConnections),
      _period(period),
      _ownThreads(ownThreads),
      _hostLoop(hostLoop || ownThreads == 0),
      _registry(std::make_shared<RIVO_Registry>()),
      _loopCount(0),
      _initialized(false),
      _stopped(false),
      _closed(false) {
  const unsigned loops = ownThreads + (_hostLoop ? 1 : 0);
  for (unsigned i = 0; i < loops; ++i) _loops.emplace_back(new RIVO_Loop());
}

RIVO_ReactorCore::~RIVO_ReactorCore() { close(); }

bool RIVO_ReactorCore::onReactorThread() const { return tCurrentReactor == this; }

void RIVO_ReactorCore::leaveLoop() {
  std::lock_guard<std::mutex> lk(_m);
  --_loopCount;
  _loopLeft.notify_all();
}

RIVOErr_t RIVO_ReactorCore::initialize() {
  std::lock_guard<std::mutex> lk(_m);
  if (_closed.load() || _stopped.load()) return kRIVO_ErrStopped;
  if (_initialized.load()) return kRIVO_ErrAlreadyOpen;
  try {
    for (unsigned i = 0; i < _ownThreads; ++i) {
      ++_loopCount;
      RIVO_Loop* loop = _loops[i + (_hostLoop ? 1 : 0)].get();
      _threads.emplace_back([this, loop] { runOwnThread(*loop); });
    }
  } catch (const std::system_error& e) {
    --_loopCount;
    _initialized = true;  // the threads already started are joined by wait()
    return RIVO_Tools::FromSystemError(e.code().value());
  }
  _initialized = true;
  return kRIVO_Ok;
}

void RIVO_ReactorCore::runOwnThread(RIVO_Loop& loop) {
  tCurrentReactor = this;
  // A handler that throws must not end the thread: the exception is dropped and
  // the loop goes on. Handlers of this framework do not throw.
  for (;;) {
    try {
      loop.io().run();
      break;
    } catch (...) {
    }
  }
  tCurrentReactor = nullptr;
  leaveLoop();
}

RIVOErr_t RIVO_ReactorCore::handleEvents() {
  if (_stopped.load()) return kRIVO_Ok;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::microseconds(_period.totalMicroseconds() > 0 ? _period.totalMicroseconds() : 1000);
  if (!_hostLoop) {
    // Every loop has its thread: the caller only waits for the stop.
    std::unique_lock<std::mutex> lk(_m);
    _stopSeen.wait_until(lk, deadline, [this] { return _stopped.load(); });
    return _stopped.load() ? kRIVO_Ok : kRIVO_Timeout;
  }
  const RIVO_ReactorCore* previous = tCurrentReactor;
  tCurrentReactor = this;
  {
    std::lock_guard<std::mutex> lk(_m);
    ++_loopCount;
  }
  try {
    _loops[0]->io().run_until(deadline);
  } catch (...) {
  }
  RIVOErr_t result = _stopped.load() ? kRIVO_Ok : kRIVO_Timeout;
  leaveLoop();
  tCurrentReactor = previous;
  return result;
}

void RIVO_ReactorCore::stop() {
  // Called from the host's stop thread and from close on the service thread
  // at once: the loops are released by one of them only.
  {
    std::lock_guard<std::mutex> lk(_stopLock);
    _stopped = true;
    for (auto& loop : _loops) {
      loop->releaseWork();
      loop->io().stop();
    }
  }
  std::lock_guard<std::mutex> lk(_m);
  _stopSeen.notify_all();
}

RIVOErr_t RIVO_ReactorCore::wait() {
  if (onReactorThread()) return kRIVO_ErrWrongThread;
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lk(_m);
    threads.swap(_threads);
  }
  for (auto& t : threads) t.join();
  // Host threads in handleEvents leave once the loop is stopped.
  std::unique_lock<std::mutex> lk(_m);
  if (_stopped.load()) _loopLeft.wait(lk, [this] { return _loopCount == 0; });
  return kRIVO_Ok;
}

void RIVO_ReactorCore::close() {
  if (_closed.exchange(true)) return;
  stop();
  bool loopsEnded = wait() == kRIVO_Ok;
  for (auto& member : _registry->closeAll()) member->reactorClose();
  if (!loopsEnded) return;
  // Completion handlers of the closed sockets hold the last references to
  // their connections; running them once lets those go now rather than with
  // the loops. Only allowed once no thread runs the loops.
  for (auto& loop : _loops) {
    loop->deadlines().clear();
    try {
      loop->io().restart();
      loop->io().poll();
    } catch (...) {
    }
    loop->io().stop();
  }
}
