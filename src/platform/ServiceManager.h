// Telling the service manager that started this process how the service is
// doing (systemd's notification protocol; the service control manager's
// status calls on Windows). See README.md ("Service manager").
#ifndef TVK_PLATFORM_SERVICEMANAGER_H
#define TVK_PLATFORM_SERVICEMANAGER_H

#include <string>

#include "Platform.h"

namespace platform {

// True when a service manager waits for notifications (NOTIFY_SOCKET is set).
TVK_PLATFORM_API bool ServiceManagerPresent();
// Sends one notification: "READY=1", "STOPPING=1", "WATCHDOG=1", "STATUS=text",
// several joined by newlines. True when sent, or when no manager listens;
// false with the reason in *error when it could not be sent.
TVK_PLATFORM_API bool NotifyServiceManager(const std::string& state, std::string* error);
// The interval in milliseconds within which the manager wants "WATCHDOG=1"
// (WATCHDOG_USEC, when WATCHDOG_PID is unset or names this process); 0 when
// it watches nothing.
TVK_PLATFORM_API unsigned long ServiceWatchdogMs();

// Runs serviceMain as the service `name` of a service manager that starts
// programs through a dispatcher of its own (Windows' service control
// manager: start pending, then what NotifyServiceManager says, stopped with
// serviceMain's result as the service's exit code; a stop or shutdown
// control arrives as a stop request for WaitStopSignal). True, once the
// service has stopped, with its result in *exitCode; false with the reason
// when the process was not started that way (always with systemd, which
// starts the program as it is).
TVK_PLATFORM_API bool RunAsService(const std::string& name, int (*serviceMain)(), int* exitCode,
                                   std::string* error);
// Registers this program as the service `name`, started automatically with
// `arguments`; removes it (stopping it first). False with the reason where
// the service manager takes no such registration (systemd: a unit file).
TVK_PLATFORM_API bool InstallService(const std::string& name, const std::string& displayName,
                                     const std::string& arguments, std::string* error);
TVK_PLATFORM_API bool RemoveService(const std::string& name, std::string* error);

// True when standard error is the journal: JOURNAL_STREAM, which the service
// manager sets, names the very file standard error is.
TVK_PLATFORM_API bool StandardErrorIsJournal();
// The JOURNAL_STREAM value that names the file at `path` ("" when it cannot
// be read), for tests that play the journal.
TVK_PLATFORM_API std::string JournalStreamOf(const std::string& path);

// True when the process has the super-user's rights.
TVK_PLATFORM_API bool RunningAsSuperUser();
enum UserChange_t { kUserChanged = 0, kUserMissing = 1, kUserChangeFailed = 2 };
// Makes the process the user `name`, with its group and supplementary
// groups, for good. `ownDirectory`, when not empty and missing, is made
// first (mode 0755) and given to the user: the service's runtime directory,
// which its manager would have made. Call it before any thread starts.
TVK_PLATFORM_API UserChange_t BecomeUser(const std::string& name, const std::string& ownDirectory,
                                         std::string* error);

}  // namespace platform

#endif
