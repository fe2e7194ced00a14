// The frame reader alone: whole messages out of a byte stream cut anyhow, and
// bad framing refused at the first byte that shows it.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "rivo/RIVO_ERPLv2.h"
#include "rivo/RIVO_FrameReader.h"

namespace {

// Builds the eight header bytes alone, with the length in the last four, highest byte first:
// Header(101) ends in 00 00 00 65. The defaults give a valid header, so a test spoils one byte by
// passing just that argument. No content is added, which allows lengths that would be too large to
// build.
std::string Header(uint32_t length, unsigned char marker = RIVO_ERPLv2::kMarker,
                   unsigned char version = RIVO_ERPLv2::kVersion, unsigned char reserved = 0) {
  std::string h;
  h.push_back(static_cast<char>(marker));
  h.push_back(static_cast<char>(version));
  h.push_back(static_cast<char>(reserved));
  h.push_back(0);
  h.push_back(static_cast<char>(length >> 24));
  h.push_back(static_cast<char>(length >> 16));
  h.push_back(static_cast<char>(length >> 8));
  h.push_back(static_cast<char>(length));
  return h;
}

// Feeds `stream` in pieces of the given sizes (cycled) and collects messages.
struct Collected {
  std::vector<std::string> messages;
  RIVOErr_t error = kRIVO_Ok;
  size_t consumed = 0;
};

// Plays the part of a connection: it hands over one piece at a time, takes out each message as
// soon as it is complete and stops at the first error. The reader belongs to the caller, so its
// state can be examined afterwards or used for another stream.
Collected FeedInPieces(RIVO_FrameReader& reader, const std::string& stream, const std::vector<size_t>& pieces) {
  Collected out;
  size_t pos = 0;
  size_t piece = 0;
  while (pos < stream.size()) {
    // The sizes repeat from the start when used up, and the last piece is cut to what remains. A
    // size of 0 would make no progress, so the lists hold positive sizes only.
    size_t n = std::min(pieces[piece++ % pieces.size()], stream.size() - pos);
    const char* p = stream.data() + pos;
    size_t left = n;
    // One piece can hold several messages. feed stops at the end of each, so the rest of the piece
    // is offered again until nothing is left.
    while (left > 0) {
      RIVO_FrameReader::Result r = reader.feed(p, left);
      EXPECT_LE(r.consumed, left);
      p += r.consumed;
      left -= r.consumed;
      out.consumed += r.consumed;
      if (r.status == RIVO_FrameReader::kMessage) {
        RIVO_Message m;
        // Must come before the next feed: while a message is waiting, feed consumes nothing, and
        // this loop would not end.
        reader.takeMessage(m);
        out.messages.push_back(m.bytes());
      } else if (r.status == RIVO_FrameReader::kError) {
        out.error = reader.error();
        return out;
      } else {
        EXPECT_EQ(left, 0u) << "kNeedMore must consume everything";
      }
    }
    pos += n;
  }
  return out;
}

// The cutting must not influence the result: the same messages come out in the same order whether
// the stream arrives at once or byte by byte.
TEST(FrameReader, RoundTripsWhateverTheCutting) {
  std::vector<std::string> messages = {
      std::string(),                                  // empty content is a message too
      std::string(1, '\0'),                           // one zero byte
      std::string("\x00|\x07|", 4),                   // a query header
      std::string(300, '\xEB'),                       // content that looks like headers
      std::string(RIVO_ERPLv2::kMaxMessageSize, 'm')  // the largest allowed
  };
  // The fixed seed makes the contents the same on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 20; ++i) {
    std::string m(rng() % 5000, '\0');
    for (char& c : m) c = static_cast<char>(rng());
    messages.push_back(m);
  }
  std::string stream;
  for (const std::string& m : messages) stream += RIVO_ERPLv2::EncodeFrame(m.data(), m.size());

