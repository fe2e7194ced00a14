#ifndef TOOLBOX_OS_H
#define TOOLBOX_OS_H

#include <cstdint>

#include "toolbox/Export.h"

namespace toolbox {

class TOOLBOX_API OS {
 public:
  // Decimal text to integer, as atoi: leading blanks and one sign allowed,
  // reading stops at the first non-digit, text without digits gives 0. Values
  // beyond the type's range saturate.
  static int32_t atoi32(const char* text);
  static int64_t atoi64(const char* text);
};

}  // namespace toolbox

#endif
