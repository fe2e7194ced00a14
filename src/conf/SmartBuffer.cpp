#include "TVK/SmartBuffer.h"

#include "tracer/Trace.h"

#include <cstring>
#include <new>

#include "TVK/Log.h"

namespace TVK {

SmartBuffer::SmartBuffer() : _data(nullptr), _length(0), _size(0), _sensitive(false) {}

SmartBuffer::SmartBuffer(unsigned long n) : SmartBuffer() { allocate(n); }

SmartBuffer::SmartBuffer(char* data, unsigned long length) : SmartBuffer() {
  set(data, length, length, false);
}

SmartBuffer::SmartBuffer(char* data, unsigned long length, unsigned long size) : SmartBuffer() {
  set(data, length, size, false);
}

SmartBuffer::SmartBuffer(const char* text) : SmartBuffer() { copy(text, text ? std::strlen(text) : 0); }

SmartBuffer::SmartBuffer(const toolbox::OString& text) : SmartBuffer() { copy(text.c_str(), text.getSize()); }

SmartBuffer::SmartBuffer(const std::string& text) : SmartBuffer() { copy(text.data(), text.size()); }

SmartBuffer::SmartBuffer(SmartBuffer& other) : SmartBuffer() {
  set(other._data, other._length, other._size, other._sensitive);
  other.set(nullptr, 0, 0, false);
}

SmartBuffer& SmartBuffer::operator=(SmartBuffer& other) {
  if (this == &other) return *this;
  free();
  set(other._data, other._length, other._size, other._sensitive);
  other.set(nullptr, 0, 0, false);
  return *this;
}

SmartBuffer::~SmartBuffer() { free(); }

void SmartBuffer::set(char* data, unsigned long length, unsigned long size, bool sensitive) {
  _data = data;
  _length = static_cast<uint32_t>(length);
  _size = static_cast<uint32_t>(size);
  _sensitive = sensitive;
}

bool SmartBuffer::free() {
  if (_data == nullptr) return false;
  if (_sensitive) {
    // volatile keeps the wipe from being optimised away before delete.
    volatile char* p = _data;
    for (uint32_t i = 0; i < _length; ++i) p[i] = 0;
  }
  delete[] _data;
  set(nullptr, 0, 0, false);
  return true;
}

bool SmartBuffer::allocate(unsigned long n) {
  free();
  if (n == 0) {
    TVK_WARNING("Bad buffer size: requested to allocate zero bytes.");
    return true;
  }
  if (n > 0xFFFFFFFFul) return false;
  char* p = new (std::nothrow) char[n];
  if (p == nullptr) return false;
  set(p, 0, n, false);
  return true;
}

void SmartBuffer::copy(const char* src, unsigned long n) { copy(src, n, n); }

void SmartBuffer::copy(const char* src, unsigned long n, unsigned long length) {
  // The new array is filled before the old one is released, so a source that
  // lies inside this buffer's own bytes is still readable while it is copied.
  char* p = length < 0xFFFFFFFFul ? new (std::nothrow) char[length + 1] : nullptr;
  if (p == nullptr) {
    free();
    TVK_ERROR(kTVKErrors_Generic, "Cannot allocate " << (length + 1) << " bytes of memory.");
    return;
  }
  if (n > length) n = length;
  if (n > 0 && src != nullptr) std::memcpy(p, src, n);
  p[length] = '\0';
  free();
  set(p, length, length + 1, false);
}

toolbox::Marshaller& operator<<(toolbox::Marshaller& m, const SmartBuffer& b) {
  m << static_cast<unsigned int>(b.getLength());
  if (b.getLength() > 0) m.putChars(b.getData(), b.getLength());
  return m;
}

toolbox::Unmarshaller& operator>>(toolbox::Unmarshaller& u, SmartBuffer& b) {
  unsigned int length = 0;
  u >> length;
  if (u.failed()) return u;
  if (length == 0) {
    TVK_ERROR(kTVKErrors_MarshallingLayer, "Bad smart buffer length " << length);
    return u;
  }
  // Each byte travels as a two-byte char field: a length that the remaining
  // input cannot hold fails here, before anything is allocated.
  if (u.remaining() / 2 < length) {
    u.setFailed();
    return u;
  }
  if (length == 0xFFFFFFFFu || !b.allocate(static_cast<unsigned long>(length) + 1) || b.getData() == nullptr) {
    b.free();
    TVK_ERROR(kTVKErrors_Generic, "Cannot allocate " << (static_cast<unsigned long>(length) + 1)
                                                      << " bytes of memory.");
    return u;
  }
  char* d = b.getData();
  u.getChars(d, length);
  if (u.failed()) {
    // A malformed byte field: hand back no half-read, uninitialised bytes.
    b.free();
    return u;
  }
  d[length] = '\0';
  b.setLength(length);
  return u;
}

namespace {

// Each byte's printed form, padded to 6 bytes, and its length: the dump of a
// document is then one table copy per byte, with no branch to mispredict on
// binary data.
struct EscapeTable {
  char form[256][6];
  unsigned char length[256];
  EscapeTable() {
    static const char kHex[] = "0123456789ABCDEF";
    for (int c = 0; c < 256; ++c) {
      if (c >= 0x20 && c <= 0x7E) {
        form[c][0] = static_cast<char>(c);
        length[c] = 1;
      } else {
        form[c][0] = '\\';
        form[c][1] = 'x';
        form[c][2] = '{';
        form[c][3] = kHex[c >> 4];
        form[c][4] = kHex[c & 0xF];
        form[c][5] = '}';
        length[c] = 6;
      }
    }
  }
};

const EscapeTable& Escapes() {
  static const EscapeTable table;
  return table;
}

}  // namespace

void AppendEscapedBytes(std::string& out, const char* data, size_t n) {
  const EscapeTable& t = Escapes();
  size_t size = 0;
  for (size_t i = 0; i < n; ++i) size += t.length[static_cast<unsigned char>(data[i])];
  const size_t start = out.size();
  // Six bytes of room past the end: every byte's form is copied whole.
  out.resize(start + size + 6);
  char* o = &out[start];
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    std::memcpy(o, t.form[c], 6);
    o += t.length[c];
  }
  out.resize(start + size);
}

