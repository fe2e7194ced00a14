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

namespace {

RIVO_AcceptPolicy PolicyOf(const Configuration& configuration) {
  RIVO_AcceptPolicy policy;
  uint32_t address = 0;
  if (platform::ParseIPv4Address("127.0.0.1", &address)) policy.trusted.push_back(address);
  for (const toolbox::OString& local : TcpClientHandler::GetLocalAddresses())
    if (platform::ParseIPv4Address(local.str(), &address)) policy.trusted.push_back(address);
  for (const Configuration::ClientNetwork& network : configuration.getAllowedClients())
    policy.allowed.push_back(RIVO_AddressRange{network.address, network.prefix});
  policy.maxPerAddress = configuration.getMaxConnectionsPerAddress();
  return policy;
}

bool SameAllowed(const RIVO_AcceptPolicy& a, const RIVO_AcceptPolicy& b) {
  if (a.allowed.size() != b.allowed.size()) return false;
  for (size_t i = 0; i < a.allowed.size(); ++i)
    if (a.allowed[i].network != b.allowed[i].network || a.allowed[i].prefix != b.allowed[i].prefix) return false;
  return true;
}

}  // namespace

std::shared_ptr<TcpServer> TcpServer::Create(const Configuration& configuration) {
  return Wrap(new (std::nothrow)
                  TcpServer(configuration.getTcpPort(), configuration.getListenAddress().str(), PolicyOf(configuration)));
}

TcpServer::TcpServer(unsigned short port, const std::string& listenAddress, const RIVO_AcceptPolicy& policy)
    : _running(false),
      _reactor(1000, toolbox::TimeValue(30, 0), ExtraLoopThreads(), true),
      _port(port),
      _listenAddress(listenAddress),
      _policy(policy),
      _acceptor(new RIVO_TCPAcceptor(port, listenAddress.c_str(), RIVO_ConnectionSettings(), policy)) {
  RIVO_ComTools::Initialize();
}

TcpServer::~TcpServer() {
  {
    toolbox::MutexLock g(_lock);
    _acceptor->close();
  }
  _reactor.close();
  RIVO_ComTools::Cleanup();
}

unsigned short TcpServer::portLocked() const { return _acceptor->isOpen() ? _acceptor->getPort() : _port; }

std::string TcpServer::addressLocked() const {
  return _acceptor->getHost().empty() ? std::string("0.0.0.0") : _acceptor->getHost();
}

unsigned short TcpServer::getPort() const {
  toolbox::MutexLock g(_lock);
  return portLocked();
}

std::string TcpServer::getAddress() const {
  toolbox::MutexLock g(_lock);
  return addressLocked();
}

bool TcpServer::start() {
  if (_running.load()) return true;
  toolbox::MutexLock g(_lock);
  RIVOErr_t rc = _acceptor->open(_reactor);
  if (rc != kRIVO_Ok) {
    TVK_ERROR(kTVKErrors_ComLayer, "Can not open TCP port " << _port << "! error: " << RIVO_Tools::GetErrStr(rc));
    return false;
  }
  TVK_INFO("TARVIK is listening on TCP port " << _port);
  if (!_listenAddress.empty()) TVK_INFO("Listening on address " << _listenAddress << " only");
  rc = _reactor.initialize();
  if (rc != kRIVO_Ok) {
    TVK_ERROR(kTVKErrors_ComLayer, "Failed to initialize reactor " << RIVO_Tools::GetErrStr(rc));
    _acceptor->close();
    return false;
  }
  rc = _acceptor->startAccepting(shared_from_this());
  if (rc != kRIVO_Ok) {
    TVK_ERROR(kTVKErrors_ComLayer, "Can not open TCP port " << _port << "! error: " << RIVO_Tools::GetErrStr(rc));
    _acceptor->close();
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
  {
    toolbox::MutexLock g(_lock);
    _acceptor->close();
  }
  _reactor.wait();
  _reactor.close();
  TVK_INFO("RIVO reactor threads are dead now.");
}

void TcpServer::stop() {
  unsigned short port = 0;
  {
    // Under the lock: a reload under way opens no listener after this.
    toolbox::MutexLock g(_lock);
    if (!_running.exchange(false)) {
      TVK_INFO("TCP Server already stopped");
      return;
    }
    port = _port;
    TVK_INFO("Server listening port " << port << " is stopping");
    _acceptor->close();
  }
  _reactor.stop();
  TVK_INFO("Server listening port " << port << " is stopped");
}

TcpServer::Change TcpServer::reconfigure(const Configuration& configuration) {
  Change change;
  const RIVO_AcceptPolicy policy = PolicyOf(configuration);
  const unsigned short port = configuration.getTcpPort();
  const std::string address = configuration.getListenAddress().str();
  toolbox::MutexLock g(_lock);
  if (!_running.load()) return change;
  // Compared with what the server was asked for last, not with the previous
  // file: a port that could not be taken is tried again by the next reload.
  change.portChanged = port != _port;
  change.addressChanged = address != _listenAddress;
  if (change.portChanged || change.addressChanged) {
    change.before = addressLocked() + ":" + std::to_string(portLocked());
    std::unique_ptr<RIVO_TCPAcceptor> fresh(
        new RIVO_TCPAcceptor(port, address.c_str(), RIVO_ConnectionSettings(), policy));
    RIVOErr_t rc = fresh->open(_reactor, _acceptor.get());
    if (rc == kRIVO_Ok) rc = fresh->startAccepting(shared_from_this());
    if (rc != kRIVO_Ok) {
      fresh->close();
      change.refusal = RIVO_Tools::GetErrStr(rc);
      TVK_ERROR(kTVKErrors_ComLayer, "Can not open TCP port " << port
                                         << (address.empty() ? std::string() : " on address " + address)
                                         << "! error: " << change.refusal);
    } else {
      // Clients already waiting in the old listener's queue are taken in,
      // under the new rules, rather than reset when it closes.
      _acceptor->setPolicy(policy);
      _acceptor->closeAfterQueued();
      _acceptor.swap(fresh);
      _port = port;
      _listenAddress = address;
      change.moved = true;
      TVK_INFO("TARVIK is listening on TCP port " << port);
      if (!address.empty()) TVK_INFO("Listening on address " << address << " only");
      TVK_INFO("No longer listening on " << change.before << "; the connections accepted there stay open");
    }
    change.after = addressLocked() + ":" + std::to_string(portLocked());
  }
  change.allowedClientsChanged = !SameAllowed(policy, _policy);
  change.maxPerAddressChanged = policy.maxPerAddress != _policy.maxPerAddress;
  if (change.allowedClientsChanged || change.maxPerAddressChanged) {
    _acceptor->setPolicy(policy);
    _policy = policy;
  }
  // After the listener has taken the new rules: any connection it admitted
  // under the old ones is in the reactor's table by now.
  if (change.allowedClientsChanged) change.closed = _reactor.closeConnectionsNotAllowed(policy);
  return change;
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
  // A reload may be changing _port meanwhile: read under the lock.
  TVK_DEBUG("Server socket listening port " << getPort() << " closed");
  stop();
}

}  // namespace TVK
