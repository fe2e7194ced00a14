// tarvikd: the host process of the Tarvik service. It runs the service on its
// main thread and stops it from a second thread when SIGINT or SIGTERM comes.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "TVK/ConfigChecker.h"
#include "TVK/PeripheralManager.h"
#include "platform/Platform.h"

namespace {

const char kVersion[] = "3-3-1";

void PrintUsage(FILE* out) {
  std::fprintf(out,
               "Usage: tarvikd [--config FILE]\n"
               "       tarvikd --check-config [FILE]\n"
               "       tarvikd --help | --version\n"
               "\n"
               "Runs the Tarvik peripheral manager until SIGINT or SIGTERM.\n"
               "  --config FILE        configuration file (sets TARVIK_CONF_FILE); default\n"
               "                       conf/tarvik_conf.xml beside the parent of bin/\n"
               "  --check-config [FILE] loads the configuration as the service would, prints\n"
               "                       its errors and devices, exits 0 when it is accepted\n"
               "  --version            prints the version\n"
               "Environment: TARVIK_CONF_FILE, TARVIK_LOG_DIR, TARVIK_LOG_LEVEL, TARVIK_LOG_SIZE.\n");
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      PrintUsage(stdout);
      return 0;
    } else if (arg == "--version") {
      std::printf("%s\n", kVersion);
      return 0;
    } else if (arg == "--config") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "tarvikd: --config needs a file name\n");
        return 2;
      }
      platform::SetEnv("TARVIK_CONF_FILE", argv[++i]);
    } else if (arg == "--check-config") {
      // Checks without starting the service; no FILE: the file it would load.
      const char* file = (i + 1 < argc && argv[i + 1][0] != '-') ? argv[i + 1] : nullptr;
      return TVK::ConfigChecker::Run(file, std::cout);
    } else {
      std::fprintf(stderr, "tarvikd: unknown option '%s'\n", argv[i]);
      PrintUsage(stderr);
      return 2;
    }
  }

  // Stop signals go to the stop thread alone; block them before any thread starts.
  platform::BlockStopSignals();
  std::atomic<bool> serviceEnded(false);
  std::atomic<bool> stopRequested(false);
  std::thread stopper([&] {
    unsigned long sinceStop = 0;
    while (!serviceEnded.load()) {
      if (platform::WaitStopSignal(100) != 0) {
        stopRequested = true;
        sinceStop = 0;
        StopPeripheralManager();
      } else if (stopRequested.load() && (sinceStop += 100) >= 1000) {
        // A signal that came while the service was still being created finds
        // nothing to stop: ask again until the service ends.
        sinceStop = 0;
        StopPeripheralManager();
      }
    }
  });

  // True only when an exception ended the service.
  const bool failed = StartPeripheralManager();
  serviceEnded = true;
  stopper.join();
  // The service only returns on its own when it could not start.
  if (!stopRequested.load()) {
    std::fprintf(stderr, "tarvikd: the service could not start; see the log file\n");
    return 1;
  }
  if (failed) {
    std::fprintf(stderr, "tarvikd: the service failed; see the log file\n");
    return 1;
  }
  return 0;
}
