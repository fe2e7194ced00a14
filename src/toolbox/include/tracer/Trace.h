// The trace manager: messages tagged with a (group, level) pair reach every
// registered handler whose filter accepts the pair.
#ifndef TRACER_TRACE_H
#define TRACER_TRACE_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <iomanip>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "toolbox/Export.h"
#include "toolbox/OString.h"

namespace tracer {

const int kMaxGroups = 32;
const int kMaxLevels = 32;

// Union of the filters of all registered handlers, one bit per level and group.
// Read without a lock on every message: a disabled pair costs this test only.
extern TOOLBOX_API std::atomic<uint32_t> gEnabledLevels[kMaxGroups];

class TOOLBOX_API Filter {
 public:
  Filter();
  // Enables one (group, level) pair; out-of-range pairs are ignored.
  void set(int group, int level, const char* unused = nullptr);
  bool accepts(int group, int level) const;
  uint32_t levels(int group) const;

 private:
  uint32_t _levels[kMaxGroups];
};

// A piece of a message whose text is made by the log writer, not by the
// thread that logs: a whole document escaped byte by byte costs more than the
// write it describes. It must own (or share) everything it reads.
class TOOLBOX_API DeferredText {
 public:
  virtual ~DeferredText();
  virtual void appendTo(std::string& out) const = 0;
};

struct TraceRecord {
  int group;
  int level;
  const char* file;
  int line;
  const char* errorName;  // null unless the message reports a failure
  int errorCode;
  uint64_t thread;
  int64_t wallMs;
  // Handlers always see the whole text: the deferred pieces below are put in
  // place (at their offsets into `text`) before any handler is called.
  std::string text;
  std::vector<std::pair<size_t, std::shared_ptr<const DeferredText>>> deferred;
};

class TOOLBOX_API TraceHandler {
 public:
  virtual ~TraceHandler();
  virtual void write(const TraceRecord& record) = 0;
  virtual void flush() {}
  // A synchronous handler is called on the logging thread, inside the call
  // that logs (test captures, console output). The others are called by the
  // manager's writer thread, in posting order.
  virtual bool synchronous() const { return false; }
};

// Formats a record as one log line: time with milliseconds, level, thread,
// source file and line, text, and for failures "[category #code]".
TOOLBOX_API std::string FormatRecord(const TraceRecord& record);
// The same into `line` (replacing what it held), for callers that reuse it.
TOOLBOX_API void FormatRecordTo(const TraceRecord& record, std::string& line);

class TOOLBOX_API TraceMgr {
 public:
  static TraceMgr* _Instance;

  static TraceMgr* CreateSingleton(bool unused = true);
  static TraceMgr* GetSingleton() { return _Instance; }
  static void DeleteSingleton();
  static void SetShortPoolSize(int) {}
  static void SetLongPoolSize(int) {}
  static void SetAppIdentifier(const char* id);

  static bool IsEnabled(int group, int level) {
    if (group < 0 || group >= kMaxGroups || level < 0 || level >= kMaxLevels) return false;
    return (gEnabledLevels[group].load(std::memory_order_relaxed) >> level) & 1u;
  }

  // Registers a handler (not owned) with its filter; registering again
  // replaces the filter.
  void registerHandler(TraceHandler* handler, const Filter& filter);
  // Writes out what was posted to the handler and detaches it. The three
  // numbers are accepted for callers' sake.
  void shutdownHandler(TraceHandler* handler, int, int, int);
  // Hands the record to the handlers. Lines go to the writer thread in
  // posting order; an error or a warning returns only once it, and every
  // line posted before it, is written and flushed, so that a crash right
  // after cannot lose it. Other lines are flushed within a second.
  void post(TraceRecord& record);
  // Returns once everything posted before the call is written and flushed
  // (a client about to read the log file wants every line so far).
  void drain();
  static void Drain() {
    if (_Instance != nullptr) _Instance->drain();
  }

 private:
  TraceMgr() {}
  ~TraceMgr();
  void recomputeEnabled();
  void writerLoop();
  void waitWritten(uint64_t seq);
  void writeBatch(std::deque<TraceRecord>& batch, std::string& scratch);  // under _lock
  void writeLeftovers();

  struct Entry {
    TraceHandler* handler;
    Filter filter;
  };
  // Guards the handler lists and the application identifier. The writer
  // holds it while it writes a batch, so a handler that shutdownHandler has
  // detached is never called again.
  std::mutex _lock;
  std::vector<Entry> _handlers;      // called by the writer thread
  std::vector<Entry> _syncHandlers;  // called in post(), under _syncLock
  std::mutex _syncLock;
  std::string _appId;
  std::atomic<uint32_t> _asyncLevels[kMaxGroups] = {};  // union of _handlers' filters
  std::atomic<uint32_t> _syncLevels[kMaxGroups] = {};   // union of _syncHandlers' filters

