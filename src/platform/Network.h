// Network facts of this workstation. See README.md for the contract.
#ifndef TVK_PLATFORM_NETWORK_H
#define TVK_PLATFORM_NETWORK_H

#include <string>
#include <vector>

#include "Platform.h"

namespace platform {

// The IPv4 addresses of this workstation's interfaces that are up, in dotted
// form ("192.168.1.20"), in the order the system lists the interfaces, each
// once. The loopback interface's addresses are included. Empty when the list
// cannot be read.
TVK_PLATFORM_API std::vector<std::string> LocalIPv4Addresses();

}  // namespace platform

#endif
