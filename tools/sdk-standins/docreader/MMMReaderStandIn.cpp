// Our stand-in for the document reader vendor's SDK library: the ten
// functions of MMMReaderHighLevelAPI.h, a simulated reader behind them, and a
// control channel through which tests and people place documents, swipe
// cards and make things fail (see README.md for the commands).
//
// Threads: the caller's threads enter the API functions; one dispatch thread
// of ours delivers every callback, in the order the reader produced them; one
// control thread serves the control socket when TARVIK_DOCSIM_SOCKET names
// one. `gSdk.lock` guards every field of gSdk; it is never held while a
// callback runs, because callbacks call back into the API (GetSettings,
// UpdateSettings, EnablePlugin) as a real SDK allows.
//
// Like the vendor's SDK, MMMReader_Shutdown delivers a last event
// (MMMR_EVENT_SHUTTING_DOWN) and waits for the dispatch thread to end: a
// caller that holds a lock its callbacks take hangs there.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "MMMReaderHighLevelAPI.h"

#define MMMR_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Failure {
  int code;
  int remaining;  // calls left to fail; -1: until cleared
};

struct Sdk {
  std::mutex lock;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  std::thread dispatcher;
  bool dispatching = false;  // the dispatch thread runs
  bool stopping = false;     // the dispatch thread must end after its current task

  bool initialised = false;
  bool present = true;       // the reader is connected
  MMMReaderDataCallback dataCallback = nullptr;
  MMMReaderEventCallback eventCallback = nullptr;
  MMMReaderErrorCallback errorCallback = nullptr;
  void* param = nullptr;

  unsigned char settings[MMMR_SETTINGS_SIZE];
  unsigned char lastUpdate[MMMR_SETTINGS_SIZE];
  int updates = 0;
  std::vector<std::string> plugins;  // enabled since the last initialise or reset
  int loggingEnabled = -1;
  int loggingLevel = -1;
  int loggingMask = 0;
  std::string loggingPath;
  int initialiseCalls = 0;
  int resetCalls = 0;
  int shutdownCalls = 0;
  std::map<std::string, Failure> failures;

  Sdk() {
    // A recognisable pattern: bytes the caller must leave alone stay visible.
    for (int i = 0; i < MMMR_SETTINGS_SIZE; ++i) settings[i] = static_cast<unsigned char>((i * 7 + 3) & 0xFF);
    std::memset(lastUpdate, 0, sizeof lastUpdate);
  }
};

Sdk gSdk;

// ---- Failures ----------------------------------------------------------------

// The code a failed call of `name` returns, or 0. Caller holds gSdk.lock.
int TakeFailure(const char* name) {
  auto it = gSdk.failures.find(name);
  if (it == gSdk.failures.end()) return 0;
  int code = it->second.code;
  if (it->second.remaining > 0 && --it->second.remaining == 0) gSdk.failures.erase(it);
  return code;
}

const char* ErrorText(int code) {
  switch (code) {
    case MMMR_ERROR_NONE: return "No error";
    case MMMR_ERROR_NOT_INITIALISED: return "The reader API is not initialised";
    case MMMR_ERROR_ALREADY_INITIALISED: return "The reader API is already initialised";
    case MMMR_ERROR_INVALID_PARAMETER: return "Invalid parameter";
    case MMMR_ERROR_BUFFER_TOO_SMALL: return "Buffer too small";
    case MMMR_ERROR_READER_NOT_CONNECTED: return "No reader connected";
    case MMMR_ERROR_PLUGIN_NOT_FOUND: return "Plugin not found";
    case MMMR_ERROR_SIMULATED: return "Simulated failure";
    case MMMR_ERROR_NO_DOCUMENT_WINDOW: return "Document window not ready";
    default: return nullptr;
  }
}

// ---- Dispatch ------------------------------------------------------------------

void DispatchLoop() {
  std::unique_lock<std::mutex> g(gSdk.lock);
  for (;;) {
    gSdk.wake.wait(g, [] { return gSdk.stopping || !gSdk.queue.empty(); });
    if (gSdk.queue.empty()) break;  // stopping, nothing left
    std::function<void()> task = std::move(gSdk.queue.front());
    gSdk.queue.pop_front();
    g.unlock();
    task();
    g.lock();
  }
}

