// Typed binary marshalling. The byte form of each field is described in
// docs/protocol.md; every field is self-delimiting and binary-safe:
//   char            the byte, then '|' (0x7C)
//   bool            0x00 or 0x01, then '|'
//   int / unsigned  4 bytes, big-endian (two's complement for int)
//   int64_t         8 bytes, big-endian two's complement
//   text            unsigned 32-bit big-endian length, then the bytes
#ifndef TOOLBOX_MARSHALLER_H
#define TOOLBOX_MARSHALLER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "toolbox/Export.h"
#include "toolbox/OString.h"

namespace toolbox {

class TOOLBOX_API Marshaller {
 public:
  Marshaller(size_t initialCapacity = 2048, size_t growthStep = 2048);

  Marshaller& operator<<(char c);
  Marshaller& operator<<(bool b);
  Marshaller& operator<<(int v);
  Marshaller& operator<<(unsigned int v);
  Marshaller& operator<<(int64_t v);
  Marshaller& operator<<(const char* text);
  Marshaller& operator<<(const OString& text);
  Marshaller& operator<<(const std::string& text);
  // A text field holding n raw bytes.
  Marshaller& putText(const char* bytes, size_t n);
  // n char fields in a row, as n calls of operator<<(char) would write them.
  Marshaller& putChars(const char* bytes, size_t n);

  const char* data() const { return _bytes.data(); }
  size_t size() const { return _bytes.size(); }
  void clear() { _bytes.clear(); }

 private:
  void reserveFor(size_t n);
  void putBigEndian(uint64_t v, int bytes);

  std::vector<char> _bytes;
  size_t _growthStep;
};

// Reads fields back in the order they were written. It never reads past its
// input: a field that does not fit, or whose separator or value is wrong,
// makes the reader fail; from then on every read fails, targets are left
// unchanged, and failed() tells the caller.
class TOOLBOX_API Unmarshaller {
 public:
  // The bytes are not copied: they must outlive the reader. `ownsCopy` is
  // accepted for callers' sake and has no effect.
  Unmarshaller(const char* bytes, size_t length, bool ownsCopy = false);

  Unmarshaller& operator>>(char& c);
  Unmarshaller& operator>>(bool& b);
  Unmarshaller& operator>>(int& v);
  Unmarshaller& operator>>(unsigned int& v);
  Unmarshaller& operator>>(int64_t& v);
  Unmarshaller& operator>>(OString& text);
  Unmarshaller& operator>>(std::string& text);
  // n char fields in a row into out; on failure out is left as it was.
  Unmarshaller& getChars(char* out, size_t n);

  bool failed() const { return _failed; }
  bool good() const { return !_failed; }
  void setFailed() { _failed = true; }
  // Bytes not yet read.
  size_t remaining() const { return _length - _pos; }
  size_t position() const { return _pos; }

 private:
  bool take(size_t n, const char** out);
  bool getBigEndian(int bytes, uint64_t* v);
  bool getText(std::string* out);

  const char* _bytes;
  size_t _length;
  size_t _pos;
  bool _failed;
};

}  // namespace toolbox

#endif
