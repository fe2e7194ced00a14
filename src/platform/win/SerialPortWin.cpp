// Win32 backend of SerialPort.h (the settings string is read in
// ../SerialSettings.cpp): "\\.\COMn" opened for overlapped I/O, the line
// settings through the DCB, modem lines through GetCommModemStatus and
// WaitCommEvent, DTR and RTS through EscapeCommFunction.
//
// Reading. Each port keeps one overlapped read of one byte pending; when it
// completes, SerialRead takes that byte and then, with the count
// ClearCommError gives, everything else already received in one more read
// that returns at once. That pair works alike on Windows and under Wine,
// whose serial time-outs do not follow Windows' (below).
//
// Waking. All of a port's overlapped operations (the one-byte read, the write,
// the wait for a line change) complete on one manual-reset event of the port,
// and SerialWait is one WaitForMultipleObjects over the poller's event and the
// ports' events. What completed is then read off each operation's own status
// (HasOverlappedIoCompleted), never off the event: once something has
// completed, the event is reset and the statuses are looked at again, so a
// completion after that look sets it again and ends the wait. WaitForMultipleObjects takes at most 64 handles
// (MAXIMUM_WAIT_OBJECTS): the service's 32 ports and the poller's event fit.
//
// Threads. Overlapped operations are started only by the thread that waits
// (the poller): SerialWait, SerialRead, SerialWrite. SerialOpen and
// SerialConfigure start none, so a core thread may open a port: an operation
// is cancelled by Windows when the thread that started it ends.
//
// Under Wine (8.0, ports mapped to Linux ttys by HKLM\Software\Wine\Ports),
// measured on pseudo-terminals:
// - read time-outs are mostly not followed, hence the one-byte read above
//   rather than a read of what the time-outs would let through;
// - a second open of a port opened without sharing succeeds (Windows refuses
//   it with ERROR_ACCESS_DENIED): exclusive use is not enforced there;
// - a tty without modem lines (a bare pty) fails GetCommModemStatus,
//   EscapeCommFunction and WaitCommEvent with ERROR_NOT_SUPPORTED, because
//   Wine's TIOCMGET does; with the tests' modem-line interposer
//   (tools/modemlines) preloaded into Wine all three work. Such a port is taken as one without modem lines, as the
//   POSIX backend takes a pty;
// - a COMn whose mapped file is missing still opens, then fails its first
//   serial call with ERROR_INVALID_FUNCTION (Windows: ERROR_FILE_NOT_FOUND
//   from CreateFile);
// - a far side that goes away ends the pending read with ERROR_BROKEN_PIPE.
#include "../SerialPort.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "../SerialBackend.h"
#include "SerialDcb.h"