// Queues a callback for the dispatch thread. Caller holds gSdk.lock.
void Post(std::function<void()> task) {
  gSdk.queue.push_back(std::move(task));
  gSdk.wake.notify_all();
}

void PostEvent(MMMReaderEventCode event, unsigned delayMs = 0) {
  MMMReaderEventCallback cb = gSdk.eventCallback;
  void* param = gSdk.param;
  Post([cb, param, event, delayMs] {
    if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    if (cb != nullptr) cb(param, event);
  });
}

void PostError(MMMReaderErrorCode code, const std::string& message) {
  MMMReaderErrorCallback cb = gSdk.errorCallback;
  void* param = gSdk.param;
  Post([cb, param, code, message] {
    std::vector<char> text(message.begin(), message.end());
    text.push_back('\0');
    if (cb != nullptr) cb(code, text.data(), param);
  });
}

// `bytes` travel with the task; the callback sees them for its duration only.
void PostData(MMMReaderDataType type, std::string bytes, bool nullData = false) {
  MMMReaderDataCallback cb = gSdk.dataCallback;
  void* param = gSdk.param;
  Post([cb, param, type, bytes, nullData]() mutable {
    if (cb == nullptr) return;
    void* data = nullData || bytes.empty() ? nullptr : &bytes[0];
    cb(param, type, static_cast<int>(bytes.size()), data);
  });
}

void PostBarcode(MMMReaderDataType type, const std::string& text) {
  MMMReaderDataCallback cb = gSdk.dataCallback;
  void* param = gSdk.param;
  Post([cb, param, type, text] {
    if (cb == nullptr) return;
    MMMReaderBarcodeRecord record;
    std::memset(&record, 0xEE, sizeof record);
    std::vector<unsigned char> bytes(text.begin(), text.end());
    record.data = bytes.empty() ? nullptr : bytes.data();
    record.length = static_cast<int32_t>(bytes.size());
    cb(param, type, static_cast<int>(sizeof record), &record);
  });
}

// Starts the dispatch thread when none runs. Caller holds gSdk.lock.
void StartDispatcher() {
  if (gSdk.dispatching) return;
  gSdk.stopping = false;
  gSdk.dispatching = true;
  gSdk.dispatcher = std::thread(DispatchLoop);
}

// The reader announces that it wants its settings, then its plug-ins.
void PostReadySequence() {
  gSdk.plugins.clear();
  PostEvent(MMMR_EVENT_SETTINGS_READY);
  PostEvent(MMMR_EVENT_PLUGINS_READY);
}

// ---- Control commands ----------------------------------------------------------

std::string Decode(const std::string& in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\\' && i + 3 < in.size() && in[i + 1] == 'x' && isxdigit(static_cast<unsigned char>(in[i + 2])) &&
        isxdigit(static_cast<unsigned char>(in[i + 3]))) {
      out += static_cast<char>(std::strtol(in.substr(i + 2, 2).c_str(), nullptr, 16));
      i += 3;
    } else if (in[i] == '\\' && i + 1 < in.size() && in[i + 1] == '\\') {
      out += '\\';
      ++i;
    } else {
      out += in[i];
    }
  }
  return out;
}

bool ParseInt(const std::string& s, long* v) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long n = std::strtol(s.c_str(), &end, 0);
  if (errno != 0 || *end != '\0') return false;
  *v = n;
  return true;
}

const std::map<std::string, MMMReaderDataType>& Symbologies() {
  static const std::map<std::string, MMMReaderDataType> kTable = {
      {"ind2of5", MMMR_DATA_IND2OF5}, {"int2of5", MMMR_DATA_INT2OF5}, {"iata2of5", MMMR_DATA_IATA2OF5},
      {"code39", MMMR_DATA_CODE39},   {"code128", MMMR_DATA_CODE128}, {"pdf417", MMMR_DATA_PDF417},
      {"aztec", MMMR_DATA_AZTEC},     {"qr", MMMR_DATA_QR},           {"code93", MMMR_DATA_CODE93},
      {"upcean", MMMR_DATA_UPCEAN},   {"datamatrix", MMMR_DATA_DATAMATRIX}};
  return kTable;
}

