// One event loop of a reactor: an I/O context in its single-threaded mode, run
// by one thread, and the deadlines of the connections that live on it.
#ifndef RIVO_LOOP_H
#define RIVO_LOOP_H

#include <asio.hpp>
#include <chrono>
#include <memory>
#include <vector>

class RIVO_Deadline;
struct RIVO_DeadlineList;

// What a deadline tells when it falls due (or is dropped with its loop).
class RIVO_DeadlineOwner {
 public:
  virtual ~RIVO_DeadlineOwner() {}
  // On the loop's thread; the deadline is no longer armed.
  virtual void onDeadline(RIVO_Deadline* deadline) = 0;
  // The loop is closing with the deadline still armed (no loop thread runs).
  virtual void onDeadlineDropped(RIVO_Deadline* deadline) = 0;
};

// One pending time limit, part of its owner. Armed and cancelled on the loop's
// thread only.
class RIVO_Deadline {
 public:
  explicit RIVO_Deadline(RIVO_DeadlineOwner* owner) : _owner(owner) {}
  RIVO_Deadline(const RIVO_Deadline&) = delete;
  RIVO_Deadline& operator=(const RIVO_Deadline&) = delete;
  bool armed() const { return _list != nullptr; }

 private:
  friend class RIVO_Deadlines;
  RIVO_DeadlineOwner* const _owner;
  RIVO_DeadlineList* _list = nullptr;
  RIVO_Deadline* _prev = nullptr;
  RIVO_Deadline* _next = nullptr;
  std::chrono::steady_clock::time_point _at;
};

// The deadlines of one loop, on one timer of the loop's. A time limit is
// always "now plus a fixed duration", so the deadlines of one duration fall
// due in the order they were armed: each duration has a list in that order,
// arming and cancelling cost a link, and the timer is set again only when a
// deadline comes before the one it waits for. A connection's time limits thus
// cost no system call of their own.
class RIVO_Deadlines {
 public:
  typedef std::chrono::steady_clock Clock;

  explicit RIVO_Deadlines(asio::io_context& io);
  ~RIVO_Deadlines();
  RIVO_Deadlines(const RIVO_Deadlines&) = delete;
  RIVO_Deadlines& operator=(const RIVO_Deadlines&) = delete;

  // Falls due `after` from now (again, if it was armed).
  void arm(RIVO_Deadline& deadline, Clock::duration after);
  void cancel(RIVO_Deadline& deadline);
  // Drops every armed deadline, telling its owner; with no loop thread
  // running.
  void clear();

 private:
  void unlink(RIVO_Deadline& deadline);
  void schedule(Clock::time_point at);
  void onTimer(const asio::error_code& ec);

  std::vector<std::unique_ptr<RIVO_DeadlineList>> _lists;
  asio::steady_timer _timer;
  bool _timerArmed;
  Clock::time_point _timerAt;
};

class RIVO_Loop {
 public:
  RIVO_Loop();
  asio::io_context& io() { return _io; }
  RIVO_Deadlines& deadlines() { return _deadlines; }
  // Whether the calling thread is running this loop.
  bool inThisThread() { return _io.get_executor().running_in_this_thread(); }
  // Lets the loop return once stopped (it runs on until then, idle or not).
  void releaseWork() { _work.reset(); }

 private:
  asio::io_context _io;
  asio::executor_work_guard<asio::io_context::executor_type> _work;
  RIVO_Deadlines _deadlines;
};

#endif
