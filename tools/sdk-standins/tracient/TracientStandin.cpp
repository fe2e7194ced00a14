// The Tracient SDK stand-in: simulated readers and tags behind the SDK's
// functions (TracientRFID_USB.h), a notification thread of its own, and a
// control channel (TracientSim_Control, and a Unix socket when
// TARVIK_RFIDSIM_SOCKET names one) through which tests and people place
// readers and tags, unplug readers, make functions fail, slow or hang, and
// switch on the habits of real vendor SDKs.
//
// Locks: gSim.lock guards the whole simulation and is never held while a
// callback runs, nor while a call is slowed or hung. ApiLock() is the SDK's
// own re-entrant lock, as a vendor library serialises its API with one
// (a Windows critical section): it is taken only while a habit asks for it
// (locked-callbacks, slow), always before gSim.lock.
//
// Habits (all off unless TARVIK_RFIDSIM_HABITS or the "habit" command turns
// them on):
//   locked-callbacks    every call holds the API lock; callbacks run with it held
//   callbacks-in-calls  queued notifications are delivered from inside the next
//                       SDK call, on the caller's thread; the notification thread
//                       delivers only what no call has taken for 200 ms
//   slow=MS             every call takes MS longer (at most 2500) inside the API lock
//   any-order           notifications are delivered in any order, and a queued one
//                       even after its handle unsubscribed or closed
//   short-transfers     tag reads and writes succeed with fewer bytes done (half,
//                       in whole memory blocks), as their count says
//   strict-handles      an unplugged reader's handle stays allocated until
//                       RFID_Close, and the reader cannot be opened again before
//   thread-restarts     a rescan (RFID_GetNumDevices) and RFID_Open restart the
//                       notification thread, waiting for the callback under way
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TracientRFID_USB.h"

namespace {

const char* const kBankNames[] = {"USER", "OTP", "PROTECTION", "READONLY", "MANUFACTURER"};
const size_t kBankCount = 5;
const size_t kDefaultBankSize[kBankCount] = {64, 32, 16, 16, 16};
// The SDK's own reply time-out: no call of a working reader takes longer.
const unsigned long kLongestSlowMs = 2500;
// The slow habit's delay when "all" habits are turned on without a figure.
const unsigned long kDefaultSlowMs = 20;
// How long the notification thread leaves a notification to SDK calls
// (callbacks-in-calls), and waits for a second one to overtake (any-order).
const auto kLeftToCalls = std::chrono::milliseconds(200);
const auto kOvertakeWindow = std::chrono::milliseconds(30);

struct Habits {
  bool lockedCallbacks = false;
  bool callbacksInCalls = false;
  unsigned long slowMs = 0;
  bool anyOrder = false;
  bool shortTransfers = false;
  bool strictHandles = false;
  bool threadRestarts = false;

  bool apiLocked() const { return lockedCallbacks || slowMs > 0; }
};

struct Tag {
  std::wstring id;
  std::vector<uint8_t> banks[kBankCount];
  // Writes to OTP from block 2 on change the ID (its hexadecimal EPC).
  bool epc = false;
};

struct Session;

struct Reader {
  std::wstring address;
  bool present = true;  // plugged in and listed
  // The handle that holds the reader: it cannot be opened again meanwhile.
  // With strict-handles that lasts until RFID_Close, even once unplugged.
  Session* session = nullptr;
  std::vector<Tag> field;  // tags in the field, the last reported last
  // Settings last applied.
  uint32_t blockSize = 0;
  bool dataScan = false;
  uint16_t scanBank = 0, scanAddress = 0, scanSize = 0;
  uint32_t powerLevel = 0;
  uint32_t mute = 0, noLeds = 0;
};

struct Session {
  Reader* reader;  // the reader opened; null once closed
  bool valid = true;  // false once the reader was unplugged or the handle closed
  bool closed = false;  // RFID_Close was called: the handle is gone
  bool subscribed = false;
  RFID_NOTIFY_CALLBACK callback = nullptr;
};

struct Fault {
  int32_t code = 0;
  long remaining = -1;  // calls left to fail; -1 every call
};

struct Notification {
  Session* session;
  RFID_NOTIFY_CALLBACK callback;
  uint32_t event;
};

struct Sim {
  std::mutex lock;
  std::vector<std::unique_ptr<Reader>> readers;
  // Sessions are never freed while the library is loaded: a handle stays a
  // valid address to compare (and to catch a call on), even once closed.
  std::vector<std::unique_ptr<Session>> sessions;
  std::map<std::string, Fault> faults;
  std::map<std::string, unsigned long> slow;
  std::set<std::string> hung;
  std::map<std::string, uint32_t> refused;  // mask bits a Config function does not apply
  std::vector<std::string> calls;
  std::map<std::string, long> counts;
  long staleCalls = 0;  // calls made with a closed handle
  long restarts = 0;    // notification threads restarted
  Habits habits;
  Habits startHabits;  // from TARVIK_RFIDSIM_HABITS; "reset" goes back to them
  std::mt19937 random{20270101};

  std::condition_variable changed;  // any state change, for "wait", and the end of a hang
  std::deque<Notification> queue;
  std::condition_variable queued;
  bool stopping = false;
  std::thread notifier;
  // Bumped to end the running notification thread (a restart).
  unsigned notifierGeneration = 0;
  std::thread listener;
  std::string socketPath;
  int listenFd = -1;
};

Sim& S() {
  static Sim* sim = new Sim;  // freed at unload (below)
  return *sim;
}

// The SDK's re-entrant lock. It is handed over in the order it was asked
// for, so that a thread waiting for it (a callback about to be delivered)
// gets it before the holder, which lets go and asks again, takes it back.
class ApiMutex {
 public:
  void lock() {
    std::unique_lock<std::mutex> lk(_m);
    const std::thread::id me = std::this_thread::get_id();
    if (_depth > 0 && _owner == me) {
      ++_depth;
      return;
    }
    const unsigned long ticket = _next++;
    _cv.wait(lk, [&] { return _depth == 0 && _serving == ticket; });
    _owner = me;
    _depth = 1;
  }
  void unlock() {
    std::lock_guard<std::mutex> g(_m);
    if (--_depth > 0) return;
    _owner = std::thread::id();
    ++_serving;
    _cv.notify_all();
  }

