#ifndef TOOLBOX_THREADMUTEX_H
#define TOOLBOX_THREADMUTEX_H

#include <condition_variable>
#include <mutex>

#include "toolbox/Export.h"
#include "toolbox/ThreadSafety.h"
#include "toolbox/TimeValue.h"

namespace toolbox {

typedef int Err_t;

// Re-entrant mutex: the holder may acquire it again; each acquire is matched
// by one release. The thread-safety analysis sees it as an ordinary
// capability, so code it checks takes it once and keeps the inner path in
// TVK_REQUIRES helpers.
class TOOLBOX_API TVK_CAPABILITY("mutex") ThreadMutex {
 public:
  ThreadMutex() {}
  ThreadMutex(const ThreadMutex&) = delete;
  ThreadMutex& operator=(const ThreadMutex&) = delete;

  Err_t acquire() TVK_ACQUIRE() {
    _m.lock();
    return 0;
  }
  Err_t release() TVK_RELEASE() {
    _m.unlock();
    return 0;
  }
  // Kept for callers that release OS resources explicitly; nothing to do here.
  Err_t remove() { return 0; }

 private:
  std::recursive_mutex _m;
};

// Scoped acquire/release of a ThreadMutex.
class TVK_SCOPED_CAPABILITY ThreadMutexGuard {
 public:
  explicit ThreadMutexGuard(ThreadMutex& m) TVK_ACQUIRE(m) : _m(m) { _m.acquire(); }
  ~ThreadMutexGuard() TVK_RELEASE() { _m.release(); }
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

// Non-reentrant mutex for new code: a second acquire by the holder is a bug
// that the analysis reports at compile time.
class TVK_CAPABILITY("mutex") Mutex {
 public:
  Mutex() {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() TVK_ACQUIRE() { _m.lock(); }
  void unlock() TVK_RELEASE() { _m.unlock(); }
  bool tryLock() TVK_TRY_ACQUIRE(true) { return _m.try_lock(); }
  // For std::condition_variable_any and std::unique_lock.
  bool try_lock() TVK_TRY_ACQUIRE(true) { return _m.try_lock(); }
  // Tells the analysis that the caller holds the mutex where it cannot see it
  // (a callback documented to run under it).
  void assertHeld() const TVK_ASSERT_CAPABILITY(this) {}

 private:
  std::mutex _m;
};

class TVK_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) TVK_ACQUIRE(m) : _m(m) { _m.lock(); }
  ~MutexLock() TVK_RELEASE() { _m.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& _m;
};

}  // namespace toolbox

#endif
