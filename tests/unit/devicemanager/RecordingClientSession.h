// A link-time stand-in for the sessions: ClientSession's members record every
// acknowledgement and event the device manager sends, in one process-wide
// order, so tests compare exact replies and their sequence.
#ifndef TVK_TESTS_DEVICEMANAGER_RECORDINGCLIENTSESSION_H
#define TVK_TESTS_DEVICEMANAGER_RECORDINGCLIENTSESSION_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ClientSession.h"

namespace devmgrtest {

struct Reply {
  enum Kind_t { WRITE_ACK, LOCK_ACK, PHYSICAL_STATUS, LOCK_STATUS, INPUT_DATA, WRITE_COMPLETE };
  Kind_t kind;
  uint64_t session;
  int status;          // acks: the status; events: the value
  std::string text;    // acks: the message
  std::string data;    // input data bytes
  std::string dataType;
  std::string dataEncoding;
  bool sensitive;

  bool operator==(const Reply& o) const {
    return kind == o.kind && session == o.session && status == o.status && text == o.text && data == o.data;
  }
};

std::ostream& operator<<(std::ostream& os, const Reply& r);

Reply WriteAck(const TVK::ClientSession* s, int status, const std::string& text);
Reply LockAck(const TVK::ClientSession* s, int status, const std::string& text);
Reply PhysicalStatus(const TVK::ClientSession* s, int value);
Reply LockStatus(const TVK::ClientSession* s, int value);
Reply InputData(const TVK::ClientSession* s, const std::string& data);
// The end-of-write event: status is the outcome, text the jobId.
Reply WriteComplete(const TVK::ClientSession* s, int outcome, const std::string& jobId = "");

class Recorder {
 public:
  // Every reply recorded since the last Take or Clear, in sending order.
  static std::vector<Reply> Take();
  static std::vector<Reply> Peek();
  static void Clear();
  // Called after each reply is recorded, outside the recorder's lock.
  static void SetHook(std::function<void(const Reply&)> hook);
  // When false, replies only reach the hook (long runs).
  static void SetKeep(bool keep);
  static void Add(const Reply& reply);
};

// A session without a connection.
TVK::ClientSession* NewSession();
void DeleteSession(TVK::ClientSession* session);

}  // namespace devmgrtest

#endif
