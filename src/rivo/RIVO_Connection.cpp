#include "RIVO_Connection.h"

#include <array>
#include <chrono>
#include <utility>

#include "RIVO_AsioErrors.h"
#include "rivo/RIVO_ERPLv2.h"

namespace {
const size_t kReadChunk = 64 * 1024;

// One read buffer per reactor thread. Safe because a thread runs one
// connection's read at a time: handleInput never re-enters the event loop.
// A plain array: the Windows build's run-time (mingw-w64) runs the
// destructor of a thread_local object on storage it has already freed, and
// a thread ending that way hangs in the heap.
char* ThreadReadBuffer() {
  thread_local char buffer[kReadChunk];
  return buffer;
}

std::chrono::microseconds ToDuration(const toolbox::TimeValue& t) {
  int64_t us = t.totalMicroseconds();
  return std::chrono::microseconds(us > 0 ? us : 0);
}

// One write call takes at most this many queued frames or bytes, so a long
// queue does not become one huge gather list.
const size_t kGatherFrames = 16;
const size_t kGatherBytes = 64 * 1024;
}  // namespace

// The connection's lock, plus the release of a dropped handler once the lock
// is let go: a handler's destructor may call back into the connection.
class RIVO_Connection::Section {
 public:
  explicit Section(RIVO_Connection& c) : _c(c), lk(c._m) {}
  ~Section() {
    if (!lk.owns_lock()) lk.lock();
    std::shared_ptr<RIVO_EventHandler> doomed = std::move(_c._toRelease);
    // May be the last reference: let go after everything else.
    std::shared_ptr<RIVO_Connection> unheld = std::move(_c._holdToRelease);
    lk.unlock();
  }
  Section(const Section&) = delete;
  Section& operator=(const Section&) = delete;

 private:
  RIVO_Connection& _c;

 public:
  Lock lk;
};

RIVO_Connection::RIVO_Connection(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer,
                                 RIVO_Loop& loop, const RIVO_ConnectionSettings& settings,
                                 std::shared_ptr<RIVO_Registry> registry)
    : _settings(settings),
      _queueBound(settings.effectiveQueueBound()),
      _registry(std::move(registry)),
      _registryId(0),
      _executor(socket.get_executor()),
      _loop(loop),
      _socket(new asio::ip::tcp::socket(std::move(socket))),
      _readDeadline(this),
      _writeDeadline(this),
      _acceptedAt(std::chrono::steady_clock::now()),
      _localKnown(false),
      _handle(kRIVO_NoHandle),
      _state(kAccepted),
      _reader(settings.maxMessageSize),
      _reading(false),
      _spoken(false),
      _frameTimed(false),
      _acceptPending(true),
      _firstReadDue(false),
      _cancelPosted(false),
      _lingerDue(false),
      _peerEnded(false),
      _inCallback(false),
      _notifyPending(false),
      _notified(false),
      _ownerClosed(false),
      _reactorGone(false),
      _notifyReason(kRIVO_Ok),
      _reclaimable(true),
      _live(true),
      _idleSince(_acceptedAt.time_since_epoch().count()),
      _headOffset(0),
      _queuedBytes(0),
      _writing(false) {
  asio::error_code ec;
  if (peer.address().is_v4()) _peer.set(peer.address().to_v4().to_uint(), peer.port());
  // Replies are small and answer a waiting client: send them at once.
  _socket->set_option(asio::ip::tcp::no_delay(true), ec);
  // Reads are attempted once the socket is readable and must not block.
  _socket->non_blocking(true, ec);
  _handle = static_cast<RIVO_Handle>(_socket->native_handle());
}

RIVO_Connection::~RIVO_Connection() {
  // finishLocked zeroes the id after removing it, so this covers a connection destroyed without
  // having been finished.
  if (_registryId != 0) _registry->remove(_registryId);
}

const RIVO_SockAddr& RIVO_Connection::local() const {
  std::lock_guard<std::mutex> lk(_m);
  if (!_localKnown && _socket) {
    asio::error_code ec;
    asio::ip::tcp::endpoint here = _socket->local_endpoint(ec);
    if (!ec && here.address().is_v4()) _local.set(here.address().to_v4().to_uint(), here.port());
    _localKnown = !ec;
  }
  return _local;
}

