#include "ServerMessage.h"

#include "MessageCodes.h"

namespace TVK {

ServerMessage ServerMessage::Decode(const char* data, size_t length) {
  ServerMessage m;
  m.content.assign(data ? data : "", data ? length : 0);
  const std::string prefix = InvalidQueryAnswerPrefix();
  // Replies and events start with a char field (code byte, then '|'), the
  // text answer with "In": the two cannot be mistaken for each other.
  if (m.content.compare(0, prefix.size(), prefix) == 0) {
    m.kind = kInvalidQueryAnswer;
    m.text = m.content;
    return m;
  }
  // Messages are bounded far below 4 GiB by the framing.
  const unsigned n = static_cast<unsigned>(m.content.size());
  if (IsEventMessage(m.content.data(), m.content.size())) {
    m.event = Event::unmarshal(m.content.data(), n);
    m.kind = m.event ? kEvent : kUndecodable;
    return m;
  }
  m.reply = Reply::unmarshal(m.content.data(), n);
  m.kind = m.reply ? kReply : kUndecodable;
  return m;
}

int ServerMessage::code() const {
  if (kind == kReply && reply) return reply->getCode();
  if (kind == kEvent && event) return event->getCode();
  return -1;
}

bool ServerMessage::isFailure() const {
  switch (kind) {
    case kReply:
      return !reply || !reply->isOk();
    case kEvent:
      return false;
    default:
      return true;
  }
}

std::string ServerMessage::describe() const {
  switch (kind) {
    case kReply:
      return reply ? reply->toString() : std::string();
    case kEvent:
      return event ? event->toString() : std::string();
    case kInvalidQueryAnswer:
      return text;
    case kUndecodable:
      return "undecodable message: " + EscapedForm(content.data(), content.size());
    default:
      return "no message";
  }
}

}  // namespace TVK
