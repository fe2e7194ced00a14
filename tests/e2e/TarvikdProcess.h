// The real tarvikd, run by an end-to-end test: a private directory with the
// configuration (on a free port of 127.0.0.1) and the log, start, readiness,
// stop by SIGTERM, and reading the log file.
#ifndef TVK_E2E_TARVIKDPROCESS_H
#define TVK_E2E_TARVIKDPROCESS_H

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "Client.h"
#include "platform/ChildProcess.h"

namespace tvke2e {

// `name` in `dir`, joined as the service joins paths ('/' here, '\' on
// Windows), so that a test's paths read as the service's own.
std::string JoinPath(const std::string& dir, const std::string& name);
// The service under test is the Windows build: paths joined with '\', files
// without POSIX modes, the service control manager in place of systemd.
bool OnWindows();
// A file as the service's text-mode reading gives it: CR LF read as LF (the
// log file has CR LF line ends on Windows).
std::string TextModeRead(const std::string& path);

// Paths of the programs under test: the environment variables TVK_TARVIKD and
// TVK_TARVIK when set, else the binaries of this build.
std::string TarvikdPath();
std::string TarvikPath();

// A whole configuration file: the root element with the port and workstation
// identifier (and `rootAttributes`, written as they are), the devices' XML
// inside.
std::string ConfigurationXml(unsigned short port, const std::string& workstationId, const std::string& devicesXml,
                             const std::string& rootAttributes = std::string());

class TarvikdProcess {
 public:
  TarvikdProcess();
  // Kills a server still running and removes the directory (unless the
  // environment variable TVK_KEEP_E2E_DIR is set).
  ~TarvikdProcess();

  // Writes the configuration and starts tarvikd with TARVIK_LOG_DIR and
  // TARVIK_LOG_LEVEL=DEBUG (plus `env`), then waits until its port accepts
  // connections and it has printed its start line. A port taken in between
  // is retried with another one.
  bool start(const std::string& devicesXml, std::string* error,
             const platform::EnvironmentList& env = platform::EnvironmentList(),
             const std::string& workstationId = "E2E-WS-01");
  // SIGTERM, then waits up to timeoutMs for the end. The exit code, or -1
  // when it had to be killed.
  int stop(unsigned long timeoutMs = 20000);
  // start() returns once the port accepts connections and (unless this is
  // turned off) every spooler printer of the configuration has ended its
  // first open, successfully or not.
  void setWaitForPrinterOpens(bool wait) { _waitForPrinterOpens = wait; }
  // The same for every device's driver open, which runs in the background
  // (the device reads DISCONNECTED until it has ended): on unless turned off.
  void setWaitForDeviceOpens(bool wait) { _waitForDeviceOpens = wait; }
  // Ends it at once (SIGKILL) and reaps it.
  bool kill();
  // Further attributes of the root element for the next start, such as
  // ` allowed-clients="127.0.0.20"`.
  void setRootAttributes(const std::string& attributes) { _rootAttributes = attributes; }
  // Holds the next start to these processors (a taskset list such as "9-11"),
  // for benchmarks; empty: wherever the system puts it.
  void setCpus(const std::string& cpus) { _cpus = cpus; }
  // SIGHUP: the service reopens its log file.
  bool requestReopen() { return _process.requestReopen(); }
  // Writes `configurationXml` as the configuration file and sends SIGHUP;
  // the console line of the reload it makes ("Configuration reload..."), or
  // "" (with a test failure) when none came.
  std::string reloadWith(const std::string& configurationXml);
  bool isRunning() { return _process.isRunning(); }
  int pid() const { return _process.pid(); }

  unsigned short port() const { return _port; }
  const std::string& dir() const { return _dir; }
  const std::string& configPath() const { return _configPath; }
  const std::string& logDir() const { return _logDir; }
  std::string logPath() const { return JoinPath(_logDir, "tarvik.log"); }
  // The status endpoint of this server (its own, not the system's).
  std::string statusSocket() const { return JoinPath(_dir, "status.sock"); }
  // What tarvikd wrote on its standard output and error.
  std::string output() const;

  // The log file as it is now.
  std::string log() const;
  // The log file as the service reads it to serve it (CR LF as LF).
  std::string logText() const { return TextModeRead(logPath()); }
  // Waits up to timeoutMs until the log holds `text` at least `count` times.
  bool waitForLog(const std::string& text, unsigned long timeoutMs = 10000, size_t count = 1) const;
  size_t countInLog(const std::string& text) const;

  // A client connected to the server, or null with a test failure recorded.
  std::unique_ptr<TVK::Client> connect(const std::string& sourceAddress = std::string()) const;

 private:
  platform::ChildProcess _process;
  std::string _dir;
  std::string _configPath;
  std::string _logDir;
  unsigned short _port;
  bool _waitForPrinterOpens = true;
  bool _waitForDeviceOpens = true;

  bool waitForStartLine(std::chrono::steady_clock::time_point end) const;
  void waitForPrinterOpens(const std::string& devicesXml) const;
  std::string _rootAttributes;
  std::string _cpus;
};

// One device-list round trip from `source` ("" for 127.0.0.1) to
// `address`:`port` within `timeoutMs` for the connection and as much for the
// reply.
bool Served(unsigned short port, const std::string& source, unsigned long timeoutMs,
            const std::string& address = "127.0.0.1");

size_t CountOccurrences(const std::string& haystack, const std::string& needle);
// Asks `done` every 20 ms until it holds (true) or `end` has passed (false).
bool WaitUntil(const std::function<bool()>& done, std::chrono::steady_clock::time_point end);
std::string ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const std::string& text);

}  // namespace tvke2e

#endif
