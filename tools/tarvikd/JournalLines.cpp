#include "JournalLines.h"

#include <cstdio>

#include "TVK/Log.h"
#include "platform/ServiceManager.h"

namespace tarvikd {

void JournalLines::AttachIfJournal(TVK::LogSettings::LoggingLevel_t level) {
  if (!platform::StandardErrorIsJournal() || level < TVK::LogSettings::LEVEL_ERROR) return;
  tracer::TraceMgr* manager = tracer::TraceMgr::GetSingleton();
  if (manager == nullptr) return;
  tracer::Filter filter;
  filter.set(TVK::kLogGroup, TVK::kLogError);
  if (level >= TVK::LogSettings::LEVEL_WARNING) filter.set(TVK::kLogGroup, TVK::kLogWarning);
  // Never freed: the trace manager holds it until the process ends.
  manager->registerHandler(new JournalLines(), filter);
}

std::string JournalLines::Line(const tracer::TraceRecord& record) {
  std::string line = record.level == TVK::kLogError ? "<3>ERROR " : "<4>WARNING ";
  line += record.text;
  if (record.errorName != nullptr)
    line += std::string(" [") + record.errorName + " #" + std::to_string(record.errorCode) + "]";
  // One journal entry per line: a line end inside would split it.
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  return line;
}

void JournalLines::write(const tracer::TraceRecord& record) {
  const std::string line = Line(record) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tarvikd
