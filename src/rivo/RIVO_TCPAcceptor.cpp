#include "rivo/RIVO_TCPAcceptor.h"

#include "RIVO_Listener.h"
#include "RIVO_ReactorCore.h"
#include "rivo/RIVO_IOReactor.h"
#include "rivo/RIVO_SockAddr.h"

RIVO_TCPAcceptor::RIVO_TCPAcceptor(unsigned short port, const char* host,
                                   const RIVO_ConnectionSettings& settings, const RIVO_AcceptPolicy& policy)
    : _port(port), _host(host ? host : ""), _settings(settings), _policy(policy) {}

RIVO_TCPAcceptor::~RIVO_TCPAcceptor() { close(); }

RIVOErr_t RIVO_TCPAcceptor::open(RIVO_IOReactor& reactor) {
  if (_listener && _listener->isOpen()) return kRIVO_ErrAlreadyOpen;
  RIVO_SockAddr address(0, _port);  // 0.0.0.0: every interface
  if (!_host.empty() && !address.set(_host, _port)) return kRIVO_ErrInvalidArgument;
  if (reactor.core().isStopped()) return kRIVO_ErrStopped;
  std::shared_ptr<RIVO_Listener> listener = std::make_shared<RIVO_Listener>(reactor.core(), _settings, _policy);
  RIVOErr_t rc = listener->open(address.getAddress(), _port);
  if (rc != kRIVO_Ok) return rc;
  _listener = listener;
  return kRIVO_Ok;
}

RIVOErr_t RIVO_TCPAcceptor::startAccepting(const std::shared_ptr<RIVO_AcceptHandler>& handler) {
  if (!_listener) return kRIVO_ErrNotOpen;
  return _listener->start(handler);
}

void RIVO_TCPAcceptor::close() {
  if (_listener) _listener->close();
}

bool RIVO_TCPAcceptor::isOpen() const { return _listener && _listener->isOpen(); }

unsigned short RIVO_TCPAcceptor::getPort() const { return _listener ? _listener->port() : 0; }

RIVO_Handle RIVO_TCPAcceptor::getHandle() const { return _listener ? _listener->handle() : kRIVO_NoHandle; }
