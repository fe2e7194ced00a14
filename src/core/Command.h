// A queued client request (lock or write) and the one reply its client gets.
#ifndef TVK_COMMAND_H
#define TVK_COMMAND_H

#include <cstdint>
#include <ostream>

#include "TVK/Properties.h"
#include "TVK/SmartTimestamp.h"
#include "toolbox/OString.h"

namespace TVK {

class ClientSession;

class Command {
 public:
  enum Type_t { WRITE = 0, LOCK = 1 };

  // Longest duration a time point may lie ahead of now and still compare as
  // "in the future" on the 32-bit millisecond counter.
  static const uint32_t kMaxDurationMs = 0x7FFFFFFFu;
  // The deadline of a request whose client time-out is 0 (about 12.7 days).
  static const uint32_t kNoTimeoutMs = 1094004736u;

  Command(ClientSession* owner, const SmartTimestamp& deadline);
  virtual ~Command();

  virtual int getType() const = 0;
  // Answers the client; only the first of ack/nack sends anything.
  virtual void ack() = 0;
  virtual void nack(int status, const toolbox::OString& message) = 0;
  virtual void clearOwner();
  virtual ClientSession* getOwner() const;
  virtual const SmartTimestamp& getDeadline() const;
  virtual bool hasOwner() const;
  virtual bool isAcknowledged() const;
  virtual void setProperties(const Properties& properties);
  virtual Properties getProperties() const;
  virtual void print(std::ostream& os) const;

  // "WRITE", "LOCK", else "Unknown command type " + value.
  static toolbox::OString TypeName(int type);
  // A duration cut to kMaxDurationMs; shorter ones are unchanged.
  static uint32_t ClampDuration(uint64_t ms);
  // The magnitude of a signed client time-out, cut to kMaxDurationMs.
  static uint32_t ClampMagnitude(int64_t ms);
  // The delivery deadline of a request with client time-out `timeout`;
  // returns true when the request is to be answered at once (timeout <= 0).
  static bool DeadlineFor(int64_t timeout, SmartTimestamp& deadline);

 protected:
  SmartTimestamp _deadline;
  ClientSession* _owner;
  bool _acknowledged;
  Properties _properties;
};

std::ostream& operator<<(std::ostream& os, const Command& command);

// "NONE" for the service's own requests.
toolbox::OString SessionName(const ClientSession* session);

}  // namespace TVK

#endif
