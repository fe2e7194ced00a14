// tarvik-rfidsim: sends one command to the Tracient SDK stand-in loaded in
// a running tarvikd, through the socket the stand-in listens on
// (TARVIK_RFIDSIM_SOCKET in tarvikd's environment), and prints the reply.
//
//   tarvik-rfidsim [--socket PATH] COMMAND [ARG...]
//   tarvik-rfidsim tag present TRACIENT1 E2003412 USER=48656C6C6F
//
// Exit status 0 when the stand-in answered OK, 1 when it answered ERR, 2 when
// it could not be reached.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace {

const char* const kDefaultSocket = "/tmp/tarvik-demo/rfidsim.sock";

const char* const kUsage =
    "Usage: tarvik-rfidsim [--socket PATH] COMMAND [ARG...]\n"
    "\n"
    "Drives the simulated Tracient RFID readers of a running tarvikd. The socket\n"
    "is --socket, else $TARVIK_RFIDSIM_SOCKET, else /tmp/tarvik-demo/rfidsim.sock\n"
    "(the one scripts/run.sh sets up).\n"
    "\n"
    "Commands:\n"
    "  reader add ADDR            a reader with address ADDR is plugged in\n"
    "  reader remove ADDR         the reader is gone (like unplug)\n"
    "  unplug ADDR                the reader is unplugged: its handle dies, event 3\n"
    "  plug ADDR                  it is plugged in again\n"
    "  tag present ADDR ID [epc] [BANK=HEX...]\n"
    "                             a tag enters the field; banks USER, OTP, PROTECTION,\n"
    "                             READONLY, MANUFACTURER (default: zeros); epc: writes\n"
    "                             to OTP from block 2 change the ID\n"
    "  tag remove ADDR [ID]       a tag (or every tag) leaves the field\n"
    "  tag show ADDR ID           the memory banks of a tag\n"
    "  fail FUNCTION CODE [TIMES] FUNCTION returns CODE (every call, or TIMES calls);\n"
    "                             CODE 0 clears\n"
    "  slow FUNCTION MS           each call of FUNCTION takes MS longer; 0 clears\n"
    "  hang FUNCTION [on|off]     each call of FUNCTION waits until the hang is off\n"
    "  habit NAME on|off          a habit of real SDKs: locked-callbacks,\n"
    "                             callbacks-in-calls, any-order, short-transfers,\n"
    "                             strict-handles, thread-restarts, all\n"
    "  habit slow MS              every call takes MS longer inside the SDK's lock\n"
    "  habits                     the habits in force\n"
    "  refuse FUNCTION MASK       a Config function does not apply the MASK fields\n"
    "  show [ADDR]                readers, their settings and tags\n"
    "  calls [FUNCTION] | calls clear | count FUNCTION\n"
    "                             the SDK calls made so far (count StaleHandle:\n"
    "                             calls with a closed handle)\n"
    "  wait ADDR open|closed|subscribed|unsubscribed [MS]\n"
    "  reset                      no readers, no faults\n";

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  if (const char* env = std::getenv("TARVIK_RFIDSIM_SOCKET")) path = env;
  if (path.empty()) path = kDefaultSocket;
  int i = 1;
  if (i < argc && (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0)) {
    std::cout << kUsage;
    return 0;
  }
  if (i + 1 < argc && std::strcmp(argv[i], "--socket") == 0) {
    path = argv[i + 1];
    i += 2;
  }
  if (i >= argc) {
    std::cerr << kUsage;
    return 2;
  }
  std::string line;
  for (; i < argc; ++i) line += std::string(line.empty() ? "" : " ") + argv[i];
  line += "\n";

  sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    std::cerr << "tarvik-rfidsim: socket path too long: " << path << "\n";
    return 2;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::cerr << "tarvik-rfidsim: cannot reach the stand-in at " << path << ": " << std::strerror(errno)
              << " (is tarvikd running with TARVIK_RFIDSIM_SOCKET=" << path << "?)\n";
    return 2;
  }
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    std::cerr << "tarvik-rfidsim: cannot send the command\n";
    ::close(fd);
    return 2;
  }
  // The reply ends with a line that begins with OK or ERR.
  std::string reply;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
    const size_t end = reply.rfind('\n', reply.size() - 1);
    if (end == reply.size() - 1) {
      const size_t start = reply.rfind('\n', reply.size() - 2);
      const std::string last = reply.substr(start == std::string::npos ? 0 : start + 1);
      if (last.compare(0, 2, "OK") == 0 || last.compare(0, 3, "ERR") == 0) break;
    }
  }
  ::close(fd);
  std::cout << reply;
  const size_t start = reply.size() >= 2 ? reply.rfind('\n', reply.size() - 2) : std::string::npos;
  const std::string last = reply.substr(start == std::string::npos ? 0 : start + 1);
  if (last.compare(0, 2, "OK") == 0) return 0;
  return last.compare(0, 3, "ERR") == 0 ? 1 : 2;
}
