#include "tracer/Trace.h"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "platform/Platform.h"

namespace tracer {

std::atomic<uint32_t> gEnabledLevels[kMaxGroups];
TraceMgr* TraceMgr::_Instance = nullptr;

namespace {
std::mutex gErrorLock;
std::string gLastError;
std::mutex gSingletonLock;

const char* LevelName(int level) {
  switch (level) {
    case 2: return "ERROR";
    case 3: return "WARN ";
    case 5: return "INFO ";
    case 9: return "DEBUG";
    default: return "TRACE";
  }
}

const char* BaseName(const char* path) {
  if (path == nullptr) return "";
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}
}  // namespace

Filter::Filter() { std::fill(_levels, _levels + kMaxGroups, 0u); }

void Filter::set(int group, int level, const char*) {
  if (group < 0 || group >= kMaxGroups || level < 0 || level >= kMaxLevels) return;
  _levels[group] |= 1u << level;
}

bool Filter::accepts(int group, int level) const {
  if (group < 0 || group >= kMaxGroups || level < 0 || level >= kMaxLevels) return false;
  return (_levels[group] >> level) & 1u;
}

uint32_t Filter::levels(int group) const { return _levels[group]; }

TraceHandler::~TraceHandler() {}

std::string FormatRecord(const TraceRecord& r) {
  char stamp[64];
  time_t secs = static_cast<time_t>(r.wallMs / 1000);
  struct tm tmv;
  localtime_r(&secs, &tmv);
  size_t n = std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &tmv);
  std::snprintf(stamp + n, sizeof(stamp) - n, ".%03d", static_cast<int>(r.wallMs % 1000));
  std::string line;
  line.reserve(r.text.size() + 96);
  line += stamp;
  line += ' ';
  line += LevelName(r.level);
  line += " [";
  line += std::to_string(r.thread);
  line += "] ";
  line += BaseName(r.file);
  line += ':';
  line += std::to_string(r.line);
  line += ' ';
  line += r.text;
  if (r.errorName != nullptr) {
    line += " [";
    line += r.errorName;
    line += " #";
    line += std::to_string(r.errorCode);
    line += ']';
  }
  return line;
}

TraceMgr* TraceMgr::CreateSingleton(bool) {
  std::lock_guard<std::mutex> g(gSingletonLock);
  if (_Instance == nullptr) _Instance = new TraceMgr();
  return _Instance;
}

void TraceMgr::DeleteSingleton() {
  std::lock_guard<std::mutex> g(gSingletonLock);
  for (auto& levels : gEnabledLevels) levels.store(0);
  delete _Instance;
  _Instance = nullptr;
}

void TraceMgr::SetAppIdentifier(const char* id) {
  if (_Instance == nullptr) return;
  std::lock_guard<std::mutex> g(_Instance->_lock);
  _Instance->_appId = id ? id : "";
}

void TraceMgr::recomputeEnabled() {
  for (int g = 0; g < kMaxGroups; ++g) {
    uint32_t levels = 0;
    for (const Entry& e : _handlers) levels |= e.filter.levels(g);
    gEnabledLevels[g].store(levels, std::memory_order_relaxed);
  }
}

void TraceMgr::registerHandler(TraceHandler* handler, const Filter& filter) {
  if (handler == nullptr) return;
  std::lock_guard<std::mutex> g(_lock);
  for (Entry& e : _handlers) {
    if (e.handler == handler) {
      e.filter = filter;
      recomputeEnabled();
      return;
    }
  }
  _handlers.push_back(Entry{handler, filter});
  recomputeEnabled();
}

void TraceMgr::shutdownHandler(TraceHandler* handler, int, int, int) {
  std::lock_guard<std::mutex> g(_lock);
  for (auto it = _handlers.begin(); it != _handlers.end(); ++it) {
    if (it->handler == handler) {
      handler->flush();
      _handlers.erase(it);
      break;
    }
  }
  recomputeEnabled();
}

