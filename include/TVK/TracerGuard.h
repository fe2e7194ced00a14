// Attaches the rolling log file to the trace manager for the life of one
// static object of the core library.
#ifndef TVK_TRACERGUARD_H
#define TVK_TRACERGUARD_H

#include <cstdint>

#include "TVK/Export.h"
#include "TVK/LogSettings.h"
#include "toolbox/OString.h"
#include "tracer/Trace.h"

namespace TVK {

class TVK_LOGGER_API TracerGuard {
 public:
  TracerGuard() { Initialize(); }
  ~TracerGuard() { Finalize(); }
  TracerGuard& operator=(const TracerGuard&) { return *this; }

  static void Initialize();
  static void Finalize();
  // Reopens the log file by its path (after log rotation moved it away).
  // False when there is no log file or it cannot be opened again; logging
  // then goes on into the file as it was.
  static bool Reopen();

  // The handler attached to the trace manager; null until Initialize succeeds.
  static tracer::TraceHandlerRollingFile* sHandler;
  static tracer::Filter sHandlerFilter;

 private:
  static void Initialize(const toolbox::OString& file, LogSettings::LoggingLevel_t level, uint32_t size);
};

}  // namespace TVK

#endif
