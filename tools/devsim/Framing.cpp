/*
 * Turns device messages into framed blocks, and host bytes back into checked blocks. Framer and
 * reader both hold the same kind of LinkSettings by reference, so the settings have to outlive
 * them. The reader is a small state machine that only finds where a block ends; Check then takes
 * the collected bytes apart. Both directions run ComputeChecks over the bytes as they are on the
 * line, escapes included, so a change there affects sending and receiving alike.
 */
#include "Framing.h"

#include <algorithm>
#include <cstdio>

namespace devsim {

// Takes the low bit first, with the polynomial in reversed bit order. The single byte 0x80 is
// shifted seven times to 0x0001, and the eighth step gives 0xA001.
uint16_t Crc16Arc(const uint8_t* data, size_t n) {
  uint16_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

// Takes the high bit first, so each byte enters at the top: 0x01 becomes 0x0100, reaches 0x8000
// after seven shifts and gives 0x1021 on the eighth.
uint16_t Crc16Xmodem(const uint8_t* data, size_t n) {
  uint16_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc ^= static_cast<uint16_t>(data[i] << 8);
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
  }
  return crc;
}

Checks ComputeChecks(const LinkSettings& s, const uint8_t* block, size_t n, const Bytes& start) {
  size_t startLen = 0;
  if (!start.empty() && n >= start.size() && std::equal(start.begin(), start.end(), block)) startLen = start.size();

  // The bytes each check covers, then the plain definitions over them.
  Bytes lrcBytes, drcBytes, crcBytes, xmodemBytes;
  bool afterStuffingDle = false;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = block[i];
    const bool inStart = i < startLen;
    // A DLE that escapes the next byte (a doubled DLE is one data DLE).
    const bool stuffing = s.dle.is(b) && !afterStuffingDle;
    afterStuffingDle = stuffing;
    // crcSkipDle drops the DLE from both CRCs, even inside the start sequence; for the LRC and DRC
    // the start bytes depend on the skip-start options alone.
    if (!(stuffing && s.crcSkipDle)) {
      crcBytes.push_back(b);
      if (!inStart) xmodemBytes.push_back(b);
    }
    if (inStart ? !s.lrcSkipStart : !(stuffing && s.lrcSkipDle)) lrcBytes.push_back(b);
    if (inStart ? !s.drcSkipStart : !(stuffing && s.drcSkipDle)) drcBytes.push_back(b);
  }
  Checks c;
  for (uint8_t b : lrcBytes) c.lrc ^= b;
  // Rotates right by one bit before each XOR, so byte order matters: 01 02 gives 01, then 80 after
  // the rotation, then 82. The LRC of the same bytes is 03.
  for (uint8_t b : drcBytes) c.drc = static_cast<uint8_t>(((c.drc >> 1) | (c.drc << 7)) ^ b);
  c.crc16 = Crc16Arc(crcBytes.data(), crcBytes.size());
  c.xmodem = Crc16Xmodem(xmodemBytes.data(), xmodemBytes.size());
  return c;
}

// Must produce exactly checksumLength() bytes, since the reader counts that many after the block
// end.
Bytes ChecksumBytes(const LinkSettings& s, const Checks& c) {
  Bytes out;
  if (s.lrc) out.push_back(c.lrc);
  if (s.drc) out.push_back(c.drc);
  if (s.crc16) {
    out.push_back(static_cast<uint8_t>(c.crc16 >> 8));
    out.push_back(static_cast<uint8_t>(c.crc16 & 0xFF));
  }
  if (s.xmodem) {
    out.push_back(static_cast<uint8_t>(c.xmodem >> 8));
    out.push_back(static_cast<uint8_t>(c.xmodem & 0xFF));
  }
  return out;
}

// ---- Blocks the device sends ------------------------------------------------

std::vector<Bytes> DeviceFramer::frameMessage(const Bytes& message, size_t blockData) {
  // Prefix and suffix are part of the stream that is cut, so they count towards blockData; bytes
  // added by escaping do not.
  Bytes stream = _s.deviceMsgPrefix;
  stream.insert(stream.end(), message.begin(), message.end());
  stream.insert(stream.end(), _s.deviceMsgSuffix.begin(), _s.deviceMsgSuffix.end());
  std::vector<Bytes> blocks;
  if (blockData == 0 || stream.size() <= blockData) {
    blocks.push_back(frameBlock(stream, kSingleBlock, nullptr));
    return blocks;
  }
  for (size_t at = 0; at < stream.size(); at += blockData) {
    const size_t len = std::min(blockData, stream.size() - at);
    // Ten stream bytes with blockData 4 give a first block of 4, a middle one of 4 and a last one
    // of 2. A first block is never also the last, as short streams returned above.
    const BlockKind_t kind = at == 0 ? kFirstBlock : (at + len >= stream.size() ? kLastBlock : kMiddleBlock);
    blocks.push_back(frameBlock(Bytes(stream.begin() + at, stream.begin() + at + len), kind, nullptr));
  }
  return blocks;
}