 private:
  std::mutex _m;
  std::condition_variable _cv;
  std::thread::id _owner;
  int _depth = 0;
  unsigned long _next = 0, _serving = 0;
};

ApiMutex& ApiLock() {
  static ApiMutex* m = new ApiMutex;  // freed at unload, with the simulation
  return *m;
}

// How deep the current thread is in callbacks: a call made from a callback
// delivers no further ones (callbacks-in-calls).
thread_local int tCallbackDepth = 0;

std::string Narrow(const std::wstring& w) {
  std::string s;
  for (wchar_t c : w) s += static_cast<char>(c & 0xFF);
  return s;
}

std::wstring Widen(const std::string& s) {
  std::wstring w;
  for (char c : s) w += static_cast<wchar_t>(static_cast<unsigned char>(c));
  return w;
}

std::string Hex(const uint8_t* p, size_t n) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 0x0F];
  }
  return out;
}

bool ParseHex(const std::string& text, std::vector<uint8_t>* out) {
  out->clear();
  std::string digits;
  for (char c : text)
    if (c != ':' && c != ' ') digits += c;
  if (digits.size() % 2 != 0) return false;
  for (size_t i = 0; i < digits.size(); i += 2) {
    char* end = nullptr;
    const std::string pair = digits.substr(i, 2);
    const long v = std::strtol(pair.c_str(), &end, 16);
    if (end == nullptr || *end != '\0') return false;
    out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

// The short name of an SDK function: "RFID_Open" and "Open" are both "Open".
std::string ShortName(const std::string& name) {
  return name.compare(0, 5, "RFID_") == 0 ? name.substr(5) : name;
}

// ---- Habits ----------------------------------------------------------------------------

const char* const kHabitNames[] = {"locked-callbacks", "callbacks-in-calls", "slow", "any-order",
                                   "short-transfers", "strict-handles", "thread-restarts"};

// Sets one habit by name ("slow" takes its delay in `ms`); false for a name
// it does not know.
bool SetHabit(Habits* h, const std::string& name, bool on, unsigned long ms) {
  if (name == "all") {
    for (const char* n : kHabitNames) SetHabit(h, n, on, ms);
    return true;
  }
  if (name == "locked-callbacks") {
    h->lockedCallbacks = on;
  } else if (name == "callbacks-in-calls") {
    h->callbacksInCalls = on;
  } else if (name == "slow") {
    h->slowMs = on ? std::min(ms == 0 ? kDefaultSlowMs : ms, kLongestSlowMs) : 0;
  } else if (name == "any-order") {
    h->anyOrder = on;
  } else if (name == "short-transfers") {
    h->shortTransfers = on;
  } else if (name == "strict-handles") {
    h->strictHandles = on;
  } else if (name == "thread-restarts") {
    h->threadRestarts = on;
  } else {
    return false;
  }
  return true;
}

std::string DescribeHabits(const Habits& h) {
  auto onOff = [](bool b) { return b ? "on" : "off"; };
  std::ostringstream os;
  os << "locked-callbacks=" << onOff(h.lockedCallbacks) << " callbacks-in-calls=" << onOff(h.callbacksInCalls)
     << " slow=" << h.slowMs << " any-order=" << onOff(h.anyOrder) << " short-transfers=" << onOff(h.shortTransfers)
     << " strict-handles=" << onOff(h.strictHandles) << " thread-restarts=" << onOff(h.threadRestarts) << "\n";
  return os.str();
}

// "all", "locked-callbacks,slow=100", ...: the habits a list turns on; false
// with the first word it does not know in *bad.
bool ParseHabitList(const std::string& list, Habits* h, std::string* bad) {
  std::string words = list;
  std::replace(words.begin(), words.end(), ',', ' ');
  std::istringstream is(words);
  std::string w;
  while (is >> w) {
    const size_t eq = w.find('=');
    const std::string name = w.substr(0, eq);
    unsigned long ms = 0;
    if (eq != std::string::npos) {
      char* end = nullptr;
      ms = std::strtoul(w.c_str() + eq + 1, &end, 10);
      if (end == nullptr || *end != '\0' || name != "slow") {
        *bad = w;
        return false;
      }
    }
    if (!SetHabit(h, name, true, ms)) {
      *bad = w;
      return false;
    }
  }
  return true;
}

// ---- Notifications ------------------------------------------------------------------

// Runs one callback, under the SDK's lock when the habit says so.
void Deliver(const Notification& n, bool underApiLock) {
  std::unique_lock<ApiMutex> api(ApiLock(), std::defer_lock);
  if (underApiLock) api.lock();
  ++tCallbackDepth;
  n.callback(n.session, n.event, 0);
  --tCallbackDepth;
}

// Takes the next notification to deliver (the lock held): the oldest, or
// any of them with any-order. False when none is left.
bool TakeNext(Notification* n) {
  Sim& s = S();
  while (!s.queue.empty()) {
    const size_t i = s.habits.anyOrder ? s.random() % s.queue.size() : 0;
    *n = s.queue[i];
    s.queue.erase(s.queue.begin() + static_cast<long>(i));
    s.queued.notify_all();
    // A well-behaved SDK drops what was queued for a handle that has since
    // unsubscribed; with any-order it is delivered all the same.
    if (s.habits.anyOrder || n->session->subscribed) return true;
  }
  return false;
}

void NotifierLoop(unsigned generation) {
  Sim& s = S();
  std::unique_lock<std::mutex> lk(s.lock);
  auto restarted = [&] { return s.notifierGeneration != generation; };
  for (;;) {
    s.queued.wait(lk, [&] { return s.stopping || restarted() || !s.queue.empty(); });
    if (restarted()) return;     // a new thread takes over the queue
    if (s.queue.empty()) return;  // stopping, nothing left
    if (s.habits.callbacksInCalls && !s.stopping) {
      // Left to the next SDK call for a while.
      s.queued.wait_for(lk, kLeftToCalls, [&] { return s.stopping || restarted() || s.queue.empty(); });
      if (restarted()) return;
      if (s.queue.empty()) continue;
    }
    if (s.habits.anyOrder && s.queue.size() < 2 && !s.stopping) {
      s.queued.wait_for(lk, kOvertakeWindow, [&] { return s.stopping || restarted() || s.queue.size() >= 2; });
      if (restarted()) return;
    }
    Notification n;
    if (!TakeNext(&n)) continue;
    const bool underApiLock = s.habits.lockedCallbacks;
    lk.unlock();
    Deliver(n, underApiLock);
    lk.lock();
  }
}

// Caller holds the lock.
void Notify(Session* session, uint32_t event) {
  Sim& s = S();
  if (session == nullptr || !session->subscribed || session->callback == nullptr) return;
  if (!s.notifier.joinable() && !s.stopping) s.notifier = std::thread(NotifierLoop, s.notifierGeneration);
  s.queue.push_back(Notification{session, session->callback, event});
  s.queued.notify_all();
}

// callbacks-in-calls: what is queued is delivered here, from inside the SDK
// call that is ending (the API lock still held when the habit takes it).
void DeliverQueuedHere() {
  if (tCallbackDepth > 0) return;
  Sim& s = S();
  for (;;) {
    Notification n;
    bool underApiLock;
    {
      std::lock_guard<std::mutex> g(s.lock);
      if (!TakeNext(&n)) return;
      underApiLock = s.habits.lockedCallbacks;
    }
    Deliver(n, underApiLock);
  }
}

// thread-restarts: ends the notification thread, waiting for the callback
// under way as the SDK's shutdown does, and starts a new one. Not from the
// notification thread itself, nor with the API lock held (the callback under
// way may be waiting for it).
void RestartNotifier() {
  Sim& s = S();
  std::thread old;
  {
    std::lock_guard<std::mutex> g(s.lock);
    if (!s.notifier.joinable() || s.notifier.get_id() == std::this_thread::get_id() || s.stopping) return;
    ++s.notifierGeneration;
    ++s.restarts;
    s.queued.notify_all();
    old = std::move(s.notifier);
  }
  old.join();
  std::lock_guard<std::mutex> g(s.lock);
  if (!s.notifier.joinable() && !s.stopping) s.notifier = std::thread(NotifierLoop, s.notifierGeneration);
}

// ---- Every SDK call starts here ----------------------------------------------------------

// Records the call, restarts the notification thread, takes the API lock,
// sleeps when the call is made slow, waits while it is hung, and tells
// whether it must fail (and with which code). The simulation's lock is
// taken here and held until the call ends; then, with callbacks-in-calls,
// queued notifications are delivered on the calling thread.
class Call {
 public:
  Call(const char* name, const std::string& args)
      : _name(ShortName(name)), _api(ApiLock(), std::defer_lock), _lk(S().lock, std::defer_lock) {
    Sim& s = S();
    unsigned long delay = 0;
    Habits h;
    {
      std::lock_guard<std::mutex> g(s.lock);
      h = s.habits;
      s.calls.push_back(_name + (args.empty() ? "" : " " + args));
      if (s.calls.size() > 10000) s.calls.erase(s.calls.begin(), s.calls.begin() + 5000);
      ++s.counts[_name];
      auto slow = s.slow.find(_name);
      if (slow != s.slow.end()) delay = slow->second;
      auto f = s.faults.find(_name);
      if (f != s.faults.end()) {
        _failCode = f->second.code;
        _fails = true;
        if (f->second.remaining > 0 && --f->second.remaining == 0) s.faults.erase(f);
      }
      s.changed.notify_all();
    }
    if (h.threadRestarts && (_name == "GetNumDevices" || _name == "Open")) RestartNotifier();
    if (h.apiLocked()) _api.lock();
    delay += h.slowMs;
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    _lk.lock();
    s.changed.wait(_lk, [&] { return s.stopping || s.hung.count(_name) == 0; });
    _inline = h.callbacksInCalls;
  }
  ~Call() {
    _lk.unlock();
    if (_inline) DeliverQueuedHere();
  }
  bool fails() const { return _fails; }
  int32_t code() const { return _failCode; }

 private:
  std::string _name;
  std::unique_lock<ApiMutex> _api;  // released after _lk and the callbacks
  std::unique_lock<std::mutex> _lk;
  bool _fails = false;
  int32_t _failCode = 0;
  bool _inline = false;
};

std::vector<Reader*> Listed() {
  std::vector<Reader*> out;
  for (auto& r : S().readers)
    if (r->present) out.push_back(r.get());
  return out;
}

Reader* FindReader(const std::string& address) {
  for (auto& r : S().readers)
    if (Narrow(r->address) == address) return r.get();
  return nullptr;
}

// The session of a handle, or null. A handle already closed is counted as
// a stale call (a real SDK has freed it) and gives null too.
Session* SessionOf(RFID_HANDLE handle, bool* stale = nullptr) {
  if (stale != nullptr) *stale = false;
  for (auto& session : S().sessions) {
    if (session.get() != handle) continue;
    if (!session->closed) return session.get();
    ++S().staleCalls;
    if (stale != nullptr) *stale = true;
    return nullptr;
  }
  return nullptr;
}

// The open reader of a handle, or null.
Reader* ReaderOf(RFID_HANDLE handle) {
  Session* session = SessionOf(handle);
  return session != nullptr && session->valid ? session->reader : nullptr;
}

std::string Ptr(const void* p) {
  std::ostringstream os;
  os << p;
  return os.str();
}

// Copies a wide string into a caller's buffer of `capacity` characters; a
// string that does not fit goes in as far as it can, unterminated.
void CopyWide(const std::wstring& from, wchar_t* to, size_t capacity) {
  if (capacity == 0) return;
  const size_t n = std::min(from.size(), capacity);
  std::copy(from.begin(), from.begin() + n, to);
  if (n < capacity) to[n] = L'\0';
}

Tag* FindTag(Reader* r, const wchar_t* id) {
  if (r == nullptr || id == nullptr) return nullptr;
  for (Tag& t : r->field)
    if (t.id == id) return &t;
  return nullptr;
}

// short-transfers: of `n` bytes a call could do, the half (in whole blocks
// of `unit`, at least one) that it does.
size_t ShortOf(size_t n, size_t unit) {
  if (!S().habits.shortTransfers || n <= unit) return n;
  return std::max(unit, n / 2 / unit * unit);
}

int32_t ReadBank(const char* name, int bank, RFID_HANDLE device, const wchar_t* tagId, uint8_t* data,
                 uint32_t block, uint32_t count, uint32_t* done, uint32_t* status) {
  std::ostringstream args;
  args << "id=" << (tagId ? Narrow(tagId) : "") << " block=" << block << " count=" << count;
  Call call(name, args.str());
  if (done) *done = 0;
  if (status) *status = 0;
  if (call.fails()) return call.code();
  Reader* r = ReaderOf(device);
  if (r == nullptr) return RFID_ERR_NOT_OPEN;
  if (data == nullptr || done == nullptr) return RFID_ERR_INVALID_PARAMETER;
  Tag* t = FindTag(r, tagId);
  if (t == nullptr) return RFID_ERR_PROCESSING;
  const std::vector<uint8_t>& b = t->banks[bank];
  const size_t m = r->blockSize ? r->blockSize : 1;
  const size_t offset = static_cast<size_t>(block) * m;
  if (offset > b.size()) return RFID_ERR_READER_INVALID_PARAMETER;
  const size_t n = ShortOf(std::min<size_t>(count, b.size() - offset), m);
  std::memcpy(data, b.data() + offset, n);
  *done = static_cast<uint32_t>(n);
  return RFID_OK;
}

int32_t WriteBank(const char* name, int bank, RFID_HANDLE device, const wchar_t* tagId, uint8_t* data,
                  uint32_t block, uint32_t count, uint32_t* done, uint32_t* status) {
  std::ostringstream args;
  args << "id=" << (tagId ? Narrow(tagId) : "") << " block=" << block << " count=" << count
       << " data=" << (data ? Hex(data, count) : "");
  Call call(name, args.str());
  if (done) *done = 0;
  if (status) *status = 0;
  if (call.fails()) return call.code();
  Reader* r = ReaderOf(device);
  if (r == nullptr) return RFID_ERR_NOT_OPEN;
  if (data == nullptr) return RFID_ERR_INVALID_PARAMETER;
  Tag* t = FindTag(r, tagId);
  if (t == nullptr) return RFID_ERR_PROCESSING;
  std::vector<uint8_t>& b = t->banks[bank];
  const size_t m = r->blockSize ? r->blockSize : 1;
  const size_t offset = static_cast<size_t>(block) * m;
  if (offset + count > b.size()) return RFID_ERR_WRONG_SIZE;
  const size_t n = ShortOf(count, m);
  std::memcpy(b.data() + offset, data, n);
  if (done) *done = static_cast<uint32_t>(n);
  if (t->epc && bank == RFID_BANK_OTP && block >= 2) {
    static const wchar_t kHex[] = L"0123456789ABCDEF";
    const size_t start = offset - 2 * m;
    for (size_t k = 0; k < n; ++k) {
      const size_t c = 2 * (start + k);
      if (c + 1 >= t->id.size()) break;
      t->id[c] = kHex[data[k] >> 4];
      t->id[c + 1] = kHex[data[k] & 0x0F];
    }
  }
  return RFID_OK;
}

std::string MaskText(const uint32_t* mask) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "mask=0x%X", mask ? *mask : 0u);
  return buf;
}

