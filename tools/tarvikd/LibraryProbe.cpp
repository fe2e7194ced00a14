/*
 * Tests a library by running this same executable again with the probe option: the child tries the
 * load, and its exit code and stderr become the parent's verdict and the text in `what`.
 */
#include "LibraryProbe.h"

#include <cstdio>

#include "platform/ChildProcess.h"
#include "platform/DynamicLibrary.h"
#include "platform/Platform.h"

namespace tarvikd {

const char* const kProbeLibraryOption = "--probe-library";

namespace {
// A library still loading after this long would hold the service's start
// the same way.
const unsigned long kProbeMs = 10000;
}  // namespace

int ProbeLibraryChild(const std::string& absolutePath) {
  platform::Library* library = nullptr;
  std::string error;
  if (!platform::LibraryOpen(absolutePath, &library, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    std::fflush(stderr);
    return 1;
  }
  // Only the load is tried: what the library does at exit is not.
  platform::EndProcessNow(0);
}

TVK::ConfigChecker::LibraryLoad_t ProbeLibrary(const std::string& absolutePath, std::string* what) {
  const std::string self = platform::ExecutablePath();
  int code = -1;
  std::string out, err;
  if (!platform::RunProgram(self, {kProbeLibraryOption, absolutePath}, {}, "", kProbeMs, &code, &out, &err)) {
    // A code still at -1 is taken as a child that never ran; any other is reported as the 10 s
    // limit passing, and a hang counts as a crash.
    if (code == -1) {
      *what = "could not be test-loaded: " + (err.empty() ? self + " cannot be run" : err);
      return TVK::ConfigChecker::kLibraryNotLoaded;
    }
    *what = "was still loading after " + std::to_string(kProbeMs / 1000) + " s (its initialisation hangs)";
    return TVK::ConfigChecker::kLibraryCrashes;
  }
  int signal = 0;
  std::string name;
  // Asked before the plain codes, or a death by signal would read as an ordinary failed load.
  if (platform::SignalOfExitCode(code, &signal, &name)) {
    *what = "crashed while loading (signal " + std::to_string(signal) + ", " + name + ")";
    return TVK::ConfigChecker::kLibraryCrashes;
  }
  // A child that exits with 1 falls through: its stderr, less the line end, becomes the reason.
  if (code == 0) return TVK::ConfigChecker::kLibraryLoads;
  while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
  *what = err.empty() ? "exit code " + std::to_string(code) : err;
  return TVK::ConfigChecker::kLibraryNotLoaded;
}

}  // namespace tarvikd
