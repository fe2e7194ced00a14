#include "TcpServer.h"

#include <new>

#include "ClientSession.h"
#include "TcpClientHandler.h"
#include "TVK/Log.h"
#include "rivo/RIVO_ComTools.h"
#include "rivo/RIVO_TCPSocket.h"
#include "rivo/RIVO_Tools.h"

namespace TVK {

std::shared_ptr<TcpServer> TcpServer::Create(unsigned short port) {
  TcpServer* server = new (std::nothrow) TcpServer(port);
  if (server == nullptr) return std::shared_ptr<TcpServer>();
  return std::shared_ptr<TcpServer>(server);
}

TcpServer::TcpServer(unsigned short port)
    : _running(false), _port(port), _reactor(1000, toolbox::TimeValue(30, 0)), _acceptor(port, nullptr) {
  RIVO_ComTools::Initialize();
}

TcpServer::~TcpServer() {
  _acceptor.close();
  _reactor.close();
  RIVO_ComTools::Cleanup();
}

unsigned short TcpServer::getPort() const { return _acceptor.isOpen() ? _acceptor.getPort() : _port; }

std::string TcpServer::getAddress() const {
  return _acceptor.getHost().empty() ? std::string("0.0.0.0") : _acceptor.getHost();
}

bool TcpServer::start() {
  if (_running.load()) return true;
  RIVOErr_t rc = _acceptor.open(_reactor);
  if (rc != kRIVO_Ok) {
    TVK_ERROR(kTVKErrors_ComLayer, "Can not open TCP port " << _port << "! error: " << RIVO_Tools::GetErrStr(rc));
    return false;
  }
  TVK_INFO("TARVIK is listening on TCP port " << _port);
  rc = _reactor.initialize();
  if (rc != kRIVO_Ok) {
    TVK_ERROR(kTVKErrors_ComLayer, "Failed to initialize reactor " << RIVO_Tools::GetErrStr(rc));
    _acceptor.close();
    return false;
  }
  rc = _acceptor.startAccepting(shared_from_this());
  if (rc != kRIVO_Ok) {
    TVK_ERROR(kTVKErrors_ComLayer, "Can not open TCP port " << _port << "! error: " << RIVO_Tools::GetErrStr(rc));
    _acceptor.close();
    return false;
  }
  _running = true;
  return true;
}

void TcpServer::run() {
  while (_running.load()) {
    RIVOErr_t rc = _reactor.handleEvents();
    if (rc != kRIVO_Ok && rc != kRIVO_Timeout)
      TVK_ERROR(kTVKErrors_ComLayer, "Reactor exited with error: " << RIVO_Tools::GetErrStr(rc));
    if (_reactor.isStopped()) break;
  }
}

void TcpServer::join() {
  TVK_INFO("Waiting for RIVO reactor threads to die...");
  _acceptor.close();
  _reactor.wait();
  _reactor.close();
  TVK_INFO("RIVO reactor threads are dead now.");
}

void TcpServer::stop() {
  if (!_running.exchange(false)) {
    TVK_INFO("TCP Server already stopped");
    return;
  }
  TVK_INFO("Server listening port " << _port << " is stopping");
  _acceptor.close();
  _reactor.stop();
  TVK_INFO("Server listening port " << _port << " is stopped");
}

bool TcpServer::handleAccept(RIVOErr_t result, const std::shared_ptr<RIVO_TCPSocket>& socket) {
  if (result != kRIVO_Ok || !socket) {
    TVK_ERROR(kTVKErrors_ComLayer, "Can not accept connection (error " << result << ")");
    // Keep listening: accept failures pass (running out of descriptors ends
    // when connections close, and the framework waits before trying again),
    // whereas dropping the acceptor would leave the service deaf for good.
    return true;
  }
  ClientSession::Create(TcpClientHandler::Create(socket));
  return true;
}

void TcpServer::handleAcceptorClose() {
  TVK_DEBUG("Server socket listening port " << _port << " closed");
  stop();
}

}  // namespace TVK
