// The log file's fallback when the rolling file handler cannot be made. The
// handler is made to fail by a stand-in for fopen in this program, which
// replaces the C library's for the libraries too: an ELF interposition, so
// this test is not built for Windows (a DLL's imports bind the C run-time's
// own fopen, and mingw's fopen64 calls fopen back).
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "FoundationSupport.h"
#include "TVK/Log.h"
#include "TVK/TracerGuard.h"
#include "TracerGuardChild.h"
#include "platform/Platform.h"

#if defined(_FILE_OFFSET_BITS) && _FILE_OFFSET_BITS == 64
#error "the fopen stand-in below assumes fopen and fopen64 are distinct symbols"
#endif

namespace {
// The one path that the stand-in for fopen refuses. The rolling file handler
// opens its file with fopen; the guard's fallback does not, so refusing the
// path makes the handler fail while the fallback file can still be written.
std::atomic<const char*> gRefusedPath{nullptr};
}  // namespace

extern "C" __attribute__((visibility("default"))) FILE* fopen(const char* path, const char* mode) {
  const char* refused = gRefusedPath.load();
  if (refused != nullptr && path != nullptr && std::strcmp(path, refused) == 0) {
    errno = EACCES;
    return nullptr;
  }
  return fopen64(path, mode);
}

namespace {

using tvktest::ChildExit;
using tvktest::TracerGuardTest;

void FallbackFileChild(const std::string& dir) {
  tvktest::gChildDir = dir;
  const std::string path = dir + "/tarvik.log";
  // An earlier file with wide permissions must not keep them.
  { std::FILE* f = fopen64(path.c_str(), "w"); if (f) std::fclose(f); }
  std::filesystem::permissions(path, std::filesystem::perms::all);
  platform::SetEnv("TARVIK_LOG_DIR", dir.c_str());
  gRefusedPath = path.c_str();
  TVK::TracerGuard::Initialize();
  CHILD_CHECK(TVK::TracerGuard::sHandler == nullptr, 2);
  const std::string text = tvktest::ReadFile(path);
  const std::string head = "\n\nERROR: Failed to initalize the trace manager: ";
  CHILD_CHECK(text.compare(0, head.size(), head) == 0, 3);
  CHILD_CHECK(text.size() > head.size() + 1 && text.back() == '\n', 4);
  CHILD_CHECK(text.find("Permission denied") != std::string::npos, 5);
  namespace fs = std::filesystem;
  const fs::perms mode = fs::status(path).permissions() & fs::perms::mask;
  CHILD_CHECK(mode == (fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read), 6);
  // Logging stays off.
  TVK_ERROR(kTVKErrors_CoreLayer, "nobody hears this");
  CHILD_CHECK(tvktest::ReadFile(path) == text, 7);
  ChildExit(0);
}

TEST_F(TracerGuardTest, FallbackFileWhenTheHandlerCannotBeCreated) {
  tvktest::TempDir dir;
  EXPECT_EXIT(FallbackFileChild(dir.str()), testing::ExitedWithCode(0), "");
}

}  // namespace