template <typename T>
T Read(const void* settings) {
  T t;
  std::memcpy(&t, settings, sizeof t);
  return t;
}

// One Config call: recorded with `args`, made to fail or slow as asked,
// the structure's size checked, and the mask answered with the fields
// applied (asked, known and not refused); `apply` then keeps the settings
// on the reader.
int32_t Configure(const char* name, const std::string& args, RFID_HANDLE device, void* settings, uint32_t* mask,
                  uint32_t size, uint32_t known,
                  const std::function<void(Reader*, const void*, uint32_t)>& apply = nullptr) {
  Call call(name, MaskText(mask) + args);
  if (call.fails()) return call.code();
  Reader* reader = ReaderOf(device);
  if (reader == nullptr) return RFID_ERR_NOT_OPEN;
  if (settings == nullptr || mask == nullptr) return RFID_ERR_INVALID_PARAMETER;
  uint32_t first;
  std::memcpy(&first, settings, sizeof first);
  if (first != size) return RFID_ERR_INVALID_PARAMETER;
  auto refused = S().refused.find(name);
  *mask &= known & ~(refused != S().refused.end() ? refused->second : 0u);
  if (apply) apply(reader, settings, *mask);
  return RFID_OK;
}

}  // namespace

// ---- The SDK ------------------------------------------------------------------------