std::string Hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%X", v);
  return b;
}

uint32_t U32(const unsigned char* block, int offset) {
  uint32_t v;
  std::memcpy(&v, block + offset, 4);
  return v;
}

std::string Status() {
  std::ostringstream os;
  os << "initialised=" << gSdk.initialised << " present=" << gSdk.present << " initialise=" << gSdk.initialiseCalls
     << " reset=" << gSdk.resetCalls << " shutdown=" << gSdk.shutdownCalls << " updates=" << gSdk.updates;
  const unsigned char* s = gSdk.lastUpdate;
  os << " flags=" << Hex(U32(s, MMMR_SET_FUNCTION_FLAGS)) << " swipeDevice=" << U32(s, MMMR_SET_SWIPE_DEVICE_TYPE)
     << " swipeConnection=" << U32(s, MMMR_SET_SWIPE_CONNECTION_TYPE);
  char name[MMMR_SET_SWIPE_PROTOCOL_NAME_SIZE + 1];
  std::memcpy(name, s + MMMR_SET_SWIPE_PROTOCOL_NAME, MMMR_SET_SWIPE_PROTOCOL_NAME_SIZE);
  name[MMMR_SET_SWIPE_PROTOCOL_NAME_SIZE] = '\0';
  os << " protocol=" << name << " plugins=";
  for (size_t i = 0; i < gSdk.plugins.size(); ++i) os << (i ? "," : "") << gSdk.plugins[i];
  os << " logging=" << gSdk.loggingEnabled << "," << gSdk.loggingLevel << "," << gSdk.loggingMask << ","
     << gSdk.loggingPath;
  return os.str();
}

