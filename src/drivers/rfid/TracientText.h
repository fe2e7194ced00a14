// Helpers of the RFID driver: the SDK's wide strings, read only within their
// buffers, byte dumps for the log, and buffers handed to the SDK.
#ifndef TVK_DRIVERS_RFID_TRACIENTTEXT_H
#define TVK_DRIVERS_RFID_TRACIENTTEXT_H

#include <cstddef>
#include <string>

#include "TVK/SmartBuffer.h"

namespace TVK {

// The characters before the first terminator among the `capacity` of
// `text`; false when there is none (the SDK overran its buffer).
bool TerminatedWide(const wchar_t* text, size_t capacity, std::wstring* out);
// Each wide character keeps its low 8 bits.
std::string Narrow(const std::wstring& text);
// Each byte becomes one wide character.
std::wstring Widen(const std::string& text);
// "20 00 00 00 01 ..." : the bytes in upper-case hexadecimal.
std::string HexDump(const void* data, size_t size);
// n zero bytes (length 0, size n): what the SDK leaves unwritten is never
// what the heap held before.
SmartBuffer ZeroedBuffer(unsigned long n);

}  // namespace TVK

#endif
