/* The document reader SDK's interface, as Tarvik's document reader driver
 * calls it and as our stand-in library (MMMReaderStandIn.cpp) implements it.
 *
 * The real SDK is a vendor library loaded at run time; this header is all the
 * driver compiles against. Every function returns 0 on success and an error
 * code otherwise (MMMReader_GetErrorMessage gives its text).
 *
 * Threads: the SDK calls the three callbacks given to MMMReader_Initialise on
 * threads of its own. MMMReader_Shutdown waits for those threads to end, so a
 * caller must not hold, around MMMReader_Shutdown, any lock its callbacks take.
 *
 * Widths: the enumerations and the settings block's numbers are 32-bit on
 * every platform. Records that hold an address (the barcode record below) are
 * laid out with pointer-sized fields: 4 bytes on 32-bit Windows, where the
 * vendor's layout comes from, 8 bytes on 64-bit Linux. */
#ifndef MMMREADERHIGHLEVELAPI_H
#define MMMREADERHIGHLEVELAPI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t MMMReaderErrorCode;
typedef int32_t MMMReaderDataType;
typedef int32_t MMMReaderEventCode;

/* Data types handed to the data callback. */
enum {
  MMMR_DATA_CODELINE = 1,          /* zero-terminated text */
  MMMR_DATA_CODELINE_CHECKSUM = 2, /* int32_t; 0 and -1 mean invalid */
  MMMR_DATA_SWIPE = 0x40,          /* MMMReaderSwipeRecord */
  MMMR_DATA_PLUGIN_BASE = 0x10000000
};
/* Plug-in data types (MMMReaderBarcodeRecord). */
enum {
  MMMR_DATA_IND2OF5 = 0x10000001,
  MMMR_DATA_INT2OF5 = 0x10000002,
  MMMR_DATA_IATA2OF5 = 0x10000003,
  MMMR_DATA_CODE39 = 0x10000004,
  MMMR_DATA_CODE128 = 0x10000005,
  MMMR_DATA_PDF417 = 0x10000006,
  MMMR_DATA_AZTEC = 0x1000000a,
  MMMR_DATA_QR = 0x1000000c,
  MMMR_DATA_CODE93 = 0x1000000d,
  MMMR_DATA_UPCEAN = 0x10000010,
  MMMR_DATA_DATAMATRIX = 0x10000014
};

/* Events handed to the event callback. */
enum {
  MMMR_EVENT_DOC_ON_WINDOW = 0,
  MMMR_EVENT_DOC_REMOVED = 1,
  MMMR_EVENT_SHUTTING_DOWN = 2, /* last event before MMMReader_Shutdown returns */
  MMMR_EVENT_ERROR_RECOVERED = 7,
  MMMR_EVENT_SETTINGS_READY = 8, /* call GetSettings/UpdateSettings now */
  MMMR_EVENT_PLUGINS_READY = 9   /* call EnablePlugin now */
};

/* Error codes of the stand-in (the vendor's own numbers are its own). */
enum {
  MMMR_ERROR_NONE = 0,
  MMMR_ERROR_NOT_INITIALISED = 1,
  MMMR_ERROR_ALREADY_INITIALISED = 2,
  MMMR_ERROR_INVALID_PARAMETER = 3,
  MMMR_ERROR_BUFFER_TOO_SMALL = 4,
  MMMR_ERROR_READER_NOT_CONNECTED = 5,
  MMMR_ERROR_PLUGIN_NOT_FOUND = 6,
  MMMR_ERROR_SIMULATED = 99,
  MMMR_ERROR_NO_DOCUMENT_WINDOW = 122 /* transient; reported, nothing to do */
};

/* Magnetic stripe record: three zero-terminated tracks. */
#define MMMR_SWIPE_TRACK_SIZE 1024
typedef struct {
  char track1[MMMR_SWIPE_TRACK_SIZE]; /* offset 0 */
  char track2[MMMR_SWIPE_TRACK_SIZE]; /* offset 1024 */
  char track3[MMMR_SWIPE_TRACK_SIZE]; /* offset 2048 */
} MMMReaderSwipeRecord;

/* Barcode record: the decoded bytes at offset 56, their number after the
 * address (offset 60 with 4-byte addresses, 64 with 8-byte addresses). The
 * other bytes belong to the SDK. */
