/*
 * Wraps thread start, join and sleep around the platform layer, and adds a wait with a time-out,
 * decimal parsing and the text of an exception. A thread from Create leaves its id with the caller
 * for Join and Destroy, while CreateDetached gives its handle back itself. signal() and wait()
 * meet in _pending, guarded by _m; _mutex is the separate lock that a waiter may hold around the
 * call.
 */
#include <climits>
#include <cstdlib>
#include <limits>
#include <memory>
#include <sstream>

#include "platform/Platform.h"
#include "toolbox/Exception.h"
#include "toolbox/OS.h"
#include "toolbox/StaticInit.h"
#include "toolbox/Thread.h"
#include "toolbox/ThreadMutex.h"

namespace toolbox {

Err_t CondThreadMutex::signal() {
  {
    std::lock_guard<std::mutex> g(_m);
    _pending = true;
  }
  _cv.notify_one();
  return 0;
}

Err_t CondThreadMutex::wait(const TimeValue& timeout, bool holdsMutex) {
  if (holdsMutex) _mutex.release();
  bool signalled;
  {
    std::unique_lock<std::mutex> lk(_m);
    int64_t us = timeout.totalMicroseconds();
    if (us < 0) us = 0;
    // The flag keeps a signal sent before the wait began, for instance just after _mutex was
    // released; without it that wake-up would be lost. Several signals before one wait count as
    // one.
    signalled = _cv.wait_for(lk, std::chrono::microseconds(us), [this] { return _pending; });
    _pending = false;
  }
  if (holdsMutex) _mutex.acquire();
  return signalled ? 0 : 1;
}

Err_t Thread::Init() { return 0; }
Err_t Thread::CleanUp() { return 0; }

Err_t Thread::Create(ThreadEntry_t entry, void* arg, ThreadID_t& id, int, int, unsigned long) {
  return platform::StartThread(entry, arg, &id);
}

namespace {
void* RunDetached(void* work) {
  std::unique_ptr<std::function<void()>> call(static_cast<std::function<void()>*>(work));
  (*call)();
  return nullptr;
}
}  // namespace

Err_t Thread::CreateDetached(std::function<void()> work) {
  std::unique_ptr<std::function<void()>> call(new std::function<void()>(std::move(work)));
  platform::ThreadHandle* id = nullptr;
  const int rc = platform::StartThread(&RunDetached, call.get(), &id);
  if (rc != 0) return rc;
  // RunDetached deletes the work, so ownership is given up only once the thread has started; on
  // failure `call` still frees it.
  call.release();
  platform::ReleaseThread(id);
  return 0;
}

Err_t Thread::Join(ThreadID_t id) { return platform::JoinThread(id); }

Err_t Thread::Destroy(ThreadID_t& id) {
  platform::ReleaseThread(id);
  id = nullptr;
  return 0;
}

void Thread::Sleep(unsigned long ms) { platform::SleepMs(ms); }

namespace {
template <typename T>
T ParseDecimal(const char* text) {
  if (text == nullptr) return 0;
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  // Accumulate towards the sign so the most negative value is reachable.
  const T limit = negative ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
  T value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    int digit = *p - '0';
    if (!negative) {
      // Tests before multiplying, as signed overflow is undefined. For int32_t, "2147483648"
      // arrives here with value 214748364 and digit 8: (2147483647 - 8) / 10 is 214748363, so the
      // limit is returned.
      if (value > (limit - digit) / 10) return limit;
      value = value * 10 + digit;
    } else {
      if (value < (limit + digit) / 10) return limit;
      value = value * 10 - digit;
    }
  }
  return value;
}
}  // namespace

int32_t OS::atoi32(const char* text) { return ParseDecimal<int32_t>(text); }
int64_t OS::atoi64(const char* text) { return ParseDecimal<int64_t>(text); }

StaticInit::StaticInit() {}
StaticInit::~StaticInit() {}

}  // namespace toolbox

namespace mdw {

std::string Exception::dumpStack(bool withLocation) const {
  if (!withLocation || _file.empty()) return _what;
  std::ostringstream os;
  os << _what << " (at " << _file << ":" << _line << ")";
  return os.str();
}

}  // namespace mdw
