/*
 * Two threads share one connection: the calling thread sends queries and waits, while a reader
 * thread receives, prints and counts what arrives. They meet in counters and flags guarded by _m,
 * and _cv wakes the waiting side when a reply, an end of write or the end of the connection has
 * been recorded. run() checks files, starts the reader, opens the device, passes commands to
 * execute(), and ends with finish() and stopReader(). Problems raise an exit status that can grow
 * but not shrink.
 */
#include "SessionRunner.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>

#include "MessagePrinter.h"
#include "QueryBuilder.h"

namespace TVK {

namespace {
// How often the reader looks at the stop flag.
const unsigned long kReaderSliceMs = 100;
// The longest wait for replies. A lock or write time-out on the command line
// may be any 64-bit count of ms, and a wait that long overflows the clock's
// arithmetic.
const unsigned long kLongestWaitMs = 366UL * 24 * 3600 * 1000;
}  // namespace

SessionRunner::SessionRunner(Client& client, const CliOptions& options, std::ostream& out, std::ostream& err,
                             std::istream& dataInput)
    : _client(client), _options(options), _out(out), _err(err), _dataInput(dataInput) {}

// A std::thread destroyed while joinable terminates the program, so the reader is joined however
// run() was left.
SessionRunner::~SessionRunner() { stopReader(); }

// The caller must not hold _m: the reader needs it to see the flag before join() can return. The
// joinable() test also covers a reader that was not started.
void SessionRunner::stopReader() {
  {
    std::lock_guard<std::mutex> lk(_m);
    _stop = true;
  }
  if (_reader.joinable()) _reader.join();
}

// Keeps the highest status: 3 followed by 1 stays 3, 1 followed by 2 becomes 2. While the reader
// runs, the caller must hold _m.
void SessionRunner::raise(int status) {
  if (status > _status) _status = status;
}

void SessionRunner::print(const ServerMessage& m) {
  _out << (_options.json ? MessagePrinter::ToJson(m) : MessagePrinter::ToLine(m)) << std::endl;
}

// Takes _m itself, and the mutex is not recursive: code that already holds it writes to _err and
// calls raise() directly.
void SessionRunner::error(const std::string& text, int status) {
  std::lock_guard<std::mutex> lk(_m);
  _err << "tarvik: " << text << std::endl;
  raise(status);
}

void SessionRunner::readerLoop() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lk(_m);
      if (_stop) return;
    }
    ServerMessage m;
    // Received without _m, so the other thread can send and use the counters during the slice.
    Client::Result_t r = _client.receive(&m, kReaderSliceMs);
    std::lock_guard<std::mutex> lk(_m);
    if (r == Client::kTimedOut) continue;
    if (r != Client::kOk) {
      // After a close has been sent, the end of the connection is the normal outcome and raises
      // nothing. The flag below is set either way, or waiters would sit out their full time-out.
      if (!_closeSent) {
        _err << "tarvik: the connection ended: " << _client.lastError() << std::endl;
        raise(kExitConnection);
      }
      _connectionEnded = true;
      _cv.notify_all();
      return;
    }
    print(m);
    if (m.kind == ServerMessage::kEvent) {
      // Events answer no query, so they leave by the continue below without touching _received. A
      // write that ended badly raises the status but still counts as ended, which releases
      // waitWriteEnd().
      if (const auto* ended = dynamic_cast<const WriteCompleteEvent*>(m.event.get())) {
        if (ended->getOutcome() != WriteCompleteEvent::kWriteDone) raise(kExitReplyError);
        ++_writesEnded;
        _cv.notify_all();
      }
      continue;
    }
    // Recorded before _received grows, because execute() goes on to waitWriteEnd() as soon as the
    // reply is counted.
    if (m.kind == ServerMessage::kReply && m.code() == kR_WriteDevice) _lastWriteAccepted = m.reply->isOk();
    if (m.isFailure()) raise(kExitReplyError);
    if (m.kind == ServerMessage::kReply && m.code() == kR_OpenDevice && !_openAnswered) {
      _openAnswered = true;
      _opened = m.reply->isOk();
    }
    // The second reply is added to the count here. If 1 of 1 had come before the lock was sent,
    // _expected becomes 2, the first answer makes it 3 with _received at 2, and the grant brings
    // _received to 3. Both change under one lock, so a waiter does not see 2 of 2 in between.
    if (m.kind == ServerMessage::kReply && m.code() == kR_LockDevice && m.reply->isOk() &&
        _doubleLockReplies > 0) {
      --_doubleLockReplies;
      ++_expected;
    }
    ++_received;
    _cv.notify_all();
  }
}

// The query is counted before it is sent, because the reader may handle its reply before send()
// returns. A failed send takes the count back, so that finish() does not report a missing reply
// for it.
bool SessionRunner::sendQuery(const Query& q) {
  {
    std::lock_guard<std::mutex> lk(_m);
    if (_connectionEnded) return false;
    ++_expected;
  }
  if (!_client.send(q, _options.timeoutMs)) {
    std::lock_guard<std::mutex> lk(_m);
    --_expected;
    _err << "tarvik: cannot send " << q.getName() << ": " << _client.lastError() << std::endl;
    raise(kExitConnection);
    return false;
  }
  return true;
}

