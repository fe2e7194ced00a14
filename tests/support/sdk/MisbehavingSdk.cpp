// A vendor SDK library that misbehaves the way a real one can take a service
// down: built as the RFID reader's SDK (TVK_MISBEHAVING_RFID) or as the
// document reader's (TVK_MISBEHAVING_DOCREADER), with the functions and
// symbol names the drivers bind. One habit at a time, chosen when the
// library is loaded (or the call made) by an environment variable,
// TVK_MISBEHAVING_RFID or TVK_MISBEHAVING_DOCREADER:
//
//   abort-on-load       the library's initialisation calls abort(), as an
//                       SDK that finds its licence or its device missing can
//   hang-open           RFID_Open / MMMReader_Initialise never return
//   hang-close          RFID_Close / MMMReader_Shutdown never return
//   thread-after-close  the open starts a thread of the SDK's own that runs
//                       on after the close, inside the library's code
//
// Without a habit it is a reader with no tag and no document: opens,
// configures and closes succeed. The RFID reader is always "TRACIENT1".
// A hung call sleeps for ever without taking any lock or waiting on any
// object a process exit could destroy under it.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <wchar.h>

#include <atomic>
#include <thread>

#define SDK_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

#if defined(TVK_MISBEHAVING_RFID)
const char* const kHabitVariable = "TVK_MISBEHAVING_RFID";
#else
const char* const kHabitVariable = "TVK_MISBEHAVING_DOCREADER";
#endif

bool Habit(const char* name) {
  const char* value = getenv(kHabitVariable);
  return value != nullptr && strcmp(value, name) == 0;
}

[[noreturn]] void HangForEver() {
  for (;;) sleep(3600);
}

// Goes round in the library's own code until the process ends.
std::atomic<unsigned long> gTicks(0);
void SdkThread() {
  for (;;) {
    gTicks.fetch_add(1, std::memory_order_relaxed);
    usleep(1000);
  }
}

void StartSdkThreadIfAsked() {
  if (Habit("thread-after-close")) std::thread(SdkThread).detach();
}

__attribute__((constructor)) void InitialiseLibrary() {
  if (Habit("abort-on-load")) abort();
}

}  // namespace

#if defined(TVK_MISBEHAVING_RFID)

typedef void* Handle;
typedef void (*NotifyCallback)(Handle device, uint32_t event, uint32_t value);

namespace {
int gReader;  // its address is the one handle
const int32_t kOk = 0, kInvalidParameter = 2, kProcessing = 19;
}  // namespace

SDK_EXPORT int32_t RFID_GetNumDevices(int32_t) { return 1; }

SDK_EXPORT int32_t RFID_GetDeviceAddress(int32_t index, wchar_t* address, int32_t maxChars) {
  const wchar_t name[] = L"TRACIENT1";
  if (index != 0 || address == nullptr || maxChars < static_cast<int32_t>(sizeof name / sizeof name[0]))
    return kInvalidParameter;
  wcscpy(address, name);
  return kOk;
}

SDK_EXPORT Handle RFID_Open(int32_t index) {
  if (Habit("hang-open")) HangForEver();
  if (index != 0) return nullptr;
  StartSdkThreadIfAsked();
  return &gReader;
}

SDK_EXPORT int32_t RFID_Close(Handle) {
  if (Habit("hang-close")) HangForEver();
  return kOk;
}

SDK_EXPORT int32_t RFID_SubscribeNotifications(Handle, NotifyCallback, uint32_t) { return kOk; }
SDK_EXPORT int32_t RFID_UnsubscribeNotifications(Handle) { return kOk; }

SDK_EXPORT int32_t RFID_GetID(Handle, void*, int32_t, int32_t* idSize) {
  if (idSize != nullptr) *idSize = 0;
  return kOk;
}

SDK_EXPORT int32_t RFID_GetScan(Handle, void*, int32_t, int32_t* idSize, uint8_t*, int32_t, int32_t* dataLength) {
  if (idSize != nullptr) *idSize = 0;
  if (dataLength != nullptr) *dataLength = 0;
  return kOk;
}

// Every setting is applied as asked (the mask is left as it came).
#define CONFIG_FUNCTION(name) \
  SDK_EXPORT int32_t name(Handle, void*, uint32_t*) { return kOk; }
