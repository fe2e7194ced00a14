// Log directory, level and roll-over size, taken from the environment.
// Shared by the logger (which opens the file) and the core (which serves it).
#ifndef TVK_LOGSETTINGS_H
#define TVK_LOGSETTINGS_H

#include <cstdint>
#include <string>

#include "TVK/Log.h"
#include "platform/Platform.h"
#include "toolbox/OS.h"
#include "toolbox/OString.h"

namespace TVK {
namespace LogSettings {

// LEVEL_ in front: windows.h defines ERROR as a macro. The environment
// variable keeps the plain words (see logLevel).
enum LoggingLevel_t {
  LEVEL_NONE = 0,
  LEVEL_ERROR = 1,
  LEVEL_WARNING = 2,
  LEVEL_INFO = 3,
  LEVEL_DEBUG = 4,
  LEVEL_ALL = 255
};

const char* const kLogFileName = "tarvik.log";
const uint32_t kDefaultLogSize = 0x100000;

// Joins with one separator, adding none when the directory already ends with one.
inline toolbox::OString joinPath(const toolbox::OString& dir, const toolbox::OString& name) {
  const char sep = platform::PathSeparator();
  toolbox::OString result(dir);
  if (result.getSize() == 0 || result.str()[result.getSize() - 1] != sep) result += sep;
  result += name;
  return result;
}

// The running executable's full path cut at its last separator.
inline toolbox::OString executableDirectory() {
  std::string path = platform::ExecutablePath();
  size_t cut = path.rfind(platform::PathSeparator());
  if (cut == std::string::npos) return toolbox::OString("");
  return toolbox::OString(path.substr(0, cut));
}

// Creates the directory, parents first when they are missing. Failures are
// not reported.
inline void makeDirectories(std::string dir) {
  const char sep = platform::PathSeparator();
  if (dir.empty() || platform::IsAccessible(dir)) return;
  if (dir.size() > 1 && dir[dir.size() - 1] == sep) dir.erase(dir.size() - 1);
  if (platform::MakeDirectory(dir) != platform::kMakeDirParentMissing) return;
  size_t cut = dir.rfind(sep);
  if (cut == std::string::npos || cut == 0) return;
  makeDirectories(dir.substr(0, cut));
  platform::MakeDirectory(dir);
}

inline toolbox::OString logDirectory() {
  std::string value;
  toolbox::OString dir;
  if (platform::GetEnv("TARVIK_LOG_DIR", &value) && !value.empty()) {
    TVK_DEBUG("Read environment variable:" << "TARVIK_LOG_DIR" << "=" << value);
    dir = value;
  } else {
    dir = joinPath(joinPath(executableDirectory(), ".."), "log");
  }
  makeDirectories(dir.str());
  return dir;
}

// The words TARVIK_LOG_LEVEL accepts, for messages that list them.
const char* const kLogLevelWords = "NONE (OFF), ERROR (ERR), WARNING (WARN), INFO, DEBUG, ALL (TRACE), in any case";

// Reads a level as administrators write it: the names above in any case,
// with blanks around; empty means INFO. False for any other text.
inline bool parseLogLevel(const std::string& text, LoggingLevel_t* level) {
  const size_t begin = text.find_first_not_of(" \t");
  const size_t end = text.find_last_not_of(" \t");
  std::string word = begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
  for (char& c : word) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  const struct {
    const char* word;
    LoggingLevel_t level;
  } kWords[] = {{"", LEVEL_INFO},       {"NONE", LEVEL_NONE},       {"OFF", LEVEL_NONE},   {"ERROR", LEVEL_ERROR},
                {"ERR", LEVEL_ERROR},   {"WARNING", LEVEL_WARNING}, {"WARN", LEVEL_WARNING}, {"INFO", LEVEL_INFO},
                {"DEBUG", LEVEL_DEBUG}, {"ALL", LEVEL_ALL},         {"TRACE", LEVEL_ALL}};
  for (const auto& w : kWords) {
    if (word != w.word) continue;
    *level = w.level;
    return true;
  }
  return false;
}

// TARVIK_LOG_LEVEL; INFO when it is unset or not a level (tarvikd refuses
// to start on such a value, see parseLogLevel).
inline LoggingLevel_t logLevel() {
  std::string v;
  LoggingLevel_t level = LEVEL_INFO;
  if (platform::GetEnv("TARVIK_LOG_LEVEL", &v) && !parseLogLevel(v, &level)) level = LEVEL_INFO;
  return level;
}

inline uint32_t logSize() {
  std::string v;
  if (!platform::GetEnv("TARVIK_LOG_SIZE", &v) || v.empty()) return kDefaultLogSize;
  int32_t n = toolbox::OS::atoi32(v.c_str());
  if (n < 0) return kDefaultLogSize;
  return static_cast<uint32_t>(n);
}

inline toolbox::OString logFilePath() { return joinPath(logDirectory(), kLogFileName); }

}  // namespace LogSettings
}  // namespace TVK

#endif
