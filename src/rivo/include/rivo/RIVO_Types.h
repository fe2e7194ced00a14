// Result codes and small shared definitions of the communication framework.
#ifndef RIVO_TYPES_H
#define RIVO_TYPES_H

#include <cstddef>

// 0 is success. Codes from kRIVO_SystemErrorBase up carry an operating-system
// error number (code - kRIVO_SystemErrorBase), so one integer keeps the detail
// that RIVO_Tools::GetErrStr turns into text.
typedef int RIVOErr_t;

const RIVOErr_t kRIVO_Ok = 0;
// The framework's own failures.
const RIVOErr_t kRIVO_ErrBadFrameHeader = 101;     // marker, version or reserved bits wrong: not ERPL v2
const RIVOErr_t kRIVO_ErrFrameTooLarge = 102;      // a received header announces more than the maximum
const RIVOErr_t kRIVO_ErrQueueFull = 103;          // the peer does not read: outgoing queue bound exceeded
const RIVOErr_t kRIVO_ErrSendTimeout = 104;        // the peer took no whole message within the send time-out
const RIVOErr_t kRIVO_ErrNotOpen = 105;            // the connection or acceptor is not (or no longer) usable
const RIVOErr_t kRIVO_ErrMessageTooLarge = 106;    // a message to send is larger than the maximum
const RIVOErr_t kRIVO_ErrStopped = 107;            // the reactor is stopped or closed
const RIVOErr_t kRIVO_ErrTooManyConnections = 108; // the reactor's connection bound is reached
const RIVOErr_t kRIVO_ErrAlreadyOpen = 109;        // open or initialise called twice
const RIVOErr_t kRIVO_ErrInvalidArgument = 110;    // bad address text, null handler, ...
const RIVOErr_t kRIVO_ErrResolve = 111;            // host name not resolved to an IPv4 address
const RIVOErr_t kRIVO_ErrWrongThread = 112;        // waiting for the reactor's threads from one of them
const RIVOErr_t kRIVO_ErrFirstMessageTimeout = 113; // no whole message within the time allowed after connecting
const RIVOErr_t kRIVO_ErrFrameTimeout = 114;       // a frame did not arrive whole in time after its first byte
const RIVOErr_t kRIVO_ErrReclaimed = 115;          // closed to make room for a newcomer: idle the longest, nothing held
const RIVOErr_t kRIVO_ErrNotAllowed = 116;         // closed: the peer's address is no longer let in (a changed policy)
// The peer closed or reset the connection (end of stream, reset, broken pipe).
const RIVOErr_t kRIVO_ErrConnectionDown = 117;
// Another address of a port this reactor listens on, where the system cannot
// let two listening sockets of one process share a port.
const RIVOErr_t kRIVO_ErrPortNotShared = 118;
// Nothing happened within the time given (handleEvents' period, a client's wait).
const RIVOErr_t kRIVO_Timeout = 300;
const RIVOErr_t kRIVO_SystemErrorBase = 10000;

// A socket's operating-system handle, for logs and comparisons only.
typedef int RIVO_Handle;
const RIVO_Handle kRIVO_NoHandle = -1;

#endif
