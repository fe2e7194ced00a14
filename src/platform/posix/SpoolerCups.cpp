// CUPS backend of Spooler.h.
//
// libcups keeps its default server, its last error and its default
// connection per thread, so a worker thread that never set them would talk to
// the compiled-in default. Each printer handle therefore owns its own
// connection (http_t), opened to the server that CUPS_SERVER (or the client
// configuration) names, and reads cupsLastError() only right after a call it
// made on the same thread.
//
// Connections run blocking and without libcups's timeout callback: with one
// set, libcups polls the socket twice before every read of a response field,
// hundreds of times per request. A server that stops answering is given up
// by a watchdog thread instead, which shuts down the socket of a call that
// has made no progress for 30 s (or whose interrupt was raised); the blocked
// call then returns with an error. Connections of closed handles are kept a
// while for the next open, so a printer opened for each print does not make
// a new connection each time.
//
// Jobs are created held (job-hold-until=indefinite) and released by
// EndDocument, so that a job cut short anywhere before its release never
// prints: it is cancelled, and a cancel the server cannot take now is sent
// again by a canceller thread of the backend until the server answers.
// Each job carries a job-uuid of ours. A server that lost its jobs (killed,
// then started again) gives their numbers out anew, so a job reached by its
// number over another connection than its own is first asked for its uuid;
// and a job whose Create-Job went unanswered, its number never learnt, is
// found by its uuid and cancelled once the server answers.
//
// Locks: the watchdog's lock is taken before an interrupt's own lock, never
// the other way round; the connection pool's and the canceller's locks are
// taken alone.
#include "../Spooler.h"

#include <cups/cups.h>
#include <cups/http.h>
#include <cups/ipp.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace platform {

namespace {

// An operation that makes no progress for this long fails instead of
// blocking its caller for good on a hung server.
const std::chrono::seconds kNoProgressTimeout(30);
const int kConnectTimeoutMs = 30000;
// How often the watchdog looks at the calls under way while there are any.
const std::chrono::milliseconds kWatchdogTick(200);
// A document is handed over in pieces of this size; each one delivered
// counts as progress.
const size_t kWritePiece = 64 * 1024;
// Idle connections kept for the next open, and for how long.
const size_t kPoolSize = 8;
const std::chrono::seconds kPoolIdleLimit(20);
// A cancel the server could not take is tried again this long after, then
// twice as long after each failed try, up to kLongestCancelDelay.
const std::chrono::milliseconds kFirstCancelDelay(500);
const std::chrono::milliseconds kLongestCancelDelay(8000);
// A Create-Job whose answer was lost is looked for this many times, each
// look answered, before its job is taken to be none: a server held up
// (frozen, overloaded) may serve the look's new connection before the
// request it already had on the old one.
const int kSweepLooks = 4;

// CUPS queue names: at most 127 bytes, no control characters, no blank and
// none of / \ ? ' " #.
bool IsPossiblePrinterName(const std::string& name) {
  if (name.empty() || name.size() > 127) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c == 0x7F || c == '/' || c == '\\' || c == '?' || c == '\'' || c == '"' ||
        c == '#')
      return false;
  }
  return true;
}

// job-name is an IPP name: at most 255 bytes of valid UTF-8. The scheduler
// refuses the whole job otherwise, so the title is made fit: control
// characters and bytes that are not UTF-8 become '?', and it is cut at a
// character boundary.
std::string IppSafeTitle(const std::string& title) {
  const size_t kMax = 255;
  std::string out;
  size_t i = 0;
  const size_t n = title.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(title[i]);
    size_t len = 0;
    if (c < 0x80) len = 1;
    else if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) len = 3;
    else if (c >= 0xF0 && c <= 0xF4) len = 4;
    bool valid = len > 0 && i + len <= n;
    for (size_t k = 1; valid && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(title[i + k]);
      if ((cc & 0xC0) != 0x80) valid = false;
    }
    if (valid && len >= 3) {
      unsigned char c1 = static_cast<unsigned char>(title[i + 1]);
      // Overlong forms, UTF-16 surrogates and code points above U+10FFFF.
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0) || (c == 0xF0 && c1 < 0x90) ||
          (c == 0xF4 && c1 >= 0x90))
        valid = false;
    }
    std::string piece;
    if (!valid) {
      piece = "?";
      len = 1;
    } else if (len == 1 && (c < 0x20 || c == 0x7F)) {
      piece = "?";
    } else {
      piece = title.substr(i, len);
    }
    if (out.size() + piece.size() > kMax) break;
    out += piece;
    i += len;
  }
  return out;
}

std::string OneLine(const char* text) {
  std::string s = text ? text : "";
  for (char& c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

SpoolerErrorKind_t KindOf(ipp_status_t status) {
  switch (status) {
    case IPP_STATUS_ERROR_NOT_FOUND: return kSpoolerErrorInvalidPrinterName;
    case IPP_STATUS_ERROR_SERVICE_UNAVAILABLE: return kSpoolerErrorServerUnreachable;
    case IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS: return kSpoolerErrorNotAcceptingJobs;
    default: return kSpoolerErrorOther;
  }
}

// The text is the status keyword, then the message when it says more.
void SetError(SpoolerError* error, SpoolerErrorKind_t kind, ipp_status_t status,
              const std::string& message) {
  if (error == nullptr) return;
  error->kind = kind;
  error->code = static_cast<int>(status);
  std::string keyword = ippErrorString(status);
  std::string msg = OneLine(message.c_str());
  error->text = (msg.empty() || msg == keyword) ? keyword : keyword + ": " + msg;
}

// libcups's text for a failed call, or the reason behind it: after a lost
// connection libcups gives the text of errno, which by then often reads
// "Success".
std::string ReasonText(http_t* http) {
  std::string text = OneLine(cupsLastErrorString());
  if (!text.empty() && text != strerror(0)) return text;
  int code = http != nullptr ? httpError(http) : 0;
  if (code != 0) return strerror(code);
  return "the connection to the print server was lost";
}

// The failure libcups recorded on this thread for the call just made on
// `http`.
void SetLastCupsError(SpoolerError* error, http_t* http) {
  ipp_status_t status = cupsLastError();
  if (status <= IPP_STATUS_OK_EVENTS_COMPLETE) status = IPP_STATUS_ERROR_INTERNAL;
  SetError(error, KindOf(status), status, ReasonText(http));
}

void ClearError(SpoolerError* error) {
  if (error == nullptr) return;
  error->kind = kSpoolerErrorNone;
  error->code = 0;
  error->text.clear();
}

bool OutOfOrder(SpoolerError* error, const char* what) {
  SetError(error, kSpoolerErrorOther, IPP_STATUS_ERROR_NOT_POSSIBLE, what);
  return false;
}

// A connection to the print server that could not be made.
void SetUnreachable(SpoolerError* error, const char* server) {
  ipp_status_t status = cupsLastError();
  if (status <= IPP_STATUS_OK_EVENTS_COMPLETE) status = IPP_STATUS_ERROR_SERVICE_UNAVAILABLE;
  SetError(error, kSpoolerErrorServerUnreachable, status,
           std::string("cannot connect to print server ") + server + ": " + ReasonText(nullptr));
}


// A socket itself, not its number: a number libcups has closed may already
// be another socket of the service's.
struct SocketId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const SocketId& other) const { return device == other.device && inode == other.inode; }
  bool operator!=(const SocketId& other) const { return !(*this == other); }
};

