// The trace manager: messages tagged with a (group, level) pair reach every
// registered handler whose filter accepts the pair.
#ifndef TRACER_TRACE_H
#define TRACER_TRACE_H

#include <atomic>
#include <cstdint>
#include <iomanip>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "toolbox/Export.h"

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

struct TraceRecord {
  int group;
  int level;
  const char* file;
  int line;
  const char* errorName;  // null unless the message reports a failure
  int errorCode;
  uint64_t thread;
  int64_t wallMs;
  std::string text;
};

class TOOLBOX_API TraceHandler {
 public:
  virtual ~TraceHandler();
  virtual void write(const TraceRecord& record) = 0;
  virtual void flush() {}
};

// Formats a record as one log line: time with milliseconds, level, thread,
// source file and line, text, and for failures "[category #code]".
TOOLBOX_API std::string FormatRecord(const TraceRecord& record);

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
  void post(TraceRecord& record);

 private:
  TraceMgr() {}
  void recomputeEnabled();

  struct Entry {
    TraceHandler* handler;
    Filter filter;
  };
  std::mutex _lock;
  std::vector<Entry> _handlers;
  std::string _appId;
};

// One message under construction. Pieces are streamed in order; post() hands
// the finished message to the manager.
class TOOLBOX_API TraceMsg {
 public:
  TraceMsg(int group, int level, const char* file, int line, const char* errorName = nullptr,
           int errorCode = 0);
  TraceMsg(const TraceMsg&) = delete;
  TraceMsg& operator=(const TraceMsg&) = delete;

  template <typename T>
  TraceMsg& operator<<(const T& piece) {
    _os << piece;
    return *this;
  }
  TraceMsg& operator<<(unsigned char v) {
    _os << static_cast<unsigned>(v);
    return *this;
  }
  TraceMsg& operator<<(bool v) {
    _os << (v ? "true" : "false");
    return *this;
  }
  TraceMsg& operator<<(const char* s) {
    _os << (s ? s : "(null)");
    return *this;
  }
  // Without this a non-const char* would take the template, and a null one
  // would put the stream in a failed state that drops the rest of the line.
  TraceMsg& operator<<(char* s) { return *this << static_cast<const char*>(s); }
  void post();

 private:
  TraceRecord _record;
  std::ostringstream _os;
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
