/*
 * Turns a message into one contiguous frame and gives the reading side two steps to undo that: a
 * check for each header byte as it comes in, and the length once all eight are there. The
 * functions keep no state, so the caller tracks its own position in the stream.
 */
#include "rivo/RIVO_ERPLv2.h"

#include <limits>

const unsigned char RIVO_ERPLv2::kMarker;
const unsigned char RIVO_ERPLv2::kVersion;
const size_t RIVO_ERPLv2::kHeaderSize;
const size_t RIVO_ERPLv2::kMaxMessageSize;

void RIVO_ERPLv2::EncodeHeader(size_t length, unsigned char header[kHeaderSize]) {
  uint32_t n = length > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                              : static_cast<uint32_t>(length);
  header[0] = kMarker;
  header[1] = kVersion;
  header[2] = 0;
  header[3] = 0;
  // The high byte goes first: a length of 409600 is 0x00064000 and is written as 00 06 40 00.
  header[4] = static_cast<unsigned char>(n >> 24);
  header[5] = static_cast<unsigned char>(n >> 16);
  header[6] = static_cast<unsigned char>(n >> 8);
  header[7] = static_cast<unsigned char>(n);
}

std::string RIVO_ERPLv2::EncodeFrame(const char* data, size_t length) {
  unsigned char header[kHeaderSize];
  EncodeHeader(length, header);
  std::string frame;
  frame.reserve(kHeaderSize + length);
  frame.append(reinterpret_cast<const char*>(header), kHeaderSize);
  // With length 0 the data pointer is not touched, so it may be null for an empty message.
  if (length > 0) frame.append(data, length);
  return frame;
}

RIVOErr_t RIVO_ERPLv2::CheckHeaderByte(size_t index, unsigned char byte) {
  switch (index) {
    case 0:
      return byte == kMarker ? kRIVO_Ok : kRIVO_ErrBadFrameHeader;
    case 1:
      return byte == kVersion ? kRIVO_Ok : kRIVO_ErrBadFrameHeader;
    case 2:
    case 3:
      return byte == 0 ? kRIVO_Ok : kRIVO_ErrBadFrameHeader;
    default:
      return kRIVO_Ok;
  }
}

uint32_t RIVO_ERPLv2::DecodeLength(const unsigned char header[kHeaderSize]) {
  // Each byte is widened to unsigned before the shift; as a plain int, a top byte of 0x80 or more
  // would be shifted into the sign bit.
  return (uint32_t(header[4]) << 24) | (uint32_t(header[5]) << 16) | (uint32_t(header[6]) << 8) |
         uint32_t(header[7]);
}
