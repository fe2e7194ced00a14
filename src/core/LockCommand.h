// A queued lock request.
#ifndef TVK_LOCKCOMMAND_H
#define TVK_LOCKCOMMAND_H

#include "Command.h"

namespace TVK {

// The owner may be null: the command then still becomes acknowledged, but no answer is sent to a
// client.
class LockCommand : public Command {
 public:
  LockCommand(ClientSession* owner, const SmartTimestamp& deadline);

  int getType() const override;
  void ack() override;
  void nack(int status, const toolbox::OString& message) override;
};

}  // namespace TVK

#endif