// An answer to a first block carries the letters 'z' 'z' and uses up no message letter; other
// answers take the next one.
Bytes DeviceFramer::frameEmbhAnswer(bool ok, bool answersFirst) {
  return frameBlock(Bytes(), answersFirst ? kFirstBlock : kSingleBlock, ok ? "PMOK" : "BOMB");
}

// A call can use up a sequence number and EMBH letters, so blocks have to go out in the order in
// which they were framed.
Bytes DeviceFramer::frameBlock(const Bytes& data, BlockKind_t kind, const char* embhText) {
  Bytes b = _s.deviceStart;
  if (_s.seqOn) {
    b.push_back(_seq);
    _seq = _s.nextSeq(_seq);
  }
  b.insert(b.end(), _s.deviceHeader.begin(), _s.deviceHeader.end());
  auto put = [&](uint8_t x) {
    if (_s.mustEscape(x)) b.push_back(_s.dle.value);
    b.push_back(x);
  };
  for (uint8_t x : data) put(x);
  const bool middle = embhText == nullptr && (kind == kFirstBlock || kind == kMiddleBlock);
  if (embhText != nullptr) {
    for (const char* t = embhText; *t; ++t) put(static_cast<uint8_t>(*t));
    // The service looks for the answer text in front of the middle flag.
    if (_s.middleFlag.on) b.push_back(_s.middleFlag.value);
  } else if (middle && _s.middleFlag.on) {
    b.push_back(_s.middleFlag.value);
  }
  if (_s.embh) {
    // Starting from fresh letters, a message of three blocks gets zz, az, ba, and a single block
    // after it zb. The block letter restarts at 'a' with each first block; the message letter
    // moves on only when a block carries one.
    char bid = 'z', mid = 'z';
    if (embhText != nullptr) {
      if (kind != kFirstBlock) {
        mid = _embh.nextMid;
        _embh.nextMid = EmbhLetters::Next(_embh.nextMid);
      }
    } else if (kind == kFirstBlock) {
      _embh.nextBid = 'a';
    } else if (kind == kMiddleBlock) {
      bid = _embh.nextBid;
      _embh.nextBid = EmbhLetters::Next(_embh.nextBid);
    } else if (kind == kLastBlock) {
      bid = _embh.nextBid;
      mid = _embh.nextMid;
      _embh.nextMid = EmbhLetters::Next(_embh.nextMid);
    } else {
      mid = _embh.nextMid;
      _embh.nextMid = EmbhLetters::Next(_embh.nextMid);
    }
    b.push_back(static_cast<uint8_t>(bid));
    b.push_back(static_cast<uint8_t>(mid));
  }
  b.insert(b.end(), _s.deviceTrailer.begin(), _s.deviceTrailer.end());
  if (middle && _s.etb.on) {
    b.push_back(_s.etb.value);
  } else {
    b.insert(b.end(), _s.deviceEnd.begin(), _s.deviceEnd.end());
  }
  // Computed last because the checks cover the trailer and the end as well.
  const Bytes sums = ChecksumBytes(_s, ComputeChecks(_s, b.data(), b.size(), _s.deviceStart));
  b.insert(b.end(), sums.begin(), sums.end());
  return b;
}

// ---- Blocks the device receives ---------------------------------------------

namespace {

// Far above any block the client protocol can carry in one write.
const size_t kMaxBlockBytes = 1u << 22;

// Looks for tail just before index end, without reaching back past from. An empty tail gives
// false, which stands for not configured.
bool EndsWith(const Bytes& b, size_t end, const Bytes& tail, size_t from) {
  return !tail.empty() && end >= from + tail.size() && std::equal(tail.begin(), tail.end(), b.begin() + (end - tail.size()));
}

std::string HexByte(unsigned v, int digits) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%0*X", digits, v);
  return buf;
}

}  // namespace

Bytes Unstuff(const LinkSettings& s, const uint8_t* data, size_t n, bool* danglingDle) {
  // DLE DLE 41 gives DLE 41. A DLE as the final byte has nothing to escape; it is left out of the
  // result and reported through danglingDle.
  Bytes out;
  bool escape = false;
  for (size_t i = 0; i < n; ++i) {
    if (!escape && s.dle.is(data[i])) {
      escape = true;
      continue;
    }
    escape = false;
    out.push_back(data[i]);
  }
  if (danglingDle) *danglingDle = escape;
  return out;
}