void TraceMgr::post(TraceRecord& record) {
  std::lock_guard<std::mutex> g(_lock);
  if (!_appId.empty()) record.text += " " + _appId;
  for (Entry& e : _handlers)
    if (e.filter.accepts(record.group, record.level)) e.handler->write(record);
}

TraceMsg::TraceMsg(int group, int level, const char* file, int line, const char* errorName, int errorCode) {
  _record.group = group;
  _record.level = level;
  _record.file = file;
  _record.line = line;
  _record.errorName = errorName;
  _record.errorCode = errorCode;
  _record.thread = platform::CurrentThreadId();
  _record.wallMs = platform::WallClockMs();
}

void TraceMsg::post() {
  TraceMgr* mgr = TraceMgr::GetSingleton();
  if (mgr == nullptr) return;
  _record.text = _os.str();
  mgr->post(_record);
}

struct TraceHandlerRollingFile::Impl {
  std::string path;
  uint32_t size;
  // Guards `sink` against reopen from another thread; the sink has its own
  // lock for the writes themselves.
  std::mutex lock;
  std::shared_ptr<spdlog::sinks::sink> sink;

  std::shared_ptr<spdlog::sinks::sink> current() {
    std::lock_guard<std::mutex> g(lock);
    return sink;
  }
};

namespace {

// Throws spdlog_ex when the file cannot be opened.
std::shared_ptr<spdlog::sinks::sink> OpenSink(const std::string& path, uint32_t size) {
  std::shared_ptr<spdlog::sinks::sink> sink;
  if (size == 0)
    sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, false);
  else
    sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path, size, 5, false);
  // The sink gets whole lines from FormatRecord.
  sink->set_pattern("%v");
  return sink;
}

}  // namespace

TraceHandlerRollingFile* TraceHandlerRollingFile::Create(const std::string& path, uint32_t size, bool) {
  try {
    std::unique_ptr<Impl> impl(new Impl());
    impl->path = path;
    impl->size = size;
    impl->sink = OpenSink(path, size);
    return new TraceHandlerRollingFile(impl.release());
  } catch (const std::exception& e) {
    Tools::SetLastErrorString(e.what());
    return nullptr;
  }
}

bool TraceHandlerRollingFile::reopen() {
  try {
    std::shared_ptr<spdlog::sinks::sink> fresh = OpenSink(_impl->path, _impl->size);
    std::shared_ptr<spdlog::sinks::sink> old;
    {
      std::lock_guard<std::mutex> g(_impl->lock);
      old = _impl->sink;
      _impl->sink = fresh;
    }
    // A write that took the old sink just before the swap finishes on it.
    if (old) old->flush();
    return true;
  } catch (const std::exception& e) {
    Tools::SetLastErrorString(e.what());
    return false;
  }
}

TraceHandlerRollingFile::~TraceHandlerRollingFile() { delete _impl; }

void TraceHandlerRollingFile::write(const TraceRecord& record) {
  std::string line = FormatRecord(record);
  spdlog::details::log_msg msg(spdlog::source_loc{}, "", spdlog::level::info,
                               spdlog::string_view_t(line.data(), line.size()));
  try {
    std::shared_ptr<spdlog::sinks::sink> sink = _impl->current();
    sink->log(msg);
    // Clients fetch the log file while the service runs: keep it current.
    sink->flush();
  } catch (const std::exception&) {
    // A full disk must not take the service down; the line is lost.
  }
}

void TraceHandlerRollingFile::flush() {
  try {
    _impl->current()->flush();
  } catch (const std::exception&) {
  }
}

std::string Tools::GetLastErrorString() {
  std::lock_guard<std::mutex> g(gErrorLock);
  return gLastError;
}

void Tools::SetLastErrorString(const std::string& text) {
  std::lock_guard<std::mutex> g(gErrorLock);
  gLastError = text;
}

}  // namespace tracer
