// Pseudo-terminal pairs standing in for serial devices: the test holds the
// master (the device's side), the code under test opens the slave through a
// symbolic link $TARVIK_SERIAL_DIR/COMn, as it would a real adapter.
#ifndef TVK_TESTS_SERIAL_PTYPAIR_H
#define TVK_TESTS_SERIAL_PTYPAIR_H

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "platform/Platform.h"

namespace tvktest {

// A directory for the links, made once per process and set as TARVIK_SERIAL_DIR.
inline const std::string& SerialDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/tvk-serial-XXXXXX";
    std::string d = mkdtemp(tmpl);
    platform::SetEnv("TARVIK_SERIAL_DIR", d.c_str());
    return d;
  }();
  return dir;
}

class PtyPair {
 public:
  // Makes a pair and links its slave as SerialDir()/name (replacing a link).
  explicit PtyPair(const std::string& name) : _link(SerialDir() + "/" + name) {
    _master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (_master < 0 || grantpt(_master) != 0 || unlockpt(_master) != 0) return;
    _slave = ptsname(_master);
    unlink(_link.c_str());
    if (symlink(_slave.c_str(), _link.c_str()) != 0) _slave.clear();
  }
  ~PtyPair() {
    unplug();
    unlink(_link.c_str());
  }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  bool ok() const { return _master >= 0 && !_slave.empty(); }
  int master() const { return _master; }
  const std::string& slavePath() const { return _slave; }
  const std::string& link() const { return _link; }

  // The device goes away: the port sees a hang-up.
  void unplug() {
    if (_master >= 0) ::close(_master);
    _master = -1;
  }

  void removeLink() { unlink(_link.c_str()); }

  // Writes all of data (waiting for room), false on failure.
  bool writeAll(const std::string& data, int timeoutMs = 10000) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(_master, data.data() + done, data.size() - done);
      if (n > 0) {
        done += size_t(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN) return false;
      struct pollfd p = {_master, POLLOUT, 0};
      if (::poll(&p, 1, timeoutMs) <= 0) return false;
    }
    return true;
  }
  // Reads until `count` bytes came or timeoutMs passed without any.
  std::string readSome(size_t count, int timeoutMs = 5000) {
    std::string out;
    char buf[4096];
    while (out.size() < count) {
      struct pollfd p = {_master, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) <= 0) break;
      ssize_t n = ::read(_master, buf, std::min(sizeof buf, count - out.size()));
      if (n <= 0) {
        if (n < 0 && errno == EAGAIN) continue;
        break;
      }
      out.append(buf, size_t(n));
    }
    return out;
  }

 private:
  std::string _link;
  int _master = -1;
  std::string _slave;
};

}  // namespace tvktest

#endif