// The counters are totals for the session, so replies still owed to earlier commands are waited
// for too. The second test of the counters tells a full set of replies from a connection that
// ended early.
bool SessionRunner::waitReplies(unsigned long timeoutMs) {
  if (timeoutMs > kLongestWaitMs) timeoutMs = kLongestWaitMs;
  std::unique_lock<std::mutex> lk(_m);
  return _cv.wait_for(lk, std::chrono::milliseconds(timeoutMs),
                      [this] { return _received >= _expected || _connectionEnded; }) &&
         _received >= _expected;
}

// The wait is the response time-out plus the margin, for example 30000 + 5000 = 35000 ms; a
// response time-out of zero or less leaves the margin alone.
void SessionRunner::waitWriteEnd(unsigned long endedBefore, int64_t responseTimeoutMs, unsigned long margin) {
  unsigned long timeoutMs = margin;
  if (responseTimeoutMs > 0) timeoutMs += static_cast<unsigned long>(std::min<int64_t>(responseTimeoutMs, kLongestWaitMs));
  if (timeoutMs > kLongestWaitMs) timeoutMs = kLongestWaitMs;
  std::unique_lock<std::mutex> lk(_m);
  // A refused write never reaches the device: there is nothing to wait for.
  if (!_lastWriteAccepted) return;
  // The wait also ends with the connection. If the count still equals the value taken before the
  // send, no end of write came, and that is reported like a time-out.
  if (!_cv.wait_for(lk, std::chrono::milliseconds(timeoutMs),
                    [&] { return _writesEnded > endedBefore || _connectionEnded; }) ||
      _writesEnded == endedBefore) {
    _err << "tarvik: the end of the write was not reported in time" << std::endl;
    raise(kExitReplyError);
  }
}

bool SessionRunner::waitClosed(unsigned long timeoutMs) {
  std::unique_lock<std::mutex> lk(_m);
  return _cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), [this] { return _connectionEnded; });
}

// False means that the reason has been printed and the status raised; execute() then skips the
// write and the session goes on.
bool SessionRunner::loadData(const SessionCommand& c, std::string* data) {
  switch (c.source) {
    case SessionCommand::kFromHex:
      *data = c.write.data;
      break;
    case SessionCommand::kFromStdin:
      data->assign(std::istreambuf_iterator<char>(_dataInput), std::istreambuf_iterator<char>());
      break;
    case SessionCommand::kFromFile: {
      std::ifstream f(c.file, std::ios::binary);
      if (!f) {
        error("write: cannot read '" + c.file + "'", kExitUsage);
        return false;
      }
      data->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
      if (f.bad()) {
        error("write: cannot read '" + c.file + "'", kExitUsage);
        return false;
      }
      break;
    }
  }
  // An empty buffer does not travel (the service would keep nothing to write).
  if (data->empty()) {
    error("write: no data to write (" + c.text + ")", kExitUsage);
    return false;
  }
  return true;
}

// A wait for replies that runs out does not fail the command: the missing reply stays in the
// counters, later waits include it, and finish() reports what is left.
bool SessionRunner::execute(const SessionCommand& c) {
  const unsigned long margin = _options.timeoutMs;
  switch (c.kind) {
    case SessionCommand::kLock: {
      // Counted before the send, because the reader may see the answer at once.
      if (!c.preemptive && c.lockTimeoutMs <= 0) {
        std::lock_guard<std::mutex> lk(_m);
        ++_doubleLockReplies;
      }
      if (!sendQuery(*QueryBuilder::Lock(c.lockTimeoutMs, c.preemptive))) return false;
      // The answer may take the lock's whole time-out, so that is added to the margin: 10000 +
      // 5000 gives 15000 ms.
      const unsigned long own = c.lockTimeoutMs > 0 ? static_cast<unsigned long>(c.lockTimeoutMs) : 0;
      waitReplies(own + margin);
      return true;
    }
    case SessionCommand::kUnlock:
      if (!sendQuery(*QueryBuilder::Unlock())) return false;
      waitReplies(margin);
      return true;
    case SessionCommand::kFlush:
      if (!sendQuery(*QueryBuilder::Flush(c.mask))) return false;
      waitReplies(margin);
      return true;
    case SessionCommand::kWrite: {
      WriteRequest w = c.write;
      if (!loadData(c, &w.data)) return true;
      unsigned long endedBefore;
      {
        std::lock_guard<std::mutex> lk(_m);
        // Taken before the send, since the end-of-write event may arrive before this thread starts
        // to wait for it. Clearing the flag keeps the previous write's answer from being taken for
        // this one's.
        endedBefore = _writesEnded;
        _lastWriteAccepted = false;
      }
      if (!sendQuery(*QueryBuilder::Write(w))) return false;
      const unsigned long own = w.deliveryTimeoutMs > 0 ? static_cast<unsigned long>(w.deliveryTimeoutMs) : 0;
      const bool replied = waitReplies(own + margin);
      if (c.waitComplete && replied) waitWriteEnd(endedBefore, w.responseTimeoutMs, margin);
      return true;
    }
    case SessionCommand::kClose: {
      {
        std::lock_guard<std::mutex> lk(_m);
        // Set before the query goes out, so the reader already knows that the end of the
        // connection is expected.
        _closeSent = true;
      }
      if (!sendQuery(*QueryBuilder::Close())) return false;
      waitReplies(margin);
      // The service ends the session after the close reply; cancellations of
      // pending requests come before the end.
      waitClosed(margin);
      return false;
    }
    case SessionCommand::kWait: {
      std::unique_lock<std::mutex> lk(_m);
      _cv.wait_for(lk, std::chrono::milliseconds(c.waitMs), [this] { return _connectionEnded; });
      return !_connectionEnded;
    }
  }
  return true;
}

