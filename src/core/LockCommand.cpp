/*
 * Answers a queued lock request at most once through its session: the first ack() or nack() sets
 * _acknowledged, and later calls of either return without sending.
 */
#include "LockCommand.h"

#include "ClientSession.h"

namespace TVK {

LockCommand::LockCommand(ClientSession* owner, const SmartTimestamp& deadline) : Command(owner, deadline) {}

int LockCommand::getType() const { return LOCK; }

void LockCommand::ack() {
  if (_acknowledged) return;
  _acknowledged = true;
  if (_owner != nullptr) _owner->sendLockAck(0, "Device lock acquired successfully");
}

void LockCommand::nack(int status, const toolbox::OString& message) {
  if (_acknowledged) return;
  _acknowledged = true;
  if (_owner != nullptr) _owner->sendLockAck(status, message);
}

}  // namespace TVK
