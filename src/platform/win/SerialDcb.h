// The line settings of the Win32 serial backend, computed apart from the port
// so that they can be checked value by value.
#ifndef TVK_PLATFORM_WIN_SERIALDCB_H
#define TVK_PLATFORM_WIN_SERIALDCB_H

#include <windows.h>

#include "../SerialPort.h"

namespace platform {

// Fills *dcb, starting from its current content (what GetCommState gave), with
// binary mode, no error or null character handling, no abort on a line error,
// and the settings. False (ERROR_INVALID_PARAMETER in *error) for a speed of
// 0 or data bits outside 5..8; any other speed is the driver's to accept.
TVK_PLATFORM_API bool SerialComputeDcb(const SerialSettings& settings, DCB* dcb, SerialError* error);

}  // namespace platform

#endif
