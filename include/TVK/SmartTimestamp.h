// A millisecond time point on the system's 32-bit millisecond counter, with
// wrap-aware differences and comparisons. 0 means "not set".
#ifndef TVK_SMARTTIMESTAMP_H
#define TVK_SMARTTIMESTAMP_H

#include <cstdint>

#include "TVK/Export.h"

namespace TVK {

class TVK_CONF_API SmartTimestamp {
 public:
  SmartTimestamp() : _value(0) {}
  static SmartTimestamp Now();

  SmartTimestamp& operator=(const SmartTimestamp& o) = default;
  SmartTimestamp(const SmartTimestamp& o) = default;
  SmartTimestamp& operator=(unsigned long ms) {
    _value = ms & 0xFFFFFFFFu;
    return *this;
  }
  SmartTimestamp& operator+=(unsigned long ms) {
    _value = (_value + ms) & 0xFFFFFFFFu;
    return *this;
  }
  SmartTimestamp& operator-=(unsigned long ms) {
    _value = (_value - ms) & 0xFFFFFFFFu;
    return *this;
  }
  SmartTimestamp operator+(unsigned long ms) const { return SmartTimestamp((_value + ms) & 0xFFFFFFFFu); }
  SmartTimestamp operator-(unsigned long ms) const { return SmartTimestamp((_value - ms) & 0xFFFFFFFFu); }
  // Signed milliseconds from `other` to this; correct across a wrap of the
  // counter as long as the two are less than 2^31 ms apart.
  int64_t operator-(const SmartTimestamp& other) const;
  bool operator<=(const SmartTimestamp& o) const { return (*this - o) <= 0; }
  bool operator<(const SmartTimestamp& o) const { return (*this - o) < 0; }
  bool operator==(const SmartTimestamp& o) const { return _value == o._value; }
  bool operator!=(const SmartTimestamp& o) const { return _value != o._value; }
  bool operator==(unsigned long ms) const { return _value == ms; }
  bool operator!=(unsigned long ms) const { return _value != ms; }
  // True once the time point has been reached or passed.
  bool hasExpired() const;

  uint64_t value() const { return _value; }

 private:
  explicit SmartTimestamp(uint64_t v) : _value(v) {}
  uint64_t _value;
};

}  // namespace TVK

#endif
