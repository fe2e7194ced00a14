#include "tracer/Trace.h"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/details/os.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "platform/Platform.h"

namespace tracer {

// One mask per group with one bit per level, so level 5 is the value 32. It is the union of the
// handlers' filters, which use the same layout.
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
  std::string line;
  FormatRecordTo(r, line);
  return line;
}

namespace {

void AppendNumber(std::string& out, uint64_t v) {
  char digits[24];
  char* end = digits + sizeof digits;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  out.append(p, static_cast<size_t>(end - p));
}

// The date and time to the second, made again only when the second changes:
// the time-zone conversion and its formatting cost more than the rest of a
// line. One per thread that formats (normally the log writer alone).
struct SecondStamp {
  int64_t second = -1;
  char text[32];
  size_t length = 0;
};

}  // namespace

void FormatRecordTo(const TraceRecord& r, std::string& line) {
  thread_local SecondStamp cached;
  const int64_t second = r.wallMs / 1000;
  if (second != cached.second) {
    struct tm tmv = {};
    platform::LocalTime(second, &tmv);
    cached.length = std::strftime(cached.text, sizeof(cached.text), "%Y-%m-%d %H:%M:%S", &tmv);
    cached.second = second;
  }
  const int ms = static_cast<int>(r.wallMs % 1000);
  line.clear();
  line.reserve(r.text.size() + 96);
  line.append(cached.text, cached.length);
  line += '.';
  line += static_cast<char>('0' + ms / 100);
  line += static_cast<char>('0' + ms / 10 % 10);
  line += static_cast<char>('0' + ms % 10);
  line += ' ';
  line += LevelName(r.level);
  line += " [";
  AppendNumber(line, r.thread);
  line += "] ";
  line += BaseName(r.file);
  line += ':';
  AppendNumber(line, static_cast<uint64_t>(r.line));
  line += ' ';
  line += r.text;
  if (r.errorName != nullptr) {
    line += " [";
    line += r.errorName;
    line += " #";
    if (r.errorCode < 0) line += '-';
    AppendNumber(line, static_cast<uint64_t>(r.errorCode < 0 ? -static_cast<int64_t>(r.errorCode) : r.errorCode));
    line += ']';
  }
}

namespace {

// Past this much queued text a posting thread waits for the writer: a flood
// of lines slows the threads that log instead of growing without bound, and
// no line is dropped.
const size_t kMaxQueuedBytes = 64u << 20;
// How long lines gather after a pass of the writer: the delay of a line
// that is neither an error nor a warning, when the service is busy.
const auto kCoalesce = std::chrono::milliseconds(5);
// A burst that queues this much wakes the writer before its interval ends.
const size_t kWakeBytes = 1u << 20;

bool IsUrgent(int level) { return level == 2 || level == 3; }

size_t RecordBytes(const TraceRecord& r) { return r.text.size() + 128; }

// Puts the deferred pieces in place; `text` then holds the whole message.
// `out` is the caller's scratch text: the writer keeps one, so that a dump of
// a large document reuses the memory of the previous one.
void Render(TraceRecord& r, std::string& out) {
  if (r.deferred.empty()) return;
  out.clear();
  size_t at = 0;
  for (const auto& piece : r.deferred) {
    size_t offset = std::min(piece.first, r.text.size());
    out.append(r.text, at, offset - at);
    piece.second->appendTo(out);
    at = offset;
  }
  out.append(r.text, at, std::string::npos);
  r.text.swap(out);
  r.deferred.clear();
}

}  // namespace

DeferredText::~DeferredText() {}

TraceMgr* TraceMgr::CreateSingleton(bool) {
  std::lock_guard<std::mutex> g(gSingletonLock);
  if (_Instance == nullptr) _Instance = new TraceMgr();
  return _Instance;
}

void TraceMgr::DeleteSingleton() {
  std::lock_guard<std::mutex> g(gSingletonLock);
  // The masks are globals that outlive the manager. Left set, they would still announce levels
  // that no handler takes.
  for (auto& levels : gEnabledLevels) levels.store(0);
  delete _Instance;
  _Instance = nullptr;
}

TraceMgr::~TraceMgr() {
  drain();
  if (platform::OtherThreadsEnded()) {
    // The writer is gone and its thread cannot be joined.
    if (_writer.joinable()) _writer.detach();
    return;
  }
  {
    std::lock_guard<std::mutex> q(_queueLock);
    _stop = true;
  }
  _queueReady.notify_all();
  if (_writer.joinable()) _writer.join();
}

void TraceMgr::SetAppIdentifier(const char* id) {
  if (_Instance == nullptr) return;
  std::lock_guard<std::mutex> g(_Instance->_lock);
  std::lock_guard<std::mutex> s(_Instance->_syncLock);
  _Instance->_appId = id ? id : "";
}

