/*
 * Stands in for the real session: each send method turns its arguments into a Reply through the
 * same builder functions a test can use for its expected values, and passes it to Recorder::Add.
 * Add appends it to one list shared by all sessions and devices, then calls the hook. The list,
 * the hook and the keep flag are process-wide and guarded by one lock. They outlive a test: Take
 * and Clear empty the list but leave the hook and the keep flag as they were.
 */
#include "RecordingClientSession.h"

#include <atomic>
#include <mutex>
#include <ostream>

namespace devmgrtest {

namespace {
std::mutex sLock;
std::vector<Reply> sReplies;
std::function<void(const Reply&)> sHook;
bool sKeep = true;
// Incremented before use, so the first session gets 1. The value 0 stays free to mean "no
// session", which the soak test relies on when it tracks lock holders.
std::atomic<uint64_t> sCounter(0);

Reply Make(Reply::Kind_t kind, const TVK::ClientSession* s, int status, const std::string& text) {
  return Reply{kind, s->getId(), status, text, "", "", "", false};
}
}  // namespace

std::ostream& operator<<(std::ostream& os, const Reply& r) {
  // Indexed by the Kind_t value, so the order must follow the enum, and a new kind needs a string
  // here or the lookup reads past the end.
  static const char* kinds[] = {"WriteAck", "LockAck", "PhysicalStatus", "LockStatus", "InputData", "WriteComplete"};
  os << kinds[r.kind] << "(CLIENT#" << r.session << ", " << r.status;
  if (!r.text.empty()) os << ", \"" << r.text << "\"";
  if (r.kind == Reply::INPUT_DATA) os << ", data=\"" << r.data << "\"";
  return os << ")";
}

Reply WriteAck(const TVK::ClientSession* s, int status, const std::string& text) {
  return Make(Reply::WRITE_ACK, s, status, text);
}
Reply LockAck(const TVK::ClientSession* s, int status, const std::string& text) {
  return Make(Reply::LOCK_ACK, s, status, text);
}
Reply PhysicalStatus(const TVK::ClientSession* s, int value) { return Make(Reply::PHYSICAL_STATUS, s, value, ""); }
Reply LockStatus(const TVK::ClientSession* s, int value) { return Make(Reply::LOCK_STATUS, s, value, ""); }
// Data type, encoding and sensitivity stay empty or false here. Reply's comparison ignores them,
// so an expected InputData equals a recorded one whatever these fields hold; a test that cares
// must check them itself.
Reply InputData(const TVK::ClientSession* s, const std::string& data) {
  Reply r = Make(Reply::INPUT_DATA, s, 0, "");
  r.data = data;
  return r;
}
Reply WriteComplete(const TVK::ClientSession* s, int outcome, const std::string& jobId) {
  return Make(Reply::WRITE_COMPLETE, s, outcome, jobId);
}

std::vector<Reply> Recorder::Take() {
  std::lock_guard<std::mutex> g(sLock);
  std::vector<Reply> out;
  // Reading and emptying are one step under the lock: a reply added meanwhile from another thread
  // lands either in this result or in the next, never in both or neither.
  out.swap(sReplies);
  return out;
}

std::vector<Reply> Recorder::Peek() {
  std::lock_guard<std::mutex> g(sLock);
  return sReplies;
}

void Recorder::Clear() {
  std::lock_guard<std::mutex> g(sLock);
  sReplies.clear();
}

void Recorder::SetHook(std::function<void(const Reply&)> hook) {
  std::lock_guard<std::mutex> g(sLock);
  sHook = hook;
}

void Recorder::SetKeep(bool keep) {
  std::lock_guard<std::mutex> g(sLock);
  sKeep = keep;
}

void Recorder::Add(const Reply& reply) {
  std::function<void(const Reply&)> hook;
  {
    std::lock_guard<std::mutex> g(sLock);
    if (sKeep) sReplies.push_back(reply);
    // Copied under the lock but called after it is released, so a hook may itself call Recorder
    // without deadlock. A call already past this point still runs the old hook after SetHook
    // returns.
    hook = sHook;
  }
  if (hook) hook(reply);
}

TVK::ClientSession* NewSession() { return TVK::ClientSession::Create(nullptr); }

void DeleteSession(TVK::ClientSession* session) { TVK::ClientSession::Destroy(session); }

}  // namespace devmgrtest

namespace TVK {

using devmgrtest::Recorder;


// The name is built from _id, so the class must declare _id before _name: members are initialised
// in declaration order.
ClientSession::ClientSession(const std::shared_ptr<TcpClientHandler>& handler)
    : _id(++devmgrtest::sCounter),
      _name(("CLIENT#" + std::to_string(_id)).c_str()),
      _deviceOpen(false),
      _handler(handler),
      _deviceManager(nullptr) {}

ClientSession::~ClientSession() {}

ClientSession* ClientSession::Create(const std::shared_ptr<TcpClientHandler>& handler) {
  return new ClientSession(handler);
}

void ClientSession::Destroy(ClientSession* session) { delete session; }

void ClientSession::Cleanup() {}

size_t ClientSession::CountSessions() { return 0; }

void ClientSession::handleQuery(Query&) {}

void ClientSession::onConnectionLost() {}

void ClientSession::cleanContext() {}

void ClientSession::sendWriteAck(int status, const toolbox::OString& message) {
  Recorder::Add(devmgrtest::WriteAck(this, status, message.str()));
}

void ClientSession::sendLockAck(int status, const toolbox::OString& message) {
  Recorder::Add(devmgrtest::LockAck(this, status, message.str()));
}

void ClientSession::sendPhysicalStatus(DeviceListenerInterface::PhysicalStatus_t status) {
  Recorder::Add(devmgrtest::PhysicalStatus(this, status));
}

void ClientSession::sendLockStatus(int status) { Recorder::Add(devmgrtest::LockStatus(this, status)); }

void ClientSession::sendInputData(SmartBuffer& data, const std::string& dataType, const std::string& dataEncoding) {
  // Take the bytes over, as an event built from the buffer would.
  SmartBuffer mine(data);
  // The explicit length keeps zero bytes inside the data, and the empty literal replaces a null
  // pointer, which std::string must not be given.
  devmgrtest::Reply r = devmgrtest::InputData(this, std::string(mine.getData() ? mine.getData() : "", mine.getLength()));
  r.dataType = dataType;
  r.dataEncoding = dataEncoding;
  r.sensitive = mine.isSensitiveData();
  Recorder::Add(r);
}

void ClientSession::sendWriteComplete(const toolbox::OString& jobId, int outcome) {
  Recorder::Add(devmgrtest::WriteComplete(this, outcome, jobId.str()));
}

// The connection is the real session's: nothing to record.
void ClientSession::endForRemovedDevice() {}

}  // namespace TVK
