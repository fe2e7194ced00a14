// Win32 backend of LocalSocket.h: named pipes in byte mode, overlapped I/O.
//
// A path names a pipe: "\\.\pipe\NAME" is used as it is; any other path (a
// file name of the POSIX kind, TARVIK_STATUS_SOCKET=C:\x\status.sock) is the
// pipe "\\.\pipe\" followed by the path with its separators turned into '-',
// so that a configured path keeps working. The pipe's security descriptor
// takes the place of the file's mode: full access for the system, the
// administrators and the user who listens, read and write for `group` when
// the mode gives the group any (0060) and for everyone when it gives others
// any (0006). Remote clients are refused.
#include "../LocalSocket.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <string>

namespace platform {

struct LocalSocket {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  HANDLE readEvent = nullptr;
  HANDLE writeEvent = nullptr;
  OVERLAPPED read = {};
  OVERLAPPED write = {};
  // Listener only: the instance waiting for the next client.
  bool listener = false;
  bool connectPending = false;
  std::string name;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
};

namespace {

const char kPipePrefix[] = "\\\\.\\pipe\\";

std::string PipeName(const std::string& path) {
  const size_t prefix = sizeof kPipePrefix - 1;
  std::string rest = path.compare(0, prefix, kPipePrefix) == 0 ? path.substr(prefix) : path;
  for (char& c : rest) {
    if (c == '\\' || c == '/') c = '-';
  }
  return kPipePrefix + rest;
}

std::string SidText(PSID sid) {
  char* text = nullptr;
  if (!ConvertSidToStringSidA(sid, &text)) return std::string();
  std::string result(text);
  LocalFree(text);
  return result;
}

std::string UserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::string();
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  std::string sid;
  if (size > 0 && GetTokenInformation(token, TokenUser, &buffer[0], size, &size)) {
    sid = SidText(reinterpret_cast<TOKEN_USER*>(&buffer[0])->User.Sid);
  }
  CloseHandle(token);
  return sid;
}

bool GroupSid(const std::string& group, std::string* sid) {
  DWORD sidSize = 0, domainSize = 0;
  SID_NAME_USE use;
  LookupAccountNameA(nullptr, group.c_str(), nullptr, &sidSize, nullptr, &domainSize, &use);
  if (sidSize == 0) return false;
  std::string sidBuffer(sidSize, '\0'), domain(domainSize + 1, '\0');
  if (!LookupAccountNameA(nullptr, group.c_str(), &sidBuffer[0], &sidSize, &domain[0], &domainSize, &use)) {
    return false;
  }
  *sid = SidText(reinterpret_cast<PSID>(&sidBuffer[0]));
  return !sid->empty();
}

HANDLE NewInstance(LocalSocket* s, bool first) {
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, s->descriptor, FALSE};
  return CreateNamedPipeA(s->name.c_str(),
                          PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                          PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                          PIPE_UNLIMITED_INSTANCES, 64 * 1024, 64 * 1024, 0, &attributes);
}

LocalSocket* NewSocket(HANDLE pipe) {
  LocalSocket* s = new LocalSocket();
  s->pipe = pipe;
  s->readEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  s->writeEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  s->read.hEvent = s->readEvent;
  s->write.hEvent = s->writeEvent;
  return s;
}

// Waits for an overlapped call; on time-out it is cancelled. The count, or
// -1 when it failed or was cancelled before anything moved.
long Finish(HANDLE pipe, OVERLAPPED* o, unsigned long timeoutMs) {
  DWORD n = 0;
  if (WaitForSingleObject(o->hEvent, static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0) {
    CancelIoEx(pipe, o);
    // A call that completed meanwhile keeps its bytes.
    if (GetOverlappedResult(pipe, o, &n, TRUE) && n > 0) return static_cast<long>(n);
    return GetLastError() == ERROR_OPERATION_ABORTED ? 0 : -1;
  }
  if (!GetOverlappedResult(pipe, o, &n, FALSE)) return -1;
  return static_cast<long>(n);
}

}  // namespace

