// A client connection to tarvikd: connect, send queries, receive the replies
// and events one at a time, each step bounded by a time-out.
//
// One thread may send while another receives; two threads must not send (or
// receive) at the same time.
#ifndef TVK_CLIENT_CLIENT_H
#define TVK_CLIENT_CLIENT_H

#include <memory>
#include <string>

#include "Queries.h"
#include "ServerMessage.h"

namespace TVK {

class Client {
 public:
  enum Result_t {
    kOk = 0,    // a message was received
    kTimedOut,  // nothing complete arrived in time; the connection goes on
    kClosed,    // the service ended the connection (or it was never open)
    kFailed     // a transport error or bytes that are not a valid frame
  };

  static const unsigned long kDefaultTimeoutMs = 10000;

  Client();
  ~Client();

  // Connects to host:port within timeoutMs. With a `sourceAddress` (dotted
  // IPv4) the local end is bound to it first, so a test can come from
  // 127.0.0.10. False with lastError() on failure.
  bool connect(const std::string& host, unsigned short port, unsigned long timeoutMs = kDefaultTimeoutMs,
               const std::string& sourceAddress = std::string());
  // Closes the connection (idempotent).
  void disconnect();
  bool isConnected() const;

  // Encodes the query and sends it as one message.
  bool send(const Query& query, unsigned long timeoutMs = kDefaultTimeoutMs);
  // Sends `content` as one message, whatever it holds.
  bool sendMessage(const std::string& content, unsigned long timeoutMs = kDefaultTimeoutMs);
  // Writes bytes on the stream as they are, outside any framing.
  bool sendRawBytes(const std::string& bytes, unsigned long timeoutMs = kDefaultTimeoutMs);

  // Waits up to timeoutMs for the next message and decodes it.
  Result_t receive(ServerMessage* message, unsigned long timeoutMs = kDefaultTimeoutMs);
  // Waits up to timeoutMs for the next reply; events that come first are
  // skipped. kOk also for an invalid-query answer or undecodable bytes (see
  // message->kind).
  Result_t receiveReply(ServerMessage* reply, unsigned long timeoutMs = kDefaultTimeoutMs);
  // send + receiveReply.
  Result_t request(const Query& query, ServerMessage* reply, unsigned long timeoutMs = kDefaultTimeoutMs);
  // Waits up to timeoutMs for the service to end the connection, discarding
  // what comes before. True when it ended.
  bool waitClosed(unsigned long timeoutMs = kDefaultTimeoutMs);

  std::string lastError() const;
  // The local end of the connection ("a.b.c.d" and port), for tests.
  std::string localAddress() const;
  unsigned short localPort() const;

  static const char* ResultText(Result_t r);

 private:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  struct Impl;
  std::unique_ptr<Impl> _impl;
};

}  // namespace TVK

#endif
