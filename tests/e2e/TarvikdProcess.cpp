/*
 * Runs a real tarvikd in a temporary directory of its own and gives tests the means to follow it.
 * Starting writes a configuration for a free port, launches the process and polls until the
 * service is ready; stopping or destroying ends the process. What the service does is seen through
 * two files, its console output and its log, which are read afresh at every check, so nearly all
 * waiting is WaitUntil around a search in one of them. The file and text helpers are shared with
 * the tests.
 */
#include "TarvikdProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <vector>

#include "QueryBuilder.h"
#include "ServerMessage.h"
#include "platform/Platform.h"

namespace tvke2e {

namespace {

// A variable that is set but empty counts as not set.
std::string FromEnvOr(const char* name, const char* fallback) {
  std::string v;
  if (platform::GetEnv(name, &v) && !v.empty()) return v;
  return fallback;
}

}  // namespace

std::string JoinPath(const std::string& dir, const std::string& name) {
  const char sep = platform::PathSeparator();
  // A trailing '/' is accepted as a separator on Windows too, so "C:/t/" and "log" give
  // "C:/t/log". The test for empty must come first because back() needs at least one character.
  return !dir.empty() && (dir.back() == sep || dir.back() == '/') ? dir + name : dir + sep + name;
}

bool OnWindows() { return platform::PathSeparator() == '\\'; }

std::string TextModeRead(const std::string& path) {
  const std::string raw = ReadFile(path);
  std::string text;
  text.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    // Only a CR directly before an LF is dropped: "a\r\r\nb" becomes "a\r\nb", and a lone CR
    // stays.
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    text += raw[i];
  }
  return text;
}

std::string TarvikdPath() { return FromEnvOr("TVK_TARVIKD", TVK_TARVIKD_PATH); }
std::string TarvikPath() { return FromEnvOr("TVK_TARVIK", TVK_TARVIK_PATH); }

// A file that is missing or cannot be opened reads as "", the same as an empty one. The polling
// functions rely on this while the log does not exist yet.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  return static_cast<bool>(f);
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::steady_clock::time_point end) {
  for (;;) {
    // The condition is asked before the clock, so it is tested at least once even when `end` has
    // already passed, and once more after the last sleep.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    platform::SleepMs(20);
  }
}

size_t CountOccurrences(const std::string& haystack, const std::string& needle) {
  // An empty needle is found at every position and the search would not advance, so the loop below
  // would never end. Matches do not overlap: "aa" occurs twice in "aaaa".
  if (needle.empty()) return 0;
  size_t n = 0;
  for (size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + needle.size()))
    ++n;
  return n;
}

std::string ConfigurationXml(unsigned short port, const std::string& workstationId, const std::string& devicesXml,
                             const std::string& rootAttributes) {
  // The values are pasted in without XML escaping. `rootAttributes` follows a closing quote
  // directly, so it has to begin with a space.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<configuration xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\n"
         "               xsi:noNamespaceSchemaLocation=\"tarvik_conf.xsd\"\n"
         "               tcp-port=\"" +
         std::to_string(port) + "\" workstationID=\"" + workstationId + "\"" + rootAttributes + ">\n" + devicesXml +
         "\n</configuration>\n";
}

TarvikdProcess::TarvikdProcess() : _port(0) {
  _dir = platform::MakeTempPath("tvk-e2e-", true);
  _logDir = JoinPath(_dir, "log");
  _configPath = JoinPath(_dir, "tarvik_conf.xml");
  // The grammar sits beside the configuration, as in an installed tree.
  WriteFile(JoinPath(_dir, "tarvik_conf.xsd"), ReadFile(TVK_SCHEMA_PATH));
}

TarvikdProcess::~TarvikdProcess() {
  // The process is ended and reaped before its directory is removed, so that it no longer writes
  // there.
  if (_process.isRunning()) {
    _process.kill();
    _process.wait(5000, nullptr);
  }
  std::string keep;
  if (!platform::GetEnv("TVK_KEEP_E2E_DIR", &keep) || keep.empty()) platform::RemoveTree(_dir);
}

std::string TarvikdProcess::output() const { return ReadFile(JoinPath(_dir, "tarvikd.out")); }

std::string TarvikdProcess::log() const { return ReadFile(logPath()); }

bool TarvikdProcess::kill() {
  if (!_process.kill()) return false;
  int code = 0;
  return _process.wait(5000, &code);
}

size_t TarvikdProcess::countInLog(const std::string& text) const { return CountOccurrences(log(), text); }

bool TarvikdProcess::waitForLog(const std::string& text, unsigned long timeoutMs, size_t count) const {
  // The whole log is counted, lines from before the call included. To wait for a new line, pass
  // the present count plus one.
  return WaitUntil([&] { return countInLog(text) >= count; },
                   std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs));
}

