// POSIX backend of SerialPort.h (the settings string is read in
// ../SerialSettings.cpp): ttys driven through kernel termios2 (so that
// any speed can be set with BOTHER), modem lines through TIOCM* requests,
// readiness through poll(), the wake-up event through an eventfd.
// <termios.h> is not included: its struct termios clashes with the kernel's.
#include "SerialTermios.h"

#include "../SerialBackend.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <asm-generic/termios.h>
#include <unistd.h>

#include <cstdio>

extern "C" int ioctl(int fd, unsigned long request, ...);

namespace platform {

struct SerialPort {
  int fd = -1;
  bool hungUp = false;  // the last wait saw the device go away
};

struct SerialEvent {
  int fd = -1;
};

namespace {

bool Fail(SerialError* error, int code, const std::string& text = std::string()) {
  if (error != nullptr) {
    error->code = code;
    error->text = text.empty() ? ErrorText(code) : text;
    error->step.clear();
  }
  return false;
}

struct Speed {
  uint32_t rate;
  unsigned int code;
};
const Speed kSpeeds[] = {{50, B50},         {75, B75},         {110, B110},       {134, B134},
                         {150, B150},       {200, B200},       {300, B300},       {600, B600},
                         {1200, B1200},     {1800, B1800},     {2400, B2400},     {4800, B4800},
                         {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
                         {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
                         {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000},
                         {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
                         {3500000, B3500000}, {4000000, B4000000}};

}  // namespace

std::vector<std::string> SerialUnappliedSettings(const SerialSettings& s) {
  std::vector<std::string> out;
  if (s.timeout) out.push_back("to=on");
  if (s.outDsr) out.push_back("odsr=on");
  if (s.dtr == SerialSettings::kDtrHandshake) out.push_back("dtr=hs");
  if (s.rts == SerialSettings::kRtsToggle) out.push_back("rts=tg");
  if (s.inDsr) out.push_back("idsr=on");
  return out;
}

std::vector<std::string> SerialSettingsNotes(const SerialSettings& s) {
  std::vector<std::string> out;
  if (s.stopBits == SerialSettings::kStop1_5) out.push_back("STOP=1.5 has no counterpart on this system: 2 stop bits are used");
  return out;
}

int SerialInvalidArgumentCode() { return EINVAL; }

bool SerialComputeTermios(const SerialSettings& s, struct termios2* t, SerialError* error) {
  if (s.baud == 0 || s.baud > 4000000) return Fail(error, EINVAL);
  if (s.dataBits < 5 || s.dataBits > 8) return Fail(error, EINVAL);
  // Raw: every byte as it is, both ways (no CR/LF change, no signal or flush
  // characters, no echo, no output processing).
  t->c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK |
                  IUCLC | IMAXBEL);
  t->c_oflag &= ~OPOST;
  t->c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t->c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT) | CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  // CLOCAL: the modem lines are watched by the caller; the kernel must not
  // hang the port up or block the open on them.
  t->c_cflag |= CREAD | CLOCAL;
  switch (s.dataBits) {
    case 5: t->c_cflag |= CS5; break;
    case 6: t->c_cflag |= CS6; break;
    case 7: t->c_cflag |= CS7; break;
    default: t->c_cflag |= CS8; break;
  }
  switch (s.parity) {
    case 'O': t->c_cflag |= PARENB | PARODD; break;
    case 'E': t->c_cflag |= PARENB; break;
    case 'M': t->c_cflag |= PARENB | CMSPAR | PARODD; break;  // stick parity, bit always 1
    case 'S': t->c_cflag |= PARENB | CMSPAR; break;           // stick parity, bit always 0
    default: break;
  }
  // 1.5 stop bits has no setting of its own: 2 is the nearest.
  if (s.stopBits != SerialSettings::kStop1) t->c_cflag |= CSTOPB;
  if (s.xon) {
    t->c_iflag |= IXON | IXOFF;
    t->c_cc[VSTART] = 0x11;
    t->c_cc[VSTOP] = 0x13;
  }
  if (s.outCts || s.rts == SerialSettings::kRtsHandshake) t->c_cflag |= CRTSCTS;
  t->c_cc[VMIN] = 0;
  t->c_cc[VTIME] = 0;
  unsigned int code = BOTHER;
  for (const Speed& sp : kSpeeds)
    if (sp.rate == s.baud) code = sp.code;
  t->c_cflag |= code;  // input speed bits 0: the same as the output speed
  t->c_ospeed = s.baud;
  t->c_ispeed = s.baud;
  return true;
}

std::string SerialPortPath(const std::string& name) {
  std::string dir;
  const bool haveDir = GetEnv("TARVIK_SERIAL_DIR", &dir) && !dir.empty();
  if (haveDir) {
    if (dir.back() == '/') dir.pop_back();
    return dir + "/" + name;
  }
  if (name.size() > 3 && name.compare(0, 3, "COM") == 0 &&
      name.find_first_not_of("0123456789", 3) == std::string::npos && name[3] != '0') {
    unsigned long n = strtoul(name.c_str() + 3, nullptr, 10);
    if (n >= 1 && n <= 255) return "/dev/ttyS" + std::to_string(n - 1);
  }
  return "/dev/" + name;
}

bool SerialOpen(const std::string& path, SerialPort** port, SerialError* error) {
  *port = nullptr;
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(error, errno);
  // Exclusive: a second open by another process fails with EBUSY (root is
  // exempt, by the kernel's rule).
  if (ioctl(fd, TIOCEXCL) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(error, e);
  }
  struct termios2 t;
  if (ioctl(fd, TCGETS2, &t) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(error, e);
  }
  // Raw at once, before the settings come: nothing received in the meantime
  // may be taken for a control character.
  SerialSettings defaults;
  SerialComputeTermios(defaults, &t, nullptr);
  if (ioctl(fd, TCSETS2, &t) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(error, e);
  }
  *port = new SerialPort;
  (*port)->fd = fd;
  return true;
}

namespace {

// DTR and RTS are lines of their own; a tty without modem lines has neither.
bool SetLine(int fd, int line, bool on, SerialError* error) {
  if (ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &line) == 0) return true;
  if (errno == ENOTTY || errno == EINVAL) return true;
  return Fail(error, errno);
}

}  // namespace

bool SerialConfigure(SerialPort* port, const SerialSettings& settings, SerialError* error) {
  struct termios2 t;
  if (ioctl(port->fd, TCGETS2, &t) != 0) return Fail(error, errno);
  if (!SerialComputeTermios(settings, &t, error)) return false;
  if (ioctl(port->fd, TCSETS2, &t) != 0) return Fail(error, errno);
  // A UART that cannot run at the speed takes the nearest it can: more than
  // 3 % off is a refusal.
  struct termios2 back;
  if (ioctl(port->fd, TCGETS2, &back) != 0) return Fail(error, errno);
  double ratio = static_cast<double>(back.c_ospeed) / settings.baud;
  if (back.c_ospeed != 0 && (ratio < 0.97 || ratio > 1.03)) {
    return Fail(error, EINVAL,
                ErrorText(EINVAL) + " (the line runs at " + std::to_string(back.c_ospeed) + " bit/s)");
  }
  // dtr=hs has no counterpart: DTR stays on. rts=hs is hardware flow control
  // (set above), rts=tg has none: RTS stays on.
  if (!SetLine(port->fd, TIOCM_DTR, settings.dtr != SerialSettings::kDtrOff, error)) return false;
  if (settings.rts != SerialSettings::kRtsHandshake &&
      !SetLine(port->fd, TIOCM_RTS, settings.rts != SerialSettings::kRtsOff, error))
    return false;
  return true;
}

bool SerialSetCtsFlow(SerialPort* port, bool on, SerialError* error) {
  struct termios2 t;
  if (ioctl(port->fd, TCGETS2, &t) != 0) return Fail(error, errno);
  if (on) t.c_cflag |= CRTSCTS;
  else t.c_cflag &= ~CRTSCTS;
  if (ioctl(port->fd, TCSETS2, &t) != 0) return Fail(error, errno);
  return true;
}

bool SerialClose(SerialPort* port, SerialError* error) {
  if (port == nullptr) return true;
  int rc = ::close(port->fd);
  int e = errno;
  delete port;
  if (rc != 0 && e != EINTR) return Fail(error, e);
  return true;
}

bool SerialGetModemLines(SerialPort* port, SerialModemLines* lines, SerialError* error) {
  int bits = 0;
  if (ioctl(port->fd, TIOCMGET, &bits) != 0) {
    if (errno == ENOTTY || errno == EINVAL) {
      lines->present = false;
      lines->dsr = true;
      lines->cts = true;
      return true;
    }
    return Fail(error, errno);
  }
  lines->present = true;
  lines->dsr = (bits & TIOCM_DSR) != 0;
  lines->cts = (bits & TIOCM_CTS) != 0;
  return true;
}

long SerialRead(SerialPort* port, void* buffer, size_t size, SerialError* error) {
  ssize_t n = ::read(port->fd, buffer, size);
  if (n > 0) return static_cast<long>(n);
  if (n < 0 && errno != EAGAIN && errno != EINTR) {
    Fail(error, errno);
    return -1;
  }
  // A tty whose far side is gone reads as empty (VMIN 0) for ever: the wait
  // told us, so say what it is.
  if (port->hungUp) {
    Fail(error, EIO);
    return -1;
  }
  return 0;
}

long SerialWrite(SerialPort* port, const void* data, size_t size, SerialError* error) {
  ssize_t n = ::write(port->fd, data, size);
  if (n >= 0) return static_cast<long>(n);
  if (errno == EAGAIN || errno == EINTR) return 0;
  Fail(error, errno);
  return -1;
}

bool SerialPurgeOutput(SerialPort* port, SerialError* error) {
  if (ioctl(port->fd, TCFLSH, TCOFLUSH) != 0) return Fail(error, errno);
  return true;
}

bool SerialEventCreate(SerialEvent** event, SerialError* error) {
  *event = nullptr;
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return Fail(error, errno);
  *event = new SerialEvent;
  (*event)->fd = fd;
  return true;
}

bool SerialEventSignal(SerialEvent* event, SerialError* error) {
  uint64_t one = 1;
  // A full counter (never reached in practice) still leaves the event set.
  if (::write(event->fd, &one, sizeof one) < 0 && errno != EAGAIN) return Fail(error, errno);
  return true;
}

bool SerialEventDestroy(SerialEvent* event, SerialError* error) {
  if (event == nullptr) return true;
  int rc = ::close(event->fd);
  int e = errno;
  delete event;
  if (rc != 0) return Fail(error, e);
  return true;
}

int SerialWait(SerialEvent* event, SerialWaitItem* items, size_t count, uint32_t timeoutMs, SerialError* error) {
  std::vector<struct pollfd> fds(count + 1);
  fds[0].fd = event->fd;
  fds[0].events = POLLIN;
  for (size_t i = 0; i < count; ++i) {
    fds[i + 1].fd = items[i].port->fd;
    // A port waited for nothing is still in the set: a hang-up is reported
    // whatever is asked.
    fds[i + 1].events = static_cast<short>((items[i].wantRead ? POLLIN : 0) | (items[i].wantWrite ? POLLOUT : 0));
  }
  int timeout = timeoutMs > 0x7FFFFFFFu ? -1 : static_cast<int>(timeoutMs);
  int rc = ::poll(fds.data(), fds.size(), timeout);
  if (rc < 0 && errno != EINTR) {
    Fail(error, errno);
    return -1;
  }
  bool signalled = false;
  if (rc > 0 && (fds[0].revents & POLLIN)) {
    uint64_t value;
    while (::read(event->fd, &value, sizeof value) > 0) {
    }
    signalled = true;
  }
  for (size_t i = 0; i < count; ++i) {
    short r = rc > 0 ? fds[i + 1].revents : 0;
    items[i].hangup = (r & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    items[i].readable = (r & POLLIN) != 0;  // what came before a hang-up is still read
    items[i].writable = (r & POLLOUT) != 0;
    items[i].linesChanged = false;  // the caller samples the lines
    if (items[i].hangup) items[i].port->hungUp = true;
  }
  return signalled ? 1 : 0;
}

}  // namespace platform