bool RIVO_Connection::attach(bool trusted) {
  Section s(*this);
  _registryId =
      _registry->add(std::weak_ptr<RIVO_ReactorMember>(shared_from_this()), true, _peer.getAddress(), trusted);
  return _registryId != 0;
}

bool RIVO_Connection::reclaimCandidate(std::chrono::steady_clock::time_point* idleSince) const {
  if (!_reclaimable.load(std::memory_order_relaxed) || !_live.load(std::memory_order_relaxed)) return false;
  *idleSince = std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(_idleSince.load(std::memory_order_relaxed)));
  return true;
}

// At once, without the orderly end's wait: the slot is wanted now, and an
// idle connection has nothing queued.
void RIVO_Connection::reclaim() { endNow(kRIVO_ErrReclaimed); }

// Nothing more goes to a peer that is no longer let in, queued replies
// included.
void RIVO_Connection::revoke() { endNow(kRIVO_ErrNotAllowed); }

void RIVO_Connection::endNow(RIVOErr_t reason) {
  std::shared_ptr<RIVO_Connection> self = shared_from_this();
  asio::post(_executor, [self, reason] {
    Section s(*self);
    if (self->_state != kOpen && self->_state != kAccepted) return;
    self->notifyLocked(reason);
    self->finishLocked();
    self->deliverClose(s.lk);
  });
}

RIVOErr_t RIVO_Connection::open(const std::shared_ptr<RIVO_EventHandler>& handler) {
  if (!handler) return kRIVO_ErrInvalidArgument;
  Section s(*this);
  if (_state == kOpen) return kRIVO_ErrAlreadyOpen;
  if (_state != kAccepted) return kRIVO_ErrNotOpen;
  _handler = handler;
  _state = kOpen;
  if (_settings.firstMessageTimeout.totalMicroseconds() > 0) armLocked(_readDeadline, _settings.firstMessageTimeout);
  // Opened while the acceptor hands the connection over: the first read is
  // tried as soon as that call has returned.
  if (_acceptPending) {
    _firstReadDue = true;
  } else {
    startReadLocked();
  }
  return kRIVO_Ok;
}

bool RIVO_Connection::isOpen() const {
  std::lock_guard<std::mutex> lk(_m);
  // An accepted connection counts as open because send already takes frames in that state.
  return _state == kOpen || _state == kAccepted;
}

size_t RIVO_Connection::queuedBytes() const {
  std::lock_guard<std::mutex> lk(_m);
  return _queuedBytes;
}

// ---- Reading ---------------------------------------------------------------

bool RIVO_Connection::wantsInputLocked() const {
  return _state == kOpen || _state == kLingering || (_state == kDraining && !_peerEnded);
}

void RIVO_Connection::startReadLocked() {
  if (_reading || !_socket) return;
  _reading = true;
  std::shared_ptr<RIVO_Connection> self = shared_from_this();
  _socket->async_wait(asio::socket_base::wait_read, [self](const asio::error_code& ec) { self->onReadable(ec); });
}

void RIVO_Connection::acceptDone() {
  {
    Section s(*this);
    _acceptPending = false;
    if (!_firstReadDue) return;
    _firstReadDue = false;
    if (_state != kOpen || _reading || !_socket) return;
    _reading = true;
  }
  // A client sends its query right after connecting: by now it is usually
  // there, and reading it at once spares the wait for it (a change of the
  // loop's interest, then a pass of the loop).
  onReadable(asio::error_code());
}

void RIVO_Connection::onReadable(const asio::error_code& waitError) {
  char* buffer = ThreadReadBuffer();
  asio::error_code ec = waitError;
  size_t n = 0;
  {
    Section s(*this);
    if (!ec && _socket) {
      n = _socket->read_some(asio::buffer(buffer, kReadChunk), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        // Readiness without data (a spurious wake-up): wait again.
        _reading = false;
        if (wantsInputLocked()) startReadLocked();
        return;
      }
    }
  }
  onRead(ec, buffer, n);
}

