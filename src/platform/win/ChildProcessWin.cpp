// Win32 backend of ChildProcess.h: CreateProcess, with the stop and reopen
// requests sent as the named events the child's platform layer waits on
// (PlatformWin.cpp), or as Ctrl-Break to a child of another kind.
#include "../ChildProcess.h"

#include <windows.h>
#include <psapi.h>

#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include <cctype>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "../ChildProcessSpawn.h"
#include "../Platform.h"
#include "StopRequests.h"

namespace platform {

namespace {

const int kKilledExitCode = 128 + 9;  // as a child ended by SIGKILL reports

// The processes started and not yet reaped, by id. The header keeps only
// the id; the handle stays here so the id cannot be reused meanwhile, with
// the child's stop and reopen events (StopRequests.h), made here at the
// start so that a request sent before the child looks at them is kept.
struct Child {
  HANDLE process;
  HANDLE stop;
  HANDLE reopen;
};
std::mutex sChildrenLock;
std::map<int, Child> sChildren;

HANDLE ChildHandle(int pid) {
  std::lock_guard<std::mutex> hold(sChildrenLock);
  auto it = sChildren.find(pid);
  return it == sChildren.end() ? nullptr : it->second.process;
}

void ForgetChild(int pid) {
  std::lock_guard<std::mutex> hold(sChildrenLock);
  auto it = sChildren.find(pid);
  if (it == sChildren.end()) return;
  for (HANDLE h : {it->second.process, it->second.stop, it->second.reopen}) {
    if (h != nullptr) CloseHandle(h);
  }
  sChildren.erase(it);
}

bool SetChildEvent(int pid, bool stop) {
  std::lock_guard<std::mutex> hold(sChildrenLock);
  auto it = sChildren.find(pid);
  if (it == sChildren.end()) return false;
  HANDLE event = stop ? it->second.stop : it->second.reopen;
  return event != nullptr && SetEvent(event) != 0;
}

// One argument as CommandLineToArgvW and the C run-time read it back.
std::string Quote(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') out.append(backslashes * 2 + 1, '\\');
    else out.append(backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

struct NoCase {
  bool operator()(const std::string& a, const std::string& b) const {
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
      const int x = std::toupper(static_cast<unsigned char>(a[i])), y = std::toupper(static_cast<unsigned char>(b[i]));
      if (x != y) return x < y;
    }
    return a.size() < b.size();
  }
};

std::string EnvironmentBlock(const EnvironmentList& env) {
  std::map<std::string, std::string, NoCase> merged;
  char* strings = GetEnvironmentStringsA();
  for (const char* e = strings; e != nullptr && *e != '\0'; e += strlen(e) + 1) {
    // "=C:=C:\dir" entries keep the drives' current folders: their name
    // starts after the first character.
    const char* eq = strchr(e + 1, '=');
    if (eq == nullptr) continue;
    merged[std::string(e, static_cast<size_t>(eq - e))] = eq + 1;
  }
  if (strings != nullptr) FreeEnvironmentStringsA(strings);
  for (const auto& kv : env) merged[kv.first] = kv.second;
  std::string block;
  for (const auto& kv : merged) {
    block += kv.first + "=" + kv.second;
    block += '\0';
  }
  block += '\0';
  return block;
}

HANDLE OpenInheritable(const std::string& path, bool write) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  const std::string name = path.empty() ? "NUL" : path;
  HANDLE h = CreateFileA(name.c_str(), write ? FILE_APPEND_DATA : GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                         write ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  return h;
}

// Only the three redirection handles are inheritable, and no two starts run
// at once, so a child never inherits another child's files.
std::mutex sSpawnLock;

}  // namespace

int spawn::Start(const std::string& program, const std::vector<std::string>& args, const EnvironmentList& env,
                 const std::string& stdinFile, const std::string& stdoutFile, const std::string& stderrFile,
                 std::string* error) {
  std::string commandLine = Quote(program);
  for (const std::string& a : args) commandLine += " " + Quote(a);
  std::string block = EnvironmentBlock(env);

  std::lock_guard<std::mutex> hold(sSpawnLock);
  HANDLE in = OpenInheritable(stdinFile, false);
  HANDLE out = OpenInheritable(stdoutFile, true);
  HANDLE err = stderrFile == stdoutFile ? out : OpenInheritable(stderrFile, true);
  if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE || err == INVALID_HANDLE_VALUE) {
    if (error) *error = "cannot open the redirection files: " + LastErrorText();
    for (HANDLE h : {in, out}) {
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    if (err != out && err != INVALID_HANDLE_VALUE) CloseHandle(err);
    return -1;
  }
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi = {};
  // A process group of its own, so that a Ctrl-Break reaches the child alone.
  const BOOL started = CreateProcessA(program.c_str(), &commandLine[0], nullptr, nullptr, TRUE,
                                      CREATE_NEW_PROCESS_GROUP, &block[0], nullptr, &si, &pi);
  const int code = LastErrorCode();
  CloseHandle(in);
  CloseHandle(out);
  if (err != out) CloseHandle(err);
  if (!started) {
    if (error) *error = "cannot run " + program + ": " + ErrorText(code);
    return -1;
  }
  CloseHandle(pi.hThread);
  const std::string pid = std::to_string(pi.dwProcessId);
  Child child = {pi.hProcess, CreateEventA(nullptr, FALSE, FALSE, (kStopEventPrefix + pid).c_str()),
                 CreateEventA(nullptr, FALSE, FALSE, (kReopenEventPrefix + pid).c_str())};
  std::lock_guard<std::mutex> children(sChildrenLock);
  sChildren[static_cast<int>(pi.dwProcessId)] = child;
  return static_cast<int>(pi.dwProcessId);
}

spawn::WaitResult_t spawn::Wait(int pid, unsigned long timeoutMs, int* exitCode) {
  HANDLE h = ChildHandle(pid);
  if (h == nullptr) return kUnknown;
  const DWORD wait = timeoutMs >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(timeoutMs);
  if (WaitForSingleObject(h, wait) != WAIT_OBJECT_0) return kRunning;
  DWORD code = 0;
  GetExitCodeProcess(h, &code);
  *exitCode = static_cast<int>(code);
  ForgetChild(pid);
  return kEnded;
}

bool spawn::Kill(int pid) {
  HANDLE h = ChildHandle(pid);
  return h != nullptr && TerminateProcess(h, kKilledExitCode) != 0;
}

// The stop event serves programs of this project; a console program of
// another kind gets a Ctrl-Break too, where there is a console to send it.
bool ChildProcess::terminate() {
  if (!isRunning()) return false;
  const bool set = SetChildEvent(_pid, true);
  const bool broken = GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(_pid)) != 0;
  return set || broken;
}

bool ChildProcess::requestReopen() { return isRunning() && SetChildEvent(_pid, false); }

// Windows has no notification socket: a service reports to the service
// control manager instead (ServiceManager.h).
NotificationSocket::NotificationSocket() : _fd(-1) {}
NotificationSocket::~NotificationSocket() {}
bool NotificationSocket::open(const std::string&, std::string* error) {
  *error = "no notification socket on Windows (the service reports to the service control manager)";
  return false;
}
bool NotificationSocket::receive(unsigned long, std::string*) { return false; }

// A process ended by an exception it did not handle has that exception's
// NTSTATUS code (0xC0000005, an access violation) for its exit code; there
// are no signals.
bool SignalOfExitCode(int exitCode, int* signal, std::string* name) {
  const uint32_t code = static_cast<uint32_t>(exitCode);
  if ((code & 0xC0000000u) != 0xC0000000u) return false;
  if (signal != nullptr) *signal = exitCode;
  if (name != nullptr) {
    char text[32];
    snprintf(text, sizeof text, "exception 0x%08X", static_cast<unsigned>(code));
    *name = text;
  }
  return true;
}

long ResidentMemoryKb(int pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return -1;
  PROCESS_MEMORY_COUNTERS counters = {};
  const bool ok = GetProcessMemoryInfo(h, &counters, sizeof counters) != 0;
  CloseHandle(h);
  return ok ? static_cast<long>(counters.WorkingSetSize / 1024) : -1;
}

long PrivateDirtyKb(int pid) {
  // The nearest Windows has: the private bytes the process has committed.
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return -1;
  PROCESS_MEMORY_COUNTERS_EX counters = {};
  const bool ok = GetProcessMemoryInfo(h, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof counters) != 0;
  CloseHandle(h);
  return ok ? static_cast<long>(counters.PrivateUsage / 1024) : -1;
}

std::vector<std::string> MappedLibraries(int pid) {
  std::vector<std::string> libraries;
  HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return libraries;
  HMODULE modules[1024];
  DWORD needed = 0;
  if (EnumProcessModules(h, modules, sizeof modules, &needed)) {
    const DWORD n = needed / sizeof(HMODULE);
    // The first module is the program itself.
    for (DWORD i = 1; i < n && i < 1024; ++i) {
      char path[MAX_PATH];
      if (GetModuleFileNameExA(h, modules[i], path, sizeof path) > 0) libraries.push_back(path);
    }
  }
  CloseHandle(h);
  return libraries;
}

double ProcessCpuMs(int pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return -1;
  FILETIME created, exited, kernel, user;
  const bool ok = GetProcessTimes(h, &created, &exited, &kernel, &user) != 0;
  CloseHandle(h);
  if (!ok) return -1;
  const uint64_t k = (uint64_t(kernel.dwHighDateTime) << 32) | kernel.dwLowDateTime;
  const uint64_t u = (uint64_t(user.dwHighDateTime) << 32) | user.dwLowDateTime;
  return static_cast<double>(k + u) / 10000.0;
}

std::string MakeTempPath(const std::string& prefix, bool directory) {
  char base[MAX_PATH + 1];
  std::string dir;
  if (!GetEnv("TMPDIR", &dir) || dir.empty()) {
    const DWORD n = GetTempPathA(sizeof base, base);
    if (n == 0 || n > MAX_PATH) return std::string();
    dir.assign(base, n);
  }
  if (dir.back() != '\\' && dir.back() != '/') dir += '\\';
  static std::mutex counterLock;
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned n;
    {
      std::lock_guard<std::mutex> hold(counterLock);
      n = ++counter;
    }
    char suffix[32];
    snprintf(suffix, sizeof suffix, "%lu%04x%04x", GetCurrentProcessId(), n & 0xFFFF,
             static_cast<unsigned>(GetTickCount() * 2654435761u >> 16) & 0xFFFF);
    const std::string path = dir + prefix + suffix;
    if (directory) {
      if (CreateDirectoryA(path.c_str(), nullptr)) return path;
      if (GetLastError() != ERROR_ALREADY_EXISTS) return std::string();
    } else {
      HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        DeleteFileA(path.c_str());
        return path;
      }
      if (GetLastError() != ERROR_FILE_EXISTS) return std::string();
    }
  }
  return std::string();
}

void RemoveTree(const std::string& path) {
  if (path.empty()) return;
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  // A link (a junction, a symbolic link) is removed, never followed.
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    WIN32_FIND_DATAA entry;
    HANDLE find = FindFirstFileA((path + "\\*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        const std::string name = entry.cFileName;
        if (name != "." && name != "..") RemoveTree(path + "\\" + name);
      } while (FindNextFileA(find, &entry));
      FindClose(find);
    }
    RemoveDirectoryA(path.c_str());
    return;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    RemoveDirectoryA(path.c_str());
    return;
  }
  if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesA(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  DeleteFileA(path.c_str());
}

}  // namespace platform
