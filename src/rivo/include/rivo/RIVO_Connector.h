#ifndef RIVO_CONNECTOR_H
#define RIVO_CONNECTOR_H

#include <cstddef>
#include <memory>
#include <string>

#include "rivo/RIVO_ERPLv2.h"
#include "rivo/RIVO_Message.h"
#include "rivo/RIVO_SockAddr.h"
#include "rivo/RIVO_Types.h"
#include "toolbox/TimeValue.h"

class RIVO_ConnectorCore;

// The client side of an ERPL v2 connection, with blocking calls that each
// take a time-out. Incoming messages are read in the background as they
// arrive (up to a bound, then reading pauses until receive takes some), so a
// client may wait for replies and unsolicited messages on one thread while it
// sends from another. connect and close must not run alongside other calls.
class RIVO_Connector {
 public:
  explicit RIVO_Connector(size_t maxMessageSize = RIVO_ERPLv2::kMaxMessageSize);
  ~RIVO_Connector();
  RIVO_Connector(const RIVO_Connector&) = delete;
  RIVO_Connector& operator=(const RIVO_Connector&) = delete;

  // host: dotted IPv4 or a name resolved to IPv4. bindAddress, if given, is the
  // local IPv4 address to connect from. A connector already connected is
  // closed first. kRIVO_Timeout, kRIVO_ErrResolve, or the system's error.
  RIVOErr_t connect(const std::string& host, unsigned short port, const toolbox::TimeValue& timeout,
                    const std::string& bindAddress = std::string());

  // Sends one whole message and waits until it has been handed to the system.
  // On kRIVO_Timeout the connection is closed, since part of a frame may have
  // gone out. kRIVO_ErrMessageTooLarge sends nothing.
  RIVOErr_t send(const char* data, size_t length, const toolbox::TimeValue& timeout);
  RIVOErr_t send(const RIVO_Message& message, const toolbox::TimeValue& timeout) {
    return send(message.data(), message.size(), timeout);
  }
  // Sends bytes as they are, without framing (for tests of bad input).
  RIVOErr_t sendRaw(const char* data, size_t length, const toolbox::TimeValue& timeout);

  // The next message: kRIVO_Ok; kRIVO_Timeout when none came in time (the
  // connection stays usable); once the stream has ended and every message
  // before the end was taken, the reason: kRIVO_ErrConnectionDown when the
  // server closed, kRIVO_ErrBadFrameHeader or kRIVO_ErrFrameTooLarge for bad
  // framing, or a system error.
  RIVOErr_t receive(RIVO_Message& message, const toolbox::TimeValue& timeout);

  // Closes the connection (at once; unsent data is dropped).
  void close();
  // Connected, and the stream has not ended.
  bool isConnected() const;
  RIVO_SockAddr getLocalAddr() const;
  RIVO_SockAddr getPeerAddr() const;

 private:
  size_t _maxMessageSize;
  std::shared_ptr<RIVO_ConnectorCore> _core;
};

#endif
