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

}  // namespace platform

#endif