  // 7, 8 and 9 surround the header size. A first piece of 7 leaves the header one byte short and 8
  // completes it exactly; as the first message is empty, 9 already includes the first byte of the
  // next header.
  const std::vector<std::vector<size_t>> cuttings = {
      {stream.size()}, {1}, {7}, {8}, {9}, {3, 1, 4096, 2}, {16384}};
  for (const auto& pieces : cuttings) {
    RIVO_FrameReader reader;
    Collected c = FeedInPieces(reader, stream, pieces);
    ASSERT_EQ(c.error, kRIVO_Ok);
    EXPECT_EQ(c.consumed, stream.size());
    ASSERT_EQ(c.messages.size(), messages.size()) << "first piece " << pieces[0];
    for (size_t i = 0; i < messages.size(); ++i) EXPECT_EQ(c.messages[i], messages[i]) << "message " << i;
    // The stream ends on a frame boundary, so no half frame may be left over.
    EXPECT_FALSE(reader.inFrame());
  }
}

TEST(FrameReader, EncodedHeaderIsTheDocumentedOne) {
  // The length is passed explicitly because the content starts with a zero byte, which would end a
  // C string at once. The result is 8 header bytes, the last being the length 4, plus the 4
  // content bytes.
  std::string frame = RIVO_ERPLv2::EncodeFrame("\x00|\x07|", 4);
  EXPECT_EQ(frame, std::string("\xEB\x02\x00\x00\x00\x00\x00\x04\x00|\x07|", 12));
}

TEST(FrameReader, StopsAtTheEndOfEachMessage) {
  // The frames take 8 + 2 = 10 and 8 + 3 = 11 bytes, so the first feed must stop at 10 although
  // all 21 are offered.
  std::string stream = RIVO_ERPLv2::EncodeFrame("ab", 2) + RIVO_ERPLv2::EncodeFrame("cde", 3);
  RIVO_FrameReader reader;
  RIVO_FrameReader::Result r = reader.feed(stream.data(), stream.size());
  EXPECT_EQ(r.status, RIVO_FrameReader::kMessage);
  EXPECT_EQ(r.consumed, 10u);
  // Until the message is taken nothing more is consumed.
  RIVO_FrameReader::Result again = reader.feed(stream.data() + 10, stream.size() - 10);
  EXPECT_EQ(again.status, RIVO_FrameReader::kMessage);
  EXPECT_EQ(again.consumed, 0u);
  RIVO_Message m;
  reader.takeMessage(m);
  EXPECT_EQ(m.bytes(), "ab");
  r = reader.feed(stream.data() + 10, stream.size() - 10);
  EXPECT_EQ(r.status, RIVO_FrameReader::kMessage);
  reader.takeMessage(m);
  EXPECT_EQ(m.bytes(), "cde");
}

struct BadHeaderCase {
  const char* name;
  std::string bytes;
  size_t consumedBeforeError;  // the bad byte itself is not consumed
  RIVOErr_t error;
};

TEST(FrameReader, RefusesBadFramingAtTheFirstTellingByte) {
  const uint32_t max = RIVO_ERPLv2::kMaxMessageSize;
  // The counts follow the header layout: a wrong marker is seen with 0 bytes consumed, a wrong
  // version with 1 and a wrong reserved byte with 2. The length can be judged only when its last
  // byte is in, so those rows consume all 8.
  const std::vector<BadHeaderCase> cases = {
      {"raw query without framing", std::string("\x00|\x07|", 4), 0, kRIVO_ErrBadFrameHeader},
      {"text", "GET / HTTP/1.1\r\n", 0, kRIVO_ErrBadFrameHeader},
      {"other version", Header(4, RIVO_ERPLv2::kMarker, 0x01), 1, kRIVO_ErrBadFrameHeader},
      {"reserved bits set", Header(4, RIVO_ERPLv2::kMarker, RIVO_ERPLv2::kVersion, 0x80), 2,
       kRIVO_ErrBadFrameHeader},
      {"one byte over the maximum", Header(max + 1), 8, kRIVO_ErrFrameTooLarge},
      {"4 GiB announced", Header(0xFFFFFFFFu), 8, kRIVO_ErrFrameTooLarge},
  };
  for (const BadHeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    RIVO_FrameReader reader;
    // Followed by plenty of content, which must not be taken in.
    std::string stream = c.bytes + std::string(1000, 'x');
    RIVO_FrameReader::Result r = reader.feed(stream.data(), stream.size());
    EXPECT_EQ(r.status, RIVO_FrameReader::kError);
    EXPECT_EQ(r.consumed, c.consumedBeforeError);
    EXPECT_EQ(reader.error(), c.error);
    EXPECT_EQ(reader.heldCapacity(), 0u) << "nothing may be reserved for refused content";
    // The error stays.
    r = reader.feed(RIVO_ERPLv2::EncodeFrame("ok", 2).data(), 10);
    EXPECT_EQ(r.status, RIVO_FrameReader::kError);
    EXPECT_EQ(r.consumed, 0u);
  }
}

