// The shared state behind a RIVO_IOReactor: the event loop, its threads and
// the registry of what runs on it.
#ifndef RIVO_REACTORCORE_H
#define RIVO_REACTORCORE_H

#include <asio.hpp>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "RIVO_Registry.h"
#include "rivo/RIVO_Types.h"
#include "toolbox/TimeValue.h"

class RIVO_ReactorCore {
 public:
  RIVO_ReactorCore(unsigned long maxConnections, const toolbox::TimeValue& period, unsigned ownThreads);
  ~RIVO_ReactorCore();

  RIVOErr_t initialize();
  RIVOErr_t handleEvents();
  void stop();
  RIVOErr_t wait();
  void close();

  bool isStopped() const { return _stopped.load(); }
  bool isClosed() const { return _closed.load(); }
  // Whether the calling thread is running this reactor's loop.
  bool onReactorThread() const;

  asio::io_context& io() { return _io; }
  const std::shared_ptr<RIVO_Registry>& registry() const { return _registry; }
  unsigned long maxConnections() const { return _maxConnections; }
  unsigned ownThreads() const { return _ownThreads; }

 private:
  void runOwnThread();
  void enterLoop();
  void leaveLoop();

  const unsigned long _maxConnections;
  const toolbox::TimeValue _period;
  const unsigned _ownThreads;
  asio::io_context _io;
  asio::executor_work_guard<asio::io_context::executor_type> _work;
  std::shared_ptr<RIVO_Registry> _registry;

  std::mutex _m;  // guards _threads, _loopCount and the life-cycle steps
  std::condition_variable _loopLeft;
  std::vector<std::thread> _threads;
  int _loopCount;
  std::atomic<bool> _initialized;
  std::atomic<bool> _stopped;
  std::mutex _stopLock;
  std::atomic<bool> _closed;
};

#endif
