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

namespace TVK {

class Configuration;

class TcpServer : public RIVO_AcceptHandler, public std::enable_shared_from_this<TcpServer> {
 public:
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

  bool handleAccept(RIVOErr_t result, const std::shared_ptr<RIVO_TCPSocket>& socket) override;
  void handleAcceptorClose() override;

  // The port actually listened on (differs from the configured one only for 0).
  unsigned short getPort() const;
  // The dotted address listened on ("0.0.0.0": every interface).
  std::string getAddress() const;

 private:
  TcpServer(unsigned short port, const std::string& listenAddress, const RIVO_AcceptPolicy& policy);

  std::atomic<bool> _running;
  unsigned short _port;
  std::string _listenAddress;
  RIVO_IOReactor _reactor;
  RIVO_TCPAcceptor _acceptor;
};

}  // namespace TVK

#endif
