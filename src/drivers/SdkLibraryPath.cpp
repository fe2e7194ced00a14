#include "SdkLibraryPath.h"

#include "TVK/Log.h"
#include "platform/DynamicLibrary.h"
#include "platform/Platform.h"

namespace TVK {

const char* const kSdkDirVariable = "TARVIK_SDK_DIR";

namespace {

std::string Join(const std::string& dir, const std::string& file) {
  const char sep = platform::PathSeparator();
  if (!dir.empty() && (dir[dir.size() - 1] == sep || dir[dir.size() - 1] == '/')) return dir + file;
  return dir + sep + file;
}

}  // namespace

std::string SdkLibraryPath(const std::string& base) {
  std::string ignored;
  const std::string folder = platform::SdkFolder("", &ignored);
  if (!ignored.empty()) TVK_WARNING(kSdkDirVariable << " must name an absolute folder, ignoring \"" << ignored << "\"");
  if (folder.empty()) return std::string();
  return Join(folder, platform::LibraryFileName(base));
}

}  // namespace TVK
