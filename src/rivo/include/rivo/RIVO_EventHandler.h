#ifndef RIVO_EVENTHANDLER_H
#define RIVO_EVENTHANDLER_H

#include "rivo/RIVO_Message.h"
#include "rivo/RIVO_Types.h"

// Receives what happens on one connection (RIVO_TCPSocket::open). Calls come on
// reactor threads, never two at once for the same connection, and the socket
// holds a shared_ptr to the handler while a call runs.
class RIVO_EventHandler {
 public:
  virtual ~RIVO_EventHandler() {}

  // One whole message has arrived. Returning false ends the connection the
  // graceful way (what was queued is still written) and handleClose(kRIVO_Ok)
  // follows.
  virtual bool handleInput(RIVO_Message& message) = 0;

  // The connection has ended without the owner's close(): at most one call per
  // connection, and none once close() has been called or the reactor stopped.
  // `reason`: kRIVO_Ok (handleInput returned false), kRIVO_ErrConnectionDown
  // (the peer closed or reset), kRIVO_ErrBadFrameHeader and
  // kRIVO_ErrFrameTooLarge (the peer's bytes are not valid framing),
  // kRIVO_ErrQueueFull and kRIVO_ErrSendTimeout (the peer does not read),
  // kRIVO_ErrFirstMessageTimeout and kRIVO_ErrFrameTimeout (the peer does not
  // send what it must, see RIVO_ConnectionSettings), kRIVO_ErrReclaimed (closed
  // to make room for a newcomer, see RIVO_AcceptPolicy), kRIVO_ErrNotAllowed
  // (the peer's address is no longer let in,
  // RIVO_IOReactor::closeConnectionsNotAllowed), or a system error code.
  virtual void handleClose(RIVOErr_t reason) = 0;
};

#endif
