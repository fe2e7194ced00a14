// POSIX backend of ChildProcess.h: fork and execve, waitpid, signals.
#include "../ChildProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <poll.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "../ChildProcessSpawn.h"

// Starts programs with redirected standard streams, waits for them and signals them, receives
// datagrams on a Unix socket, and reads a process's memory, processor time and libraries.
// spawn::Start returns the pid the other calls take; once spawn::Wait has returned kEnded the
// child is reaped and its pid may be given to another process. An end by signal is folded into the
// exit code, which SignalOfExitCode takes apart again.
extern char** environ;

namespace platform {

namespace {

// Monotonic, so that setting the system clock neither shortens nor stretches a wait.
uint64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Follows the shell's convention: a child killed by SIGKILL (9) yields 137. A program that itself
// exits with 137 can't be told apart from it.
int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

// Everything the child needs is prepared before fork: after it, only
// async-signal-safe calls are made.
int spawn::Start(const std::string& program, const std::vector<std::string>& args, const EnvironmentList& env,
                 const std::string& stdinFile, const std::string& stdoutFile, const std::string& stderrFile,
                 std::string* error) {
  // argv and envp hold pointers into the strings of argStore and envStore, so neither store may
  // change once its pointers are taken. Both arrays end with the null pointer execve requires.
  std::vector<std::string> argStore;
  argStore.push_back(program);
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argStore) argv.push_back(&a[0]);
  argv.push_back(nullptr);

  // Going through a map leaves one entry for each name, with the caller's value replacing an
  // inherited one.
  std::map<std::string, std::string> merged;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const char* eq = strchr(*e, '=');
    if (eq == nullptr) continue;
    merged[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
  }
  for (const auto& kv : env) merged[kv.first] = kv.second;
  std::vector<std::string> envStore;
  for (const auto& kv : merged) envStore.push_back(kv.first + "=" + kv.second);
  std::vector<char*> envp;
  for (std::string& e : envStore) envp.push_back(&e[0]);
  envp.push_back(nullptr);

  const std::string in = stdinFile.empty() ? "/dev/null" : stdinFile;
  const std::string out = stdoutFile.empty() ? "/dev/null" : stdoutFile;
  const std::string err = stderrFile.empty() ? "/dev/null" : stderrFile;
  int inFd = open(in.c_str(), O_RDONLY | O_CLOEXEC);
  // Appending keeps what earlier runs wrote to the same file.
  int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // When both streams name the same path, one open file serves both, and errFd stays -1 to mark
  // that. This includes the case where both names are empty and become /dev/null.
  int errFd = err == out ? -1 : open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (inFd < 0 || outFd < 0 || (err != out && errFd < 0)) {
    if (error) *error = std::string("cannot open the redirection files: ") + strerror(errno);
    if (inFd >= 0) close(inFd);
    if (outFd >= 0) close(outFd);
    if (errFd >= 0) close(errFd);
    return -1;
  }
  // The exec failure travels back through a close-on-exec pipe: EOF means
  // the program runs.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    if (error) *error = std::string("pipe: ") + strerror(errno);
    close(inFd);
    close(outFd);
    if (errFd >= 0) close(errFd);
    return -1;
  }

  pid_t pid = fork();
  if (pid == 0) {
    // The parent may block stop signals for its own threads; the child
    // starts with the defaults.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // execve resets caught signals to their defaults but leaves ignored ones ignored, so a SIGPIPE
    // the parent ignores would stay ignored in the program.
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    dup2(inFd, 0);
    dup2(outFd, 1);
    dup2(errFd >= 0 ? errFd : outFd, 2);
    // Returns only on failure. It doesn't search PATH, so program must be a path.
    execve(program.c_str(), argv.data(), envp.data());
    int e = errno;
    ssize_t ignored = write(report[1], &e, sizeof(e));
    (void)ignored;
    // Unlike exit, _exit neither runs the parent's exit handlers nor flushes the copies of its
    // stdio buffers a second time.
    _exit(127);
  }
  // Saved because the close calls below may overwrite errno.
  int forkErrno = errno;
  // The parent's own write end must go before the read: while it is open, the pipe never reports
  // EOF and the read would hang.
  close(report[1]);
  close(inFd);
  close(outFd);
  if (errFd >= 0) close(errFd);
  if (pid < 0) {
    close(report[0]);
    if (error) *error = std::string("fork: ") + strerror(forkErrno);
    return -1;
  }
  int childErrno = 0;
  ssize_t n;
  // Waits until the child has either become the program or reported why it couldn't.
  do {
    n = read(report[0], &childErrno, sizeof(childErrno));
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  // A whole int means execve failed. The child is reaped here, since the caller gets no pid to
  // wait for.
  if (n == static_cast<ssize_t>(sizeof(childErrno))) {
    int status;
    waitpid(pid, &status, 0);
    if (error) *error = "cannot run " + program + ": " + strerror(childErrno);
    return -1;
  }
  return pid;
}

spawn::WaitResult_t spawn::Wait(int pid, unsigned long timeoutMs, int* exitCode) {
  // The child is checked before the clock, so a timeout of 0 makes one check without sleeping.
  // waitpid has no timeout of its own, hence the polling every 5 ms.
  const uint64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      *exitCode = ExitCodeOf(status);
      return kEnded;
    }
    // Typically ECHILD: the pid is no child of this process or was reaped already.
    if (r < 0 && errno != EINTR) return kUnknown;
    if (NowMs() >= deadline) return kRunning;
    usleep(5000);
  }
}

// The killed child remains a zombie until spawn::Wait collects it.
bool spawn::Kill(int pid) { return ::kill(pid, SIGKILL) == 0; }

