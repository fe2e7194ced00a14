// Serial ports (COM ports) and the wake-up event of the thread that drives
// them. One port is used by one thread at a time: the poller (the core thread
// that opens a device may open and configure a port the poller does not use
// yet; the connection point's port lock orders the two). See README.md,
// "Serial ports", for the name mapping and what each setting becomes.
#ifndef TVK_PLATFORM_SERIALPORT_H
#define TVK_PLATFORM_SERIALPORT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Platform.h"

namespace platform {

struct SerialError {
  int code = 0;      // the system's error code (errno here), 0 when the failure is not the system's
  std::string text;  // the system's text for it, or what was wrong with the input
  // The step that failed, in the log's words ("Cannot set the comm-mask"),
  // when it is not what the call itself is named for: opening a port on
  // Windows also sets its event mask and time-outs, and reading or writing
  // also starts the next wait. Empty otherwise.
  std::string step;
};

// The settings string of a port, parsed: "BAUD=9600 DATA=8 PARITY=N STOP=1
// to=off xon=off odsr=off octs=off dtr=off rts=off idsr=off". Every item is
// optional; items missing from the string keep the defaults below.
struct SerialSettings {
  enum StopBits_t { kStop1 = 0, kStop1_5 = 1, kStop2 = 2 };
  enum Dtr_t { kDtrOn = 0, kDtrOff = 1, kDtrHandshake = 2 };
  enum Rts_t { kRtsOn = 0, kRtsOff = 1, kRtsHandshake = 2, kRtsToggle = 3 };

  uint32_t baud = 9600;
  int dataBits = 8;    // 5 to 8
  char parity = 'N';   // N, O, E, M (mark) or S (space)
  StopBits_t stopBits = kStop1;
  bool timeout = false;     // to=
  bool xon = false;         // xon=
  bool outDsr = false;      // odsr=
  bool outCts = false;      // octs=
  Dtr_t dtr = kDtrOn;       // dtr=
  Rts_t rts = kRtsOn;       // rts=
  bool inDsr = false;       // idsr=
};

// Parses a settings string. False, with what is wrong in error->text, on an
// unknown item or value (an unknown speed passes here: only opening the port
// can tell whether the line can run at it).
TVK_PLATFORM_API bool SerialParseSettings(const std::string& text, SerialSettings* settings, SerialError* error);

// The settings this system cannot apply, in the string's own words ("to=on",
// "odsr=on", "idsr=on", "dtr=hs", "rts=tg" here; "to=on" on Windows): they
// are kept and listed so that the caller can say once that they are not
// applied. STOP=1.5 is not among them: see SerialSettingsNotes.
TVK_PLATFORM_API std::vector<std::string> SerialUnappliedSettings(const SerialSettings& settings);
// What the line does in place of a setting it can only come close to, one
// sentence each, for the caller to log once ("STOP=1.5 has no counterpart on
// this system: 2 stop bits are used" here; nothing on Windows).
TVK_PLATFORM_API std::vector<std::string> SerialSettingsNotes(const SerialSettings& settings);

// The file a configured port name opens: "COMn" names $TARVIK_SERIAL_DIR/COMn
// when that variable is set, else /dev/ttyS<n-1>. Any other name, and COMn
// with a number outside 1..255, is used as given below $TARVIK_SERIAL_DIR (or
// /dev): the name is never cut or changed.
TVK_PLATFORM_API std::string SerialPortPath(const std::string& name);

struct SerialPort;  // opaque; made by SerialOpen, freed by SerialClose

// Opens the port's file for reading and writing, non-blocking, without making
// it the controlling terminal, for this process alone (exclusive mode), in raw
// mode. On failure *port is null.
TVK_PLATFORM_API bool SerialOpen(const std::string& path, SerialPort** port, SerialError* error);
// Applies the settings: speed (any rate the driver takes), data bits, parity,
// stop bits, flow control, DTR/RTS. Fails on a speed the line refuses.
TVK_PLATFORM_API bool SerialConfigure(SerialPort* port, const SerialSettings& settings, SerialError* error);
// Switches hardware (CTS) output flow control on or off, the rest unchanged.
TVK_PLATFORM_API bool SerialSetCtsFlow(SerialPort* port, bool on, SerialError* error);
// Closes the port; null is allowed. False (with *error) when the close failed;
// the handle is freed in every case.
TVK_PLATFORM_API bool SerialClose(SerialPort* port, SerialError* error);

struct SerialModemLines {
  bool present = false;  // false: the line has no modem lines (a pseudo-terminal): dsr and cts read as on
  bool dsr = false;
  bool cts = false;
  // A change of DSR or CTS wakes SerialWait (linesChanged), so the lines
  // need to be read only then (Windows: WaitCommEvent). False: nothing tells
  // of a change, the caller reads the lines from time to time (here).
  bool signalled = false;
};
// Reads DSR and CTS. A tty without modem lines is not a failure: it answers
// present = false, dsr = cts = true.
TVK_PLATFORM_API bool SerialGetModemLines(SerialPort* port, SerialModemLines* lines, SerialError* error);

// Reads what is buffered, at most `size` bytes, without waiting: the count (0
// when nothing is there), or -1 on failure.
TVK_PLATFORM_API long SerialRead(SerialPort* port, void* buffer, size_t size, SerialError* error);
// Writes without waiting: the count taken (possibly fewer than `size`, 0 when
// the output is full), or -1 on failure (EIO once the device is gone).
TVK_PLATFORM_API long SerialWrite(SerialPort* port, const void* data, size_t size, SerialError* error);
// Discards everything queued for output and not yet sent.
TVK_PLATFORM_API bool SerialPurgeOutput(SerialPort* port, SerialError* error);

// An auto-reset event: signals before a wait count as one, and a wait that
// sees it resets it. Any thread may signal.
struct SerialEvent;
TVK_PLATFORM_API bool SerialEventCreate(SerialEvent** event, SerialError* error);
TVK_PLATFORM_API bool SerialEventSignal(SerialEvent* event, SerialError* error);
TVK_PLATFORM_API bool SerialEventDestroy(SerialEvent* event, SerialError* error);

// One port in a wait: what the caller waits for, and what the wait saw.
struct SerialWaitItem {
  SerialPort* port = nullptr;
  bool wantRead = false;
  bool wantWrite = false;
  bool readable = false;  // bytes are there
  bool writable = false;  // output has room again
  bool hangup = false;    // the device is gone (an unplugged adapter, a closed far side)
  bool linesChanged = false;  // DSR or CTS changed (only where SerialModemLines::signalled)
};
// Waits until the event is signalled, one of the ports is ready for what it
// is waited for (or hung up), or timeoutMs passes. Returns 1 when the event
// was signalled (it is then reset), 0 otherwise (look at the items), -1 on
// failure. Items are filled in every case but failure.
TVK_PLATFORM_API int SerialWait(SerialEvent* event, SerialWaitItem* items, size_t count, uint32_t timeoutMs,
                                SerialError* error);

}  // namespace platform

#endif
