#include "SdkLibraryPath.h"

#include "TVK/Log.h"
#include "platform/DynamicLibrary.h"
#include "platform/Platform.h"

namespace TVK {

const char* const kSdkDirVariable = "TARVIK_SDK_DIR";

namespace {

bool IsAbsolute(const std::string& path) {
  if (path.empty()) return false;
  if (path[0] == '/' || path[0] == platform::PathSeparator()) return true;
  // A drive letter: "C:\...".
  return path.size() > 2 && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
}

std::string Join(const std::string& dir, const std::string& file) {
  const char sep = platform::PathSeparator();
  if (!dir.empty() && (dir[dir.size() - 1] == sep || dir[dir.size() - 1] == '/')) return dir + file;
  return dir + sep + file;
}

}  // namespace

std::string SdkLibraryPath(const std::string& base) {
  const std::string file = platform::LibraryFileName(base);
  std::string dir;
  if (platform::GetEnv(kSdkDirVariable, &dir) && !dir.empty()) {
    if (IsAbsolute(dir)) return Join(dir, file);
    TVK_WARNING(kSdkDirVariable << " must name an absolute folder, ignoring \"" << dir << "\"");
  }
  // The program's own folder, where the Windows search for a bare name looks first.
  const std::string exe = platform::ExecutablePath();
  const size_t cut = exe.find_last_of(std::string(1, platform::PathSeparator()) + "/");
  if (!IsAbsolute(exe) || cut == std::string::npos) return std::string();
  return Join(exe.substr(0, cut), file);
}

}  // namespace TVK
