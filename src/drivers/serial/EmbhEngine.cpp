/*
 * Numbers outgoing blocks and checks the numbering of incoming ones, keeping separate letters for
 * each direction. Accepted input steers the other side: check() sets which answer is owed, and
 * ackPair() builds that answer's pair from the last accepted one and clears the debt, so isAck()
 * must be read first.
 */
#include "EmbhEngine.h"

#include "TVK/Log.h"

namespace TVK {

EmbhEngine::EmbhEngine(bool synchMode) : _synchMode(synchMode) { reset(); }

void EmbhEngine::reset() {
  _nextOutMid = 'a';
  _nextOutBid = 'a';
  _expectedInMid = 'a';
  _expectedInBid = 'a';
  _outBid = '?';
  _outMid = '?';
  _lastInBid = '?';
  _lastInMid = '?';
  _sendAck = false;
  _sendNak = false;
  _synchronized = !_synchMode;
}

char EmbhEngine::Next(char letter) {
  // 'a' gives 'b' and 'y' wraps to 'a', so 'z' never comes out as a counted letter.
  return static_cast<char>('a' + ((static_cast<unsigned char>(letter) - 0x60) % 25));
}

void EmbhEngine::middleBlockPair(char pair[2]) {
  if (_outMid == 'z') {
    // A further middle block of the message being sent.
    pair[0] = _nextOutBid;
    pair[1] = 'z';
    _nextOutBid = Next(_nextOutBid);
  } else {
    pair[0] = 'z';
    pair[1] = 'z';
    _nextOutBid = 'a';
  }
  _outBid = pair[0];
  _outMid = pair[1];
}

void EmbhEngine::lastBlockPair(char pair[2]) {
  // An _outMid of 'z' means a message is under way: three blocks go out as zz, az, then b with the
  // message letter.
  pair[0] = _outMid == 'z' ? _nextOutBid : 'z';
  pair[1] = _nextOutMid;
  _nextOutMid = Next(_nextOutMid);
  _outBid = pair[0];
  _outMid = pair[1];
}

void EmbhEngine::ackPair(char pair[2]) {
  if (_lastInBid == 'z' && _lastInMid == 'z') {
    pair[0] = 'z';
    pair[1] = 'z';
  } else {
    // An acknowledgement is a message of its own: it takes the next message
    // letter, so the device's count of ours stays in step.
    pair[0] = 'z';
    pair[1] = _nextOutMid;
    _nextOutMid = Next(_nextOutMid);
  }
  _sendAck = false;
  _sendNak = false;
}

EmbhEngine::EmbhAction_t EmbhEngine::check(char b, char m, bool isAckNak) {
  int result;
  if (b < 'a' || b > 'z' || m < 'a' || m > 'z' || (b == _lastInBid && m == _lastInMid)) {
    result = kEmbhWrongMessage;
  } else if (b == 'z' && m == 'z') {
    _expectedInBid = 'a';
    // A last accepted message letter of 'z' means the previous message never got its final block.
    result = _lastInMid == 'z' ? kEmbhNewMultiBlock : kEmbhNextBlock;
  } else if (m == 'z') {
    if (b != _expectedInBid) {
      result = kEmbhWrongBlock;
    } else {
      _expectedInBid = Next(b);
      result = kEmbhNextBlock;
    }
  } else if (b == 'z') {
    if (!_synchronized) {
      // In synch mode the first single block is accepted with any message letter, and counting
      // continues from it.
      _synchronized = true;
      result = kEmbhSingleBlock;
    } else {
      result = m == _expectedInMid ? kEmbhSingleBlock : kEmbhWrongMessage;
    }
  } else if (_synchronized) {
    result = m != _expectedInMid ? kEmbhWrongMessage : (b != _expectedInBid ? kEmbhWrongBlock : kEmbhNextBlock);
  } else if (b != _expectedInBid) {
    result = kEmbhWrongBlock;
  } else {
    result = kEmbhNextBlock;
    _synchronized = true;
    TVK_INFO("EMBH synchronization > done (multi block)");
  }

  // Relies on the enum order: values up to kEmbhNewMultiBlock are accepted. A refused pair is not
  // recorded, so its repeat is not taken for a duplicate.
  if (result <= kEmbhNewMultiBlock) {
    _lastInBid = b;
    _lastInMid = m;
  }
  // '?' (nothing accepted yet) has no successor: 'a' stays expected.
  if (_lastInMid != 'z' && _lastInMid != '?') _expectedInMid = Next(_lastInMid);

  if (isAckNak) {
    result = result <= kEmbhNewMultiBlock ? kEmbhAckNak : kEmbhWrongMessage;
    _sendAck = false;
    _sendNak = false;
  } else {
    // Single blocks and wrong messages are owed no answer here.
    _sendAck = result == kEmbhNextBlock || result == kEmbhNewMultiBlock;
    _sendNak = result == kEmbhWrongBlock;
  }
  return static_cast<EmbhAction_t>(result);
}

}  // namespace TVK