// The socket behind `fd`; all zero when there is none.
SocketId SocketOf(int fd) {
  SocketId id;
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0) {
    id.device = st.st_dev;
    id.inode = st.st_ino;
  }
  return id;
}

}  // namespace

// ---- Interrupts and the watchdog -------------------------------------------

struct SpoolerInterrupt {
  std::mutex lock;  // guards every field below
  bool raised = false;
  // libcups's cancel flag of a connect; it reads it while connecting.
  int cancelConnect = 0;
  // The socket of the connection in use, -1 between connections, with the
  // socket itself and the server's address on it: a number libcups has
  // closed may already be another connection of the service's, which must
  // not be cut.
  int fd = -1;
  SocketId socket;
  // A descriptor of our own for that socket. Other threads cut the
  // connection through it: libcups may close its number at any moment, and
  // the number then names another socket, but this one stays the socket we
  // attached until we let it go.
  int own = -1;
  sockaddr_storage peer = {};
  socklen_t peerLength = 0;
  // A call is under way and must make progress before `deadline`.
  bool armed = false;
  std::chrono::steady_clock::time_point deadline;
  // The call under way was cut short (raised, or no progress in time).
  bool cut = false;
  bool timedOut = false;

  ~SpoolerInterrupt() {
    if (own >= 0) close(own);
  }
};

namespace {

// Whether the socket `w->fd` still leads to the server it led to when the
// connection was attached (a reconnection to the same server does too).
bool SamePeer(SpoolerInterrupt* w) {
  sockaddr_storage now = {};
  socklen_t length = sizeof now;
  if (getpeername(w->fd, reinterpret_cast<sockaddr*>(&now), &length) != 0) return false;
  return length == w->peerLength && std::memcmp(&now, &w->peer, length) == 0;
}

// Whether `w->fd` is still the very socket that was attached. Only the
// thread that uses the connection asks: libcups closes that number on it.
bool SameSocket(SpoolerInterrupt* w) { return w->fd >= 0 && SocketOf(w->fd) == w->socket; }

// A connection libcups made again within the call under way (the number is
// then the same) is cut by the watchdog's next look, which goes by the peer.
void CutLocked(SpoolerInterrupt* w) {
  w->cut = true;
  if (w->own >= 0) shutdown(w->own, SHUT_RDWR);
}

// One thread for the process, started with the first call that waits on a
// server. It is never stopped: its state is never freed, so it may outlive
// everything else at exit.
class Watchdog {
 public:
  static Watchdog& Get() {
    static Watchdog* instance = new Watchdog();
    return *instance;
  }

  void watch(SpoolerInterrupt* w) {
    std::lock_guard<std::mutex> g(_lock);
    if (!_started) {
      std::thread(&Watchdog::run, this).detach();
      _started = true;
    }
    bool wasEmpty = _watched.empty();
    _watched.insert(w);
    if (wasEmpty) _wake.notify_one();
  }

  void unwatch(SpoolerInterrupt* w) {
    std::lock_guard<std::mutex> g(_lock);
    _watched.erase(w);
  }

 private:
  Watchdog() = default;

  void run() {
    std::unique_lock<std::mutex> g(_lock);
    for (;;) {
      if (_watched.empty()) {
        _wake.wait(g);
        continue;
      }
      _wake.wait_for(g, kWatchdogTick);
      const auto now = std::chrono::steady_clock::now();
      for (SpoolerInterrupt* w : _watched) {
        std::lock_guard<std::mutex> wg(w->lock);
        if (!w->armed) continue;
        if (!w->cut && now >= w->deadline) {
          w->timedOut = true;
          CutLocked(w);
        } else if (w->cut && w->fd >= 0 && SamePeer(w)) {
          // libcups may have made a new connection within the call.
          shutdown(w->fd, SHUT_RDWR);
        }
      }
    }
  }

  std::mutex _lock;  // guards _watched and _started
  std::condition_variable _wake;
  std::set<SpoolerInterrupt*> _watched;
  bool _started = false;
};

// The connection `http` is the one the interrupt cuts from now on (null:
// none, before it is closed or made again).
void Attach(SpoolerInterrupt* w, http_t* http) {
  std::lock_guard<std::mutex> g(w->lock);
  w->fd = http != nullptr ? httpGetFd(http) : -1;
  w->socket = SocketOf(w->fd);
  if (w->socket == SocketId()) w->fd = -1;
  if (w->own >= 0) close(w->own);
  w->own = w->fd >= 0 ? fcntl(w->fd, F_DUPFD_CLOEXEC, 0) : -1;
  w->peerLength = sizeof w->peer;
  if (w->fd < 0 || getpeername(w->fd, reinterpret_cast<sockaddr*>(&w->peer), &w->peerLength) != 0)
    w->peerLength = 0;
  if (w->raised && w->own >= 0) shutdown(w->own, SHUT_RDWR);
}

// libcups makes a connection again by itself where it must (the server
// closed an idle one, say), on another socket: the interrupt follows before
// each call. Called by the handle's user only.
void Follow(SpoolerInterrupt* w, http_t* http) {
  const int fd = httpGetFd(http);
  {
    std::lock_guard<std::mutex> g(w->lock);
    if (fd == w->fd && (fd < 0 || SameSocket(w))) return;
  }
  Attach(w, http);
}

bool Raised(SpoolerInterrupt* w) {
  std::lock_guard<std::mutex> g(w->lock);
  return w->raised;
}

// One call that may wait on the server, watched from construction to
// destruction; progress() pushes the no-progress limit back. `http` is the
// connection the call uses, null while there is none yet.
class WatchedCall {
 public:
  WatchedCall(SpoolerInterrupt* w, http_t* http) : _w(w) {
    if (http != nullptr) Follow(_w, http);
    {
      std::lock_guard<std::mutex> g(_w->lock);
      _w->armed = true;
      _w->cut = _w->raised;
      _w->timedOut = false;
      _w->deadline = std::chrono::steady_clock::now() + kNoProgressTimeout;
    }
    Watchdog::Get().watch(_w);
  }
  ~WatchedCall() {
    Watchdog::Get().unwatch(_w);
    std::lock_guard<std::mutex> g(_w->lock);
    _w->armed = false;
  }
  void progress() {
    std::lock_guard<std::mutex> g(_w->lock);
    _w->deadline = std::chrono::steady_clock::now() + kNoProgressTimeout;
  }
  // True when the call was cut short; *error then says why.
  bool cut(SpoolerError* error) const {
    std::lock_guard<std::mutex> g(_w->lock);
    if (!_w->cut) return false;
    if (_w->timedOut)
      SetError(error, kSpoolerErrorInterrupted, IPP_STATUS_ERROR_SERVICE_UNAVAILABLE,
               "the print server made no progress for " + std::to_string(kNoProgressTimeout.count()) +
                   " s");
    else
      SetError(error, kSpoolerErrorInterrupted, IPP_STATUS_ERROR_SERVICE_UNAVAILABLE,
               "the call to the print server was abandoned");
    return true;
  }