  // The queue between posting threads and the writer, guarded by _queueLock.
  std::mutex _queueLock;
  std::condition_variable _queueReady;  // a line queued, a flush wanted, or stop
  std::condition_variable _written;     // _writtenSeq moved on
  std::condition_variable _room;        // the queue has room again
  std::deque<TraceRecord> _queue;
  size_t _queuedBytes = 0;
  uint64_t _postedSeq = 0;   // sequence number of the last queued record
  uint64_t _writtenSeq = 0;  // last record written and flushed
  uint64_t _urgentSeq = 0;   // flush at once up to here (errors, warnings, drain)
  bool _writerIdle = false;  // waiting for a first line, not between passes
  bool _writerStarted = false;
  bool _stop = false;
  std::thread _writer;
};

// One message under construction. Pieces are streamed in order; post() hands
// the finished message to the manager. Text and integers are appended to the
// message as they are; anything else goes through a standard stream of the
// logging thread's, kept from one message to the next, so that a line costs
// no stream set-up.
class TOOLBOX_API TraceMsg {
 public:
  TraceMsg(int group, int level, const char* file, int line, const char* errorName = nullptr,
           int errorCode = 0);
  ~TraceMsg();
  TraceMsg(const TraceMsg&) = delete;
  TraceMsg& operator=(const TraceMsg&) = delete;

  template <typename T>
  TraceMsg& operator<<(const T& piece) {
    stream() << piece;
    return *this;
  }
  // Manipulators (std::hex, ...) act on the stream, and on what follows.
  TraceMsg& operator<<(std::ios_base& (*manipulator)(std::ios_base&)) {
    stream() << manipulator;
    return *this;
  }
  TraceMsg& operator<<(unsigned char v) { return *this << static_cast<unsigned>(v); }
  TraceMsg& operator<<(bool v) { return *this << (v ? "true" : "false"); }
  TraceMsg& operator<<(const char* s) {
    if (_buffer != nullptr) drainStream();
    _record.text += s ? s : "(null)";
    return *this;
  }
  // Without this a non-const char* would take the template, and a null one
  // would put the stream in a failed state that drops the rest of the line.
  TraceMsg& operator<<(char* s) { return *this << static_cast<const char*>(s); }
  TraceMsg& operator<<(const std::string& s) {
    if (_buffer != nullptr) drainStream();
    _record.text += s;
    return *this;
  }
  TraceMsg& operator<<(const toolbox::OString& s) { return *this << s.str(); }
  TraceMsg& operator<<(char c);
  TraceMsg& operator<<(int v) { return integer(v); }
  TraceMsg& operator<<(unsigned v) { return integer(v); }
  TraceMsg& operator<<(long v) { return integer(v); }
  TraceMsg& operator<<(unsigned long v) { return integer(v); }
  TraceMsg& operator<<(long long v) { return integer(v); }
  TraceMsg& operator<<(unsigned long long v) { return integer(v); }
  TraceMsg& operator<<(short v) { return integer(v); }
  TraceMsg& operator<<(unsigned short v) { return integer(v); }
  // Leaves the piece's text to the log writer.
  TraceMsg& operator<<(std::shared_ptr<const DeferredText> piece);
  void post();

 private:
  // The stream that appends to this message (bound on first use); it
  // gathers what it is given, and drainStream moves that into the text before
  // anything is appended directly.
  std::ostream& stream();
  void drainStream();
  template <typename Int>
  TraceMsg& integer(Int v) {
    // Once a stream is in use its manipulators may apply to numbers.
    if (_stream != nullptr) {
      *_stream << v;
      return *this;
    }
    if constexpr (std::is_signed<Int>::value) {
      if (v < 0) {
        appendDecimal(static_cast<unsigned long long>(-(static_cast<long long>(v) + 1)) + 1, true);
        return *this;
      }
    }
    appendDecimal(static_cast<unsigned long long>(v), false);
    return *this;
  }
  void appendDecimal(unsigned long long magnitude, bool negative);

  TraceRecord _record;
  std::ostream* _stream = nullptr;
  class TraceStreamBuffer* _buffer = nullptr;
  bool _ownsThreadStream = false;
  std::unique_ptr<std::ostream> _ownStream;  // when the thread's is busy (a piece that logs)
};

// Writes accepted messages to a file that rolls over at `size` bytes; a size
// of 0 means the file never rolls.
class TOOLBOX_API TraceHandlerRollingFile : public TraceHandler {
 public:
  // Null when the file cannot be opened; Tools::GetLastErrorString() then
  // tells why.
  static TraceHandlerRollingFile* Create(const std::string& path, uint32_t size, bool unused);
  ~TraceHandlerRollingFile() override;
  void write(const TraceRecord& record) override;
  void flush() override;
  // Closes the file and opens its path again, so that a log rotated away
  // (renamed by logrotate) is followed by a fresh file of the same name.
  // False, with Tools::GetLastErrorString() telling why, when the path
  // cannot be opened; the handler then keeps writing to the old file.
  bool reopen();

 private:
  struct Impl;
  explicit TraceHandlerRollingFile(Impl* impl) : _impl(impl) {}
  Impl* _impl;
};

class TOOLBOX_API Tools {
 public:
  static void SetImplInfoFd(int) {}
  static std::string GetLastErrorString();
  static void SetLastErrorString(const std::string& text);
};

}  // namespace tracer

#endif