namespace platform {

struct SerialPort {
  HANDLE handle = INVALID_HANDLE_VALUE;
  HANDLE event = nullptr;      // manual reset; the read, the write and the line wait complete on it
  HANDLE bulkEvent = nullptr;  // for the read of what was already received (waited for at once)
  OVERLAPPED readOv = {};
  OVERLAPPED writeOv = {};
  OVERLAPPED linesOv = {};
  bool readPending = false;
  bool byteReady = false;  // the one-byte read brought rxByte, not yet handed out
  unsigned char rxByte = 0;
  // The write in flight: its own copy of the bytes (the caller's buffer may
  // go before the system has read them).
  bool writePending = false;
  bool purged = false;  // the write in flight was aborted by SerialPurgeOutput
  std::vector<unsigned char> tx;
  size_t txDone = 0;
  // Line changes: armed once GetCommModemStatus has worked.
  bool watchLines = false;
  bool linesArmed = false;  // a wait has been started once
  bool linesPending = false;
  bool linesChanged = false;
  DWORD linesMask = 0;
  // The port failed (the device is gone, or an operation could not start):
  // every later read and write gives this failure.
  bool failed = false;
  SerialError failure;
  // An operation has completed since the event was last reset: the event may
  // be set (resetting it is a call to the Wine server, made only then).
  bool completed = false;
};

struct SerialEvent {
  HANDLE event;
};

namespace {

// Bytes taken by one write; a longer one is taken in pieces as each is written.
const size_t kWriteChunk = 4096;
// How long a close waits for the operations it cancelled to end.
const DWORD kCancelWaitMs = 2000;

bool Fail(SerialError* error, DWORD code, const char* step = "") {
  if (error) {
    error->code = static_cast<int>(code);
    error->text = ErrorText(static_cast<int>(code));
    error->step = step;
  }
  return false;
}

// Records that the port failed; the first failure is the one reported.
void PortFailed(SerialPort* port, DWORD code, const char* step = "") {
  if (port->failed) return;
  port->failed = true;
  Fail(&port->failure, code, step);
}

bool Completed(const OVERLAPPED& ov) { return HasOverlappedIoCompleted(&ov); }

// The modem lines of a port whose driver cannot read them: under Wine, a tty
// without lines (its TIOCMGET fails).
bool NoModemLines(DWORD code) { return code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION; }

void StartWrite(SerialPort* port) {
  while (port->txDone < port->tx.size()) {
    std::memset(&port->writeOv, 0, sizeof port->writeOv);
    port->writeOv.hEvent = port->event;
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(port->tx.size() - port->txDone);
    if (WriteFile(port->handle, port->tx.data() + port->txDone, want, &n, &port->writeOv)) {
      port->completed = true;
      port->txDone += std::min<size_t>(n, want);
      // None written: a write time-out (the port is given none, but a
      // driver may keep one of its own). The bytes cannot be kept waiting.
      if (n == 0) {
        PortFailed(port, ERROR_TIMEOUT);
        break;
      }
      continue;
    }
    const DWORD e = GetLastError();
    if (e == ERROR_IO_PENDING) {
      port->writePending = true;
      return;
    }
    PortFailed(port, e);
    break;
  }
  port->tx.clear();
  port->txDone = 0;
}

// Keeps a wait for a line change pending on a port whose lines are watched.
// The first one also counts as a change: the lines may have moved since
// they were read at the open, before the wait was there to see it (Wine's
// wait sees only the changes after it starts).
void ArmLines(SerialPort* port) {
  if (port->failed || !port->watchLines || port->linesPending) return;
  std::memset(&port->linesOv, 0, sizeof port->linesOv);
  port->linesOv.hEvent = port->event;
  if (!port->linesArmed) port->linesChanged = true;
  port->linesArmed = true;
  if (WaitCommEvent(port->handle, &port->linesMask, &port->linesOv)) {
    port->completed = true;
    port->linesChanged = true;
  } else if (GetLastError() == ERROR_IO_PENDING) {
    port->linesPending = true;
  } else {
    PortFailed(port, GetLastError(), "Cannot activate waiting for a comm event");
  }
}

// Starts what must be pending on an idle port: the one-byte read (unless a
// byte waits to be handed out) and the wait for a line change.
void Arm(SerialPort* port) {
  if (port->failed) return;
  if (!port->readPending && !port->byteReady) {
    std::memset(&port->readOv, 0, sizeof port->readOv);
    port->readOv.hEvent = port->event;
    DWORD n = 0;
    if (ReadFile(port->handle, &port->rxByte, 1, &n, &port->readOv)) {
      // Done at once: a byte, or (a read time-out) none, tried again next time.
      port->completed = true;
      port->byteReady = n == 1;
    } else if (GetLastError() == ERROR_IO_PENDING) {
      port->readPending = true;
    } else {
      PortFailed(port, GetLastError(), "Cannot activate a read operation");
      return;
    }
  }
  ArmLines(port);
}

// Takes in the results of the operations that have completed.
void Collect(SerialPort* port) {
  DWORD n = 0;
  if (port->readPending && Completed(port->readOv)) {
    port->readPending = false;
    port->completed = true;
    if (GetOverlappedResult(port->handle, &port->readOv, &n, FALSE)) {
      port->byteReady = n == 1;  // 0: the read timed out; the next Arm starts another
    } else {
      // Under Wine a closed far side gives ERROR_BROKEN_PIPE, then ERROR_BAD_COMMAND.
      PortFailed(port, GetLastError());
    }
  }
  if (port->writePending && Completed(port->writeOv)) {
    port->writePending = false;
    port->completed = true;
    if (GetOverlappedResult(port->handle, &port->writeOv, &n, FALSE)) {
      port->txDone += n;
      if (port->purged || port->txDone >= port->tx.size()) {
        port->tx.clear();
        port->txDone = 0;
      } else if (n > 0) {
        StartWrite(port);  // a partial write: the rest
      } else {
        PortFailed(port, ERROR_TIMEOUT);
        port->tx.clear();
        port->txDone = 0;
      }
    } else {
      const DWORD e = GetLastError();
      if (!(port->purged && e == ERROR_OPERATION_ABORTED)) PortFailed(port, e);
      port->tx.clear();
      port->txDone = 0;
    }
    if (!port->writePending) port->purged = false;
  }
  if (port->linesPending && Completed(port->linesOv)) {
    port->linesPending = false;
    port->completed = true;
    if (GetOverlappedResult(port->handle, &port->linesOv, &n, FALSE)) {
      port->linesChanged = true;
      // Again at once, before the caller reads the lines: a change after
      // that read is then not missed.
      ArmLines(port);
    } else {
      PortFailed(port, GetLastError(), "Cannot obtain the status");
    }
  }
}

bool AnyPending(const SerialPort* port) { return port->readPending || port->writePending || port->linesPending; }

}  // namespace

int SerialInvalidArgumentCode() { return ERROR_INVALID_PARAMETER; }

std::vector<std::string> SerialUnappliedSettings(const SerialSettings& s) {
  // The time-outs are the connection's own (a read waits for its first byte,
  // writes have none), whatever to= asks.
  std::vector<std::string> out;
  if (s.timeout) out.push_back("to=on");
  return out;
}

std::vector<std::string> SerialSettingsNotes(const SerialSettings&) { return std::vector<std::string>(); }

bool SerialComputeDcb(const SerialSettings& s, DCB* dcb, SerialError* error) {
  if (s.baud == 0 || s.dataBits < 5 || s.dataBits > 8) return Fail(error, ERROR_INVALID_PARAMETER);
  dcb->DCBlength = sizeof *dcb;
  dcb->BaudRate = s.baud;
  dcb->ByteSize = static_cast<BYTE>(s.dataBits);
  // Every byte as it is: no end-of-file character, no error or null byte
  // handling, and a line error (framing, overrun) does not stop the I/O
  // until someone clears it: the link's checksums catch what it spoiled.
  dcb->fBinary = TRUE;
  dcb->fErrorChar = FALSE;
  dcb->fNull = FALSE;
  dcb->fAbortOnError = FALSE;
  dcb->EofChar = 0;
  dcb->EvtChar = 0;
  switch (s.parity) {
    case 'O': dcb->Parity = ODDPARITY; break;
    case 'E': dcb->Parity = EVENPARITY; break;
    case 'M': dcb->Parity = MARKPARITY; break;
    case 'S': dcb->Parity = SPACEPARITY; break;
    default: dcb->Parity = NOPARITY; break;
  }
  dcb->fParity = dcb->Parity != NOPARITY;
  switch (s.stopBits) {
    case SerialSettings::kStop1_5: dcb->StopBits = ONE5STOPBITS; break;
    case SerialSettings::kStop2: dcb->StopBits = TWOSTOPBITS; break;
    default: dcb->StopBits = ONESTOPBIT; break;
  }
  dcb->fOutxCtsFlow = s.outCts;
  dcb->fOutxDsrFlow = s.outDsr;
  dcb->fDsrSensitivity = s.inDsr;
  switch (s.dtr) {
    case SerialSettings::kDtrOff: dcb->fDtrControl = DTR_CONTROL_DISABLE; break;
    case SerialSettings::kDtrHandshake: dcb->fDtrControl = DTR_CONTROL_HANDSHAKE; break;
    default: dcb->fDtrControl = DTR_CONTROL_ENABLE; break;
  }
  switch (s.rts) {
    case SerialSettings::kRtsOff: dcb->fRtsControl = RTS_CONTROL_DISABLE; break;
    case SerialSettings::kRtsHandshake: dcb->fRtsControl = RTS_CONTROL_HANDSHAKE; break;
    case SerialSettings::kRtsToggle: dcb->fRtsControl = RTS_CONTROL_TOGGLE; break;
    default: dcb->fRtsControl = RTS_CONTROL_ENABLE; break;
  }
  dcb->fOutX = s.xon;
  dcb->fInX = s.xon;
  dcb->XonChar = 0x11;
  dcb->XoffChar = 0x13;
  return true;
}

std::string SerialPortPath(const std::string& name) { return "\\\\.\\" + name; }

bool SerialOpen(const std::string& path, SerialPort** port, SerialError* error) {
  *port = nullptr;
  // Not shared: another program's open fails (not under Wine, see above).
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(error, GetLastError());
  SerialPort* p = new SerialPort;
  p->handle = h;
  const char* step = "";
  DWORD code = 0;
  p->event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  p->bulkEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (p->event == nullptr || p->bulkEvent == nullptr) code = GetLastError();
  // A read returns at once with what is there, or else waits for the first
  // byte (the longest wait there is); writes have no time-out.
  COMMTIMEOUTS timeouts = {MAXDWORD, MAXDWORD, MAXDWORD - 1, 0, 0};
  if (code == 0 && !SetCommTimeouts(h, &timeouts)) {
    code = GetLastError();
    step = "Cannot set the comm timeouts";
  }
  if (code == 0 && !SetCommMask(h, EV_CTS | EV_DSR)) {
    code = GetLastError();
    step = "Cannot set the comm-mask";
  }
  // Binary with no flow control at once, before the settings come: what a
  // previous user left (XON/XOFF, say) must not hold up or eat bytes.
  DCB dcb = {};
  dcb.DCBlength = sizeof dcb;
  if (code == 0 && !GetCommState(h, &dcb)) {
    code = GetLastError();
    step = "Cannot set the port configuration";
  }
  SerialSettings defaults;
  defaults.baud = dcb.BaudRate != 0 ? dcb.BaudRate : defaults.baud;
  if (code == 0 && (!SerialComputeDcb(defaults, &dcb, nullptr) || !SetCommState(h, &dcb))) {
    code = GetLastError();
    step = "Cannot set the port configuration";
  }
  if (code != 0) {
    SerialClose(p, nullptr);
    return Fail(error, code, step);
  }
  *port = p;
  return true;
}

namespace {

// DTR and RTS: a line of their own; a port without modem lines has neither.
bool SetLine(HANDLE h, DWORD function, SerialError* error) {
  if (EscapeCommFunction(h, function)) return true;
  const DWORD e = GetLastError();
  if (NoModemLines(e)) return true;
  return Fail(error, e);
}

}  // namespace

bool SerialConfigure(SerialPort* port, const SerialSettings& settings, SerialError* error) {
  DCB dcb = {};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(port->handle, &dcb)) return Fail(error, GetLastError());
  if (!SerialComputeDcb(settings, &dcb, error)) return false;
  if (!SetCommState(port->handle, &dcb)) return Fail(error, GetLastError());
  // dtr=hs and rts=hs/tg are the driver's to drive; on and off are set here
  // as well, whatever SetCommState did with them.
  if (settings.dtr != SerialSettings::kDtrHandshake &&
      !SetLine(port->handle, settings.dtr == SerialSettings::kDtrOff ? CLRDTR : SETDTR, error))
    return false;
  if ((settings.rts == SerialSettings::kRtsOn || settings.rts == SerialSettings::kRtsOff) &&
      !SetLine(port->handle, settings.rts == SerialSettings::kRtsOff ? CLRRTS : SETRTS, error))
    return false;
  return true;
}

