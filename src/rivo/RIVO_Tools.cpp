/*
 * Turns a result code into text for people to read. Codes with a name of their own are matched
 * first, then those from kRIVO_SystemErrorBase upwards are read as system errors, and whatever is
 * left is shown by its number.
 */
#include "rivo/RIVO_Tools.h"

#include <system_error>

std::string RIVO_Tools::GetErrStr(RIVOErr_t code) {
  switch (code) {
    case kRIVO_Ok:
      return "success";
    case kRIVO_ErrBadFrameHeader:
      return "invalid frame header (not an ERPL v2 stream)";
    case kRIVO_ErrFrameTooLarge:
      return "frame header announces more than the maximum message size";
    case kRIVO_ErrQueueFull:
      return "outgoing queue full: the peer does not read";
    case kRIVO_ErrSendTimeout:
      return "send time-out: the peer does not read";
    case kRIVO_ErrNotOpen:
      return "not open";
    case kRIVO_ErrMessageTooLarge:
      return "message larger than the maximum message size";
    case kRIVO_ErrStopped:
      return "reactor stopped";
    case kRIVO_ErrTooManyConnections:
      return "too many connections";
    case kRIVO_ErrAlreadyOpen:
      return "already open";
    case kRIVO_ErrInvalidArgument:
      return "invalid argument";
    case kRIVO_ErrResolve:
      return "host name not resolved to an IPv4 address";
    case kRIVO_ErrWrongThread:
      return "called on one of the reactor's own threads";
    case kRIVO_ErrFirstMessageTimeout:
      return "no complete message in time after connecting";
    case kRIVO_ErrFrameTimeout:
      return "message not complete in time after its first byte";
    case kRIVO_ErrReclaimed:
      return "idle the longest with no device open while the connection table was full";
    case kRIVO_ErrNotAllowed:
      return "address no longer in the allowed clients";
    case kRIVO_ErrConnectionDown:
      return "connection closed by peer";
    case kRIVO_ErrPortNotShared:
      return "the port is listened on at another address, and this system cannot listen on it at two at once";
    case kRIVO_Timeout:
      return "time-out";
    default:
      break;
  }
  // A system error travels as its own number added to the base, so it can be recovered by
  // subtraction: base + 13 gives 13, and the text is the system's message followed by "(system
  // error 13)".
  if (code >= kRIVO_SystemErrorBase) {
    int errorNumber = code - kRIVO_SystemErrorBase;
    return std::error_code(errorNumber, std::system_category()).message() + " (system error " +
           std::to_string(errorNumber) + ")";
  }
  // Reached by a code below the base that has no case above, so a new code without a case shows up
  // here as a bare number.
  return "unknown error " + std::to_string(code);
}
