// Stream sockets on this machine only (Unix domain sockets; named pipes on
// Windows), for the service's administrative endpoint and the tools that
// read it. Access is the file's: its mode and group. See README.md
// ("Local sockets").
#ifndef TVK_PLATFORM_LOCALSOCKET_H
#define TVK_PLATFORM_LOCALSOCKET_H

#include <cstddef>
#include <string>

#include "Platform.h"

namespace platform {

struct LocalSocket;  // opaque; freed by LocalClose

// Listens at `path` with the file mode `mode` (e.g. 0660) and, when `group`
// is not empty, that group. A socket file left behind by a process that is
// gone is replaced; one that still answers is not (false, "in use"). The
// directory is created when missing.
TVK_PLATFORM_API bool LocalListen(const std::string& path, unsigned mode, const std::string& group,
                                  LocalSocket** listener, std::string* error);
// Waits up to timeoutMs for a connection: true with *connection set, false
// on time-out or failure (*connection null).
TVK_PLATFORM_API bool LocalAccept(LocalSocket* listener, unsigned long timeoutMs, LocalSocket** connection);
TVK_PLATFORM_API bool LocalConnect(const std::string& path, LocalSocket** connection, std::string* error);
// Bytes read (> 0), 0 when nothing came within timeoutMs, -1 when the peer
// closed or the socket failed.
TVK_PLATFORM_API long LocalReceive(LocalSocket* socket, char* buffer, size_t size, unsigned long timeoutMs);
// Sends every byte within timeoutMs; false when the peer is gone or too slow.
TVK_PLATFORM_API bool LocalSend(LocalSocket* socket, const std::string& data, unsigned long timeoutMs);
// Closes; a listener also removes its socket file. Null is allowed.
TVK_PLATFORM_API void LocalClose(LocalSocket* socket);
// The permission bits and the group name of a file (a socket file among
// them); false when it cannot be read.
TVK_PLATFORM_API bool FileModeAndGroup(const std::string& path, unsigned* mode, std::string* group);
// Where a service keeps its sockets: the first directory of
// RUNTIME_DIRECTORY (set by the service manager), else /run/tarvik.
TVK_PLATFORM_API std::string ServiceRuntimeDirectory();
// The status endpoint named by TARVIK_STATUS_SOCKET, as the service and its
// client both read it: unset, status.sock in the runtime directory; a bare
// name (no separator), that name in the runtime directory, so that a second
// instance can have its own; a path, itself; empty, "" (no endpoint).
TVK_PLATFORM_API std::string StatusSocketPath();

}  // namespace platform

#endif
