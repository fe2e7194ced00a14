/*
 * Computes four checksums of a block in a single loop, stepping the two CRCs through lookup tables
 * built on first use. The start sequence is matched first, because it decides which bytes the loop
 * leaves out of each sum.
 */
#include "Checksums.h"

namespace TVK {

namespace {

struct CrcTables {
  uint16_t arc[256];
  uint16_t xmodem[256];
  CrcTables() {
    for (unsigned i = 0; i < 256; ++i) {
      uint16_t c = static_cast<uint16_t>(i);
      for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : static_cast<uint16_t>(c >> 1);
      arc[i] = c;
      // XMODEM works from the top bit, so the index starts in the high byte: entry 1 shifts up to
      // 0x8000 and ends as 0x1021.
      uint16_t x = static_cast<uint16_t>(i << 8);
      for (int k = 0; k < 8; ++k)
        x = (x & 0x8000) ? static_cast<uint16_t>((x << 1) ^ 0x1021) : static_cast<uint16_t>(x << 1);
      xmodem[i] = x;
    }
  }
};

const CrcTables& Tables() {
  static const CrcTables tables;
  return tables;
}

inline uint16_t ArcStep(uint16_t crc, uint8_t b) {
  return static_cast<uint16_t>((crc >> 8) ^ Tables().arc[(crc ^ b) & 0xFF]);
}

inline uint16_t XmodemStep(uint16_t x, uint8_t b) {
  return static_cast<uint16_t>(((x << 8) & 0xFFFF) ^ Tables().xmodem[((x >> 8) ^ b) & 0xFF]);
}

inline uint8_t DrcStep(uint8_t drc, uint8_t b) {
  // Rotates right by one bit, the low bit returning at the top: 0x01 becomes 0x80.
  const uint8_t rotated = static_cast<uint8_t>(((drc >> 1) | (drc << 7)) & 0xFF);
  return static_cast<uint8_t>(rotated ^ b);
}

}  // namespace

ChecksumResult ComputeCheckSums(const uint8_t* data, size_t n, const ChecksumOptions& o,
                                const ChecksumSkipList& skipList) {
  ChecksumResult r;
  // A sequence longer than the block cannot match, which also keeps the comparison inside the
  // data.
  bool skip = skipList.enabled && skipList.count <= n;
  for (size_t i = 0; skip && i < skipList.count; ++i) skip = data[i] == skipList.bytes[i];
  const size_t skipCount = skip ? skipList.count : 0;

  if (skip) {
    for (size_t i = 0; i < skipCount; ++i) {
      // The main loop leaves start bytes out of LRC and DRC, so they are added here, stuffing DLEs
      // included, unless the options skip them.
      if (!o.lrcSkipStx) r.lrc = static_cast<uint8_t>(r.lrc ^ data[i]);
      if (!o.drcSkipStx) r.drc = DrcStep(r.drc, data[i]);
    }
  }

  bool escaped = false;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = data[i];
    // In a run of three DLEs the first and third are stuffing, the second is data.
    const bool stuffing = b == o.dle && !escaped;
    const bool inSkip = i < skipCount;
    // This option governs both CRCs, XMODEM as well as ARC.
    if (!(stuffing && o.crc16SkipDle)) {
      r.crc16 = ArcStep(r.crc16, b);
      if (!inSkip) r.xmodem = XmodemStep(r.xmodem, b);
    }
    if (!(stuffing && o.lrcSkipDle) && !inSkip) r.lrc = static_cast<uint8_t>(r.lrc ^ b);
    if (!(stuffing && o.drcSkipDle) && !inSkip) r.drc = DrcStep(r.drc, b);
    escaped = stuffing;
  }
  return r;
}

uint16_t Crc16Arc(const uint8_t* data, size_t n) {
  uint16_t crc = 0;
  for (size_t i = 0; i < n; ++i) crc = ArcStep(crc, data[i]);
  return crc;
}

uint16_t Crc16Xmodem(const uint8_t* data, size_t n) {
  uint16_t x = 0;
  for (size_t i = 0; i < n; ++i) x = XmodemStep(x, data[i]);
  return x;
}

}  // namespace TVK
