// Win32 backend of SerialPort.h. The wake-up event and the wait over it work;
// the ports themselves (overlapped I/O on "\\.\COMn") are not built yet:
// opening one fails with ERROR_CALL_NOT_IMPLEMENTED, so a serial device stays
// DISCONNECTED and the other devices are served.
#include "../SerialPort.h"

#include <windows.h>

namespace platform {

struct SerialPort {
  HANDLE handle;
};

struct SerialEvent {
  HANDLE event;
};

namespace {

bool Fail(SerialError* error, DWORD code) {
  if (error) {
    error->code = static_cast<int>(code);
    error->text = ErrorText(static_cast<int>(code));
  }
  return false;
}

}  // namespace

bool SerialParseSettings(const std::string&, SerialSettings*, SerialError* error) {
  return Fail(error, ERROR_CALL_NOT_IMPLEMENTED);
}

std::vector<std::string> SerialUnappliedSettings(const SerialSettings&) { return std::vector<std::string>(); }

std::string SerialPortPath(const std::string& name) { return "\\\\.\\" + name; }

bool SerialOpen(const std::string&, SerialPort** port, SerialError* error) {
  *port = nullptr;
  return Fail(error, ERROR_CALL_NOT_IMPLEMENTED);
}

bool SerialConfigure(SerialPort*, const SerialSettings&, SerialError* error) {
  return Fail(error, ERROR_CALL_NOT_IMPLEMENTED);
}

bool SerialSetCtsFlow(SerialPort*, bool, SerialError* error) { return Fail(error, ERROR_CALL_NOT_IMPLEMENTED); }

bool SerialClose(SerialPort* port, SerialError*) {
  delete port;
  return true;
}

bool SerialGetModemLines(SerialPort*, SerialModemLines*, SerialError* error) {
  return Fail(error, ERROR_CALL_NOT_IMPLEMENTED);
}

long SerialRead(SerialPort*, void*, size_t, SerialError* error) {
  Fail(error, ERROR_CALL_NOT_IMPLEMENTED);
  return -1;
}

long SerialWrite(SerialPort*, const void*, size_t, SerialError* error) {
  Fail(error, ERROR_CALL_NOT_IMPLEMENTED);
  return -1;
}

bool SerialPurgeOutput(SerialPort*, SerialError* error) { return Fail(error, ERROR_CALL_NOT_IMPLEMENTED); }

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

int SerialWait(SerialEvent* event, SerialWaitItem* items, size_t count, uint32_t timeoutMs, SerialError* error) {
  for (size_t i = 0; i < count; ++i) items[i].readable = items[i].writable = items[i].hangup = false;
  // Above 2^31 ms: without end, as the contract has it.
  const DWORD wait = timeoutMs > 0x7FFFFFFFu ? INFINITE : timeoutMs;
  const DWORD r = WaitForSingleObject(event->event, wait);
  if (r == WAIT_OBJECT_0) return 1;
  if (r == WAIT_TIMEOUT) return 0;
  Fail(error, GetLastError());
  return -1;
}

}  // namespace platform
