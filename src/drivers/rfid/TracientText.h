// Text helpers of the RFID driver: the SDK's wide strings, read only within
// their buffers, and byte dumps for the log.
#ifndef TVK_DRIVERS_RFID_TRACIENTTEXT_H
#define TVK_DRIVERS_RFID_TRACIENTTEXT_H

#include <cstddef>
#include <string>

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

}  // namespace TVK

#endif