void SessionRunner::finish() {
  bool closeSent;
  {
    std::lock_guard<std::mutex> lk(_m);
    closeSent = _closeSent || _connectionEnded;
  }
  if (!closeSent) {
    // Closing would cancel what is still pending: let it finish first.
    waitReplies(_options.timeoutMs);
    SessionCommand close;
    close.kind = SessionCommand::kClose;
    execute(close);
  }
  std::lock_guard<std::mutex> lk(_m);
  // With 5 expected and 3 received this reports 2 replies.
  if (_received < _expected) {
    _err << "tarvik: " << (_expected - _received) << " repl" << (_expected - _received == 1 ? "y" : "ies")
         << " did not come in time" << std::endl;
    raise(kExitConnection);
  }
}

int SessionRunner::run(const std::vector<SessionCommand>& commands, std::istream* commandInput) {
  // A file that cannot be read is found before the device is opened: a
  // session that cannot write must not take the device from others.
  for (const SessionCommand& c : commands) {
    if (c.kind == SessionCommand::kWrite && c.source == SessionCommand::kFromFile &&
        !std::ifstream(c.file, std::ios::binary)) {
      error("write: cannot read '" + c.file + "'", kExitUsage);
      return _status;
    }
  }
  // Started before the open is sent: replies reach the counters through this thread alone.
  _reader = std::thread(&SessionRunner::readerLoop, this);

  if (!sendQuery(*QueryBuilder::Open(_options.device.type, _options.device.index))) {
    stopReader();
    return _status;
  }
  if (!waitReplies(_options.timeoutMs)) {
    error("no answer to the open of " + _options.device.str(), kExitConnection);
  }
  bool opened;
  {
    std::lock_guard<std::mutex> lk(_m);
    opened = _opened;
    // A refusal was printed with its code and text; there is nothing to close.
    if (_openAnswered && !_opened) raise(kExitReplyError);
  }
  if (!opened) {
    stopReader();
    return _status;
  }

  if (commandInput == nullptr) {
    for (size_t i = 0; i < commands.size(); ++i) {
      if (commands[i].kind == SessionCommand::kClose && i + 1 < commands.size()) {
        error("commands after close are not run (from '" + commands[i + 1].text + "' on)", kExitUsage);
      }
      if (!execute(commands[i])) break;
    }
  } else {
    std::string line;
    unsigned long lineNo = 0;
    bool goOn = true;
    while (std::getline(*commandInput, line)) {
      ++lineNo;
      std::vector<std::string> words;
      std::vector<SessionCommand> parsed;
      std::string why;
      // A bad line costs that line alone, and it is reported even after the session has ended.
      if (!SplitCommandLine(line, &words, &why) || !ParseSessionCommands(words, &parsed, &why)) {
        error("line " + std::to_string(lineNo) + ": " + why, kExitUsage);
        continue;
      }
      if (!goOn) {
        // Read to the end so that every command left unrun is reported.
        if (!parsed.empty()) {
          error("line " + std::to_string(lineNo) + ": not run, the session has ended", kExitUsage);
        }
        continue;
      }
      for (size_t i = 0; i < parsed.size(); ++i) {
        const SessionCommand& c = parsed[i];
        // Data and commands would share one stream, and the write would swallow the lines that
        // follow. The other commands of the line still run.
        if (c.kind == SessionCommand::kWrite && c.source == SessionCommand::kFromStdin) {
          error("line " + std::to_string(lineNo) + ": 'write -' needs standard input, which holds the commands",
                kExitUsage);
          continue;
        }
        if (!execute(c)) {
          goOn = false;
          if (i + 1 < parsed.size()) {
            error("line " + std::to_string(lineNo) + ": not run, the session has ended: " + parsed[i + 1].text,
                  kExitUsage);
          }
          break;
        }
      }
    }
  }
  finish();
  stopReader();
  return _status;
}

}  // namespace TVK