TEST(FrameReader, GarbageIsSeenFromItsFirstByteAlone) {
  RIVO_FrameReader reader;
  char byte = 'G';
  RIVO_FrameReader::Result r = reader.feed(&byte, 1);
  EXPECT_EQ(r.status, RIVO_FrameReader::kError);
  EXPECT_EQ(reader.error(), kRIVO_ErrBadFrameHeader);
}

TEST(FrameReader, ExactMaximumIsAcceptedAndALowerBoundIsHonoured) {
  // The bound given to the constructor replaces the default one: 100 bytes pass, and 101 are
  // refused from the header alone. The same reader does both without a reset, so a completed
  // message leaves it ready for the next frame.
  RIVO_FrameReader small(100);
  std::string ok = RIVO_ERPLv2::EncodeFrame(std::string(100, 'a').data(), 100);
  Collected c = FeedInPieces(small, ok, {ok.size()});
  EXPECT_EQ(c.error, kRIVO_Ok);
  ASSERT_EQ(c.messages.size(), 1u);
  std::string over = Header(101);
  c = FeedInPieces(small, over, {over.size()});
  EXPECT_EQ(c.error, kRIVO_ErrFrameTooLarge);
}

TEST(FrameReader, MemoryFollowsWhatArrivesNotWhatIsAnnounced) {
  RIVO_FrameReader reader;
  std::string header = Header(RIVO_ERPLv2::kMaxMessageSize);
  RIVO_FrameReader::Result r = reader.feed(header.data(), header.size());
  EXPECT_EQ(r.status, RIVO_FrameReader::kNeedMore);
  EXPECT_TRUE(reader.inFrame());
  // A header alone reserves a bounded first block, far below the announced size.
  EXPECT_LE(reader.heldCapacity(), 64u * 1024u);
  // The next bytes fit into the first block, so the limit still holds after content has begun to
  // arrive.
  std::string some(10, 'z');
  r = reader.feed(some.data(), some.size());
  EXPECT_EQ(r.status, RIVO_FrameReader::kNeedMore);
  EXPECT_LE(reader.heldCapacity(), 64u * 1024u);
}

TEST(FrameReader, ResetDropsAPartialFrameAndAnError) {
  RIVO_FrameReader reader;
  std::string frame = RIVO_ERPLv2::EncodeFrame("hello", 5);
  // 6 of the 13 bytes end inside the header, and that already counts as being in a frame.
  reader.feed(frame.data(), 6);
  EXPECT_TRUE(reader.inFrame());
  reader.reset();
  EXPECT_FALSE(reader.inFrame());
  // The frame is sent again from its start. If the six earlier bytes had survived the reset, they
  // would be joined to it and the message would not come out as hello.
  Collected c = FeedInPieces(reader, frame, {frame.size()});
  ASSERT_EQ(c.messages.size(), 1u);
  EXPECT_EQ(c.messages[0], "hello");
  char bad = 'x';
  reader.feed(&bad, 1);
  EXPECT_TRUE(reader.failed());
  reader.reset();
  EXPECT_FALSE(reader.failed());
}

}  // namespace
