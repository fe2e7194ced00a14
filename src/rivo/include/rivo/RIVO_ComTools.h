#ifndef RIVO_COMTOOLS_H
#define RIVO_COMTOOLS_H

#include "rivo/RIVO_Types.h"

// Process-wide networking set-up, counted: each Initialize is matched by one
// Cleanup. POSIX sockets need no set-up, so this only keeps the count that
// tells whether networking is in use.
class RIVO_ComTools {
 public:
  static RIVOErr_t Initialize();
  static void Cleanup();
  static int UseCount();
};

#endif
