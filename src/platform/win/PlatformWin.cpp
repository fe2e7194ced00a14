// Win32 backend of Platform.h.
#include "../Platform.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <deque>
#include <string>

#include "StopRequests.h"

namespace platform {

namespace {

// The 32-bit clock reads (timeGetTime + offset) mod 2^32; timeGetTime wraps
// at 2^32 itself, so unsigned arithmetic carries the wrap through.
std::atomic<uint32_t>& ClockOffset() {
  static std::atomic<uint32_t> offset([] {
    char start[32];
    const DWORD n = GetEnvironmentVariableA("TVK_CLOCK_START", start, sizeof start);
    if (n == 0 || n >= sizeof start) return uint32_t(0);
    const uint32_t wanted = static_cast<uint32_t>(strtoull(start, nullptr, 0) & 0xFFFFFFFFu);
    return static_cast<uint32_t>(wanted - timeGetTime());
  }());
  return offset;
}

}  // namespace

uint32_t MillisecondClock() { return timeGetTime() + ClockOffset().load(std::memory_order_relaxed); }

void SetClockStart(uint32_t start) { ClockOffset().store(static_cast<uint32_t>(start - timeGetTime())); }

int64_t WallClockMs() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  // 100 ns units since 1601.
  const uint64_t ticks = (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return static_cast<int64_t>(ticks / 10000u) - 11644473600000LL;
}

bool LocalTime(int64_t seconds, struct tm* local) {
  const time_t t = static_cast<time_t>(seconds);
  return localtime_s(local, &t) == 0;
}

std::string ExecutablePath() {
  std::string path(MAX_PATH, '\0');
  for (;;) {
    const DWORD n = GetModuleFileNameA(nullptr, &path[0], static_cast<DWORD>(path.size()));
    if (n == 0) return std::string();
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    if (path.size() >= 32768) return std::string();
    path.resize(path.size() * 2);
  }
}

// The process environment is Win32's (what children inherit). The C run-time
// keeps a copy of its own for getenv; it is kept in step for the libraries
// that read it, except for empty values, which it cannot hold.
bool GetEnv(const char* name, std::string* value) {
  SetLastError(ERROR_SUCCESS);
  DWORD n = GetEnvironmentVariableA(name, nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
    if (value) value->clear();
    return true;
  }
  std::string text(n, '\0');
  n = GetEnvironmentVariableA(name, &text[0], n);
  text.resize(n);
  if (value) *value = text;
  return true;
}

void SetEnv(const char* name, const char* value) {
  SetEnvironmentVariableA(name, value);
  if (*value != '\0') _putenv_s(name, value);
}

void UnsetEnv(const char* name) {
  SetEnvironmentVariableA(name, nullptr);
  _putenv_s(name, "");
}

int ProcessId() { return static_cast<int>(GetCurrentProcessId()); }

// TerminateProcess, not ExitProcess: the latter still runs every library's
// detach code, which a thread left running could be inside of.
void EndProcessNow(int code) {
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
  _exit(code);
}

// ntdll's RtlDllShutdownInProgress: true from the moment ExitProcess has
// ended the other threads and unloads the libraries. Not in the SDK headers.
bool OtherThreadsEnded() {
  typedef BOOLEAN(WINAPI * ShutdownInProgress_t)();
  static const ShutdownInProgress_t inProgress = reinterpret_cast<ShutdownInProgress_t>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "RtlDllShutdownInProgress")));
  return inProgress != nullptr && inProgress() != 0;
}

void UseBinaryStandardStreams() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

char PathSeparator() { return '\\'; }

bool IsAccessible(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

MakeDirResult_t MakeDirectory(const std::string& path) {
  if (CreateDirectoryA(path.c_str(), nullptr)) return kMakeDirOk;
  const DWORD error = GetLastError();
  if (error == ERROR_ALREADY_EXISTS) return kMakeDirOk;
  if (error == ERROR_PATH_NOT_FOUND) return kMakeDirParentMissing;
  return kMakeDirFailed;
}

// Access follows the folder's access control list, as for every file the
// service makes on Windows.
bool WritePrivateFile(const std::string& path, const std::string& text) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  size_t done = 0;
  while (done < text.size()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(text.size() - done > 0x10000000 ? 0x10000000 : text.size() - done);
    if (!WriteFile(file, text.data() + done, chunk, &written, nullptr) || written == 0) break;
    done += written;
  }
  CloseHandle(file);
  return done == text.size();
}