void TraceMgr::recomputeEnabled() {
  for (int g = 0; g < kMaxGroups; ++g) {
    uint32_t async = 0;
    for (const Entry& e : _handlers) async |= e.filter.levels(g);
    uint32_t sync = 0;
    for (const Entry& e : _syncHandlers) sync |= e.filter.levels(g);
    _asyncLevels[g].store(async, std::memory_order_relaxed);
    _syncLevels[g].store(sync, std::memory_order_relaxed);
    gEnabledLevels[g].store(async | sync, std::memory_order_relaxed);
  }
}

void TraceMgr::registerHandler(TraceHandler* handler, const Filter& filter) {
  if (handler == nullptr) return;
  std::lock_guard<std::mutex> g(_lock);
  std::lock_guard<std::mutex> s(_syncLock);
  std::vector<Entry>& list = handler->synchronous() ? _syncHandlers : _handlers;
  for (Entry& e : list) {
    if (e.handler == handler) {
      e.filter = filter;
      recomputeEnabled();
      return;
    }
  }
  list.push_back(Entry{handler, filter});
  recomputeEnabled();
  if (!handler->synchronous() && !_writer.joinable()) {
    {
      std::lock_guard<std::mutex> q(_queueLock);
      _writerStarted = true;
    }
    _writer = std::thread([this] { writerLoop(); });
  }
}

void TraceMgr::shutdownHandler(TraceHandler* handler, int, int, int) {
  // Everything posted so far reaches the handler before it is detached.
  drain();
  // A lock whose holder the system ended with the process is never freed.
  const bool ending = platform::OtherThreadsEnded();
  std::unique_lock<std::mutex> g(_lock, std::defer_lock);
  std::unique_lock<std::mutex> s(_syncLock, std::defer_lock);
  if (!ending) {
    g.lock();
    s.lock();
  } else if (!g.try_lock() || !s.try_lock()) {
    return;
  }
  for (std::vector<Entry>* list : {&_handlers, &_syncHandlers}) {
    for (auto it = list->begin(); it != list->end(); ++it) {
      if (it->handler == handler) {
        handler->flush();
        list->erase(it);
        break;
      }
    }
  }
  recomputeEnabled();
}

void TraceMgr::post(TraceRecord& record) {
  if (record.group < 0 || record.group >= kMaxGroups || record.level < 0 || record.level >= kMaxLevels) return;
  const bool async = (_asyncLevels[record.group].load(std::memory_order_relaxed) >> record.level) & 1u;
  // Test captures and consoles only: the service has none, and a line
  // takes no lock for them.
  if ((_syncLevels[record.group].load(std::memory_order_relaxed) >> record.level) & 1u) {
    std::lock_guard<std::mutex> s(_syncLock);
    TraceRecord copy;
    TraceRecord* shown = nullptr;
    for (Entry& e : _syncHandlers) {
      if (!e.filter.accepts(record.group, record.level)) continue;
      if (shown == nullptr) {
        // The writer renders the queued record itself: show a copy here.
        if (async) copy = record;
        shown = async ? &copy : &record;
        std::string scratch;
        Render(*shown, scratch);
        if (!_appId.empty()) shown->text += " " + _appId;
      }
      e.handler->write(*shown);
    }
  }
  if (!async) return;

  const bool urgent = IsUrgent(record.level);
  uint64_t seq;
  bool wake;
  {
    std::unique_lock<std::mutex> q(_queueLock);
    // Nobody makes room once the writer has ended with the process: the last
    // drain writes what is queued then.
    if (_queuedBytes >= kMaxQueuedBytes && !platform::OtherThreadsEnded())
      _room.wait(q, [this] { return _queuedBytes < kMaxQueuedBytes || _stop; });
    _queuedBytes += RecordBytes(record);
    _queue.push_back(std::move(record));
    seq = ++_postedSeq;
    if (urgent) _urgentSeq = seq;
    // A writer between passes comes back for this line on its own.
    wake = urgent || _writerIdle || _queuedBytes >= kWakeBytes;
  }
  if (wake) _queueReady.notify_one();
  if (urgent) waitWritten(seq);
}

void TraceMgr::waitWritten(uint64_t seq) {
  if (platform::OtherThreadsEnded()) {
    writeLeftovers();
    return;
  }
  std::unique_lock<std::mutex> q(_queueLock);
  if (!_writerStarted) return;
  _written.wait(q, [&] { return _writtenSeq >= seq || _stop; });
}

