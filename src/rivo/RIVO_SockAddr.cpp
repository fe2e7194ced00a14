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
    // At most three digits are taken: in "1234" the 4 is left where a dot or the end must come,
    // and set fails.
    while (pos < dotted.size() && dotted[pos] >= '0' && dotted[pos] <= '9' && pos - start < 3) {
      n = n * 10 + unsigned(dotted[pos] - '0');
      ++pos;
    }
    if (pos == start || n > 255) return false;
    value = (value << 8) | n;
  }
  if (pos != dotted.size()) return false;
  _address = value;
  _port = port;
  return true;
}

std::string RIVO_SockAddr::getHostAddr() const {
  // Built in place: every connection asks for it (session line, local-client
  // check), and four number conversions and joins cost more than the rest.
  char text[16];
  size_t n = 0;
  for (int shift = 24; shift >= 0; shift -= 8) {
    unsigned part = (_address >> shift) & 0xFF;
    if (part >= 100) text[n++] = static_cast<char>('0' + part / 100);
    // Testing the whole part keeps an inner zero: 205 gives 2, 0, 5.
    if (part >= 10) text[n++] = static_cast<char>('0' + part / 10 % 10);
    text[n++] = static_cast<char>('0' + part % 10);
    if (shift > 0) text[n++] = '.';
  }
  return std::string(text, n);
}

std::string RIVO_SockAddr::toString() const { return getHostAddr() + ":" + std::to_string(_port); }
