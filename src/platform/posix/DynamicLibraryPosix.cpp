// POSIX backend of DynamicLibrary.h: dlopen/dlsym/dlclose.
#include "../DynamicLibrary.h"

#include <dlfcn.h>

namespace platform {

// Loads shared libraries behind an owned handle and works out their file names and folder.
// LibraryOpen creates the Library, LibrarySymbol looks names up in it, and LibraryClose frees it,
// after which its symbols must not be used.
struct Library {
  void* handle;
};

bool LibraryOpen(const std::string& absolutePath, Library** library, std::string* error) {
  *library = nullptr;
  // dlopen would look for a name without a slash along its search path.
  if (absolutePath.empty() || absolutePath[0] != '/') {
    if (error) *error = "not an absolute path: \"" + absolutePath + "\"";
    return false;
  }
  // RTLD_LOCAL keeps the SDK's symbols from resolving anyone else's; RTLD_NOW
  // reports a library with unresolved symbols here rather than at a later call.
  void* handle = dlopen(absolutePath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // Read once into a variable, because dlerror clears its message when read.
    const char* text = dlerror();
    if (error) *error = text != nullptr ? text : "cannot load " + absolutePath;
    return false;
  }
  *library = new Library{handle};
  return true;
}

void* LibrarySymbol(Library* library, const char* name) {
  if (library == nullptr || name == nullptr) return nullptr;
  dlerror();
  return dlsym(library->handle, name);
}

void LibraryClose(Library* library) {
  if (library == nullptr) return;
  dlclose(library->handle);
  delete library;
}

std::string LibraryFileName(const std::string& base) { return "lib" + base + ".so"; }

std::string SdkFolder(const std::string& programSubFolder, std::string* ignored) {
  std::string dir;
  if (GetEnv("TARVIK_SDK_DIR", &dir) && !dir.empty()) {
    // A relative override isn't used: it is reported through *ignored and the program's folder
    // serves instead.
    if (dir[0] == '/') return dir;
    if (ignored != nullptr) *ignored = dir;
  }
  const std::string exe = ExecutablePath();
  const size_t cut = exe.rfind('/');
  if (exe.empty() || exe[0] != '/' || cut == std::string::npos) return std::string();
  // "/opt/app/prog" gives "/opt/app"; "/prog" gives "/", to which the subfolder is added without a
  // second slash.
  std::string folder = exe.substr(0, cut == 0 ? 1 : cut);
  if (!programSubFolder.empty()) folder += (folder == "/" ? "" : "/") + programSubFolder;
  return folder;
}

}  // namespace platform