// isRunning() is asked first because the pid of a reaped child may belong to another process.
bool ChildProcess::terminate() { return isRunning() && ::kill(_pid, SIGTERM) == 0; }
bool ChildProcess::requestReopen() { return isRunning() && ::kill(_pid, SIGHUP) == 0; }

NotificationSocket::NotificationSocket() : _fd(-1) {}

NotificationSocket::~NotificationSocket() {
  if (_fd >= 0) close(_fd);
  // _path is set only after a successful bind, so a failed open leaves nothing to remove here.
  if (!_path.empty()) unlink(_path.c_str());
}

bool NotificationSocket::open(const std::string& path, std::string* error) {
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // The path must leave room for a final zero byte, which the memset above supplies.
  if (path.size() >= sizeof address.sun_path) {
    *error = "socket path too long: " + path;
    return false;
  }
  memcpy(address.sun_path, path.data(), path.size());
  // bind fails on a path that exists, even if its socket is long dead.
  unlink(path.c_str());
  _fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (_fd < 0 || bind(_fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
    *error = "cannot bind " + path + ": " + strerror(errno);
    return false;
  }
  _path = path;
  return true;
}

bool NotificationSocket::receive(unsigned long timeoutMs, std::string* message) {
  struct pollfd p = {_fd, POLLIN, 0};
  if (_fd < 0 || poll(&p, 1, static_cast<int>(timeoutMs)) <= 0) return false;
  char buffer[4096];
  // One call takes one datagram; whatever exceeds the buffer is dropped by the kernel. An empty
  // datagram gives true with an empty message.
  ssize_t n = recv(_fd, buffer, sizeof buffer, 0);
  if (n < 0) return false;
  message->assign(buffer, static_cast<size_t>(n));
  return true;
}

bool SignalOfExitCode(int exitCode, int* signal, std::string* name) {
  // The reverse of ExitCodeOf: 137 gives 9 and "SIGKILL". 128 itself stands for no signal.
  if (exitCode <= 128 || exitCode >= 128 + NSIG) return false;
  const int number = exitCode - 128;
  if (signal != nullptr) *signal = number;
  if (name != nullptr) {
    // The abbreviation comes without its "SIG" prefix, and is null for numbers without one, such
    // as the real-time signals.
    const char* abbreviation = sigabbrev_np(number);
    *name = abbreviation != nullptr ? std::string("SIG") + abbreviation : "signal " + std::to_string(number);
  }
  return true;
}

namespace {

// The number after `field` (such as "VmRSS:") on its line of a /proc file, -1
// when there is none.
long ProcField(int pid, const char* file, const std::string& field) {
  // If the process is gone the file doesn't open, the loop never runs and the result is -1. strtol
  // skips the blanks before the number and stops at the unit, so "VmRSS:   5120 kB" gives 5120.
  std::ifstream f("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(f, line)) {
    if (line.compare(0, field.size(), field) == 0) return strtol(line.c_str() + field.size(), nullptr, 10);
  }
  return -1;
}

}  // namespace

long ResidentMemoryKb(int pid) { return ProcField(pid, "status", "VmRSS:"); }

double ProcessCpuMs(int pid) {
  // The process's own processor clock counts in nanoseconds, threads that
  // have ended included; /proc's figures only in clock ticks (10 ms), too
  // coarse for a benchmark's short runs.
  clockid_t clock;
  struct timespec ts;
  if (clock_getcpuclockid(static_cast<pid_t>(pid), &clock) == 0 && clock_gettime(clock, &ts) == 0)
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(f, stat)) return -1;
  // The command name may hold blanks and parentheses: count fields after its last ')'.
  size_t at = stat.rfind(')');
  if (at == std::string::npos) return -1;
  std::istringstream rest(stat.substr(at + 1));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // The first word after the ')' is field 3, the state, so the count starts there; fields 14 and
  // 15 are the user and system time in ticks.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = strtoull(field.c_str(), nullptr, 10);
  }
  const long ticks = sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return -1;
  // At 100 ticks a second, 250 ticks make 2500 ms.
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(ticks);
}

long PrivateDirtyKb(int pid) { return ProcField(pid, "smaps_rollup", "Private_Dirty:"); }

std::vector<std::string> MappedLibraries(int pid) {
  std::vector<std::string> libraries;
  std::ifstream f("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(f, line)) {
    const size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string path = line.substr(slash);
    if (path.find(".so") == std::string::npos) continue;
    // A library is usually mapped in several segments, each with a line of its own; it is listed
    // once.
    if (std::find(libraries.begin(), libraries.end(), path) == libraries.end()) libraries.push_back(path);
  }
  return libraries;
}

// A directory exists on return, but for a file only the name is handed back, as the file made to
// find it is removed again. An empty string means failure.
std::string MakeTempPath(const std::string& prefix, bool directory) {
  const char* base = getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
  // mkdtemp and mkstemp write the chosen name over the X's, so they need a writable,
  // zero-terminated buffer.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (directory) {
    if (mkdtemp(buf.data()) == nullptr) return std::string();
    return std::string(buf.data());
  }
  int fd = mkstemp(buf.data());
  if (fd < 0) return std::string();
  close(fd);
  unlink(buf.data());
  return std::string(buf.data());
}

namespace {
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }
}  // namespace

void RemoveTree(const std::string& path) {
  if (path.empty()) return;
  // FTW_DEPTH visits a directory after its contents, as remove fails on one that isn't empty.
  // FTW_PHYS removes a symbolic link itself instead of following it out of the tree.
  nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace platform
