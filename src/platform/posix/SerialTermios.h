// The line settings of the POSIX serial backend, computed apart from the port
// so that they can be checked value by value. Kernel termios2 (any speed
// through BOTHER); never include <termios.h> with this header.
#ifndef TVK_PLATFORM_POSIX_SERIALTERMIOS_H
#define TVK_PLATFORM_POSIX_SERIALTERMIOS_H

#include <asm/ioctls.h>
#include <asm/termbits.h>

#include "../SerialPort.h"

namespace platform {

// Fills *t, starting from its current content, with raw mode and the
// settings. False (EINVAL in *error) for a speed of 0 or above 4 Mbit/s or
// data bits outside 5..8.
TVK_PLATFORM_API bool SerialComputeTermios(const SerialSettings& settings, struct termios2* t, SerialError* error);

}  // namespace platform

#endif