void RIVO_Connection::onRead(const asio::error_code& ec, const char* data, size_t n) {
  Section s(*this);
  // _reading stays set until the end: the buffer is in use until then, so no
  // other thread may start a read into it.
  if (_state == kClosed) {
    _reading = false;
    return;
  }
  if (ec) {
    _reading = false;
    _peerEnded = true;
    bool orderly = ec == asio::error::eof;
    if (_state == kOpen) {
      notifyLocked(RIVO_AsioErrors::Map(ec));
      // A peer that only shut its sending side may still read what is queued.
      if (orderly) {
        beginCloseLocked();
      } else {
        finishLocked();
      }
    } else if (_state == kLingering || !orderly) {
      finishLocked();
    }
    deliverClose(s.lk);
    return;
  }
  if (_state == kOpen) {
    const char* p = data;
    size_t left = n;
    while (left > 0 && _state == kOpen) {
      RIVO_FrameReader::Result r = _reader.feed(p, left);
      p += r.consumed;
      left -= r.consumed;
      if (r.status == RIVO_FrameReader::kMessage) {
        RIVO_Message message;
        _reader.takeMessage(message);
        _idleSince.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        if (!_spoken || _frameTimed) {
          _spoken = true;
          _frameTimed = false;
          cancelLocked(_readDeadline);
        }
        std::shared_ptr<RIVO_EventHandler> handler = _handler;
        bool keep = true;
        if (handler) {
          _inCallback = true;
          s.lk.unlock();
          try {
            keep = handler->handleInput(message);
          } catch (...) {
            keep = false;
          }
          handler.reset();
          s.lk.lock();
          _inCallback = false;
          if (_lingerDue) {
            _lingerDue = false;
            if (_state == kDraining && !_writing) lingerLocked();
          }
        }
        if (!keep && _state == kOpen) {
          notifyLocked(kRIVO_Ok);
          beginCloseLocked();
        }
      } else if (r.status == RIVO_FrameReader::kError) {
        // Not our framing: nothing after this byte can be trusted.
        notifyLocked(_reader.error());
        finishLocked();
      }
    }
    // Until the first message the first deadline holds; after it, a frame
    // must be whole within its time of its first byte, which this read
    // brought if no timer runs for it yet.
    if (_state == kOpen && _spoken && _reader.inFrame() && !_frameTimed &&
        _settings.frameTimeout.totalMicroseconds() > 0) {
      _frameTimed = true;
      armLocked(_readDeadline, _settings.frameTimeout);
    }
  }
  // Input that arrives while ending is read and dropped, so the peer never
  // blocks on a full window while we still write to it.
  _reading = false;
  if (wantsInputLocked()) startReadLocked();
  deliverClose(s.lk);
}

// ---- Writing ---------------------------------------------------------------

RIVOErr_t RIVO_Connection::send(const char* data, size_t length) {
  if (length > _settings.maxMessageSize) return kRIVO_ErrMessageTooLarge;
  unsigned char header[RIVO_ERPLv2::kHeaderSize];
  RIVO_ERPLv2::EncodeHeader(length, header);
  const size_t total = RIVO_ERPLv2::kHeaderSize + length;
  Section s(*this);
  if (_state != kOpen && _state != kAccepted) return kRIVO_ErrNotOpen;
  size_t sent = 0;
  if (!_writing && _queue.empty() && _socket) {
    // Nothing waits before it: hand it to the system at once, from the
    // caller's bytes. Only what the system does not take is copied and
    // queued; a reply that fits costs no queued frame, write operation nor
    // send timer.
    const std::array<asio::const_buffer, 2> parts = {asio::buffer(header, sizeof header), asio::buffer(data, length)};
    asio::error_code ec;
    sent = _socket->write_some(parts, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      sent = 0;
    } else if (ec) {
      // As when a queued write fails: the end is told through handleClose.
      notifyLocked(RIVO_AsioErrors::Map(ec));
      postDeliverLocked();
      finishLocked();
      return kRIVO_Ok;
    }
    if (sent == total) return kRIVO_Ok;
  }
  const size_t left = total - sent;
  if (_queuedBytes + left > _queueBound) {
    notifyLocked(kRIVO_ErrQueueFull);
    postDeliverLocked();
    finishLocked();
    return kRIVO_ErrQueueFull;
  }
  std::string frame;
  frame.reserve(left);
  if (sent < RIVO_ERPLv2::kHeaderSize) {
    frame.append(reinterpret_cast<const char*>(header) + sent, RIVO_ERPLv2::kHeaderSize - sent);
    if (length > 0) frame.append(data, length);
  } else {
    frame.append(data + (sent - RIVO_ERPLv2::kHeaderSize), left);
  }
  _queuedBytes += frame.size();
  _queue.push_back(std::move(frame));
  if (!_writing) {
    armLocked(_writeDeadline, _settings.sendTimeout);
    startWriteLocked();
  }
  return kRIVO_Ok;
}

