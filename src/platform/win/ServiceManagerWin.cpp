// Win32 backend of ServiceManager.h: the service control manager. The process
// runs as a service when started with RunAsService's dispatcher; the status
// notifications become SetServiceStatus reports, a stop or shutdown control a
// stop request for WaitStopSignal.
#include "../ServiceManager.h"

#include <windows.h>

#include <signal.h>

#include <atomic>
#include <sstream>

#include "StopRequests.h"

namespace platform {

namespace {

// RunAsService stores the name and entry function here, then blocks in the dispatcher. Windows
// calls ServiceMain on another thread, which runs the entry function and leaves its result in
// sExitCode for RunAsService to hand back. Meanwhile Control arrives on the dispatcher's thread,
// so state reports from both sides go through Report, under sStatusLock. InstallService and
// RemoveService use none of this state and work from an ordinary process.
std::string sServiceName;
int (*sServiceMain)() = nullptr;
int sExitCode = 0;
SERVICE_STATUS_HANDLE sStatusHandle = nullptr;
std::atomic<bool> sRunning(false);
CRITICAL_SECTION sStatusLock;
// Kept between reports because Report counts dwCheckPoint up from its last value.
SERVICE_STATUS sStatus;

void Report(DWORD state, DWORD waitHintMs, DWORD exitCode) {
  EnterCriticalSection(&sStatusLock);
  sStatus.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  sStatus.dwCurrentState = state;
  // Stop and shutdown are accepted only while running; in the pending states the service control
  // manager refuses a stop itself and Control does not see it.
  sStatus.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  // A nonzero exit code travels in the service-specific field: 3 is reported as
  // ERROR_SERVICE_SPECIFIC_ERROR with 3 beside it, 0 as NO_ERROR.
  sStatus.dwWin32ExitCode = exitCode == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  sStatus.dwServiceSpecificExitCode = exitCode;
  sStatus.dwWaitHint = waitHintMs;
  if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) {
    // Each pending report must raise the check point to show progress. Start pending gives 1,
    // running 0, a stop control 1, and a following STOPPING=1 gives 2.
    ++sStatus.dwCheckPoint;
  } else {
    sStatus.dwCheckPoint = 0;
  }
  SetServiceStatus(sStatusHandle, &sStatus);
  LeaveCriticalSection(&sStatusLock);
}

DWORD WINAPI Control(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      // Only announces the stop and passes it on, since a control handler must return promptly;
      // SERVICE_STOPPED follows when the entry function has returned in ServiceMain.
      Report(SERVICE_STOP_PENDING, 10000, 0);
      RaiseStopRequest(SIGTERM);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI ServiceMain(DWORD, char**) {
  // Comes before any Report, which needs the status handle.
  sStatusHandle = RegisterServiceCtrlHandlerExA(sServiceName.c_str(), &Control, nullptr);
  if (sStatusHandle == nullptr) return;
  sRunning = true;
  // Start-up reads the configuration and opens the devices: say how long
  // it may take before the service reports itself running.
  Report(SERVICE_START_PENDING, 30000, 0);
  sExitCode = sServiceMain();
  // Cleared before the final report, so that a notification arriving later is dropped instead of
  // following SERVICE_STOPPED with another state.
  sRunning = false;
  Report(SERVICE_STOPPED, 0, static_cast<DWORD>(sExitCode));
}

std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

}  // namespace

bool ServiceManagerPresent() { return sRunning.load(); }

bool NotifyServiceManager(const std::string& state, std::string* error) {
  (void)error;
  // Outside a running service there is nobody to tell, and that counts as success.
  if (!sRunning.load()) return true;
  std::istringstream lines(state);
  std::string line;
  // Whole lines are compared and unknown ones skipped: "READY=1\nSTATUS=up" reports running once.
  while (std::getline(lines, line)) {
    if (line == "READY=1") Report(SERVICE_RUNNING, 0, 0);
    if (line == "STOPPING=1") Report(SERVICE_STOP_PENDING, 10000, 0);
  }
  return true;
}

unsigned long ServiceWatchdogMs() { return 0; }

bool RunAsService(const std::string& name, int (*serviceMain)(), int* exitCode, std::string* error) {
  // Must precede the dispatcher, because ServiceMain and Control enter this lock through Report.
  InitializeCriticalSection(&sStatusLock);
  sServiceName = name;
  sServiceMain = serviceMain;
  SERVICE_TABLE_ENTRYA table[] = {{&sServiceName[0], &ServiceMain}, {nullptr, nullptr}};
  // Returns once the service has stopped.
  if (!StartServiceCtrlDispatcherA(table)) {
    // The dispatcher fails when the process was started from a console, for example; *exitCode is
    // then left untouched.
    const int code = LastErrorCode();
    if (error) *error = "not started by the service control manager: " + ErrorText(code);
    return false;
  }
  *exitCode = sExitCode;
  return true;
}

bool InstallService(const std::string& name, const std::string& displayName, const std::string& arguments,
                    std::string* error) {
  const std::string exe = ExecutablePath();
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
  if (manager == nullptr) {
    if (error) *error = "cannot open the service control manager: " + LastErrorText();
    return false;
  }
  // The quotes keep a path with spaces in one piece: C:\My Apps\a.exe with -s becomes "C:\My
  // Apps\a.exe" -s. Without arguments no trailing space is added.
  const std::string command = Quoted(exe) + (arguments.empty() ? "" : " " + arguments);
  SC_HANDLE service = CreateServiceA(manager, name.c_str(), displayName.c_str(), SERVICE_ALL_ACCESS,
                                     SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                     command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  // Read before CloseServiceHandle can replace the last error; it means something only if service
  // is null.
  const int code = LastErrorCode();
  CloseServiceHandle(manager);
  if (service == nullptr) {
    if (error) *error = "cannot create the service " + name + ": " + ErrorText(code);
    return false;
  }
  CloseServiceHandle(service);
  return true;
}

bool RemoveService(const std::string& name, std::string* error) {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) {
    if (error) *error = "cannot open the service control manager: " + LastErrorText();
    return false;
  }
  SC_HANDLE service = OpenServiceA(manager, name.c_str(), DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS);
  int code = LastErrorCode();
  bool ok = false;
  if (service != nullptr) {
    SERVICE_STATUS status;
    // A running service is asked to stop; it goes once it has.
    ControlService(service, SERVICE_CONTROL_STOP, &status);
    // This only marks the service for deletion: Windows removes the entry once the service has
    // stopped and all handles to it are closed.
    ok = DeleteService(service) != 0;
    code = LastErrorCode();
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  if (!ok && error) *error = "cannot remove the service " + name + ": " + ErrorText(code);
  return ok;
}

// The journal and the super-user are systemd's and POSIX's: a Windows service
// logs to its file, and runs as the account its registration names.
bool StandardErrorIsJournal() { return false; }

std::string JournalStreamOf(const std::string&) { return std::string(); }

bool RunningAsSuperUser() { return false; }

// Fails for every name, without looking for an account.
UserChange_t BecomeUser(const std::string& name, const std::string&, std::string* error) {
  if (error) *error = "no user " + name + " to become here";
  return kUserMissing;
}

}  // namespace platform
