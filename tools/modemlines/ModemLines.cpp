/*
 * Reads and writes the modem-line state kept in one file per pseudo-terminal, and builds the
 * LD_PRELOAD value that loads the interposer. The state functions first map directory and terminal
 * path to the file name, and fail if that does not work. Nothing is held in memory between calls;
 * the file is the shared state.
 */
#include "ModemLines.h"

#include <asm-generic/termios.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "ModemLinesState.h"

namespace modemlines {

namespace {
bool File(const std::string& dir, const std::string& ttyPath, std::string* file) {
  char buf[4096];
  if (tvk_modemlines_file(dir.c_str(), ttyPath.c_str(), buf, sizeof buf) != 0) return false;
  *file = buf;
  return true;
}
}  // namespace

bool SetDeviceLines(const std::string& dir, const std::string& ttyPath, bool dsr, bool cts, bool dcd, bool ri,
                    std::string* error) {
  std::string file;
  if (!File(dir, ttyPath, &file)) {
    if (error) *error = ttyPath + " is no pseudo-terminal";
    return false;
  }
  // The mask names the four lines a device drives; DTR and RTS stay out of it. With dsr and cts
  // true, set holds two bits while the mask still holds four, which marks DCD and RI as off.
  const int mine = TIOCM_DSR | TIOCM_CTS | TIOCM_CAR | TIOCM_RNG;
  const int set = (dsr ? TIOCM_DSR : 0) | (cts ? TIOCM_CTS : 0) | (dcd ? TIOCM_CAR : 0) | (ri ? TIOCM_RNG : 0);
  if (tvk_modemlines_update(dir.c_str(), file.c_str(), mine, set, 1, nullptr) != 0) {
    if (error) *error = "cannot write " + file;
    return false;
  }
  return true;
}

bool GetLines(const std::string& dir, const std::string& ttyPath, Lines* lines) {
  std::string file;
  int bits = 0;
  // On failure *lines is left untouched.
  if (!File(dir, ttyPath, &file) || tvk_modemlines_read(file.c_str(), &bits) != 0) return false;
  lines->dtr = bits & TIOCM_DTR;
  lines->rts = bits & TIOCM_RTS;
  lines->dsr = bits & TIOCM_DSR;
  lines->cts = bits & TIOCM_CTS;
  lines->dcd = bits & TIOCM_CAR;
  lines->ri = bits & TIOCM_RNG;
  return true;
}

bool RemoveLines(const std::string& dir, const std::string& ttyPath) {
  std::string file;
  // False also when the file does not exist, as unlink then fails.
  return File(dir, ttyPath, &file) && unlink(file.c_str()) == 0;
}

// A sanitizer runtime has to come first among the loaded libraries, so if this process has one
// mapped, its path goes ahead of the interposer. Libraries already preloaded follow:
// "/l/libasan.so.8:/l/i.so:/l/old.so".
std::string PreloadValue(const std::string& interposerPath) {
  std::string runtime;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (runtime.empty() && std::getline(maps, line)) {
    size_t slash = line.find('/');
    // Mappings without a file, such as the heap, have no slash.
    if (slash == std::string::npos) continue;
    std::string path = line.substr(slash);
    std::string base = path.substr(path.rfind('/') + 1);
    if (base.compare(0, 9, "libasan.s") == 0 || base.compare(0, 9, "libtsan.s") == 0 ||
        base.find("clang_rt.asan") != std::string::npos || base.find("clang_rt.tsan") != std::string::npos)
      runtime = path;
  }
  std::string value = runtime.empty() ? interposerPath : runtime + ":" + interposerPath;
  const char* old = getenv("LD_PRELOAD");
  if (old != nullptr && *old != '\0') value += std::string(":") + old;
  return value;
}

}  // namespace modemlines
