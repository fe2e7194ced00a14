#include "TVK/TracerGuard.h"

#include "platform/Platform.h"

namespace TVK {

tracer::TraceHandlerRollingFile* TracerGuard::sHandler = nullptr;
tracer::Filter TracerGuard::sHandlerFilter;

void TracerGuard::Initialize() {
  toolbox::OString path = LogSettings::logFilePath();
  Initialize(path, LogSettings::logLevel(), LogSettings::logSize());
}

void TracerGuard::Initialize(const toolbox::OString& file, LogSettings::LoggingLevel_t level, uint32_t size) {
  if (sHandler == nullptr) {
    tracer::Tools::SetImplInfoFd(0);
    if (tracer::TraceMgr::_Instance == nullptr) tracer::TraceMgr::CreateSingleton(true);
    if (tracer::TraceMgr::_Instance != nullptr) {
      tracer::TraceMgr::SetShortPoolSize(64);
      tracer::TraceMgr::SetLongPoolSize(32);
      tracer::TraceMgr::SetAppIdentifier(nullptr);
    }
    if (level >= LogSettings::LEVEL_ERROR) sHandlerFilter.set(kLogGroup, kLogError, nullptr);
    if (level >= LogSettings::LEVEL_WARNING) sHandlerFilter.set(kLogGroup, kLogWarning, nullptr);
    if (level >= LogSettings::LEVEL_INFO) sHandlerFilter.set(kLogGroup, kLogInfo, nullptr);
    if (level >= LogSettings::LEVEL_DEBUG) sHandlerFilter.set(kLogGroup, kLogDebug, nullptr);
    // The log holds what clients and devices sent: owner and group only, for
    // the file and for each one the roll-over starts.
    platform::RestrictNewFilePermissions();
    platform::RestrictFilePermissions(file.str());
    sHandler = tracer::TraceHandlerRollingFile::Create(file.str(), size, false);
  }
  if (sHandler != nullptr) {
    if (tracer::TraceMgr::_Instance != nullptr) tracer::TraceMgr::_Instance->registerHandler(sHandler, sHandlerFilter);
    return;
  }
  // No log file handler: leave the reason where the log would have been. The
  // file is readable by owner and group only.
  platform::WritePrivateFile(file.str(), "\n\nERROR: Failed to initalize the trace manager: " +
                                             tracer::Tools::GetLastErrorString() + "\n");
}

bool TracerGuard::Reopen() { return sHandler != nullptr && sHandler->reopen(); }

void TracerGuard::Finalize() {
  if (sHandler != nullptr && tracer::TraceMgr::_Instance != nullptr) {
    platform::SleepMs(250);
    tracer::TraceMgr::_Instance->shutdownHandler(sHandler, 8, 11, 0);
  }
}

}  // namespace TVK
