/*
 * Plays the device's end of the link. parse only classifies a byte; the block, control and stray
 * handlers act on the result, and what goes out leaves through the send hook. Outgoing blocks wait
 * in _queue: _awaitingAck holds it until the host's ACK for the front block, _embhHold until the
 * host's PMOK. Time comes in as nowUs in microseconds and must not run backwards, since tick
 * subtracts unsigned values to find what is due. nextDeadline tells when tick next has something
 * to do.
 */
#include "SimDevice.h"

#include <algorithm>

namespace devsim {

namespace {

const uint64_t kAbandonPartialUs = 2000000;  // a host block silent this long is given up

bool IsEmbhAnswer(const Bytes& data) {
  static const Bytes pmok = {'P', 'M', 'O', 'K'};
  static const Bytes bomb = {'B', 'O', 'M', 'B'};
  return data == pmok || data == bomb;
}

bool IsLetter(char c) { return c >= 'a' && c <= 'z'; }

std::string SeqText(uint8_t seq) {
  std::string t = "0x" + Hex(Bytes(1, seq));
  if (seq >= 0x20 && seq <= 0x7E) t += " '" + std::string(1, static_cast<char>(seq)) + "'";
  return t;
}

}  // namespace

// _reader and _framer keep a reference to _s, so it has to be initialised before them and live as
// long as they do.
SimDevice::SimDevice(const std::string& name, const LinkSettings& settings, Hooks hooks)
    : _name(name), _s(settings), _hooks(std::move(hooks)), _reader(_s), _framer(_s), _expectSeq(_s.seqFirst) {}

HostBlockReader::Result_t SimDevice::parse(uint8_t b, uint64_t nowUs) {
  if (_silent) return HostBlockReader::kNothing;
  const bool wasInBlock = _reader.inBlock();
  const HostBlockReader::Result_t r = _reader.feed(b);
  // A block can begin and end with a single byte; inBlock() is then false before and after, and
  // just the result shows it.
  if (!wasInBlock && (_reader.inBlock() || r == HostBlockReader::kBlock)) _blockStartUs = nowUs;
  _lastByteUs = nowUs;
  return r;
}

void SimDevice::handleStray(uint8_t b) {
  ++_c.strayBytes;
  say("stray byte " + Hex(Bytes(1, b)) + " between blocks");
}

void SimDevice::ack() {
  if (!_s.ack.on) return;
  ++_c.acksSent;
  _lastAckNak = _s.ack;
  _hooks.send(Bytes(1, _s.ack.value), kSendAck);
}

void SimDevice::nak(const std::string& why) {
  ++_c.blocksBad;
  ++_unanswered;
  // After maxRetries blocks left without an ACK the host may have given up and started over, so
  // handleBlock then accepts seqFirst as well. This counts even when no NAK is configured.
  if (_unanswered >= _s.maxRetries) _seqRestartAllowed = true;
  if (!_s.nak.on) {
    say("bad block (" + why + "), no NAK configured: ignored");
    return;
  }
  ++_c.naksSent;
  _lastAckNak = _s.nak;
  say("bad block (" + why + ") -> NAK");
  _hooks.send(Bytes(1, _s.nak.value), kSendNak);
}

void SimDevice::handleBlock(const HostBlock& blk, uint64_t nowUs) {
  if (!blk.ok) {
    nak(blk.problem);
    return;
  }
  std::string seqNote;
  if (blk.hasSeq) {
    if (blk.seq == _expectSeq) {
      seqNote = " seq " + SeqText(blk.seq);
    } else if (!_lastGood.empty() && blk.raw == _lastGood) {
      // An identical block suggests that the host missed the ACK. It is acknowledged once more so
      // that the host can go on.
      ++_c.repeats;
      say("block seq " + SeqText(blk.seq) + " repeats the last one -> ACK, not delivered again");
      ack();
      return;
    } else if (_seqRestartAllowed && blk.seq == _s.seqFirst) {
      seqNote = " seq " + SeqText(blk.seq) + " (numbering restarts)";
    } else {
      ++_c.seqErrors;
      nak("sequence number " + SeqText(blk.seq) + ", expected " + SeqText(_expectSeq));
      return;
    }
  }
  if (_nakNext > 0) {
    // _expectSeq and _lastGood stay as they are, so the host's next transmission of this block is
    // taken as new.
    --_nakNext;
    ++_unanswered;
    if (_unanswered >= _s.maxRetries) _seqRestartAllowed = true;
    ++_c.naksSent;
    _lastAckNak = _s.nak;
    say("good block answered with NAK as told (" + std::to_string(_nakNext) + " more to come)");
    if (_s.nak.on) _hooks.send(Bytes(1, _s.nak.value), kSendNak);
    return;
  }
  ++_c.blocksGood;
  // Stored even when the ACK is then withheld: with sequence numbers on, the host's next
  // transmission matches _lastGood and is handled as a repeat.
  _lastGood = blk.raw;
  if (blk.hasSeq) _expectSeq = _s.nextSeq(blk.seq);
  _seqRestartAllowed = false;
  if (_withholdAckNext > 0) {
    --_withholdAckNext;
    ++_c.acksWithheld;
    ++_unanswered;
    if (_unanswered >= _s.maxRetries) _seqRestartAllowed = true;
    say("block" + seqNote + " taken, ACK withheld as told");
  } else {
    _unanswered = 0;
    // The ACK leaves before delivery, so it precedes any reply the message sets off.
    ack();
  }
  bool take = true;
  if (blk.hasEmbh) checkEmbh(blk, &take);
  if (take) deliver(blk, nowUs);
  transmitNext(nowUs);
}

void SimDevice::checkEmbh(const HostBlock& blk, bool* take) {
  const char b = blk.bid, m = blk.mid;
  const std::string pair = std::string("'") + b + m + "'";
  if (IsEmbhAnswer(blk.data)) {
    *take = false;
    if (blk.data[0] == 'P') {
      say("host acknowledged the multi-block header (PMOK " + pair + ")");
      _embhHold = false;
    } else {
      say("host refused the multi-block header (BOMB " + pair + ")");
      if (_embhHold) giveUp("host answered BOMB");
    }
    return;
  }
  auto refuse = [&](const std::string& why) {
    ++_c.embhErrors;
    *take = false;
    say("multi-block header " + pair + ": " + why + " -> BOMB");
    OutBlock answer;
    answer.bytes = _framer.frameEmbhAnswer(false, false);
    // Answers overtake waiting messages. While the front block awaits its ACK they go in behind
    // it, because blockDone removes whatever is at the front.
    _queue.insert(_queue.begin() + (_awaitingAck || _embhHold ? std::min<size_t>(1, _queue.size()) : 0), answer);
  };
  auto answerOk = [&](bool first) {
    OutBlock answer;
    answer.bytes = _framer.frameEmbhAnswer(true, first);
    _queue.insert(_queue.begin() + (_awaitingAck || _embhHold ? std::min<size_t>(1, _queue.size()) : 0), answer);
  };
  auto checkMid = [&]() {
    // A wrong message letter is recorded but does not stop the block, and the next expectation
    // follows the letter received. 0 stands for no expectation.
    if (_rxExpectMid != 0 && m != _rxExpectMid) {
      ++_c.embhErrors;
      say("multi-block header " + pair + ": message letter '" + std::string(1, m) + "', expected '" +
          std::string(1, _rxExpectMid) + "'");
    }
    _rxExpectMid = EmbhLetters::Next(m);
  };
  // Refusals return before _rxLastBid and _rxLastMid are set, so the same pair sent again is
  // judged afresh, not dropped as a repeat.
  if (!IsLetter(b) || !IsLetter(m)) return refuse("not letters");
  if (b == _rxLastBid && m == _rxLastMid) {
    ++_c.embhErrors;
    *take = false;
    say("multi-block header " + pair + " repeats the last one: dropped");
    return;
  }
  // zz opens a message, a letter with z continues it, z with a letter is a whole message in one
  // block, and two letters close it. Three blocks arrive as zz, az, ba, with _rxExpectBid going
  // from a to b.
  if (b == 'z' && m == 'z') {
    if (!_assembly.empty()) say("unfinished multi-block message dropped: a new one begins");
    _assembly.clear();
    _assemblyBlocks = 0;
    _rxExpectBid = 'a';
    answerOk(true);
  } else if (m == 'z') {
    if (b != _rxExpectBid) return refuse("block letter '" + std::string(1, b) + "', expected '" + std::string(1, _rxExpectBid) + "'");
    _rxExpectBid = EmbhLetters::Next(b);
    answerOk(false);
  } else if (b == 'z') {
    checkMid();
  } else {
    if (b != _rxExpectBid) return refuse("block letter '" + std::string(1, b) + "', expected '" + std::string(1, _rxExpectBid) + "'");
    checkMid();
    answerOk(false);
  }
  _rxLastBid = b;
  _rxLastMid = m;
}

void SimDevice::deliver(const HostBlock& blk, uint64_t nowUs) {
  if (_assemblyBlocks == 0) _assemblyFirstUs = _blockStartUs;
  _assembly.insert(_assembly.end(), blk.data.begin(), blk.data.end());
  ++_assemblyBlocks;
  if (blk.middle) {
    say("block" + std::string(blk.hasSeq ? " seq " + SeqText(blk.seq) : "") + ": " + std::to_string(blk.data.size()) +
        " data bytes, more to come");
    return;
  }
  ReceivedMessage msg;
  msg.data.swap(_assembly);
  msg.blocks = _assemblyBlocks;
  msg.firstByteUs = _assemblyFirstUs;
  msg.lastByteUs = nowUs;
  _assemblyBlocks = 0;
  const Bytes& pre = _s.hostMsgPrefix;
  const Bytes& suf = _s.hostMsgSuffix;
  if (!pre.empty()) {
    if (msg.data.size() >= pre.size() && std::equal(pre.begin(), pre.end(), msg.data.begin())) {
      msg.data.erase(msg.data.begin(), msg.data.begin() + pre.size());
    } else {
      say("message does not begin with its start of message " + Hex(pre));
    }
  }
  if (!suf.empty()) {
    // Tested on what is left after the prefix went, so one byte cannot serve as both: with 7E as
    // prefix and suffix, a lone 7E is removed as prefix and the missing end is reported.
    if (msg.data.size() >= suf.size() && std::equal(suf.begin(), suf.end(), msg.data.end() - suf.size())) {
      msg.data.erase(msg.data.end() - suf.size(), msg.data.end());
    } else {
      say("message does not end with its end of message " + Hex(suf));
    }
  }
  msg.index = static_cast<unsigned>(_messages.size()) + 1;
  _messages.push_back(msg);
  if (_hooks.message) _hooks.message(_messages.back());
  // The first rule whose prefix matches wins; an empty prefix matches any message, so rules after
  // it are not reached.
  for (const auto& rule : _replies) {
    const Bytes& data = _messages.back().data;
    if (data.size() >= rule.first.size() && std::equal(rule.first.begin(), rule.first.end(), data.begin())) {
      sendMessage(rule.second, nowUs);
      break;
    }
  }
}

void SimDevice::handleControl(uint8_t b, uint64_t nowUs) {
  if (_silent) return;
  if (_s.ack.is(b)) {
    if (!_awaitingAck) {
      ++_c.unexpectedControl;
      say("ACK from the host while none was awaited");
      return;
    }
    ++_c.hostAcks;
    _awaitingAck = false;
    blockDone(nowUs);
  } else if (_s.nak.is(b)) {
    if (!_awaitingAck) {
      ++_c.unexpectedControl;
      say("NAK from the host while no block was awaiting an answer");
      return;
    }
    ++_c.hostNaks;
    // maxRetries counts transmissions, the first included: with 3, two NAKs each cause a repeat
    // and the third ends the attempt.
    if (_transmissions < _s.maxRetries) {
      ++_transmissions;
      ++_c.retransmissions;
      say("NAK from the host: block sent again (transmission " + std::to_string(_transmissions) + ")");
      transmit(nowUs);
    } else {
      giveUp("NAK for the last allowed transmission");
    }
  } else if (_s.enq.is(b)) {
    if (_lastAckNak.on) {
      ++_c.enqAnswered;
      say("ENQ from the host: last answer sent again");
      _hooks.send(Bytes(1, _lastAckNak.value), _lastAckNak.value == _s.ack.value ? kSendAck : kSendNak);
    } else {
      say("ENQ from the host before any answer: nothing to repeat");
    }
  } else if (_s.can.is(b)) {
    resetLink("CAN from the host");
  }
}

void SimDevice::transmitNext(uint64_t nowUs) {
  // The gate for the queue: it lets one block be in flight at a time, and callers need not check
  // first.
  if (_awaitingAck || _embhHold || _queue.empty()) return;
  _transmissions = 1;
  transmit(nowUs);
}

void SimDevice::transmit(uint64_t nowUs) {
  // A copy, so that a checksum spoiled on request does not reach the queued block and a
  // retransmission starts from the intact bytes.
  Bytes bytes = _queue.front().bytes;
  if (_badChecksumNext > 0 && _s.checksumLength() > 0) {
    --_badChecksumNext;
    bytes.back() ^= 0xFF;
    say("block sent with a wrong checksum as told");
  }
  ++_c.blocksSent;
  _hooks.send(bytes, kSendBlock);
  if (_s.ack.on) {
    _awaitingAck = true;
    _sentUs = nowUs;
    return;
  }
  // Without an ACK byte nothing will confirm the block, so it is done at once, and blockDone and
  // transmit call each other until the queue is empty or held.
  blockDone(nowUs);
}

void SimDevice::blockDone(uint64_t nowUs) {
  OutBlock done = _queue.front();
  _queue.pop_front();
  if (done.needsEmbhAnswer) {
    _embhHold = true;
    _sentUs = nowUs;
  }
  if (done.last) ++_c.messagesSent;
  transmitNext(nowUs);
}

void SimDevice::giveUp(const std::string& why) {
  ++_c.messagesFailed;
  say("message given up: " + why);
  while (!_queue.empty()) {
    const bool last = _queue.front().last || !_queue.front().needsEmbhAnswer;
    _queue.pop_front();
    if (last) break;
  }
  _awaitingAck = false;
  _embhHold = false;
}

void SimDevice::sendMessage(const Bytes& data, uint64_t nowUs) {
  std::vector<Bytes> blocks = _framer.frameMessage(data, _blockSize);
  for (size_t i = 0; i < blocks.size(); ++i) {
    OutBlock ob;
    ob.bytes.swap(blocks[i]);
    ob.last = i + 1 == blocks.size();
    ob.needsEmbhAnswer = _s.embh && !ob.last;
    _queue.push_back(ob);
  }
  transmitNext(nowUs);
}

void SimDevice::sendRaw(const Bytes& data) { _hooks.send(data, kSendRaw); }

void SimDevice::sendPartial(const Bytes& data) {
  // Sent outside the queue, so no ACK is awaited. Half is rounded down: of a 7-byte block, 3 bytes
  // go out. Framing it still takes a sequence number when these are on.
  std::vector<Bytes> blocks = _framer.frameMessage(data, 0);
  const Bytes& b = blocks.front();
  _hooks.send(Bytes(b.begin(), b.begin() + b.size() / 2), kSendRaw);
}

void SimDevice::sendEnq() {
  if (!_s.enq.on) {
    say("no ENQ configured for this device: nothing sent");
    return;
  }
  _hooks.send(Bytes(1, _s.enq.value), kSendRaw);
}

void SimDevice::tick(uint64_t nowUs) {
  if (_silent) return;
  const uint64_t ackUs = static_cast<uint64_t>(_s.ackTimeoutMs) * 1000;
  // With maxRetries 3 and a timeout of 1000 ms, an unanswered block goes out at 0, 1000 and 2000
  // ms and is given up at 3000.
  if (_awaitingAck && nowUs - _sentUs >= ackUs) {
    if (_transmissions < _s.maxRetries) {
      ++_transmissions;
      ++_c.retransmissions;
      say("no ACK from the host: block sent again (transmission " + std::to_string(_transmissions) + ")");
      transmit(nowUs);
    } else {
      giveUp("no ACK for the last allowed transmission");
      transmitNext(nowUs);
    }
  }
  if (_embhHold && nowUs - _sentUs >= ackUs * _s.maxRetries) {
    giveUp("no multi-block acknowledgement (PMOK) from the host");
    transmitNext(nowUs);
  }
  if (_reader.inBlock()) {
    if (_s.silenceMs != 0 && nowUs - _lastByteUs >= _s.silenceMs * 1000) {
      // _lastByteUs is passed as the time so that the message's last-byte time leaves out the
      // silence.
      if (_reader.endBySilence() == HostBlockReader::kBlock) handleBlock(_reader.block(), _lastByteUs);
    } else if (nowUs - _lastByteUs >= kAbandonPartialUs) {
      ++_c.partialBlocks;
      const Bytes partial = _reader.abandon();
      say("incomplete block dropped after " + std::to_string((nowUs - _lastByteUs) / 1000) + " ms of silence: " +
          Hex(partial));
    }
  }
}

uint64_t SimDevice::nextDeadline() const {
  if (_silent) return 0;
  // 0 stands for no deadline. The conditions below mirror those in tick and have to change with
  // them.
  uint64_t next = 0;
  auto consider = [&next](uint64_t t) {
    if (next == 0 || t < next) next = t;
  };
  const uint64_t ackUs = static_cast<uint64_t>(_s.ackTimeoutMs) * 1000;
  if (_awaitingAck) consider(_sentUs + ackUs);
  if (_embhHold) consider(_sentUs + ackUs * _s.maxRetries);
  if (_reader.inBlock()) consider(_lastByteUs + (_s.silenceMs != 0 ? _s.silenceMs * 1000 : kAbandonPartialUs));
  return next;
}

void SimDevice::resetLink(const char* why) {
  ++_c.resets;
  if (!_queue.empty()) say(std::to_string(_queue.size()) + " block(s) waiting to be sent are dropped");
  say(std::string("link reset: ") + why);
  _queue.clear();
  _awaitingAck = false;
  _embhHold = false;
  _expectSeq = _s.seqFirst;
  _seqRestartAllowed = true;
  _unanswered = 0;
  _lastGood.clear();
  _assembly.clear();
  _assemblyBlocks = 0;
  _rxExpectBid = 'a';
  _rxExpectMid = 0;
  // '?' is not a letter, so it matches no valid pair.
  _rxLastBid = _rxLastMid = '?';
  _lastAckNak = OptionalByte();
  _framer.reset();
  if (_reader.inBlock()) _reader.abandon();
}

void SimDevice::clearRecord() {
  // Only the record goes; queue, numbering and assembly stay. Message indexes start again at 1,
  // being derived from the size of _messages.
  _messages.clear();
  _c = DeviceCounters();
}

}  // namespace devsim