bool TarvikdProcess::start(const std::string& devicesXml, std::string* error, const platform::EnvironmentList& env,
                           const std::string& workstationId) {
  if (_dir.empty()) {
    *error = "no temporary directory";
    return false;
  }
  for (int attempt = 0; attempt < 5; ++attempt) {
    _port = platform::FreeLoopbackTcpPort();
    if (_port == 0) {
      *error = "no free TCP port";
      return false;
    }
    if (!WriteFile(_configPath, ConfigurationXml(_port, workstationId, devicesXml, _rootAttributes))) {
      *error = "cannot write " + _configPath;
      return false;
    }
    platform::EnvironmentList all = {{"TARVIK_LOG_DIR", _logDir},
                                     {"TARVIK_LOG_LEVEL", "DEBUG"},
                                     {"TARVIK_STATUS_SOCKET", statusSocket()}};
    all.insert(all.end(), env.begin(), env.end());
    // Emptied so that waitForStartLine cannot take the start line of an earlier run for this
    // one's.
    WriteFile(JoinPath(_dir, "tarvikd.out"), "");
    // taskset execs tarvikd: the child is still the service itself.
    const bool held = !_cpus.empty();
    std::vector<std::string> args = {"--config", _configPath};
    if (held) args.insert(args.begin(), {"-c", _cpus, TarvikdPath()});
    if (!_process.start(held ? "/usr/bin/taskset" : TarvikdPath(), args, all, "", JoinPath(_dir, "tarvikd.out"), error))
      return false;

    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool ended = false;
    while (std::chrono::steady_clock::now() < end) {
      // Looked at first in each round, so a service that dies at start is noticed at once and not
      // after the full 20 seconds.
      if (!_process.isRunning()) {
        ended = true;
        break;
      }
      // The port accepts before the service has reported its start: the
      // console line follows the bind, so wait for it too.
      TVK::Client probe;
      if (probe.connect("127.0.0.1", _port, 200) && waitForStartLine(end)) {
        // One line is expected per device. The space in "<device " keeps an element such as
        // <devices> out of the count. The result is ignored: a driver that is late does not make
        // the start fail.
        if (_waitForDeviceOpens) waitForLog("] Driver open ended", 10000, CountOccurrences(devicesXml, "<device "));
        if (_waitForPrinterOpens) waitForPrinterOpens(devicesXml);
        return true;
      }
      platform::SleepMs(20);
    }
    // Here the time ran out with the process still running. It is left so, and stop(), kill() or
    // the destructor ends it.
    if (!ended) {
      *error = "tarvikd did not accept connections on port " + std::to_string(_port) + " and print its start line in time: " + output();
      return false;
    }
    int code = -1;
    _process.wait(1000, &code);
    // Someone took the port between the probe and the bind: try another.
    // The failed attempt's lines would be counted twice by the tests.
    if (CountOccurrences(log(), "Can not open TCP port") > 0) {
      WriteFile(logPath(), "");
      continue;
    }
    *error = "tarvikd ended at start (exit " + std::to_string(code) + "): " + output() + "\nlog:\n" + log();
    return false;
  }
  *error = "no TCP port could be bound";
  return false;
}

bool TarvikdProcess::waitForStartLine(std::chrono::steady_clock::time_point end) const {
  return WaitUntil([&] { return output().find(": started with ") != std::string::npos; }, end);
}

void TarvikdProcess::waitForPrinterOpens(const std::string& devicesXml) const {
  // Printers open on their drivers' threads after the port opens; each open
  // ends in one status line. A printer that does not open in time is the
  // test's to notice.
  const size_t printers = CountOccurrences(devicesXml, "<spooler ");
  if (printers > 0) waitForLog("] Physical status has changed to ", 10000, printers);
}

int TarvikdProcess::stop(unsigned long timeoutMs) {
  // A process that has already ended is not signalled; its own exit code is returned, so a test
  // can also use this after the service stopped by itself.
  if (!_process.isRunning()) {
    int code = -1;
    _process.wait(0, &code);
    return code;
  }
  _process.terminate();
  int code = -1;
  if (_process.wait(timeoutMs, &code)) return code;
  _process.kill();
  _process.wait(5000, nullptr);
  return -1;
}

std::string TarvikdProcess::reloadWith(const std::string& configurationXml) {
  static const std::string kLine = ": Configuration reload";
  // Counted before the file is written and the signal sent, so that the line of this reload cannot
  // be among the old ones.
  const size_t before = CountOccurrences(output(), kLine);
  EXPECT_TRUE(WriteFile(_configPath, configurationXml));
  EXPECT_TRUE(requestReopen());
  std::string line;
  WaitUntil(
      [&] {
        // The line after the `before` ones already there.
        const std::string out = output();
        size_t at = std::string::npos;
        // With one earlier line, `before` is 1: the first pass finds the old line, the second
        // searches from just after it and leaves `at` on the new one. If either is missing, the
        // poll goes on.
        for (size_t n = 0, from = 0; n <= before; ++n, from = at + 1)
          if ((at = out.find(kLine, from)) == std::string::npos) return false;
        const size_t eol = out.find('\n', at);
        // The line may be only partly written; wait for its end.
        if (eol == std::string::npos) return false;
        // Skips the ": " that kLine begins with, so the result starts at "Configuration reload"
        // and stops before the line end.
        line = out.substr(at + 2, eol - at - 2);
        return true;
      },
      std::chrono::steady_clock::now() + std::chrono::seconds(15));
  EXPECT_FALSE(line.empty()) << "no reload line: " << output();
  return line;
}

bool Served(unsigned short port, const std::string& source, unsigned long timeoutMs, const std::string& address) {
  TVK::Client c;
  if (!c.connect(address, port, timeoutMs, source)) return false;
  TVK::ServerMessage m;
  // A reply in time is not enough: it must also be the device list, so another kind of reply
  // counts as not served.
  return c.request(*TVK::QueryBuilder::DeviceList(), &m, timeoutMs) == TVK::Client::kOk &&
         m.code() == TVK::kR_GetDeviceList;
}

std::unique_ptr<TVK::Client> TarvikdProcess::connect(const std::string& sourceAddress) const {
  std::unique_ptr<TVK::Client> c(new TVK::Client());
  if (!c->connect("127.0.0.1", _port, 5000, sourceAddress)) {
    // Records the failure without ending the test, so the caller has to check for null before
    // using the client.
    ADD_FAILURE() << "cannot connect to tarvikd on port " << _port
                  << (sourceAddress.empty() ? std::string() : " from " + sourceAddress) << ": " << c->lastError();
    return nullptr;
  }
  return c;
}

}  // namespace tvke2e
