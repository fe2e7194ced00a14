/*
 * Keeps a write request's data and settings, and reports its result to the owning session and the
 * device's counters. Whichever of ack and nack comes first settles it through _acknowledged; later
 * calls neither count nor send.
 */
#include "WriteCommand.h"

#include "ClientSession.h"
#include "Events.h"

namespace TVK {

WriteCommand::WriteCommand(ClientSession* owner, SmartBuffer& data, const SmartTimestamp& deadline,
                           const toolbox::OString& jobId, const toolbox::OString& jobName,
                           uint64_t responseTimeout, bool expectResponse)
    : Command(owner, deadline),
      _data(data),
      _jobId(jobId),
      _jobName(jobName),
      _responseTimeout(responseTimeout),
      _expectResponse(expectResponse),
      _outcomeSent(false) {}

bool WriteCommand::wantsCompletionEvent() const {
  return WriteCompleteEvent::IsRequested(getProperties().getProperty(WriteCompleteEvent::kProperty));
}

WriteCommand::~WriteCommand() {}

int WriteCommand::getType() const { return WRITE; }

void WriteCommand::ack() {
  if (_acknowledged) return;
  _acknowledged = true;
  // Counted even when no owner is left to answer. A write of 512 bytes adds 1 to done and 512 to
  // bytes.
  if (_counters != nullptr) {
    ++_counters->done;
    _counters->bytes += _data.getLength();
  }
  if (_owner != nullptr) _owner->sendWriteAck(0, "Write data sent to device successfully");
}

void WriteCommand::nack(int status, const toolbox::OString& message) {
  if (_acknowledged) return;
  _acknowledged = true;
  // A failed write adds nothing to bytes, whatever part of it was written.
  if (_counters != nullptr) ++_counters->failed;
  if (_owner != nullptr) _owner->sendWriteAck(status, message);
}

void WriteCommand::print(std::ostream& os) const {
  Command::print(os);
  os << ", job:" << _jobId << "-" << _jobName << ", response-timeout:" << _responseTimeout
     << "ms, length:" << _data.getLength() << ", data:" << _data;
}

}  // namespace TVK
