#ifndef RIVO_ASIOERRORS_H
#define RIVO_ASIOERRORS_H

#include <asio.hpp>

#include "rivo/RIVO_Types.h"

class RIVO_AsioErrors {
 public:
  // A peer that went away (end of stream, reset, broken pipe, ...) is
  // kRIVO_ErrConnectionDown; anything else keeps its system error number.
  static RIVOErr_t Map(const asio::error_code& ec);
};

#endif
