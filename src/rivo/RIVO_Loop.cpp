/*
 * Keeps many time limits on one asio timer. arm() appends a deadline to the list of its duration,
 * and onTimer() tells the owners of those due, then sets the timer for the earliest one left. No
 * lock guards the lists, so a loop's deadlines must not be touched from two threads at once.
 */
#include "RIVO_Loop.h"

// The deadlines of one duration, oldest first.
struct RIVO_DeadlineList {
  RIVO_Deadlines::Clock::duration after;
  RIVO_Deadline* head = nullptr;
  RIVO_Deadline* tail = nullptr;
};

RIVO_Deadlines::RIVO_Deadlines(asio::io_context& io) : _timer(io), _timerArmed(false) {}

RIVO_Deadlines::~RIVO_Deadlines() { clear(); }

void RIVO_Deadlines::arm(RIVO_Deadline& d, Clock::duration after) {
  if (d._list != nullptr) unlink(d);
  RIVO_DeadlineList* list = nullptr;
  // Lists stay once made, even empty, so this scan grows with the number of distinct durations,
  // not of deadlines.
  for (const auto& l : _lists) {
    if (l->after == after) {
      list = l.get();
      break;
    }
  }
  if (list == nullptr) {
    _lists.emplace_back(new RIVO_DeadlineList());
    list = _lists.back().get();
    list->after = after;
  }
  d._at = Clock::now() + after;
  d._list = list;
  d._prev = list->tail;
  d._next = nullptr;
  if (list->tail != nullptr) {
    list->tail->_next = &d;
  } else {
    list->head = &d;
  }
  list->tail = &d;
  // With the timer set for 5 s from now, a deadline in 30 s leaves it alone and one in 1 s moves
  // it forward.
  if (!_timerArmed || d._at < _timerAt) schedule(d._at);
}

void RIVO_Deadlines::cancel(RIVO_Deadline& d) {
  // The timer stays set: when it fires for nothing it waits for the next.
  if (d._list != nullptr) unlink(d);
}

void RIVO_Deadlines::unlink(RIVO_Deadline& d) {
  RIVO_DeadlineList* list = d._list;
  if (d._prev != nullptr) {
    d._prev->_next = d._next;
  } else {
    list->head = d._next;
  }
  if (d._next != nullptr) {
    d._next->_prev = d._prev;
  } else {
    list->tail = d._prev;
  }
  d._list = nullptr;
  d._prev = d._next = nullptr;
}

void RIVO_Deadlines::schedule(Clock::time_point at) {
  _timerArmed = true;
  _timerAt = at;
  // Setting a new expiry cancels the wait still pending; its handler then gets operation_aborted,
  // which onTimer() ignores.
  _timer.expires_at(at);
  _timer.async_wait([this](const asio::error_code& ec) { onTimer(ec); });
}

void RIVO_Deadlines::onTimer(const asio::error_code& ec) {
  if (ec == asio::error::operation_aborted) return;  // set again, or the loop is closing
  _timerArmed = false;
  const Clock::time_point now = Clock::now();
  // One at a time: an owner may arm or cancel others while it is told.
  for (;;) {
    RIVO_Deadline* due = nullptr;
    for (const auto& l : _lists)
      if (l->head != nullptr && l->head->_at <= now && (due == nullptr || l->head->_at < due->_at)) due = l->head;
    if (due == nullptr) break;
    // Unlinked before the call, so the owner may arm this same deadline again from onDeadline().
    unlink(*due);
    due->_owner->onDeadline(due);
  }
  RIVO_Deadline* next = nullptr;
  for (const auto& l : _lists)
    if (l->head != nullptr && (next == nullptr || l->head->_at < next->_at)) next = l->head;
  // An owner told above may already have set the timer through arm(); it is set again only for an
  // earlier time.
  if (next != nullptr && (!_timerArmed || next->_at < _timerAt)) schedule(next->_at);
}

void RIVO_Deadlines::clear() {
  for (const auto& l : _lists) {
    while (RIVO_Deadline* d = l->head) {
      unlink(*d);
      d->_owner->onDeadlineDropped(d);
    }
  }
  _timer.cancel();
  _timerArmed = false;
}

// Members are destroyed in reverse order, so the deadlines and their timer go while the I/O
// context still exists.
RIVO_Loop::RIVO_Loop() : _io(1), _work(asio::make_work_guard(_io)), _deadlines(_io) {}
