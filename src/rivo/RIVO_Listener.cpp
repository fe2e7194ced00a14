#include "RIVO_Listener.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "RIVO_AsioErrors.h"
#include "RIVO_Connection.h"
#include "RIVO_Loop.h"
#include "RIVO_ReactorCore.h"
#include "TVK/Log.h"
#include "platform/Network.h"
#include "platform/Platform.h"
#include "rivo/RIVO_TCPSocket.h"

namespace {

uint32_t PeerAddress(const asio::ip::tcp::endpoint& peer) {
  return peer.address().is_v4() ? peer.address().to_v4().to_uint() : 0;
}

// After a failed accept (out of descriptors, say) the next try waits this long
// rather than spinning on the same failure.
const int kRetryMs = 100;

// A socket option given at run time (asio's own are fixed at compile time).
class IntOption {
 public:
  IntOption(int level, int name) : _level(level), _name(name), _value(1) {}
  template <typename Protocol>
  int level(const Protocol&) const {
    return _level;
  }
  template <typename Protocol>
  int name(const Protocol&) const {
    return _name;
  }
  template <typename Protocol>
  const int* data(const Protocol&) const {
    return &_value;
  }
  template <typename Protocol>
  size_t size(const Protocol&) const {
    return sizeof _value;
  }

 private:
  int _level, _name, _value;
};

}  // namespace

void RIVO_ListenerGroup::add(const std::shared_ptr<RIVO_Listener>& listener) {
  std::lock_guard<std::mutex> lk(_m);
  _listeners.push_back(listener);
}

void RIVO_ListenerGroup::giveUp() {
  std::vector<std::shared_ptr<RIVO_Listener>> all;
  {
    std::lock_guard<std::mutex> lk(_m);
    if (_givenUp) return;
    _givenUp = true;
    for (auto& weak : _listeners)
      if (auto l = weak.lock()) all.push_back(std::move(l));
  }
  for (auto& l : all) l->close();
  try {
    handler->handleAcceptorClose();
  } catch (...) {
  }
}

RIVO_Listener::RIVO_Listener(RIVO_ReactorCore& core, RIVO_Loop& loop, const RIVO_ConnectionSettings& settings,
                             const RIVO_AcceptPolicy& policy)
    : _loop(loop),
      _settings(settings),
      _maxConnections(core.maxConnections()),
      _policy(policy),
      _registry(core.registry()),
      _registryId(0),
      _acceptor(new asio::ip::tcp::acceptor(loop.io())),
      _retry(new asio::steady_timer(loop.io())),
      _state(kIdle),
      _tookQueued(false),
      _port(0),
      _handle(kRIVO_NoHandle) {}

RIVO_Listener::~RIVO_Listener() {
  // Takes out the entry of a listener that was opened but not closed; closeLocked zeroes the id,
  // so nothing is removed twice.
  if (_registryId != 0) _registry->remove(_registryId);
}

RIVOErr_t RIVO_Listener::open(uint32_t address, uint16_t port, int shareLevel, int shareName) {
  Lock lk(_m);
  if (_state != kIdle) return _state == kClosed ? kRIVO_ErrNotOpen : kRIVO_ErrAlreadyOpen;
  _registryId = _registry->add(std::weak_ptr<RIVO_ReactorMember>(shared_from_this()), false);
  if (_registryId == 0) {
    _state = kClosed;
    return kRIVO_ErrStopped;
  }
  asio::ip::tcp::endpoint endpoint(asio::ip::address_v4(address), port);
  asio::error_code ec;
  _acceptor->open(endpoint.protocol(), ec);
  if (!ec) {
    // Address reuse or exclusive use, as the platform's listeners bind.
    const int rc = platform::SetListenerAddressOptions(static_cast<intptr_t>(_acceptor->native_handle()));
    if (rc != 0) ec = asio::error_code(rc, asio::system_category());
  }
  if (!ec && shareLevel >= 0) _acceptor->set_option(IntOption(shareLevel, shareName), ec);
  if (!ec) _acceptor->bind(endpoint, ec);
  if (!ec) _acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    RIVOErr_t rc = RIVO_AsioErrors::Map(ec);
    closeLocked();
    return rc;
  }
  asio::ip::tcp::endpoint bound = _acceptor->local_endpoint(ec);
  _port = ec ? port : bound.port();
  _handle = static_cast<RIVO_Handle>(_acceptor->native_handle());
  _state = kListening;
  return kRIVO_Ok;
}

