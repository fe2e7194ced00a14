/* The Tracient RFID SDK as our stand-in library provides it
 * (libTracientRFID_USB.so here, TracientRFID_USB.dll on Windows).
 *
 * The functions and their arguments are those the Tarvik RFID driver binds.
 * Where the SDK's own documentation is not at hand, the choices below are
 * ours and this header is their reference:
 *  - Handles are pointer-sized (RFID_HANDLE): a 32-bit value cannot hold an
 *    address on a 64-bit system. NULL is "no handle".
 *  - Results are 32-bit codes, 0 on success (RFID_OK and the codes below).
 *  - Strings are wide (wchar_t: 32-bit here, 16-bit on Windows) and
 *    terminated. A reader address fits in maxChars characters including the
 *    terminator. A tag ID is copied into a buffer of idBytes bytes; *idSize
 *    receives its length in characters (0: no tag). An ID that does not fit
 *    is copied as far as it goes WITHOUT a terminator, as a careless SDK
 *    would, so that callers can be tested against it.
 *  - Settings structures start with their own size in bytes; a call with
 *    another size fails with RFID_ERR_INVALID_PARAMETER. The mask passed in
 *    names the fields to apply; on return it names the fields applied. The
 *    fields the driver does not fill are reserved and must be zero.
 *  - Tag memory: block address b of a bank is byte b * blockSize of that
 *    bank (blockSize from RFID_ConfigTagType; 0 counts addresses in bytes).
 *    A read that runs past the end of a bank returns the bytes up to the end
 *    (*done tells how many); one that starts past it fails with
 *    RFID_ERR_READER_INVALID_PARAMETER. A write past the end fails with
 *    RFID_ERR_WRONG_SIZE. A tag not in the reader's field: RFID_ERR_PROCESSING.
 *    The last argument of the tag functions (*status) is always set to 0.
 *  - Notifications are called on a thread of the SDK: (handle, event, 0)
 *    with the events below. By default never inside an SDK call nor under
 *    the SDK's lock; the stand-in's habits (README.md) make them arrive
 *    under its lock, from inside a call, out of order or late.
 *  - A handle is freed by RFID_Close and by nothing else: using it after
 *    the close is an error (the stand-in counts such stale calls).
 *
 * The stand-in also exports TracientSim_Control, its control channel (see
 * README.md for the commands); a real SDK has no such function.
 */
#ifndef TRACIENT_RFID_USB_H
#define TRACIENT_RFID_USB_H

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#if defined(_WIN32)
#define RFID_CALL __stdcall
#define RFID_API __declspec(dllexport)
#else
#define RFID_CALL
#define RFID_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef void* RFID_HANDLE;

enum {
  RFID_OK = 0,
  RFID_ERR_DLL = 1,
  RFID_ERR_INVALID_PARAMETER = 2,
  RFID_ERR_NOT_SUPPORTED_DLL = 3,
  RFID_ERR_MESSAGE_TOO_BIG = 4,
  RFID_ERR_TIMEOUT = 5,
  RFID_ERR_INVALID_PACKET = 6,
  RFID_ERR_NOT_OPEN = 7,
  RFID_ERR_NOT_SUPPORTED_READER = 16,
  RFID_ERR_WRONG_SIZE = 17,
  RFID_ERR_READER_INVALID_PARAMETER = 18,
  RFID_ERR_PROCESSING = 19,
  RFID_ERR_END_OF_LOG = 32
};

enum { RFID_EVENT_TAG_ID = 1, RFID_EVENT_DATA_SCAN = 2, RFID_EVENT_DISCONNECTED = 3 };

/* Memory bank codes of RFID_DataScanConfig.memoryBank. */
enum { RFID_BANK_USER = 0, RFID_BANK_OTP = 1, RFID_BANK_PROTECTION = 2, RFID_BANK_READ_ONLY = 3,
       RFID_BANK_MANUFACTURER = 4 };

typedef void(RFID_CALL* RFID_NOTIFY_CALLBACK)(RFID_HANDLE device, uint32_t event, uint32_t value);

/* Settings structures. Bits of the mask in the comments. */
typedef struct {
  uint32_t size;                /* 32 */
  uint16_t airInterface;        /* 0x1 */
  uint16_t airInterfaceSubType; /* 0x2 */
  uint32_t memoryBlockSize;     /* 0x4: bytes per block */
  uint16_t userStart, userSize; /* 0x8 */
  uint16_t otpStart, otpSize;   /* 0x10 */
  uint16_t protectionStart, protectionSize;     /* 0x20 */
  uint16_t readOnlyStart, readOnlySize;         /* 0x40 */
  uint16_t manufacturerStart, manufacturerSize; /* 0x80 */
} RFID_TagTypeConfig;

typedef struct {
  uint32_t size;         /* 16 */
  uint32_t enabled;      /* 0x1: tags are reported with RFID_EVENT_DATA_SCAN */
  uint16_t memoryBank;   /* 0x2 */
  uint16_t blockAddress; /* 0x4 */
  uint16_t dataSize;     /* 0x8 */
  uint16_t reserved;
} RFID_DataScanConfig;

typedef struct {
  uint32_t size;                /* 24 */
  uint32_t stayOnWhenUnplugged; /* 0x1 */
  uint32_t autoPowerOff;        /* 0x2 */
  uint32_t autoPowerOffDelay;   /* 0x4: seconds */
  uint32_t reserved[2];
} RFID_PowerConfig;