bool SerialSetCtsFlow(SerialPort* port, bool on, SerialError* error) {
  DCB dcb = {};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(port->handle, &dcb)) return Fail(error, GetLastError());
  dcb.fOutxCtsFlow = on;
  if (!SetCommState(port->handle, &dcb)) return Fail(error, GetLastError());
  return true;
}

bool SerialClose(SerialPort* port, SerialError* error) {
  if (port == nullptr) return true;
  bool ok = true;
  if (port->handle != INVALID_HANDLE_VALUE) {
    // The operations in flight end first: the system writes into the port's
    // buffers until they have.
    if (AnyPending(port)) CancelIoEx(port->handle, nullptr);
    const DWORD start = GetTickCount();
    while (port->event != nullptr && AnyPending(port) && GetTickCount() - start < kCancelWaitMs) {
      ResetEvent(port->event);
      if (port->readPending && Completed(port->readOv)) port->readPending = false;
      if (port->writePending && Completed(port->writeOv)) port->writePending = false;
      if (port->linesPending && Completed(port->linesOv)) port->linesPending = false;
      if (AnyPending(port)) WaitForSingleObject(port->event, 50);
    }
    if (!CloseHandle(port->handle)) ok = Fail(error, GetLastError());
    port->handle = INVALID_HANDLE_VALUE;
  }
  // An operation that never ended may still be written into: its port is
  // left allocated rather than freed under it.
  if (AnyPending(port)) return ok;
  if (port->event != nullptr) CloseHandle(port->event);
  if (port->bulkEvent != nullptr) CloseHandle(port->bulkEvent);
  delete port;
  return ok;
}

