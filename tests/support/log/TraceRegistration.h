// Keeps a trace handler registered with the trace manager for its own
// lifetime, accepting the given levels of the log group.
//
// Make it the last member of the handler it registers: members are built in
// order and torn down in reverse, so messages reach the handler only while
// everything the handler writes into exists.
#ifndef TVK_TESTS_SUPPORT_TRACEREGISTRATION_H
#define TVK_TESTS_SUPPORT_TRACEREGISTRATION_H

#include <vector>

#include "TVK/Log.h"
#include "tracer/Trace.h"

namespace tvktest {

// Error, warning, info and debug: every level the log macros use.
inline std::vector<int> AllLogLevels() {
  return {TVK::kLogError, TVK::kLogWarning, TVK::kLogInfo, TVK::kLogDebug};
}

class TraceRegistration {
 public:
  explicit TraceRegistration(tracer::TraceHandler* handler, const std::vector<int>& levels = AllLogLevels())
      : _handler(handler) {
    tracer::Filter filter;
    for (int level : levels) filter.set(TVK::kLogGroup, level);
    tracer::TraceMgr::CreateSingleton(true)->registerHandler(_handler, filter);
  }
  ~TraceRegistration() { tracer::TraceMgr::GetSingleton()->shutdownHandler(_handler, 8, 11, 0); }
  TraceRegistration(const TraceRegistration&) = delete;
  TraceRegistration& operator=(const TraceRegistration&) = delete;

 private:
  tracer::TraceHandler* _handler;
};

}  // namespace tvktest

#endif
