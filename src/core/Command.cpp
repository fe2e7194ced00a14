/*
 * Holds what lock and write requests share: the owning session, the delivery deadline, the
 * acknowledged flag and the properties. DeadlineFor turns a client's signed time-out into the
 * deadline a request is built with and says whether to answer it at once. The owner pointer is
 * borrowed, so clearOwner must run before the session is freed, and users of getOwner must expect
 * null.
 */
#include "Command.h"

#include <string>

#include "ClientSession.h"

namespace TVK {

Command::Command(ClientSession* owner, const SmartTimestamp& deadline)
    : _deadline(deadline), _owner(owner), _acknowledged(false) {}

Command::~Command() {}

void Command::clearOwner() { _owner = nullptr; }

ClientSession* Command::getOwner() const { return _owner; }

const SmartTimestamp& Command::getDeadline() const { return _deadline; }

bool Command::hasOwner() const { return _owner != nullptr; }

bool Command::isAcknowledged() const { return _acknowledged; }

void Command::setProperties(const Properties& properties) { _properties = properties; }

Properties Command::getProperties() const { return _properties; }

void Command::print(std::ostream& os) const {
  os << "cmd:" << TypeName(getType()) << ", owner:" << SessionName(_owner)
     << ", acknowledged=" << (_acknowledged ? "Yes" : "No")
     << ", remaining-timeout=" << (_deadline - SmartTimestamp::Now()) << "ms";
}

toolbox::OString Command::TypeName(int type) {
  switch (type) {
    case WRITE: return "WRITE";
    case LOCK: return "LOCK";
    default: return toolbox::OString("Unknown command type ") + std::to_string(type).c_str();
  }
}

uint32_t Command::ClampDuration(uint64_t ms) {
  return ms > kMaxDurationMs ? kMaxDurationMs : static_cast<uint32_t>(ms);
}

uint32_t Command::ClampMagnitude(int64_t ms) {
  // -(ms + 1) + 1 stays in range for INT64_MIN, where -ms would overflow.
  uint64_t magnitude = ms >= 0 ? static_cast<uint64_t>(ms) : static_cast<uint64_t>(-(ms + 1)) + 1u;
  return ClampDuration(magnitude);
}

// The sign only picks the moment of the answer: 5000 and -5000 both give a deadline 5 seconds
// ahead, but only -5000 returns true. Zero also returns true and gets the long kNoTimeoutMs
// deadline.
bool Command::DeadlineFor(int64_t timeout, SmartTimestamp& deadline) {
  SmartTimestamp now = SmartTimestamp::Now();
  if (timeout == 0) {
    deadline = now + kNoTimeoutMs;
    return true;
  }
  deadline = now + ClampMagnitude(timeout);
  return timeout < 0;
}

std::ostream& operator<<(std::ostream& os, const Command& command) {
  command.print(os);
  return os;
}

toolbox::OString SessionName(const ClientSession* session) {
  return session != nullptr ? session->getName() : toolbox::OString("NONE");
}

}  // namespace TVK
