// Win32 backend of DynamicLibrary.h: LoadLibraryEx/GetProcAddress/FreeLibrary.
#include "../DynamicLibrary.h"

#include <windows.h>

namespace platform {

struct Library {
  HMODULE module;
};

namespace {

// "C:\dir\x.dll" or "C:/dir/x.dll", or a UNC path "\\server\share\x.dll".
// "\dir\x.dll" (the current drive's) and "C:x.dll" (that drive's current
// folder) are relative to something the loader does not own either.
bool IsAbsolute(const std::string& path) {
  if (path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
      path[1] == ':' && (path[2] == '\\' || path[2] == '/')) {
    return true;
  }
  return path.size() >= 3 && (path[0] == '\\' || path[0] == '/') && path[0] == path[1] && path[2] != '\\' &&
         path[2] != '/';
}

}  // namespace

bool LibraryOpen(const std::string& absolutePath, Library** library, std::string* error) {
  *library = nullptr;
  if (!IsAbsolute(absolutePath)) {
    if (error) *error = "not an absolute path: \"" + absolutePath + "\"";
    return false;
  }
  // The library's own folder and System32 only for what it needs in turn:
  // never the PATH, the current folder or the program's folder, where
  // another library of the same name could be waiting.
  HMODULE module = LoadLibraryExA(absolutePath.c_str(), nullptr,
                                  LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) {
    const int code = LastErrorCode();
    if (error) *error = absolutePath + ": " + ErrorText(code) + " (error " + std::to_string(code) + ")";
    return false;
  }
  *library = new Library{module};
  return true;
}

void* LibrarySymbol(Library* library, const char* name) {
  if (library == nullptr || name == nullptr) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(library->module, name));
}

void LibraryClose(Library* library) {
  if (library == nullptr) return;
  FreeLibrary(library->module);
  delete library;
}

std::string LibraryFileName(const std::string& base) { return base + ".dll"; }

std::string SdkFolder(const std::string& programSubFolder, std::string* ignored) {
  std::string dir;
  if (GetEnv("TARVIK_SDK_DIR", &dir) && !dir.empty()) {
    if (IsAbsolute(dir)) return dir;
    if (ignored != nullptr) *ignored = dir;
  }
  const std::string exe = ExecutablePath();
  const size_t cut = exe.rfind('\\');
  if (exe.empty() || cut == std::string::npos) return std::string();
  std::string folder = exe.substr(0, cut);
  if (!programSubFolder.empty()) folder += "\\" + programSubFolder;
  return folder;
}

}  // namespace platform