bool LocalListen(const std::string& path, unsigned mode, const std::string& group, LocalSocket** listener,
                 std::string* error) {
  *listener = nullptr;
  std::string sddl = "D:P(A;;GA;;;SY)(A;;GA;;;BA)";
  const std::string user = UserSid();
  if (!user.empty()) sddl += "(A;;GA;;;" + user + ")";
  if (!group.empty()) {
    std::string sid;
    if (!GroupSid(group, &sid)) {
      if (error) *error = "no group named " + group;
      return false;
    }
    if (mode & 0060) sddl += "(A;;GRGW;;;" + sid + ")";
  }
  if (mode & 0006) sddl += "(A;;GRGW;;;WD)";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    if (error) *error = "cannot make the security descriptor of " + path + ": " + LastErrorText();
    return false;
  }
  LocalSocket probe;
  probe.name = PipeName(path);
  probe.descriptor = descriptor;
  // A pipe that answers is another process's. FILE_FLAG_FIRST_PIPE_INSTANCE
  // says so on Windows, but Wine ignores the flag: ask as a client first, as
  // the POSIX backend asks a socket file.
  HANDLE other = CreateFileA(probe.name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (other != INVALID_HANDLE_VALUE || GetLastError() == ERROR_PIPE_BUSY) {
    if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
    LocalFree(descriptor);
    if (error) *error = path + " is in use by another process";
    return false;
  }
  HANDLE pipe = NewInstance(&probe, true);
  if (pipe == INVALID_HANDLE_VALUE) {
    const int code = LastErrorCode();
    LocalFree(descriptor);
    if (error) {
      *error = code == ERROR_ACCESS_DENIED || code == ERROR_PIPE_BUSY
                   ? path + " is in use by another process"
                   : "cannot listen on " + probe.name + ": " + ErrorText(code);
    }
    return false;
  }
  LocalSocket* s = NewSocket(pipe);
  s->listener = true;
  s->name = probe.name;
  s->descriptor = descriptor;
  *listener = s;
  return true;
}

bool LocalAccept(LocalSocket* listener, unsigned long timeoutMs, LocalSocket** connection) {
  *connection = nullptr;
  if (listener->pipe == INVALID_HANDLE_VALUE) {
    listener->pipe = NewInstance(listener, false);
    if (listener->pipe == INVALID_HANDLE_VALUE) {
      SleepMs(timeoutMs);
      return false;
    }
  }
  bool connected = false;
  if (!listener->connectPending) {
    ResetEvent(listener->readEvent);
    if (ConnectNamedPipe(listener->pipe, &listener->read)) {
      connected = true;
    } else if (GetLastError() == ERROR_PIPE_CONNECTED) {
      connected = true;
    } else if (GetLastError() == ERROR_IO_PENDING) {
      listener->connectPending = true;
    } else {
      // A client that came and went before the connect: start afresh.
      DisconnectNamedPipe(listener->pipe);
      return false;
    }
  }
  if (listener->connectPending) {
    if (WaitForSingleObject(listener->readEvent, static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0) return false;
    listener->connectPending = false;
    DWORD ignored;
    if (!GetOverlappedResult(listener->pipe, &listener->read, &ignored, FALSE)) {
      DisconnectNamedPipe(listener->pipe);
      return false;
    }
    connected = true;
  }
  if (!connected) return false;
  *connection = NewSocket(listener->pipe);
  // The next client gets an instance of its own.
  listener->pipe = NewInstance(listener, false);
  return true;
}

bool LocalConnect(const std::string& path, LocalSocket** connection, std::string* error) {
  *connection = nullptr;
  const std::string name = PipeName(path);
  for (int attempt = 0; attempt < 20; ++attempt) {
    HANDLE pipe = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) {
      *connection = NewSocket(pipe);
      return true;
    }
    const int code = LastErrorCode();
    // Every instance busy: the server makes the next one as it accepts.
    if (code == ERROR_PIPE_BUSY) {
      WaitNamedPipeA(name.c_str(), 100);
      continue;
    }
    if (error) *error = "cannot connect to " + path + ": " + ErrorText(code);
    return false;
  }
  if (error) *error = "cannot connect to " + path + ": " + ErrorText(ERROR_PIPE_BUSY);
  return false;
}

