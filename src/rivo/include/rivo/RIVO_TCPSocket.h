#ifndef RIVO_TCPSOCKET_H
#define RIVO_TCPSOCKET_H

#include <cstddef>
#include <memory>

#include "rivo/RIVO_ConnectionSettings.h"
#include "rivo/RIVO_EventHandler.h"
#include "rivo/RIVO_Message.h"
#include "rivo/RIVO_SockAddr.h"
#include "rivo/RIVO_Types.h"

class RIVO_Connection;

// One accepted TCP connection carrying ERPL v2 messages. Made by the acceptor
// and held through a shared_ptr; every operation may be called from any
// thread and none blocks.
class RIVO_TCPSocket {
 public:
  // Dropping the last reference closes the connection as close() does.
  ~RIVO_TCPSocket();
  RIVO_TCPSocket(const RIVO_TCPSocket&) = delete;
  RIVO_TCPSocket& operator=(const RIVO_TCPSocket&) = delete;

  // Starts receiving: from now on the handler gets the connection's messages
  // and its end. The socket keeps the handler (a shared_ptr) until the
  // connection ends or close() is called.
  RIVOErr_t open(const std::shared_ptr<RIVO_EventHandler>& handler);

  // Queues one whole message and returns at once; messages go out in the
  // order of their send calls. kRIVO_ErrMessageTooLarge leaves the connection
  // as it was; kRIVO_ErrNotOpen once it is closing or closed;
  // kRIVO_ErrQueueFull when the peer has not taken enough of what was queued
  // before: the connection is then dropped and the handler's handleClose
  // follows on a reactor thread, never inside this call.
  RIVOErr_t send(const char* data, size_t length);
  RIVOErr_t send(const RIVO_Message& message) { return send(message.data(), message.size()); }

  // Ends the connection the orderly way: no more messages are delivered and
  // handleClose is not called; what is queued is still written (within the
  // send time-out), then the connection is shut down. Harmless when repeated.
  void close();

  // Whether the connection may be closed, when idle the longest, to make room
  // for a newcomer while the table is nearly full (RIVO_AcceptPolicy). True
  // from accept; an owner whose connection holds something (an open device)
  // turns it off.
  void setReclaimable(bool reclaimable);

  // True from accept until close() or the end of the connection.
  bool isOpen() const;
  // The client's IPv4 address and port.
  const RIVO_SockAddr& getPeerAddr() const;
  const RIVO_SockAddr& getLocalAddr() const;
  RIVO_Handle getHandle() const;
  // Bytes queued and not yet taken by the peer.
  size_t queuedBytes() const;
  const RIVO_ConnectionSettings& settings() const;

 private:
  friend class RIVO_Listener;
  explicit RIVO_TCPSocket(std::shared_ptr<RIVO_Connection> connection);

  std::shared_ptr<RIVO_Connection> _connection;
};

#endif
