// One accepted client connection: decodes each received message into a query
// for its session and queues replies and events back to the client.
#ifndef TVK_TCPCLIENTHANDLER_H
#define TVK_TCPCLIENTHANDLER_H

#include <atomic>
#include <list>
#include <memory>
#include <string>

#include "rivo/RIVO_EventHandler.h"
#include "toolbox/OString.h"
#include "toolbox/ThreadMutex.h"

class RIVO_TCPSocket;

namespace TVK {

class ClientSession;
class Event;
class Reply;
class SmartBuffer;

class TcpClientHandler : public RIVO_EventHandler, public std::enable_shared_from_this<TcpClientHandler> {
 public:
  static std::shared_ptr<TcpClientHandler> Create(const std::shared_ptr<RIVO_TCPSocket>& socket);
  ~TcpClientHandler() override;

  // Binds the session and starts receiving.
  virtual void open(ClientSession* session);
  // Stops receiving and closes the connection once what is queued is written.
  virtual void close();
  // Encode and queue one message; dropped with a warning once closed. They
  // never block: a client that does not read is disconnected instead.
  virtual void sendReply(const Reply& reply);
  virtual void sendEvent(const Event& event);
  // The session has a device open: its connection is no longer closed to
  // make room for newcomers when the connection table is nearly full.
  virtual void setHoldsDevice();
  virtual bool isLocalClient() const;
  virtual std::string getPeerAddress() const;
  virtual unsigned short getPeerPort() const;

  bool handleInput(RIVO_Message& message) override;
  void handleClose(RIVOErr_t reason) override;

  // Fills the workstation's own IPv4 addresses once, at initialisation.
  static void InitLocalAddresses();
  static const std::list<toolbox::OString>& GetLocalAddresses();
  // The local-client rule on a dotted address.
  static bool IsLocalAddress(const std::string& address);

 protected:
  // For handlers without a connection (tests override the send operations).
  TcpClientHandler();
  const toolbox::OString& sessionName() const;

  std::atomic<bool> _open;
  ClientSession* _session;

 private:
  explicit TcpClientHandler(const std::shared_ptr<RIVO_TCPSocket>& socket);
  void sendMessage(const SmartBuffer& bytes, const std::string& escaped);

  std::shared_ptr<RIVO_TCPSocket> _socket;
  toolbox::ThreadMutex _sendLock;
};

}  // namespace TVK

#endif