long LocalReceive(LocalSocket* socket, char* buffer, size_t size, unsigned long timeoutMs) {
  DWORD available = 0;
  if (!PeekNamedPipe(socket->pipe, nullptr, 0, nullptr, &available, nullptr)) return -1;
  if (available == 0 && timeoutMs == 0) return 0;
  const DWORD want = static_cast<DWORD>(size > 0x10000000 ? 0x10000000 : size);
  ResetEvent(socket->readEvent);
  DWORD n = 0;
  if (ReadFile(socket->pipe, buffer, want, &n, &socket->read)) return n > 0 ? static_cast<long>(n) : -1;
  if (GetLastError() != ERROR_IO_PENDING) return -1;
  const long got = Finish(socket->pipe, &socket->read, timeoutMs);
  return got;
}

bool LocalSend(LocalSocket* socket, const std::string& data, unsigned long timeoutMs) {
  const DWORD start = GetTickCount();
  size_t sent = 0;
  while (sent < data.size()) {
    const DWORD spent = GetTickCount() - start;
    if (spent >= timeoutMs) return false;
    const size_t left = data.size() - sent;
    const DWORD chunk = static_cast<DWORD>(left > 0x10000 ? 0x10000 : left);
    ResetEvent(socket->writeEvent);
    DWORD n = 0;
    if (!WriteFile(socket->pipe, data.data() + sent, chunk, &n, &socket->write)) {
      if (GetLastError() != ERROR_IO_PENDING) return false;
      const long done = Finish(socket->pipe, &socket->write, timeoutMs - spent);
      if (done <= 0) return false;
      n = static_cast<DWORD>(done);
    }
    sent += n;
  }
  return true;
}

void LocalClose(LocalSocket* socket) {
  if (socket == nullptr) return;
  if (socket->pipe != INVALID_HANDLE_VALUE) {
    // A connect still waiting writes into the socket's OVERLAPPED: end it
    // first. Bytes already written stay readable by the client after the
    // close (DisconnectNamedPipe would throw them away).
    if (socket->connectPending) {
      DWORD ignored;
      CancelIoEx(socket->pipe, &socket->read);
      GetOverlappedResult(socket->pipe, &socket->read, &ignored, TRUE);
    }
    CloseHandle(socket->pipe);
  }
  if (socket->readEvent) CloseHandle(socket->readEvent);
  if (socket->writeEvent) CloseHandle(socket->writeEvent);
  if (socket->descriptor) LocalFree(socket->descriptor);
  delete socket;
}

// A pipe has no file mode: its access list (LocalListen) read back as one.
// Owner read and write always; the group's bits when a group has an entry,
// the others' when everyone has. Read through a client's handle, so the
// listener sees a client come and go.
bool FileModeAndGroup(const std::string& path, unsigned* mode, std::string* group) {
  HANDLE pipe = CreateFileA(PipeName(path).c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return false;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD rc = GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                   nullptr, &descriptor);
  CloseHandle(pipe);
  if (rc != ERROR_SUCCESS || dacl == nullptr) {
    if (descriptor) LocalFree(descriptor);
    return false;
  }
  const std::string user = UserSid();
  *mode = 0600;
  group->clear();
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(dacl, i, &entry) || static_cast<ACE_HEADER*>(entry)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID sid = reinterpret_cast<PSID>(&static_cast<ACCESS_ALLOWED_ACE*>(entry)->SidStart);
    const std::string text = SidText(sid);
    if (text == "S-1-5-18" || text == "S-1-5-32-544" || text == user) continue;  // system, administrators, owner
    if (text == "S-1-1-0") {
      *mode |= 0006;
      continue;
    }
    char name[256], domain[256];
    DWORD nameSize = sizeof name, domainSize = sizeof domain;
    SID_NAME_USE use;
    *group = LookupAccountSidA(nullptr, sid, name, &nameSize, domain, &domainSize, &use) ? name : text;
    *mode |= 0060;
  }
  LocalFree(descriptor);
  return true;
}

std::string ServiceRuntimeDirectory() { return "\\\\.\\pipe\\tarvik"; }

std::string StatusSocketPath() {
  std::string path;
  if (!GetEnv("TARVIK_STATUS_SOCKET", &path)) return ServiceRuntimeDirectory() + "/status.sock";
  if (path.empty() || path.find('\\') != std::string::npos || path.find('/') != std::string::npos) return path;
  return ServiceRuntimeDirectory() + "/" + path;
}

}  // namespace platform
