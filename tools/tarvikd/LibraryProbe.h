// The configuration check's test load of the vendor SDK libraries. Each is
// loaded by a tarvikd of its own (`tarvikd --probe-library PATH`), so that a
// library whose initialisation crashes or hangs takes that child down, not
// the check, and the check can say how it ended.
#ifndef TVK_TARVIKD_LIBRARYPROBE_H
#define TVK_TARVIKD_LIBRARYPROBE_H

#include <string>

#include "TVK/ConfigChecker.h"

namespace tarvikd {

// The option that makes tarvikd the child.
extern const char* const kProbeLibraryOption;  // "--probe-library"

// The child: loads the library and ends at once (0, without running the
// library's exit code), or says on stderr why it cannot be loaded (1).
int ProbeLibraryChild(const std::string& absolutePath);

// The check's side (a ConfigChecker::LibraryProbe_t): runs the child on the
// library and reads how it ended.
TVK::ConfigChecker::LibraryLoad_t ProbeLibrary(const std::string& absolutePath, std::string* what);

}  // namespace tarvikd

#endif