// One command line; the reply begins with "OK" or "ERR". Takes gSdk.lock.
std::string RunCommand(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  if (words.empty()) return "ERR empty command";
  const std::string& cmd = words[0];

  std::lock_guard<std::mutex> g(gSdk.lock);
  if (cmd == "status") return "OK " + Status();
  if (cmd == "help")
    return "OK commands: place [codeline=TEXT] [checksum=N] [barcode=SYMBOLOGY:TEXT]... [remove] | remove | "
           "swipe [track1=T] [track2=T] [track3=T] | error CODE [TEXT] | event CODE | data TYPE [HEX] | lost | back | "
           "fail FUNCTION CODE [TIMES] | burst N | status";
  if (cmd == "fail") {
    long code = 0, times = 1;
    if (words.size() < 3 || !ParseInt(words[2], &code) || (words.size() > 3 && !ParseInt(words[3], &times)))
      return "ERR usage: fail FUNCTION CODE [TIMES]";
    if (code == 0) {
      gSdk.failures.erase(words[1]);
    } else {
      gSdk.failures[words[1]] = Failure{static_cast<int>(code), times > 0 ? static_cast<int>(times) : -1};
    }
    return "OK";
  }
  if (cmd == "lost") {
    if (!gSdk.present) return "ERR the reader is already lost";
    gSdk.present = false;
    if (gSdk.initialised) PostError(MMMR_ERROR_READER_NOT_CONNECTED, "Reader has been disconnected");
    return "OK";
  }
  if (cmd == "back") {
    if (gSdk.present) return "ERR the reader is connected";
    gSdk.present = true;
    if (gSdk.initialised) PostEvent(MMMR_EVENT_ERROR_RECOVERED);
    return "OK";
  }

  if (!gSdk.initialised) return "ERR the reader API is not initialised";

  if (cmd == "place") {
    std::string codeline;
    bool haveCodeline = false, remove = false;
    std::vector<long> checksums;
    std::vector<std::pair<MMMReaderDataType, std::string>> barcodes;
    for (size_t i = 1; i < words.size(); ++i) {
      const std::string& w = words[i];
      if (w == "remove") {
        remove = true;
      } else if (w.compare(0, 9, "codeline=") == 0) {
        codeline = Decode(w.substr(9));
        haveCodeline = true;
      } else if (w.compare(0, 9, "checksum=") == 0) {
        long checksum = 0;
        if (!ParseInt(w.substr(9), &checksum)) return "ERR bad checksum '" + w.substr(9) + "'";
        checksums.push_back(checksum);
      } else if (w.compare(0, 8, "barcode=") == 0) {
        std::string barcode = w.substr(8);
        size_t colon = barcode.find(':');
        if (colon == std::string::npos) return "ERR barcode=SYMBOLOGY:TEXT expected";
        std::string name = barcode.substr(0, colon);
        auto it = Symbologies().find(name);
        long type = 0;
        if (it != Symbologies().end())
          type = it->second;
        else if (!ParseInt(name, &type))
          return "ERR unknown symbology '" + name + "'";
        barcodes.emplace_back(static_cast<MMMReaderDataType>(type), Decode(barcode.substr(colon + 1)));
      } else {
        return "ERR unknown word '" + w + "'";
      }
    }
    if (!gSdk.present) return "ERR the reader is lost";
    PostEvent(MMMR_EVENT_DOC_ON_WINDOW);
    for (const auto& b : barcodes) PostBarcode(b.first, b.second);
    if (haveCodeline) PostData(MMMR_DATA_CODELINE, codeline + std::string(1, '\0'));
    for (long checksum : checksums) {
      int32_t v = static_cast<int32_t>(checksum);
      PostData(MMMR_DATA_CODELINE_CHECKSUM, std::string(reinterpret_cast<const char*>(&v), sizeof v));
    }
    if (remove) PostEvent(MMMR_EVENT_DOC_REMOVED);
    return "OK";
  }
  if (cmd == "remove") {
    PostEvent(MMMR_EVENT_DOC_REMOVED);
    return "OK";
  }
  if (cmd == "swipe") {
    MMMReaderSwipeRecord record;
    std::memset(&record, 0, sizeof record);
    char* tracks[3] = {record.track1, record.track2, record.track3};
    for (size_t i = 1; i < words.size(); ++i) {
      const std::string& w = words[i];
      if (w.size() < 7 || w.compare(0, 5, "track") != 0 || w[5] < '1' || w[5] > '3' || w[6] != '=')
        return "ERR track1=, track2= or track3= expected, not '" + w + "'";
      std::string text = Decode(w.substr(7));
      if (text.size() >= MMMR_SWIPE_TRACK_SIZE) return "ERR track too long";
      std::memcpy(tracks[w[5] - '1'], text.data(), text.size());
    }
    if (!gSdk.present) return "ERR the reader is lost";
    PostData(MMMR_DATA_SWIPE, std::string(reinterpret_cast<const char*>(&record), sizeof record));
    return "OK";
  }
  if (cmd == "error") {
    long code = 0;
    if (words.size() < 2 || !ParseInt(words[1], &code)) return "ERR usage: error CODE [TEXT]";
    std::string text;
    for (size_t i = 2; i < words.size(); ++i) text += (i > 2 ? " " : "") + Decode(words[i]);
    if (text.empty() && ErrorText(static_cast<int>(code)) != nullptr) text = ErrorText(static_cast<int>(code));
    PostError(static_cast<MMMReaderErrorCode>(code), text);
    return "OK";
  }
  if (cmd == "event") {
    long code = 0;
    if (words.size() != 2 || !ParseInt(words[1], &code)) return "ERR usage: event CODE";
    PostEvent(static_cast<MMMReaderEventCode>(code));
    return "OK";
  }
  if (cmd == "data") {
    long type = 0;
    if (words.size() < 2 || words.size() > 3 || !ParseInt(words[1], &type)) return "ERR usage: data TYPE [HEX]";
    std::string bytes;
    if (words.size() == 3) {
      const std::string& h = words[2];
      if (h.size() % 2 != 0) return "ERR odd number of hex digits";
      for (size_t i = 0; i < h.size(); i += 2) {
        if (!isxdigit(static_cast<unsigned char>(h[i])) || !isxdigit(static_cast<unsigned char>(h[i + 1])))
          return "ERR bad hex digits";
        bytes += static_cast<char>(std::strtol(h.substr(i, 2).c_str(), nullptr, 16));
      }
    }
    PostData(static_cast<MMMReaderDataType>(type), bytes);
    return "OK";
  }
  if (cmd == "burst") {
    long n = 0;
    if (words.size() != 2 || !ParseInt(words[1], &n) || n < 1 || n > 100000) return "ERR usage: burst N";
    // Events of no meaning, 10 ms apart: the dispatch thread stays busy.
    for (long i = 0; i < n; ++i) PostEvent(42, 10);
    return "OK";
  }
  return "ERR unknown command '" + cmd + "' (try help)";
}