bool SerialGetModemLines(SerialPort* port, SerialModemLines* lines, SerialError* error) {
  DWORD status = 0;
  if (!GetCommModemStatus(port->handle, &status)) {
    const DWORD e = GetLastError();
    if (!NoModemLines(e)) return Fail(error, e);
    lines->present = false;
    lines->dsr = true;
    lines->cts = true;
    lines->signalled = false;
    return true;
  }
  lines->present = true;
  lines->dsr = (status & MS_DSR_ON) != 0;
  lines->cts = (status & MS_CTS_ON) != 0;
  // From now on a change wakes the wait (WaitCommEvent, armed by it).
  lines->signalled = true;
  port->watchLines = true;
  return true;
}

long SerialRead(SerialPort* port, void* buffer, size_t size, SerialError* error) {
  Collect(port);
  unsigned char* out = static_cast<unsigned char*>(buffer);
  size_t got = 0;
  if (size > 0 && port->byteReady) {
    out[got++] = port->rxByte;
    port->byteReady = false;
    // The rest of what came, at once: no read of one byte is pending now,
    // so these are the bytes after rxByte, in order.
    DWORD errors = 0;
    COMSTAT stat = {};
    if (!ClearCommError(port->handle, &errors, &stat)) {
      PortFailed(port, GetLastError());
    } else if (stat.cbInQue > 0 && got < size) {
      const DWORD want = static_cast<DWORD>(std::min<size_t>(stat.cbInQue, size - got));
      OVERLAPPED ov = {};
      ov.hEvent = port->bulkEvent;
      DWORD n = 0;
      BOOL done = ReadFile(port->handle, out + got, want, &n, &ov);
      if (!done && GetLastError() == ERROR_IO_PENDING) {
        // The bytes are there: this ends at once but for a driver that
        // queues every read; a second later it is given up.
        if (WaitForSingleObject(port->bulkEvent, 1000) != WAIT_OBJECT_0) CancelIoEx(port->handle, &ov);
        done = GetOverlappedResult(port->handle, &ov, &n, TRUE);
      }
      if (done) {
        got += n;
      } else if (GetLastError() != ERROR_OPERATION_ABORTED) {
        PortFailed(port, GetLastError());
      }
    }
  }
  if (got == 0 && port->failed && !port->byteReady) {
    if (error) *error = port->failure;
    return -1;
  }
  Arm(port);
  return static_cast<long>(got);
}

