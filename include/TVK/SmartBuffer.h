// An owned byte buffer. Ownership moves on construction and assignment from
// another buffer; duplicates are made explicitly with copy(). Sensitive bytes
// are wiped on release and masked when printed.
#ifndef TVK_SMARTBUFFER_H
#define TVK_SMARTBUFFER_H

#include <ostream>
#include <string>

#include "TVK/Export.h"
#include "toolbox/Marshaller.h"
#include "toolbox/OString.h"

namespace tracer {
class TraceMsg;
}

namespace TVK {

class TVK_CONF_API SmartBuffer {
 public:
  SmartBuffer();
  explicit SmartBuffer(unsigned long n);
  SmartBuffer(char* data, unsigned long length);
  SmartBuffer(char* data, unsigned long length, unsigned long size);
  SmartBuffer(const char* text);
  SmartBuffer(const toolbox::OString& text);
  SmartBuffer(const std::string& text);
  SmartBuffer(SmartBuffer& other);
  SmartBuffer& operator=(SmartBuffer& other);
  // Rvalue forms so functions can return buffers by value; they transfer too.
  SmartBuffer(SmartBuffer&& other) : SmartBuffer(static_cast<SmartBuffer&>(other)) {}
  SmartBuffer& operator=(SmartBuffer&& other) { return *this = static_cast<SmartBuffer&>(other); }
  virtual ~SmartBuffer();

  bool allocate(unsigned long n);
  void copy(const char* src, unsigned long n);
  void copy(const char* src, unsigned long n, unsigned long length);
  bool free();

  char* getData() const { return _data; }
  unsigned long getLength() const { return _length; }
  unsigned long getSize() const { return _size; }
  void setLength(unsigned long n) { _length = static_cast<uint32_t>(n <= _size ? n : _size); }
  bool isSensitiveData() const { return _sensitive; }
  void setSensitiveData(bool sensitive) { _sensitive = sensitive; }

 private:
  void set(char* data, unsigned long length, unsigned long size, bool sensitive);

  char* _data;
  uint32_t _length;
  uint32_t _size;
  bool _sensitive;
};

TVK_CONF_API toolbox::Marshaller& operator<<(toolbox::Marshaller& m, const SmartBuffer& b);
TVK_CONF_API toolbox::Unmarshaller& operator>>(toolbox::Unmarshaller& u, SmartBuffer& b);
TVK_CONF_API std::ostream& operator<<(std::ostream& os, const SmartBuffer& b);
// The same text in a log line; a large buffer is shared with the log writer
// and escaped there, off the thread that logs it.
TVK_CONF_API tracer::TraceMsg& operator<<(tracer::TraceMsg& m, const SmartBuffer& b);

// Prints bytes for the log: 0x20..0x7E as themselves, others as \x{HH}.
TVK_CONF_API std::string EscapeBytes(const char* data, size_t n);
// The same, appended to `out`.
TVK_CONF_API void AppendEscapedBytes(std::string& out, const char* data, size_t n);

}  // namespace TVK

#endif
