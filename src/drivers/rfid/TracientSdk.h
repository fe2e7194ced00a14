// What the RFID driver assumes of the Tracient SDK library: the calling
// convention, the argument lists of the functions it binds by name, the
// result codes and the notification events. The settings structures are
// filled field by field at the offsets the SDK documents (see
// ConnectionPointTracient.cpp), so no structure of the SDK's is needed here.
//
// Handles are pointer-sized: the SDK hands out an address, which a 32-bit
// value cannot hold on a 64-bit system.
#ifndef TVK_DRIVERS_RFID_TRACIENTSDK_H
#define TVK_DRIVERS_RFID_TRACIENTSDK_H

#include <cstdint>
#include <cwchar>

#if defined(_WIN32)
#define TVK_TRACIENT_CALL __stdcall
#else
#define TVK_TRACIENT_CALL
#endif

namespace TVK {
namespace tracient {

typedef void* Handle_t;

// Result codes of the SDK functions.
enum Code_t {
  kCodeOk = 0,
  kCodeDllError = 1,
  kCodeInvalidParameter = 2,
  kCodeNotSupportedByDll = 3,
  kCodeMessageTooBig = 4,  // also stands for a deadline reached by the driver
  kCodeReaderTimeout = 5,
  kCodeInvalidPacket = 6,
  kCodeNotOpen = 7,
  kCodeNotSupportedByReader = 16,
  kCodeWrongSize = 17,
  kCodeReaderInvalidParameter = 18,
  kCodeProcessingError = 19,
  kCodeEndOfLog = 32
};

// Notification events.
enum Event_t { kEventTagId = 1, kEventDataScan = 2, kEventDisconnected = 3 };

typedef void(TVK_TRACIENT_CALL* NotifyCallback_t)(Handle_t device, uint32_t event, uint32_t value);

typedef int32_t(TVK_TRACIENT_CALL* GetNumDevices_t)(int32_t rescan);
typedef int32_t(TVK_TRACIENT_CALL* GetDeviceAddress_t)(int32_t index, wchar_t* address, int32_t maxChars);
typedef Handle_t(TVK_TRACIENT_CALL* Open_t)(int32_t index);
typedef int32_t(TVK_TRACIENT_CALL* Close_t)(Handle_t device);
typedef int32_t(TVK_TRACIENT_CALL* SubscribeNotifications_t)(Handle_t device, NotifyCallback_t callback,
                                                             uint32_t value);
typedef int32_t(TVK_TRACIENT_CALL* UnsubscribeNotifications_t)(Handle_t device);
// idBytes: size of the ID buffer in bytes; *idSize: characters of the ID.
typedef int32_t(TVK_TRACIENT_CALL* GetID_t)(Handle_t device, void* id, int32_t idBytes, int32_t* idSize);
typedef int32_t(TVK_TRACIENT_CALL* GetScan_t)(Handle_t device, void* id, int32_t idBytes, int32_t* idSize,
                                              uint8_t* data, int32_t dataBytes, int32_t* dataLength);
// settings: a structure whose first 32-bit word is its size; *mask: in, the
// fields to apply; out, the fields applied.
typedef int32_t(TVK_TRACIENT_CALL* Config_t)(Handle_t device, void* settings, uint32_t* mask);
// The nine tag memory functions: `count` bytes at `blockAddress`; *done gets
// the bytes transferred, *status a further value the driver does not read.
typedef int32_t(TVK_TRACIENT_CALL* TagAccess_t)(Handle_t device, const wchar_t* tagId, uint8_t* data,
                                                uint32_t blockAddress, uint32_t count, uint32_t* done,
                                                uint32_t* status);

}  // namespace tracient
}  // namespace TVK

#endif
