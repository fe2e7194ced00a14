#include "BackgroundCall.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "TVK/Log.h"
#include "platform/Platform.h"
#include "toolbox/Thread.h"

namespace TVK {

namespace {
std::atomic<unsigned> sAbandoned(0);
}  // namespace

// Shared by the object and its thread, so that a thread left running never
// touches a freed object.
struct BackgroundCall::State {
  std::mutex lock;
  std::condition_variable done;
  bool ended = true;
};

BackgroundCall::BackgroundCall() : _state(std::make_shared<State>()) {}

BackgroundCall::~BackgroundCall() {}

namespace {

void Run(const std::string& what, std::function<void()>& call) {
  // An exception must not end the process from a thread nobody joins.
  try {
    call();
  } catch (const std::exception& e) {
    TVK_ERROR(kTVKErrors_CoreLayer, what << " failed: " << e.what());
  } catch (...) {
    TVK_ERROR(kTVKErrors_CoreLayer, what << " failed with an unknown exception");
  }
  // What the call captured goes now, before the waiter hears that it ended.
  call = nullptr;
}

}  // namespace

bool BackgroundCall::start(const std::string& what, std::function<void()> call) {
  std::shared_ptr<State> state = _state;
  {
    std::lock_guard<std::mutex> g(state->lock);
    state->ended = false;
  }
  // The call runs on the thread alone; the caller's copy stays here, for the
  // fallback below.
  const int rc = toolbox::Thread::CreateDetached([state, what, call]() mutable {
    Run(what, call);
    std::lock_guard<std::mutex> g(state->lock);
    state->ended = true;
    state->done.notify_all();
  });
  if (rc == 0) return true;
  TVK_WARNING("No thread for " << what << " (" << platform::ErrorText(rc) << "): it runs on the calling thread");
  Run(what, call);
  std::lock_guard<std::mutex> g(state->lock);
  state->ended = true;
  state->done.notify_all();
  return false;
}

bool BackgroundCall::ended() const {
  std::lock_guard<std::mutex> g(_state->lock);
  return _state->ended;
}

bool BackgroundCall::waitUntil(Clock::time_point deadline) const {
  std::unique_lock<std::mutex> g(_state->lock);
  return _state->done.wait_until(g, deadline, [this] { return _state->ended; });
}

void BackgroundCall::wait() const {
  std::unique_lock<std::mutex> g(_state->lock);
  _state->done.wait(g, [this] { return _state->ended; });
}

void BackgroundCall::CountAbandoned(unsigned calls) { sAbandoned += calls; }

unsigned BackgroundCall::AbandonedCount() { return sAbandoned.load(); }

}  // namespace TVK