extern "C" {

int32_t RFID_CALL RFID_GetNumDevices(int32_t rescan) {
  Call call("GetNumDevices", "rescan=" + std::to_string(rescan));
  if (call.fails()) return 0;
  return static_cast<int32_t>(Listed().size());
}

int32_t RFID_CALL RFID_GetDeviceAddress(int32_t index, wchar_t* address, int32_t maxChars) {
  Call call("GetDeviceAddress", "index=" + std::to_string(index) + " max=" + std::to_string(maxChars));
  if (call.fails()) return call.code();
  std::vector<Reader*> listed = Listed();
  if (index < 0 || static_cast<size_t>(index) >= listed.size() || address == nullptr || maxChars <= 0)
    return RFID_ERR_INVALID_PARAMETER;
  std::wstring a = listed[index]->address.substr(0, static_cast<size_t>(maxChars) - 1);
  CopyWide(a, address, static_cast<size_t>(maxChars));
  return RFID_OK;
}

RFID_HANDLE RFID_CALL RFID_Open(int32_t index) {
  Call call("Open", "index=" + std::to_string(index));
  if (call.fails()) return nullptr;
  std::vector<Reader*> listed = Listed();
  if (index < 0 || static_cast<size_t>(index) >= listed.size()) return nullptr;
  Reader* r = listed[index];
  if (r->session != nullptr) return nullptr;  // already open
  S().sessions.emplace_back(new Session{r});
  r->session = S().sessions.back().get();
  // A fresh connection starts from the reader's defaults.
  r->dataScan = false;
  S().changed.notify_all();
  return r->session;
}

int32_t RFID_CALL RFID_Close(RFID_HANDLE device) {
  Call call("Close", "handle=" + Ptr(device));
  Session* session = SessionOf(device);
  if (session == nullptr) return RFID_ERR_INVALID_PARAMETER;
  if (call.fails()) return call.code();
  const bool wasValid = session->valid;
  if (session->reader != nullptr && session->reader->session == session) session->reader->session = nullptr;
  session->reader = nullptr;
  session->valid = false;
  session->closed = true;
  session->subscribed = false;
  S().changed.notify_all();
  return wasValid ? RFID_OK : RFID_ERR_NOT_OPEN;
}

int32_t RFID_CALL RFID_SubscribeNotifications(RFID_HANDLE device, RFID_NOTIFY_CALLBACK callback, uint32_t value) {
  Call call("SubscribeNotifications", "handle=" + Ptr(device) + " value=" + std::to_string(value));
  if (call.fails()) return call.code();
  bool stale = false;
  Session* session = SessionOf(device, &stale);
  if (stale) return RFID_ERR_INVALID_PARAMETER;
  if (session == nullptr || !session->valid) return RFID_ERR_NOT_OPEN;
  if (callback == nullptr) return RFID_ERR_INVALID_PARAMETER;
  session->callback = callback;
  session->subscribed = true;
  S().changed.notify_all();
  return RFID_OK;
}

int32_t RFID_CALL RFID_UnsubscribeNotifications(RFID_HANDLE device) {
  Call call("UnsubscribeNotifications", "handle=" + Ptr(device));
  Session* session = SessionOf(device);
  if (session == nullptr) return RFID_ERR_INVALID_PARAMETER;
  session->subscribed = false;
  S().changed.notify_all();
  return call.fails() ? call.code() : RFID_OK;
}

int32_t RFID_CALL RFID_GetID(RFID_HANDLE device, void* id, int32_t idBytes, int32_t* idSize) {
  Call call("GetID", "bytes=" + std::to_string(idBytes));
  if (call.fails()) return call.code();
  Reader* r = ReaderOf(device);
  if (r == nullptr) return RFID_ERR_NOT_OPEN;
  if (id == nullptr || idSize == nullptr || idBytes < 0) return RFID_ERR_INVALID_PARAMETER;
  *idSize = 0;
  if (r->field.empty()) return RFID_OK;
  const Tag& t = r->field.back();
  CopyWide(t.id, static_cast<wchar_t*>(id), static_cast<size_t>(idBytes) / sizeof(wchar_t));
  *idSize = static_cast<int32_t>(t.id.size());
  return RFID_OK;
}

// A build without this function stands for an SDK of the wrong version.
#ifndef TRACIENT_STANDIN_WITHOUT_GETSCAN
int32_t RFID_CALL RFID_GetScan(RFID_HANDLE device, void* id, int32_t idBytes, int32_t* idSize, uint8_t* data,
                               int32_t dataBytes, int32_t* dataLength) {
  Call call("GetScan", "bytes=" + std::to_string(idBytes) + " data=" + std::to_string(dataBytes));
  if (call.fails()) return call.code();
  Reader* r = ReaderOf(device);
  if (r == nullptr) return RFID_ERR_NOT_OPEN;
  if (id == nullptr || idSize == nullptr || dataLength == nullptr || idBytes < 0 || dataBytes < 0)
    return RFID_ERR_INVALID_PARAMETER;
  *idSize = 0;
  *dataLength = 0;
  if (r->field.empty()) return RFID_OK;
  const Tag& t = r->field.back();
  CopyWide(t.id, static_cast<wchar_t*>(id), static_cast<size_t>(idBytes) / sizeof(wchar_t));
  *idSize = static_cast<int32_t>(t.id.size());
  if (r->scanBank < kBankCount && data != nullptr) {
    const std::vector<uint8_t>& b = t.banks[r->scanBank];
    const size_t offset = static_cast<size_t>(r->scanAddress) * (r->blockSize ? r->blockSize : 1);
    if (offset < b.size()) {
      const size_t n = std::min<size_t>({static_cast<size_t>(r->scanSize), static_cast<size_t>(dataBytes),
                                         b.size() - offset});
      std::memcpy(data, b.data() + offset, n);
      *dataLength = static_cast<int32_t>(n);
    }
  }
  return RFID_OK;
}
#endif

int32_t RFID_CALL RFID_ConfigTagType(RFID_HANDLE device, void* settings, uint32_t* mask) {
  return Configure("ConfigTagType", "", device, settings, mask, 32, 0xFF, [](Reader* r, const void* c, uint32_t m) {
    if (m & 0x4) r->blockSize = Read<RFID_TagTypeConfig>(c).memoryBlockSize;
  });
}

int32_t RFID_CALL RFID_ConfigDataScan(RFID_HANDLE device, void* settings, uint32_t* mask) {
  return Configure("ConfigDataScan", "", device, settings, mask, 16, 0xF, [](Reader* r, const void* s, uint32_t m) {
    const RFID_DataScanConfig c = Read<RFID_DataScanConfig>(s);
    if (m & 0x1) r->dataScan = c.enabled != 0;
    if (m & 0x2) r->scanBank = c.memoryBank;
    if (m & 0x4) r->scanAddress = c.blockAddress;
    if (m & 0x8) r->scanSize = c.dataSize;
  });
}

int32_t RFID_CALL RFID_ConfigPower(RFID_HANDLE device, void* settings, uint32_t* mask) {
  return Configure("ConfigPower", "", device, settings, mask, 24, 0x7);
}

int32_t RFID_CALL RFID_ConfigUI(RFID_HANDLE device, void* settings, uint32_t* mask) {
  std::string args;
  if (settings != nullptr) {
    const RFID_UIConfig c = Read<RFID_UIConfig>(settings);
    args = " mute=" + std::to_string(c.mute) + " noLeds=" + std::to_string(c.noLeds);
  }
  return Configure("ConfigUI", args, device, settings, mask, 36, 0x7, [](Reader* r, const void* s, uint32_t m) {
    const RFID_UIConfig c = Read<RFID_UIConfig>(s);
    if (m & 0x1) r->mute = c.mute;
    if (m & 0x2) r->noLeds = c.noLeds;
  });
}

int32_t RFID_CALL RFID_ConfigReader(RFID_HANDLE device, void* settings, uint32_t* mask) {
  return Configure("ConfigReader", "", device, settings, mask, 44, 0x3B3);
}

int32_t RFID_CALL RFID_ConfigBlueTooth(RFID_HANDLE device, void* settings, uint32_t* mask) {
  return Configure("ConfigBlueTooth", "", device, settings, mask, 56, 0x1);
}

int32_t RFID_CALL RFID_ConfigRF(RFID_HANDLE device, void* settings, uint32_t* mask) {
  const std::string args =
      settings != nullptr ? " level=" + std::to_string(Read<RFID_RFConfig>(settings).powerLevel) : "";
  return Configure("ConfigRF", args, device, settings, mask, 56, 0xA0, [](Reader* r, const void* c, uint32_t m) {
    if (m & 0x20) r->powerLevel = Read<RFID_RFConfig>(c).powerLevel;
  });
}

int32_t RFID_CALL RFID_ConfigAsyncTagReport(RFID_HANDLE device, void* settings, uint32_t* mask) {
  return Configure("ConfigAsyncTagReport", "", device, settings, mask, 12, 0x1);
}

int32_t RFID_CALL RFID_ConfigTransactionKey(RFID_HANDLE device, void* settings, uint32_t* mask) {
  return Configure("ConfigTransactionKey", "", device, settings, mask, 40, 0x3);
}

#define TAG_READ(name, bank)                                                                               \
  int32_t RFID_CALL name(RFID_HANDLE device, const wchar_t* tagId, uint8_t* data, uint32_t blockAddress,  \
                         uint32_t count, uint32_t* done, uint32_t* status) {                              \
    return ReadBank(#name, bank, device, tagId, data, blockAddress, count, done, status);                \
  }
#define TAG_WRITE(name, bank)                                                                              \
  int32_t RFID_CALL name(RFID_HANDLE device, const wchar_t* tagId, uint8_t* data, uint32_t blockAddress,  \
                         uint32_t count, uint32_t* done, uint32_t* status) {                              \
    return WriteBank(#name, bank, device, tagId, data, blockAddress, count, done, status);               \
  }
TAG_READ(RFID_ReadTag_UserMemory, RFID_BANK_USER)
TAG_READ(RFID_ReadTag_OTPMemory, RFID_BANK_OTP)
TAG_READ(RFID_ReadTag_ProtectionMemory, RFID_BANK_PROTECTION)
TAG_READ(RFID_ReadTag_ReadOnlyMemory, RFID_BANK_READ_ONLY)
TAG_READ(RFID_ReadTag_ManufacturerMemory, RFID_BANK_MANUFACTURER)
TAG_WRITE(RFID_WriteTag_UserMemory, RFID_BANK_USER)
TAG_WRITE(RFID_WriteTag_OTPMemory, RFID_BANK_OTP)
TAG_WRITE(RFID_WriteTag_ProtectionMemory, RFID_BANK_PROTECTION)
TAG_WRITE(RFID_WriteTag_ManufacturerMemory, RFID_BANK_MANUFACTURER)

}  // extern "C"

// ---- The control channel ------------------------------------------------------------------

namespace {

std::vector<std::string> Words(const std::string& line) {
  std::istringstream is(line);
  std::vector<std::string> w;
  std::string x;
  while (is >> x) w.push_back(x);
  return w;
}

int BankIndex(const std::string& name) {
  for (size_t i = 0; i < kBankCount; ++i)
    if (name == kBankNames[i]) return static_cast<int>(i);
  if (name == "READ-ONLY" || name == "READ_ONLY") return RFID_BANK_READ_ONLY;
  return -1;
}

const char* const kHelp =
    "reader add ADDR | reader remove ADDR | unplug ADDR | plug ADDR\n"
    "tag present ADDR ID [epc] [BANK=HEX...] | tag remove ADDR [ID] | tag show ADDR ID\n"
    "fail FUNCTION CODE [TIMES] | slow FUNCTION MS | refuse FUNCTION MASK\n"
    "hang FUNCTION [on|off]\n"
    "habit NAME on|off | habit slow MS | habits   (NAME: locked-callbacks, callbacks-in-calls,\n"
    "  slow, any-order, short-transfers, strict-handles, thread-restarts, all)\n"
    "show [ADDR] | calls [FUNCTION] | calls clear | count FUNCTION|StaleHandle|Restarts\n"
    "wait ADDR open|closed|subscribed|unsubscribed [MS] | reset | help\n";

bool IsOpen(const Reader* r) { return r != nullptr && r->session != nullptr && r->session->valid; }

std::string Describe(const Reader& r) {
  long handles = 0;  // opened and not yet closed, the dead ones included
  for (auto& session : S().sessions)
    if (!session->closed && session->reader == &r) ++handles;
  std::ostringstream os;
  os << "reader " << Narrow(r.address) << " present=" << (r.present ? "yes" : "no")
     << " open=" << (IsOpen(&r) ? "yes" : "no")
     << " subscribed=" << (IsOpen(&r) && r.session->subscribed ? "yes" : "no") << " handles=" << handles
     << " blockSize=" << r.blockSize << " dataScan=" << (r.dataScan ? "yes" : "no")
     << " power=" << r.powerLevel << " mute=" << r.mute << " noLeds=" << r.noLeds << "\n";
  for (const Tag& t : r.field) {
    os << "  tag " << Narrow(t.id) << (t.epc ? " epc" : "");
    for (size_t b = 0; b < kBankCount; ++b) os << " " << kBankNames[b] << "=" << Hex(t.banks[b].data(), t.banks[b].size());
    os << "\n";
  }
  return os.str();
}

void Unplug(Reader* r) {
  r->present = false;
  Session* session = r->session;
  if (session != nullptr && session->valid) {
    Notify(session, RFID_EVENT_DISCONNECTED);
    session->valid = false;
    // With strict-handles the dead handle still holds the reader.
    if (!S().habits.strictHandles) r->session = nullptr;
  }
}

// Runs one command with the lock held; *out gets the reply's body.
bool Execute(const std::vector<std::string>& w, std::unique_lock<std::mutex>& lk, std::string* out, std::string* why) {
  Sim& s = S();
  auto need = [&](size_t n) {
    if (w.size() >= n) return true;
    *why = "missing arguments (try help)";
    return false;
  };
  if (w.empty()) {
    *why = "empty command";
    return false;
  }
  const std::string& c = w[0];
  if (c == "help") {
    *out = kHelp;
    return true;
  }
  if (c == "reset") {
    for (auto& r : s.readers) Unplug(r.get());
    for (auto& session : s.sessions) session->reader = nullptr;
    s.readers.clear();
    s.faults.clear();
    s.slow.clear();
    s.hung.clear();
    s.refused.clear();
    s.calls.clear();
    s.counts.clear();
    s.staleCalls = 0;
    s.restarts = 0;
    s.queue.clear();
    s.habits = s.startHabits;
    s.changed.notify_all();
    return true;
  }
  if (c == "habits") {
    *out = DescribeHabits(s.habits);
    return true;
  }
  if (c == "habit") {
    if (!need(3)) return false;
    unsigned long ms = 0;
    bool on = w[2] == "on";
    if (w[1] == "slow" && w[2] != "on" && w[2] != "off") {
      char* end = nullptr;
      ms = std::strtoul(w[2].c_str(), &end, 10);
      if (end == nullptr || *end != '\0') {
        *why = "bad number '" + w[2] + "'";
        return false;
      }
      on = ms > 0;
    } else if (w[2] != "on" && w[2] != "off") {
      *why = "habit NAME on|off";
      return false;
    }
    if (!SetHabit(&s.habits, w[1], on, ms)) {
      *why = "no habit '" + w[1] + "' (try help)";
      return false;
    }
    *out = DescribeHabits(s.habits);
    return true;
  }
  if (c == "hang") {
    if (!need(2)) return false;
    const std::string name = ShortName(w[1]);
    if (w.size() >= 3 && w[2] == "off") {
      s.hung.erase(name);
    } else if (w.size() < 3 || w[2] == "on") {
      s.hung.insert(name);
    } else {
      *why = "hang FUNCTION [on|off]";
      return false;
    }
    s.changed.notify_all();
    return true;
  }
  if (c == "reader" || c == "plug" || c == "unplug") {
    const bool sub = c == "reader";
    if (!need(sub ? 3 : 2)) return false;
    const std::string action = sub ? w[1] : c;
    const std::string address = sub ? w[2] : w[1];
    Reader* r = FindReader(address);
    if (action == "add" || action == "plug") {
      if (r == nullptr) {
        if (action == "plug") {
          *why = "no reader " + address;
          return false;
        }
        s.readers.emplace_back(new Reader);
        s.readers.back()->address = Widen(address);
      } else {
        r->present = true;
      }
    } else if (action == "remove" || action == "unplug") {
      if (r == nullptr) {
        *why = "no reader " + address;
        return false;
      }
      Unplug(r);
    } else {
      *why = "reader add|remove ADDR";
      return false;
    }
    s.changed.notify_all();
    return true;
  }
  if (c == "tag") {
    if (!need(3)) return false;
    Reader* r = FindReader(w[2]);
    if (r == nullptr) {
      *why = "no reader " + w[2];
      return false;
    }
    if (w[1] == "present") {
      if (!need(4)) return false;
      Tag t;
      t.id = Widen(w[3]);
      for (size_t b = 0; b < kBankCount; ++b) t.banks[b].assign(kDefaultBankSize[b], 0);
      for (size_t i = 4; i < w.size(); ++i) {
        if (w[i] == "epc") {
          t.epc = true;
          continue;
        }
        const size_t eq = w[i].find('=');
        const int bank = eq == std::string::npos ? -1 : BankIndex(w[i].substr(0, eq));
        if (bank < 0 || !ParseHex(w[i].substr(eq + 1), &t.banks[bank])) {
          *why = "bad bank '" + w[i] + "' (USER=HEX, OTP=, PROTECTION=, READONLY=, MANUFACTURER=)";
          return false;
        }
      }
      r->field.erase(std::remove_if(r->field.begin(), r->field.end(), [&](const Tag& x) { return x.id == t.id; }),
                     r->field.end());
      r->field.push_back(t);
      if (IsOpen(r))
        Notify(r->session, r->dataScan ? RFID_EVENT_DATA_SCAN : RFID_EVENT_TAG_ID);
      return true;
    }
    if (w[1] == "remove") {
      if (w.size() >= 4) {
        const std::wstring id = Widen(w[3]);
        r->field.erase(std::remove_if(r->field.begin(), r->field.end(), [&](const Tag& x) { return x.id == id; }),
                       r->field.end());
      } else {
        r->field.clear();
      }
      return true;
    }
    if (w[1] == "show") {
      if (!need(4)) return false;
      const std::wstring id = Widen(w[3]);
      for (const Tag& t : r->field) {
        if (t.id != id) continue;
        std::ostringstream os;
        for (size_t b = 0; b < kBankCount; ++b)
          os << kBankNames[b] << "=" << Hex(t.banks[b].data(), t.banks[b].size()) << "\n";
        *out = os.str();
        return true;
      }
      *why = "no tag " + w[3] + " on " + w[2];
      return false;
    }
    *why = "tag present|remove|show";
    return false;
  }
  if (c == "fail" || c == "slow" || c == "refuse") {
    if (!need(3)) return false;
    const std::string name = ShortName(w[1]);
    char* end = nullptr;
    const long v = std::strtol(w[2].c_str(), &end, 0);
    if (end == nullptr || *end != '\0' || v < 0) {
      *why = "bad number '" + w[2] + "'";
      return false;
    }
    if (c == "fail") {
      if (v == 0) {
        s.faults.erase(name);
      } else {
        Fault f;
        f.code = static_cast<int32_t>(v);
        if (w.size() >= 4) f.remaining = std::strtol(w[3].c_str(), nullptr, 10);
        if (f.remaining == 0) f.remaining = -1;
        s.faults[name] = f;
      }
    } else if (c == "slow") {
      if (v == 0) {
        s.slow.erase(name);
      } else {
        s.slow[name] = static_cast<unsigned long>(v);
      }
    } else {
      s.refused[name] = static_cast<uint32_t>(v);
    }
    return true;
  }
  if (c == "show") {
    for (auto& r : s.readers)
      if (w.size() < 2 || Narrow(r->address) == w[1]) *out += Describe(*r);
    return true;
  }
  if (c == "calls") {
    if (w.size() >= 2 && w[1] == "clear") {
      s.calls.clear();
      s.counts.clear();
      return true;
    }
    const std::string only = w.size() >= 2 ? ShortName(w[1]) : std::string();
    for (const std::string& call : s.calls)
      if (only.empty() || call.compare(0, only.size() + 1, only + " ") == 0 || call == only) *out += call + "\n";
    return true;
  }
  if (c == "count") {
    if (!need(2)) return false;
    if (w[1] == "StaleHandle") {
      *out = std::to_string(s.staleCalls) + "\n";
    } else if (w[1] == "Restarts") {
      *out = std::to_string(s.restarts) + "\n";
    } else {
      auto n = s.counts.find(ShortName(w[1]));
      *out = std::to_string(n == s.counts.end() ? 0 : n->second) + "\n";
    }
    return true;
  }
  if (c == "wait") {
    if (!need(3)) return false;
    const std::string address = w[1];
    const std::string state = w[2];
    const long ms = w.size() >= 4 ? std::strtol(w[3].c_str(), nullptr, 10) : 10000;
    auto reached = [&] {
      Reader* r = FindReader(address);
      if (state == "open") return IsOpen(r);
      if (state == "subscribed") return IsOpen(r) && r->session->subscribed;
      if (state == "unsubscribed") return IsOpen(r) && !r->session->subscribed;
      return !IsOpen(r);
    };
    if (state != "open" && state != "closed" && state != "subscribed" && state != "unsubscribed") {
      *why = "wait ADDR open|closed|subscribed|unsubscribed [MS]";
      return false;
    }
    if (!s.changed.wait_for(lk, std::chrono::milliseconds(ms), reached)) {
      *why = "timed out waiting for " + address + " " + state;
      return false;
    }
    return true;
  }
  *why = "unknown command '" + c + "' (try help)";
  return false;
}

std::string Run(const std::string& line, bool* ok = nullptr) {
  Sim& s = S();
  std::unique_lock<std::mutex> lk(s.lock);
  std::string out, why;
  const bool done = Execute(Words(line), lk, &out, &why);
  if (ok != nullptr) *ok = done;
  return out + (done ? "OK\n" : "ERR " + why + "\n");
}

void ServeClient(int fd) {
  std::string pending;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    if (pending.size() > 65536) break;  // no line is that long
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      const std::string reply = Run(pending.substr(0, nl));
      pending.erase(0, nl + 1);
      size_t sent = 0;
      while (sent < reply.size()) {
        const ssize_t k = ::write(fd, reply.data() + sent, reply.size() - sent);
        if (k <= 0) {
          ::close(fd);
          return;
        }
        sent += static_cast<size_t>(k);
      }
    }
  }
  ::close(fd);
}

void ListenLoop() {
  Sim& s = S();
  for (;;) {
    {
      std::lock_guard<std::mutex> g(s.lock);
      if (s.stopping) return;
    }
    pollfd p{s.listenFd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const int fd = ::accept(s.listenFd, nullptr, nullptr);
    if (fd >= 0) ServeClient(fd);  // one client at a time is plenty
  }
}

void StartListener(const std::string& path) {
  Sim& s = S();
  sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    std::fprintf(stderr, "tracient stand-in: socket path too long: %s\n", path.c_str());
    return;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // Only a stale socket is replaced, never another kind of file.
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    std::fprintf(stderr, "tracient stand-in: cannot listen on %s: %s\n", path.c_str(), std::strerror(errno));
    ::close(fd);
    return;
  }
  s.listenFd = fd;
  s.socketPath = path;
  s.listener = std::thread(ListenLoop);
}

__attribute__((constructor)) void Load() {
  Sim& s = S();
  if (const char* habits = std::getenv("TARVIK_RFIDSIM_HABITS")) {
    std::string bad;
    if (!ParseHabitList(habits, &s.startHabits, &bad))
      std::fprintf(stderr, "tracient stand-in: TARVIK_RFIDSIM_HABITS: no habit '%s'\n", bad.c_str());
    s.habits = s.startHabits;
  }
  if (const char* readers = std::getenv("TARVIK_RFIDSIM_READERS")) {
    std::string list = readers;
    std::replace(list.begin(), list.end(), ',', ' ');
    for (const std::string& a : Words(list)) {
      s.readers.emplace_back(new Reader);
      s.readers.back()->address = Widen(a);
    }
  }
  if (const char* path = std::getenv("TARVIK_RFIDSIM_SOCKET")) {
    if (*path != '\0') StartListener(path);
  }
}

__attribute__((destructor)) void Unload() {
  Sim& s = S();
  {
    std::lock_guard<std::mutex> g(s.lock);
    s.stopping = true;
    s.queued.notify_all();
    s.changed.notify_all();
  }
  if (s.notifier.joinable()) s.notifier.join();
  if (s.listener.joinable()) s.listener.join();
  if (s.listenFd >= 0) {
    ::close(s.listenFd);
    ::unlink(s.socketPath.c_str());
  }
  delete &ApiLock();
  delete &s;
}

}  // namespace

extern "C" int TracientSim_Control(const char* command, char* reply, size_t replySize) {
  bool ok = false;
  const std::string r = Run(command != nullptr ? command : "", &ok);
  if (reply != nullptr && replySize > 0) {
    const size_t n = std::min(r.size(), replySize - 1);
    std::memcpy(reply, r.data(), n);
    reply[n] = '\0';
  }
  return ok ? 0 : 1;
}
