// POSIX backend of Network.h.
#include "../Network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <errno.h>
#include <sched.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

namespace platform {

// Lists the IPv4 addresses of the network interfaces that are up, loopback included, as dotted
// text in the order the system reports them. The result is empty when the interfaces cannot be
// read or none qualifies.
std::vector<std::string> LocalIPv4Addresses() {
  std::vector<std::string> addresses;
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return addresses;
  for (struct ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if ((entry->ifa_flags & IFF_UP) == 0) continue;
    const struct sockaddr_in* in = reinterpret_cast<const struct sockaddr_in*>(entry->ifa_addr);
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)) == nullptr) continue;
    std::string address(text);
    // An address carried by several entries is kept once, at its first position.
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) addresses.push_back(address);
  }
  freeifaddrs(list);
  return addresses;
}

bool ParseIPv4Address(const std::string& text, uint32_t* address) {
  struct in_addr parsed;
  // inet_pton takes exactly the dotted-decimal form, unlike inet_aton, which
  // would read "10.1" or "010.0.0.1" as something else than it looks.
  if (text.find('\0') != std::string::npos || inet_pton(AF_INET, text.c_str(), &parsed) != 1) return false;
  *address = ntohl(parsed.s_addr);
  return true;
}

int SetListenerAddressOptions(intptr_t socket) {
  int on = 1;
  return setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 ? 0 : errno;
}

bool TcpPortAvailable(unsigned short port, std::string* reason) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (reason) *reason = strerror(errno);
    return false;
  }
  SetListenerAddressOptions(fd);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool bound = bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0 && listen(fd, 1) == 0;
  if (!bound && reason) *reason = strerror(errno);
  close(fd);
  return bound;
}

bool ListenerSharingOption(int* level, int* name) {
  *level = SOL_SOCKET;
  *name = SO_REUSEPORT;
  return true;
}

unsigned UsableProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1u;
}

}  // namespace platform
