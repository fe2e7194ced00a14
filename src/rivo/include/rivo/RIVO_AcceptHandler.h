#ifndef RIVO_ACCEPTHANDLER_H
#define RIVO_ACCEPTHANDLER_H

#include <memory>

#include "rivo/RIVO_Types.h"

class RIVO_TCPSocket;

// Receives the connections of one acceptor (RIVO_TCPAcceptor::startAccepting).
// Calls come on the reactor's loop threads: one at a time from each loop, and
// from several loops at once when the reactor has several. The acceptor holds
// a shared_ptr to the handler while a call runs.
class RIVO_AcceptHandler {
 public:
  virtual ~RIVO_AcceptHandler() {}

  // A connection was accepted (result kRIVO_Ok, socket set), or accepting
  // failed (result a system error code, socket null). The new socket reads
  // nothing until its open() is called; dropping it closes it. Returning
  // false closes the acceptor, and handleAcceptorClose follows.
  virtual bool handleAccept(RIVOErr_t result, const std::shared_ptr<RIVO_TCPSocket>& socket) = 0;

  // The acceptor closed because handleAccept returned false: one call, none
  // after the owner's close() or once the reactor stopped.
  virtual void handleAcceptorClose() {}
};

#endif