HostBlockReader::Result_t HostBlockReader::feed(uint8_t b) {
  const bool control = _s.ack.is(b) || _s.nak.is(b) || _s.enq.is(b) || _s.can.is(b);
  switch (_state) {
    case kIdle:
      _raw.clear();
      _escape = false;
      _endMatched = 0;
      // Without a block start, control bytes win over data here; with one, a byte that opens a
      // block wins over the control bytes.
      if (_s.hostStart.empty()) {
        if (control) return kControl;
        _state = kData;
        break;  // the byte is the block's first
      }
      if (b != _s.hostStart[0]) return control ? kControl : kStray;
      _raw.push_back(b);
      _startMatched = 1;
      _state = _startMatched == _s.hostStart.size() ? kData : kStart;
      return kNothing;
    case kStart:
      if (b != _s.hostStart[_startMatched]) {
        // The partial start was noise; this byte may begin the real one.
        _state = kIdle;
        // The state is idle again, so this goes one level deep at most. If the byte opens a block,
        // kStray still reports the lost partial start.
        const Result_t r = feed(b);
        return r == kNothing ? kStray : r;
      }
      _raw.push_back(b);
      if (++_startMatched == _s.hostStart.size()) _state = kData;
      return kNothing;
    case kChecksum:
      _raw.push_back(b);
      if (--_checksumLeft == 0) return finish(_byEtb);
      return kNothing;
    case kData:
      break;
  }

  _raw.push_back(b);
  if (_raw.size() > kMaxBlockBytes) {
    _state = kIdle;
    _block = HostBlock();
    _block.raw.swap(_raw);
    _block.problem = "block longer than " + std::to_string(kMaxBlockBytes) + " bytes";
    return kBlock;
  }
  // The sequence number is taken whatever its value.
  if (_s.seqOn && _raw.size() == _s.hostStart.size() + 1) return kNothing;
  if (_escape) {
    _escape = false;
    _endMatched = 0;
    return kNothing;
  }
  if (_s.dle.is(b)) {
    _escape = true;
    _endMatched = 0;
    return kNothing;
  }
  if (!_s.hostEnd.empty()) {
    if (b == _s.hostEnd[_endMatched]) {
      if (++_endMatched == _s.hostEnd.size()) {
        _byEtb = false;
        // Checksum bytes are counted, not inspected, because they may have any value, including
        // that of a DLE or block end.
        _checksumLeft = _s.checksumLength();
        if (_checksumLeft == 0) return finish(false);
        _state = kChecksum;
        return kNothing;
      }
      return kNothing;
    }
    // The byte that broke the match may itself open the end: with end 03 04, the bytes 03 03 04
    // still close the block.
    _endMatched = b == _s.hostEnd[0] ? 1 : 0;
  }
  if (_s.etb.is(b)) {
    _byEtb = true;
    _checksumLeft = _s.checksumLength();
    if (_checksumLeft == 0) return finish(true);
    _state = kChecksum;
  }
  return kNothing;
}

HostBlockReader::Result_t HostBlockReader::finish(bool byEtb) {
  _state = kIdle;
  _block = Check(_s, _raw, byEtb);
  _raw.clear();
  return kBlock;
}

HostBlockReader::Result_t HostBlockReader::endBySilence() {
  // Without an end sequence the checksum bytes are collected as data, and Check finds them by
  // counting back from the end.
  if (_state != kData || !_s.hostEnd.empty() || _s.etb.on) return kNothing;
  return finish(false);
}

// _escape and _endMatched need no reset here, as feed clears them when the next block begins.
Bytes HostBlockReader::abandon() {
  Bytes partial;
  partial.swap(_raw);
  _state = kIdle;
  return partial;
}

