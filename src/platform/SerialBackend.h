// What the shared serial code (SerialSettings.cpp) asks of the backend. Not
// part of the platform interface: only the backends and that file include it.
#ifndef TVK_PLATFORM_SERIALBACKEND_H
#define TVK_PLATFORM_SERIALBACKEND_H

namespace platform {

// The system's code for an invalid argument (EINVAL; ERROR_INVALID_PARAMETER
// on Windows), given with a settings string that cannot be read, as the
// system's own settings calls would give it.
int SerialInvalidArgumentCode();

}  // namespace platform

#endif