// ---- Control socket --------------------------------------------------------------

struct Control {
  std::mutex lock;
  std::thread thread;
  std::atomic<bool> stop{false};
  bool started = false;
  std::string path;
  int listener = -1;
};

Control gControl;

void ServeClient(int fd) {
  std::string buffer;
  char chunk[512];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, 200);
    if (gControl.stop) return;
    if (r == 0) continue;
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return;
    buffer.append(chunk, static_cast<size_t>(n));
    if (buffer.size() > 64 * 1024) return;
    size_t eol;
    while ((eol = buffer.find('\n')) != std::string::npos) {
      std::string reply = RunCommand(buffer.substr(0, eol)) + "\n";
      buffer.erase(0, eol + 1);
      if (write(fd, reply.data(), reply.size()) < 0) return;
    }
  }
}

void ControlLoop() {
  while (!gControl.stop) {
    pollfd p{gControl.listener, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    int fd = accept(gControl.listener, nullptr, nullptr);
    if (fd < 0) continue;
    ServeClient(fd);
    close(fd);
  }
}

// Opens the control socket named by TARVIK_DOCSIM_SOCKET, once per load.
void StartControl() {
  std::lock_guard<std::mutex> g(gControl.lock);
  if (gControl.started) return;
  gControl.started = true;
  const char* path = std::getenv("TARVIK_DOCSIM_SOCKET");
  if (path == nullptr || *path == '\0') return;
  sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof addr.sun_path) {
    std::fprintf(stderr, "document reader stand-in: socket path too long: %s\n", path);
    return;
  }
  std::strcpy(addr.sun_path, path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  unlink(path);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) {
    std::fprintf(stderr, "document reader stand-in: cannot listen on %s: %s\n", path, std::strerror(errno));
    close(fd);
    return;
  }
  gControl.listener = fd;
  gControl.path = path;
  gControl.thread = std::thread(ControlLoop);
}

__attribute__((destructor)) void StopControl() {
  gControl.stop = true;
  if (gControl.thread.joinable()) gControl.thread.join();
  if (gControl.listener >= 0) {
    close(gControl.listener);
    unlink(gControl.path.c_str());
  }
  // A caller that unloads without shutting down: end the dispatch thread.
  std::unique_lock<std::mutex> g(gSdk.lock);
  if (gSdk.dispatching) {
    gSdk.queue.clear();
    gSdk.stopping = true;
    gSdk.wake.notify_all();
    std::thread t = std::move(gSdk.dispatcher);
    gSdk.dispatching = false;
    g.unlock();
    t.join();
  }
}

}  // namespace

// ---- The SDK's functions -----------------------------------------------------------

MMMR_EXPORT MMMReaderErrorCode MMMReader_Initialise(MMMReaderDataCallback data, MMMReaderEventCallback event,
                                                    MMMReaderErrorCallback error, void* param, int, int, void*) {
  StartControl();
  std::lock_guard<std::mutex> g(gSdk.lock);
  ++gSdk.initialiseCalls;
  if (int rc = TakeFailure("MMMReader_Initialise")) return rc;
  if (gSdk.initialised) return MMMR_ERROR_ALREADY_INITIALISED;
  if (!gSdk.present) return MMMR_ERROR_READER_NOT_CONNECTED;
  gSdk.dataCallback = data;
  gSdk.eventCallback = event;
  gSdk.errorCallback = error;
  gSdk.param = param;
  gSdk.initialised = true;
  StartDispatcher();
  PostReadySequence();
  return 0;
}

