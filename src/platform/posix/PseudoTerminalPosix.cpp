// POSIX backend of PseudoTerminal.h (posix_openpt, termios).
#include "../PseudoTerminal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

namespace platform {

struct PseudoTerminal {
  int master = -1;
  int slave = -1;
  std::string slaveName;
};

namespace {

std::string SystemText(const char* what) { return std::string(what) + ": " + strerror(errno); }

}  // namespace

bool PseudoTerminalOpen(PseudoTerminal** pty, std::string* error) {
  *pty = nullptr;
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) {
    if (error) *error = SystemText("posix_openpt");
    return false;
  }
  char name[128];
  if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
    if (error) *error = SystemText("grantpt/unlockpt/ptsname");
    close(master);
    return false;
  }
  const int slave = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (slave < 0) {
    if (error) *error = SystemText(name);
    close(master);
    return false;
  }
  // Raw before anyone else opens the slave: in cooked mode the line
  // discipline would echo, turn CR into LF and act on 0x03.
  struct termios tio;
  if (tcgetattr(slave, &tio) == 0) {
    cfmakeraw(&tio);
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    tcsetattr(slave, TCSANOW, &tio);
  }
  const int flags = fcntl(master, F_GETFL);
  fcntl(master, F_SETFL, flags | O_NONBLOCK);
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  PseudoTerminal* p = new PseudoTerminal;
  p->master = master;
  p->slave = slave;
  p->slaveName = name;
  *pty = p;
  return true;
}

int PseudoTerminalMaster(const PseudoTerminal* pty) { return pty ? pty->master : -1; }

std::string PseudoTerminalSlaveName(const PseudoTerminal* pty) { return pty ? pty->slaveName : std::string(); }

void PseudoTerminalClose(PseudoTerminal* pty) {
  if (pty == nullptr) return;
  if (pty->slave >= 0) close(pty->slave);
  if (pty->master >= 0) close(pty->master);
  delete pty;
}

bool ReplaceSymbolicLink(const std::string& target, const std::string& link, std::string* error) {
  const std::string temp = link + ".new." + std::to_string(getpid());
  unlink(temp.c_str());
  if (symlink(target.c_str(), temp.c_str()) != 0) {
    if (error) *error = SystemText(("symlink " + temp).c_str());
    return false;
  }
  if (rename(temp.c_str(), link.c_str()) != 0) {
    if (error) *error = SystemText(("rename to " + link).c_str());
    unlink(temp.c_str());
    return false;
  }
  return true;
}

bool RemoveFileIfPresent(const std::string& path) { return unlink(path.c_str()) == 0 || errno == ENOENT; }

}  // namespace platform