 private:
  SpoolerInterrupt* _w;
};

bool FailIfRaised(SpoolerInterrupt* w, SpoolerError* error) {
  if (!Raised(w)) return false;
  SetError(error, kSpoolerErrorInterrupted, IPP_STATUS_ERROR_SERVICE_UNAVAILABLE,
           "the call to the print server was abandoned");
  return true;
}

// ---- Connections kept for the next open -------------------------------------

struct PooledConnection {
  http_t* http;
  std::string server;
  std::chrono::steady_clock::time_point since;
};

std::mutex& PoolLock() {
  static std::mutex* lock = new std::mutex();
  return *lock;
}
std::vector<PooledConnection>& Pool() {
  static std::vector<PooledConnection>* pool = new std::vector<PooledConnection>();
  return *pool;
}

// A kept connection to `server`, or null.
http_t* TakePooled(const std::string& server) {
  std::vector<http_t*> stale;
  http_t* found = nullptr;
  {
    std::lock_guard<std::mutex> g(PoolLock());
    const auto now = std::chrono::steady_clock::now();
    std::vector<PooledConnection>& pool = Pool();
    for (auto it = pool.begin(); it != pool.end();) {
      if (now - it->since > kPoolIdleLimit) {
        stale.push_back(it->http);
        it = pool.erase(it);
      } else if (found == nullptr && it->server == server) {
        found = it->http;
        it = pool.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (http_t* h : stale) httpClose(h);
  return found;
}

void GiveBack(http_t* http, const std::string& server) {
  {
    std::lock_guard<std::mutex> g(PoolLock());
    if (Pool().size() < kPoolSize) {
      Pool().push_back(PooledConnection{http, server, std::chrono::steady_clock::now()});
      return;
    }
  }
  httpClose(http);
}

}  // namespace

SpoolerInterrupt* SpoolerInterruptNew() { return new SpoolerInterrupt(); }

void SpoolerInterruptRaise(SpoolerInterrupt* interrupt) {
  if (interrupt == nullptr) return;
  std::lock_guard<std::mutex> g(interrupt->lock);
  interrupt->raised = true;
  interrupt->cancelConnect = 1;
  CutLocked(interrupt);
}

void SpoolerInterruptClear(SpoolerInterrupt* interrupt) {
  if (interrupt == nullptr) return;
  std::lock_guard<std::mutex> g(interrupt->lock);
  interrupt->raised = false;
  interrupt->cancelConnect = 0;
  interrupt->cut = false;
}

void SpoolerInterruptDelete(SpoolerInterrupt* interrupt) { delete interrupt; }

struct SpoolerPrinter {
  enum State_t {
    kIdle,          // no job
    kJobCreated,    // Create-Job done, no document yet
    kSending,       // Send-Document under way
    kSendFailed,    // a write failed; the document must not be completed
    kDocumentDone,  // the scheduler accepted the document
    kDocumentFailed // the document was not accepted
  };

  http_t* http = nullptr;
  std::string server;
  std::string name;
  // The job under way: its number, the job-uuid it was created with and the
  // socket it was created on. A server that lost its jobs (killed, started
  // again) gives their numbers out anew, so a job reached over another
  // connection is first asked whether it is still ours.
  int jobId = 0;
  std::string jobUuid;
  SocketId jobSocket;
  State_t state = kIdle;
  // The last request was cut off mid-way: the connection must be made again
  // before the next one.
  bool connectionSpoilt = false;
  // The caller's interrupt, or the handle's own.
  SpoolerInterrupt* interrupt = nullptr;
  bool ownInterrupt = false;
  // The queue's job-hold-until-default, when it is not "no-hold".
  std::string holdDefault;
  ipp_tag_t holdDefaultTag = IPP_TAG_KEYWORD;
};

namespace {

// A request about printer `name` and, when `job` is not 0, its job `job`.
ipp_t* NewRequest(ipp_op_t operation, const std::string& name, int job) {
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof(uri), "ipp", nullptr, "localhost", ippPort(),
                   "/printers/%s", name.c_str());
  ipp_t* request = ippNewRequest(operation);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
  if (job != 0) ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  return request;
}

// A job-uuid of our own (random, RFC 4122 version 4), given to each job we
// create: what tells our job from another with the same number, and finds a
// job whose creation was not answered.
std::string NewJobUuid() {
  static std::mutex* lock = new std::mutex();
  static std::mt19937_64* generator = [] {
    std::random_device seed;
    return new std::mt19937_64((static_cast<uint64_t>(seed()) << 32) ^ seed());
  }();
  uint64_t high, low;
  {
    std::lock_guard<std::mutex> g(*lock);
    high = (*generator)();
    low = (*generator)();
  }
  high = (high & ~0xF000ULL) | 0x4000ULL;
  low = (low & ~(3ULL << 62)) | (2ULL << 62);
  char text[64];
  std::snprintf(text, sizeof text, "urn:uuid:%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(high >> 32),
                static_cast<unsigned>((high >> 16) & 0xFFFF), static_cast<unsigned>(high & 0xFFFF),
                static_cast<unsigned>(low >> 48), static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFULL));
  return text;
}

enum JobIdentity_t {
  kJobIsOurs,   // the job created with the uuid (or a server that does not say)
  kJobIsGone,   // the number is unknown, or another job's now
  kJobUnknown   // no answer
};

// Asks on `http` whether job `job` of printer `name` is the one created
// with `uuid`. *cut tells that the call was cut short.
JobIdentity_t IdentifyJob(SpoolerInterrupt* w, http_t* http, const std::string& name, int job,
                          const std::string& uuid, bool* cut) {
  ipp_t* request = NewRequest(IPP_OP_GET_JOB_ATTRIBUTES, name, job);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "job-uuid");
  ipp_t* response;
  {
    WatchedCall call(w, http);
    response = cupsDoRequest(http, request, "/");  // frees request
    *cut = call.cut(nullptr);
  }
  const ipp_status_t status = cupsLastError();
  JobIdentity_t identity = kJobIsOurs;
  if (*cut) {
    identity = kJobUnknown;
  } else if (status == IPP_STATUS_ERROR_NOT_FOUND) {
    identity = kJobIsGone;
  } else if (response == nullptr) {
    identity = kJobUnknown;
  } else if (status <= IPP_STATUS_OK_EVENTS_COMPLETE) {
    ipp_attribute_t* attr = ippFindAttribute(response, "job-uuid", IPP_TAG_URI);
    const char* value = attr != nullptr ? ippGetString(attr, 0, nullptr) : nullptr;
    if (value != nullptr && uuid != value) identity = kJobIsGone;
  }
  // A server that will not say (its policy, say) is taken at its number, as
  // a request by number alone would be.
  ippDelete(response);
  return identity;
}

enum CancelOutcome_t {
  kCancelDone,     // cancelled, ended already, or none of ours left
  kCancelLater,    // no answer (cut short, server gone): to be sent again
  kCancelRefused   // the server refused it: *error says why
};

// Cancel-Job of job `job` on `http`, once the job is shown to be still ours
// when `checkFirst`. *cut tells that a call was cut short.
CancelOutcome_t CancelIfOurs(SpoolerInterrupt* w, http_t* http, const std::string& name, int job,
                             const std::string& uuid, bool checkFirst, SpoolerError* error, bool* cut) {
  *cut = false;
  if (checkFirst) {
    switch (IdentifyJob(w, http, name, job, uuid, cut)) {
      case kJobIsGone: return kCancelDone;
      case kJobUnknown: return kCancelLater;
      case kJobIsOurs: break;
    }
  }
  ipp_status_t status;
  {
    WatchedCall call(w, http);
    status = cupsCancelJob2(http, name.c_str(), job, 0);
    if (status != IPP_STATUS_OK && call.cut(nullptr)) {
      *cut = true;
      return kCancelLater;
    }
  }
  // A job that already ended or vanished needs no cancelling.
  if (status == IPP_STATUS_OK || status == IPP_STATUS_ERROR_NOT_POSSIBLE || status == IPP_STATUS_ERROR_NOT_FOUND)
    return kCancelDone;
  if (status == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE || status == IPP_STATUS_ERROR_INTERNAL) return kCancelLater;
  SetLastCupsError(error, http);
  return kCancelRefused;
}

enum SweepResult_t {
  kSweepLater,    // no answer: look again
  kSweepNothing,  // the server shows no such job (yet)
  kSweepDone,     // found and cancelled, or the printer is gone
};

// Cancels the held job created with `uuid` by a Create-Job whose answer
// was lost, if the server has it.
SweepResult_t SweepJob(SpoolerInterrupt* w, http_t* http, const std::string& name, const std::string& uuid) {
  static const char* const kWanted[] = {"job-id", "job-uuid", "job-state"};
  ipp_t* request = NewRequest(IPP_OP_GET_JOBS, name, 0);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "not-completed");
  ippAddBoolean(request, IPP_TAG_OPERATION, "my-jobs", 1);
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(sizeof(kWanted) / sizeof(kWanted[0])), nullptr, kWanted);
  ipp_t* response;
  bool cut;
  {
    WatchedCall call(w, http);
    response = cupsDoRequest(http, request, "/");  // frees request
    cut = call.cut(nullptr);
  }
  const ipp_status_t status = cupsLastError();
  if (cut || response == nullptr || status > IPP_STATUS_OK_EVENTS_COMPLETE) {
    ippDelete(response);
    // A printer that is gone took its jobs with it.
    return !cut && status == IPP_STATUS_ERROR_NOT_FOUND ? kSweepDone : kSweepLater;
  }
  std::vector<int> found;
  int id = 0;
  int state = 0;
  bool ours = false;
  const auto endOfJob = [&] {
    if (id > 0 && ours && state == IPP_JSTATE_HELD) found.push_back(id);
    id = 0;
    state = 0;
    ours = false;
  };
  for (ipp_attribute_t* attr = ippFirstAttribute(response); attr != nullptr; attr = ippNextAttribute(response)) {
    const char* attrName = ippGetName(attr);
    if (attrName == nullptr || ippGetGroupTag(attr) != IPP_TAG_JOB) {
      endOfJob();
    } else if (std::strcmp(attrName, "job-id") == 0) {
      id = ippGetInteger(attr, 0);
    } else if (std::strcmp(attrName, "job-state") == 0) {
      state = ippGetInteger(attr, 0);
    } else if (std::strcmp(attrName, "job-uuid") == 0) {
      const char* value = ippGetString(attr, 0, nullptr);
      ours = value != nullptr && uuid == value;
    }
  }
  endOfJob();
  ippDelete(response);
  for (int job : found) {
    if (CancelIfOurs(w, http, name, job, uuid, false, nullptr, &cut) == kCancelLater) return kSweepLater;
  }
  return found.empty() ? kSweepNothing : kSweepDone;
}

