// POSIX backend of LocalSocket.h: AF_UNIX stream sockets.
#include "../LocalSocket.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace platform {

// Serves and connects Unix stream sockets, with one type for listeners and connections alike.
// LocalListen makes the socket file and records its identity, LocalAccept and LocalConnect hand
// out connections, and LocalClose frees either kind, so each successful open needs one close. Only
// a listener has a path, which is what makes LocalClose look for a file to remove. The remaining
// functions read a file's mode and group and derive the service's paths from the environment.
struct LocalSocket {
  int fd = -1;
  std::string path;  // set for a listener: removed on close
  // The socket file this listener made: a file another process put at the
  // same path since then is not removed.
  dev_t device = 0;
  ino_t inode = 0;
};

namespace {

bool Address(const std::string& path, struct sockaddr_un* address, std::string* error) {
  memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  // A path that fills sun_path completely is refused too, as it would leave no room for the final
  // zero byte.
  if (path.empty() || path.size() >= sizeof address->sun_path) {
    if (error) *error = "bad socket path \"" + path + "\" (empty or longer than " +
                        std::to_string(sizeof address->sun_path - 1) + " bytes)";
    return false;
  }
  memcpy(address->sun_path, path.data(), path.size());
  return true;
}

// The caller owns the descriptor returned; -1 means failure. error may be null, as in
// LocalListen's probe.
int ConnectFd(const std::string& path, std::string* error) {
  struct sockaddr_un address;
  if (!Address(path, &address, error)) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (error) *error = strerror(errno);
    return -1;
  }
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
    if (error) *error = "cannot connect to " + path + ": " + strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

long long NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

bool LocalListen(const std::string& path, unsigned mode, const std::string& group, LocalSocket** listener,
                 std::string* error) {
  *listener = nullptr;
  struct sockaddr_un address;
  if (!Address(path, &address, error)) return false;
  const size_t slash = path.rfind('/');
  // "/x.sock" lies in the root and "x.sock" in the current directory, so neither has a directory
  // to make. Otherwise only the last directory is made; its parents must exist.
  if (slash != std::string::npos && slash > 0) {
    const std::string dir = path.substr(0, slash);
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      if (error) *error = "cannot make " + dir + ": " + strerror(errno);
      return false;
    }
  }
  struct stat st;
  // lstat looks at the path itself, so a symbolic link is refused even when it points to a socket.
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      if (error) *error = path + " exists and is not a socket";
      return false;
    }
    // If the connection succeeds, a listener is alive behind the file. Otherwise the file is taken
    // as left over and removed, because bind fails on an existing path.
    int other = ConnectFd(path, nullptr);
    if (other >= 0) {
      close(other);
      if (error) *error = path + " is in use by another process";
      return false;
    }
    unlink(path.c_str());
  }
  // chown reads -1 as "leave unchanged"; without a group name it isn't called at all.
  gid_t gid = static_cast<gid_t>(-1);
  // Looked up before the socket is made, so an unknown group leaves no file or descriptor behind.
  if (!group.empty()) {
    struct group* g = getgrnam(group.c_str());
    if (g == nullptr) {
      if (error) *error = "no group named " + group;
      return false;
    }
    gid = g->gr_gid;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (error) *error = strerror(errno);
    return false;
  }
  // The socket file is made with the mode from the start: no moment in
  // which others could connect.
  const mode_t old = umask(static_cast<mode_t>(~mode & 0777));
  const int bound = bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address);
  const int bindErrno = errno;
  umask(old);
  if (bound != 0) {
    if (error) *error = "cannot bind " + path + ": " + strerror(bindErrno);
    close(fd);
    return false;
  }
  // listen comes last: until then connections are refused, so nobody gets in before group and mode
  // are set. chmod follows chown because a change of owner or group may clear mode bits.
  if ((gid != static_cast<gid_t>(-1) && chown(path.c_str(), static_cast<uid_t>(-1), gid) != 0) ||
      chmod(path.c_str(), static_cast<mode_t>(mode)) != 0 || listen(fd, 16) != 0) {
    if (error) *error = "cannot set up " + path + ": " + strerror(errno);
    close(fd);
    unlink(path.c_str());
    return false;
  }
  LocalSocket* s = new LocalSocket();
  s->fd = fd;
  s->path = path;
  if (lstat(path.c_str(), &st) == 0) {
    s->device = st.st_dev;
    s->inode = st.st_ino;
  }
  *listener = s;
  return true;
}

