// Collects the log lines posted while it lives.
#ifndef TVK_TESTS_DEVICEMANAGER_LOGCAPTURE_H
#define TVK_TESTS_DEVICEMANAGER_LOGCAPTURE_H

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "TVK/Log.h"
#include "tracer/Trace.h"

namespace devmgrtest {

// Registers itself with the tracer for its whole lifetime. A mutex guards the stored lines, since
// they may be written on one thread while a test searches them on another.
class LogCapture : public tracer::TraceHandler {
 public:
  LogCapture() {
    // The trace manager is a process-wide singleton, so it is created only when no earlier code
    // has done so.
    if (tracer::TraceMgr::GetSingleton() == nullptr) tracer::TraceMgr::CreateSingleton(true);
    tracer::Filter filter;
    for (int level : {TVK::kLogError, TVK::kLogWarning, TVK::kLogInfo, TVK::kLogDebug})
      filter.set(TVK::kLogGroup, level);
    tracer::TraceMgr::GetSingleton()->registerHandler(this, filter);
  }
  // A destructor's body runs before the members are destroyed, so the lines and their mutex still
  // exist while the handler is being shut down.
  ~LogCapture() override { tracer::TraceMgr::GetSingleton()->shutdownHandler(this, 8, 11, 0); }

  // Called by the tracer. It copies level and text, so no stored line depends on the record after
  // the call.
  void write(const tracer::TraceRecord& record) override {
    std::lock_guard<std::mutex> g(_lock);
    _lines.push_back(Line{record.level, record.text});
  }

  // True when a line at `level` equals `text`.
  bool has(int level, const std::string& text) const {
    std::lock_guard<std::mutex> g(_lock);
    return std::any_of(_lines.begin(), _lines.end(),
                       [&](const Line& l) { return l.level == level && l.text == text; });
  }
  // True when a line at `level` begins with `prefix`.
  bool hasPrefix(int level, const std::string& prefix) const {
    std::lock_guard<std::mutex> g(_lock);
    // Starting at position 0, compare() accepts a line shorter than the prefix and reports it as
    // different, so no length check is needed.
    return std::any_of(_lines.begin(), _lines.end(), [&](const Line& l) {
      return l.level == level && l.text.compare(0, prefix.size(), prefix) == 0;
    });
  }
  // The first line at `level` that begins with `prefix`, or "".
  std::string find(int level, const std::string& prefix) const {
    std::lock_guard<std::mutex> g(_lock);
    for (const Line& l : _lines)
      if (l.level == level && l.text.compare(0, prefix.size(), prefix) == 0) return l.text;
    return "";
  }
  // Level and whole text must both match. Tests use it to prove that something happened exactly
  // once or twice, which has() cannot show.
  int count(int level, const std::string& text) const {
    std::lock_guard<std::mutex> g(_lock);
    return static_cast<int>(std::count_if(_lines.begin(), _lines.end(),
                                          [&](const Line& l) { return l.level == level && l.text == text; }));
  }
  std::string dump() const {
    std::lock_guard<std::mutex> g(_lock);
    std::string out;
    for (const Line& l : _lines) out += std::to_string(l.level) + " " + l.text + "\n";
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> g(_lock);
    _lines.clear();
  }

 private:
  struct Line {
    int level;
    std::string text;
  };
  // Mutable because the const queries have to lock it too.
  mutable std::mutex _lock;
  std::vector<Line> _lines;
};

}  // namespace devmgrtest

#endif
