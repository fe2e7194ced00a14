// ERPL v2: the framing of whole messages on a byte stream.
//
// Each message travels as one frame: an 8-byte header, then the content.
//   offset 0  marker   0xEB
//   offset 1  version  0x02
//   offset 2  reserved 0x00 0x00 (any other value is refused)
//   offset 4  content length, unsigned 32-bit, big-endian
//   offset 8  content (length bytes)
// A reader refuses a wrong marker, version or reserved byte as soon as that
// byte arrives, and a length above its maximum as soon as the header is
// complete, before it holds any content. Content may be empty.
#ifndef RIVO_ERPLV2_H
#define RIVO_ERPLV2_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "rivo/RIVO_Types.h"

class RIVO_ERPLv2 {
 public:
  static const unsigned char kMarker = 0xEB;
  static const unsigned char kVersion = 0x02;
  static const size_t kHeaderSize = 8;
  // The largest content a message may have unless a connection is set up with
  // another bound.
  static const size_t kMaxMessageSize = 409600;

  // Writes the header of a frame carrying `length` content bytes.
  static void EncodeHeader(size_t length, unsigned char header[kHeaderSize]);
  // The whole frame (header and content) for one message.
  static std::string EncodeFrame(const char* data, size_t length);
  // Checks header byte `index` (0..7) given the bytes before it; returns
  // kRIVO_Ok or kRIVO_ErrBadFrameHeader. The length bytes are always accepted
  // here: their bound is checked on the whole header.
  static RIVOErr_t CheckHeaderByte(size_t index, unsigned char byte);
  // The content length of a complete, checked header.
  static uint32_t DecodeLength(const unsigned char header[kHeaderSize]);
};

#endif
