// Starting and stopping another program, for the tools and tests that drive the
// service binary from outside. See README.md ("Child processes").
#ifndef TVK_PLATFORM_CHILDPROCESS_H
#define TVK_PLATFORM_CHILDPROCESS_H

#include <string>
#include <utility>
#include <vector>

namespace platform {

typedef std::vector<std::pair<std::string, std::string> > EnvironmentList;

// One started program. The destructor kills and reaps a child still running,
// so a failing test never leaves a process behind.
class ChildProcess {
 public:
  ChildProcess();
  ~ChildProcess();

  // Starts `program` (a path, not searched in PATH) with `args` (argv[1..]).
  // `env` entries are set on top of this process's environment (an empty value
  // sets the variable to ""). The child's standard input is `stdinFile` (the
  // null device when empty); its standard output and error both go to
  // `outputFile` (appended; the null device when empty). False with a reason
  // in *error when the program could not be started.
  bool start(const std::string& program, const std::vector<std::string>& args, const EnvironmentList& env,
             const std::string& stdinFile, const std::string& outputFile, std::string* error);

  int pid() const { return _pid; }
  // True while the child has not ended (reaps it without blocking when it has).
  bool isRunning();
  // Asks the child to stop (SIGTERM) / ends it at once (SIGKILL).
  bool terminate();
  bool kill();
  // Asks the child to reopen its log file (SIGHUP).
  bool requestReopen();
  // Waits up to timeoutMs for the child to end. True when it has ended; then
  // *exitCode is its exit status, or 128 + the signal number when a signal
  // ended it.
  bool wait(unsigned long timeoutMs, int* exitCode);

 private:
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int _pid;
  bool _ended;
  int _exitCode;
};

// Runs a program to its end with standard input taken from `stdinText`,
// capturing standard output and standard error apart. The child is killed
// after timeoutMs. False when it could not be started or was killed.
bool RunProgram(const std::string& program, const std::vector<std::string>& args, const EnvironmentList& env,
                const std::string& stdinText, unsigned long timeoutMs, int* exitCode, std::string* out,
                std::string* err);

// For an exit code of wait() or RunProgram that says a signal ended the
// child (128 + its number): true, with the signal's number and name
// ("SIGABRT"). False for an ordinary exit code.
bool SignalOfExitCode(int exitCode, int* signal, std::string* name);

// The service manager's end of the notification socket (ServiceManager.h),
// for tests that run a service as its manager would: a datagram socket bound
// to a path, read with a time-out.
class NotificationSocket {
 public:
  NotificationSocket();
  ~NotificationSocket();
  // Binds a new socket at `path` (an existing file there is replaced).
  bool open(const std::string& path, std::string* error);
  // The next notification, or false when none came within timeoutMs.
  bool receive(unsigned long timeoutMs, std::string* message);

 private:
  NotificationSocket(const NotificationSocket&) = delete;
  NotificationSocket& operator=(const NotificationSocket&) = delete;
  int _fd;
  std::string _path;
};

// Resident memory of a process in KiB (VmRSS), -1 when it cannot be read.
long ResidentMemoryKb(int pid);
// The processor time (user + system) a process has used so far, in ms; -1 when unknown.
double ProcessCpuMs(int pid);
// The memory only this process has written (private dirty pages, KiB): its
// heap, stacks, data and the pages of its libraries it changed; -1 when
// unknown.
long PrivateDirtyKb(int pid);
// The shared libraries a process has mapped (full paths), each once, in the
// order of their first mapping.
std::vector<std::string> MappedLibraries(int pid);

// A TCP port on 127.0.0.1 that was free a moment ago (bound and released), 0
// when none could be had. Another program may take it in between; callers
// that start a server on it retry with a new one when the bind fails.
unsigned short FreeLoopbackTcpPort();

// A file or directory name that does not exist yet, under the system's
// temporary directory; created as a directory when `directory`.
std::string MakeTempPath(const std::string& prefix, bool directory);
// Removes a directory tree (best effort).
void RemoveTree(const std::string& path);

}  // namespace platform

#endif
