#include "MessageCodes.h"

#include <map>
#include <mutex>
#include <vector>

#include "TVK/SmartBuffer.h"

namespace TVK {

namespace {

// Codes that fit the one-byte code field, and a little more for replies to
// unknown queries (code + 10), are named from tables built once; anything else
// is named on first use and kept.
const int kTableLow = -128;
// Exclusive bound: the table has 512 entries, with code -128 at index 0 and code 383 at index 511.
const int kTableHigh = 384;

struct NameTable {
  std::vector<toolbox::OString> names;
  // Names made on first use, kept for the process's life (a map keeps its
  // elements in place). Not a thread_local: the Windows build's run-time
  // destroys those on storage it has already freed.
  mutable std::mutex namedLock;
  mutable std::map<int, toolbox::OString> named;
  NameTable(const char* unknownPrefix, const char* (*known)(int)) {
    names.reserve(kTableHigh - kTableLow);
    for (int c = kTableLow; c < kTableHigh; ++c) {
      const char* k = known(c);
      names.push_back(k ? toolbox::OString(k) : toolbox::OString(unknownPrefix + std::to_string(c)));
    }
  }
  const toolbox::OString& get(int code, const char* unknownPrefix, const char* (*known)(int)) const {
    if (code >= kTableLow && code < kTableHigh) return names[static_cast<size_t>(code - kTableLow)];
    std::lock_guard<std::mutex> hold(namedLock);
    auto it = named.find(code);
    if (it == named.end()) {
      const char* k = known(code);
      it = named.emplace(code, k ? toolbox::OString(k) : toolbox::OString(unknownPrefix + std::to_string(code))).first;
    }
    return it->second;
  }
};

const char* KnownQueryName(int code) {
  switch (code) {
    case kQ_GetDeviceList: return "Q_GetDeviceList";
    case kQ_GetDeviceInfo: return "Q_GetDeviceInfo";
    case kQ_GetLogFileData: return "Q_GetLogFileData";
    case kQ_GetConfigFileData: return "Q_GetConfigFileData";
    case kQ_OpenDevice: return "Q_OpenDevice";
    case kQ_CloseDevice: return "Q_CloseDevice";
    case kQ_LockDevice: return "Q_LockDevice";
    case kQ_UnlockDevice: return "Q_UnlockDevice";
    case kQ_WriteDevice: return "Q_WriteDevice";
    case kQ_FlushDevice: return "Q_FlushDevice";
    case kQ_GetWorkstationID: return "Q_GetWorkstationID";
    case kQ_GetLogFileLocation: return "Q_GetLogFileLocation";
    case kQ_GetPRTDetails: return "Q_GetPRTDetails";
    // Null means unknown: NameTable then builds the prefixed text, and IsQueryCode() returns
    // false.
    default: return nullptr;
  }
}

// The workstation identifier reply has no name of its own.
const char* KnownReplyName(int code) {
  switch (code) {
    case kR_GetDeviceList: return "R_GetDeviceList";
    case kR_GetDeviceInfo: return "R_GetDeviceInfo";
    case kR_GetLogFileData: return "R_GetLogFileData";
    case kR_GetConfigFileData: return "R_GetConfigFileData";
    case kR_OpenDevice: return "R_OpenDevice";
    case kR_CloseDevice: return "R_CloseDevice";
    case kR_LockDevice: return "R_LockDevice";
    case kR_UnlockDevice: return "R_UnlockDevice";
    case kR_WriteDevice: return "R_WriteDevice";
    case kR_FlushDevice: return "R_FlushDevice";
    case kR_GetLogFileLocation: return "R_GetLogFileLocation";
    case kR_GetPRTDetails: return "R_GetPRTDetails";
    // Code 40, the workstation identifier reply, ends here and is logged as "Unknown reply code
    // 40".
    default: return nullptr;
  }
}

const char* KnownEventName(int code) {
  switch (code) {
    case kE_PhysicalStatusChange: return "E_PhysicalStatusChange";
    case kE_LockStatusChange: return "E_LockStatusChange";
    case kE_DeviceDataInput: return "E_DeviceDataInput";
    case kE_WriteComplete: return "E_WriteComplete";
    default: return nullptr;
  }
}

const char kQueryPrefix[] = "Unknown query code ";
const char kReplyPrefix[] = "Unknown reply code ";
const char kEventPrefix[] = "Unknown event code ";

}  // namespace

bool IsQueryCode(int code) { return KnownQueryName(code) != nullptr; }

bool IsEventCode(int code) { return KnownEventName(code) != nullptr; }

const toolbox::OString& QueryName(int code) {
  // Built on the first call, under the language's own guard against concurrent initialisation, so
  // callers need no set-up step.
  static const NameTable table(kQueryPrefix, KnownQueryName);
  return table.get(code, kQueryPrefix, KnownQueryName);
}

const toolbox::OString& ReplyName(int code) {
  static const NameTable table(kReplyPrefix, KnownReplyName);
  return table.get(code, kReplyPrefix, KnownReplyName);
}

const toolbox::OString& EventName(int code) {
  static const NameTable table(kEventPrefix, KnownEventName);
  return table.get(code, kEventPrefix, KnownEventName);
}

std::string LockStatusText(int status) {
  switch (status) {
    case kLockAcquired: return "LOCK-ACQUIRED";
    case kLockReleased: return "LOCK-RELEASED";
    default: return "BAD-VALUE " + std::to_string(status);
  }
}

std::string EscapedForm(const char* data, size_t length) {
  if (data == nullptr) return std::string();
  return EscapeBytes(data, length);
}

bool PeekMessageCode(const char* data, size_t length, int* code) {
  // The '|' closes a char field. The bytes 0x14 '|' give code 20, a physical status event; on
  // false, *code is left unwritten.
  if (data == nullptr || length < 2 || data[1] != '|') return false;
  *code = static_cast<signed char>(data[0]);
  return true;
}

bool IsEventMessage(const char* data, size_t length) {
  int code;
  return PeekMessageCode(data, length, &code) && IsEventCode(code);
}

void ReadBufferOrEmpty(toolbox::Unmarshaller& u, SmartBuffer& b) {
  // The length is read on a copy, so u still stands before it if the field turns out not to be
  // empty. For a length of 0, u takes over the copy's position; otherwise, or when the length
  // cannot be read, u reads the whole field itself and any failure shows on u.
  toolbox::Unmarshaller probe = u;
  unsigned int length = 0;
  probe >> length;
  if (probe.good() && length == 0) {
    u = probe;
    b.free();
    return;
  }
  u >> b;
}

std::string InvalidQueryAnswerPrefix() {
  return std::string("Invalid query for TARVIK v") + kServerVersionText + ":";
}

std::string InvalidQueryAnswer(const char* data, size_t length) {
  return InvalidQueryAnswerPrefix() + EscapedForm(data, length);
}

}  // namespace TVK
