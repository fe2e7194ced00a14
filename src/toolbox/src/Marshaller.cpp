/*
 * Writes typed values into a growing byte buffer and reads them back from bytes the caller keeps.
 * Integers and text lengths go through putBigEndian and getBigEndian, while char and bool fields
 * are a value byte with a separator. Fields carry no type tag, so a reader must ask for the types
 * in the order they were written. The reads share one failure flag, so a caller can chain them and
 * test once at the end.
 */
#include "toolbox/Marshaller.h"

#include <cstring>
#include <limits>

namespace toolbox {

namespace {
const char kSeparator = '|';
}

Marshaller::Marshaller(size_t initialCapacity, size_t growthStep)
    : _growthStep(growthStep == 0 ? 1 : growthStep) {
  _bytes.reserve(initialCapacity);
}

// With capacity 2048, step 2048 and 2040 bytes held, 10 more bytes give capacity for at least
// 4096; 5000 more exceed that, so 7040 + 2048 = 9088 is reserved.
void Marshaller::reserveFor(size_t n) {
  if (_bytes.size() + n > _bytes.capacity()) {
    // At least the growth step, and at least double: growing by a fixed step
    // alone copies a large message (a write of a big document) over and over.
    size_t want = _bytes.capacity() + _growthStep;
    if (want < 2 * _bytes.capacity()) want = 2 * _bytes.capacity();
    if (want < _bytes.size() + n) want = _bytes.size() + n + _growthStep;
    _bytes.reserve(want);
  }
}

void Marshaller::putBigEndian(uint64_t v, int bytes) {
  reserveFor(static_cast<size_t>(bytes));
  // Highest byte first: 0x01020304 in 4 bytes is appended as 01 02 03 04, whatever the machine's
  // own byte order.
  for (int i = bytes - 1; i >= 0; --i) _bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

Marshaller& Marshaller::operator<<(char c) {
  reserveFor(2);
  _bytes.push_back(c);
  _bytes.push_back(kSeparator);
  return *this;
}

Marshaller& Marshaller::putChars(const char* bytes, size_t n) {
  reserveFor(2 * n);
  // The room is made in one step and filled by index: "ab" becomes a|b|.
  size_t at = _bytes.size();
  _bytes.resize(at + 2 * n);
  char* out = _bytes.data() + at;
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = bytes[i];
    out[2 * i + 1] = kSeparator;
  }
  return *this;
}

Marshaller& Marshaller::operator<<(bool b) {
  reserveFor(2);
  _bytes.push_back(b ? 1 : 0);
  _bytes.push_back(kSeparator);
  return *this;
}

Marshaller& Marshaller::operator<<(int v) {
  putBigEndian(static_cast<uint32_t>(v), 4);
  return *this;
}

Marshaller& Marshaller::operator<<(unsigned int v) {
  putBigEndian(v, 4);
  return *this;
}

Marshaller& Marshaller::operator<<(int64_t v) {
  putBigEndian(static_cast<uint64_t>(v), 8);
  return *this;
}

Marshaller& Marshaller::putText(const char* bytes, size_t n) {
  // Texts longer than 4 GiB cannot be described; they never occur (frames are
  // bounded far below), so clip rather than write a lying length.
  if (n > std::numeric_limits<uint32_t>::max()) n = std::numeric_limits<uint32_t>::max();
  putBigEndian(static_cast<uint32_t>(n), 4);
  reserveFor(n);
  _bytes.insert(_bytes.end(), bytes, bytes + n);
  return *this;
}

Marshaller& Marshaller::operator<<(const char* text) {
  // Null is written as a zero length, so the reader can't tell it from empty text.
  if (text == nullptr) return putText("", 0);
  return putText(text, std::strlen(text));
}

Marshaller& Marshaller::operator<<(const OString& text) { return putText(text.c_str(), text.getSize()); }

Marshaller& Marshaller::operator<<(const std::string& text) { return putText(text.data(), text.size()); }

Unmarshaller::Unmarshaller(const char* bytes, size_t length, bool)
    : _bytes(bytes), _length(bytes ? length : 0), _pos(0), _failed(false) {}

bool Unmarshaller::take(size_t n, const char** out) {
  // _pos never exceeds _length, so the subtraction can't wrap, whereas _pos + n could overflow for
  // a huge n. A failed take leaves the position where it was.
  if (_failed || n > _length - _pos) {
    _failed = true;
    return false;
  }
  *out = _bytes + _pos;
  _pos += n;
  return true;
}

bool Unmarshaller::getBigEndian(int bytes, uint64_t* v) {
  const char* p;
  if (!take(static_cast<size_t>(bytes), &p)) return false;
  uint64_t r = 0;
  // Without the unsigned char cast, a byte of 0x80 or more could be sign-extended and overwrite
  // the higher bits already gathered.
  for (int i = 0; i < bytes; ++i) r = (r << 8) | static_cast<unsigned char>(p[i]);
  *v = r;
  return true;
}

Unmarshaller& Unmarshaller::operator>>(char& c) {
  const char* p;
  if (!take(2, &p)) return *this;
  if (p[1] != kSeparator) {
    // The two bytes are already consumed here, but c is still untouched and the flag stops further
    // reads.
    _failed = true;
    return *this;
  }
  c = p[0];
  return *this;
}

Unmarshaller& Unmarshaller::getChars(char* out, size_t n) {
  // Dividing what remains avoids overflow in 2 * n: with 5 bytes left, at most 2 fields fit, so n
  // = 3 fails.
  if (_failed || n > (_length - _pos) / 2) {
    _failed = true;
    return *this;
  }
  const char* p = _bytes + _pos;
  // Every separator is checked before the first byte is copied, so a bad one late in the row can't
  // leave out half filled.
  for (size_t i = 0; i < n; ++i) {
    if (p[2 * i + 1] != kSeparator) {
      _failed = true;
      return *this;
    }
  }
  for (size_t i = 0; i < n; ++i) out[i] = p[2 * i];
  _pos += 2 * n;
  return *this;
}

Unmarshaller& Unmarshaller::operator>>(bool& b) {
  const char* p;
  if (!take(2, &p)) return *this;
  if (p[1] != kSeparator || (p[0] != 0 && p[0] != 1)) {
    _failed = true;
    return *this;
  }
  b = p[0] == 1;
  return *this;
}

Unmarshaller& Unmarshaller::operator>>(int& v) {
  uint64_t r;
  // Narrowing to 32 bits before the signed cast restores the sign: FF FF FF FE reads as -2, not
  // 4294967294.
  if (getBigEndian(4, &r)) v = static_cast<int>(static_cast<int32_t>(static_cast<uint32_t>(r)));
  return *this;
}

Unmarshaller& Unmarshaller::operator>>(unsigned int& v) {
  uint64_t r;
  if (getBigEndian(4, &r)) v = static_cast<unsigned int>(r);
  return *this;
}

Unmarshaller& Unmarshaller::operator>>(int64_t& v) {
  uint64_t r;
  if (getBigEndian(8, &r)) v = static_cast<int64_t>(r);
  return *this;
}

bool Unmarshaller::getText(std::string* out) {
  uint64_t n;
  if (!getBigEndian(4, &n)) return false;
  // The length is checked against what remains before anything is allocated.
  const char* p;
  if (!take(static_cast<size_t>(n), &p)) return false;
  out->assign(p, static_cast<size_t>(n));
  return true;
}

Unmarshaller& Unmarshaller::operator>>(std::string& text) {
  std::string s;
  // Reading into a local first keeps the caller's text intact if the length or the bytes don't
  // fit.
  if (getText(&s)) text.swap(s);
  return *this;
}

Unmarshaller& Unmarshaller::operator>>(OString& text) {
  std::string s;
  if (getText(&s)) text = OString(s);
  return *this;
}

}  // namespace toolbox
