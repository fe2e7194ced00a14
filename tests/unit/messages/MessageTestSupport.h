// Helpers for the message tests: a byte builder that spells out the wire form
// field by field (independent of the encoder under test), and the tests' log
// capture.
#ifndef TVK_TESTS_MESSAGETESTSUPPORT_H
#define TVK_TESTS_MESSAGETESTSUPPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "LogCapture.h"

namespace tvktest {

class Wire {
 public:
  Wire& c(int v) {
    _b += static_cast<char>(v);
    _b += '|';
    return *this;
  }
  Wire& b(bool v) { return c(v ? 1 : 0); }
  Wire& i(int32_t v) { return be(static_cast<uint32_t>(v), 4); }
  Wire& u(uint32_t v) { return be(v, 4); }
  Wire& l(int64_t v) { return be(static_cast<uint64_t>(v), 8); }
  Wire& t(const std::string& s) {
    u(static_cast<uint32_t>(s.size()));
    _b += s;
    return *this;
  }
  // A buffer: its length, then each byte as a char field.
  Wire& buf(const std::string& s) {
    u(static_cast<uint32_t>(s.size()));
    for (char ch : s) c(static_cast<unsigned char>(ch));
    return *this;
  }
  Wire& raw(const std::string& s) {
    _b += s;
    return *this;
  }
  // Remembers the current length as one where the message may legally end.
  Wire& mark() {
    _marks.push_back(_b.size());
    return *this;
  }
  const std::string& str() const { return _b; }
  const std::vector<size_t>& marks() const { return _marks; }

 private:
  Wire& be(uint64_t v, int n) {
    for (int k = n - 1; k >= 0; --k) _b += static_cast<char>((v >> (8 * k)) & 0xFF);
    return *this;
  }
  std::string _b;
  std::vector<size_t> _marks;
};

}  // namespace tvktest

#endif
