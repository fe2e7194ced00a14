#ifndef RIVO_CONNECTIONSETTINGS_H
#define RIVO_CONNECTIONSETTINGS_H

#include <cstddef>

#include "rivo/RIVO_ERPLv2.h"
#include "toolbox/TimeValue.h"

// Bounds that keep one connection from costing the others.
struct RIVO_ConnectionSettings {
  // Largest content of one message, in either direction.
  size_t maxMessageSize = RIVO_ERPLv2::kMaxMessageSize;
  // Bytes of frames queued for sending and not yet taken by the peer. A send
  // that would go beyond it drops the connection. Never below one largest
  // frame, so a single message always fits.
  size_t maxQueuedBytes = 4 * 1024 * 1024;
  // While messages are queued, the peer must take at least one whole message
  // within this time, else the connection is dropped.
  toolbox::TimeValue sendTimeout = toolbox::TimeValue(10, 0);
  // After a local close has written everything, the socket is closed at once
  // unless input is still arriving: closing with unread input would reset the
  // connection and could destroy the last reply before the peer reads it.
  // Then our side is shut down and the input read and dropped until the peer
  // closes its side, for this long at most.
  toolbox::TimeValue lingerTimeout = toolbox::TimeValue(2, 0);
  // A connection must deliver its first whole message within this time of
  // being accepted, else it is closed: one that never speaks only holds a
  // slot. Zero: no limit.
  toolbox::TimeValue firstMessageTimeout = toolbox::TimeValue(10, 0);
  // Once the first byte of a frame has arrived, the whole frame must follow
  // within this time, however its bytes trickle in, else the connection is
  // closed: a byte now and then must not hold a slot for ever. Between frames
  // a connection may stay quiet for as long as it likes. Zero: no limit.
  toolbox::TimeValue frameTimeout = toolbox::TimeValue(30, 0);

  size_t effectiveQueueBound() const {
    size_t frame = maxMessageSize + RIVO_ERPLv2::kHeaderSize;
    return maxQueuedBytes < frame ? frame : maxQueuedBytes;
  }
};

#endif
