#ifndef TOOLBOX_THREAD_H
#define TOOLBOX_THREAD_H

#include <functional>

#include "toolbox/Export.h"
#include "toolbox/ThreadMutex.h"

namespace platform {
struct ThreadHandle;
}

namespace toolbox {

typedef platform::ThreadHandle* ThreadID_t;
typedef void* (*ThreadEntry_t)(void*);

class TOOLBOX_API Thread {
 public:
  static Err_t Init();
  static Err_t CleanUp();
  // Starts entry(arg) on a new thread; `id` receives its identifier.
  // `flags` and the further parameters are accepted for callers' sake and
  // have no meaning here (all threads are joinable). Returns 0 or the OS error.
  static Err_t Create(ThreadEntry_t entry, void* arg, ThreadID_t& id, int flags = 0, int priority = 0,
                      unsigned long stackSize = 0);
  // Starts `work` on a thread nobody joins; it ends when `work` returns.
  // Returns 0, or the OS error when no thread could be had (`work` is then
  // not run). Not std::thread's detach: the Windows build's threads library
  // (winpthreads) loses a thread detached before it has started running.
  static Err_t CreateDetached(std::function<void()> work);
  // Returns when the thread has ended.
  static Err_t Join(ThreadID_t id);
  // Releases the thread record; the identifier is invalid afterwards.
  static Err_t Destroy(ThreadID_t& id);
  static void Sleep(unsigned long ms);
};

}  // namespace toolbox

#endif
