/*
 * Converts between wide and byte strings, formats bytes for the log and makes zero-filled buffers,
 * keeping nothing between calls.
 */
#include "TracientText.h"

#include <cstring>

namespace TVK {

bool TerminatedWide(const wchar_t* text, size_t capacity, std::wstring* out) {
  for (size_t i = 0; i < capacity; ++i) {
    if (text[i] == L'\0') {
      out->assign(text, i);
      return true;
    }
  }
  // *out is left unchanged in this case.
  return false;
}

std::string Narrow(const std::wstring& text) {
  std::string out;
  out.reserve(text.size());
  // Characters above 0xFF lose their high bits: 0x0141 becomes 0x41, "A".
  for (wchar_t c : text) out += static_cast<char>(static_cast<unsigned long>(c) & 0xFF);
  return out;
}

std::wstring Widen(const std::string& text) {
  std::wstring out;
  out.reserve(text.size());
  // Going through unsigned char prevents sign extension: byte 0xE9 becomes 0x00E9.
  for (char c : text) out += static_cast<wchar_t>(static_cast<unsigned char>(c));
  return out;
}

std::string HexDump(const void* data, size_t size) {
  static const char kHex[] = "0123456789ABCDEF";
  const unsigned char* p = static_cast<const unsigned char*>(data);
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    if (i > 0) out += ' ';
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 0x0F];
  }
  return out;
}

SmartBuffer ZeroedBuffer(unsigned long n) {
  SmartBuffer b;
  if (n == 0) return b;
  b.allocate(n);
  if (b.getData() != nullptr) std::memset(b.getData(), 0, n);
  return b;
}

}  // namespace TVK