std::string EscapeBytes(const char* data, size_t n) {
  std::string out;
  AppendEscapedBytes(out, data, n);
  return out;
}

std::ostream& operator<<(std::ostream& os, const SmartBuffer& b) {
  if (b.isSensitiveData()) return os << std::string(b.getLength(), '?');
  if (b.getData() == nullptr || b.getLength() == 0) return os;
  return os << EscapeBytes(b.getData(), b.getLength());
}

namespace {

// Below this a dump is made at once: sharing costs an allocation as well.
const size_t kDeferredDumpBytes = 256;

class DeferredDump : public tracer::DeferredText {
 public:
  DeferredDump(const char* data, size_t n) : _bytes(data, n) {}
  void appendTo(std::string& out) const override { AppendEscapedBytes(out, _bytes.data(), _bytes.size()); }

 private:
  std::string _bytes;
};

class DeferredMask : public tracer::DeferredText {
 public:
  explicit DeferredMask(size_t n) : _n(n) {}
  void appendTo(std::string& out) const override { out.append(_n, '?'); }

 private:
  size_t _n;
};

}  // namespace

tracer::TraceMsg& operator<<(tracer::TraceMsg& m, const SmartBuffer& b) {
  const size_t n = b.getLength();
  if (b.isSensitiveData()) {
    // Only the length leaves the buffer: sensitive bytes are never copied for the log.
    if (n < kDeferredDumpBytes) return m << std::string(n, '?');
    return m << std::shared_ptr<const tracer::DeferredText>(std::make_shared<DeferredMask>(n));
  }
  if (b.getData() == nullptr || n == 0) return m;
  if (n < kDeferredDumpBytes) return m << EscapeBytes(b.getData(), n);
  return m << std::shared_ptr<const tracer::DeferredText>(std::make_shared<DeferredDump>(b.getData(), n));
}

}  // namespace TVK