void TraceMgr::drain() {
  uint64_t seq;
  {
    std::lock_guard<std::mutex> q(_queueLock);
    if (!_writerStarted || _writtenSeq >= _postedSeq) return;
    seq = _urgentSeq = _postedSeq;
  }
  _queueReady.notify_one();
  waitWritten(seq);
}

void TraceMgr::writeBatch(std::deque<TraceRecord>& batch, std::string& scratch) {
  for (TraceRecord& r : batch) {
    const bool rendered = !r.deferred.empty();
    Render(r, scratch);
    if (!_appId.empty()) r.text += " " + _appId;
    for (Entry& e : _handlers)
      if (e.filter.accepts(r.group, r.level)) e.handler->write(r);
    // Keep the large buffer for the next dump.
    if (rendered) r.text.swap(scratch);
  }
  // Every pass ends with its lines on disk; passes are few (see writerLoop).
  for (Entry& e : _handlers) e.handler->flush();
}

// The writer's work, done by the last thread of an ending process. A lock
// that the writer held when the system ended it stays held for good: then
// the lines are lost rather than the process hung.
void TraceMgr::writeLeftovers() {
  std::unique_lock<std::mutex> q(_queueLock, std::try_to_lock);
  std::unique_lock<std::mutex> g(_lock, std::try_to_lock);
  if (!q.owns_lock() || !g.owns_lock()) return;
  std::deque<TraceRecord> batch;
  batch.swap(_queue);
  _queuedBytes = 0;
  std::string scratch;
  writeBatch(batch, scratch);
  _writtenSeq = _postedSeq;
}

void TraceMgr::writerLoop() {
  platform::BlockSignalsOnThisThread();
  std::deque<TraceRecord> batch;
  std::string scratch;
  auto lastPass = std::chrono::steady_clock::now() - kCoalesce;
  std::unique_lock<std::mutex> q(_queueLock);
  for (;;) {
    // An idle writer wakes for the first line; after a pass it lets lines
    // gather for a moment, so a busy service pays one write and one wake-up
    // per pass rather than per line. Errors, warnings, drains and bursts
    // do not wait for that moment.
    for (;;) {
      if (_stop || _urgentSeq > _writtenSeq || _queuedBytes >= kWakeBytes) break;
      if (_queue.empty()) {
        _writerIdle = true;
        _queueReady.wait(q);
        _writerIdle = false;
        continue;
      }
      const auto until = lastPass + kCoalesce;
      if (std::chrono::steady_clock::now() >= until) break;
      _queueReady.wait_until(q, until);
    }
    if (_stop && _queue.empty()) return;
    batch.swap(_queue);
    _queuedBytes = 0;
    const uint64_t last = _postedSeq;
    q.unlock();
    _room.notify_all();

    {
      std::lock_guard<std::mutex> g(_lock);
      writeBatch(batch, scratch);
    }
    batch.clear();
    lastPass = std::chrono::steady_clock::now();

    q.lock();
    if (last > _writtenSeq) {
      _writtenSeq = last;
      _written.notify_all();
    }
  }
}

// Gathers what a stream writes in a small area of its own (the stream's
// formatting writes a character at a time) and moves it to the message being
// built when full, and before the message appends anything directly, so that
// the pieces keep their order.
class TraceStreamBuffer : public std::streambuf {
 public:
  TraceStreamBuffer() { setp(_area, _area + sizeof _area); }
  std::string* target = nullptr;

  void drain() {
    if (pptr() != pbase()) target->append(pbase(), static_cast<size_t>(pptr() - pbase()));
    setp(_area, _area + sizeof _area);
  }

 protected:
  int_type overflow(int_type c) override {
    drain();
    if (c != traits_type::eof()) target->push_back(static_cast<char>(c));
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (n <= epptr() - pptr()) {
      std::memcpy(pptr(), s, static_cast<size_t>(n));
      pbump(static_cast<int>(n));
    } else {
      drain();
      target->append(s, static_cast<size_t>(n));
    }
    return n;
  }
  int sync() override {
    drain();
    return 0;
  }

 private:
  char _area[256];
};

namespace {

// One per logging thread, set up once: a stream costs more to make than most
// lines cost to write.
struct ThreadStream {
  TraceStreamBuffer buffer;
  std::ostream stream{&buffer};
  bool busy = false;
};

// The thread's stream, by a plain pointer: the Windows build's run-time
// runs a thread_local object's destructor on storage it has already freed
// (and a thread ending that way hangs in the heap). The platform's thread
// slot deletes it when the thread ends.
thread_local ThreadStream* tThreadStream = nullptr;

void EndThreadStream(void* stream) {
  delete static_cast<ThreadStream*>(stream);
  tThreadStream = nullptr;
}

ThreadStream& ThisThreadStream() {
  if (tThreadStream == nullptr) {
    static platform::ThreadSlot* const slot = platform::ThreadSlotNew(&EndThreadStream);
    tThreadStream = new ThreadStream();
    platform::ThreadSlotSet(slot, tThreadStream);
  }
  return *tThreadStream;
}

}  // namespace

