// tarvikd as an operator and a service manager see it: the console line on
// start and on each failure with its exit code, SIGHUP for log rotation, and
// the readiness, stopping and watchdog notifications.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "Client.h"
#include "TarvikdProcess.h"
#include "platform/ChildProcess.h"
#include "platform/Platform.h"
#include "platform/ServiceManager.h"

namespace tvke2e {
namespace {

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

Outcome RunTarvikd(const std::vector<std::string>& args, const platform::EnvironmentList& env) {
  Outcome r;
  EXPECT_TRUE(platform::RunProgram(TarvikdPath(), args, env, "", 30000, &r.code, &r.out, &r.err))
      << "tarvikd did not end";
  return r;
}

// A private directory with the grammar, as TarvikdProcess makes it.
class Scratch {
 public:
  Scratch() : _dir(platform::MakeTempPath("tvk-host-", true)) {
    WriteFile(JoinPath(_dir, "tarvik_conf.xsd"), ReadFile(TVK_SCHEMA_PATH));
  }
  ~Scratch() { platform::RemoveTree(_dir); }
  std::string write(const std::string& name, const std::string& text) const {
    WriteFile(JoinPath(_dir, name), text);
    return JoinPath(_dir, name);
  }
  const std::string& dir() const { return _dir; }

 private:
  std::string _dir;
};

TEST(ServiceHost, StartLineNamesVersionFileAddressDevicesAndLog) {
  TarvikdProcess server;
  std::string error;
  ASSERT_TRUE(server.start("<device type=\"BGR\" index=\"1\"><parallel-port name=\"LPT1\"/></device>", &error))
      << error;
  // Run by root (as CI runs it), a build tree's tarvikd says so, once.
  const bool root = platform::RunningAsSuperUser();
  const std::string expected = "tarvikd 3-3-1: started with " + server.configPath() + ", listening on 0.0.0.0:" +
                               std::to_string(server.port()) + ", 1 device(s), log " + server.logPath() +
                               (root ? "; running as root: the files it makes belong to root" : "") + "\n";
  EXPECT_EQ(0u, server.output().find(expected)) << server.output();
  EXPECT_EQ(root ? 1u : 0u, CountOccurrences(server.output(), "running as root")) << server.output();
  EXPECT_EQ(0, server.stop());
  EXPECT_NE(std::string::npos, server.output().find("tarvikd 3-3-1: stopped\n")) << server.output();
}

TEST(ServiceHost, EachStartFailureHasItsLineAndExitCode) {
  Scratch scratch;
  const unsigned short port = platform::FreeLoopbackTcpPort();
  const std::string good = scratch.write("good.xml", ConfigurationXml(port, "WS", ""));
  const std::string broken = scratch.write(
      "broken.xml", ConfigurationXml(port, "WS", "<device type=\"BGR\" index=\"1\">\n<settings sharable=\"x\"\n"
                                                 "  bogus=\"1\"/></device>"));
  const std::string portZero = scratch.write("zero.xml", ConfigurationXml(0, "WS", ""));
  const std::string logDir = JoinPath(scratch.dir(), "log");
  const std::string logFile = JoinPath(logDir, "tarvik.log");
  // A directory below a plain file can never be made, even by root.
  const std::string blocked = JoinPath(scratch.write("plain-file", ""), "log");

  // Something else holds the TCP port.
  TarvikdProcess holder;
  std::string error;
  ASSERT_TRUE(holder.start("", &error)) << error;
  const std::string taken = scratch.write("taken.xml", ConfigurationXml(holder.port(), "WS", ""));

  struct Case {
    const char* what;
    std::string file;
    std::string logDir;
    int code;
    std::vector<std::string> wanted;
  } cases[] = {
      {"refused file", broken, logDir, 3,
       {"cannot start: configuration refused (" + broken + "): Configuration file (Ln=7,col=", "bogus",
        "; log " + logFile + "\n"}},
      {"missing file", JoinPath(scratch.dir(), "none.xml"), logDir, 3,
       {"configuration refused", "does not exit!", "; log " + logFile}},
      {"port zero", portZero, logDir, 3, {"configuration refused", "tcp-port", "1 to 65535"}},
      {"port in use", taken, logDir, 4,
       {"cannot start: TCP port not available (" + taken + "): Can not open TCP port " +
            std::to_string(holder.port()),
        "; log " + logFile}},
      {"log not writable", good, blocked, 5,
       {"cannot start: the log file " + JoinPath(blocked, "tarvik.log") + " cannot be written"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome r = RunTarvikd({"--config", c.file}, {{"TARVIK_LOG_DIR", c.logDir}});
    EXPECT_EQ(c.code, r.code) << r.err;
    EXPECT_EQ(1, CountOccurrences(r.err, "\n")) << "one line:\n" << r.err;
    EXPECT_EQ(0u, r.err.find("tarvikd 3-3-1: cannot start: ")) << r.err;
    for (const std::string& w : c.wanted) EXPECT_NE(std::string::npos, r.err.find(w)) << w << "\n" << r.err;
  }
  EXPECT_EQ(0, holder.stop());

  Outcome usage = RunTarvikd({"--frobnicate"}, {});
  EXPECT_EQ(2, usage.code);
  for (const char* flag : {"--version", "-V"}) {
    Outcome v = RunTarvikd({flag}, {});
    EXPECT_EQ(0, v.code);
    EXPECT_EQ("tarvikd 3-3-1\n", v.out);
  }
}

// A tarvikd whose service library is not where it looks (a broken install)
// says so on one line and ends with code 6.
TEST(ServiceHost, AMissingServiceLibraryEndsWithCodeSix) {
  namespace fs = std::filesystem;
  Scratch scratch;
  // A copy of the program with every library of the build beside it, in the
  // build's layout (lib/ beside bin/, or bin/ itself on Windows), but the
  // service's own.
  const fs::path program(TarvikdPath());
  const fs::path libraries = fs::path(TVK_CORE_LIBRARY_PATH).parent_path();
  const fs::path bin = fs::path(scratch.dir()) / "bin";
  const fs::path lib = (bin / fs::relative(libraries, program.parent_path())).lexically_normal();
  fs::create_directories(bin);
  fs::create_directories(lib);
  fs::copy_file(program, bin / program.filename());
  const std::string core = TVK_CORE_LIBRARY_NAME;
  const std::string coreStem = core.substr(0, core.find('.'));
  for (const fs::directory_entry& e : fs::directory_iterator(libraries)) {
    const std::string name = e.path().filename().string();
    const bool library = name.find(".so") != std::string::npos || e.path().extension() == ".dll";
    if (!library || name.compare(0, coreStem.size() + 1, coreStem + ".") == 0) continue;
    if (!fs::exists(lib / name)) fs::copy(e.path(), lib / name, fs::copy_options::copy_symlinks);
  }
  const std::string config = scratch.write("good.xml", ConfigurationXml(platform::FreeLoopbackTcpPort(), "WS", ""));
  Outcome r;
  ASSERT_TRUE(platform::RunProgram((bin / program.filename()).string(), {"--config", config},
                                   {{"TARVIK_LOG_DIR", JoinPath(scratch.dir(), "log")}}, "", 30000, &r.code, &r.out,
                                   &r.err));
  EXPECT_EQ(6, r.code) << r.err;
  EXPECT_EQ(0u, r.err.find("tarvikd 3-3-1: cannot start: the service library " + core +
                           " cannot be loaded: not found (looked for " + JoinPath(JoinPath(scratch.dir(), "bin"), "")))
      << r.err;
  EXPECT_EQ(1, CountOccurrences(r.err, "\n")) << r.err;
}

TEST(ServiceHost, SighupReopensTheLogAndTheServiceGoesOn) {
  TarvikdProcess server;
  std::string error;
  ASSERT_TRUE(server.start("", &error)) << error;
  const std::string rotated = JoinPath(server.logDir(), "tarvik.log.1");
  // What logrotate does: move the file away, then ask for a new one. Windows
  // cannot move a file another process holds open (the run-time opens the
  // log without delete sharing): there the request alone.
  if (!OnWindows()) {
    ASSERT_EQ(0, std::rename(server.logPath().c_str(), rotated.c_str()));
  }
  ASSERT_TRUE(server.requestReopen());
  ASSERT_TRUE(server.waitForLog("reopened (SIGHUP)")) << server.output();
  if (!OnWindows()) {
    EXPECT_EQ(std::string::npos, ReadFile(rotated).find("reopened (SIGHUP)"));
  }

  // Served as before, and what it logs lands in the new file.
  std::unique_ptr<TVK::Client> c = server.connect();
  ASSERT_TRUE(c);
  c.reset();
  ASSERT_TRUE(server.requestReopen());
  EXPECT_TRUE(server.waitForLog("reopened (SIGHUP)", 10000, 2));
  EXPECT_TRUE(server.isRunning());
  EXPECT_EQ(0, server.stop());
  EXPECT_TRUE(server.waitForLog("TARVIK has been stopped."));
}

TEST(ServiceHost, TellsTheServiceManagerWhenReadyAndWhenStopping) {
  if (OnWindows()) GTEST_SKIP() << "systemd's notifications; Windows reports to the service control manager";
  Scratch scratch;
  const std::string socketPath = JoinPath(scratch.dir(), "notify");
  platform::NotificationSocket manager;
  std::string error;
  ASSERT_TRUE(manager.open(socketPath, &error)) << error;
  const unsigned short port = platform::FreeLoopbackTcpPort();
  const std::string config = scratch.write("c.xml", ConfigurationXml(port, "WS", ""));

  platform::ChildProcess tarvikd;
  ASSERT_TRUE(tarvikd.start(TarvikdPath(), {"--config", config},
                            {{"TARVIK_LOG_DIR", JoinPath(scratch.dir(), "log")},
                             {"NOTIFY_SOCKET", socketPath},
                             {"WATCHDOG_USEC", "200000"},
                             {"TARVIK_STATUS_SOCKET", ""}},
                            "", JoinPath(scratch.dir(), "out"), &error))
      << error;
  std::string message;
  ASSERT_TRUE(manager.receive(30000, &message)) << ReadFile(JoinPath(scratch.dir(), "out"));
  EXPECT_EQ(0u, message.find("READY=1\n")) << message;
  EXPECT_NE(std::string::npos, message.find("MAINPID=" + std::to_string(tarvikd.pid()))) << message;
  EXPECT_NE(std::string::npos, message.find("STATUS=Listening on 0.0.0.0:" + std::to_string(port)));
  // Ready means the port accepts now, not after another try.
  TVK::Client client;
  EXPECT_TRUE(client.connect("127.0.0.1", port, 2000)) << client.lastError();
  client.disconnect();

  // With WatchdogSec, pings come at about half the interval, as the core's
  // worker goes round (it wakes at least every 250 ms): some 18 in 4 s for
  // 200 ms. At least 6 leaves room for a loaded machine and is still more
  // than an interval of a second or more would give.
  int pings = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  while (std::chrono::steady_clock::now() < end) {
    if (manager.receive(200, &message) && message == "WATCHDOG=1") ++pings;
  }
  EXPECT_LE(6, pings) << "pings do not follow WATCHDOG_USEC";

  ASSERT_TRUE(tarvikd.terminate());
  bool stopping = false;
  while (!stopping && manager.receive(5000, &message)) stopping = message == "STOPPING=1";
  EXPECT_TRUE(stopping);
  int code = -1;
  ASSERT_TRUE(tarvikd.wait(20000, &code));
  EXPECT_EQ(0, code);
}

}  // namespace
}  // namespace tvke2e