// A new connection to `server`, made under the interrupt's watch; null when
// none could be made (*error then says why: cut short, or unreachable).
http_t* Connect(SpoolerInterrupt* w, const std::string& server, SpoolerError* error) {
  http_t* http;
  bool cut;
  {
    WatchedCall call(w, nullptr);
    http = httpConnect2(server.c_str(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                        kConnectTimeoutMs, &w->cancelConnect);
    cut = call.cut(error);
  }
  if (cut) {
    if (http != nullptr) httpClose(http);
    return nullptr;
  }
  if (http == nullptr) SetUnreachable(error, server.c_str());
  return http;
}

// Cancels of held jobs that their server could not take when they were
// asked for, and the jobs of Create-Jobs left unanswered, sent again until
// the server answers (each server's apart, so one that is gone for good
// holds up no other). One thread for the process, started with the first
// such cancel and never stopped (its state is never freed, so it may
// outlive everything else at exit).
class Canceller {
 public:
  static Canceller& Get() {
    static Canceller* instance = new Canceller();
    return *instance;
  }

  // Job `job`, or with `job` 0 the job created with `uuid` whose number
  // never came back.
  void add(const std::string& server, const std::string& name, int job, const std::string& uuid) {
    std::lock_guard<std::mutex> g(_lock);
    if (!_started) {
      std::thread(&Canceller::run, this).detach();
      _started = true;
    }
    _pending.push_back(Pending{server, name, job, uuid});
    _wake.notify_one();
  }

 private:
  struct Pending {
    std::string server;
    std::string name;
    int job;
    std::string uuid;
    int emptyLooks = 0;  // answered sweeps that found nothing
  };

  Canceller() = default;

  void run() {
    std::chrono::milliseconds delay(0);
    std::unique_lock<std::mutex> g(_lock);
    for (;;) {
      if (_pending.empty()) {
        delay = std::chrono::milliseconds(0);
        _wake.wait(g);
        continue;
      }
      if (delay.count() > 0) _wake.wait_for(g, delay);
      std::deque<Pending> round;
      round.swap(_pending);
      g.unlock();
      std::deque<Pending> left;
      for (Pending& next : round) {
        if (!settle(next)) left.push_back(next);
      }
      g.lock();
      const bool allDone = left.empty();
      // Those added meanwhile come after the ones still left.
      left.insert(left.end(), _pending.begin(), _pending.end());
      _pending.swap(left);
      if (allDone) {
        delay = std::chrono::milliseconds(0);
      } else {
        delay = delay.count() == 0 ? kFirstCancelDelay : std::min(kLongestCancelDelay, delay * 2);
      }
    }
  }

  // One try on a connection of its own; true once the server has answered.
  // The number may be another job's by now (the server lost its jobs), so
  // a job is cancelled only once shown to be ours.
  bool settle(Pending& p) {
    http_t* http = Connect(&_interrupt, p.server, nullptr);
    if (http == nullptr) return false;
    Attach(&_interrupt, http);
    bool done = false;
    if (p.job > 0) {
      bool cut;
      done = CancelIfOurs(&_interrupt, http, p.name, p.job, p.uuid, true, nullptr, &cut) != kCancelLater;
    } else {
      switch (SweepJob(&_interrupt, http, p.name, p.uuid)) {
        case kSweepDone:
          done = true;
          break;
        case kSweepNothing:
          done = ++p.emptyLooks >= kSweepLooks;
          break;
        case kSweepLater:
          done = false;
          break;
      }
    }
    Attach(&_interrupt, nullptr);
    httpClose(http);
    return done;
  }

  std::mutex _lock;  // guards _pending and _started
  std::condition_variable _wake;
  std::deque<Pending> _pending;
  bool _started = false;
  // Only the no-progress guard uses it: it is never raised.
  SpoolerInterrupt _interrupt;
};

// Replaces the handle's connection with a new one. (httpReconnect2 keeps
// the state of a request cut short; libcups would then make the connection
// again by itself at the next request, on a socket the call under way does
// not know.)
bool Reconnect(SpoolerPrinter* p, SpoolerError* error) {
  if (FailIfRaised(p->interrupt, error)) return false;
  http_t* fresh = Connect(p->interrupt, p->server, error);
  if (fresh == nullptr) {
    p->connectionSpoilt = true;
    return false;
  }
  Attach(p->interrupt, nullptr);
  httpClose(p->http);
  p->http = fresh;
  Attach(p->interrupt, p->http);
  p->connectionSpoilt = false;
  return true;
}

// Whether a new request can go out on the handle's connection as it is:
// not after a request that did not end, an answer that said the server
// closes the connection, or once the connection was closed or cut (libcups
// would make it again by itself, within the request).
bool ConnectionReady(SpoolerPrinter* p) {
  if (p->connectionSpoilt || httpGetState(p->http) != HTTP_STATE_WAITING) return false;
  const char* connection = httpGetField(p->http, HTTP_FIELD_CONNECTION);
  if (connection != nullptr && strcasecmp(connection, "close") == 0) return false;
  // An idle connection has nothing to read; end of file or bytes left over
  // from a request cut short mean it cannot serve the next one.
  const int fd = httpGetFd(p->http);
  if (fd < 0) return false;
  char c;
  const ssize_t n = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Makes the connection again when a new request could not go out on it.
bool ReadyForRequest(SpoolerPrinter* p, SpoolerError* error) {
  return ConnectionReady(p) || Reconnect(p, error);
}

// Cancels the job of the handle; the handle is idle afterwards in any case.
// A cancel the server cannot take now (cut short, server gone) is left to
// the canceller: the job stays held until then.
bool CancelJob(SpoolerPrinter* p, SpoolerError* error) {
  const int job = p->jobId;
  p->state = SpoolerPrinter::kIdle;
  p->jobId = 0;
  if (job <= 0) return true;
  SpoolerError why;
  if (Raised(p->interrupt) || !ReadyForRequest(p, &why)) {
    Canceller::Get().add(p->server, p->name, job, p->jobUuid);
    return true;
  }
  bool cut;
  switch (CancelIfOurs(p->interrupt, p->http, p->name, job, p->jobUuid,
                       SocketOf(httpGetFd(p->http)) != p->jobSocket, error, &cut)) {
    case kCancelDone:
      return true;
    case kCancelLater:
      p->connectionSpoilt = true;
      Canceller::Get().add(p->server, p->name, job, p->jobUuid);
      return true;
    case kCancelRefused:
      break;
  }
  return false;
}

void FreeHandle(SpoolerPrinter* p) {
  Attach(p->interrupt, nullptr);
  if (p->ownInterrupt) SpoolerInterruptDelete(p->interrupt);
  delete p;
}

// Get-Printer-Attributes of the handle's printer. False with *error set when
// the printer cannot take jobs; *retry tells that the connection itself
// failed (a kept connection the server has closed meanwhile).
bool CheckPrinter(SpoolerPrinter* p, SpoolerError* error, bool* connectionFailed) {
  *connectionFailed = false;
  static const char* const kWanted[] = {"printer-name", "printer-is-accepting-jobs",
                                        "printer-state-message", "job-hold-until-default"};
  ipp_t* request = NewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, p->name, 0);
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(sizeof(kWanted) / sizeof(kWanted[0])), nullptr, kWanted);
  ipp_t* response;
  {
    WatchedCall call(p->interrupt, p->http);
    response = cupsDoRequest(p->http, request, "/");  // frees request
    if (call.cut(error)) {
      ippDelete(response);
      return false;
    }
  }
  ipp_status_t status = cupsLastError();
  if (response == nullptr || status > IPP_STATUS_OK_EVENTS_COMPLETE) {
    if (status <= IPP_STATUS_OK_EVENTS_COMPLETE) status = IPP_STATUS_ERROR_INTERNAL;
    *connectionFailed = status == IPP_STATUS_ERROR_INTERNAL;
    SetError(error, KindOf(status), status, ReasonText(p->http));
    if (status == IPP_STATUS_ERROR_NOT_FOUND && error) {
      error->text += " (printer \"" + p->name + "\")";
    }
    ippDelete(response);
    return false;
  }
  ipp_attribute_t* accepting =
      ippFindAttribute(response, "printer-is-accepting-jobs", IPP_TAG_BOOLEAN);
  if (accepting != nullptr && !ippGetBoolean(accepting, 0)) {
    std::string message = "printer \"" + p->name + "\" is not accepting jobs";
    ipp_attribute_t* stateMessage = ippFindAttribute(response, "printer-state-message", IPP_TAG_TEXT);
    const char* reason = stateMessage ? ippGetString(stateMessage, 0, nullptr) : nullptr;
    if (reason != nullptr && *reason != '\0') message += std::string(" (") + reason + ")";
    SetError(error, kSpoolerErrorNotAcceptingJobs, IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS, message);
    ippDelete(response);
    return false;
  }
  // Jobs are created held; the release gives them the queue's own hold back.
  p->holdDefault.clear();
  ipp_attribute_t* hold = ippFindAttribute(response, "job-hold-until-default", IPP_TAG_ZERO);
  const char* holdValue = hold != nullptr ? ippGetString(hold, 0, nullptr) : nullptr;
  if (holdValue != nullptr && std::strcmp(holdValue, "no-hold") != 0) {
    p->holdDefault = holdValue;
    p->holdDefaultTag = ippGetValueTag(hold);
  }
  ippDelete(response);
  return true;
}

}  // namespace

