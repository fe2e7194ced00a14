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
// The API lock (ApiLock) is the SDK's own: every API function holds it for
// the whole call, as a vendor library that serialises its API with one
// critical section does. It is re-entrant, so a callback that runs under it
// may call the API again on its thread. By default the dispatch thread calls
// back without it; the habits below make the stand-in as hard on a driver
// as a real SDK can be.
//
// Like the vendor's SDK, MMMReader_Shutdown delivers a last event
// (MMMR_EVENT_SHUTTING_DOWN) and waits for the dispatch thread to end: a
// caller that holds a lock its callbacks take hangs there.
//
// Habits (all off by default; TARVIK_DOCSIM_HABITS switches them on at load,
// the `habit`, `slow` and `hang` commands at any time, see README.md):
//  - callback-lock: the dispatch thread holds the API lock while it calls
//    back, so an API call on another thread waits for the callback to end;
//  - inline-callbacks: MMMReader_Initialise and MMMReader_Reset deliver their
//    events (8 and 9) on the caller's thread before they return;
//  - restart-threads: MMMReader_Reset and MMMReader_Initialise stop the
//    dispatch thread (dropping what it had not delivered, waiting for the
//    callback under way) and start a new one;
//  - late-checksum / late-data: a document's checksum records (or all its
//    data records) come after its removal event;
//  - short-swipe: a swipe record ends after its last track's terminator;
//  - slow: every call (or one) waits a while inside the API lock;
//  - hang: a call does not return until it is switched off.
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

// One callback to deliver, after a pause of the reader's own (taken outside
// every lock: the reader is busy, not the SDK's lock).
struct Task {
  std::function<void()> call;
  unsigned delayMs = 0;
};

struct Habits {
  bool callbackLock = false;
  bool inlineCallbacks = false;
  bool restartThreads = false;
  bool lateChecksum = false;
  bool lateData = false;
  bool shortSwipe = false;
  std::map<std::string, unsigned> slow;  // milliseconds per function; "*": every function
  std::set<std::string> hung;            // functions that do not return while listed
};

struct Sdk {
  std::mutex lock;
  std::condition_variable wake;
  std::deque<Task> queue;
  // Callbacks queued so far, and those delivered or dropped (for drain).
  unsigned long posted = 0, finished = 0;
  std::condition_variable progress;
  std::thread dispatcher;
  std::thread lingering;     // a dispatch thread let go from inside its own callback
  bool dispatching = false;  // the dispatch thread runs
  bool stopping = false;     // the dispatch thread must end once the queue is empty
  unsigned generation = 0;   // of the newest dispatch thread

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
  Habits habits;
  // A document's records held back until its removal (late-checksum, late-data).
  std::deque<Task> held;
  std::multiset<std::string> inCall;  // API functions under way, one entry per call
  std::condition_variable released;   // a hung function was let go

  Sdk() {
    // A recognisable pattern: bytes the caller must leave alone stay visible.
    for (int i = 0; i < MMMR_SETTINGS_SIZE; ++i) settings[i] = static_cast<unsigned char>((i * 7 + 3) & 0xFF);
    std::memset(lastUpdate, 0, sizeof lastUpdate);
  }
};

// Never destroyed, for the same reason as gControl below, and because a
// process may end while a thread is inside an SDK call (a hung one): its
// mutexes and condition variables are not destroyed under their waiters.
Sdk& gSdk = *new Sdk();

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

// The SDK's own lock: held by every API function for its whole call, and by
// the dispatch thread around each callback under the callback-lock habit.
// Re-entrant, so that a callback may call the API on its thread.
std::recursive_mutex& ApiLock() {
  static std::recursive_mutex lock;
  return lock;
}

