/*
 * Answers questions about the devices as lines of JSON on a local socket, using one thread of its
 * own. start opens the listener and launches Run, whose serve loop accepts a connection, lets
 * answer handle it and then has pollWatchers look for changes. A "status" request gets one
 * document and is closed; a "watch" request stays in _watchers and receives a line per change,
 * found by comparing two snapshots. _watchers has no lock: the thread uses it while running, and
 * stop touches it only after joining the thread.
 */
#include "StatusServer.h"

#include <cstdio>
#include <sstream>

#include "ClientSession.h"
#include "DeviceErrorLog.h"
#include "TVK/Log.h"

namespace TVK {

namespace {

const char kVersion[] = "3-3-1";
const unsigned long kAcceptWaitMs = 100;    // also the watchers' polling period
const unsigned long kRequestWaitMs = 2000;  // a client that says nothing is dropped
const unsigned long kSendWaitMs = 1000;     // a watcher that does not read is dropped

// Every value other than the three named ones reads as DISCONNECTED.
const char* StatusName(int status) {
  switch (status) {
    case DeviceListenerInterface::ONLINE: return "ONLINE";
    case DeviceListenerInterface::OFFLINE: return "OFFLINE";
    case DeviceListenerInterface::SWITCHED_OFF: return "SWITCHED-OFF";
    default: return "DISCONNECTED";
  }
}

std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// A negative counter means no value and is shown as null; 0 is a real count and stays 0.
std::string Counter(int64_t value) { return value < 0 ? std::string("null") : std::to_string(value); }

}  // namespace

std::string StatusServer::ConfiguredPath() { return platform::StatusSocketPath(); }

// managersLock may be null, in which case snapshots() walks the managers without locking. Uptime
// counts from construction, not from start(), and on the steady clock, so setting the system time
// does not disturb it.
StatusServer::StatusServer(const std::list<DeviceManager*>& managers, unsigned short tcpPort,
                           std::mutex* managersLock)
    : _managers(managers),
      _managersLock(managersLock),
      _tcpPort(tcpPort),
      _start(std::chrono::steady_clock::now()),
      _running(false),
      _listener(nullptr),
      _thread(nullptr) {}

// The thread works on this object, so it has to be joined before the members go away.
StatusServer::~StatusServer() { stop(); }

bool StatusServer::start(const std::string& path, const std::string& group) {
  std::string error;
  if (!platform::LocalListen(path, 0660, group, &_listener, &error)) {
    TVK_WARNING("Status endpoint not available: " << error);
    return false;
  }
  // Set before the thread exists: serve() leaves its loop as soon as it reads false, so a thread
  // that got going first would end at once.
  _running = true;
  if (platform::StartThread(&StatusServer::Run, this, &_thread) != 0) {
    TVK_WARNING("Status endpoint not available: its thread cannot be started");
    _running = false;
    platform::LocalClose(_listener);
    _listener = nullptr;
    return false;
  }
  TVK_INFO("Status endpoint listening on " << path);
  return true;
}

void StatusServer::stop() {
  // No thread means nothing to undo, so a second call, or one on a server that was never started,
  // returns here.
  if (_thread == nullptr) return;
  _running = false;
  // The join comes before any close, since the thread may still be using the listener or a
  // watcher's socket. It lasts until the current turn of serve() ends.
  platform::JoinThread(_thread);
  platform::ReleaseThread(_thread);
  _thread = nullptr;
  for (Watcher& w : _watchers) platform::LocalClose(w.socket);
  _watchers.clear();
  platform::LocalClose(_listener);
  _listener = nullptr;
}

void* StatusServer::Run(void* self) {
  platform::BlockSignalsOnThisThread();
  static_cast<StatusServer*>(self)->serve();
  return nullptr;
}

void StatusServer::serve() {
  while (_running.load()) {
    platform::LocalSocket* connection = nullptr;
    if (platform::LocalAccept(_listener, kAcceptWaitMs, &connection)) answer(connection);
    if (!_watchers.empty()) pollWatchers();
  }
}

std::vector<DeviceSnapshot> StatusServer::snapshots() {
  std::vector<DeviceSnapshot> all;
  // Declared outside the if so that the lock, when there is one, is held until the function
  // returns and covers the whole walk. The result follows the order of the managers, which
  // pollWatchers relies on to pair devices by position.
  std::unique_lock<std::mutex> g;
  if (_managersLock != nullptr) g = std::unique_lock<std::mutex>(*_managersLock);
  for (DeviceManager* manager : _managers) {
    all.push_back(manager->snapshot());
    DeviceSnapshot& d = all.back();
    DeviceErrorLog::LastError_t error;
    if (!DeviceErrorLog::LastError(d.name, &error)) continue;
    d.lastError = error.text;
    d.lastErrorSinceMs = error.sinceMs;
    d.lastErrorLastMs = error.lastMs;
    d.lastErrorCount = error.count;
  }
  return all;
}

void StatusServer::answer(platform::LocalSocket* connection) {
  std::string request;
  char buffer[64];
  // Reading ends at a newline, at 64 bytes or more, or when nothing more arrives. What came before
  // a close or timeout is still answered, so "status" without a newline works.
  while (request.find('\n') == std::string::npos && request.size() < 64) {
    long n = platform::LocalReceive(connection, buffer, sizeof buffer, kRequestWaitMs);
    if (n <= 0) break;
    request.append(buffer, static_cast<size_t>(n));
  }
  // Cuts at the first line ending: "status\r\n" becomes "status". Without one, find_first_of gives
  // npos and the whole text is kept.
  request = request.substr(0, request.find_first_of("\r\n"));
  if (request == "status") {
    // 64-bit: the 32-bit millisecond clock would wrap after 49.7 days.
    const uint64_t uptime = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - _start).count());
    platform::LocalSend(connection,
                        StatusDocument(snapshots(), uptime, ClientSession::CountSessions(), _tcpPort.load()) + "\n",
                        kSendWaitMs);
  } else if (request == "watch") {
    // The baseline is taken before the greeting is sent, so later changes are measured from it.
    // Once the greeting is out, the socket belongs to _watchers and the return skips the close
    // below; if sending fails, control falls through to that close.
    Watcher w{connection, snapshots()};
    if (platform::LocalSend(connection, "{\"event\":\"watching\",\"devices\":" + std::to_string(w.last.size()) + "}\n",
                            kSendWaitMs)) {
      _watchers.push_back(w);
      return;
    }
  } else {
    platform::LocalSend(connection, "{\"error\":" + Quoted("unknown request \"" + request + "\"; ask status or watch") +
                                        "}\n",
                        kSendWaitMs);
  }
  platform::LocalClose(connection);
}

