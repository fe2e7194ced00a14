// Fuzz targets run with every level of the decoders' log enabled, so that
// the lines they build from hostile input are built too, and with nothing
// written anywhere.
#ifndef TVK_FUZZ_NULL_TRACE_HANDLER_H_
#define TVK_FUZZ_NULL_TRACE_HANDLER_H_

#include "tracer/Trace.h"

namespace tvkfuzz {

inline void TraceEverythingToNowhere() {
  class NullHandler : public tracer::TraceHandler {
   public:
    void write(const tracer::TraceRecord&) override {}
  };
  static NullHandler handler;
  tracer::TraceMgr::CreateSingleton(true);
  tracer::Filter f;
  for (int level : {2, 3, 5, 9}) f.set(5, level);
  tracer::TraceMgr::GetSingleton()->registerHandler(&handler, f);
}

}  // namespace tvkfuzz

#endif  // TVK_FUZZ_NULL_TRACE_HANDLER_H_
