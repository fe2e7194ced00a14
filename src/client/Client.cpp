/*
 * Runs a client's exchange with the service over one RIVO connector and turns each outcome into a
 * bool or a Result_t, with a text for lastError(). Queries are marshalled to bytes and sent as one
 * message, and what comes in is decoded by ServerMessage::Decode. request, receiveReply and
 * waitClosed are built on send and receive, and spread one time budget over their steps through
 * Deadline. The error text is shared by the sending and the receiving side, so it sits behind a
 * mutex.
 */
#include "Client.h"

#include <chrono>
#include <mutex>

#include "rivo/RIVO_Connector.h"
#include "rivo/RIVO_Tools.h"

namespace TVK {

namespace {

// Splits into whole seconds and microseconds: 2500 ms becomes 2 and 500 * 1000 = 500000.
toolbox::TimeValue Ms(unsigned long ms) {
  return toolbox::TimeValue(static_cast<long>(ms / 1000), static_cast<long>(ms % 1000) * 1000);
}

// Remaining time of a deadline, in ms (0 once it has passed).
struct Deadline {
  // The steady clock keeps the remaining time right when the wall clock is changed.
  explicit Deadline(unsigned long ms) : end(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)) {}
  unsigned long left() const {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    // A negative rest would turn into a huge unsigned wait, so it is cut to 0.
    return d > 0 ? static_cast<unsigned long>(d) : 0;
  }
  std::chrono::steady_clock::time_point end;
};

}  // namespace

struct Client::Impl {
  RIVO_Connector connector;
  // Senders and receivers keep their own last error.
  mutable std::mutex errorLock;
  std::string lastError;

  void setError(const std::string& e) {
    std::lock_guard<std::mutex> lk(errorLock);
    lastError = e;
  }
  // True when a send succeeded; otherwise records why it did not.
  bool sent(RIVOErr_t e) {
    if (e == kRIVO_Ok) return true;
    setError(e == kRIVO_Timeout ? "send timed out" : RIVO_Tools::GetErrStr(e));
    return false;
  }
};

Client::Client() : _impl(new Impl) {}

Client::~Client() { disconnect(); }

bool Client::connect(const std::string& host, unsigned short port, unsigned long timeoutMs,
                     const std::string& sourceAddress) {
  RIVOErr_t e = _impl->connector.connect(host, port, Ms(timeoutMs), sourceAddress);
  if (e != kRIVO_Ok) {
    _impl->setError(e == kRIVO_Timeout ? "connection timed out" : RIVO_Tools::GetErrStr(e));
    return false;
  }
  // Only a successful connect clears the text; sends and receives that succeed later leave an old
  // error in place.
  _impl->setError(std::string());
  return true;
}

void Client::disconnect() {
  if (!_impl) return;
  _impl->connector.close();
}

bool Client::isConnected() const { return _impl->connector.isConnected(); }

bool Client::send(const Query& query, unsigned long timeoutMs) {
  SmartBuffer b = query.marshal();
  // The explicit length carries zero bytes inside the encoded query through to the message.
  return sendMessage(std::string(b.getData() ? b.getData() : "", b.getLength()), timeoutMs);
}

bool Client::sendMessage(const std::string& content, unsigned long timeoutMs) {
  return _impl->sent(_impl->connector.send(content.data(), content.size(), Ms(timeoutMs)));
}

bool Client::sendRawBytes(const std::string& bytes, unsigned long timeoutMs) {
  return _impl->sent(_impl->connector.sendRaw(bytes.data(), bytes.size(), Ms(timeoutMs)));
}

// *message is written only on kOk; with any other result the caller's object keeps what it held.
Client::Result_t Client::receive(ServerMessage* message, unsigned long timeoutMs) {
  RIVO_Message m;
  RIVOErr_t e = _impl->connector.receive(m, Ms(timeoutMs));
  if (e == kRIVO_Ok) {
    *message = ServerMessage::Decode(m.data(), m.size());
    return kOk;
  }
  if (e == kRIVO_Timeout) {
    _impl->setError("no message within " + std::to_string(timeoutMs) + " ms");
    return kTimedOut;
  }
  if (e == kRIVO_ErrConnectionDown || e == kRIVO_ErrNotOpen) {
    _impl->setError("the service closed the connection");
    return kClosed;
  }
  _impl->setError(RIVO_Tools::GetErrStr(e));
  return kFailed;
}

Client::Result_t Client::receiveReply(ServerMessage* reply, unsigned long timeoutMs) {
  // Skipped events use up the same budget: with 1000 ms, an event after 300 ms leaves about 700 ms
  // for the next wait.
  Deadline d(timeoutMs);
  for (;;) {
    ServerMessage m;
    Result_t r = receive(&m, d.left());
    if (r != kOk) return r;
    if (m.kind != ServerMessage::kEvent) {
      *reply = std::move(m);
      return kOk;
    }
  }
}

Client::Result_t Client::request(const Query& query, ServerMessage* reply, unsigned long timeoutMs) {
  Deadline d(timeoutMs);
  // A send that timed out gives kFailed while the connection still stands, not kTimedOut, which
  // here means that no reply came in time.
  if (!send(query, timeoutMs)) return isConnected() ? kFailed : kClosed;
  return receiveReply(reply, d.left());
}

bool Client::waitClosed(unsigned long timeoutMs) {
  Deadline d(timeoutMs);
  for (;;) {
    ServerMessage m;
    Result_t r = receive(&m, d.left());
    if (r == kClosed || r == kFailed) return true;
    if (r == kTimedOut) return false;
  }
}

std::string Client::lastError() const {
  // The copy is made while the lock is held, so a concurrent setError cannot change the text
  // midway.
  std::lock_guard<std::mutex> lk(_impl->errorLock);
  return _impl->lastError;
}

std::string Client::localAddress() const { return _impl->connector.getLocalAddr().getHostAddr(); }

unsigned short Client::localPort() const { return _impl->connector.getLocalAddr().getPort(); }

const char* Client::ResultText(Result_t r) {
  switch (r) {
    case kOk: return "ok";
    case kTimedOut: return "timed out";
    case kClosed: return "closed";
    case kFailed: return "failed";
  }
  return "?";
}

}  // namespace TVK
