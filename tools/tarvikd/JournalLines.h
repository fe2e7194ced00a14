// Under systemd, standard error is the journal: the log file has every line,
// and the journal gets the warnings and errors too, with their priority
// ("<3>" error, "<4>" warning, as the journal reads a line's start), so that
// `journalctl -u tarvikd -p warning` shows what went wrong without the file.
#ifndef TARVIKD_JOURNALLINES_H
#define TARVIKD_JOURNALLINES_H

#include <string>

#include "TVK/LogSettings.h"
#include "tracer/Trace.h"

namespace tarvikd {

class JournalLines : public tracer::TraceHandler {
 public:
  // Attaches a handler when standard error is the journal, for the levels
  // that `level` lets through (errors from ERROR, warnings from WARNING).
  // It lives as long as the process: the log writer may call it to the end.
  static void AttachIfJournal(TVK::LogSettings::LoggingLevel_t level);

  void write(const tracer::TraceRecord& record) override;
  // The line as the journal gets it, without its line end.
  static std::string Line(const tracer::TraceRecord& record);
};

}  // namespace tarvikd

#endif
