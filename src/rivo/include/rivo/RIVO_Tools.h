#ifndef RIVO_TOOLS_H
#define RIVO_TOOLS_H

#include <string>

#include "rivo/RIVO_Types.h"

class RIVO_Tools {
 public:
  // A readable text for a result code; system codes give the system's text.
  static std::string GetErrStr(RIVOErr_t code);
  // The code that carries an operating-system error number.
  static RIVOErr_t FromSystemError(int errorNumber) { return kRIVO_SystemErrorBase + errorNumber; }
};

#endif
