// Network facts of this workstation. See README.md for the contract.
#ifndef TVK_PLATFORM_NETWORK_H
#define TVK_PLATFORM_NETWORK_H

#include <cstdint>
#include <string>
#include <vector>

#include "Platform.h"

namespace platform {

// The IPv4 addresses of this workstation's interfaces that are up, in dotted
// form ("192.168.1.20"), in the order the system lists the interfaces, each
// once. The loopback interface's addresses are included. Empty when the list
// cannot be read.
TVK_PLATFORM_API std::vector<std::string> LocalIPv4Addresses();

// Reads an IPv4 address written as four decimal numbers 0..255 joined by dots
// ("192.168.1.20"; no leading zeros, no blanks, nothing after) into
// `address` in host byte order (127.0.0.1 is 0x7F000001). False, with
// `address` unchanged, for any other text.
TVK_PLATFORM_API bool ParseIPv4Address(const std::string& text, uint32_t* address);

// Gives a TCP socket about to be bound for listening the address options of
// the service's listener: address reuse on POSIX (a restarted service binds
// its port while the last run's connections linger in TIME_WAIT); exclusive
// use on Windows (SO_EXCLUSIVEADDRUSE: there address reuse would let another
// program bind the same port and take the service's connections). `socket`
// is the native descriptor (an int on POSIX, a SOCKET on Windows). 0, or the
// system's error code.
TVK_PLATFORM_API int SetListenerAddressOptions(intptr_t socket);

// Whether a server could listen on `port` of every IPv4 interface now (bound
// with the listener's address options, as the service binds, then released).
// False with the system's reason ("Address already in use") when not.
TVK_PLATFORM_API bool TcpPortAvailable(unsigned short port, std::string* reason);

// The socket option (level and name, for setsockopt with an int 1) that lets
// several listening sockets of this process bind one port, the system handing
// each new connection to one of them. False where there is none; a server then
// listens on one socket.
TVK_PLATFORM_API bool ListenerSharingOption(int* level, int* name);

// How many processors this process may run on (its affinity, which taskset
// narrows), at least 1.
TVK_PLATFORM_API unsigned UsableProcessorCount();

}  // namespace platform

#endif
