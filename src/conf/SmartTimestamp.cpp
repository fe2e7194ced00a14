/*
 * Subtracts millisecond clock values as signed differences that allow for a 32-bit wrap, and
 * counts a timestamp as expired once its difference from the current clock is zero or less.
 */
#include "TVK/SmartTimestamp.h"

#include "platform/Platform.h"

namespace TVK {

SmartTimestamp SmartTimestamp::Now() { return SmartTimestamp(static_cast<uint64_t>(platform::MillisecondClock())); }

int64_t SmartTimestamp::operator-(const SmartTimestamp& other) const {
  uint64_t a = _value;
  uint64_t b = other._value;
  uint64_t d = a > b ? ((a & 0xFFFFFFFFu) - (b & 0xFFFFFFFFu)) & 0xFFFFFFFFu
                     : ((b & 0xFFFFFFFFu) - (a & 0xFFFFFFFFu)) & 0xFFFFFFFFu;
  // With a = 0x10 and b = 0xFFFFFFF0, d is 0xFFFFFFE0, so a is lifted to 0x100000010 and the
  // result is 32.
  if (d <= 0x80000000u) return static_cast<int64_t>(a - b);
  // Opposite sides of a wrap: lift the early-half value past 2^32.
  if (a < 0x80000000u) a += 0x100000000ull;
  if (b < 0x80000000u) b += 0x100000000ull;
  return static_cast<int64_t>(a - b);
}

bool SmartTimestamp::hasExpired() const { return (*this - Now()) <= 0; }

}  // namespace TVK