RIVOErr_t RIVO_Listener::start(const std::shared_ptr<RIVO_ListenerGroup>& group) {
  if (!group || !group->handler) return kRIVO_ErrInvalidArgument;
  Lock lk(_m);
  if (_state == kAccepting) return kRIVO_ErrAlreadyOpen;
  if (_state != kListening) return kRIVO_ErrNotOpen;
  _group = group;
  _state = kAccepting;
  group->add(shared_from_this());
  acceptLocked();
  return kRIVO_Ok;
}

void RIVO_Listener::setPolicy(const RIVO_AcceptPolicy& policy) {
  Lock lk(_m);
  _policy = policy;
}

void RIVO_Listener::acceptLocked() {
  if (!_acceptor) return;
  std::shared_ptr<RIVO_Listener> self = shared_from_this();
  // The accept fills in the peer's address: no call of its own for it.
  _acceptor->async_accept(_peer, [self](const asio::error_code& ec, asio::ip::tcp::socket socket) {
    self->onAccept(ec, std::move(socket));
  });
}

void RIVO_Listener::onAccept(const asio::error_code& ec, asio::ip::tcp::socket socket) {
  std::shared_ptr<RIVO_ListenerGroup> doomed;
  Lock lk(_m);
  if (_state == kClosed && _tookQueued && _group) {
    // The accept pending when the queue was taken in: the system, or the
    // event loop as the socket became readable, may have completed it
    // ahead of this call. Its client is served like the others.
    if (!ec) {
      const asio::ip::tcp::endpoint peer = _peer;
      handOverLocked(lk, std::move(socket), peer);
      if (!lk.owns_lock()) lk.lock();
    }
    doomed = std::move(_group);
    return;
  }
  if (_state != kAccepting || ec == asio::error::operation_aborted) return;
  if (!ec) {
    const asio::ip::tcp::endpoint peer = _peer;
    if (handOverLocked(lk, std::move(socket), peer)) acceptLocked();
    return;
  }
  std::shared_ptr<RIVO_ListenerGroup> group = _group;
  lk.unlock();
  bool keep = false;
  try {
    keep = group->handler->handleAccept(RIVO_AsioErrors::Map(ec), std::shared_ptr<RIVO_TCPSocket>());
  } catch (...) {
    keep = false;
  }
  lk.lock();
  if (_state != kAccepting) return;
  if (!keep) {
    lk.unlock();
    group->giveUp();
    return;
  }
  retryLater(lk);
}

bool RIVO_Listener::handOverLocked(Lock& lk, asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer) {
  std::shared_ptr<RIVO_ListenerGroup> group = _group;
  if (const char* why = admitLocked(PeerAddress(peer))) {
    asio::error_code ignored;
    socket.close(ignored);
    unsigned long quieted = 0;
    if (group->refusals.shouldLog(PeerAddress(peer), platform::MillisecondClock(), &quieted))
      TVK_WARNING("Connection from " << peer.address() << " refused: " << why << RIVO_AddressReport::QuietedText(quieted));
    return true;
  }
  std::shared_ptr<RIVO_Connection> connection =
      std::make_shared<RIVO_Connection>(std::move(socket), peer, _loop, _settings, _registry);
  if (!connection->attach(_policy.isTrusted(PeerAddress(peer)))) return false;  // the reactor is closing
  std::shared_ptr<RIVO_TCPSocket> accepted(new RIVO_TCPSocket(connection));
  // One call at a time per listener: the next accept starts after this one
  // returns.
  lk.unlock();
  bool keep = false;
  try {
    keep = group->handler->handleAccept(kRIVO_Ok, accepted);
  } catch (...) {
    keep = false;
  }
  accepted.reset();
  connection->acceptDone();
  connection.reset();
  lk.lock();
  if (_state != kAccepting) return false;
  if (!keep) {
    lk.unlock();
    group->giveUp();
    return false;
  }
  return true;
}

