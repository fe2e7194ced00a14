// ChildProcess.h on top of the backends' spawn calls (ChildProcessSpawn.h):
// what does not depend on the system.
#include "ChildProcess.h"

#include <time.h>

#include <fstream>
#include <sstream>

#include "ChildProcessSpawn.h"
#include "Network.h"
#include "Platform.h"

namespace platform {

namespace {

bool ReadWholeFile(const std::string& path, std::string* text) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream s;
  s << f.rdbuf();
  *text = s.str();
  return true;
}

std::string InDirectory(const std::string& dir, const char* name) { return dir + PathSeparator() + name; }

}  // namespace

ChildProcess::ChildProcess() : _pid(-1), _ended(false), _exitCode(-1) {}

ChildProcess::~ChildProcess() {
  if (_pid > 0 && !_ended && spawn::Kill(_pid)) spawn::Wait(_pid, 10000, &_exitCode);
}

bool ChildProcess::start(const std::string& program, const std::vector<std::string>& args,
                         const EnvironmentList& env, const std::string& stdinFile, const std::string& outputFile,
                         std::string* error) {
  if (_pid > 0 && !_ended) {
    if (error) *error = "a child is already running";
    return false;
  }
  const int pid = spawn::Start(program, args, env, stdinFile, outputFile, outputFile, error);
  if (pid < 0) return false;
  _pid = pid;
  _ended = false;
  _exitCode = -1;
  return true;
}

bool ChildProcess::isRunning() {
  if (_pid <= 0 || _ended) return false;
  switch (spawn::Wait(_pid, 0, &_exitCode)) {
    case spawn::kEnded:
      _ended = true;
      return false;
    case spawn::kRunning:
      return true;
    default:
      return false;
  }
}

bool ChildProcess::kill() { return isRunning() && spawn::Kill(_pid); }

bool ChildProcess::wait(unsigned long timeoutMs, int* exitCode) {
  if (_pid <= 0) return false;
  if (!_ended && spawn::Wait(_pid, timeoutMs, &_exitCode) == spawn::kEnded) _ended = true;
  if (_ended && exitCode) *exitCode = _exitCode;
  return _ended;
}

bool RunProgram(const std::string& program, const std::vector<std::string>& args, const EnvironmentList& env,
                const std::string& stdinText, unsigned long timeoutMs, int* exitCode, std::string* out,
                std::string* err) {
  const std::string dir = MakeTempPath("tvk-run-", true);
  if (dir.empty()) return false;
  const std::string inPath = InDirectory(dir, "stdin"), outPath = InDirectory(dir, "stdout"),
                    errPath = InDirectory(dir, "stderr");
  {
    std::ofstream f(inPath, std::ios::binary);
    f << stdinText;
  }
  std::string error;
  const int pid = spawn::Start(program, args, env, inPath, outPath, errPath, &error);
  bool finished = false;
  if (pid > 0) {
    int code = -1;
    finished = spawn::Wait(pid, timeoutMs, &code) == spawn::kEnded;
    if (!finished && spawn::Kill(pid)) spawn::Wait(pid, 10000, &code);
    if (exitCode) *exitCode = code;
    if (out) ReadWholeFile(outPath, out);
    if (err) ReadWholeFile(errPath, err);
  } else if (err) {
    *err = error;
  }
  RemoveTree(dir);
  return finished;
}

unsigned short FreeLoopbackTcpPort() {
  // Below the ephemeral ranges (32768 and up on Linux, 49152 and up on
  // Windows): a port the system handed out would soon be handed out again as
  // the local port of some outgoing connection, and tests that open a
  // thousand connections took the servers' ports that way. Probed as the
  // service binds, so a port that passes here binds there too.
  thread_local unsigned int seed = static_cast<unsigned int>(ProcessId()) * 2654435761u ^
                                   static_cast<unsigned int>(time(nullptr)) ^
                                   static_cast<unsigned int>(reinterpret_cast<uintptr_t>(&seed) >> 4);
  for (int attempt = 0; attempt < 200; ++attempt) {
    seed = seed * 1103515245u + 12345u;
    const unsigned short port = static_cast<unsigned short>(20000 + (seed >> 8) % 12000);
    if (TcpPortAvailable(port, nullptr)) return port;
  }
  return 0;
}

}  // namespace platform
