// tarvikd: the host process of the Tarvik service. It loads the core library,
// runs the service on its main thread and answers signals from a second one:
// SIGINT and SIGTERM stop the service, SIGHUP reopens the log file and reloads
// the configuration (one line on stderr says how that went). It says on
// stderr how the start went (one line), tells a service manager when clients
// can connect (READY=1), and exits with a code per reason (ExitCodes.h).
//
// The core library is loaded only to run the service: loading it opens the
// log file, which `--check-config` must leave alone.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <system_error>
#include <thread>

#include "ExitCodes.h"
#include "JournalLines.h"
#include "LibraryProbe.h"
#include "TVK/ConfigChecker.h"
#include "TVK/Log.h"
#include "TVK/LogSettings.h"
#include "TVK/ServiceHost.h"
#include "TVK/TracerGuard.h"
#include "platform/DynamicLibrary.h"
#include "platform/LocalSocket.h"
#include "platform/Platform.h"
#include "platform/ServiceManager.h"

namespace {

const char kVersion[] = "3-3-1";

void PrintUsage(FILE* out) {
  std::fprintf(out,
               "Usage: tarvikd [--config FILE] [--status-socket PATH|NAME]\n"
               "       tarvikd --check-config [--strict] [FILE]\n"
               "       tarvikd --install-service [--config FILE] | --remove-service\n"
               "       tarvikd --help | --version | -V\n"
               "\n"
               "Runs the Tarvik peripheral manager until SIGINT or SIGTERM; SIGHUP reopens the\n"
               "log file (after log rotation) and reloads the configuration file.\n"
               "  --config FILE         configuration file (sets TARVIK_CONF_FILE)\n"
               "  --status-socket PATH  status endpoint of this instance (sets TARVIK_STATUS_SOCKET;\n"
               "                        a bare NAME is a file of the runtime directory)\n"
               "  --check-config [FILE] loads the configuration as the service would and reports\n"
               "                        what will not work (each SDK library is test-loaded in a\n"
               "                        child process); results on stdout, errors and warnings\n"
               "                        on stderr; exits 0 without errors, 3 with any error\n"
               "  --strict              with --check-config: any warning fails the check too\n"
               "  --install-service     registers tarvikd with the Windows service control manager\n"
               "                        (started automatically, with --config FILE when given);\n"
               "                        --remove-service stops and removes it. --service is\n"
               "                        how the service control manager starts it\n"
               "  --version, -V         prints the program name and version\n"
               "Environment: TARVIK_CONF_FILE, TARVIK_LOG_DIR, TARVIK_LOG_LEVEL, TARVIK_LOG_SIZE,\n"
               "TARVIK_SERIAL_DIR, TARVIK_STATUS_SOCKET, TARVIK_STATUS_GROUP.\n"
               "Exit status: 0 stopped on request; 1 internal failure; 2 bad command line;\n"
               "3 configuration refused; 4 TCP port not available; 5 log file not writable;\n"
               "6 the service library cannot be loaded.\n");
}

std::string Directory(const std::string& path) {
  const size_t cut = path.rfind(platform::PathSeparator());
  return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

// The tarvikd of an installed tree, not of a build tree.
bool IsInstalled() {
#if defined(TVK_INSTALL_BINDIR)
  return Directory(platform::ExecutablePath()) == TVK_INSTALL_BINDIR;
#else
  return false;
#endif
}

// An installed tarvikd reads its configuration from the system's
// configuration directory and logs under /var/log, not beside its binary.
void UseInstalledDefaults() {
#if defined(TVK_INSTALL_BINDIR)
  if (!IsInstalled()) return;
  std::string value;
  if (!platform::GetEnv("TARVIK_CONF_FILE", &value) || value.empty())
    platform::SetEnv("TARVIK_CONF_FILE", TVK_INSTALL_CONF_FILE);
  if (!platform::GetEnv("TARVIK_LOG_DIR", &value) || value.empty())
    platform::SetEnv("TARVIK_LOG_DIR", TVK_INSTALL_LOG_DIR);
  if (!platform::GetEnv("TARVIK_SDK_DIR", &value) || value.empty())
    platform::SetEnv("TARVIK_SDK_DIR", TVK_INSTALL_SDK_DIR);
#endif
}

// What the start line adds about the user the service runs as: "" for
// anyone but root.
std::string sUserNote;

// Files a run as root makes (the log, its rolled files, the status socket)
// would belong to root, and the service, run by its unit as its own user,
// could not write them again. So the installed tarvikd started by root
// becomes the service user, as its unit would run it, before anything is
// made; elsewhere it runs as root, and its start line says so.
bool LeaveRoot() {
  if (!platform::RunningAsSuperUser()) return true;
  std::string error;
  const platform::UserChange_t change =
      IsInstalled() ? platform::BecomeUser(TVK_SERVICE_USER, platform::ServiceRuntimeDirectory(), &error)
                    : platform::kUserMissing;
  switch (change) {
    case platform::kUserChanged:
      sUserNote = std::string("; started by root, runs as the service user ") + TVK_SERVICE_USER + " as its unit does";
      return true;
    case platform::kUserMissing:
      sUserNote = "; running as root: the files it makes belong to root";
      return true;
    default:
      std::fprintf(stderr, "tarvikd %s: cannot start: started by root, it cannot become the service user %s: %s\n",
                   kVersion, TVK_SERVICE_USER, error.c_str());
      return false;
  }
}

// The core library, by absolute path: beside the installed layout's library
// directory, or lib/ beside bin/ in a build tree.
bool LoadCore(platform::Library** core, std::string* error) {
  const std::string bin = Directory(platform::ExecutablePath());
  const char sep = platform::PathSeparator();
  std::string tried;
  for (const char* relative : {TVK_LIBDIR_FROM_BINDIR, "../lib"}) {
    const std::string path = bin + sep + relative + sep + TVK_CORE_LIBRARY;
    if (!platform::IsAccessible(path)) {
      tried += (tried.empty() ? "" : ", ") + path;
      continue;
    }
    return platform::LibraryOpen(path, core, error);
  }
  *error = "not found (looked for " + tried + ")";
  return false;
}

struct Host {
  std::atomic<int> outcome{-1};
  std::atomic<bool> ready{false};
};

void OnStart(const TarvikStartReport* report, void* context) {
  Host* host = static_cast<Host*>(context);
  host->outcome = report->outcome;
  if (report->outcome == kTarvikStarted) {
    std::fprintf(stderr, "tarvikd %s: started with %s, listening on %s:%u, %u device(s), log %s%s\n", kVersion,
                 report->configurationFile, report->listenAddress, report->tcpPort, report->deviceCount,
                 report->logFile, sUserNote.c_str());
    std::string error;
    const std::string status = "READY=1\nSTATUS=Listening on " + std::string(report->listenAddress) + ":" +
                               std::to_string(report->tcpPort) + ", " + std::to_string(report->deviceCount) +
                               " device(s)\nMAINPID=" + std::to_string(platform::ProcessId());
    if (!platform::NotifyServiceManager(status, &error)) std::fprintf(stderr, "tarvikd: %s\n", error.c_str());
    host->ready = true;
    return;
  }
  const char* what = "the service could not start";
  if (report->outcome == kTarvikConfigurationRefused) what = "configuration refused";
  if (report->outcome == kTarvikTcpPortFailed) what = "TCP port not available";
  std::fprintf(stderr, "tarvikd %s: cannot start: %s (%s): %s; log %s\n", kVersion, what,
               report->configurationFile, *report->reason ? report->reason : "see the log", report->logFile);
}

int ExitCodeOf(int outcome) {
  switch (outcome) {
    case kTarvikConfigurationRefused: return tarvikd::kExitConfiguration;
    case kTarvikTcpPortFailed: return tarvikd::kExitTcpPort;
    default: return tarvikd::kExitFailure;
  }
}

void Notify(const char* state) {
  std::string error;
  if (!platform::NotifyServiceManager(state, &error)) std::fprintf(stderr, "tarvikd: %s\n", error.c_str());
}

void ReopenLog() {
  const std::string path = TVK::LogSettings::logFilePath().str();
  if (TVK::TracerGuard::Reopen()) {
    TVK_INFO("Log file " << path << " reopened (SIGHUP)");
  } else {
    std::fprintf(stderr, "tarvikd: cannot reopen the log file %s: %s\n", path.c_str(),
                 tracer::Tools::GetLastErrorString().c_str());
  }
}

// The core library stays loaded until the process ends: threads it started
// (the log writer among them) may still run when the service has returned,
// and unloading would pull their code from under them. Volatile: the
// handle is never read, and the leak checker must still see it held.
platform::Library* volatile sCore = nullptr;

int RunService() {
  UseInstalledDefaults();
  // A level the log would quietly read as INFO is a mistake to say at once.
  std::string levelText;
  TVK::LogSettings::LoggingLevel_t level = TVK::LogSettings::LEVEL_INFO;
  if (platform::GetEnv("TARVIK_LOG_LEVEL", &levelText) && !TVK::LogSettings::parseLogLevel(levelText, &level)) {
    std::fprintf(stderr, "tarvikd %s: cannot start: TARVIK_LOG_LEVEL=\"%s\" is not a log level; use %s\n", kVersion,
                 levelText.c_str(), TVK::LogSettings::kLogLevelWords);
    return tarvikd::kExitUsage;
  }
  if (!LeaveRoot()) return tarvikd::kExitFailure;
  // Stop and reopen signals go to the signal thread alone; block them before
  // any thread starts (loading the core starts none).
  platform::BlockStopSignals();
  // A dozen threads, most of them idle: one heap for all of them keeps the
  // service's idle memory down.
  platform::UseOneHeap();

  platform::Library* core = nullptr;
  std::string error;
  const bool loaded = LoadCore(&core, &error);
  sCore = core;
  if (!loaded) {
    std::fprintf(stderr, "tarvikd %s: cannot start: the service library %s cannot be loaded: %s\n", kVersion,
                 TVK_CORE_LIBRARY, error.c_str());
    return tarvikd::kExitLibrary;
  }
  typedef bool (*StartFunction)();
  typedef void (*StopFunction)();
  typedef void (*CallbackFunction)(TarvikStartCallback, void*);
  typedef unsigned long long (*RoundsFunction)();
  typedef unsigned (*AbandonedFunction)();
  StartFunction start = reinterpret_cast<StartFunction>(platform::LibrarySymbol(core, "StartPeripheralManager"));
  StopFunction stop = reinterpret_cast<StopFunction>(platform::LibrarySymbol(core, "StopPeripheralManager"));
  CallbackFunction setCallback =
      reinterpret_cast<CallbackFunction>(platform::LibrarySymbol(core, "SetPeripheralManagerStartCallback"));
  RoundsFunction rounds =
      reinterpret_cast<RoundsFunction>(platform::LibrarySymbol(core, "PeripheralManagerWorkerRounds"));
  AbandonedFunction abandoned =
      reinterpret_cast<AbandonedFunction>(platform::LibrarySymbol(core, "PeripheralManagerAbandonedCalls"));
  typedef int (*ReloadFunction)(char*, unsigned);
  ReloadFunction reload = reinterpret_cast<ReloadFunction>(platform::LibrarySymbol(core, "ReloadPeripheralManager"));
  if (start == nullptr || stop == nullptr || setCallback == nullptr || rounds == nullptr || abandoned == nullptr ||
      reload == nullptr) {
    std::fprintf(stderr, "tarvikd %s: cannot start: %s lacks the service's entry points\n", kVersion,
                 TVK_CORE_LIBRARY);
    return tarvikd::kExitLibrary;
  }

  // Loading the core opened the log file; without it nothing of the
  // service's life would be recorded, so do not run blind.
  if (TVK::TracerGuard::sHandler == nullptr) {
    std::fprintf(stderr, "tarvikd %s: cannot start: the log file %s cannot be written: %s\n", kVersion,
                 TVK::LogSettings::logFilePath().c_str(), tracer::Tools::GetLastErrorString().c_str());
    return tarvikd::kExitLog;
  }

  tarvikd::JournalLines::AttachIfJournal(level);

  Host host;
  setCallback(&OnStart, &host);
  std::atomic<bool> serviceEnded(false);
  std::atomic<bool> stopRequested(false);
  const unsigned long watchdogMs = platform::ServiceWatchdogMs();
  auto watchSignals = [&] {
    unsigned long sinceStop = 0;
    unsigned long sincePing = 0;
    unsigned long long roundsAtPing = 0;
    while (!serviceEnded.load()) {
      const int signal = platform::WaitStopSignal(100);
      if (signal != 0 && platform::IsReopenSignal(signal)) {
        ReopenLog();
        // Then the configuration, once the service runs; one line on the
        // console (the journal) says how it went.
        if (host.ready.load() && !stopRequested.load()) {
          Notify("RELOADING=1");
          char outcome[1024];
          reload(outcome, sizeof outcome);
          std::fprintf(stderr, "tarvikd %s: %s\n", kVersion, outcome);
          Notify((std::string("READY=1\nSTATUS=") + outcome).c_str());
        }
      } else if (signal != 0) {
        if (!stopRequested.exchange(true)) Notify("STOPPING=1");
        sinceStop = 0;
        stop();
      } else if (stopRequested.load() && (sinceStop += 100) >= 1000) {
        // A signal that came while the service was still being created finds
        // nothing to stop: ask again until the service ends.
        sinceStop = 0;
        stop();
      }
      // Pings at half the interval, as the manager expects, once ready, and
      // only while the core worker goes round: a worker stuck in a device
      // lets the manager's watchdog fire and restart the service.
      if (watchdogMs > 0 && host.ready.load() && !stopRequested.load() && (sincePing += 100) >= watchdogMs / 2) {
        const unsigned long long now = rounds();
        if (now != roundsAtPing) {
          sincePing = 0;
          roundsAtPing = now;
          Notify("WATCHDOG=1");
        }
      }
    }
  };
  std::thread signals;
  try {
    signals = std::thread(watchSignals);
  } catch (const std::system_error& e) {
    // Nothing could stop a service started without it (a thread limit).
    std::fprintf(stderr, "tarvikd %s: cannot start: no thread to wait for signals: %s\n", kVersion, e.what());
    return tarvikd::kExitFailure;
  }

  // True only when an exception ended the service.
  const bool failed = start();
  serviceEnded = true;
  signals.join();
  setCallback(nullptr, nullptr);

  int code = tarvikd::kExitOk;
  const int outcome = host.outcome.load();
  if (outcome != kTarvikStarted) {
    if (outcome < 0) std::fprintf(stderr, "tarvikd %s: cannot start; see the log file\n", kVersion);
    code = ExitCodeOf(outcome);
  } else if (failed) {
    std::fprintf(stderr, "tarvikd %s: the service failed; see the log file\n", kVersion);
    code = tarvikd::kExitFailure;
  } else {
    std::fprintf(stderr, "tarvikd %s: stopped\n", kVersion);
  }
  if (abandoned() != 0) {
    // A driver call that never returned is still running on its thread: the
    // destructors of a normal exit could pull what it uses from under it.
    // Everything said so far is written out first.
    std::fprintf(stderr, "tarvikd %s: %u driver call(s) did not return; ending at once\n", kVersion, abandoned());
    tracer::TraceMgr::Drain();
    std::fflush(nullptr);
    platform::EndProcessNow(code);
  }
  return code;
}

const char kServiceName[] = "Tarvik";

int InstallService(const char* config) {
  std::string arguments = "--service";
  if (config != nullptr) arguments += std::string(" --config \"") + config + "\"";
  std::string error;
  if (!platform::InstallService(kServiceName, "Tarvik peripheral manager", arguments, &error)) {
    std::fprintf(stderr, "tarvikd: %s\n", error.c_str());
    return tarvikd::kExitFailure;
  }
  std::printf("tarvikd: service %s installed\n", kServiceName);
  return tarvikd::kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  // Console lines end in "\n" alone, as service managers and scripts read them.
  platform::UseBinaryStandardStreams();
  bool check = false;
  bool strict = false;
  const char* checkFile = nullptr;
  bool asService = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      PrintUsage(stdout);
      return tarvikd::kExitOk;
    } else if (arg == "--version" || arg == "-V") {
      std::printf("tarvikd %s\n", kVersion);
      return tarvikd::kExitOk;
    } else if (arg == "--config") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "tarvikd: --config needs a file name\n");
        return tarvikd::kExitUsage;
      }
      platform::SetEnv("TARVIK_CONF_FILE", argv[++i]);
    } else if (arg == "--install-service") {
      const char* config = (i + 2 < argc && std::strcmp(argv[i + 1], "--config") == 0) ? argv[i + 2] : nullptr;
      return InstallService(config);
    } else if (arg == "--remove-service") {
      std::string error;
      if (!platform::RemoveService(kServiceName, &error)) {
        std::fprintf(stderr, "tarvikd: %s\n", error.c_str());
        return tarvikd::kExitFailure;
      }
      std::printf("tarvikd: service %s removed\n", kServiceName);
      return tarvikd::kExitOk;
    } else if (arg == "--service") {
      asService = true;
    } else if (arg == "--status-socket") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "tarvikd: --status-socket needs a path or a name\n");
        return tarvikd::kExitUsage;
      }
      platform::SetEnv("TARVIK_STATUS_SOCKET", argv[++i]);
    } else if (arg == "--check-config") {
      // Checks without starting the service; no FILE: the file it would load.
      check = true;
      if (i + 1 < argc && argv[i + 1][0] != '-') checkFile = argv[++i];
    } else if (arg == "--strict") {
      strict = true;
    } else if (arg == tarvikd::kProbeLibraryOption && i + 1 < argc) {
      // Internal: the check's test load of one SDK library (LibraryProbe.h).
      return tarvikd::ProbeLibraryChild(argv[i + 1]);
    } else if (check && checkFile == nullptr && !arg.empty() && arg[0] != '-') {
      checkFile = argv[i];  // --check-config --strict FILE
    } else {
      std::fprintf(stderr, "tarvikd: unknown option '%s'\n", argv[i]);
      PrintUsage(stderr);
      return tarvikd::kExitUsage;
    }
  }
  if (asService) {
    int code = tarvikd::kExitFailure;
    std::string error;
    if (!platform::RunAsService(kServiceName, &RunService, &code, &error)) {
      std::fprintf(stderr, "tarvikd: --service: %s\n", error.c_str());
      return tarvikd::kExitUsage;
    }
    return code;
  }
  if (strict && !check) {
    std::fprintf(stderr, "tarvikd: --strict goes with --check-config\n");
    return tarvikd::kExitUsage;
  }
  if (check) {
    UseInstalledDefaults();
    TVK::ConfigChecker::SetLibraryProbe(&tarvikd::ProbeLibrary);
    return TVK::ConfigChecker::Run(checkFile, std::cout, std::cerr, strict) == 0 ? tarvikd::kExitOk
                                                                                : tarvikd::kExitConfiguration;
  }
  return RunService();
}
