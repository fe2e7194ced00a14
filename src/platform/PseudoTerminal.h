// Pseudo-terminal pairs, for the device simulator and the tests that stand in
// for a serial device: the far side (master) is held by the simulator, the
// near side (slave) is what a serial port opens by name. See README.md
// ("Pseudo-terminals").
#ifndef TVK_PLATFORM_PSEUDOTERMINAL_H
#define TVK_PLATFORM_PSEUDOTERMINAL_H

#include <string>

#include "platform/Platform.h"

namespace platform {

struct PseudoTerminal;  // opaque; one owner, any thread

// Opens a new pair in raw mode (no echo, no line editing, 8 data bits, bytes
// passed through unchanged). The master side is non-blocking. The pair keeps
// one descriptor of the slave side open itself, so that the master does not
// see a hang-up while nobody else has the slave open. False with the
// system's text in *error.
TVK_PLATFORM_API bool PseudoTerminalOpen(PseudoTerminal** pty, std::string* error);
// The master's descriptor, for an event loop (read, write, readiness).
TVK_PLATFORM_API int PseudoTerminalMaster(const PseudoTerminal* pty);
// The slave's device path ("/dev/pts/7").
TVK_PLATFORM_API std::string PseudoTerminalSlaveName(const PseudoTerminal* pty);
// Closes both sides and frees the pair: whoever holds the slave sees a
// hang-up (reads return 0 or fail, writes fail), as when a cable is pulled.
TVK_PLATFORM_API void PseudoTerminalClose(PseudoTerminal* pty);

// Makes `link` a symbolic link to `target`, replacing an existing link in one
// step (a reader sees the old or the new target, never none).
TVK_PLATFORM_API bool ReplaceSymbolicLink(const std::string& target, const std::string& link, std::string* error);
// Removes a file or symbolic link; a missing one is success.
TVK_PLATFORM_API bool RemoveFileIfPresent(const std::string& path);

}  // namespace platform

#endif
