// Numeric codes, names and small helpers shared by queries, replies and events
// on both ends of a client connection.
#ifndef TVK_MESSAGECODES_H
#define TVK_MESSAGECODES_H

#include <cstddef>
#include <string>

#include "toolbox/Marshaller.h"
#include "toolbox/OString.h"

namespace TVK {

class SmartBuffer;

// Query codes; the reply to a query carries the query code + 10.
enum QueryCode_t {
  kQ_GetDeviceList = 0,
  kQ_GetDeviceInfo = 1,
  kQ_GetLogFileData = 2,
  kQ_GetConfigFileData = 3,
  kQ_OpenDevice = 4,
  kQ_CloseDevice = 5,
  kQ_LockDevice = 6,
  kQ_UnlockDevice = 7,
  kQ_WriteDevice = 8,
  kQ_FlushDevice = 9,
  kQ_GetWorkstationID = 30,
  kQ_GetLogFileLocation = 31,
  kQ_GetPRTDetails = 32
};

enum ReplyCode_t {
  kR_GetDeviceList = 10,
  kR_GetDeviceInfo = 11,
  kR_GetLogFileData = 12,
  kR_GetConfigFileData = 13,
  kR_OpenDevice = 14,
  kR_CloseDevice = 15,
  kR_LockDevice = 16,
  kR_UnlockDevice = 17,
  kR_WriteDevice = 18,
  kR_FlushDevice = 19,
  kR_GetWorkstationID = 40,
  kR_GetLogFileLocation = 41,
  kR_GetPRTDetails = 42
};

enum EventCode_t {
  kE_PhysicalStatusChange = 20,
  kE_LockStatusChange = 21,
  kE_DeviceDataInput = 22,
  // Sent only to a client whose write asked for it (write property
  // notify-write-complete): how the write ended on the device.
  kE_WriteComplete = 23
};

enum LockStatus_t { kLockAcquired = 0, kLockReleased = 1 };

// Replies and events always carry this version.
const int kServerMessageVersion = 12;
// The newest query layout this codec knows; clients send it by default.
const int kLatestQueryVersion = 7;
// Version text used in the answer to an invalid message.
const char* const kServerVersionText = "3-3-1";

inline int ReplyCodeFor(int queryCode) { return queryCode + 10; }

// One of the 13 codes a client may send.
bool IsQueryCode(int code);
bool IsEventCode(int code);

// Names used in logs; "Unknown query code N" (reply, event likewise) for codes
// outside the tables. Built once, kept for the life of the process.
const toolbox::OString& QueryName(int code);
const toolbox::OString& ReplyName(int code);
const toolbox::OString& EventName(int code);

// "LOCK-ACQUIRED", "LOCK-RELEASED", else "BAD-VALUE n".
std::string LockStatusText(int status);

// Bytes 0x20..0x7E as themselves, every other byte as \x{HH}.
std::string EscapedForm(const char* data, size_t length);

// The first byte of a marshalled message as its signed code, when the first
// two bytes form a char field; false otherwise.
bool PeekMessageCode(const char* data, size_t length, int* code);

// A server message starting with an event code is an event, any other
// marshalled message a reply.
bool IsEventMessage(const char* data, size_t length);

// The text sent back for bytes that are not a valid query:
// "Invalid query for TARVIK v3-3-1:" + escaped form, without a terminating zero.
std::string InvalidQueryAnswer(const char* data, size_t length);
// The fixed start of that text, which lets a client recognise it.
std::string InvalidQueryAnswerPrefix();

// Reads a buffer field on the client side, where an empty buffer (the length
// 0 alone) is ordinary content and leaves `b` empty without complaint.
void ReadBufferOrEmpty(toolbox::Unmarshaller& u, SmartBuffer& b);

}  // namespace TVK

#endif