void RestrictNewFilePermissions() {}

bool RestrictFilePermissions(const std::string& path) { return IsAccessible(path); }

void ReleaseFreeMemory() {
  _heapmin();
  HeapCompact(GetProcessHeap(), 0);
}

// Threads share the process heap already.
void UseOneHeap() {}

int LastErrorCode() { return static_cast<int>(GetLastError()); }

std::string ErrorText(int code) {
  char* text = nullptr;
  const DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<char*>(&text), 0,
      nullptr);
  if (n == 0 || text == nullptr) return "unknown error " + std::to_string(static_cast<unsigned long>(code));
  std::string result(text, n);
  LocalFree(text);
  // The system's texts end with a line break; the log line goes on.
  while (!result.empty() && (result.back() == '\n' || result.back() == '\r' || result.back() == ' ')) {
    result.pop_back();
  }
  return result;
}

std::string LastErrorText() { return ErrorText(LastErrorCode()); }

struct ThreadHandle {
  HANDLE thread;
  ThreadEntry_t entry;
  void* arg;
  bool joined;
};

namespace {
unsigned __stdcall ThreadMain(void* context) {
  ThreadHandle* h = static_cast<ThreadHandle*>(context);
  h->entry(h->arg);
  return 0;
}
}  // namespace

int StartThread(ThreadEntry_t entry, void* arg, ThreadHandle** handle) {
  ThreadHandle* h = new ThreadHandle();
  h->entry = entry;
  h->arg = arg;
  h->joined = false;
  // _beginthreadex rather than CreateThread: the C run-time sets up its
  // per-thread state for threads it starts.
  uintptr_t t = _beginthreadex(nullptr, 0, &ThreadMain, h, CREATE_SUSPENDED, nullptr);
  if (t == 0) {
    const int rc = errno != 0 ? errno : EAGAIN;
    delete h;
    *handle = nullptr;
    return rc;
  }
  h->thread = reinterpret_cast<HANDLE>(t);
  *handle = h;
  ResumeThread(h->thread);
  return 0;
}

int JoinThread(ThreadHandle* handle) {
  if (handle == nullptr) return ERROR_INVALID_HANDLE;
  if (handle->joined) return 0;
  if (WaitForSingleObject(handle->thread, INFINITE) != WAIT_OBJECT_0) return static_cast<int>(GetLastError());
  handle->joined = true;
  return 0;
}

// A thread released before it ends goes on; its handle struct must outlive
// it, so it is freed only once joined (a detached thread keeps it: a few
// bytes, as a detached pthread keeps its stack).
void ReleaseThread(ThreadHandle* handle) {
  if (handle == nullptr) return;
  CloseHandle(handle->thread);
  if (handle->joined) delete handle;
}

uint64_t CurrentThreadId() { return GetCurrentThreadId(); }

void SleepMs(unsigned long ms) { Sleep(static_cast<DWORD>(ms)); }

// Fiber-local storage: its callbacks run when a thread ends, before the
// libraries hear of it. A slot's value is an entry that also names the
// cleanup, since the callback gets the value alone.
struct ThreadSlot {
  DWORD index;
  void (*cleanup)(void*);
};

namespace {
struct SlotEntry {
  void (*cleanup)(void*);
  void* value;
};

void WINAPI EndOfThreadSlot(void* data) {
  SlotEntry* entry = static_cast<SlotEntry*>(data);
  if (entry == nullptr) return;
  if (entry->cleanup != nullptr && entry->value != nullptr) entry->cleanup(entry->value);
  delete entry;
}
}  // namespace

ThreadSlot* ThreadSlotNew(void (*cleanup)(void*)) {
  const DWORD index = FlsAlloc(&EndOfThreadSlot);
  if (index == FLS_OUT_OF_INDEXES) return nullptr;
  return new ThreadSlot{index, cleanup};
}

