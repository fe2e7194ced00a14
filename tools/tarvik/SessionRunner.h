// `tarvik session DEV ...`: opens the device, runs the session commands one
// after the other while a reader thread prints every reply and event as it
// arrives, then closes the device.
#ifndef TVK_TARVIK_SESSIONRUNNER_H
#define TVK_TARVIK_SESSIONRUNNER_H

#include <condition_variable>
#include <istream>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "Client.h"
#include "CommandLine.h"

namespace TVK {

// Exit statuses of tarvik.
enum ExitStatus_t { kExitOk = 0, kExitReplyError = 1, kExitUsage = 2, kExitConnection = 3 };

class SessionRunner {
 public:
  // `dataInput` feeds `write -` (standard input).
  SessionRunner(Client& client, const CliOptions& options, std::ostream& out, std::ostream& err,
                std::istream& dataInput);
  ~SessionRunner();

  // The client is connected. Runs `commands`, or, when `commandInput` is
  // given, the commands read from it line by line. Returns the exit status.
  int run(const std::vector<SessionCommand>& commands, std::istream* commandInput);

 private:
  void readerLoop();
  // Ends the reader thread (idempotent).
  void stopReader();
  void print(const ServerMessage& m);
  // Prints "tarvik: " and the text, and raises the exit status to `status`.
  void error(const std::string& text, int status);
  void raise(int status);
  // Sends one query that will be answered by one reply.
  bool sendQuery(const Query& q);
  // Waits until every expected reply has come, the connection has ended, or
  // timeoutMs has passed. True when nothing is outstanding.
  bool waitReplies(unsigned long timeoutMs);
  bool waitClosed(unsigned long timeoutMs);
  // Runs one command; false when the session cannot go on.
  bool execute(const SessionCommand& c);
  bool loadData(const SessionCommand& c, std::string* data);
  // After an accepted write: waits for its end-of-write event.
  void waitWriteEnd(unsigned long endedBefore, int64_t responseTimeoutMs, unsigned long margin);
  void finish();

  Client& _client;
  const CliOptions& _options;
  std::ostream& _out;
  std::ostream& _err;
  std::istream& _dataInput;

  std::mutex _m;
  std::condition_variable _cv;
  std::thread _reader;
  bool _stop = false;
  bool _connectionEnded = false;
  bool _closeSent = false;
  bool _opened = false;
  bool _openAnswered = false;
  // Replies counted against the queries sent.
  unsigned long _expected = 0;
  unsigned long _received = 0;
  // Lock requests with no time-out: their immediate answer is followed by a
  // second reply when the lock is granted.
  unsigned long _doubleLockReplies = 0;
  int _status = kExitOk;
  // End-of-write events received, and whether the last write reply was OK.
  unsigned long _writesEnded = 0;
  bool _lastWriteAccepted = false;
};

}  // namespace TVK

#endif