CONFIG_FUNCTION(RFID_ConfigDataScan)
CONFIG_FUNCTION(RFID_ConfigTagType)
CONFIG_FUNCTION(RFID_ConfigPower)
CONFIG_FUNCTION(RFID_ConfigUI)
CONFIG_FUNCTION(RFID_ConfigReader)
CONFIG_FUNCTION(RFID_ConfigBlueTooth)
CONFIG_FUNCTION(RFID_ConfigRF)
CONFIG_FUNCTION(RFID_ConfigAsyncTagReport)
CONFIG_FUNCTION(RFID_ConfigTransactionKey)

// No tag is ever in the field.
#define TAG_FUNCTION(name)                                                             \
  SDK_EXPORT int32_t name(Handle, const wchar_t*, uint8_t*, uint32_t, uint32_t, uint32_t* done, \
                          uint32_t* status) {                                          \
    if (done != nullptr) *done = 0;                                                    \
    if (status != nullptr) *status = 0;                                                \
    return kProcessing;                                                                \
  }
TAG_FUNCTION(RFID_ReadTag_UserMemory)
TAG_FUNCTION(RFID_ReadTag_OTPMemory)
TAG_FUNCTION(RFID_ReadTag_ProtectionMemory)
TAG_FUNCTION(RFID_ReadTag_ReadOnlyMemory)
TAG_FUNCTION(RFID_ReadTag_ManufacturerMemory)
TAG_FUNCTION(RFID_WriteTag_UserMemory)
TAG_FUNCTION(RFID_WriteTag_OTPMemory)
TAG_FUNCTION(RFID_WriteTag_ProtectionMemory)
TAG_FUNCTION(RFID_WriteTag_ManufacturerMemory)

#else  // the document reader's SDK

#include "MMMReaderHighLevelAPI.h"

SDK_EXPORT MMMReaderErrorCode MMMReader_Initialise(MMMReaderDataCallback, MMMReaderEventCallback,
                                                   MMMReaderErrorCallback, void*, int, int, void*) {
  if (Habit("hang-open")) HangForEver();
  StartSdkThreadIfAsked();
  return MMMR_ERROR_NONE;
}

SDK_EXPORT MMMReaderErrorCode MMMReader_Shutdown(void) {
  if (Habit("hang-close")) HangForEver();
  return MMMR_ERROR_NONE;
}

SDK_EXPORT MMMReaderErrorCode MMMReader_GetSettings(void* settings, int* size) {
  if (settings == nullptr || size == nullptr || *size < MMMR_SETTINGS_SIZE) return MMMR_ERROR_BUFFER_TOO_SMALL;
  memset(settings, 0, MMMR_SETTINGS_SIZE);
  *size = MMMR_SETTINGS_SIZE;
  return MMMR_ERROR_NONE;
}

SDK_EXPORT MMMReaderErrorCode MMMReader_UpdateSettings(void*) { return MMMR_ERROR_NONE; }
SDK_EXPORT MMMReaderErrorCode MMMReader_EnableLogging(int, int, int, const char*) { return MMMR_ERROR_NONE; }
SDK_EXPORT MMMReaderErrorCode MMMReader_EnablePlugin(const char*, int) { return MMMR_ERROR_NONE; }

SDK_EXPORT MMMReaderErrorCode MMMReader_GetErrorMessage(MMMReaderErrorCode, char* buffer, int* size) {
  if (buffer == nullptr || size == nullptr || *size < 1) return MMMR_ERROR_BUFFER_TOO_SMALL;
  strncpy(buffer, "misbehaving SDK", static_cast<size_t>(*size) - 1);
  buffer[*size - 1] = '\0';
  return MMMR_ERROR_NONE;
}

SDK_EXPORT MMMReaderErrorCode MMMReader_SelectScanner(int) { return MMMR_ERROR_NONE; }

SDK_EXPORT MMMReaderErrorCode MMMReader_GetConnectedScanners(char* names, int* size) {
  if (names == nullptr || size == nullptr || *size < 1) return MMMR_ERROR_BUFFER_TOO_SMALL;
  names[0] = '\0';
  return MMMR_ERROR_NONE;
}

SDK_EXPORT MMMReaderErrorCode MMMReader_Reset(void) { return MMMR_ERROR_NONE; }

#endif
