// libFuzzer entry over the ERPL v2 frame reader: any bytes a peer may send, cut
// into pieces anyhow. Crashes, leaks and sanitizer reports are failures; so is
// a reader whose messages, error or memory use differ from what the stream
// itself says, or that depends on how the stream was cut.
//
// Input: byte 0 picks the maximum message size, byte 1 seeds the cutting, the
// rest is the stream.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "rivo/RIVO_ERPLv2.h"
#include "rivo/RIVO_FrameReader.h"

namespace {

struct Outcome {
  std::vector<std::string> messages;
  RIVOErr_t error = kRIVO_Ok;
  size_t consumed = 0;
};

void Fail(const char* what) {
  fprintf(stderr, "frame reader: %s\n", what);
  abort();
}

// What the stream says, read in one go with no reader state at all.
Outcome Reference(const std::string& s, size_t max) {
  Outcome out;
  size_t pos = 0;
  for (;;) {
    size_t start = pos;
    for (size_t i = 0; i < RIVO_ERPLv2::kHeaderSize; ++i) {
      if (start + i >= s.size()) {
        out.consumed = s.size();
        return out;
      }
      if (RIVO_ERPLv2::CheckHeaderByte(i, static_cast<unsigned char>(s[start + i])) != kRIVO_Ok) {
        out.error = kRIVO_ErrBadFrameHeader;
        out.consumed = start + i;
        return out;
      }
    }
    uint32_t length = RIVO_ERPLv2::DecodeLength(reinterpret_cast<const unsigned char*>(s.data() + start));
    pos = start + RIVO_ERPLv2::kHeaderSize;
    if (length > max) {
      out.error = kRIVO_ErrFrameTooLarge;
      out.consumed = pos;
      return out;
    }
    if (s.size() - pos < length) {
      out.consumed = s.size();
      return out;
    }
    out.messages.push_back(s.substr(pos, length));
    pos += length;
  }
}

Outcome Chunked(const std::string& s, size_t max, uint32_t seed) {
  Outcome out;
  RIVO_FrameReader reader(max);
  size_t pos = 0;
  size_t frameStart = 0;
  uint32_t rng = seed * 2654435761u + 1;
  while (pos < s.size()) {
    rng = rng * 1103515245u + 12345u;
    size_t piece = 1 + (rng >> 16) % 97;
    if ((rng & 0x7) == 0) piece = 4096;
    if (piece > s.size() - pos) piece = s.size() - pos;
    const char* p = s.data() + pos;
    size_t left = piece;
    while (left > 0) {
      RIVO_FrameReader::Result r = reader.feed(p, left);
      if (r.consumed > left) Fail("consumed more than given");
      p += r.consumed;
      left -= r.consumed;
      out.consumed += r.consumed;
      // Memory follows what arrived: a bounded first block, then growth.
      size_t arrived = out.consumed - frameStart;
      if (reader.heldCapacity() > 64 * 1024 + 2 * arrived) Fail("holds memory for bytes that never came");
      if (r.status == RIVO_FrameReader::kMessage) {
        RIVO_Message m;
        reader.takeMessage(m);
        if (m.size() > max) Fail("message above the maximum");
        out.messages.push_back(m.bytes());
        frameStart = out.consumed;
      } else if (r.status == RIVO_FrameReader::kError) {
        out.error = reader.error();
        if (reader.feed(p, left).consumed != 0) Fail("consumed after an error");
        return out;
      } else if (left != 0) {
        Fail("asked for more with input left");
      }
    }
    pos += piece;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const size_t kMaxima[] = {0, 1, 8, 100, 4096, RIVO_ERPLv2::kMaxMessageSize};
  const size_t max = kMaxima[data[0] % (sizeof(kMaxima) / sizeof(kMaxima[0]))];
  const std::string stream(reinterpret_cast<const char*>(data) + 2, size - 2);

  Outcome expected = Reference(stream, max);
  Outcome got = Chunked(stream, max, data[1]);
  if (got.messages != expected.messages) Fail("messages differ from the stream's");
  if (got.error != expected.error) Fail("error differs from the stream's");
  if (got.consumed != expected.consumed) Fail("stopped at another byte");

  // The messages re-encoded are exactly the bytes they came from.
  std::string again;
  for (const std::string& m : got.messages) again += RIVO_ERPLv2::EncodeFrame(m.data(), m.size());
  if (stream.compare(0, again.size(), again) != 0) Fail("re-encoding differs");
  return 0;
}
