// The shared state behind a RIVO_IOReactor: its event loops, their threads and
// the registry of what runs on them.
#ifndef RIVO_REACTORCORE_H
#define RIVO_REACTORCORE_H

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "RIVO_Loop.h"
#include "RIVO_Registry.h"
#include "rivo/RIVO_Types.h"
#include "toolbox/TimeValue.h"

class RIVO_ReactorCore {
 public:
  RIVO_ReactorCore(unsigned long maxConnections, const toolbox::TimeValue& period, unsigned ownThreads,
                   bool hostLoop);
  ~RIVO_ReactorCore();

  RIVOErr_t initialize();
  RIVOErr_t handleEvents();
  void stop();
  RIVOErr_t wait();
  void close();

  bool isStopped() const { return _stopped.load(); }
  bool isClosed() const { return _closed.load(); }
  // Whether the calling thread is running one of this reactor's loops.
  bool onReactorThread() const;

  // One loop per own thread, and loop 0 for the caller of handleEvents when
  // the host runs one.
  size_t loopCount() const { return _loops.size(); }
  RIVO_Loop& loop(size_t i) { return *_loops[i]; }
  const std::shared_ptr<RIVO_Registry>& registry() const { return _registry; }
  unsigned long maxConnections() const { return _maxConnections; }
  unsigned ownThreads() const { return _ownThreads; }

 private:
  void runOwnThread(RIVO_Loop& loop);
  void leaveLoop();

  const unsigned long _maxConnections;
  const toolbox::TimeValue _period;
  const unsigned _ownThreads;
  const bool _hostLoop;
  std::vector<std::unique_ptr<RIVO_Loop>> _loops;
  std::shared_ptr<RIVO_Registry> _registry;

  std::mutex _m;  // guards _threads, _loopCount and the life-cycle steps
  std::condition_variable _loopLeft;
  std::condition_variable _stopSeen;  // handleEvents callers wait here when loops have threads
  std::vector<std::thread> _threads;
  int _loopCount;
  std::atomic<bool> _initialized;
  std::atomic<bool> _stopped;
  std::mutex _stopLock;
  std::atomic<bool> _closed;
};

#endif