long SerialWrite(SerialPort* port, const void* data, size_t size, SerialError* error) {
  Collect(port);
  if (port->failed) {
    if (error) *error = port->failure;
    return -1;
  }
  if (port->writePending || size == 0) return 0;
  const size_t take = std::min(size, kWriteChunk);
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  port->tx.assign(bytes, bytes + take);
  port->txDone = 0;
  StartWrite(port);
  if (port->failed) {
    if (error) *error = port->failure;
    return -1;
  }
  return static_cast<long>(take);
}

bool SerialPurgeOutput(SerialPort* port, SerialError* error) {
  if (!PurgeComm(port->handle, PURGE_TXABORT | PURGE_TXCLEAR)) return Fail(error, GetLastError());
  // The write in flight ends aborted: that is not a failure of the port.
  if (port->writePending) port->purged = true;
  return true;
}

bool SerialEventCreate(SerialEvent** event, SerialError* error) {
  *event = nullptr;
  HANDLE h = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (h == nullptr) return Fail(error, GetLastError());
  *event = new SerialEvent{h};
  return true;
}

bool SerialEventSignal(SerialEvent* event, SerialError* error) {
  return SetEvent(event->event) != 0 || Fail(error, GetLastError());
}

bool SerialEventDestroy(SerialEvent* event, SerialError* error) {
  if (event == nullptr) return true;
  const bool ok = CloseHandle(event->event) != 0;
  const DWORD code = GetLastError();
  delete event;
  return ok || Fail(error, code);
}

