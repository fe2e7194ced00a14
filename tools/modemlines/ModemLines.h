// Setting a pseudo-terminal's modem lines from a test or the simulator: the
// far side's end of the ioctl interposer (README.md). The process that drives
// the port must run with the interposer (PreloadValue) and see the same
// TVK_MODEMLINES_DIR.
#ifndef TVK_TOOLS_MODEMLINES_H
#define TVK_TOOLS_MODEMLINES_H

#include <string>

namespace modemlines {

struct Lines {
  bool dtr = false;  // set by the near side (the port's user)
  bool rts = false;
  bool dsr = false;  // set by the far side (the device)
  bool cts = false;
  bool dcd = false;
  bool ri = false;
};

// Gives the pty at ttyPath (a symbolic link to it will do) modem lines, with
// the far side's lines as given; the near side's DTR and RTS are kept. The
// pty has modem lines from then on for every process using the interposer.
bool SetDeviceLines(const std::string& dir, const std::string& ttyPath, bool dsr, bool cts, bool dcd = false,
                    bool ri = false, std::string* error = nullptr);
// Reads every line. False when the pty has no state file.
bool GetLines(const std::string& dir, const std::string& ttyPath, Lines* lines);
// Takes the modem lines away again (TIOCM* fail with ENOTTY, as on a bare pty).
bool RemoveLines(const std::string& dir, const std::string& ttyPath);

// The LD_PRELOAD value that loads the interposer into a child of this
// process: the sanitizer runtime this process runs with (AddressSanitizer and
// ThreadSanitizer insist on coming first), then the interposer, then what
// LD_PRELOAD held already.
std::string PreloadValue(const std::string& interposerPath);

}  // namespace modemlines

#endif
