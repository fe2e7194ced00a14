// Shared libraries loaded at run time (the vendor SDKs). Absolute paths only:
// a bare name would let the loader's search path pick any library of that
// name, from the working directory or an earlier directory, and run it inside
// the service. See README.md, "Dynamic libraries".
#ifndef TVK_PLATFORM_DYNAMICLIBRARY_H
#define TVK_PLATFORM_DYNAMICLIBRARY_H

#include <string>

#include "Platform.h"

namespace platform {

struct Library;  // opaque; made by LibraryOpen, freed by LibraryClose

// Loads the library at `absolutePath`. False, with the loader's text in
// *error, when the path is not absolute or the library cannot be loaded;
// *library is then null.
TVK_PLATFORM_API bool LibraryOpen(const std::string& absolutePath, Library** library, std::string* error);
// The address of `name` in the library, null when it has no such symbol.
TVK_PLATFORM_API void* LibrarySymbol(Library* library, const char* name);
// Unloads the library; null is allowed. Every address taken from it is then invalid.
TVK_PLATFORM_API void LibraryClose(Library* library);
// The file name the backend gives a library called `base` ("libbase.so";
// "base.dll" on Windows).
TVK_PLATFORM_API std::string LibraryFileName(const std::string& base);
// The folder the service loads its vendor SDKs from: $TARVIK_SDK_DIR when it
// is set to an absolute path, otherwise the program's own folder followed by
// `programSubFolder` (empty: the folder itself). A relative $TARVIK_SDK_DIR is
// not used: its text goes to *ignored (when given) for the caller to warn
// about. Empty when the program's folder is unknown.
TVK_PLATFORM_API std::string SdkFolder(const std::string& programSubFolder, std::string* ignored);

}  // namespace platform

#endif
