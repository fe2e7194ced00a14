// Collects the log lines posted while it lives, so tests compare them whole.
#ifndef TVK_TESTS_PROTOCOL_LOGCAPTURE_H
#define TVK_TESTS_PROTOCOL_LOGCAPTURE_H

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "TVK/Log.h"
#include "tracer/Trace.h"

namespace tvktest {

// Stores trace records in memory so that a test can query them by level or by text. The
// constructor registers the object with the trace manager, write() appends a record for each call,
// and the destructor withdraws the handler. Queries work on copies taken under the lock that
// write() also holds, so a record may arrive while a test is reading.
struct LogLine {
  int level;
  std::string text;
};

class LogCapture : public tracer::TraceHandler {
 public:
  LogCapture() {
    // An existing manager is reused, and one created here is left in place by the destructor.
    if (tracer::TraceMgr::GetSingleton() == nullptr) tracer::TraceMgr::CreateSingleton(true);
    tracer::Filter filter;
    for (int level : {TVK::kLogError, TVK::kLogWarning, TVK::kLogInfo, TVK::kLogDebug})
      filter.set(TVK::kLogGroup, level);
    tracer::TraceMgr::GetSingleton()->registerHandler(this, filter);
  }
  // The body runs before the members are destroyed, so the lock and the list still exist during
  // the shutdown.
  ~LogCapture() override { tracer::TraceMgr::GetSingleton()->shutdownHandler(this, 8, 11, 0); }

  void write(const tracer::TraceRecord& record) override {
    std::lock_guard<std::mutex> g(_lock);
    _lines.push_back(LogLine{record.level, record.text});
  }

  // The texts logged at `level`, in order.
  std::vector<std::string> texts(int level) const {
    std::lock_guard<std::mutex> g(_lock);
    std::vector<std::string> out;
    for (const LogLine& l : _lines)
      if (l.level == level) out.push_back(l.text);
    return out;
  }
  std::vector<std::string> all() const {
    std::lock_guard<std::mutex> g(_lock);
    std::vector<std::string> out;
    for (const LogLine& l : _lines) out.push_back(l.text);
    return out;
  }
  // True when some line at `level` contains `needle`.
  bool has(int level, const std::string& needle) const {
    // Takes no lock itself: texts() locks the same non-recursive mutex.
    std::vector<std::string> t = texts(level);
    return std::any_of(t.begin(), t.end(),
                       [&](const std::string& s) { return s.find(needle) != std::string::npos; });
  }
  // True when some line at any level contains `needle`.
  bool anyContains(const std::string& needle) const {
    std::vector<std::string> t = all();
    return std::any_of(t.begin(), t.end(),
                       [&](const std::string& s) { return s.find(needle) != std::string::npos; });
  }
  void clear() {
    std::lock_guard<std::mutex> g(_lock);
    _lines.clear();
  }

 private:
  mutable std::mutex _lock;
  std::vector<LogLine> _lines;
};

}  // namespace tvktest

#endif
