#include "RIVO_ConnectorCore.h"

#include <utility>

#include "RIVO_AsioErrors.h"
#include "rivo/RIVO_ERPLv2.h"

namespace {
const size_t kReadChunk = 16 * 1024;
}

RIVO_ConnectorCore::RIVO_ConnectorCore(size_t maxMessageSize)
    : _maxMessageSize(maxMessageSize),
      _inboxBound(8 * (maxMessageSize + RIVO_ERPLv2::kHeaderSize)),
      _io(),
      _work(asio::make_work_guard(_io)),
      _socket(_io),
      _resolver(_io),
      _connectDone(false),
      _connectResult(kRIVO_Ok),
      _connected(false),
      _ended(false),
      _endReason(kRIVO_Ok),
      _reader(maxMessageSize),
      _readBuffer(kReadChunk),
      _inboxBytes(0),
      _readPaused(false),
      _nextWrite(0),
      _written(0),
      _writing(false) {}

RIVO_ConnectorCore::~RIVO_ConnectorCore() {
  // Normally close() has already ended the loop; this is the fallback.
  if (_thread.joinable()) {
    _work.reset();
    _io.stop();
    _thread.join();
  }
}

void RIVO_ConnectorCore::startLoop() {
  if (_thread.joinable()) return;
  _thread = std::thread([this] {
    // An exception from a handler leaves run; entering it again lets the remaining operations
    // complete. run returns normally once the work guard is reset and nothing is outstanding, or
    // after stop.
    for (;;) {
      try {
        _io.run();
        break;
      } catch (...) {
      }
    }
  });
}

RIVOErr_t RIVO_ConnectorCore::connect(const std::string& host, unsigned short port, Clock::time_point deadline,
                                      const std::string& bindAddress) {
  {
    Lock lk(_m);
    // _connectDone stays set after a failure too, so that a finished attempt cannot be repeated on
    // this object.
    if (_connected || _connectDone) return kRIVO_ErrAlreadyOpen;
  }
  startLoop();
  std::shared_ptr<RIVO_ConnectorCore> self = shared_from_this();
  asio::post(_io, [self, host, port, bindAddress] {
    self->_resolver.async_resolve(
        asio::ip::tcp::v4(), host, std::to_string(port),
        [self, bindAddress](const asio::error_code& ec, asio::ip::tcp::resolver::results_type results) {
          self->onResolved(ec, std::move(results), bindAddress);
        });
  });
  Lock lk(_m);
  if (!_cv.wait_until(lk, deadline, [this] { return _connectDone; })) {
    // Must be released before close: closeSocket takes _m on the loop thread while close waits to
    // join it.
    lk.unlock();
    // Abandon the attempt; the loop ends with it.
    close();
    return kRIVO_Timeout;
  }
  RIVOErr_t rc = _connectResult;
  lk.unlock();
  if (rc != kRIVO_Ok) close();
  return rc;
}

void RIVO_ConnectorCore::onResolved(const asio::error_code& ec, asio::ip::tcp::resolver::results_type results,
                                    std::string bindAddress) {
  // Takes _m itself, so onResolved must not hold the lock when calling it.
  auto fail = [this](RIVOErr_t rc) {
    Lock lk(_m);
    _connectDone = true;
    _connectResult = rc;
    _cv.notify_all();
  };
  asio::ip::tcp::endpoint target;
  bool found = false;
  if (!ec) {
    // The first IPv4 address is the one tried; if connecting to it fails, the others are not.
    for (const auto& entry : results) {
      if (entry.endpoint().address().is_v4()) {
        target = entry.endpoint();
        found = true;
        break;
      }
    }
  }
  if (!found) {
    fail(kRIVO_ErrResolve);
    return;
  }
  asio::error_code bindError;
  // Opened explicitly so that a local address can be bound before connecting.
  _socket.open(asio::ip::tcp::v4(), bindError);
  if (!bindError && !bindAddress.empty()) {
    RIVO_SockAddr local;
    if (!local.set(bindAddress, 0)) {
      fail(kRIVO_ErrInvalidArgument);
      return;
    }
    // Port 0 lets the system choose the local port.
    _socket.bind(asio::ip::tcp::endpoint(asio::ip::address_v4(local.getAddress()), 0), bindError);
  }
  if (bindError) {
    fail(RIVO_AsioErrors::Map(bindError));
    return;
  }
  std::shared_ptr<RIVO_ConnectorCore> self = shared_from_this();
  _socket.async_connect(target, [self](const asio::error_code& e) { self->onConnected(e); });
}

