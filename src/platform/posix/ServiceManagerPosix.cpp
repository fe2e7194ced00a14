// POSIX backend of ServiceManager.h: the datagram socket that NOTIFY_SOCKET
// names ("@name" for the abstract namespace).
#include "../ServiceManager.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {

bool ServiceManagerPresent() {
  const char* path = getenv("NOTIFY_SOCKET");
  return path != nullptr && *path != '\0';
}

bool NotifyServiceManager(const std::string& state, std::string* error) {
  const char* path = getenv("NOTIFY_SOCKET");
  if (path == nullptr || *path == '\0') return true;
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const size_t length = strlen(path);
  if ((path[0] != '/' && path[0] != '@') || length >= sizeof address.sun_path) {
    if (error) *error = std::string("NOTIFY_SOCKET is not a socket path: ") + path;
    return false;
  }
  memcpy(address.sun_path, path, length);
  if (path[0] == '@') address.sun_path[0] = '\0';
  // The abstract name's length counts; a path's ends at its terminator.
  const socklen_t size = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + length +
                                                (path[0] == '@' ? 0 : 1));
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (error) *error = std::string("socket: ") + strerror(errno);
    return false;
  }
  ssize_t sent;
  do {
    sent = sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<struct sockaddr*>(&address), size);
  } while (sent < 0 && errno == EINTR);
  const int saved = errno;
  close(fd);
  if (sent < 0) {
    if (error) *error = std::string("cannot notify ") + path + ": " + strerror(saved);
    return false;
  }
  return true;
}

unsigned long ServiceWatchdogMs() {
  const char* usec = getenv("WATCHDOG_USEC");
  if (usec == nullptr || *usec == '\0') return 0;
  const char* pid = getenv("WATCHDOG_PID");
  if (pid != nullptr && *pid != '\0' && strtol(pid, nullptr, 10) != static_cast<long>(getpid())) return 0;
  const unsigned long long value = strtoull(usec, nullptr, 10);
  if (value == 0) return 0;
  // Round up: a watchdog below a millisecond still needs pings.
  return static_cast<unsigned long>((value + 999) / 1000);
}

bool RunAsService(const std::string&, int (*)(), int*, std::string* error) {
  if (error) *error = "systemd starts the service as a plain program; run it without --service";
  return false;
}

namespace {
const char kUnitFile[] = "the service is installed with its systemd unit (tarvikd.service), not by the program";
}  // namespace

bool InstallService(const std::string&, const std::string&, const std::string&, std::string* error) {
  if (error) *error = kUnitFile;
  return false;
}

bool RemoveService(const std::string&, std::string* error) {
  if (error) *error = kUnitFile;
  return false;
}

bool StandardErrorIsJournal() {
  const char* stream = getenv("JOURNAL_STREAM");
  if (stream == nullptr || *stream == '\0') return false;
  struct stat st;
  if (fstat(STDERR_FILENO, &st) != 0) return false;
  const std::string mine = std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
                           std::to_string(static_cast<unsigned long long>(st.st_ino));
  return mine == stream;
}

std::string JournalStreamOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::string();
  return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}

bool RunningAsSuperUser() { return geteuid() == 0; }

UserChange_t BecomeUser(const std::string& name, const std::string& ownDirectory, std::string* error) {
  errno = 0;
  struct passwd* user = getpwnam(name.c_str());
  if (user == nullptr) {
    if (error) *error = errno != 0 ? strerror(errno) : "no user named " + name;
    return errno != 0 ? kUserChangeFailed : kUserMissing;
  }
  const uid_t uid = user->pw_uid;
  const gid_t gid = user->pw_gid;
  auto fail = [&](const char* what) {
    if (error) *error = std::string(what) + ": " + strerror(errno);
    return kUserChangeFailed;
  };
  if (!ownDirectory.empty() && mkdir(ownDirectory.c_str(), 0755) == 0 && chown(ownDirectory.c_str(), uid, gid) != 0)
    return fail("chown of the runtime directory");
  // Groups first: once the user is changed, they can no longer be.
  if (initgroups(name.c_str(), gid) != 0) return fail("initgroups");
  if (setgid(gid) != 0) return fail("setgid");
  if (setuid(uid) != 0) return fail("setuid");
  // For good: the super-user's rights must not be taken back.
  if (uid != 0 && (setuid(0) == 0 || geteuid() == 0)) {
    if (error) *error = "the super-user's rights could be taken back";
    return kUserChangeFailed;
  }
  return kUserChanged;
}

}  // namespace platform