namespace {

// Create-Job, held, on the handle's own connection (cupsCreateJob would
// first look the printer up on the thread's default connection: a second
// request, on a connection no watchdog can cut). The job id, or 0 with
// cupsLastError set; the caller's watched call may have cut it short.
// *unanswered tells that the server may have made the job all the same.
int CreateJob(SpoolerPrinter* p, const std::string& title, const std::string& uuid, bool* unanswered) {
  ipp_t* request = NewRequest(IPP_OP_CREATE_JOB, p->name, 0);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, title.c_str());
  ippAddString(request, IPP_TAG_JOB, IPP_TAG_KEYWORD, "job-hold-until", nullptr, "indefinite");
  ippAddString(request, IPP_TAG_JOB, IPP_TAG_URI, "job-uuid", nullptr, uuid.c_str());
  ipp_t* response = cupsDoRequest(p->http, request, "/jobs/");  // frees request
  const ipp_status_t status = cupsLastError();
  int job = 0;
  if (response != nullptr && status <= IPP_STATUS_OK_EVENTS_COMPLETE) {
    ipp_attribute_t* id = ippFindAttribute(response, "job-id", IPP_TAG_INTEGER);
    if (id != nullptr) job = ippGetInteger(id, 0);
  }
  // libcups reports a connection lost while waiting for the answer as an
  // internal error; a refusal comes with the server's own status.
  *unanswered = job <= 0 && (status == IPP_STATUS_ERROR_INTERNAL || status <= IPP_STATUS_OK_EVENTS_COMPLETE);
  ippDelete(response);
  return job;
}