MMMR_EXPORT MMMReaderErrorCode MMMReader_Shutdown(void) {
  std::unique_lock<std::mutex> g(gSdk.lock);
  ++gSdk.shutdownCalls;
  if (int rc = TakeFailure("MMMReader_Shutdown")) return rc;
  if (!gSdk.initialised) return MMMR_ERROR_NOT_INITIALISED;
  // What the reader had not delivered yet is dropped; the callback under way
  // ends, then the last event is delivered and the thread ends.
  gSdk.queue.clear();
  PostEvent(MMMR_EVENT_SHUTTING_DOWN);
  gSdk.stopping = true;
  gSdk.wake.notify_all();
  std::thread t = std::move(gSdk.dispatcher);
  gSdk.dispatching = false;
  gSdk.initialised = false;
  g.unlock();
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();  // called from a callback: it cannot wait for itself
  } else {
    t.join();
  }
  g.lock();
  gSdk.dataCallback = nullptr;
  gSdk.eventCallback = nullptr;
  gSdk.errorCallback = nullptr;
  return 0;
}

MMMR_EXPORT MMMReaderErrorCode MMMReader_GetSettings(void* settings, int* size) {
  std::lock_guard<std::mutex> g(gSdk.lock);
  if (int rc = TakeFailure("MMMReader_GetSettings")) return rc;
  if (!gSdk.initialised) return MMMR_ERROR_NOT_INITIALISED;
  if (!gSdk.present) return MMMR_ERROR_READER_NOT_CONNECTED;
  if (settings == nullptr || size == nullptr) return MMMR_ERROR_INVALID_PARAMETER;
  if (*size < MMMR_SETTINGS_SIZE) return MMMR_ERROR_BUFFER_TOO_SMALL;
  std::memcpy(settings, gSdk.settings, MMMR_SETTINGS_SIZE);
  *size = MMMR_SETTINGS_SIZE;
  return 0;
}

MMMR_EXPORT MMMReaderErrorCode MMMReader_UpdateSettings(void* settings) {
  std::lock_guard<std::mutex> g(gSdk.lock);
  if (int rc = TakeFailure("MMMReader_UpdateSettings")) return rc;
  if (!gSdk.initialised) return MMMR_ERROR_NOT_INITIALISED;
  if (settings == nullptr) return MMMR_ERROR_INVALID_PARAMETER;
  std::memcpy(gSdk.lastUpdate, settings, MMMR_SETTINGS_SIZE);
  ++gSdk.updates;
  return 0;
}

MMMR_EXPORT MMMReaderErrorCode MMMReader_EnableLogging(int enable, int level, int mask, const char* path) {
  std::lock_guard<std::mutex> g(gSdk.lock);
  if (int rc = TakeFailure("MMMReader_EnableLogging")) return rc;
  gSdk.loggingEnabled = enable;
  gSdk.loggingLevel = level;
  gSdk.loggingMask = mask;
  gSdk.loggingPath = path != nullptr ? path : "";
  if (enable != 0 && path != nullptr) {
    if (FILE* f = std::fopen(path, "a")) {
      std::fprintf(f, "document reader stand-in: logging enabled, level %d\n", level);
      std::fclose(f);
    }
  }
  return 0;
}

MMMR_EXPORT MMMReaderErrorCode MMMReader_EnablePlugin(const char* name, int enable) {
  std::lock_guard<std::mutex> g(gSdk.lock);
  if (int rc = TakeFailure("MMMReader_EnablePlugin")) return rc;
  if (!gSdk.initialised) return MMMR_ERROR_NOT_INITIALISED;
  if (name == nullptr || *name == '\0') return MMMR_ERROR_PLUGIN_NOT_FOUND;
  if (enable) gSdk.plugins.push_back(name);
  return 0;
}

MMMR_EXPORT MMMReaderErrorCode MMMReader_GetErrorMessage(MMMReaderErrorCode code, char* buffer, int* size) {
  std::lock_guard<std::mutex> g(gSdk.lock);
  if (int rc = TakeFailure("MMMReader_GetErrorMessage")) return rc;
  if (buffer == nullptr || size == nullptr || *size <= 0) return MMMR_ERROR_INVALID_PARAMETER;
  std::string text = ErrorText(code) != nullptr ? ErrorText(code) : "Error " + std::to_string(code);
  size_t n = text.size() < static_cast<size_t>(*size) ? text.size() : static_cast<size_t>(*size) - 1;
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  *size = static_cast<int>(n);
  return 0;
}

