// The narrow interface between Tarvik and the operating system. Everything that
// needs an OS header lives behind these declarations; posix/ holds the Linux
// backend. See README.md for the contract of each call.
#ifndef TVK_PLATFORM_PLATFORM_H
#define TVK_PLATFORM_PLATFORM_H

#include <cstdint>
#include <ctime>
#include <string>

#if defined(_WIN32)
#define TVK_PLATFORM_API __declspec(dllexport)
#else
#define TVK_PLATFORM_API __attribute__((visibility("default")))
#endif

namespace platform {

// ---- Clock ---------------------------------------------------------------
// Milliseconds from an arbitrary origin, monotonic, wrapping at 2^32.
TVK_PLATFORM_API uint32_t MillisecondClock();
// Makes the clock read `start` now and go on counting from there. Tests use it
// to run the wrap of the 32-bit counter against the real code. The environment
// variable TVK_CLOCK_START (decimal or 0x hex) does the same at process start.
TVK_PLATFORM_API void SetClockStart(uint32_t start);
// Wall-clock time in milliseconds since 1970, for log lines.
TVK_PLATFORM_API int64_t WallClockMs();
// The local calendar time of `seconds` since 1970 (localtime_r; localtime_s on
// Windows); false when it cannot be had.
TVK_PLATFORM_API bool LocalTime(int64_t seconds, struct tm* local);

// ---- Process -------------------------------------------------------------
// Full path of the running executable ("" if it cannot be found).
TVK_PLATFORM_API std::string ExecutablePath();
// Value of an environment variable; false when it is not set.
TVK_PLATFORM_API bool GetEnv(const char* name, std::string* value);
TVK_PLATFORM_API void SetEnv(const char* name, const char* value);
TVK_PLATFORM_API void UnsetEnv(const char* name);
TVK_PLATFORM_API int ProcessId();
// Ends the process at once with `code`: no exit handlers, no static
// destructors, other threads stopped where they are. For a host that had to
// leave a thread running in code it does not control.
[[noreturn]] TVK_PLATFORM_API void EndProcessNow(int code);

// True while the process ends with its other threads already gone: Windows
// ends every other thread in ExitProcess before it destroys the static
// objects of the libraries, so a destructor that waits for a thread of its
// own then waits forever. Always false on POSIX, where exit() runs the
// destructors with the other threads still running.
TVK_PLATFORM_API bool OtherThreadsEnded();

// Standard input, output and error carry bytes unchanged: Windows' C
// run-time would otherwise write "\n" as "\r\n" and read "\r\n" as "\n" and
// 0x1A as the end. For programs whose streams carry data (the client, the
// simulators) and whose console lines are read by programs. POSIX: nothing.
TVK_PLATFORM_API void UseBinaryStandardStreams();

// ---- Files and directories ----------------------------------------------
// The separator the backend joins paths with ('/' here, '\\' on Windows).
TVK_PLATFORM_API char PathSeparator();
TVK_PLATFORM_API bool IsAccessible(const std::string& path);
enum MakeDirResult_t { kMakeDirOk = 0, kMakeDirParentMissing = 1, kMakeDirFailed = 2 };
// Creates one directory level (mode 0755). An existing directory is kMakeDirOk.
TVK_PLATFORM_API MakeDirResult_t MakeDirectory(const std::string& path);
// Creates (truncating) a file readable by owner and group only and writes text.
TVK_PLATFORM_API bool WritePrivateFile(const std::string& path, const std::string& text);
// From now on, files this process creates are not writable by the group nor
// open to others (what was already asked stays: the mask only tightens).
TVK_PLATFORM_API void RestrictNewFilePermissions();
// Takes group write and every right of others off an existing file; false if
// it does not exist or cannot be changed.
TVK_PLATFORM_API bool RestrictFilePermissions(const std::string& path);

// Hands memory the process has freed back to the system where the allocator
// keeps it (after a burst of connections, say). Costs a walk of the heap:
// call it rarely.
TVK_PLATFORM_API void ReleaseFreeMemory();
// Has every thread allocate from the one heap. The allocator otherwise gives
// each new thread a heap of its own (up to eight per processor), and a
// service of a dozen mostly idle threads keeps the dirty pages of each. Call
// it before any thread starts.
TVK_PLATFORM_API void UseOneHeap();

// ---- Errors --------------------------------------------------------------
// The calling thread's last OS error code (errno / GetLastError) and its text.
TVK_PLATFORM_API int LastErrorCode();
TVK_PLATFORM_API std::string ErrorText(int code);
TVK_PLATFORM_API std::string LastErrorText();

// ---- Threads -------------------------------------------------------------
typedef void* (*ThreadEntry_t)(void*);
struct ThreadHandle;  // opaque, owned by the caller through StartThread/ReleaseThread
// Starts a thread running entry(arg). Returns 0 or the OS error code.
TVK_PLATFORM_API int StartThread(ThreadEntry_t entry, void* arg, ThreadHandle** handle);
// Waits for the thread to end. Returns 0 or the OS error code.
TVK_PLATFORM_API int JoinThread(ThreadHandle* handle);
TVK_PLATFORM_API void ReleaseThread(ThreadHandle* handle);
// A small number naming the calling thread in log lines.
TVK_PLATFORM_API uint64_t CurrentThreadId();
TVK_PLATFORM_API void SleepMs(unsigned long ms);

// One pointer per thread; when a thread that set one ends, `cleanup` gets it
// (the process's last thread excepted). For per-thread objects with a
// destructor: the Windows build's run-time (mingw-w64) runs the destructor
// of a thread_local object on storage it has already freed. Slots are never
// freed; make each once.
struct ThreadSlot;
TVK_PLATFORM_API ThreadSlot* ThreadSlotNew(void (*cleanup)(void*));
TVK_PLATFORM_API void* ThreadSlotGet(ThreadSlot* slot);
TVK_PLATFORM_API void ThreadSlotSet(ThreadSlot* slot, void* value);

// ---- Stop signals ----------------------------------------------------------
// Blocks the service stop signals (SIGINT, SIGTERM; console control events on
// Windows) and the reopen signal (SIGHUP; none on Windows) for the calling
// thread and every thread it starts afterwards, so that WaitStopSignal alone
// receives them. Call before starting any thread.
TVK_PLATFORM_API void BlockStopSignals();
// Blocks every asynchronous signal for the calling thread alone. Background
// threads that may start before the host blocks its stop signals (the log
// writer starts when the library loads) call it first, so that a stop signal
// never lands on them and takes its default action.
TVK_PLATFORM_API void BlockSignalsOnThisThread();
// Waits up to timeoutMs for a stop or reopen signal; returns its number, or 0
// on time-out.
TVK_PLATFORM_API int WaitStopSignal(unsigned long timeoutMs);
// True for the signal that asks a service to reopen its log file (SIGHUP),
// the usual request of log rotation; every other signal WaitStopSignal
// returns asks it to stop.
TVK_PLATFORM_API bool IsReopenSignal(int signal);

}  // namespace platform

#endif