// The dispatch thread: delivers the queued callbacks in order; once told to
// stop, it ends when the queue is empty. A thread that a newer one has
// replaced (one let go from inside its own callback) ends after its task.
void DispatchLoop(unsigned generation) {
  std::unique_lock<std::mutex> g(gSdk.lock);
  for (;;) {
    gSdk.wake.wait(g, [&] { return gSdk.stopping || gSdk.generation != generation || !gSdk.queue.empty(); });
    if (gSdk.generation != generation) break;
    if (gSdk.queue.empty()) break;  // stopping, nothing left
    Task task = std::move(gSdk.queue.front());
    gSdk.queue.pop_front();
    const bool underApiLock = gSdk.habits.callbackLock;
    g.unlock();
    if (task.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(task.delayMs));
    {
      std::unique_lock<std::recursive_mutex> api(ApiLock(), std::defer_lock);
      if (underApiLock) api.lock();
      task.call();
    }
    g.lock();
    ++gSdk.finished;
    gSdk.progress.notify_all();
  }
}

// Drops what the dispatch thread has not delivered yet. Caller holds gSdk.lock.
void DropQueue() {
  gSdk.finished += gSdk.queue.size();
  gSdk.queue.clear();
  gSdk.held.clear();
  gSdk.progress.notify_all();
}

// Waits until every callback queued so far has been delivered or dropped (or
// no dispatch thread runs); false after timeoutMs.
bool Drain(std::unique_lock<std::mutex>& g, int timeoutMs) {
  const unsigned long target = gSdk.posted;
  return gSdk.progress.wait_for(g, std::chrono::milliseconds(timeoutMs),
                                [target] { return gSdk.finished >= target || !gSdk.dispatching; });
}

// Queues a callback for the dispatch thread. Caller holds gSdk.lock.
void Post(std::function<void()> call, unsigned delayMs = 0) {
  ++gSdk.posted;
  gSdk.queue.push_back(Task{std::move(call), delayMs});
  gSdk.wake.notify_all();
}

