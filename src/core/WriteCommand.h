// A queued or running write request: the bytes, the job strings and the
// time granted to the write once it has started.
#ifndef TVK_WRITECOMMAND_H
#define TVK_WRITECOMMAND_H

#include <atomic>
#include <cstdint>

#include "Command.h"
#include "TVK/SmartBuffer.h"

namespace TVK {

// What a device's writes came to, as their owners were answered.
struct WriteCounters {
  std::atomic<uint64_t> done{0};
  std::atomic<uint64_t> failed{0};
  std::atomic<uint64_t> bytes{0};
};

class WriteCommand : public Command {
 public:
  // Takes the bytes over from `data`.
  WriteCommand(ClientSession* owner, SmartBuffer& data, const SmartTimestamp& deadline,
               const toolbox::OString& jobId, const toolbox::OString& jobName, uint64_t responseTimeout,
               bool expectResponse);
  ~WriteCommand() override;

  int getType() const override;
  void ack() override;
  void nack(int status, const toolbox::OString& message) override;
  void print(std::ostream& os) const override;

  const SmartBuffer& getData() const { return _data; }
  const toolbox::OString& getJobId() const { return _jobId; }
  const toolbox::OString& getJobName() const { return _jobName; }
  uint64_t getResponseTimeout() const { return _responseTimeout; }
  bool getExpectResponse() const { return _expectResponse; }
  // The client asked for the end-of-write event (write property
  // notify-write-complete).
  bool wantsCompletionEvent() const;
  // Whether the end of this write has been dealt with (event sent or not).
  bool isOutcomeSent() const { return _outcomeSent; }
  void setOutcomeSent() { _outcomeSent = true; }
  // The answer given (ack or nack) is counted there; null: not counted.
  void countInto(WriteCounters* counters) { _counters = counters; }

 private:
  SmartBuffer _data;
  toolbox::OString _jobId;
  toolbox::OString _jobName;
  uint64_t _responseTimeout;
  bool _expectResponse;
  bool _outcomeSent;
  WriteCounters* _counters = nullptr;
};

}  // namespace TVK

#endif
