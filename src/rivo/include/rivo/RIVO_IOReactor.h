#ifndef RIVO_IOREACTOR_H
#define RIVO_IOREACTOR_H

#include <memory>

#include "rivo/RIVO_Types.h"
#include "toolbox/TimeValue.h"

class RIVO_ReactorCore;
struct RIVO_AcceptPolicy;

// The event loops that run acceptors and connections, each on one thread: the
// reactor's own threads (a fixed number, started by initialize), and a loop
// of the thread that calls handleEvents when there are no own threads or the
// host is asked to run one. A connection lives on one loop from accept to
// close; callbacks come on the loops' threads.
//
// Life: construct → initialize → handleEvents (repeatedly, on a host thread)
// → stop → wait → close. Once stopped it does not start again, and no
// callback starts after stop; close tears down the connections and acceptors
// still open, without callbacks.
class RIVO_IOReactor {
 public:
  static const unsigned kDefaultThreads = 3;

  // maxConnections: connections open at once; more are accepted and closed at
  // once. period: how long one handleEvents call runs when nothing stops it.
  // ownThreads: threads of the reactor's own, one loop each. hostLoop: one
  // loop more, run by the caller of handleEvents (always so with no own
  // threads); otherwise handleEvents only waits for the stop.
  RIVO_IOReactor(unsigned long maxConnections, const toolbox::TimeValue& period,
                 unsigned ownThreads = kDefaultThreads, bool hostLoop = false);
  ~RIVO_IOReactor();
  RIVO_IOReactor(const RIVO_IOReactor&) = delete;
  RIVO_IOReactor& operator=(const RIVO_IOReactor&) = delete;

  // Starts the own threads.
  RIVOErr_t initialize();
  // Runs the loop on the calling thread: kRIVO_Ok once stopped, kRIVO_Timeout
  // when the period ran out first (call again).
  RIVOErr_t handleEvents();
  // Makes every handleEvents return and the own threads end. Callable from any
  // thread, a callback included; a callback already running goes on to its end.
  void stop();
  bool isStopped() const;
  // After stop: waits until the own threads have ended and no thread is left
  // in handleEvents. kRIVO_ErrWrongThread (without waiting) on a loop thread.
  RIVOErr_t wait();
  // Stops, waits, and closes everything still open. Also done by the
  // destructor.
  void close();

  // Ends every open connection whose peer `policy` does not let in (a
  // policy narrowed while they were open: an acceptor's setPolicy applies to
  // new connections only), each at once on its own loop a moment later,
  // without what was queued for it; its handler's handleClose gets
  // kRIVO_ErrNotAllowed. Trusted peers are never ended. Returns how many.
  size_t closeConnectionsNotAllowed(const RIVO_AcceptPolicy& policy);

  unsigned long connectionCount() const;
  unsigned long maxConnections() const;
  unsigned ownThreads() const;

  // For the framework's acceptors.
  RIVO_ReactorCore& core() { return *_core; }

 private:
  std::unique_ptr<RIVO_ReactorCore> _core;
};

#endif
