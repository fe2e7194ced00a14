// Collects the log lines posted while it lives.
#ifndef TVK_TESTS_SPOOLER_DRIVERLOGCAPTURE_H
#define TVK_TESTS_SPOOLER_DRIVERLOGCAPTURE_H

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "TVK/Log.h"
#include "tracer/Trace.h"

namespace tvktest {

// Registers itself as a trace handler for its whole lifetime and stores each record it is given as
// a Line. Records arrive through write(), and tests read them back with lines() or texts() and
// drop them with clear(), all under one mutex because logging may happen on another thread.
class DriverLogCapture : public tracer::TraceHandler {
 public:
  struct Line {
    int level;
    std::string category;  // empty for a message without one
    std::string text;
  };

  DriverLogCapture() {
    if (tracer::TraceMgr::GetSingleton() == nullptr) tracer::TraceMgr::CreateSingleton(true);
    tracer::Filter filter;
    for (int level : {TVK::kLogError, TVK::kLogWarning, TVK::kLogInfo, TVK::kLogDebug})
      filter.set(TVK::kLogGroup, level);
    // Registration comes last, when the filter for the four levels is complete and the members
    // write() uses exist.
    tracer::TraceMgr::GetSingleton()->registerHandler(this, filter);
  }
  ~DriverLogCapture() override { tracer::TraceMgr::GetSingleton()->shutdownHandler(this, 0, 0, 0); }

  void write(const tracer::TraceRecord& record) override {
    std::lock_guard<std::mutex> g(_lock);
    // TVK_TEST_SHOW_LOG=1 shows the driver's log while the tests run.
    if (std::getenv("TVK_TEST_SHOW_LOG") != nullptr) std::cerr << tracer::FormatRecord(record) << "\n";
    // errorName may be null, and a std::string must not be built from a null pointer.
    _lines.push_back(Line{record.level, record.errorName ? record.errorName : "", record.text});
  }

  std::vector<Line> lines() const {
    std::lock_guard<std::mutex> g(_lock);
    return _lines;
  }
  // The texts logged at `level`, in order.
  std::vector<std::string> texts(int level) const {
    std::vector<std::string> out;
    // Works on the copy that lines() returns and takes no lock itself; holding _lock here would
    // deadlock inside lines().
    for (const Line& l : lines())
      if (l.level == level) out.push_back(l.text);
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> g(_lock);
    _lines.clear();
  }

 private:
  mutable std::mutex _lock;
  std::vector<Line> _lines;
};

}  // namespace tvktest

#endif