MMMR_EXPORT MMMReaderErrorCode MMMReader_SelectScanner(int) {
  std::lock_guard<std::mutex> g(gSdk.lock);
  if (int rc = TakeFailure("MMMReader_SelectScanner")) return rc;
  return 0;
}

MMMR_EXPORT MMMReaderErrorCode MMMReader_GetConnectedScanners(char* names, int* size) {
  std::lock_guard<std::mutex> g(gSdk.lock);
  if (int rc = TakeFailure("MMMReader_GetConnectedScanners")) return rc;
  if (names == nullptr || size == nullptr || *size < 1) return MMMR_ERROR_INVALID_PARAMETER;
  names[0] = '\0';
  *size = gSdk.present ? 1 : 0;
  return 0;
}

MMMR_EXPORT MMMReaderErrorCode MMMReader_Reset(void) {
  std::lock_guard<std::mutex> g(gSdk.lock);
  ++gSdk.resetCalls;
  if (int rc = TakeFailure("MMMReader_Reset")) return rc;
  if (!gSdk.initialised) return MMMR_ERROR_NOT_INITIALISED;
  if (!gSdk.present) return MMMR_ERROR_READER_NOT_CONNECTED;
  PostReadySequence();
  return 0;
}

// ---- Control from the process that loaded us (tests) ------------------------------

// Runs one control command; the reply ("OK ..." or "ERR ...") is copied into
// `reply`, cut to fit. 0 when the reply begins with "OK".
MMMR_EXPORT int MMMSim_Control(const char* command, char* reply, int replySize) {
  std::string r = RunCommand(command != nullptr ? command : "");
  if (reply != nullptr && replySize > 0) {
    size_t n = r.size() < static_cast<size_t>(replySize) ? r.size() : static_cast<size_t>(replySize) - 1;
    std::memcpy(reply, r.data(), n);
    reply[n] = '\0';
  }
  return r.compare(0, 2, "OK") == 0 ? 0 : 1;
}

// The settings block of the last MMMReader_UpdateSettings (zeros before the
// first), and the block MMMReader_GetSettings hands out.
MMMR_EXPORT void MMMSim_Settings(unsigned char* lastUpdate, unsigned char* current) {
  std::lock_guard<std::mutex> g(gSdk.lock);
  if (lastUpdate != nullptr) std::memcpy(lastUpdate, gSdk.lastUpdate, MMMR_SETTINGS_SIZE);
  if (current != nullptr) std::memcpy(current, gSdk.settings, MMMR_SETTINGS_SIZE);
}

// Waits until every callback queued so far has been delivered (or the
// dispatch thread has ended); false after timeoutMs.
MMMR_EXPORT int MMMSim_Drain(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // A marker task: when it runs, everything before it has run.
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard<std::mutex> g(gSdk.lock);
    if (!gSdk.dispatching) return 1;
    Post([done] { done->store(true); });
  }
  while (!done->load()) {
    if (std::chrono::steady_clock::now() > deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::lock_guard<std::mutex> g(gSdk.lock);
    if (!gSdk.dispatching) return 1;
  }
  return 1;
}

// Restores the reader to its state at load: no failures, reader present,
// counters at zero. The API must be shut down.
MMMR_EXPORT void MMMSim_ResetForTesting(void) {
  std::lock_guard<std::mutex> g(gSdk.lock);
  gSdk.failures.clear();
  gSdk.present = true;
  gSdk.updates = 0;
  gSdk.initialiseCalls = gSdk.resetCalls = gSdk.shutdownCalls = 0;
  gSdk.plugins.clear();
  std::memset(gSdk.lastUpdate, 0, sizeof gSdk.lastUpdate);
  gSdk.loggingEnabled = gSdk.loggingLevel = -1;
  gSdk.loggingPath.clear();
}
