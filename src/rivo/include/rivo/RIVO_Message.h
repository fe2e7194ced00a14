#ifndef RIVO_MESSAGE_H
#define RIVO_MESSAGE_H

#include <string>
#include <utility>

// The content of one framed message: a byte container.
class RIVO_Message {
 public:
  RIVO_Message() {}
  RIVO_Message(const char* data, unsigned long size) { setData(data, size); }
  explicit RIVO_Message(std::string bytes) : _bytes(std::move(bytes)) {}

  void setData(const char* data, unsigned long size) {
    if (data == nullptr || size == 0) {
      _bytes.clear();
    } else {
      _bytes.assign(data, size);
    }
  }
  const char* data() const { return _bytes.data(); }
  unsigned long size() const { return static_cast<unsigned long>(_bytes.size()); }
  void reset() { _bytes.clear(); }

  // The bytes themselves, to move them in and out without a copy.
  std::string& bytes() { return _bytes; }
  const std::string& bytes() const { return _bytes; }

 private:
  std::string _bytes;
};

#endif