// One Create-Job, under the interrupt's watch, for a new job of the handle.
// The job id, or 0 with *error set (*cut: cut short; *status: libcups's
// status). A job the server may have made without the handle learning its
// number is left to the canceller, found by its uuid.
int TryCreateJob(SpoolerPrinter* p, const std::string& title, SpoolerError* error, bool* cut,
                 ipp_status_t* status) {
  const std::string uuid = NewJobUuid();
  bool unanswered = false;
  int job;
  {
    WatchedCall call(p->interrupt, p->http);
    job = CreateJob(p, title, uuid, &unanswered);
    *status = cupsLastError();
    *cut = call.cut(error);
  }
  if (*cut) {
    p->connectionSpoilt = true;
    Canceller::Get().add(p->server, p->name, job, uuid);
    return 0;
  }
  if (job <= 0) {
    SetLastCupsError(error, p->http);
    if (unanswered) Canceller::Get().add(p->server, p->name, 0, uuid);
    return 0;
  }
  p->jobUuid = uuid;
  p->jobSocket = SocketOf(httpGetFd(p->http));
  return job;
}

ipp_t* JobRequest(SpoolerPrinter* p, ipp_op_t operation) { return NewRequest(operation, p->name, p->jobId); }

// Whether the handle's job can still be reached by its number: over the
// connection it was created on, or once the server shows that the number
// is still that job's. Otherwise the handle is idle, *error says why and
// the job, if still held somewhere, is left to the canceller.
bool StillOurJob(SpoolerPrinter* p, SpoolerError* error) {
  if (SocketOf(httpGetFd(p->http)) == p->jobSocket) return true;
  bool cut;
  const JobIdentity_t identity = IdentifyJob(p->interrupt, p->http, p->name, p->jobId, p->jobUuid, &cut);
  if (identity == kJobIsOurs) {
    p->jobSocket = SocketOf(httpGetFd(p->http));
    return true;
  }
  const std::string job = "job " + std::to_string(p->jobId);
  if (identity == kJobIsGone) {
    p->state = SpoolerPrinter::kIdle;
    p->jobId = 0;
    SetError(error, kSpoolerErrorOther, IPP_STATUS_ERROR_NOT_FOUND,
             "the print server no longer has " + job + " (it was started again without it)");
    return false;
  }
  if (cut) {
    p->connectionSpoilt = true;
    SetError(error, kSpoolerErrorInterrupted, IPP_STATUS_ERROR_SERVICE_UNAVAILABLE,
             "the call to the print server was abandoned");
  } else {
    SetError(error, kSpoolerErrorServerUnreachable, IPP_STATUS_ERROR_SERVICE_UNAVAILABLE,
             "the print server did not say whether it still has " + job);
  }
  SpoolerError ignored;
  CancelJob(p, &ignored);
  return false;
}

// The job's state (IPP_JSTATE_*), or 0 when the server did not say.
int JobState(SpoolerPrinter* p) {
  ipp_t* request = JobRequest(p, IPP_OP_GET_JOB_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
               "job-state");
  ipp_t* response;
  {
    WatchedCall call(p->interrupt, p->http);
    response = cupsDoRequest(p->http, request, "/");  // frees request
    if (call.cut(nullptr)) p->connectionSpoilt = true;
  }
  ipp_attribute_t* state = ippFindAttribute(response, "job-state", IPP_TAG_ENUM);
  const int value = state != nullptr ? ippGetInteger(state, 0) : 0;
  ippDelete(response);
  return value;
}