typedef struct {
  uint32_t size;          /* 36 */
  uint32_t mute;          /* 0x1 */
  uint32_t noLeds;        /* 0x2 */
  uint32_t longPressTime; /* 0x4: ms */
  uint32_t reserved[5];
} RFID_UIConfig;

typedef struct {
  uint32_t size;                /* 44 */
  uint32_t continuous;          /* 0x1 */
  uint32_t reverseTagData;      /* 0x2 */
  uint32_t reserved12, reserved16;
  uint32_t continuousInterval;  /* 0x10: ms */
  uint32_t pauseDelay;          /* 0x20: ms */
  uint32_t reserved28;
  uint32_t burst;               /* 0x80 */
  uint32_t burstInterval;       /* 0x100: ms */
  uint32_t burstTimeout;        /* 0x200: ms */
} RFID_ReaderConfig;

typedef struct {
  uint32_t size;    /* 56 */
  uint32_t enabled; /* 0x1 */
  uint8_t reserved[48];
} RFID_BlueToothConfig;

typedef struct {
  uint32_t size; /* 56 */
  uint8_t reserved[44];
  uint16_t powerLevel;    /* 0x20 */
  uint16_t reserved50;
  uint16_t tagPopulation; /* 0x80 */
  uint16_t reserved54;
} RFID_RFConfig;

typedef struct {
  uint32_t size; /* 12 */
  uint16_t mode; /* 0x1: 0 binary, 1 ASCII */
  uint16_t reserved6;
  uint32_t reserved8;
} RFID_AsyncTagReportConfig;

typedef struct {
  uint32_t size; /* 40 */
  uint32_t keyType;
  uint8_t key[32];
} RFID_TransactionKeyConfig;

/* Readers. */
RFID_API int32_t RFID_CALL RFID_GetNumDevices(int32_t rescan);
RFID_API int32_t RFID_CALL RFID_GetDeviceAddress(int32_t index, wchar_t* address, int32_t maxChars);
/* NULL when there is no such reader or it is already open. */
RFID_API RFID_HANDLE RFID_CALL RFID_Open(int32_t index);
RFID_API int32_t RFID_CALL RFID_Close(RFID_HANDLE device);
RFID_API int32_t RFID_CALL RFID_SubscribeNotifications(RFID_HANDLE device, RFID_NOTIFY_CALLBACK callback,
                                                      uint32_t value);
RFID_API int32_t RFID_CALL RFID_UnsubscribeNotifications(RFID_HANDLE device);

/* The tag last reported. */
RFID_API int32_t RFID_CALL RFID_GetID(RFID_HANDLE device, void* id, int32_t idBytes, int32_t* idSize);
RFID_API int32_t RFID_CALL RFID_GetScan(RFID_HANDLE device, void* id, int32_t idBytes, int32_t* idSize,
                                       uint8_t* data, int32_t dataBytes, int32_t* dataLength);

/* Settings. */
RFID_API int32_t RFID_CALL RFID_ConfigDataScan(RFID_HANDLE device, void* settings, uint32_t* mask);
RFID_API int32_t RFID_CALL RFID_ConfigTagType(RFID_HANDLE device, void* settings, uint32_t* mask);
RFID_API int32_t RFID_CALL RFID_ConfigPower(RFID_HANDLE device, void* settings, uint32_t* mask);
RFID_API int32_t RFID_CALL RFID_ConfigUI(RFID_HANDLE device, void* settings, uint32_t* mask);
RFID_API int32_t RFID_CALL RFID_ConfigReader(RFID_HANDLE device, void* settings, uint32_t* mask);
RFID_API int32_t RFID_CALL RFID_ConfigBlueTooth(RFID_HANDLE device, void* settings, uint32_t* mask);
RFID_API int32_t RFID_CALL RFID_ConfigRF(RFID_HANDLE device, void* settings, uint32_t* mask);
RFID_API int32_t RFID_CALL RFID_ConfigAsyncTagReport(RFID_HANDLE device, void* settings, uint32_t* mask);
RFID_API int32_t RFID_CALL RFID_ConfigTransactionKey(RFID_HANDLE device, void* settings, uint32_t* mask);

/* Tag memory: count bytes at blockAddress of one bank. */
#define RFID_TAG_FUNCTION(name)                                                                            \
  RFID_API int32_t RFID_CALL name(RFID_HANDLE device, const wchar_t* tagId, uint8_t* data, uint32_t blockAddress, \
                                  uint32_t count, uint32_t* done, uint32_t* status)
RFID_TAG_FUNCTION(RFID_ReadTag_UserMemory);
RFID_TAG_FUNCTION(RFID_ReadTag_OTPMemory);
RFID_TAG_FUNCTION(RFID_ReadTag_ProtectionMemory);
RFID_TAG_FUNCTION(RFID_ReadTag_ReadOnlyMemory);
RFID_TAG_FUNCTION(RFID_ReadTag_ManufacturerMemory);
RFID_TAG_FUNCTION(RFID_WriteTag_UserMemory);
RFID_TAG_FUNCTION(RFID_WriteTag_OTPMemory);
RFID_TAG_FUNCTION(RFID_WriteTag_ProtectionMemory);
RFID_TAG_FUNCTION(RFID_WriteTag_ManufacturerMemory);

/* Stand-in only: runs one control command (README.md) and writes the reply,
 * one or more lines of which the last begins with "OK" or "ERR", into reply
 * (cut to replySize - 1 characters, always terminated). Returns 0 for OK. */
RFID_API int TracientSim_Control(const char* command, char* reply, size_t replySize);

#ifdef __cplusplus
}
#endif

#endif
