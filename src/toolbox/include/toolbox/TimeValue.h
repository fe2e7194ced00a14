/*
 * Holds a duration as two parts kept exactly as given: excess microseconds are not carried, so (0,
 * 1500000) and (1, 500000) differ in parts yet both total 1500000.
 */
#ifndef TOOLBOX_TIMEVALUE_H
#define TOOLBOX_TIMEVALUE_H

#include <cstdint>

namespace toolbox {

// A duration in seconds and microseconds.
class TimeValue {
 public:
  TimeValue() : _sec(0), _usec(0) {}
  TimeValue(long sec, long usec) : _sec(sec), _usec(usec) {}
  long sec() const { return _sec; }
  long usec() const { return _usec; }
  int64_t totalMicroseconds() const { return int64_t(_sec) * 1000000 + _usec; }
  bool isZero() const { return _sec == 0 && _usec == 0; }

 private:
  long _sec;
  long _usec;
};

}  // namespace toolbox

#endif
