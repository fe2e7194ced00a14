// The device's half of the framed link: block checks, the blocks it sends,
// and the reading of the blocks it receives. Written from the block layout
// alone (start, sequence number, header, stuffed data, middle flag, EMBH
// pair, trailer, end, checksums), independently of the service's driver, so
// that a fault on one side shows as a disagreement on the line.
#ifndef TVK_DEVSIM_FRAMING_H
#define TVK_DEVSIM_FRAMING_H

#include <cstdint>
#include <string>
#include <vector>

#include "LinkSettings.h"

namespace devsim {

struct Checks {
  uint8_t lrc = 0;
  uint8_t drc = 0;
  uint16_t crc16 = 0;   // CRC-16/ARC
  uint16_t xmodem = 0;  // CRC-16/XMODEM
};

// The bitwise definitions of the two CRCs (no tables), over plain bytes.
uint16_t Crc16Arc(const uint8_t* data, size_t n);
uint16_t Crc16Xmodem(const uint8_t* data, size_t n);

// The checks of a block (everything before its checksum bytes). `start` is
// the block start of that direction: when the block begins with it, the
// skip-start options leave it out of the LRC and DRC, and XMODEM never covers
// it. The skip-DLE options leave out an escaping DLE, not the byte it escapes.
Checks ComputeChecks(const LinkSettings& s, const uint8_t* block, size_t n, const Bytes& start);
// The checksum bytes of the block in line order (LRC, DRC, CRC16 high byte
// first, XMODEM high byte first).
Bytes ChecksumBytes(const LinkSettings& s, const Checks& c);

// The multi-block header letters of one side. Letters run 'a'..'y'; 'z' as a
// block letter marks the first (or only) block, as a message letter a block
// that is not the last.
struct EmbhLetters {
  char nextBid = 'a';
  char nextMid = 'a';
  static char Next(char c) { return static_cast<char>('a' + ((c - 0x60) % 25)); }
};

enum BlockKind_t { kSingleBlock, kFirstBlock, kMiddleBlock, kLastBlock };

// Frames what the device sends. Keeps the sequence number and the EMBH
// letters between messages.
class DeviceFramer {
 public:
  explicit DeviceFramer(const LinkSettings& s) : _s(s), _seq(s.seqFirst) {}

  // The blocks of one message, each at most `blockData` data bytes (0: one block).
  std::vector<Bytes> frameMessage(const Bytes& message, size_t blockData);
  // An EMBH acknowledgement ("PMOK") or refusal ("BOMB"); `answersFirst` when
  // it answers the first block of a message.
  Bytes frameEmbhAnswer(bool ok, bool answersFirst);
  void reset() {
    _seq = _s.seqFirst;
    _embh = EmbhLetters();
  }

 private:
  Bytes frameBlock(const Bytes& data, BlockKind_t kind, const char* embhText);
  const LinkSettings& _s;
  uint8_t _seq;
  EmbhLetters _embh;
};

// A complete block from the host, as it was read and checked.
struct HostBlock {
  Bytes raw;            // every byte from the start to the last checksum byte
  bool ok = false;      // framing and checksum right
  std::string problem;  // why not, when !ok
  bool hasSeq = false;
  uint8_t seq = 0;
  bool middle = false;  // not the last block of its message
  bool hasEmbh = false;
  char bid = 0, mid = 0;
  Bytes data;           // the payload, unstuffed
};

// Reads the host's bytes one at a time. A byte is either a control byte
// seen between blocks, a stray byte, or part of a block; a block ends at its
// end sequence (or ETB) and checksum bytes, or, when no block end is
// configured, by silence (endBySilence).
class HostBlockReader {
 public:
  enum Result_t { kNothing, kControl, kStray, kBlock };
  explicit HostBlockReader(const LinkSettings& s) : _s(s) {}

  Result_t feed(uint8_t b);
  // The block that kBlock announced.
  const HostBlock& block() const { return _block; }
  bool inBlock() const { return _state != kIdle; }
  // Ends a block that has no configured end (after the silence); kBlock or kNothing.
  Result_t endBySilence();
  // Drops a block in progress (a partial block); its bytes, for the record.
  Bytes abandon();

  // Checks a complete block and reads its parts.
  static HostBlock Check(const LinkSettings& s, const Bytes& raw, bool endedByEtb);

 private:
  enum State_t { kIdle, kStart, kData, kChecksum };
  Result_t finish(bool byEtb);
  const LinkSettings& _s;
  State_t _state = kIdle;
  Bytes _raw;
  size_t _startMatched = 0;
  size_t _endMatched = 0;
  bool _escape = false;
  bool _byEtb = false;
  size_t _checksumLeft = 0;
  HostBlock _block;
};

// Removes DLE stuffing: a DLE makes the next byte literal.
Bytes Unstuff(const LinkSettings& s, const uint8_t* data, size_t n, bool* danglingDle);

// "41 42 03": bytes in hex; "\"AB\\x03\"": printable text with escapes.
std::string Hex(const Bytes& b);
std::string Printable(const Bytes& b);

}  // namespace devsim

#endif
