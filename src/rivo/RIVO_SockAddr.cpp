#include "rivo/RIVO_SockAddr.h"

bool RIVO_SockAddr::set(const std::string& dotted, uint16_t port) {
  uint32_t value = 0;
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= dotted.size() || dotted[pos] != '.') return false;
      ++pos;
    }
    size_t start = pos;
    unsigned n = 0;
    // Stops after three digits, so n cannot overflow; a fourth digit then fails the test for a dot
    // or for the end.
    while (pos < dotted.size() && dotted[pos] >= '0' && dotted[pos] <= '9' && pos - start < 3) {
      n = n * 10 + unsigned(dotted[pos] - '0');
      ++pos;
    }
    if (pos == start || n > 255) return false;
    value = (value << 8) | n;
  }
  if (pos != dotted.size()) return false;
  // Stored only after the whole text has passed, so a failed call leaves the old address and port.
  _address = value;
  _port = port;
  return true;
}

std::string RIVO_SockAddr::getHostAddr() const {
  return std::to_string((_address >> 24) & 0xFF) + "." + std::to_string((_address >> 16) & 0xFF) + "." +
         std::to_string((_address >> 8) & 0xFF) + "." + std::to_string(_address & 0xFF);
}

std::string RIVO_SockAddr::toString() const { return getHostAddr() + ":" + std::to_string(_port); }
