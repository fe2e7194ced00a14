// POSIX backend of Platform.h.
#include "../Platform.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace platform {

namespace {

// Puts the system's clocks, environment, files, errors, threads and stop signals behind plain
// functions. The 32-bit clock adds a shared offset to a monotonic reading, so tests of its
// wraparound can choose where it starts. The error functions read errno and must be called right
// after the failing call, on the same thread. A thread handle lives from StartThread to
// ReleaseThread, and BlockStopSignals must come before WaitStopSignal and before other threads
// start.
uint64_t MonotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// The 32-bit clock reads (monotonic ms + offset) mod 2^32. The offset is only
// ever changed by SetClockStart, so an atomic is enough.
std::atomic<uint64_t>& ClockOffset() {
  // The environment variable is read once, at the first use of the offset; changing it later has
  // no effect.
  static std::atomic<uint64_t> offset([] {
    const char* start = getenv("TVK_CLOCK_START");
    if (start == nullptr || *start == '\0') return uint64_t(0);
    uint64_t wanted = strtoull(start, nullptr, 0) & 0xFFFFFFFFu;
    // With a wanted start of 4294967040 and a monotonic reading of 5000 the offset is 4294962040:
    // the clock reads 4294967040 now and wraps to 0 after 256 ms.
    return (wanted - MonotonicMs()) & 0xFFFFFFFFu;
  }());
  return offset;
}

}  // namespace

uint32_t MillisecondClock() {
  return static_cast<uint32_t>(MonotonicMs() + ClockOffset().load(std::memory_order_relaxed));
}

void SetClockStart(uint32_t start) {
  ClockOffset().store((uint64_t(start) - MonotonicMs()) & 0xFFFFFFFFu);
}

int64_t WallClockMs() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool LocalTime(int64_t seconds, struct tm* local) {
  const time_t t = static_cast<time_t>(seconds);
  return localtime_r(&t, local) != nullptr;
}

std::string ExecutablePath() {
  char buf[PATH_MAX];
  // readlink does not terminate the text, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return std::string();
  return std::string(buf, static_cast<size_t>(n));
}

bool GetEnv(const char* name, std::string* value) {
  const char* v = getenv(name);
  if (v == nullptr) return false;
  if (value) *value = v;
  return true;
}

void SetEnv(const char* name, const char* value) { setenv(name, value, 1); }
void UnsetEnv(const char* name) { unsetenv(name); }
int ProcessId() { return static_cast<int>(getpid()); }

void EndProcessNow(int code) { _exit(code); }

bool OtherThreadsEnded() { return false; }

void UseBinaryStandardStreams() {}

char PathSeparator() { return '/'; }

bool IsAccessible(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

MakeDirResult_t MakeDirectory(const std::string& path) {
  if (mkdir(path.c_str(), 0755) == 0) return kMakeDirOk;
  if (errno == EEXIST) return kMakeDirOk;
  // Only the last path component is created; this separate result lets a caller make the parent
  // and try again.
  if (errno == ENOENT) return kMakeDirParentMissing;
  return kMakeDirFailed;
}

bool WritePrivateFile(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) return false;
  // An existing file keeps its mode through O_CREAT; tighten it as well.
  fchmod(fd, 0640);
  const char* p = text.data();
  size_t left = text.size();
  // write may take fewer bytes than asked, so the loop goes on from where it stopped. On a failure
  // false is returned and the file holds just the part written.
  while (left > 0) {
    ssize_t w = write(fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    p += w;
    left -= static_cast<size_t>(w);
  }
  close(fd);
  return left == 0;
}

void RestrictNewFilePermissions() {
  // umask can only be read by setting it.
  mode_t previous = umask(027);
  umask(previous | 027);
}

bool RestrictFilePermissions(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  const mode_t wanted = st.st_mode & 07750 & ~mode_t(020);
  return wanted == (st.st_mode & 07777) || chmod(path.c_str(), wanted) == 0;
}

void ReleaseFreeMemory() { malloc_trim(0); }

// A thread takes its arena at its first allocation: set before the threads
// start, none makes one of its own.
void UseOneHeap() { mallopt(M_ARENA_MAX, 1); }

int LastErrorCode() { return errno; }

std::string ErrorText(int code) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(code, buf, sizeof(buf));
  return text ? std::string(text) : std::string("unknown error");
}

std::string LastErrorText() { return ErrorText(errno); }

struct ThreadHandle {
  pthread_t thread;
  bool joined;
};

int StartThread(ThreadEntry_t entry, void* arg, ThreadHandle** handle) {
  ThreadHandle* h = new ThreadHandle();
  h->joined = false;
  int rc = pthread_create(&h->thread, nullptr, entry, arg);
  if (rc != 0) {
    delete h;
    *handle = nullptr;
    // pthread_create returns its error code directly, so pass this value to ErrorText instead of
    // relying on errno.
    return rc;
  }
  *handle = h;
  return 0;
}

int JoinThread(ThreadHandle* handle) {
  if (handle == nullptr) return EINVAL;
  // Joining a pthread twice is undefined, so a repeated call is answered from the flag.
  if (handle->joined) return 0;
  int rc = pthread_join(handle->thread, nullptr);
  if (rc == 0) handle->joined = true;
  return rc;
}

void ReleaseThread(ThreadHandle* handle) {
  if (handle == nullptr) return;
  // A thread that was never joined is detached, so the system frees its resources when it ends.
  // The handle is invalid after this call either way.
  if (!handle->joined) pthread_detach(handle->thread);
  delete handle;
}

uint64_t CurrentThreadId() {
  // Every log line asks: one system call per thread, not per line.
  static thread_local uint64_t id = static_cast<uint64_t>(syscall(SYS_gettid));
  return id;
}

void SleepMs(unsigned long ms) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(ms / 1000);
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  // An interrupted nanosleep stores the remaining time in ts, so the next round sleeps only for
  // the rest.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

struct ThreadSlot {
  pthread_key_t key;
};

ThreadSlot* ThreadSlotNew(void (*cleanup)(void*)) {
  ThreadSlot* slot = new ThreadSlot();
  if (pthread_key_create(&slot->key, cleanup) != 0) {
    delete slot;
    return nullptr;
  }
  return slot;
}

void* ThreadSlotGet(ThreadSlot* slot) { return slot != nullptr ? pthread_getspecific(slot->key) : nullptr; }

void ThreadSlotSet(ThreadSlot* slot, void* value) {
  if (slot != nullptr) pthread_setspecific(slot->key, value);
}

namespace {
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}
}  // namespace

void BlockSignalsOnThisThread() {
  sigset_t set;
  sigfillset(&set);
  // Faults must still reach the thread that causes them.
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP}) sigdelset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// The mask belongs to the calling thread and is inherited by threads it creates afterwards, hence
// the call before they start.
void BlockStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitStopSignal(unsigned long timeoutMs) {
  sigset_t set = StopSignals();
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(timeoutMs / 1000);
  ts.tv_nsec = static_cast<long>(timeoutMs % 1000) * 1000000L;
  // Gives the signal number, or 0 on timeout or interruption. A timeout of 2500 ms becomes 2 s and
  // 500000000 ns.
  int sig = sigtimedwait(&set, nullptr, &ts);
  return sig > 0 ? sig : 0;
}

bool IsReopenSignal(int signal) { return signal == SIGHUP; }

}  // namespace platform
