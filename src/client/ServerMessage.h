// One message received from the service, decoded: a reply, an event, or the
// text answer the service gives to bytes that are not a valid query.
#ifndef TVK_CLIENT_SERVERMESSAGE_H
#define TVK_CLIENT_SERVERMESSAGE_H

#include <memory>
#include <string>

#include "Events.h"
#include "Replies.h"

namespace TVK {

struct ServerMessage {
  enum Kind_t {
    kNone = 0,
    kReply,               // `reply` is set
    kEvent,               // `event` is set
    kInvalidQueryAnswer,  // "Invalid query for TARVIK v3-3-1:..." in `text`
    kUndecodable          // nothing of the above; the bytes are in `content`
  };

  Kind_t kind = kNone;
  std::unique_ptr<Reply> reply;
  std::unique_ptr<Event> event;
  std::string text;
  // The received bytes, as they came.
  std::string content;

  // Decodes one received message.
  static ServerMessage Decode(const char* data, size_t length);

  // The message code (reply or event), -1 for the other kinds.
  int code() const;
  // A reply that carries a non-zero error code, an invalid-query answer or
  // undecodable bytes: what a caller treats as a failure.
  bool isFailure() const;
  // The print form the service logs ("reply:R_GetDeviceList, version:12,
  // ack:OK"), the text answer, or a note with the escaped bytes.
  std::string describe() const;
};

}  // namespace TVK

#endif
