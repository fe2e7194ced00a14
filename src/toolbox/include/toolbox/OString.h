// The text type of names and textual settings.
#ifndef TOOLBOX_OSTRING_H
#define TOOLBOX_OSTRING_H

#include <cstddef>
#include <ostream>
#include <string>

namespace toolbox {

// Wraps a std::string so that null C strings count as empty text in construction, assignment,
// appending and comparison.
class OString {
 public:
  static constexpr size_t npos = std::string::npos;

  OString() {}
  OString(const char* s) : _s(s ? s : "") {}
  // Takes exactly n bytes, zero bytes included; the constructor without a length stops at the
  // first zero byte.
  OString(const char* s, size_t n) : _s(s ? std::string(s, n) : std::string()) {}
  OString(const std::string& s) : _s(s) {}
  OString(const OString& o) = default;
  OString& operator=(const OString& o) = default;
  OString& operator=(const char* s) {
    _s = s ? s : "";
    return *this;
  }
  OString& operator+=(const char* s) {
    if (s) _s += s;
    return *this;
  }
  OString& operator+=(const OString& s) {
    _s += s._s;
    return *this;
  }
  OString& operator+=(char c) {
    _s += c;
    return *this;
  }

  // Length in characters.
  size_t getSize() const { return _s.size(); }
  bool isEmpty() const { return _s.empty(); }
  // Last position of c at or before pos (npos: whole string); npos when absent.
  size_t rfind(char c, size_t pos = npos) const { return _s.rfind(c, pos); }
  // A pos beyond the end throws std::out_of_range, as in std::string; pos equal to the size gives
  // empty text.
  OString substr(size_t pos, size_t n = npos) const { return OString(_s.substr(pos, n)); }

  const char* c_str() const { return _s.c_str(); }
  // The pointer lasts only until the text is changed or destroyed, so don't keep one taken from a
  // temporary such as the result of operator+.
  operator const char*() const { return _s.c_str(); }
  const std::string& str() const { return _s; }

  bool operator==(const OString& o) const { return _s == o._s; }
  bool operator!=(const OString& o) const { return _s != o._s; }
  // Null equals empty text. The argument ends at its first zero byte, so a text holding a zero
  // byte equals no C string.
  bool operator==(const char* o) const { return _s == (o ? o : ""); }
  bool operator!=(const char* o) const { return !(*this == o); }
  bool operator<(const OString& o) const { return _s < o._s; }

 private:
  std::string _s;
};

inline OString operator+(const OString& a, const OString& b) {
  OString r(a);
  r += b;
  return r;
}
inline OString operator+(const OString& a, const char* b) {
  OString r(a);
  r += b;
  return r;
}
inline std::ostream& operator<<(std::ostream& os, const OString& s) { return os << s.str(); }

}  // namespace toolbox

#endif
