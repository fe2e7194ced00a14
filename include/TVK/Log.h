// The one logging macro family of every deliverable. The pieces are streamed
// only when the (5, level) pair is enabled, so a disabled message costs the
// test alone and evaluates none of its arguments:
//   TVK_ERROR(kTVKErrors_CoreLayer, "Can not start TCP server");
//   TVK_DEBUG("[" << name << "] Opened");
#ifndef TVK_LOG_H
#define TVK_LOG_H

#include "tracer/Trace.h"

namespace TVK {

// Error categories: the layer that reports a failure.
enum TVKErrors_t {
  kTVKErrors_Configuration = 1,
  kTVKErrors_ComLayer = 2,
  kTVKErrors_MarshallingLayer = 3,
  kTVKErrors_DriverLayer = 4,
  kTVKErrors_CoreLayer = 5,
  kTVKErrors_Generic = 99
};

const int kLogGroup = 5;
const int kLogError = 2;
const int kLogWarning = 3;
const int kLogInfo = 5;
const int kLogDebug = 9;

}  // namespace TVK

#define TVK_TRACE(level_, errName_, errCode_, pieces_)                                        \
  do {                                                                                        \
    if (::tracer::TraceMgr::IsEnabled(::TVK::kLogGroup, (level_))) {                          \
      ::tracer::TraceMsg tvkTraceMsg_(::TVK::kLogGroup, (level_), __FILE__, __LINE__, errName_, \
                                      errCode_);                                              \
      tvkTraceMsg_ << pieces_;                                                                \
      tvkTraceMsg_.post();                                                                    \
    }                                                                                         \
  } while (0)

#define TVK_ERROR(category_, pieces_) TVK_TRACE(::TVK::kLogError, #category_, ::TVK::category_, pieces_)
#define TVK_WARNING_CAT(category_, pieces_) \
  TVK_TRACE(::TVK::kLogWarning, #category_, ::TVK::category_, pieces_)
#define TVK_WARNING(pieces_) TVK_TRACE(::TVK::kLogWarning, nullptr, 0, pieces_)
#define TVK_INFO(pieces_) TVK_TRACE(::TVK::kLogInfo, nullptr, 0, pieces_)
#define TVK_DEBUG(pieces_) TVK_TRACE(::TVK::kLogDebug, nullptr, 0, pieces_)

#endif