void RIVO_Connection::startWriteLocked() {
  if (!_socket || _queue.empty()) return;
  std::vector<asio::const_buffer> buffers;
  size_t total = 0;
  size_t i = 0;
  for (auto it = _queue.begin(); it != _queue.end() && i < kGatherFrames; ++it, ++i) {
    const std::string& frame = *it;
    size_t offset = i == 0 ? _headOffset : 0;
    if (i > 0 && total + frame.size() > kGatherBytes) break;
    buffers.push_back(asio::buffer(frame.data() + offset, frame.size() - offset));
    total += frame.size() - offset;
  }
  _writing = true;
  std::shared_ptr<RIVO_Connection> self = shared_from_this();
  _socket->async_write_some(buffers, [self](const asio::error_code& ec, size_t n) { self->onWrite(ec, n); });
}

void RIVO_Connection::onWrite(const asio::error_code& ec, size_t n) {
  Section s(*this);
  _writing = false;
  if (_state == kClosed) {
    // The frames could not be freed while the write was outstanding.
    _queue.clear();
    _headOffset = 0;
    return;
  }
  if (ec) {
    notifyLocked(RIVO_AsioErrors::Map(ec));
    finishLocked();
    deliverClose(s.lk);
    return;
  }
  size_t written = _headOffset + n;
  bool progressed = false;
  while (!_queue.empty() && written >= _queue.front().size()) {
    written -= _queue.front().size();
    _queuedBytes -= _queue.front().size();
    _queue.pop_front();
    progressed = true;
  }
  _headOffset = written;
  if (_queue.empty()) {
    cancelLocked(_writeDeadline);
    if (_state == kDraining) lingerLocked();
  } else {
    if (progressed) armLocked(_writeDeadline, _settings.sendTimeout);
    startWriteLocked();
  }
  deliverClose(s.lk);
}

// ---- Time-outs ---------------------------------------------------------------

void RIVO_Connection::armLocked(RIVO_Deadline& deadline, const toolbox::TimeValue& after) {
  if (_reactorGone || _state == kClosed) return;
  if (_loop.inThisThread()) {
    _loop.deadlines().arm(deadline, ToDuration(after));
    holdWhileArmedLocked();
    return;
  }
  std::shared_ptr<RIVO_Connection> self = shared_from_this();
  RIVO_Deadline* which = &deadline;
  asio::post(_executor, [self, which, after] {
    Section s(*self);
    // Still wanted? Writing, lingering, or waiting for the first message.
    const bool wanted = which == &self->_writeDeadline ? self->_writing || self->_state == kLingering
                                                       : self->_state == kOpen && !self->_spoken;
    if (wanted && !which->armed()) self->armLocked(*which, after);
  });
}

void RIVO_Connection::cancelLocked(RIVO_Deadline& deadline) {
  if (_reactorGone) return;
  if (_loop.inThisThread()) {
    _loop.deadlines().cancel(deadline);
    holdWhileArmedLocked();
    return;
  }
  // Only an ended connection drops its deadlines from another thread, both
  // at once.
  if (_cancelPosted) return;
  _cancelPosted = true;
  std::shared_ptr<RIVO_Connection> self = shared_from_this();
  asio::post(_executor, [self] {
    Section s(*self);
    self->cancelLocked(self->_readDeadline);
    self->cancelLocked(self->_writeDeadline);
  });
}

void RIVO_Connection::holdWhileArmedLocked() {
  if (_readDeadline.armed() || _writeDeadline.armed()) {
    if (!_hold) _hold = shared_from_this();
  } else if (_hold) {
    _holdToRelease = std::move(_hold);
  }
}

void RIVO_Connection::onDeadline(RIVO_Deadline* deadline) {
  Section s(*this);
  holdWhileArmedLocked();
  if (_state == kClosed) return;
  if (deadline == &_readDeadline) {
    if (_state != kOpen) return;
    notifyLocked(_spoken ? kRIVO_ErrFrameTimeout : kRIVO_ErrFirstMessageTimeout);
    finishLocked();
  } else if (_state == kLingering) {
    finishLocked();
  } else if (_writing) {
    notifyLocked(kRIVO_ErrSendTimeout);
    finishLocked();
  }
  deliverClose(s.lk);
}

