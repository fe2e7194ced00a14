// Win32 backend of Network.h: GetAdaptersAddresses, Windows Sockets.
#include "../Network.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <algorithm>

namespace platform {

namespace {

// Windows Sockets for this library's own calls, started once and kept.
bool SocketsStarted() {
  // The static's initialiser runs once, even when several threads arrive together, and its result
  // is kept: after a failed start every later call returns false without trying again.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

}  // namespace

std::vector<std::string> LocalIPv4Addresses() {
  std::vector<std::string> addresses;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // rc starts as the overflow code so that the first pass runs. A call that finds the buffer too
  // small puts the size it needs in `size`, and the next pass grows to that; the adapters may
  // change in between, hence more than one retry.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    rc = GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                              nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  // A failed query gives an empty list, which callers cannot tell from a machine with no adapter
  // up.
  if (rc != NO_ERROR) return addresses;
  for (IP_ADAPTER_ADDRESSES* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp) continue;
    for (IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      if (u->Address.lpSockaddr == nullptr || u->Address.lpSockaddr->sa_family != AF_INET) continue;
      const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(u->Address.lpSockaddr);
      const uint32_t ip = ntohl(in->sin_addr.s_addr);
      const std::string address = std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xFF) + "." +
                                  std::to_string((ip >> 8) & 0xFF) + "." + std::to_string(ip & 0xFF);
      if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) addresses.push_back(address);
    }
  }
  return addresses;
}

bool ParseIPv4Address(const std::string& text, uint32_t* address) {
  // Four decimal numbers 0..255 joined by dots, no leading zeros: the form
  // inet_pton takes, written out so that it needs no Windows Sockets.
  uint32_t value = 0;
  size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at >= text.size() || text[at] != '.') return false;
      ++at;
    }
    const size_t start = at;
    unsigned number = 0;
    // Stopping after three digits keeps number at 999 or less; a fourth digit then fails the check
    // for the dot or for the end of the text.
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 3) {
      number = number * 10 + static_cast<unsigned>(text[at] - '0');
      ++at;
    }
    if (at == start || number > 255 || (text[start] == '0' && at - start > 1)) return false;
    value = (value << 8) | number;
  }
  if (at != text.size()) return false;
  *address = value;
  return true;
}

int SetListenerAddressOptions(intptr_t socket) {
  BOOL on = TRUE;
  return setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                    sizeof on) == 0
             ? 0
             : WSAGetLastError();
}

// Tries the port by really listening on all IPv4 addresses, then lets it go, so the answer holds
// only for that moment. Port 0 makes the system pick a free port.
bool TcpPortAvailable(unsigned short port, std::string* reason) {
  if (!SocketsStarted()) {
    if (reason) *reason = "Windows Sockets cannot be started";
    return false;
  }
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    if (reason) *reason = ErrorText(WSAGetLastError());
    return false;
  }
  // The option has to be set before bind to count.
  SetListenerAddressOptions(static_cast<intptr_t>(s));
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool bound =
      bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(s, 1) == 0;
  // Read the error before closesocket, which may replace it.
  if (!bound && reason) *reason = ErrorText(WSAGetLastError());
  closesocket(s);
  return bound;
}

bool ListenerSharingOption(int*, int*) {
  // Windows has no option that spreads one port's connections over several
  // listening sockets.
  return false;
}

unsigned UsableProcessorCount() {
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 1;
  unsigned n = 0;
  // Each step clears the lowest set bit: 1011, 1010, 1000, 0 counts three processors.
  for (; process != 0; process &= process - 1) ++n;
  return n > 0 ? n : 1u;
}

}  // namespace platform