void RIVO_Listener::closeAfterQueued() {
  {
    Lock lk(_m);
    if (_state == kAccepting) {
      std::shared_ptr<RIVO_Listener> self = shared_from_this();
      asio::post(_loop.io(), [self] { self->takeQueuedAndClose(); });
      return;
    }
  }
  close();
}

void RIVO_Listener::takeQueuedAndClose() {
  Lock lk(_m);
  // On the loop's thread. The accept still pending keeps the handler until
  // it comes back (onAccept): it may hold a connection already.
  asio::error_code ec;
  if (_state == kAccepting && _acceptor) _acceptor->non_blocking(true, ec);
  while (!ec && _state == kAccepting && _acceptor) {
    asio::ip::tcp::socket socket(_loop.io());
    asio::ip::tcp::endpoint peer;
    _acceptor->accept(socket, peer, ec);
    // would_block: the queue is empty. Any other failure ends the taking
    // too: the socket closes either way.
    if (ec) break;
    if (!handOverLocked(lk, std::move(socket), peer)) return;
  }
  if (_state == kClosed) return;
  _tookQueued = true;
  closeLocked();
}

const char* RIVO_Listener::admitLocked(uint32_t peer) {
  const bool trusted = _policy.isTrusted(peer);
  if (!_policy.isAllowed(peer)) return "address not in the allowed clients";
  if (!trusted && _policy.maxPerAddress > 0 && _registry->connectionCount(peer) >= _policy.maxPerAddress)
    return "too many connections from this address";
  const size_t bound = trusted ? _maxConnections + _policy.trustedReserve : _maxConnections;
  // Those already on their way out to make room do not count.
  const size_t open = _registry->remainingCount();
  // Nearly full: room is made before the last slots go, since the connection
  // reclaimed leaves on its own thread a moment later.
  const size_t headroom = std::max<size_t>(1, bound / 64);
  if (_policy.reclaimIdle && open + headroom >= bound) {
    if (std::shared_ptr<RIVO_ReactorMember> victim = _registry->takeReclaimable()) {
      victim->reclaim();
      return nullptr;
    }
  }
  if (open >= bound) return "too many connections";
  return nullptr;
}

// The unnamed parameter makes the caller show that it holds the lock. The state is checked again
// when the timer fires, because the listener may have closed during the 100 ms.
void RIVO_Listener::retryLater(Lock&) {
  if (!_retry) return;
  std::shared_ptr<RIVO_Listener> self = shared_from_this();
  _retry->expires_after(std::chrono::milliseconds(kRetryMs));
  _retry->async_wait([self](const asio::error_code& ec) {
    if (ec) return;
    Lock lk(self->_m);
    if (self->_state == kAccepting) self->acceptLocked();
  });
}

// Closing the acceptor completes a pending accept with operation_aborted. The registry's mutex is
// taken here while this listener's is held; that order works because the registry calls no member
// while holding its own.
void RIVO_Listener::closeLocked() {
  _state = kClosed;
  asio::error_code ignored;
  if (_acceptor) _acceptor->close(ignored);
  // Released now: once out of the registry the listener is not told when the
  // event loop these belong to goes away.
  _acceptor.reset();
  _retry.reset();
  if (_registryId != 0) {
    _registry->remove(_registryId);
    _registryId = 0;
  }
}

void RIVO_Listener::close() {
  std::shared_ptr<RIVO_ListenerGroup> doomed;
  Lock lk(_m);
  if (_state != kClosed) closeLocked();
  doomed = std::move(_group);
}

void RIVO_Listener::reactorClose() { close(); }

bool RIVO_Listener::isOpen() const {
  Lock lk(_m);
  return _state == kListening || _state == kAccepting;
}

uint16_t RIVO_Listener::port() const {
  Lock lk(_m);
  return _state == kClosed ? 0 : _port;
}

RIVO_Handle RIVO_Listener::handle() const {
  Lock lk(_m);
  return _state == kClosed ? kRIVO_NoHandle : _handle;
}
