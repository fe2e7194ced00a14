// One simulated device: its side of the link protocol (acknowledging, checking
// sequence numbers and multi-block headers, assembling messages, sending its
// own messages and waiting for the host's acknowledgements), its record of
// what it received, and the misbehaviour it was told to show.
//
// No I/O and no clock of its own: the port hands it bytes and the time, and
// takes the bytes it sends through the `send` hook. One thread at a time (the
// simulator's event loop).
#ifndef TVK_DEVSIM_SIMDEVICE_H
#define TVK_DEVSIM_SIMDEVICE_H

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "Framing.h"
#include "LinkSettings.h"

namespace devsim {

// A message received from the host, decoded.
struct ReceivedMessage {
  unsigned index = 0;       // 1, 2, ... in arrival order
  Bytes data;               // without the message prefix and suffix
  unsigned blocks = 0;
  uint64_t firstByteUs = 0; // arrival of its first byte, steady clock
  uint64_t lastByteUs = 0;  // arrival of its last byte
};

struct DeviceCounters {
  unsigned blocksGood = 0, blocksBad = 0, repeats = 0, seqErrors = 0, embhErrors = 0;
  unsigned acksSent = 0, naksSent = 0, acksWithheld = 0, strayBytes = 0, partialBlocks = 0;
  unsigned hostAcks = 0, hostNaks = 0, unexpectedControl = 0, enqAnswered = 0, resets = 0;
  unsigned messagesSent = 0, messagesFailed = 0, blocksSent = 0, retransmissions = 0;
};

class SimDevice {
 public:
  enum SendKind_t { kSendAck, kSendNak, kSendBlock, kSendRaw };
  struct Hooks {
    std::function<void(const Bytes&, SendKind_t)> send;  // bytes to the host
    std::function<void(const std::string&)> say;         // one line of the record
    std::function<void(const ReceivedMessage&)> message; // a decoded message
  };

  SimDevice(const std::string& name, const LinkSettings& settings, Hooks hooks);
  SimDevice(const SimDevice&) = delete;
  SimDevice& operator=(const SimDevice&) = delete;

  const std::string& name() const { return _name; }
  const LinkSettings& settings() const { return _s; }

  // Byte from the host; `nowUs` is its arrival. Returns what the reader made
  // of it; a kBlock stays in block() until the next call and is acted on only
  // through handleBlock (on a shared port only one device answers a block).
  HostBlockReader::Result_t parse(uint8_t b, uint64_t nowUs);
  const HostBlock& block() const { return _reader.block(); }
  bool inBlock() const { return _reader.inBlock(); }
  void handleBlock(const HostBlock& block, uint64_t nowUs);
  void handleControl(uint8_t b, uint64_t nowUs);
  void handleStray(uint8_t b);
  bool awaitingAck() const { return _awaitingAck; }

  // Time-outs: the host's acknowledgement, the end of a block by silence, an
  // abandoned partial block. nextDeadline is 0 when nothing is due.
  void tick(uint64_t nowUs);
  uint64_t nextDeadline() const;

  // What the device is told to do.
  void sendMessage(const Bytes& data, uint64_t nowUs);
  void sendRaw(const Bytes& data);
  void sendPartial(const Bytes& data);
  void sendEnq();
  void corruptNextChecksums(unsigned n) { _badChecksumNext += n; }
  void withholdNextAcks(unsigned n) { _withholdAckNext += n; }
  void nakNextBlocks(unsigned n) { _nakNext += n; }
  void setSilent(bool silent) { _silent = silent; }
  bool silent() const { return _silent; }
  void setBlockSize(size_t n) { _blockSize = n; }
  // Answers every message that begins with `prefix` with `reply`.
  void addReply(const Bytes& prefix, const Bytes& reply) { _replies.push_back(std::make_pair(prefix, reply)); }
  void clearReplies() { _replies.clear(); }
  // Power cycle or cable pulled: the link starts again from its first numbers.
  void resetLink(const char* why);

  const std::vector<ReceivedMessage>& messages() const { return _messages; }
  const DeviceCounters& counters() const { return _c; }
  bool idle() const { return !_awaitingAck && !_embhHold && _queue.empty(); }
  void clearRecord();

 private:
  struct OutBlock {
    Bytes bytes;
    bool needsEmbhAnswer = false;
    bool last = false;
  };
  void ack();
  void nak(const std::string& why);
  void transmitNext(uint64_t nowUs);
  void transmit(uint64_t nowUs);
  // The block at the front has gone through: the next one, or the wait for PMOK.
  void blockDone(uint64_t nowUs);
  void giveUp(const std::string& why);
  void checkEmbh(const HostBlock& block, bool* deliver);
  void deliver(const HostBlock& block, uint64_t nowUs);
  void say(const std::string& line) { if (_hooks.say) _hooks.say(line); }

  std::string _name;
  LinkSettings _s;
  Hooks _hooks;
  HostBlockReader _reader;
  DeviceFramer _framer;
  DeviceCounters _c;

  // Host blocks.
  uint8_t _expectSeq;
  bool _seqRestartAllowed = true;  // after start, reset, CAN, or retries exhausted
  unsigned _unanswered = 0;        // consecutive host transmissions not acknowledged
  Bytes _lastGood;
  uint64_t _lastByteUs = 0;
  uint64_t _blockStartUs = 0;
  Bytes _assembly;
  unsigned _assemblyBlocks = 0;
  uint64_t _assemblyFirstUs = 0;
  char _rxExpectBid = 'a';
  char _rxExpectMid = 0;  // 0: not synchronised yet
  char _rxLastBid = '?', _rxLastMid = '?';
  OptionalByte _lastAckNak;

  // Device blocks.
  std::deque<OutBlock> _queue;
  bool _awaitingAck = false;
  bool _embhHold = false;
  uint64_t _sentUs = 0;
  unsigned _transmissions = 0;
  size_t _blockSize = 0;

  // Misbehaviour.
  unsigned _badChecksumNext = 0, _withholdAckNext = 0, _nakNext = 0;
  bool _silent = false;
  std::vector<std::pair<Bytes, Bytes> > _replies;

  std::vector<ReceivedMessage> _messages;
};

}  // namespace devsim

#endif
