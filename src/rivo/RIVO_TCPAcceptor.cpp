#include "rivo/RIVO_TCPAcceptor.h"

#include "RIVO_Listener.h"
#include "RIVO_ReactorCore.h"
#include "platform/Network.h"
#include "rivo/RIVO_IOReactor.h"
#include "rivo/RIVO_SockAddr.h"

RIVO_TCPAcceptor::RIVO_TCPAcceptor(unsigned short port, const char* host,
                                   const RIVO_ConnectionSettings& settings, const RIVO_AcceptPolicy& policy)
    : _port(port), _host(host ? host : ""), _settings(settings), _policy(policy) {}

RIVO_TCPAcceptor::~RIVO_TCPAcceptor() { close(); }

RIVOErr_t RIVO_TCPAcceptor::open(RIVO_IOReactor& reactor, const RIVO_TCPAcceptor* beside) {
  if (isOpen()) return kRIVO_ErrAlreadyOpen;
  RIVO_SockAddr address(0, _port);  // 0.0.0.0: every interface
  if (!_host.empty() && !address.set(_host, _port)) return kRIVO_ErrInvalidArgument;
  RIVO_ReactorCore& core = reactor.core();
  if (core.isStopped()) return kRIVO_ErrStopped;
  // The sockets share the port even when one loop has them all, so that an
  // acceptor opened beside them later, on another address of the port, can
  // bind it too.
  int level = -1, name = -1;
  const bool shared = platform::ListenerSharingOption(&level, &name);
  _listeners.clear();
  uint16_t port = _port;
  // Beside our own sockets on this port the port is ours already: a lone
  // bind would find it in use by them. (Another program of this user that
  // shares the new address's port the same way would then share it with us;
  // one that binds it plainly is still reported.) Without sharing, our own
  // socket holds the port exclusively, or with plain address reuse a second
  // bind would pass and the two would split its connections: the caller
  // keeps the acceptor it has.
  const bool besideOnPort = beside != nullptr && _port != 0 && beside->isOpen() && beside->getPort() == _port;
  if (besideOnPort && !shared) return kRIVO_ErrPortNotShared;
  if (!besideOnPort) {
    std::shared_ptr<RIVO_Listener> first = std::make_shared<RIVO_Listener>(core, core.loop(0), _settings, _policy);
    // The first socket binds the port alone, so that a port another program
    // holds is reported as in use rather than shared; then it makes way for
    // the group, which binds the port it got.
    RIVOErr_t rc = first->open(address.getAddress(), _port);
    if (rc != kRIVO_Ok || !shared) {
      if (rc == kRIVO_Ok) _listeners.push_back(first);
      return rc;
    }
    port = first->port();
    first->close();
  }
  std::vector<std::shared_ptr<RIVO_Listener>> listeners;
  for (size_t i = 0; i < core.loopCount(); ++i) {
    std::shared_ptr<RIVO_Listener> listener = std::make_shared<RIVO_Listener>(core, core.loop(i), _settings, _policy);
    RIVOErr_t rc = listener->open(address.getAddress(), port, level, name);
    if (rc != kRIVO_Ok) {
      for (auto& l : listeners) l->close();
      return rc;
    }
    listeners.push_back(listener);
  }
  _listeners.swap(listeners);
  return kRIVO_Ok;
}

RIVOErr_t RIVO_TCPAcceptor::startAccepting(const std::shared_ptr<RIVO_AcceptHandler>& handler) {
  if (_listeners.empty()) return kRIVO_ErrNotOpen;
  if (!handler) return kRIVO_ErrInvalidArgument;
  std::shared_ptr<RIVO_ListenerGroup> group = std::make_shared<RIVO_ListenerGroup>(handler);
  for (auto& listener : _listeners) {
    RIVOErr_t rc = listener->start(group);
    if (rc != kRIVO_Ok) return rc;
  }
  return kRIVO_Ok;
}

void RIVO_TCPAcceptor::setPolicy(const RIVO_AcceptPolicy& policy) {
  _policy = policy;
  for (auto& listener : _listeners) listener->setPolicy(policy);
}

void RIVO_TCPAcceptor::close() {
  for (auto& listener : _listeners) listener->close();
}

void RIVO_TCPAcceptor::closeAfterQueued() {
  // The listeners keep themselves until they have closed.
  for (auto& listener : _listeners) listener->closeAfterQueued();
  _listeners.clear();
}

bool RIVO_TCPAcceptor::isOpen() const { return !_listeners.empty() && _listeners.front()->isOpen(); }

unsigned short RIVO_TCPAcceptor::getPort() const { return _listeners.empty() ? 0 : _listeners.front()->port(); }

RIVO_Handle RIVO_TCPAcceptor::getHandle() const {
  return _listeners.empty() ? kRIVO_NoHandle : _listeners.front()->handle();
}