void StatusServer::pollWatchers() {
  const std::vector<DeviceSnapshot> now = snapshots();
  const int64_t wallMs = platform::WallClockMs();
  for (auto it = _watchers.begin(); it != _watchers.end();) {
    std::string lines;
    // Both sizes bound the loop because the list may have grown or shrunk since the last look. An
    // added device gets no line now and is compared from the next poll on. A status and a lock
    // change in the same look give two lines.
    for (size_t i = 0; i < now.size() && i < it->last.size(); ++i) {
      const DeviceSnapshot& before = it->last[i];
      const DeviceSnapshot& after = now[i];
      const bool status = before.physicalStatus != after.physicalStatus;
      const bool lock = before.lockHolder != after.lockHolder;
      if (status) lines += ChangeLine("status", after, wallMs) + "\n";
      if (lock) lines += ChangeLine("lock", after, wallMs) + "\n";
      // Changed and changed back between two looks: still worth a line.
      if (!status && !lock && before.changes != after.changes) lines += ChangeLine("change", after, wallMs) + "\n";
    }
    it->last = now;
    char probe[16];
    // A watcher that closed (or sent anything) is done.
    const bool gone = platform::LocalReceive(it->socket, probe, sizeof probe, 0) != 0;
    // Nothing is sent to a watcher that is gone or has no changes. erase returns the next entry,
    // so only the other branch advances the iterator.
    if (gone || (!lines.empty() && !platform::LocalSend(it->socket, lines, kSendWaitMs))) {
      platform::LocalClose(it->socket);
      it = _watchers.erase(it);
    } else {
      ++it;
    }
  }
}