void PostEvent(MMMReaderEventCode event, unsigned delayMs = 0) {
  MMMReaderEventCallback cb = gSdk.eventCallback;
  void* param = gSdk.param;
  Post([cb, param, event] {
    if (cb != nullptr) cb(param, event);
  }, delayMs);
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

// A document's record: queued now, or held back until the document's
// removal when `late`. Caller holds gSdk.lock.
void PostRecord(std::function<void()> task, bool late) {
  if (late) {
    gSdk.held.push_back(Task{std::move(task), 0});
  } else {
    Post(std::move(task));
  }
}

// The removal event, then the records held back for it.
void PostRemoval() {
  PostEvent(MMMR_EVENT_DOC_REMOVED);
  for (Task& task : gSdk.held) Post(std::move(task.call), task.delayMs);
  gSdk.held.clear();
}

// `bytes` travel with the task; the callback sees them for its duration only.
void PostData(MMMReaderDataType type, std::string bytes, bool nullData = false, bool late = false) {
  MMMReaderDataCallback cb = gSdk.dataCallback;
  void* param = gSdk.param;
  PostRecord([cb, param, type, bytes, nullData]() mutable {
    if (cb == nullptr) return;
    void* data = nullData || bytes.empty() ? nullptr : &bytes[0];
    cb(param, type, static_cast<int>(bytes.size()), data);
  }, late);
}

void PostBarcode(MMMReaderDataType type, const std::string& text, bool late = false) {
  MMMReaderDataCallback cb = gSdk.dataCallback;
  void* param = gSdk.param;
  PostRecord([cb, param, type, text] {
    if (cb == nullptr) return;
    MMMReaderBarcodeRecord record;
    std::memset(&record, 0xEE, sizeof record);
    std::vector<unsigned char> bytes(text.begin(), text.end());
    record.data = bytes.empty() ? nullptr : bytes.data();
    record.length = static_cast<int32_t>(bytes.size());
    cb(param, type, static_cast<int>(sizeof record), &record);
  }, late);
}

// Starts the dispatch thread when none runs. Caller holds gSdk.lock.
void StartDispatcher() {
  if (gSdk.dispatching) return;
  gSdk.stopping = false;
  gSdk.dispatching = true;
  gSdk.dispatcher = std::thread(DispatchLoop, ++gSdk.generation);
}

// Tells the dispatch thread to end once the queue is empty and waits for it,
// with gSdk.lock (held by the caller in `g`) let go meanwhile. Called on the
// dispatch thread itself (from a callback), it cannot wait for itself: the
// thread is kept as `lingering` and ends after the callback.
void StopDispatcher(std::unique_lock<std::mutex>& g) {
  gSdk.stopping = true;
  gSdk.wake.notify_all();
  std::thread t = std::move(gSdk.dispatcher);
  gSdk.dispatching = false;
  if (t.get_id() == std::this_thread::get_id()) {
    if (gSdk.lingering.joinable()) gSdk.lingering.detach();  // ends by itself: a newer thread replaced it
    gSdk.lingering = std::move(t);
    return;
  }
  g.unlock();
  if (t.joinable()) t.join();
  g.lock();
}

// Waits for a dispatch thread that was let go from inside its own callback.
void JoinLingering(std::unique_lock<std::mutex>& g) {
  if (!gSdk.lingering.joinable() || gSdk.lingering.get_id() == std::this_thread::get_id()) return;
  std::thread t = std::move(gSdk.lingering);
  g.unlock();
  t.join();
  g.lock();
}

// The reader announces that it wants its settings, then its plug-ins: on
// the dispatch thread, or (inline-callbacks) on the calling thread before
// the call returns, which the caller does with `inlineEvents` once it has
// let go of gSdk.lock. Caller holds gSdk.lock.
void PostReadySequence(std::vector<MMMReaderEventCode>* inlineEvents) {
  gSdk.plugins.clear();
  if (gSdk.habits.inlineCallbacks && inlineEvents != nullptr) {
    *inlineEvents = {MMMR_EVENT_SETTINGS_READY, MMMR_EVENT_PLUGINS_READY};
    return;
  }
  PostEvent(MMMR_EVENT_SETTINGS_READY);
  PostEvent(MMMR_EVENT_PLUGINS_READY);
}

// Calls back on this thread, from inside an API call (which holds the API
// lock). Caller holds gSdk.lock in `g`; it is let go for the callbacks.
void CallBackInline(std::unique_lock<std::mutex>& g, const std::vector<MMMReaderEventCode>& events) {
  if (events.empty()) return;
  MMMReaderEventCallback cb = gSdk.eventCallback;
  void* param = gSdk.param;
  g.unlock();
  for (MMMReaderEventCode e : events)
    if (cb != nullptr) cb(param, e);
  g.lock();
}

// Every API function starts with one: the API lock for the whole call, the
// call counted as under way, then the slow and hang habits. Its lock of
// gSdk.lock (`g`) is held from the end of the constructor; functions that
// must let go of it (to call back, to wait for the dispatch thread) do so
// through `g`.
class ApiCall {
 public:
  explicit ApiCall(const char* name) : _name(name), _api(ApiLock()), g(gSdk.lock) {
    gSdk.inCall.insert(_name);
    unsigned delay = 0;
    auto slow = gSdk.habits.slow.find(_name);
    if (slow == gSdk.habits.slow.end()) slow = gSdk.habits.slow.find("*");
    if (slow != gSdk.habits.slow.end()) delay = slow->second;
    if (delay > 0) {
      // Inside the API lock, as a vendor library that talks to its device
      // under its lock; gSdk.lock is let go so that the control channel
      // still answers.
      g.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      g.lock();
    }
    gSdk.released.wait(g, [this] { return gSdk.habits.hung.count(_name) == 0; });
  }
  ~ApiCall() {
    if (!g.owns_lock()) g.lock();
    gSdk.inCall.erase(gSdk.inCall.find(_name));
  }
  ApiCall(const ApiCall&) = delete;
  ApiCall& operator=(const ApiCall&) = delete;

  // Stops the dispatch thread (StopDispatcher) or waits for a lingering one,
  // without the API lock, which that thread takes around callbacks
  // (callback-lock); takes it back after. A call made from inside a callback
  // on the same thread still holds the lock through that callback: it must
  // not wait for the dispatch thread.
  void stopDispatcher() { withoutApiLock(StopDispatcher); }
  void joinLingering() { withoutApiLock(JoinLingering); }

 private:
  void withoutApiLock(void (*wait)(std::unique_lock<std::mutex>&)) {
    _api.unlock();
    wait(g);
    g.unlock();  // the API lock comes first, as in the constructor
    _api.lock();
    g.lock();
  }

  std::string _name;
  std::unique_lock<std::recursive_mutex> _api;

 public:
  std::unique_lock<std::mutex> g;
};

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

// ---- Habits ----------------------------------------------------------------------

struct HabitFlag {
  const char* name;
  bool Habits::*flag;
};
const HabitFlag kHabitFlags[] = {
    {"callback-lock", &Habits::callbackLock}, {"inline-callbacks", &Habits::inlineCallbacks},
    {"restart-threads", &Habits::restartThreads}, {"late-checksum", &Habits::lateChecksum},
    {"late-data", &Habits::lateData}, {"short-swipe", &Habits::shortSwipe},
};
// The delay of `slow` in the list "all".
const unsigned kAllSlowMs = 50;

bool IsApiFunction(const std::string& name) {
  static const char* const kNames[] = {"MMMReader_Initialise",      "MMMReader_Shutdown",
                                       "MMMReader_GetSettings",     "MMMReader_UpdateSettings",
                                       "MMMReader_EnableLogging",   "MMMReader_EnablePlugin",
                                       "MMMReader_GetErrorMessage", "MMMReader_SelectScanner",
                                       "MMMReader_GetConnectedScanners", "MMMReader_Reset"};
  for (const char* n : kNames)
    if (name == n) return true;
  return false;
}

// Applies one item of a habit list: NAME (on), slow=MS[:FUNCTION],
// hang=FUNCTION, or "all". False for an item that means nothing.
bool ApplyHabit(Habits& h, const std::string& item) {
  if (item == "all") {
    for (const HabitFlag& f : kHabitFlags) h.*f.flag = true;
    h.slow["*"] = kAllSlowMs;
    return true;
  }
  for (const HabitFlag& f : kHabitFlags) {
    if (item == f.name) {
      h.*f.flag = true;
      return true;
    }
  }
  if (item.compare(0, 5, "slow=") == 0) {
    std::string value = item.substr(5), function = "*";
    size_t colon = value.find(':');
    if (colon != std::string::npos) {
      function = value.substr(colon + 1);
      value = value.substr(0, colon);
    }
    long ms = 0;
    if (!ParseInt(value, &ms) || ms < 0 || ms > 600000 || (function != "*" && !IsApiFunction(function))) return false;
    h.slow[function] = static_cast<unsigned>(ms);
    return true;
  }
  if (item.compare(0, 5, "hang=") == 0 && IsApiFunction(item.substr(5))) {
    h.hung.insert(item.substr(5));
    return true;
  }
  return false;
}

// The habits of TARVIK_DOCSIM_HABITS (comma separated): what the stand-in
// starts with and what MMMSim_ResetForTesting goes back to. An item that
// means nothing is reported once on the standard error and ignored.
Habits HabitsAtLoad() {
  Habits h;
  const char* list = std::getenv("TARVIK_DOCSIM_HABITS");
  if (list == nullptr) return h;
  std::string item;
  std::istringstream in(list);
  while (std::getline(in, item, ',')) {
    item.erase(0, item.find_first_not_of(' '));
    item.erase(item.find_last_not_of(' ') + 1);
    if (!item.empty() && item != "none" && !ApplyHabit(h, item)) {
      static bool reported = false;
      if (!reported) std::fprintf(stderr, "document reader stand-in: unknown habit '%s' in TARVIK_DOCSIM_HABITS\n", item.c_str());
      reported = true;
    }
  }
  return h;
}

// Filled in at load, after gSdk (same file: constructed in order).
const bool kHabitsLoaded = (gSdk.habits = HabitsAtLoad(), true);

std::string HabitsText(const Habits& h) {
  std::string out;
  auto add = [&out](const std::string& word) { out += (out.empty() ? "" : ",") + word; };
  for (const HabitFlag& f : kHabitFlags)
    if (h.*f.flag) add(f.name);
  for (const auto& s : h.slow) add("slow=" + std::to_string(s.second) + (s.first == "*" ? "" : ":" + s.first));
  for (const std::string& f : h.hung) add("hang=" + f);
  return out.empty() ? "none" : out;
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
  os << " habits=" << HabitsText(gSdk.habits) << " busy=";
  std::string busy;
  for (const std::string& f : gSdk.inCall) busy += (busy.empty() ? "" : ",") + f;
  os << (busy.empty() ? "-" : busy);
  return os.str();
}

// One command line; the reply begins with "OK" or "ERR". Takes gSdk.lock
// (never the API lock: the channel answers while an SDK call is slow or hung).
std::string RunCommand(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  if (words.empty()) return "ERR empty command";
  const std::string& cmd = words[0];

  std::unique_lock<std::mutex> g(gSdk.lock);
  if (cmd == "status") return "OK " + Status();
  if (cmd == "drain") {
    long ms = 10000;
    if (words.size() > 2 || (words.size() == 2 && (!ParseInt(words[1], &ms) || ms < 0 || ms > 600000)))
      return "ERR usage: drain [MS]";
    return Drain(g, static_cast<int>(ms)) ? "OK" : "ERR callbacks still undelivered after " + std::to_string(ms) + " ms";
  }
  if (cmd == "help")
    return "OK commands: place [codeline=TEXT] [checksum=N] [barcode=SYMBOLOGY:TEXT]... [remove] | remove | "
           "swipe [track1=T] [track2=T] [track3=T] | error CODE [TEXT] | event CODE | data TYPE [HEX] | lost | back | "
           "fail FUNCTION CODE [TIMES] | burst N | habit NAME on|off | slow MS [FUNCTION] | hang FUNCTION [off] | "
           "drain [MS] | status";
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
  if (cmd == "habit") {
    if (words.size() != 3 || (words[2] != "on" && words[2] != "off"))
      return "ERR usage: habit NAME on|off (NAME: callback-lock inline-callbacks restart-threads late-checksum "
             "late-data short-swipe)";
    for (const HabitFlag& f : kHabitFlags) {
      if (words[1] == f.name) {
        gSdk.habits.*f.flag = words[2] == "on";
        return "OK habits=" + HabitsText(gSdk.habits);
      }
    }
    return "ERR unknown habit '" + words[1] + "'";
  }
  if (cmd == "slow") {
    long ms = 0;
    if (words.size() < 2 || words.size() > 3 || !ParseInt(words[1], &ms) || ms < 0 || ms > 600000 ||
        (words.size() == 3 && !IsApiFunction(words[2])))
      return "ERR usage: slow MS [FUNCTION] (0 ms: not slow)";
    const std::string function = words.size() == 3 ? words[2] : "*";
    if (ms == 0) {
      // Without a function, no call is slow any more.
      if (function == "*") gSdk.habits.slow.clear(); else gSdk.habits.slow.erase(function);
    } else {
      gSdk.habits.slow[function] = static_cast<unsigned>(ms);
    }
    return "OK habits=" + HabitsText(gSdk.habits);
  }
  if (cmd == "hang") {
    if (words.size() < 2 || words.size() > 3 || !IsApiFunction(words[1]) || (words.size() == 3 && words[2] != "off"))
      return "ERR usage: hang FUNCTION [off]";
    if (words.size() == 3) {
      gSdk.habits.hung.erase(words[1]);
      gSdk.released.notify_all();
    } else {
      gSdk.habits.hung.insert(words[1]);
    }
    return "OK habits=" + HabitsText(gSdk.habits);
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
    // Under late-data (late-checksum) the records (the checksums) wait for
    // the document's removal; `held` keeps them in their order.
    const bool allLate = gSdk.habits.lateData, checksumsLate = allLate || gSdk.habits.lateChecksum;
    for (const auto& b : barcodes) PostBarcode(b.first, b.second, allLate);
    if (haveCodeline) PostData(MMMR_DATA_CODELINE, codeline + std::string(1, '\0'), false, allLate);
    for (long checksum : checksums) {
      int32_t v = static_cast<int32_t>(checksum);
      PostData(MMMR_DATA_CODELINE_CHECKSUM, std::string(reinterpret_cast<const char*>(&v), sizeof v), false,
               checksumsLate);
    }
    if (remove) PostRemoval();
    return "OK";
  }
  if (cmd == "remove") {
    PostRemoval();
    return "OK";
  }
  if (cmd == "swipe") {
    MMMReaderSwipeRecord record;
    std::memset(&record, 0, sizeof record);
    char* tracks[3] = {record.track1, record.track2, record.track3};
    long length = -1;
    for (size_t i = 1; i < words.size(); ++i) {
      const std::string& w = words[i];
      if (w.compare(0, 7, "length=") == 0) {
        if (!ParseInt(w.substr(7), &length) || length < 0 || length > static_cast<long>(sizeof record))
          return "ERR length=N expected, N from 0 to " + std::to_string(sizeof record);
        continue;
      }
      if (w.size() < 7 || w.compare(0, 5, "track") != 0 || w[5] < '1' || w[5] > '3' || w[6] != '=')
        return "ERR track1=, track2=, track3= or length= expected, not '" + w + "'";
      std::string text = Decode(w.substr(7));
      if (text.size() >= MMMR_SWIPE_TRACK_SIZE) return "ERR track too long";
      std::memcpy(tracks[w[5] - '1'], text.data(), text.size());
    }
    if (!gSdk.present) return "ERR the reader is lost";
    if (length < 0 && gSdk.habits.shortSwipe) {
      // The record ends with the last track that holds something, at its
      // terminator (one byte for a swipe of three empty tracks).
      length = 1;
      for (int t = 0; t < 3; ++t)
        if (tracks[t][0] != '\0') length = t * MMMR_SWIPE_TRACK_SIZE + static_cast<long>(std::strlen(tracks[t])) + 1;
    }
    if (length < 0) length = sizeof record;
    PostData(MMMR_DATA_SWIPE, std::string(reinterpret_cast<const char*>(&record), static_cast<size_t>(length)));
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

// Never destroyed: the service keeps its SDK libraries loaded until it
// exits, and at exit a library's static objects are destroyed before its
// destructor function (StopControl) runs, which ends this thread.
Control& gControl = *new Control();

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
  // A caller that unloads without shutting down: end the dispatch thread,
  // unless an API call is still under way (a process that ends in the
  // middle of one): its threads then end with the process.
  std::unique_lock<std::mutex> g(gSdk.lock);
  if (!gSdk.inCall.empty()) return;
  if (gSdk.dispatching) {
    DropQueue();
    StopDispatcher(g);
  }
  JoinLingering(g);
  if (gSdk.lingering.joinable()) gSdk.lingering.detach();
}

}  // namespace

// ---- The SDK's functions -----------------------------------------------------------

MMMR_EXPORT MMMReaderErrorCode MMMReader_Initialise(MMMReaderDataCallback data, MMMReaderEventCallback event,
                                                    MMMReaderErrorCallback error, void* param, int, int, void*) {
  StartControl();
  ApiCall call("MMMReader_Initialise");
  ++gSdk.initialiseCalls;
  if (int rc = TakeFailure("MMMReader_Initialise")) return rc;
  if (gSdk.initialised) return MMMR_ERROR_ALREADY_INITIALISED;
  if (!gSdk.present) return MMMR_ERROR_READER_NOT_CONNECTED;
  // The SDK's threads start afresh: restart-threads waits for one that
  // was let go from inside its own callback before the new one starts.
  if (gSdk.habits.restartThreads) call.joinLingering();
  gSdk.dataCallback = data;
  gSdk.eventCallback = event;
  gSdk.errorCallback = error;
  gSdk.param = param;
  gSdk.initialised = true;
  StartDispatcher();
  std::vector<MMMReaderEventCode> inlineEvents;
  PostReadySequence(&inlineEvents);
  CallBackInline(call.g, inlineEvents);
  return 0;
}

MMMR_EXPORT MMMReaderErrorCode MMMReader_Shutdown(void) {
  ApiCall call("MMMReader_Shutdown");
  ++gSdk.shutdownCalls;
  if (int rc = TakeFailure("MMMReader_Shutdown")) return rc;
  if (!gSdk.initialised) return MMMR_ERROR_NOT_INITIALISED;
  // What the reader had not delivered yet is dropped; the callback under way
  // ends, then the last event is delivered and the thread ends.
  DropQueue();
  PostEvent(MMMR_EVENT_SHUTTING_DOWN);
  gSdk.initialised = false;
  call.stopDispatcher();
  gSdk.dataCallback = nullptr;
  gSdk.eventCallback = nullptr;
  gSdk.errorCallback = nullptr;
  return 0;
}

MMMR_EXPORT MMMReaderErrorCode MMMReader_GetSettings(void* settings, int* size) {
  ApiCall call("MMMReader_GetSettings");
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
  ApiCall call("MMMReader_UpdateSettings");
  if (int rc = TakeFailure("MMMReader_UpdateSettings")) return rc;
  if (!gSdk.initialised) return MMMR_ERROR_NOT_INITIALISED;
  if (settings == nullptr) return MMMR_ERROR_INVALID_PARAMETER;
  std::memcpy(gSdk.lastUpdate, settings, MMMR_SETTINGS_SIZE);
  ++gSdk.updates;
  return 0;
}

MMMR_EXPORT MMMReaderErrorCode MMMReader_EnableLogging(int enable, int level, int mask, const char* path) {
  ApiCall call("MMMReader_EnableLogging");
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
  ApiCall call("MMMReader_EnablePlugin");
  if (int rc = TakeFailure("MMMReader_EnablePlugin")) return rc;
  if (!gSdk.initialised) return MMMR_ERROR_NOT_INITIALISED;
  if (name == nullptr || *name == '\0') return MMMR_ERROR_PLUGIN_NOT_FOUND;
  if (enable) gSdk.plugins.push_back(name);
  return 0;
}

MMMR_EXPORT MMMReaderErrorCode MMMReader_GetErrorMessage(MMMReaderErrorCode code, char* buffer, int* size) {
  ApiCall call("MMMReader_GetErrorMessage");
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
  ApiCall call("MMMReader_SelectScanner");
  if (int rc = TakeFailure("MMMReader_SelectScanner")) return rc;
  return 0;
}

MMMR_EXPORT MMMReaderErrorCode MMMReader_GetConnectedScanners(char* names, int* size) {
  ApiCall call("MMMReader_GetConnectedScanners");
  if (int rc = TakeFailure("MMMReader_GetConnectedScanners")) return rc;
  if (names == nullptr || size == nullptr || *size < 1) return MMMR_ERROR_INVALID_PARAMETER;
  names[0] = '\0';
  *size = gSdk.present ? 1 : 0;
  return 0;
}

MMMR_EXPORT MMMReaderErrorCode MMMReader_Reset(void) {
  ApiCall call("MMMReader_Reset");
  ++gSdk.resetCalls;
  if (int rc = TakeFailure("MMMReader_Reset")) return rc;
  if (!gSdk.initialised) return MMMR_ERROR_NOT_INITIALISED;
  if (!gSdk.present) return MMMR_ERROR_READER_NOT_CONNECTED;
  if (gSdk.habits.restartThreads) {
    // The reader's threads start again: what was not delivered is dropped,
    // the callback under way ends, and a new dispatch thread starts.
    DropQueue();
    call.stopDispatcher();
    call.joinLingering();
    StartDispatcher();
  }
  std::vector<MMMReaderEventCode> inlineEvents;
  PostReadySequence(&inlineEvents);
  CallBackInline(call.g, inlineEvents);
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
  std::unique_lock<std::mutex> g(gSdk.lock);
  return Drain(g, timeoutMs) ? 1 : 0;
}

// Restores the reader to its state at load: no failures, reader present,
// counters at zero, the habits of TARVIK_DOCSIM_HABITS. The API must be shut
// down.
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
  gSdk.held.clear();
  gSdk.habits = HabitsAtLoad();
  gSdk.released.notify_all();
}
