// One call made on a thread of its own and waited for with a deadline. Work
// that may hang inside a driver or a vendor SDK (opening or closing a device,
// the drivers layer's cleanup) runs this way, so that neither the start nor
// the stop, nor another device, waits on it longer than it chooses to.
//
// A call that has not returned by the deadline is abandoned, never stopped:
// it goes on alone, so whatever it uses must stay allocated for the rest of
// the process (its owner leaks it rather than free it under a running
// thread). AbandonedCount tells a host that this happened, so that it ends the
// process without running destructors that such a thread could still reach.
#ifndef TVK_BACKGROUNDCALL_H
#define TVK_BACKGROUNDCALL_H

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace TVK {

class BackgroundCall {
 public:
  typedef std::chrono::steady_clock Clock;

  BackgroundCall();
  // Neither waits nor stops a call still running: it keeps its own state.
  ~BackgroundCall();

  // Starts `call` on a new thread; `what` names it in the log. Without a
  // thread to be had (a thread limit) the call runs on the calling thread,
  // so it has ended when start returns; false then. One call per object.
  bool start(const std::string& what, std::function<void()> call);
  // True once the call has returned, or when none was started.
  bool ended() const;
  // Waits until the call has returned or `deadline` has passed; whether it
  // has returned.
  bool waitUntil(Clock::time_point deadline) const;
  void wait() const;

  // Counts the calls (of any kind) a caller gave up on; see above.
  static void CountAbandoned(unsigned calls = 1);
  static unsigned AbandonedCount();

 private:
  BackgroundCall(const BackgroundCall&) = delete;
  BackgroundCall& operator=(const BackgroundCall&) = delete;

  struct State;
  std::shared_ptr<State> _state;
};

}  // namespace TVK

#endif
