// Checks a configuration file the way the service loads it, for
// administrators before they restart the service.
#ifndef TVK_CONFIGCHECKER_H
#define TVK_CONFIGCHECKER_H

#include <ostream>
#include <string>

#include "TVK/Export.h"

namespace TVK {

class TVK_CONF_API ConfigChecker {
 public:
  // Loads `file` (null: the file the service would load, from
  // TARVIK_CONF_FILE or the default location) with the service's parser and
  // grammar, without touching the service's configuration. Writes to `out`
  // every XML warning and error with its line and column and the parser's
  // own warnings and errors, then one line per device (name, port, port
  // type) and a verdict. Returns 0 when the file is accepted, 1 when it is
  // refused: an XML error or any other error (even one the service starts
  // with, leaving the device concerned out), or with `strict` any warning.
  static int Run(const char* file, std::ostream& out);
  // The same, with the errors and warnings on `diagnostics` and the
  // summary and verdict on `out` (the console's stderr and stdout).
  static int Run(const char* file, std::ostream& out, std::ostream& diagnostics, bool strict = false);

  // What a test load of an SDK library found.
  enum LibraryLoad_t { kLibraryLoads = 0, kLibraryNotLoaded = 1, kLibraryCrashes = 2 };
  // Loads `absolutePath` where it cannot take the check down (a process of
  // its own) and tells how that went; *what says why for the other two.
  typedef LibraryLoad_t (*LibraryProbe_t)(const std::string& absolutePath, std::string* what);
  // With a probe set, Run test-loads each SDK library the configuration
  // needs, once: one that crashes (or hangs) while it loads would take the
  // service down, an error; one that does not load is a warning (its
  // devices stay unavailable). Null, the default: the libraries are only
  // looked for.
  static void SetLibraryProbe(LibraryProbe_t probe);
};

}  // namespace TVK

#endif
