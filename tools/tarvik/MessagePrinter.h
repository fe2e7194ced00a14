// How `tarvik` shows what the service sends: one line (or one JSON object)
// per reply or event, and the plain forms of the one-shot commands.
#ifndef TVK_TARVIK_MESSAGEPRINTER_H
#define TVK_TARVIK_MESSAGEPRINTER_H

#include <string>

#include "ServerMessage.h"

namespace TVK {

class MessagePrinter {
 public:
  // One JSON object, no line end.
  static std::string ToJson(const ServerMessage& m);
  // One line of text, no line end: "reply 16 R_LockDevice: error -6 (Device
  // lock already acquired)", "event 21 E_LockStatusChange: LOCK-RELEASED".
  static std::string ToLine(const ServerMessage& m);
  // What a one-shot command prints on success: device names one per line,
  // "key: value" lines, the file content as it came, the text and a line end.
  static std::string ResultText(const ServerMessage& m);
  // The failure line of a one-shot command: "R_GetDeviceInfo: error -2: No
  // such device", or the description of an unexpected message.
  static std::string FailureText(const ServerMessage& m);

  // A JSON string literal of `bytes`: as text when they are valid UTF-8
  // (control characters escaped), else one code point per byte; *latin1 says
  // which.
  static std::string JsonBytes(const std::string& bytes, bool* latin1);
  static std::string JsonText(const std::string& text);
  static std::string PhysicalStatusText(int status);
};

}  // namespace TVK

#endif