void RIVO_ConnectorCore::onConnected(const asio::error_code& ec) {
  Lock lk(_m);
  // Set on failure as well, since it is what the waiting connect tests.
  _connectDone = true;
  if (ec) {
    _connectResult = RIVO_AsioErrors::Map(ec);
    _cv.notify_all();
    return;
  }
  asio::error_code ignored;
  _socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  asio::ip::tcp::endpoint here = _socket.local_endpoint(ignored);
  if (here.address().is_v4()) _local.set(here.address().to_v4().to_uint(), here.port());
  asio::ip::tcp::endpoint there = _socket.remote_endpoint(ignored);
  if (there.address().is_v4()) _peer.set(there.address().to_v4().to_uint(), there.port());
  _connected = true;
  _connectResult = kRIVO_Ok;
  _cv.notify_all();
  lk.unlock();
  startRead();
}

void RIVO_ConnectorCore::startRead() {
  std::shared_ptr<RIVO_ConnectorCore> self = shared_from_this();
  _socket.async_read_some(asio::buffer(_readBuffer),
                          [self](const asio::error_code& ec, size_t n) { self->onRead(ec, n); });
}

void RIVO_ConnectorCore::onRead(const asio::error_code& ec, size_t n) {
  Lock lk(_m);
  // Returning without a new read lets the loop run out of work, which close depends on.
  if (_ended) return;
  if (ec) {
    endLocked(RIVO_AsioErrors::Map(ec));
    return;
  }
  const char* p = _readBuffer.data();
  size_t left = n;
  while (left > 0) {
    RIVO_FrameReader::Result r = _reader.feed(p, left);
    p += r.consumed;
    left -= r.consumed;
    if (r.status == RIVO_FrameReader::kMessage) {
      RIVO_Message message;
      _reader.takeMessage(message);
      _inboxBytes += message.size();
      _inbox.push_back(std::move(message));
      _cv.notify_all();
    } else if (r.status == RIVO_FrameReader::kError) {
      endLocked(_reader.error());
      return;
    }
  }
  // Stops reading while the receiver lags, so TCP flow control holds the peer back. The test
  // follows the whole chunk, so the inbox can go somewhat over the bound.
  if (_inboxBytes > _inboxBound) {
    _readPaused = true;
    return;
  }
  lk.unlock();
  startRead();
}

RIVOErr_t RIVO_ConnectorCore::receive(RIVO_Message& message, Clock::time_point deadline) {
  Lock lk(_m);
  if (!_connected) return kRIVO_ErrNotOpen;
  // Messages that arrived before the end are still handed out. With two queued when the peer
  // leaves, two calls succeed and the third returns _endReason.
  _cv.wait_until(lk, deadline, [this] { return !_inbox.empty() || _ended; });
  if (!_inbox.empty()) {
    message = std::move(_inbox.front());
    _inbox.pop_front();
    _inboxBytes -= message.size();
    // While the stream has not ended the loop is alive to run the restart.
    if (_readPaused && _inboxBytes <= _inboxBound / 2 && !_ended) {
      _readPaused = false;
      std::shared_ptr<RIVO_ConnectorCore> self = shared_from_this();
      asio::post(_io, [self] { self->startRead(); });
    }
    return kRIVO_Ok;
  }
  if (_ended) return _endReason;
  return kRIVO_Timeout;
}