void RIVO_Connection::onDeadlineDropped(RIVO_Deadline*) {
  Section s(*this);
  holdWhileArmedLocked();
}

// ---- Ending ----------------------------------------------------------------

void RIVO_Connection::close() {
  Section s(*this);
  // Silences later notifications, while frames already queued are still written out.
  _ownerClosed = true;
  _notifyPending = false;
  if (_handler) _toRelease = std::move(_handler);
  beginCloseLocked();
}

void RIVO_Connection::reactorClose() {
  Section s(*this);
  _notifyPending = false;
  _reactorGone = true;
  finishLocked();
  // No loop thread runs: the deadlines are dropped here, and the loop is
  // not touched again.
  _loop.deadlines().cancel(_readDeadline);
  _loop.deadlines().cancel(_writeDeadline);
  holdWhileArmedLocked();
  if (_handler) _toRelease = std::move(_handler);
}

void RIVO_Connection::notifyLocked(RIVOErr_t reason) {
  // The first reason wins, so errors that follow from the closing do not replace it.
  if (_ownerClosed || _notified || _reactorGone || !_handler) return;
  _notified = true;
  _notifyPending = true;
  _notifyReason = reason;
}

void RIVO_Connection::deliverClose(Lock& lk) {
  if (!_notifyPending || _inCallback) return;
  // Cleared before unlocking, so that no other thread delivers the same notification. The lock is
  // held again on return.
  _notifyPending = false;
  std::shared_ptr<RIVO_EventHandler> handler = std::move(_handler);
  RIVOErr_t reason = _notifyReason;
  lk.unlock();
  if (handler) {
    try {
      handler->handleClose(reason);
    } catch (...) {
    }
    handler.reset();
  }
  lk.lock();
}

void RIVO_Connection::postDeliverLocked() {
  if (_reactorGone || !_notifyPending) return;
  std::shared_ptr<RIVO_Connection> self = shared_from_this();
  // By the time this runs another path may have delivered already; deliverClose then finds nothing
  // pending.
  asio::post(_executor, [self] {
    Section s(*self);
    self->deliverClose(s.lk);
  });
}

void RIVO_Connection::beginCloseLocked() {
  if (_state != kOpen && _state != kAccepted) return;
  _state = kDraining;
  _live = false;
  if (_writing) return;
  // Closed from inside handleInput (a session that ends with its reply):
  // the end waits until the call has returned, so that its system calls are
  // not made under the caller's locks.
  if (_inCallback) {
    _lingerDue = true;
    return;
  }
  lingerLocked();
}

void RIVO_Connection::lingerLocked() {
  _state = kLingering;
  if (_peerEnded || !_socket) {
    finishLocked();
    return;
  }
  // With nothing unread the close cannot reset the connection: the peer reads
  // all that was written, then the end. That is the usual case (a one-shot
  // client waits for its reply), and one read tells it.
  char probe[256];
  asio::error_code ec;
  _socket->read_some(asio::buffer(probe), ec);
  if (ec) {
    // Nothing there yet, or the peer's end already.
    finishLocked();
    return;
  }
  // Input still comes: our side ends, and what the peer sends is read and
  // dropped until it ends too (or the linger time is up), so that no reset
  // overtakes the last reply.
  _socket->shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) {
    finishLocked();
    return;
  }
  armLocked(_writeDeadline, _settings.lingerTimeout);
  startReadLocked();
}

void RIVO_Connection::finishLocked() {
  if (_state == kClosed) return;
  _state = kClosed;
  _live = false;
  if (_socket) {
    // The close alone ends the connection: a shutdown first would only fail
    // once the peer has gone.
    asio::error_code ec;
    _socket->close(ec);
  }
  cancelLocked(_readDeadline);
  cancelLocked(_writeDeadline);
  // Outstanding operations end as aborted without the socket. Released now,
  // because once out of the registry the connection is not told when the
  // event loop it belongs to goes away.
  _socket.reset();
  // Nothing more will be sent. An outstanding write may still point into the
  // first frames, so those are freed by onWrite.
  _queuedBytes = 0;
  if (!_writing) {
    _queue.clear();
    _headOffset = 0;
  }
  if (_registryId != 0) {
    _registry->remove(_registryId);
    _registryId = 0;
  }
  if (!_notifyPending && _handler) _toRelease = std::move(_handler);
}