namespace {

// What each port has for its caller now; true when any has something.
bool Look(SerialWaitItem* items, size_t count) {
  bool any = false;
  for (size_t i = 0; i < count; ++i) {
    SerialPort* port = items[i].port;
    Collect(port);
    if (port->completed) {
      port->completed = false;
      ResetEvent(port->event);
      Collect(port);  // what completed before the reset
    }
    items[i].readable = items[i].wantRead && port->byteReady;
    items[i].writable = items[i].wantWrite && !port->writePending;
    items[i].hangup = port->failed;
    items[i].linesChanged = port->linesChanged;
    any = any || items[i].readable || items[i].writable || items[i].hangup || items[i].linesChanged;
  }
  return any;
}

}  // namespace

int SerialWait(SerialEvent* event, SerialWaitItem* items, size_t count, uint32_t timeoutMs, SerialError* error) {
  // The poller's event and one event per port: the 32 ports of the service
  // and the event are well within the 64 handles one wait takes.
  if (count + 1 > MAXIMUM_WAIT_OBJECTS) {
    Fail(error, ERROR_INVALID_PARAMETER);
    return -1;
  }
  HANDLE handles[MAXIMUM_WAIT_OBJECTS];
  DWORD n = 0;
  handles[n++] = event->event;
  for (size_t i = 0; i < count; ++i) Arm(items[i].port);
  bool ready = Look(items, count);
  for (size_t i = 0; i < count; ++i)
    if (AnyPending(items[i].port)) handles[n++] = items[i].port->event;
  // Above 2^31 ms: without end, as the contract has it.
  const DWORD wait = ready ? 0 : (timeoutMs > 0x7FFFFFFFu ? INFINITE : timeoutMs);
  const DWORD r = WaitForMultipleObjects(n, handles, FALSE, wait);
  if (r == WAIT_FAILED) {
    Fail(error, GetLastError());
    return -1;
  }
  Look(items, count);
  for (size_t i = 0; i < count; ++i)
    if (items[i].linesChanged) items[i].port->linesChanged = false;  // reported
  return r == WAIT_OBJECT_0 ? 1 : 0;
}

}  // namespace platform