typedef struct {
  char reserved[56];
  const unsigned char* data;
  int32_t length;
  int32_t reserved2;
} MMMReaderBarcodeRecord;

/* The settings block of MMMReader_GetSettings / MMMReader_UpdateSettings:
 * 4420 bytes; numbers are 32-bit little-endian, flags one byte. Offsets that
 * Tarvik writes (every other byte is the SDK's): */
#define MMMR_SETTINGS_SIZE 4420
#define MMMR_SET_FUNCTION_FLAGS 2244          /* uint32 */
#define MMMR_SET_SWIPE_DEVICE_TYPE 4072       /* uint32 */
#define MMMR_SET_SWIPE_REBOOT_ON_FAILURE 4076 /* uint8 */
#define MMMR_SET_SWIPE_REBOOT_ATTEMPTS 4080   /* uint32 */
#define MMMR_SET_SWIPE_REBOOT_WAIT 4084       /* uint32 */
#define MMMR_SET_SWIPE_RECOVER_WAIT 4088      /* uint32 */
#define MMMR_SET_SWIPE_CONNECTION_TYPE 4092   /* uint32 */
#define MMMR_SET_SWIPE_AUTODETECT_USB 4096    /* uint8 */
#define MMMR_SET_SWIPE_PORT_NUMBER 4100       /* uint32 */
#define MMMR_SET_SWIPE_BAUD_RATE 4104         /* uint32 */
#define MMMR_SET_SWIPE_BYTE_SIZE 4108         /* uint32 */
#define MMMR_SET_SWIPE_PARITY 4112            /* uint32 */
#define MMMR_SET_SWIPE_STOP_BITS 4116         /* uint32 */
#define MMMR_SET_SWIPE_PROTOCOL_NAME 4120     /* zero-terminated text, room for 260 bytes */
#define MMMR_SET_SWIPE_PROTOCOL_NAME_SIZE 260
#define MMMR_SET_SWIPE_COMMAND_TIMEOUT 4380   /* uint32 */
#define MMMR_SET_SWIPE_USE_BCC 4384           /* uint8 */
#define MMMR_SET_SWIPE_AUTO_SEND_ENABLE 4385  /* uint8 */

/* Function flags at MMMR_SET_FUNCTION_FLAGS. */
#define MMMR_FLAG_CODELINE 0x1
#define MMMR_FLAG_CODELINE_CHECKSUM 0x80
#define MMMR_FLAG_BARCODES 0x100
#define MMMR_FLAG_SWIPE 0x80000

typedef void (*MMMReaderDataCallback)(void* param, MMMReaderDataType type, int dataLength, void* data);
typedef void (*MMMReaderEventCallback)(void* param, MMMReaderEventCode event);
typedef void (*MMMReaderErrorCallback)(MMMReaderErrorCode code, char* message, void* param);

/* The four trailing arguments are reserved; pass zeros. */
typedef MMMReaderErrorCode (*MMMReader_Initialise_t)(MMMReaderDataCallback, MMMReaderEventCallback,
                                                     MMMReaderErrorCallback, void* param, int reserved1,
                                                     int reserved2, void* reserved3);
typedef MMMReaderErrorCode (*MMMReader_Shutdown_t)(void);
/* *size holds the block's size on entry (MMMR_SETTINGS_SIZE). */
typedef MMMReaderErrorCode (*MMMReader_GetSettings_t)(void* settings, int* size);
typedef MMMReaderErrorCode (*MMMReader_UpdateSettings_t)(void* settings);
typedef MMMReaderErrorCode (*MMMReader_EnableLogging_t)(int enable, int level, int mask, const char* path);
typedef MMMReaderErrorCode (*MMMReader_EnablePlugin_t)(const char* name, int enable);
/* *size holds the buffer's size on entry; the text is cut to fit, zero-terminated. */
typedef MMMReaderErrorCode (*MMMReader_GetErrorMessage_t)(MMMReaderErrorCode code, char* buffer, int* size);
typedef MMMReaderErrorCode (*MMMReader_SelectScanner_t)(int index);
typedef MMMReaderErrorCode (*MMMReader_GetConnectedScanners_t)(char* names, int* size);
typedef MMMReaderErrorCode (*MMMReader_Reset_t)(void);

#ifdef __cplusplus
}
#endif

#endif