// Lets the held job of the handle print: Release-Job, or the queue's own
// default hold put back. The point of no return of a job.
bool ReleaseJob(SpoolerPrinter* p, SpoolerError* error) {
  if (FailIfRaised(p->interrupt, error) || !ReadyForRequest(p, error)) {
    // Nothing was sent: the job is still held.
    SpoolerError ignored;
    CancelJob(p, &ignored);
    return false;
  }
  // Released by number only while the number is still the job's: another
  // job given the number by a server started again must not print early.
  if (!StillOurJob(p, error)) return false;
  ipp_t* request;
  if (p->holdDefault.empty()) {
    request = JobRequest(p, IPP_OP_RELEASE_JOB);
  } else {
    request = JobRequest(p, IPP_OP_SET_JOB_ATTRIBUTES);
    ippAddString(request, IPP_TAG_JOB, p->holdDefaultTag, "job-hold-until", nullptr,
                 p->holdDefault.c_str());
  }
  ipp_t* response;
  SpoolerError cutShort;
  bool cut;
  {
    WatchedCall call(p->interrupt, p->http);
    response = cupsDoRequest(p->http, request, "/jobs/");  // frees request
    cut = call.cut(&cutShort);
  }
  const ipp_status_t status = cupsLastError();
  ippDelete(response);
  if (!cut && response != nullptr && status <= IPP_STATUS_OK_EVENTS_COMPLETE) {
    p->state = SpoolerPrinter::kIdle;
    p->jobId = 0;
    return true;
  }
  const std::string job = "job " + std::to_string(p->jobId);
  if (!cut && status == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE) {
    // No connection could be made: the release was never sent.
    SetLastCupsError(error, p->http);
    p->connectionSpoilt = true;
    SpoolerError ignored;
    CancelJob(p, &ignored);
    return false;
  }
  if (cut || response == nullptr || status == IPP_STATUS_ERROR_INTERNAL) {
    p->connectionSpoilt = true;
    p->state = SpoolerPrinter::kIdle;
    p->jobId = 0;
    SetError(error, kSpoolerErrorOutcomeUnknown, IPP_STATUS_ERROR_SERVICE_UNAVAILABLE,
             "the print server did not answer the release of " + job + ", which may print: " +
                 (cut ? cutShort.text : ReasonText(p->http)));
    return false;
  }
  // Refused. A request libcups sent again after a lost connection is refused
  // when the first one got through, so the job itself tells.
  SetLastCupsError(error, p->http);
  switch (JobState(p)) {
    case IPP_JSTATE_PENDING:
    case IPP_JSTATE_PROCESSING:
    case IPP_JSTATE_STOPPED:
    case IPP_JSTATE_COMPLETED:
      ClearError(error);
      p->state = SpoolerPrinter::kIdle;
      p->jobId = 0;
      return true;
    case IPP_JSTATE_HELD: {
      SpoolerError ignored;
      CancelJob(p, &ignored);
      return false;
    }
    case IPP_JSTATE_CANCELED:
    case IPP_JSTATE_ABORTED:
      p->state = SpoolerPrinter::kIdle;
      p->jobId = 0;
      return false;
    default:
      p->state = SpoolerPrinter::kIdle;
      p->jobId = 0;
      SetError(error, kSpoolerErrorOutcomeUnknown, status,
               "the print server refused the release of " + job + " and then did not say its state");
      return false;
  }
}

}  // namespace

bool SpoolerOpenPrinter(const std::string& name, SpoolerAccess_t access, SpoolerPrinter** printer,
                        SpoolerError* error, SpoolerInterrupt* interrupt) {
  (void)access;  // CUPS has no per-open access rights
  ClearError(error);
  if (printer == nullptr) return OutOfOrder(error, "no place for the printer handle");
  *printer = nullptr;
  if (!IsPossiblePrinterName(name)) {
    SetError(error, kSpoolerErrorInvalidPrinterName, IPP_STATUS_ERROR_NOT_FOUND,
             "\"" + IppSafeTitle(name) + "\" cannot be the name of a printer");
    return false;
  }

  SpoolerPrinter* p = new SpoolerPrinter();
  p->name = name;
  p->server = cupsServer();
  p->interrupt = interrupt;
  if (p->interrupt == nullptr) {
    p->interrupt = SpoolerInterruptNew();
    p->ownInterrupt = true;
  }
  if (FailIfRaised(p->interrupt, error)) {
    FreeHandle(p);
    return false;
  }

  p->http = TakePooled(p->server);
  // One the server has closed meanwhile is no use.
  if (p->http != nullptr && !ConnectionReady(p)) {
    httpClose(p->http);
    p->http = nullptr;
  }
  const bool pooled = p->http != nullptr;
  if (p->http == nullptr) {
    p->http = Connect(p->interrupt, p->server, error);
    if (p->http == nullptr) {
      FreeHandle(p);
      return false;
    }
  }
  Attach(p->interrupt, p->http);

  bool connectionFailed = false;
  bool ok = CheckPrinter(p, error, &connectionFailed);
  // A kept connection may have been closed by the server while it waited.
  if (!ok && pooled && connectionFailed) {
    ClearError(error);
    ok = Reconnect(p, error) && CheckPrinter(p, error, &connectionFailed);
  }
  if (!ok) {
    Attach(p->interrupt, nullptr);
    httpClose(p->http);
    FreeHandle(p);
    return false;
  }
  *printer = p;
  return true;
}

bool SpoolerClosePrinter(SpoolerPrinter* printer, SpoolerError* error) {
  ClearError(error);
  if (printer == nullptr) return OutOfOrder(error, "no printer handle");
  bool ok = true;
  // A job not ended is withdrawn, one whose document was accepted included:
  // only EndDocument releases it.
  if (printer->state != SpoolerPrinter::kIdle) {
    if (printer->state == SpoolerPrinter::kSending || printer->state == SpoolerPrinter::kSendFailed)
      printer->connectionSpoilt = true;  // the document request is left unfinished
    ok = CancelJob(printer, error);
  }
  Attach(printer->interrupt, nullptr);
  if (ok && ConnectionReady(printer) && !Raised(printer->interrupt) &&
      printer->state == SpoolerPrinter::kIdle) {
    GiveBack(printer->http, printer->server);
  } else {
    httpClose(printer->http);
  }
  FreeHandle(printer);
  return ok;
}

bool SpoolerCheckPrinter(SpoolerPrinter* printer, SpoolerError* error) {
  ClearError(error);
  if (printer == nullptr) return OutOfOrder(error, "no printer handle");
  if (printer->state != SpoolerPrinter::kIdle)
    return OutOfOrder(error, "a job is under way on this printer handle");
  if (FailIfRaised(printer->interrupt, error)) return false;
  if (!ReadyForRequest(printer, error)) return false;
  bool connectionFailed = false;
  if (CheckPrinter(printer, error, &connectionFailed)) return true;
  if (error != nullptr && error->kind == kSpoolerErrorInterrupted) {
    printer->connectionSpoilt = true;
    return false;
  }
  if (!connectionFailed) return false;
  // The scheduler may have closed the idle connection, or be gone: a new
  // connection tells which.
  ClearError(error);
  if (!Reconnect(printer, error)) return false;
  if (CheckPrinter(printer, error, &connectionFailed)) return true;
  if (connectionFailed || (error != nullptr && error->kind == kSpoolerErrorInterrupted))
    printer->connectionSpoilt = true;
  return false;
}

