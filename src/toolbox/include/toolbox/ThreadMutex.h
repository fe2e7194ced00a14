#ifndef TOOLBOX_THREADMUTEX_H
#define TOOLBOX_THREADMUTEX_H

#include <condition_variable>
#include <mutex>

#include "toolbox/Export.h"
#include "toolbox/TimeValue.h"

namespace toolbox {

typedef int Err_t;

// Re-entrant mutex: the holder may acquire it again; each acquire is matched
// by one release.
class TOOLBOX_API ThreadMutex {
 public:
  ThreadMutex() {}
  ThreadMutex(const ThreadMutex&) = delete;
  ThreadMutex& operator=(const ThreadMutex&) = delete;

  Err_t acquire() {
    _m.lock();
    return 0;
  }
  Err_t release() {
    _m.unlock();
    return 0;
  }
  // Kept for callers that release OS resources explicitly; nothing to do here.
  Err_t remove() { return 0; }

 private:
  std::recursive_mutex _m;
};

// Scoped acquire/release of a ThreadMutex.
class ThreadMutexGuard {
 public:
  explicit ThreadMutexGuard(ThreadMutex& m) : _m(m) { _m.acquire(); }
  ~ThreadMutexGuard() { _m.release(); }
  ThreadMutexGuard(const ThreadMutexGuard&) = delete;
  ThreadMutexGuard& operator=(const ThreadMutexGuard&) = delete;

 private:
  ThreadMutex& _m;
};

// Wakes one waiting thread. A signal that arrives while nobody waits is kept
// and ends the next wait at once (auto-reset event semantics), so a signal sent
// between a waiter's last check and its wait is never lost.
class TOOLBOX_API CondThreadMutex {
 public:
  explicit CondThreadMutex(ThreadMutex& mutex) : _mutex(mutex), _pending(false) {}
  CondThreadMutex(const CondThreadMutex&) = delete;
  CondThreadMutex& operator=(const CondThreadMutex&) = delete;

  Err_t signal();
  // Returns 0 when signalled, 1 on time-out. `holdsMutex` true means the caller
  // holds the associated ThreadMutex: it is released for the wait and
  // acquired again before returning.
  Err_t wait(const TimeValue& timeout, bool holdsMutex);

 private:
  ThreadMutex& _mutex;
  std::mutex _m;
  std::condition_variable _cv;
  bool _pending;
};

}  // namespace toolbox

#endif