// Used for both the status document and the change lines, so a field added here appears in both.
// Texts go through Quoted; an empty lock holder or last error becomes null.
std::string StatusServer::DeviceJson(const DeviceSnapshot& d) {
  std::ostringstream os;
  os << "{\"name\":" << Quoted(d.name) << ",\"type\":" << Quoted(d.type) << ",\"index\":" << d.index
     << ",\"port\":" << Quoted(d.port) << ",\"port_type\":" << Quoted(d.portType)
     << ",\"status\":" << Quoted(StatusName(d.physicalStatus)) << ",\"sessions\":" << d.sessions
     << ",\"lock_holder\":" << (d.lockHolder.empty() ? std::string("null") : Quoted(d.lockHolder))
     << ",\"queued_locks\":" << d.queuedLocks << ",\"queued_writes\":" << d.queuedWrites
     << ",\"writes_done\":" << d.writesDone << ",\"writes_failed\":" << d.writesFailed
     << ",\"bytes_written\":" << d.bytesWritten << ",\"naks\":" << Counter(d.driver.naks)
     << ",\"retries\":" << Counter(d.driver.retries) << ",\"reconnects\":" << Counter(d.driver.reconnects)
     << ",\"last_error\":";
  if (d.lastError.empty()) {
    os << "null";
  } else {
    os << "{\"text\":" << Quoted(d.lastError) << ",\"since_ms\":" << d.lastErrorSinceMs
       << ",\"last_ms\":" << d.lastErrorLastMs << ",\"count\":" << d.lastErrorCount << "}";
  }
  os << "}";
  return os.str();
}

namespace {
// Shared by all servers in the process. It has its own lock because the reload outcome may be set
// on a different thread from the one building the document.
std::mutex sLastReloadLock;
std::string sLastReload;
}  // namespace

void StatusServer::SetLastReload(const std::string& outcome) {
  std::lock_guard<std::mutex> g(sLastReloadLock);
  sLastReload = outcome;
}

std::string StatusServer::StatusDocument(const std::vector<DeviceSnapshot>& devices, uint64_t uptimeMs,
                                         size_t clients, unsigned short tcpPort) {
  std::string reload;
  {
    // Held just for the copy, so SetLastReload does not wait while the document is put together.
    std::lock_guard<std::mutex> g(sLastReloadLock);
    reload = sLastReload;
  }
  std::ostringstream os;
  // Whole seconds, rounded down: 1999 ms shows as 1. last_reload is left out altogether until an
  // outcome has been set.
  os << "{\"service\":{\"version\":" << Quoted(kVersion) << ",\"uptime_s\":" << uptimeMs / 1000
     << ",\"clients\":" << clients << ",\"tcp_port\":" << tcpPort;
  if (!reload.empty()) os << ",\"last_reload\":" << Quoted(reload);
  os << "},\"devices\":[";
  for (size_t i = 0; i < devices.size(); ++i) os << (i ? "," : "") << DeviceJson(devices[i]);
  os << "]}";
  return os.str();
}

// The time is that of the poll that noticed the change, not of the change itself. The caller adds
// the newline.
std::string StatusServer::ChangeLine(const char* event, const DeviceSnapshot& d, int64_t wallMs) {
  return std::string("{\"event\":") + Quoted(event) + ",\"time_ms\":" + std::to_string(wallMs) +
         ",\"device\":" + DeviceJson(d) + "}";
}

}  // namespace TVK