bool SpoolerStartDocument(SpoolerPrinter* printer, const std::string& title, int* jobId,
                          SpoolerError* error) {
  ClearError(error);
  if (jobId) *jobId = 0;
  if (printer == nullptr) return OutOfOrder(error, "no printer handle");
  if (printer->state != SpoolerPrinter::kIdle)
    return OutOfOrder(error, "a job is already under way on this printer handle");
  printer->jobId = 0;
  if (FailIfRaised(printer->interrupt, error)) return false;
  if (!ReadyForRequest(printer, error)) return false;

  const std::string safeTitle = IppSafeTitle(title);
  bool cut;
  ipp_status_t status;
  int job = TryCreateJob(printer, safeTitle, error, &cut, &status);
  if (job <= 0) {
    // libcups reports a lost connection as an internal error. The scheduler
    // may have closed an idle connection or restarted since the printer was
    // opened: a new connection tells which, and is worth one more try.
    if (cut || (status != IPP_STATUS_ERROR_INTERNAL && status != IPP_STATUS_ERROR_SERVICE_UNAVAILABLE))
      return false;
    if (!Reconnect(printer, error)) return false;
    job = TryCreateJob(printer, safeTitle, error, &cut, &status);
    if (job <= 0) return false;
  }
  printer->jobId = job;
  printer->state = SpoolerPrinter::kJobCreated;
  if (jobId) *jobId = job;
  return true;
}

bool SpoolerStartPage(SpoolerPrinter* printer, SpoolerError* error) {
  ClearError(error);
  if (printer == nullptr) return OutOfOrder(error, "no printer handle");
  if (printer->state != SpoolerPrinter::kJobCreated)
    return OutOfOrder(error, "no job without document on this printer handle");
  if (FailIfRaised(printer->interrupt, error) || !ReadyForRequest(printer, error)) {
    printer->connectionSpoilt = true;
    printer->state = SpoolerPrinter::kDocumentFailed;
    return false;
  }
  // A document goes only to a job that is still ours.
  if (!StillOurJob(printer, error)) return false;
  http_status_t status = HTTP_STATUS_ERROR;
  bool cut = false;
  {
    WatchedCall call(printer->interrupt, printer->http);
    status = cupsStartDocument(printer->http, printer->name.c_str(), printer->jobId, nullptr,
                               CUPS_FORMAT_RAW, 1);
    cut = call.cut(error);
  }
  if (cut || status != HTTP_STATUS_CONTINUE) {
    if (!cut) SetLastCupsError(error, printer->http);
    printer->connectionSpoilt = true;
    printer->state = SpoolerPrinter::kDocumentFailed;
    return false;
  }
  printer->state = SpoolerPrinter::kSending;
  return true;
}

bool SpoolerWrite(SpoolerPrinter* printer, const void* data, size_t length, size_t* written,
                  SpoolerError* error) {
  ClearError(error);
  if (written) *written = 0;
  if (printer == nullptr) return OutOfOrder(error, "no printer handle");
  if (printer->state != SpoolerPrinter::kSending)
    return OutOfOrder(error, "no document is being sent on this printer handle");
  if (length == 0) return true;
  if (data == nullptr) return OutOfOrder(error, "no data");
  bool failed = FailIfRaised(printer->interrupt, error);
  if (!failed) {
    WatchedCall call(printer->interrupt, printer->http);
    const char* bytes = static_cast<const char*>(data);
    for (size_t done = 0; done < length && !failed;) {
      const size_t piece = std::min(kWritePiece, length - done);
      http_status_t status = cupsWriteRequestData(printer->http, bytes + done, piece);
      if (call.cut(error)) {
        failed = true;
      } else if (status != HTTP_STATUS_CONTINUE) {
        SetLastCupsError(error, printer->http);
        failed = true;
      } else {
        done += piece;
        call.progress();
      }
    }
  }
  if (failed) {
    printer->state = SpoolerPrinter::kSendFailed;
    printer->connectionSpoilt = true;
    return false;
  }
  if (written) *written = length;
  return true;
}

bool SpoolerEndPage(SpoolerPrinter* printer, SpoolerError* error) {
  ClearError(error);
  if (printer == nullptr) return OutOfOrder(error, "no printer handle");
  if (printer->state == SpoolerPrinter::kSendFailed) {
    // Completing the request would hand the scheduler a truncated document
    // to print. Cut the connection instead; EndDocument cancels the job.
    httpShutdown(printer->http);
    printer->connectionSpoilt = true;
    printer->state = SpoolerPrinter::kDocumentFailed;
    SetError(error, kSpoolerErrorOther, IPP_STATUS_ERROR_INTERNAL,
             "the document was not delivered whole and is discarded");
    return false;
  }
  if (printer->state != SpoolerPrinter::kSending)
    return OutOfOrder(error, "no document is being sent on this printer handle");
  ipp_status_t status = IPP_STATUS_ERROR_INTERNAL;
  bool cut = FailIfRaised(printer->interrupt, error);
  if (!cut) {
    WatchedCall call(printer->interrupt, printer->http);
    status = cupsFinishDocument(printer->http, printer->name.c_str());
    cut = call.cut(error);
  }
  if (cut || status > IPP_STATUS_OK_EVENTS_COMPLETE) {
    if (!cut) SetLastCupsError(error, printer->http);
    printer->connectionSpoilt = true;
    printer->state = SpoolerPrinter::kDocumentFailed;
    return false;
  }
  printer->state = SpoolerPrinter::kDocumentDone;
  return true;
}

bool SpoolerEndDocument(SpoolerPrinter* printer, SpoolerError* error) {
  ClearError(error);
  if (printer == nullptr) return OutOfOrder(error, "no printer handle");
  if (printer->state == SpoolerPrinter::kDocumentDone) return ReleaseJob(printer, error);
  // Any other job is withdrawn.
  return SpoolerAbortDocument(printer, error);
}

bool SpoolerAbortDocument(SpoolerPrinter* printer, SpoolerError* error) {
  ClearError(error);
  if (printer == nullptr) return OutOfOrder(error, "no printer handle");
  switch (printer->state) {
    case SpoolerPrinter::kIdle:
      return OutOfOrder(error, "no job is under way on this printer handle");
    case SpoolerPrinter::kSending:
    case SpoolerPrinter::kSendFailed:
      // The document request is left unfinished: the scheduler drops it.
      httpShutdown(printer->http);
      printer->connectionSpoilt = true;
      break;
    default:
      break;
  }
  return CancelJob(printer, error);
}

}  // namespace platform
