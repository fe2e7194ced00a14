#include "SdkLibraryPath.h"

#include <mutex>
#include <vector>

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

// One more reference on every SDK library loaded, never given back, so that
// the drivers' own closes never take the library's count to zero.
void KeepLoaded(const std::string& absolutePath) {
  static std::mutex lock;
  static std::vector<platform::Library*>* const kept = new std::vector<platform::Library*>();
  platform::Library* reference = nullptr;
  std::string error;
  if (!platform::LibraryOpen(absolutePath, &reference, &error)) {
    TVK_WARNING("SDK library " << absolutePath << " cannot be held loaded: " << error);
    return;
  }
  std::lock_guard<std::mutex> g(lock);
  kept->push_back(reference);
}

}  // namespace

bool LoadSdkLibrary(const std::string& absolutePath, platform::Library** library, std::string* error) {
  TVK_INFO("Loading SDK library " << absolutePath);
  // Written out before the library's initialisation runs: it may end the process.
  tracer::TraceMgr::Drain();
  if (!platform::LibraryOpen(absolutePath, library, error)) return false;
  KeepLoaded(absolutePath);
  return true;
}

std::string SdkLibraryPath(const std::string& base) {
  std::string ignored;
  const std::string folder = platform::SdkFolder("", &ignored);
  if (!ignored.empty()) TVK_WARNING(kSdkDirVariable << " must name an absolute folder, ignoring \"" << ignored << "\"");
  if (folder.empty()) return std::string();
  return Join(folder, platform::LibraryFileName(base));
}

}  // namespace TVK
