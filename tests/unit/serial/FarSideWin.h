// The device side of a serial port for the Windows tests under Wine: a
// pseudo-terminal made by pty_relay.py (a Linux program, which Wine starts
// like any other), linked as the file the Wine prefix maps COMn to, its
// master reached through a loopback TCP connection. Closing the connection
// unplugs the device. The test run sets TVK_WINE_COM_DIR (where the prefix's
// COMn point) and TVK_MODEMLINES_DIR (the state files of the modem-line
// interposer preloaded into Wine); see scripts/build-windows.sh.
#ifndef TVK_TESTS_SERIAL_FARSIDEWIN_H
#define TVK_TESTS_SERIAL_FARSIDEWIN_H

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <string>

#include "platform/Platform.h"

namespace tvktest {

// The Wine prefix's view of a Linux path.
inline std::string WinePath(const std::string& linuxPath) { return "Z:" + linuxPath; }

class FarSide {
 public:
  // Starts the relay for port `name` (COMn) and waits for its connection.
  explicit FarSide(const std::string& name) {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    std::string comDir;
    if (!platform::GetEnv("TVK_WINE_COM_DIR", &comDir) || comDir.empty()) {
      _error = "TVK_WINE_COM_DIR is not set";
      return;
    }
    _link = comDir + "/" + name;
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    if (listener == INVALID_SOCKET || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      _error = "no listening socket: " + std::to_string(WSAGetLastError());
      closesocket(listener);
      return;
    }
    // Wine runs a Linux program given by its path; the relay needs nothing
    // back from the process itself (its end is the connection's).
    std::string command = std::string("/usr/bin/python3 ") + TVK_PTY_RELAY + " " + _link + " " +
                          std::to_string(ntohs(a.sin_port));
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      _error = "cannot start the relay: " + std::to_string(GetLastError());
      closesocket(listener);
      return;
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    fd_set set;
    FD_ZERO(&set);
    FD_SET(listener, &set);
    timeval tv = {20, 0};
    if (select(0, &set, nullptr, nullptr, &tv) == 1) _conn = accept(listener, nullptr, nullptr);
    closesocket(listener);
    if (_conn == INVALID_SOCKET) {
      _error = "the relay did not connect";
      return;
    }
    std::string line;
    for (char c; line.size() < 200 && recv(_conn, &c, 1, 0) == 1 && c != '\n';) line += c;
    if (line.compare(0, 4, "PTY ") != 0) {
      _error = "the relay said: " + line;
      return;
    }
    _pty = line.substr(4);
    // A new pty has no modem lines until the test gives it some (a state
    // file of an earlier pty of that number may be left).
    std::string dir;
    if (platform::GetEnv("TVK_MODEMLINES_DIR", &dir) && !dir.empty())
      DeleteFileA(WinePath(dir + "/" + stateName()).c_str());
  }
  ~FarSide() { unplug(); }
  FarSide(const FarSide&) = delete;
  FarSide& operator=(const FarSide&) = delete;

  bool ok() const { return _conn != INVALID_SOCKET && !_pty.empty(); }
  const std::string& error() const { return _error; }
  // The pty's slave, /dev/pts/N.
  const std::string& pty() const { return _pty; }

  // The device goes away: the port sees a hang-up.
  void unplug() {
    if (_conn != INVALID_SOCKET) closesocket(_conn);
    _conn = INVALID_SOCKET;
  }

  bool writeAll(const std::string& data) {
    for (size_t done = 0; done < data.size();) {
      const int n = send(_conn, data.data() + done, static_cast<int>(data.size() - done), 0);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // Reads until `count` bytes came or timeoutMs passed without any.
  std::string readSome(size_t count, int timeoutMs = 5000) {
    std::string out;
    char buf[4096];
    while (out.size() < count) {
      fd_set set;
      FD_ZERO(&set);
      FD_SET(_conn, &set);
      timeval tv = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
      if (select(0, &set, nullptr, nullptr, &tv) != 1) break;
      const int n = recv(_conn, buf, static_cast<int>(std::min(sizeof buf, count - out.size())), 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  // The device's modem lines, in the interposer's state file (its DTR and
  // RTS, set by the port, are kept). False when the test run has no
  // TVK_MODEMLINES_DIR.
  bool setLines(bool dsr, bool cts) {
    std::string dir;
    if (!platform::GetEnv("TVK_MODEMLINES_DIR", &dir) || dir.empty()) return false;
    const std::string held = nearLines();
    std::string text = held;
    if (dsr) text += " DSR";
    if (cts) text += " CTS";
    // Written whole and renamed over the old one: the interposer never
    // reads half a file.
    const std::string file = WinePath(dir + "/" + stateName()), tmp = file + ".tmp";
    HANDLE h = CreateFileA(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD n = 0;
    const bool ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr) && n == text.size();
    CloseHandle(h);
    return ok && MoveFileExA(tmp.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING);
  }
  // The state file's text ("DTR RTS DSR CTS"), "" when there is none.
  std::string lines() const {
    std::string dir;
    if (!platform::GetEnv("TVK_MODEMLINES_DIR", &dir)) return std::string();
    HANDLE h = CreateFileA(WinePath(dir + "/" + stateName()).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::string();
    char buf[256];
    DWORD n = 0;
    ReadFile(h, buf, sizeof buf, &n, nullptr);
    CloseHandle(h);
    return std::string(buf, n);
  }

 private:
  // /dev/pts/7 -> pts7
  std::string stateName() const { return "pts" + _pty.substr(_pty.rfind('/') + 1); }
  std::string nearLines() const {
    const std::string now = lines();
    std::string out;
    if (now.find("DTR") != std::string::npos) out += "DTR";
    if (now.find("RTS") != std::string::npos) out += out.empty() ? "RTS" : " RTS";
    return out;
  }

  std::string _link, _pty, _error;
  SOCKET _conn = INVALID_SOCKET;
};

}  // namespace tvktest

#endif