bool LocalAccept(LocalSocket* listener, unsigned long timeoutMs, LocalSocket** connection) {
  *connection = nullptr;
  struct pollfd p = {listener->fd, POLLIN, 0};
  // A timeout and an error both give false with *connection null.
  if (poll(&p, 1, static_cast<int>(timeoutMs)) <= 0) return false;
  int fd = accept4(listener->fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;
  LocalSocket* s = new LocalSocket();
  s->fd = fd;
  *connection = s;
  return true;
}

bool LocalConnect(const std::string& path, LocalSocket** connection, std::string* error) {
  *connection = nullptr;
  int fd = ConnectFd(path, error);
  if (fd < 0) return false;
  LocalSocket* s = new LocalSocket();
  s->fd = fd;
  *connection = s;
  return true;
}

// Gives the number of bytes read, 0 when nothing came in time, and -1 on an error or when the peer
// has closed.
long LocalReceive(LocalSocket* socket, char* buffer, size_t size, unsigned long timeoutMs) {
  struct pollfd p = {socket->fd, POLLIN, 0};
  int ready;
  do {
    ready = poll(&p, 1, static_cast<int>(timeoutMs));
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) return 0;
  if (ready < 0) return -1;
  ssize_t n;
  do {
    n = recv(socket->fd, buffer, size, 0);
  } while (n < 0 && errno == EINTR);
  // recv returns 0 for a closed peer; it becomes -1 because 0 already means a timeout.
  return n > 0 ? static_cast<long>(n) : -1;
}

bool LocalSend(LocalSocket* socket, const std::string& data, unsigned long timeoutMs) {
  // One deadline covers all partial sends and interruptions. On false, part of the data may
  // already have gone out.
  const long long end = NowMs() + static_cast<long long>(timeoutMs);
  size_t sent = 0;
  while (sent < data.size()) {
    const long long left = end - NowMs();
    if (left <= 0) return false;
    struct pollfd p = {socket->fd, POLLOUT, 0};
    int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (p.revents & (POLLERR | POLLHUP))) return false;
    // MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE that could end the
    // process. MSG_DONTWAIT sends what fits and returns, so that a large rest can't block beyond
    // the deadline.
    ssize_t n = send(socket->fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

void LocalClose(LocalSocket* socket) {
  if (socket == nullptr) return;
  if (socket->fd >= 0) close(socket->fd);
  struct stat st;
  if (!socket->path.empty() && lstat(socket->path.c_str(), &st) == 0 && st.st_dev == socket->device &&
      st.st_ino == socket->inode) {
    unlink(socket->path.c_str());
  }
  delete socket;
}

bool FileModeAndGroup(const std::string& path, unsigned* mode, std::string* group) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return false;
  *mode = static_cast<unsigned>(st.st_mode & 07777);
  // A group id without a name is given as its number, such as "1000".
  struct group* g = getgrgid(st.st_gid);
  *group = g != nullptr ? g->gr_name : std::to_string(st.st_gid);
  return true;
}

std::string ServiceRuntimeDirectory() {
  const char* dirs = getenv("RUNTIME_DIRECTORY");
  if (dirs != nullptr && *dirs != '\0') {
    std::string first(dirs);
    // The variable may list several directories: "/run/a:/run/b" gives "/run/a". Without a colon
    // the whole value is taken.
    return first.substr(0, first.find(':'));
  }
  return "/run/tarvik";
}

std::string StatusSocketPath() {
  const char* value = getenv("TARVIK_STATUS_SOCKET");
  if (value == nullptr) return ServiceRuntimeDirectory() + "/status.sock";
  const std::string path(value);
  // A value with a slash is used as it stands, and an empty one is returned empty rather than
  // replaced by the default. A bare name goes into the runtime directory: "x.sock" becomes
  // "/run/tarvik/x.sock" when RUNTIME_DIRECTORY is unset.
  if (path.empty() || path.find('/') != std::string::npos) return path;
  return ServiceRuntimeDirectory() + "/" + path;
}

}  // namespace platform