HostBlock HostBlockReader::Check(const LinkSettings& s, const Bytes& raw, bool endedByEtb) {
  HostBlock blk;
  blk.raw = raw;
  const size_t n = raw.size();
  const size_t sumLen = s.checksumLength();
  const size_t endLen = endedByEtb ? 1 : s.hostEnd.size();
  size_t pos = s.hostStart.size();
  // This minimum lets the code below index the fixed parts. One start byte, a sequence number, an
  // EMBH pair, one end byte and an LRC make 6.
  const size_t least = pos + (s.seqOn ? 1 : 0) + s.hostHeader.size() + (s.embh ? 2 : 0) + endLen + sumLen;
  if (n < least) {
    blk.problem = "short block (" + std::to_string(n) + " bytes, at least " + std::to_string(least) + " expected)";
    return blk;
  }
  std::string problem;
  // Problems are collected, not returned at once, so a bad block still gets its fields filled in.
  auto add = [&problem](const std::string& p) { problem += (problem.empty() ? "" : "; ") + p; };

  // Checksums first: they say whether the rest can be trusted.
  const Bytes want = ChecksumBytes(s, ComputeChecks(s, raw.data(), n - sumLen, s.hostStart));
  if (!std::equal(want.begin(), want.end(), raw.begin() + (n - sumLen))) {
    add("checksum " + Hex(Bytes(raw.begin() + (n - sumLen), raw.end())) + " expected " + Hex(want));
  }
  if (s.seqOn) {
    blk.hasSeq = true;
    blk.seq = raw[pos++];
  }
  if (!s.hostHeader.empty()) {
    if (!std::equal(s.hostHeader.begin(), s.hostHeader.end(), raw.begin() + pos))
      add("header " + Hex(Bytes(raw.begin() + pos, raw.begin() + pos + s.hostHeader.size())) + " expected " +
          Hex(s.hostHeader));
    pos += s.hostHeader.size();
  }
  // From here end marks where the payload stops, and it moves back as trailer, EMBH pair and
  // middle flag are peeled off, outermost first. For 02 41 42 03 and one LRC byte, n is 5, end is
  // 3 and pos 1, leaving 41 42.
  size_t end = n - sumLen - endLen;
  bool middle = endedByEtb;
  bool middleKnown = endedByEtb;
  if (endedByEtb) {
    if (!s.hostMiddleTrailer.empty()) {
      if (EndsWith(raw, end, s.hostMiddleTrailer, pos)) end -= s.hostMiddleTrailer.size();
      else add("middle block trailer missing (" + Hex(s.hostMiddleTrailer) + ")");
    }
  } else if (EndsWith(raw, end, s.hostEndTrailer, pos)) {
    end -= s.hostEndTrailer.size();
    // Equal trailers cannot tell a middle block from a last one, so the decision is left to the
    // EMBH letters or the middle flag.
    middleKnown = s.hostMiddleTrailer.empty() || s.hostMiddleTrailer != s.hostEndTrailer;
  } else if (EndsWith(raw, end, s.hostMiddleTrailer, pos)) {
    end -= s.hostMiddleTrailer.size();
    middle = middleKnown = true;
  } else if (!s.hostEndTrailer.empty() || !s.hostMiddleTrailer.empty()) {
    add("block trailer missing (" + Hex(!s.hostEndTrailer.empty() ? s.hostEndTrailer : s.hostMiddleTrailer) + ")");
  }
  if (s.embh) {
    if (end < pos + 2) {
      add("no room for the EMBH pair");
    } else {
      blk.hasEmbh = true;
      blk.bid = static_cast<char>(raw[end - 2]);
      blk.mid = static_cast<char>(raw[end - 1]);
      end -= 2;
      if (blk.mid == 'z') middle = true;
      middleKnown = true;
    }
  }
  if (s.middleFlag.on && end > pos) {
    const bool flagged = raw[end - 1] == s.middleFlag.value;
    // The flag decides only when nothing before it did. In a block known to be the last, a final
    // byte with the flag's value remains data.
    if (!middleKnown) middle = flagged;
    if (middle) {
      // The host's own multi-block answer ("PMOK", "BOMB") carries no flag.
      const Bytes text = Unstuff(s, raw.data() + pos, end - pos, nullptr);
      const bool answer = text == Bytes{'P', 'M', 'O', 'K'} || text == Bytes{'B', 'O', 'M', 'B'};
      if (flagged) --end;
      else if (!answer) add("middle block without the middle flag");
    }
  }
  bool dangling = false;
  blk.data = Unstuff(s, raw.data() + pos, end > pos ? end - pos : 0, &dangling);
  if (dangling) add("data ends with an unpaired DLE");
  blk.middle = middle;
  blk.problem = problem;
  blk.ok = problem.empty();
  return blk;
}

std::string Hex(const Bytes& b) {
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out += ' ';
    out += HexByte(b[i], 2);
  }
  return out;
}

std::string Printable(const Bytes& b) {
  std::string out = "\"";
  for (uint8_t c : b) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c <= 0x7E) {
      out += static_cast<char>(c);
    } else {
      out += "\\x" + HexByte(c, 2);
    }
  }
  return out + "\"";
}

}  // namespace devsim