RIVOErr_t RIVO_ConnectorCore::write(std::string bytes, Clock::time_point deadline) {
  Lock lk(_m);
  if (!_connected) return kRIVO_ErrNotOpen;
  if (_ended) return _endReason == kRIVO_Ok ? kRIVO_ErrNotOpen : _endReason;
  uint64_t id = ++_nextWrite;
  std::shared_ptr<RIVO_ConnectorCore> self = shared_from_this();
  asio::post(_io, [self, id, data = std::move(bytes)]() mutable {
    Lock inner(self->_m);
    if (self->_ended) return;
    self->_outbox.emplace_back(id, std::move(data));
    if (!self->_writing) {
      inner.unlock();
      self->startWrite();
    }
  });
  // A write in flight when the stream ended is waited for: the peer may have
  // read it and closed, and the two completions come in either order (on
  // Windows often the end first).
  if (!_cv.wait_until(lk, deadline, [this, id] { return _written >= id || (_ended && !_writing); })) {
    lk.unlock();
    close();
    return kRIVO_Timeout;
  }
  if (_written >= id) return kRIVO_Ok;
  return _endReason == kRIVO_Ok ? kRIVO_ErrNotOpen : _endReason;
}

void RIVO_ConnectorCore::startWrite() {
  Lock lk(_m);
  if (_writing || _outbox.empty() || _ended) return;
  _writing = true;
  // Stays valid after the unlock: onWrite alone removes the front, and appending to a deque does
  // not move its elements.
  const std::string& bytes = _outbox.front().second;
  lk.unlock();
  std::shared_ptr<RIVO_ConnectorCore> self = shared_from_this();
  // Only this thread touches the socket, so the composed write is safe here.
  asio::async_write(_socket, asio::buffer(bytes),
                    [self](const asio::error_code& ec, size_t n) { self->onWrite(ec, n); });
}

void RIVO_ConnectorCore::onWrite(const asio::error_code& ec, size_t) {
  Lock lk(_m);
  _writing = false;
  if (ec) {
    endLocked(RIVO_AsioErrors::Map(ec));
    _cv.notify_all();
    return;
  }
  if (!_outbox.empty()) {
    _written = _outbox.front().first;
    _outbox.pop_front();
  }
  _cv.notify_all();
  bool more = !_outbox.empty() && !_ended;
  lk.unlock();
  if (more) startWrite();
}

void RIVO_ConnectorCore::endLocked(RIVOErr_t reason) {
  if (_ended) return;
  _ended = true;
  _endReason = reason;
  asio::error_code ignored;
  // Aborts the operation still outstanding in the other direction; its handler then finds _ended
  // set and the first reason is kept.
  _socket.close(ignored);
  _cv.notify_all();
}

void RIVO_ConnectorCore::closeSocket() {
  Lock lk(_m);
  // An earlier reason, such as a lost peer, is kept.
  if (!_ended) {
    _ended = true;
    _endReason = kRIVO_ErrNotOpen;
  }
  asio::error_code ignored;
  // Covers a connect that timed out while the name was still being resolved.
  _resolver.cancel();
  _socket.close(ignored);
  _cv.notify_all();
}

void RIVO_ConnectorCore::close() {
  // A second caller waits for the join, then finds no joinable thread and takes the other branch.
  std::lock_guard<std::mutex> life(_lifeMutex);
  if (_thread.joinable()) {
    // Closing the socket on the loop thread ends its operations; with no work
    // left the loop returns, and every handler has let go of this object.
    std::shared_ptr<RIVO_ConnectorCore> self = shared_from_this();
    // Posted before the work guard is reset; the other way round, an idle loop could return
    // without running it.
    asio::post(_io, [self] { self->closeSocket(); });
    _work.reset();
    _thread.join();
  } else {
    closeSocket();
    _work.reset();
  }
  Lock lk(_m);
  // Done after the join, when onConnected can no longer set it.
  _connected = false;
  _cv.notify_all();
}

bool RIVO_ConnectorCore::isConnected() const {
  Lock lk(_m);
  return _connected && !_ended;
}

RIVO_SockAddr RIVO_ConnectorCore::local() const {
  Lock lk(_m);
  return _local;
}

RIVO_SockAddr RIVO_ConnectorCore::peer() const {
  Lock lk(_m);
  return _peer;
}
