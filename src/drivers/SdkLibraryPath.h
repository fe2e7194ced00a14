// Where the vendor SDK libraries are loaded from. Always an absolute path:
// a bare name would let the loader's search (library path, working folder)
// pick another library of that name and run it inside the service.
#ifndef TVK_DRIVERS_SDKLIBRARYPATH_H
#define TVK_DRIVERS_SDKLIBRARYPATH_H

#include <string>

namespace TVK {

// The variable that names the folder of the SDK libraries.
extern const char* const kSdkDirVariable;  // "TARVIK_SDK_DIR"

// The absolute path of the SDK library called `base` ("TracientRFID_USB"
// gives .../libTracientRFID_USB.so here): in the folder that TARVIK_SDK_DIR
// names when it is set to an absolute path, else in the running program's
// own folder. A relative TARVIK_SDK_DIR is ignored with a warning. "" when
// no folder is known.
std::string SdkLibraryPath(const std::string& base);

}  // namespace TVK

#endif