void* ThreadSlotGet(ThreadSlot* slot) {
  if (slot == nullptr) return nullptr;
  SlotEntry* entry = static_cast<SlotEntry*>(FlsGetValue(slot->index));
  return entry != nullptr ? entry->value : nullptr;
}

void ThreadSlotSet(ThreadSlot* slot, void* value) {
  if (slot == nullptr) return;
  SlotEntry* entry = static_cast<SlotEntry*>(FlsGetValue(slot->index));
  if (entry == nullptr) {
    entry = new SlotEntry{slot->cleanup, value};
    FlsSetValue(slot->index, entry);
  } else {
    entry->value = value;
  }
}

// ---- Stop requests ----------------------------------------------------------
// Console control events (Ctrl-C, Ctrl-Break, the console closing, log-off,
// shutdown), the service control manager's stop, and the two named events
// of StopRequests.h that ChildProcess::terminate and ::requestReopen set all
// arrive as requests in one queue that WaitStopSignal reads.

namespace {

const int kReopenSignal = 1;  // SIGHUP's number: IsReopenSignal's one

struct StopQueue {
  CRITICAL_SECTION lock;
  HANDLE wakeup;   // auto-reset: a request is queued
  HANDLE stop;     // named, set by another process: stop
  HANDLE reopen;   // named, set by another process: reopen the log
  HANDLE handled;  // manual-reset: the process is ending, a close handler may return
  std::deque<int> requests;
};

StopQueue* Queue() {
  static StopQueue* q = [] {
    StopQueue* s = new StopQueue();
    InitializeCriticalSection(&s->lock);
    s->wakeup = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    const std::string pid = std::to_string(GetCurrentProcessId());
    s->stop = CreateEventA(nullptr, FALSE, FALSE, (kStopEventPrefix + pid).c_str());
    s->reopen = CreateEventA(nullptr, FALSE, FALSE, (kReopenEventPrefix + pid).c_str());
    s->handled = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    return s;
  }();
  return q;
}

void SetHandled() { SetEvent(Queue()->handled); }

BOOL WINAPI ConsoleControl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
      RaiseStopRequest(SIGINT);
      return TRUE;
    case CTRL_BREAK_EVENT:
      RaiseStopRequest(SIGBREAK);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The system ends the process when this returns: give the service
      // the few seconds the system allows to stop in order.
      RaiseStopRequest(SIGTERM);
      WaitForSingleObject(Queue()->handled, 4500);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void RaiseStopRequest(int signal) {
  StopQueue* q = Queue();
  EnterCriticalSection(&q->lock);
  q->requests.push_back(signal);
  LeaveCriticalSection(&q->lock);
  SetEvent(q->wakeup);
}

void BlockSignalsOnThisThread() {}

void BlockStopSignals() {
  static bool installed = [] {
    Queue();
    atexit(SetHandled);
    return SetConsoleCtrlHandler(&ConsoleControl, TRUE) != 0;
  }();
  (void)installed;
}

int WaitStopSignal(unsigned long timeoutMs) {
  StopQueue* q = Queue();
  const HANDLE handles[] = {q->wakeup, q->stop, q->reopen};
  const DWORD end = GetTickCount() + static_cast<DWORD>(timeoutMs);
  for (;;) {
    EnterCriticalSection(&q->lock);
    if (!q->requests.empty()) {
      const int signal = q->requests.front();
      q->requests.pop_front();
      LeaveCriticalSection(&q->lock);
      return signal;
    }
    LeaveCriticalSection(&q->lock);
    const DWORD left = static_cast<DWORD>(end - GetTickCount());
    if (static_cast<int32_t>(left) <= 0 && timeoutMs != 0) return 0;
    const DWORD r = WaitForMultipleObjects(3, handles, FALSE, timeoutMs == 0 ? 0 : left);
    if (r == WAIT_OBJECT_0 + 1) return SIGTERM;
    if (r == WAIT_OBJECT_0 + 2) return kReopenSignal;
    if (r != WAIT_OBJECT_0) return 0;
  }
}

bool IsReopenSignal(int signal) { return signal == kReopenSignal; }

}  // namespace platform