TraceMsg::TraceMsg(int group, int level, const char* file, int line, const char* errorName, int errorCode) {
  _record.group = group;
  _record.level = level;
  _record.file = file;
  _record.line = line;
  _record.errorName = errorName;
  _record.errorCode = errorCode;
  _record.thread = platform::CurrentThreadId();
  _record.wallMs = platform::WallClockMs();
  _record.text.reserve(120);
}

TraceMsg::~TraceMsg() {
  if (_ownsThreadStream) {
    ThreadStream& ts = ThisThreadStream();
    // What a piece set (std::hex, a width) must not reach the next line.
    ts.stream.clear();
    ts.stream.flags(std::ios_base::dec | std::ios_base::skipws);
    ts.stream.width(0);
    ts.stream.precision(6);
    ts.stream.fill(' ');
    ts.buffer.drain();
    ts.buffer.target = nullptr;
    ts.busy = false;
  }
}

std::ostream& TraceMsg::stream() {
  if (_stream != nullptr) return *_stream;
  ThreadStream& ts = ThisThreadStream();
  if (!ts.busy) {
    ts.busy = true;
    ts.buffer.target = &_record.text;
    _ownsThreadStream = true;
    _buffer = &ts.buffer;
    _stream = &ts.stream;
  } else {
    // A piece whose text is made by code that logs: this line has a stream
    // of its own.
    TraceStreamBuffer* buffer = new TraceStreamBuffer();
    buffer->target = &_record.text;
    struct OwnStream : std::ostream {
      explicit OwnStream(TraceStreamBuffer* b) : std::ostream(b), owned(b) {}
      std::unique_ptr<TraceStreamBuffer> owned;
    };
    _ownStream.reset(new OwnStream(buffer));
    _buffer = buffer;
    _stream = _ownStream.get();
  }
  return *_stream;
}

void TraceMsg::drainStream() {
  if (_buffer != nullptr) _buffer->drain();
}

TraceMsg& TraceMsg::operator<<(char c) {
  if (_stream != nullptr) {
    *_stream << c;
  } else {
    _record.text.push_back(c);
  }
  return *this;
}

void TraceMsg::appendDecimal(unsigned long long magnitude, bool negative) {
  if (negative) _record.text.push_back('-');
  AppendNumber(_record.text, magnitude);
}

TraceMsg& TraceMsg::operator<<(std::shared_ptr<const DeferredText> piece) {
  if (piece == nullptr) return *this;
  drainStream();
  _record.deferred.emplace_back(_record.text.size(), std::move(piece));
  return *this;
}

void TraceMsg::post() {
  TraceMgr* mgr = TraceMgr::GetSingleton();
  if (mgr == nullptr) return;
  drainStream();
  mgr->post(_record);
}

struct TraceHandlerRollingFile::Impl {
  std::string path;
  uint32_t size;
  // Guards `sink` against reopen from another thread; the sink has its own
  // lock for the writes themselves.
  std::mutex lock;
  std::shared_ptr<spdlog::sinks::sink> sink;
  std::string line;  // reused: lines can be large (document dumps)

  std::shared_ptr<spdlog::sinks::sink> current() {
    std::lock_guard<std::mutex> g(lock);
    return sink;
  }
};

namespace {

// The lines come whole from FormatRecordTo: the sink adds the system's line
// end, no more (its pattern machinery would cost a pass over each line's pieces).
class WholeLineFormatter : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    const spdlog::string_view_t eol(spdlog::details::os::default_eol);
    dest.append(eol.data(), eol.data() + eol.size());
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<WholeLineFormatter>(); }
};

// Throws spdlog_ex when the file cannot be opened.
std::shared_ptr<spdlog::sinks::sink> OpenSink(const std::string& path, uint32_t size) {
  std::shared_ptr<spdlog::sinks::sink> sink;
  if (size == 0)
    sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, false);
  else
    sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path, size, 5, false);
  sink->set_formatter(std::make_unique<WholeLineFormatter>());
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
  std::string& line = _impl->line;
  FormatRecordTo(record, line);
  spdlog::details::log_msg msg(spdlog::source_loc{}, "", spdlog::level::info,
                               spdlog::string_view_t(line.data(), line.size()));
  try {
    std::shared_ptr<spdlog::sinks::sink> sink = _impl->current();
    // Flushed once per pass of the writer (TraceMgr::writerLoop), not per line.
    sink->log(msg);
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
