#include "TcpServer.h"

#include <new>

#include "ClientSession.h"
#include "TcpClientHandler.h"
#include "TVK/Configuration.h"
#include "TVK/Log.h"
#include "platform/Network.h"
#include "platform/Platform.h"
#include "rivo/RIVO_ComTools.h"
#include "rivo/RIVO_TCPSocket.h"
#include "rivo/RIVO_Tools.h"

namespace TVK {

namespace {

// One event loop per processor the service may run on, each keeping the
// connections it accepts: the host thread's (in run) and one more thread at
// most. One loop serves thousands of clients; a second serves the others
// while one is busy, and each thread more is memory the service holds idle.
unsigned ExtraLoopThreads() {
  const unsigned kMaxLoops = 2;
  const unsigned n = platform::UsableProcessorCount();
  return (n < kMaxLoops ? n : kMaxLoops) - 1;
}

std::shared_ptr<TcpServer> Wrap(TcpServer* server) {
  if (server == nullptr) return std::shared_ptr<TcpServer>();
  return std::shared_ptr<TcpServer>(server);
}

}  // namespace

std::shared_ptr<TcpServer> TcpServer::Create(unsigned short port) {
  return Wrap(new (std::nothrow) TcpServer(port, std::string(), RIVO_AcceptPolicy()));
}

std::shared_ptr<TcpServer> TcpServer::Create(const Configuration& configuration) {
  RIVO_AcceptPolicy policy;
  uint32_t address = 0;
  if (platform::ParseIPv4Address("127.0.0.1", &address)) policy.trusted.push_back(address);
  for (const toolbox::OString& local : TcpClientHandler::GetLocalAddresses())
    if (platform::ParseIPv4Address(local.str(), &address)) policy.trusted.push_back(address);
  for (const Configuration::ClientNetwork& network : configuration.getAllowedClients())
    policy.allowed.push_back(RIVO_AddressRange{network.address, network.prefix});
  policy.maxPerAddress = configuration.getMaxConnectionsPerAddress();
  return Wrap(new (std::nothrow) TcpServer(configuration.getTcpPort(), configuration.getListenAddress().str(), policy));
}

TcpServer::TcpServer(unsigned short port, const std::string& listenAddress, const RIVO_AcceptPolicy& policy)
    : _running(false),
      _port(port),
      _listenAddress(listenAddress),
      _reactor(1000, toolbox::TimeValue(30, 0), ExtraLoopThreads(), true),
      _acceptor(port, listenAddress.c_str(), RIVO_ConnectionSettings(), policy) {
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
  if (!_listenAddress.empty()) TVK_INFO("Listening on address " << _listenAddress << " only");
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
    // A quiet period with no client: what the start and the last clients
    // freed goes back to the system (the heap keeps it otherwise, a large
    // part of an idle service's memory).
    if (rc == kRIVO_Timeout && _reactor.connectionCount() == 0) platform::ReleaseFreeMemory();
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
