// Where the vendor SDK libraries are loaded from, and how. Always an
// absolute path: a bare name would let the loader's search (library path,
// working folder) pick another library of that name and run it inside the
// service.
#ifndef TVK_DRIVERS_SDKLIBRARYPATH_H
#define TVK_DRIVERS_SDKLIBRARYPATH_H

#include <string>

namespace platform {
struct Library;
}  // namespace platform

namespace TVK {

// The variable that names the folder of the SDK libraries.
extern const char* const kSdkDirVariable;  // "TARVIK_SDK_DIR"

// The absolute path of the SDK library called `base` ("TracientRFID_USB"
// gives .../libTracientRFID_USB.so here): in the folder that TARVIK_SDK_DIR
// names when it is set to an absolute path, else in the running program's
// own folder. A relative TARVIK_SDK_DIR is ignored with a warning. "" when
// no folder is known.
std::string SdkLibraryPath(const std::string& base);

// Loads the SDK library at `absolutePath` as platform::LibraryOpen does, the
// way every vendor SDK needs it:
// - the log names the library before it is loaded, and that line is written
//   out first: an SDK whose initialisation crashes the process is named by
//   the log's last line;
// - the library is never unloaded while the process runs, whatever
//   platform::LibraryClose is later called on `*library`: an SDK may keep
//   threads of its own running after its last close (or a call of it may
//   have been abandoned), and unloading would pull their code from under
//   them.
bool LoadSdkLibrary(const std::string& absolutePath, platform::Library** library, std::string* error);

}  // namespace TVK

#endif
