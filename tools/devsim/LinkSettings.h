// The link protocol of one simulated device, seen from the device's side of
// the line: what the host's blocks look like when they arrive, and how the
// device frames what it sends back. Built from the device's configuration
// record (FromConfiguration) or by hand in the tests.
//
// "host" fields describe the blocks the service sends (its outgoing start,
// end, header and trailers); "device" fields the blocks the device sends
// (the service's incoming ones). A disabled sequence is an empty list.
#ifndef TVK_DEVSIM_LINKSETTINGS_H
#define TVK_DEVSIM_LINKSETTINGS_H

#include <cstdint>
#include <string>
#include <vector>

namespace TVK {
class Device;
}

namespace devsim {

typedef std::vector<uint8_t> Bytes;

struct OptionalByte {
  bool on = false;
  uint8_t value = 0;
  bool is(uint8_t b) const { return on && b == value; }
};

struct LinkSettings {
  // Blocks from the host.
  Bytes hostStart;          // block start
  Bytes hostEnd;            // end of the last block
  Bytes hostHeader;         // after the start and the sequence number
  Bytes hostEndTrailer;     // before the end of a last block
  Bytes hostMiddleTrailer;  // before the end of a middle block
  Bytes hostMsgPrefix;      // around the whole message, inside the data
  Bytes hostMsgSuffix;
  // Blocks to the host.
  Bytes deviceStart;
  Bytes deviceEnd;
  Bytes deviceHeader;
  Bytes deviceTrailer;
  Bytes deviceMsgPrefix;
  Bytes deviceMsgSuffix;

  OptionalByte etb;         // end of a middle block
  OptionalByte dle;         // escape byte
  Bytes escapeList;         // bytes the configuration asks to escape
  OptionalByte middleFlag;  // marks a block that is not the last

  bool seqOn = false;
  uint8_t seqFirst = 0;
  uint8_t seqModulo = 0;  // how many numbers before it wraps (0: 256)

  bool lrc = false, drc = false, crc16 = false, xmodem = false;
  bool lrcSkipStart = false, lrcSkipDle = false, drcSkipStart = false, drcSkipDle = false, crcSkipDle = false;

  bool embh = false;

  OptionalByte ack, nak, enq, can;
  uint32_t maxRetries = 3;      // transmissions of one device block before it gives up
  uint32_t ackTimeoutMs = 1000; // how long the device waits for the host's ACK
  uint64_t silenceMs = 0;       // end of a host block by silence (no block end configured)

  // Line speed and bits per character (start + data + parity + stop), for pacing.
  uint32_t baud = 9600;
  uint32_t bitsPerChar = 10;

  // Whether the byte is sent escaped inside data (the device escapes what the
  // host would otherwise read as a frame byte).
  bool mustEscape(uint8_t b) const;
  // Number of checksum bytes at the end of a block.
  size_t checksumLength() const { return (lrc ? 1 : 0) + (drc ? 1 : 0) + (crc16 ? 2 : 0) + (xmodem ? 2 : 0); }
  // The next sequence number after `n`.
  uint8_t nextSeq(uint8_t n) const;
};

// The device's protocol as its configuration record describes it. False with
// a reason when the device has no serial port.
bool FromConfiguration(const TVK::Device& device, LinkSettings* settings, std::string* error);

}  // namespace devsim

#endif
