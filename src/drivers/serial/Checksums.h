// The block checksums of the serial link protocols: LRC, DRC, CRC-16/ARC and
// CRC-16/XMODEM, computed in one pass over a block, with the options that leave
// out the start sequence and stuffing DLE bytes. Both directions use it.
#ifndef TVK_CHECKSUMS_H
#define TVK_CHECKSUMS_H

#include <cstddef>
#include <cstdint>

#include "TVK/Export.h"

namespace TVK {

struct ChecksumOptions {
  bool lrcSkipStx = false;
  bool lrcSkipDle = false;
  bool drcSkipStx = false;
  bool drcSkipDle = false;
  bool crc16SkipDle = false;
  uint8_t dle = 0;
};

// The start sequence the checksums may leave out; it counts only when the
// data begins with it (an enabled empty sequence always matches).
struct ChecksumSkipList {
  bool enabled = false;
  const uint8_t* bytes = nullptr;
  size_t count = 0;
};

struct ChecksumResult {
  uint8_t lrc = 0;
  uint8_t drc = 0;
  uint16_t crc16 = 0;   // CRC-16/ARC: reflected 0xA001, init 0, no final XOR
  uint16_t xmodem = 0;  // CRC-16/XMODEM: 0x1021, init 0, no final XOR
};

// LRC and CRC-16/ARC always cover the start sequence unless told otherwise;
// XMODEM never does when it is present. A skip-DLE option leaves out only a
// stuffing DLE (one that does not follow an unpaired DLE), never the byte it
// protects.
TVK_DRIVERS_API ChecksumResult ComputeCheckSums(const uint8_t* data, size_t n, const ChecksumOptions& options,
                                const ChecksumSkipList& skip);

// Plain CRCs of a buffer, for check values.
TVK_DRIVERS_API uint16_t Crc16Arc(const uint8_t* data, size_t n);
TVK_DRIVERS_API uint16_t Crc16Xmodem(const uint8_t* data, size_t n);

}  // namespace TVK

#endif
