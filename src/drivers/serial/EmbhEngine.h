// The multi-block header engine: the two letters (block letter, message
// letter) that number the blocks of multi-block messages in both directions,
// and the acknowledgement ("PMOK") or refusal ("BOMB") owed to the device.
// Letters run 'a'..'y'; 'z' marks a first block (as block letter) or a block
// that is not the last (as message letter); '?' means nothing yet.
// Owned by its driver and used only under the driver's lock.
#ifndef TVK_EMBHENGINE_H
#define TVK_EMBHENGINE_H

namespace TVK {

class EmbhEngine {
 public:
  // What to do with a received block.
  enum EmbhAction_t {
    kEmbhSingleBlock = 0,    // a single-block message: deliver
    kEmbhNextBlock = 1,      // the next block of the message: assemble
    kEmbhNewMultiBlock = 2,  // a first block: drop what is assembled, assemble
    kEmbhAckNak = 3,         // the device's acknowledgement: drop
    kEmbhWrongMessage = 4,   // out of sequence or a duplicate: drop
    kEmbhWrongBlock = 5      // a block letter out of sequence: drop, refuse
  };

  explicit EmbhEngine(bool synchMode);

  // Back to the initial letters (after a power-off of the device).
  void reset();

  // The pair of an outgoing data block, block letter first; advances.
  void middleBlockPair(char pair[2]);
  void lastBlockPair(char pair[2]);
  // An acknowledgement block is owed; isAck tells PMOK from BOMB.
  bool hasAckToSend() const { return _sendAck || _sendNak; }
  bool isAck() const { return _sendAck; }
  // The pair of the acknowledgement block; clears what was owed.
  void ackPair(char pair[2]);

  // The outgoing letters, saved when a block is framed so that a block
  // framed again after its retries were used up gets the same pair.
  struct Outgoing {
    char nextOutMid, nextOutBid, outBid, outMid;
  };
  Outgoing outgoing() const { return Outgoing{_nextOutMid, _nextOutBid, _outBid, _outMid}; }
  void restore(const Outgoing& o) {
    _nextOutMid = o.nextOutMid;
    _nextOutBid = o.nextOutBid;
    _outBid = o.outBid;
    _outMid = o.outMid;
  }

  // Judges a received pair (see EmbhAction_t) and records what it owes.
  EmbhAction_t check(char blockLetter, char messageLetter, bool isAckNak);

  char lastInBid() const { return _lastInBid; }
  char lastInMid() const { return _lastInMid; }

  static char Next(char letter);

 private:
  char _nextOutMid;
  char _nextOutBid;
  char _expectedInMid;
  char _expectedInBid;
  char _outBid;
  char _outMid;
  char _lastInBid;
  char _lastInMid;
  bool _sendAck;
  bool _sendNak;
  bool _synchMode;
  bool _synchronized;
};

}  // namespace TVK

#endif
