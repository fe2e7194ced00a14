// Listens on the configured TCP port and runs the reactor that serves every
// client connection.
#ifndef TVK_TCPSERVER_H
#define TVK_TCPSERVER_H

#include <atomic>
#include <memory>
#include <string>

#include "rivo/RIVO_AcceptHandler.h"
#include "rivo/RIVO_AcceptPolicy.h"
#include "rivo/RIVO_IOReactor.h"
#include "rivo/RIVO_TCPAcceptor.h"
#include "toolbox/ThreadMutex.h"
#include "toolbox/ThreadSafety.h"

namespace TVK {

class Configuration;

class TcpServer : public RIVO_AcceptHandler, public std::enable_shared_from_this<TcpServer> {
 public:
  // What a reload changed of the server (reconfigure).
  struct Change {
    bool portChanged = false;
    bool addressChanged = false;
    // For a changed port or address: whether the server listens there now;
    // if not, `refusal` says why and the listener it had goes on.
    bool moved = false;
    std::string refusal;
    std::string before;  // "address:port" listened on before
    std::string after;   // and now
    bool allowedClientsChanged = false;
    bool maxPerAddressChanged = false;
    // Connections from addresses no longer allowed, ended.
    size_t closed = 0;
  };

  // Every interface, everyone let in (within the framework's default bounds).
  static std::shared_ptr<TcpServer> Create(unsigned short port);
  // The configured port, listening address and client rules; this
  // workstation's own addresses (InitLocalAddresses) are trusted.
  static std::shared_ptr<TcpServer> Create(const Configuration& configuration);
  ~TcpServer() override;

  // Opens the port and starts accepting; returns whether the server runs.
  bool start();
  // The reactor loop on the calling thread; returns once stopped.
  void run();
  // After run: closes the listening socket and waits for the reactor threads.
  void join();
  void stop();

  // Takes a reloaded configuration's port, listening address and client
  // rules, while the server runs. A new port or address is listened on by
  // the loops the server has, and only then is the old listener closed,
  // once it has taken in the clients already waiting in its queue; if the
  // new one cannot be opened, the old one goes on. Connections already accepted stay
  // where they are, with their sessions. The client rules apply to new
  // connections; those open from an address the allowed clients no longer
  // take in are ended, since they would otherwise keep an access they no
  // longer have (those above a lowered per-address bound stay: the bound
  // keeps floods out, it takes nothing back).
  Change reconfigure(const Configuration& configuration);

  bool handleAccept(RIVOErr_t result, const std::shared_ptr<RIVO_TCPSocket>& socket) override;
  void handleAcceptorClose() override;

  // The port actually listened on (differs from the configured one only for 0).
  unsigned short getPort() const;
  // The dotted address listened on ("0.0.0.0": every interface).
  std::string getAddress() const;

 private:
  TcpServer(unsigned short port, const std::string& listenAddress, const RIVO_AcceptPolicy& policy);
  unsigned short portLocked() const TVK_REQUIRES(_lock);
  std::string addressLocked() const TVK_REQUIRES(_lock);

  std::atomic<bool> _running;
  RIVO_IOReactor _reactor;
  // The listener and what it was made from: read by any thread (the status
  // endpoint, the start callback), changed by start, stop and reconfigure
  // (the reload, on the thread that takes the signals). The listeners' own
  // locks are taken under it; a loop takes it only in handleAcceptorClose,
  // where it holds none of them.
  mutable toolbox::Mutex _lock;
  unsigned short _port TVK_GUARDED_BY(_lock);
  std::string _listenAddress TVK_GUARDED_BY(_lock);
  RIVO_AcceptPolicy _policy TVK_GUARDED_BY(_lock);
  std::unique_ptr<RIVO_TCPAcceptor> _acceptor TVK_GUARDED_BY(_lock);
};

}  // namespace TVK

#endif
