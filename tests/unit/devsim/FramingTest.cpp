// The simulator's framing against the golden byte rows of the link protocol:
// checksums, stuffing, sequence numbers, multi-block ends and EMBH pairs,
// in both directions (blocks the device sends, blocks it reads).
#include <gtest/gtest.h>

#include <string>

#include "TestBytes.h"

#include "Framing.h"
#include "LinkSettings.h"
#include "TVK/Configuration.h"
#include "TVK/Device.h"

using namespace devsim;
using devsimtest::B;
using devsimtest::Text;

namespace {

// STX 02 / ETX 03 both ways, the given checksum.
LinkSettings StxEtx() {
  // Whatever is not set here keeps its default, and the expected rows count on that: no checksum,
  // sequence number or pair of letters unless a test turns it on.
  LinkSettings s;
  s.hostStart = s.deviceStart = B({0x02});
  s.hostEnd = s.deviceEnd = B({0x03});
  return s;
}

// Feeds bytes to a reader; the blocks it completes.
std::vector<HostBlock> Read(const LinkSettings& s, const Bytes& bytes) {
  HostBlockReader reader(s);
  std::vector<HostBlock> blocks;
  // The reader keeps its state from byte to byte, so blocks may follow each other directly. An
  // unfinished block yields nothing, which is why callers assert the count before they index.
  for (uint8_t b : bytes)
    if (reader.feed(b) == HostBlockReader::kBlock) blocks.push_back(reader.block());
  return blocks;
}

}  // namespace

// Each row runs both ways: the framer must produce the bytes, and the reader must accept the same
// bytes as a host block. That works because StxEtx gives both directions the same start and end.
TEST(DevsimFraming, ChecksumsOfTheGoldenBlock) {
  struct Row {
    const char* what;
    void (*set)(LinkSettings&);
    Bytes block;
  };
  const Row rows[] = {
      {"LRC", [](LinkSettings& s) { s.lrc = true; }, B({0x02, 0x41, 0x42, 0x03, 0x02})},
      {"LRC skipping STX", [](LinkSettings& s) { s.lrc = s.lrcSkipStart = true; }, B({0x02, 0x41, 0x42, 0x03, 0x00})},
      {"DRC", [](LinkSettings& s) { s.drc = true; }, B({0x02, 0x41, 0x42, 0x03, 0x32})},
      {"CRC16", [](LinkSettings& s) { s.crc16 = true; }, B({0x02, 0x41, 0x42, 0x03, 0x0D, 0x21})},
      {"XMODEM", [](LinkSettings& s) { s.xmodem = true; }, B({0x02, 0x41, 0x42, 0x03, 0x71, 0x50})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Fresh settings for each row, otherwise the checksum of the previous row would stay on.
    LinkSettings s = StxEtx();
    row.set(s);
    DeviceFramer framer(s);
    // With 0 as second argument the message stays in one block; the multi-block tests pass 1 and
    // get one data byte per block.
    const std::vector<Bytes> sent = framer.frameMessage(Text("AB"), 0);
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(Hex(row.block), Hex(sent[0]));

    const std::vector<HostBlock> read = Read(s, row.block);
    ASSERT_EQ(1u, read.size());
    EXPECT_TRUE(read[0].ok) << read[0].problem;
    EXPECT_EQ(Text("AB"), read[0].data);
    EXPECT_FALSE(read[0].middle);

    Bytes broken = row.block;
    // The last byte belongs to the checksum in every row, so flipping a bit there leaves start,
    // data and end intact. The block must still be reported, as not ok, rather than vanish.
    broken.back() ^= 0x01;
    const std::vector<HostBlock> bad = Read(s, broken);
    ASSERT_EQ(1u, bad.size());
    EXPECT_FALSE(bad[0].ok);
    EXPECT_NE(std::string::npos, bad[0].problem.find("checksum"));
  }
}

TEST(DevsimFraming, CrcCatalogueCheckValues) {
  const Bytes digits = Text("123456789");
  // BB3D and 31C3 are the published check values of these two CRCs over the ASCII digits 1 to 9.
  EXPECT_EQ(0xBB3D, Crc16Arc(digits.data(), digits.size()));
  EXPECT_EQ(0x31C3, Crc16Xmodem(digits.data(), digits.size()));
}

TEST(DevsimFraming, DleStuffingAndTheChecksumsThatSkipIt) {
  LinkSettings s = StxEtx();
  s.dle.on = true;
  s.dle.value = 0x10;
  // A bare 03 in the data would end the block, so it is listed for escaping. 10 is not listed, yet
  // it is doubled below, because a single one would be taken as an escape.
  s.escapeList = B({0x03});
  s.lrc = true;
  DeviceFramer plain(s);
  // 02 ^ 10 ^ 03 ^ 03 = 12
  EXPECT_EQ("02 10 03 03 12", Hex(plain.frameMessage(B({0x03}), 0)[0]));
  s.lrcSkipDle = true;
  DeviceFramer skipping(s);
  // The escaping 10 is left out, the 03 it protects is not.
  EXPECT_EQ("02 10 03 03 02", Hex(skipping.frameMessage(B({0x03}), 0)[0]));
  // A data DLE is doubled and counts once: 02 ^ 10 ^ 03 = 11.
  EXPECT_EQ("02 10 10 03 11", Hex(skipping.frameMessage(B({0x10}), 0)[0]));

  // Two blocks back to back. In the first, the 02 after the end byte is the checksum, not a new
  // start. In the second, the second 10 is data, so the 03 behind it is a real end.
  const std::vector<HostBlock> read = Read(s, B({0x02, 0x10, 0x03, 0x03, 0x02, 0x02, 0x10, 0x10, 0x03, 0x11}));
  ASSERT_EQ(2u, read.size());
  EXPECT_TRUE(read[0].ok) << read[0].problem;
  EXPECT_EQ(B({0x03}), read[0].data);
  EXPECT_TRUE(read[1].ok) << read[1].problem;
  EXPECT_EQ(B({0x10}), read[1].data);
}

TEST(DevsimFraming, MultiBlockEndsAndSequenceNumbers) {
  LinkSettings s = StxEtx();
  s.etb.on = true;
  s.etb.value = 0x17;
  s.seqOn = true;
  s.seqFirst = '0';
  s.seqModulo = 10;
  DeviceFramer framer(s);
  const std::vector<Bytes> blocks = framer.frameMessage(Text("abcdefghijkl"), 1);
  ASSERT_EQ(12u, blocks.size());
  // Ten numbers from '0' on: the eleventh and twelfth blocks start again at '0' and '1'.
  const std::string seqs = "012345678901";
  for (size_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE(i);
    // Only the last block ends with ETX; the ones before it end with ETB.
    const uint8_t end = i + 1 < blocks.size() ? 0x17 : 0x03;
    EXPECT_EQ(Hex(B({0x02, seqs[i], "abcdefghijkl"[i], end})), Hex(blocks[i]));
  }

  // The host's two blocks of one message, as the reader sees them.
  s.lrc = true;
  // The sequence number counts in the LRC: 02 ^ 30 ^ 41 ^ 17 = 64 for the first block. Its end
  // byte 17 is what makes it a middle block.
  const std::vector<HostBlock> read =
      Read(s, B({0x02, '0', 'A', 0x17, 0x02 ^ '0' ^ 'A' ^ 0x17, 0x02, '1', 'B', 0x03, 0x02 ^ '1' ^ 'B' ^ 0x03}));
  ASSERT_EQ(2u, read.size());
  EXPECT_TRUE(read[0].ok && read[1].ok) << read[0].problem << read[1].problem;
  EXPECT_TRUE(read[0].middle);
  EXPECT_FALSE(read[1].middle);
  EXPECT_EQ('0', read[0].seq);
  EXPECT_EQ('1', read[1].seq);
}

TEST(DevsimFraming, EmbhPairsOfAThreeBlockMessageAndOfSingleOnes) {
  LinkSettings s = StxEtx();
  s.embh = true;
  // One framer for the whole test, since the message letter carries over: the first message closes
  // with 'a', so the next one gets 'b'.
  DeviceFramer framer(s);
  const std::vector<Bytes> three = framer.frameMessage(Text("xyz"), 1);
  ASSERT_EQ(3u, three.size());
  EXPECT_EQ(Hex(B({0x02, 'x', 'z', 'z', 0x03})), Hex(three[0]));
  EXPECT_EQ(Hex(B({0x02, 'y', 'a', 'z', 0x03})), Hex(three[1]));
  EXPECT_EQ(Hex(B({0x02, 'z', 'b', 'a', 0x03})), Hex(three[2]));
  // The next message, in one block: 'z' and the next message letter.
  EXPECT_EQ(Hex(B({0x02, 'q', 'z', 'b', 0x03})), Hex(framer.frameMessage(Text("q"), 0)[0]));
  // The answer to a first block is "PMOK" with 'z' 'z'.
  EXPECT_EQ(Hex(B({0x02, 'P', 'M', 'O', 'K', 'z', 'z', 0x03})), Hex(framer.frameEmbhAnswer(true, true)));

  // This block ends in 03 like a last one, so the reader can tell that more follows only from the
  // pair, which it must also take off the data.
  const std::vector<HostBlock> read = Read(s, three[0]);
  ASSERT_EQ(1u, read.size());
  EXPECT_TRUE(read[0].hasEmbh);
  EXPECT_EQ('z', read[0].bid);
  EXPECT_EQ('z', read[0].mid);
  EXPECT_TRUE(read[0].middle);
  EXPECT_EQ(Text("x"), read[0].data);
}

TEST(DevsimFraming, HeadersTrailersAndTheMiddleFlag) {
  LinkSettings s = StxEtx();
  s.hostHeader = B({0x1B, 0x42});
  s.hostEndTrailer = B({0x1B, 0x45});
  s.hostMiddleTrailer = B({0x1B, 0x4D});
  // The flag has the same value as the second byte of the middle trailer, so the reader must go by
  // position: in 41 4D 1B 4D, the data is 41 alone. Both blocks end in 03, and the second has
  // neither flag nor middle trailer.
  s.middleFlag.on = true;
  s.middleFlag.value = 0x4D;
  // middle: start, header, data, flag, middle trailer, end
  const std::vector<HostBlock> read =
      Read(s, B({0x02, 0x1B, 0x42, 'A', 0x4D, 0x1B, 0x4D, 0x03, 0x02, 0x1B, 0x42, 'B', 0x1B, 0x45, 0x03}));
  ASSERT_EQ(2u, read.size());
  EXPECT_TRUE(read[0].ok) << read[0].problem;
  EXPECT_TRUE(read[0].middle);
  EXPECT_EQ(Text("A"), read[0].data);
  EXPECT_TRUE(read[1].ok) << read[1].problem;
  EXPECT_FALSE(read[1].middle);
  EXPECT_EQ(Text("B"), read[1].data);

  // Only the second header byte differs (43 for 42), so the reported problem has to be the header.
  const std::vector<HostBlock> wrong = Read(s, B({0x02, 0x1B, 0x43, 'B', 0x1B, 0x45, 0x03}));
  ASSERT_EQ(1u, wrong.size());
  EXPECT_FALSE(wrong[0].ok);
  EXPECT_NE(std::string::npos, wrong[0].problem.find("header"));
  // Too short to hold its parts: refused without reading outside it.
  const std::vector<HostBlock> shortBlock = Read(s, B({0x02, 0x03}));
  ASSERT_EQ(1u, shortBlock.size());
  EXPECT_FALSE(shortBlock[0].ok);
}

// The settings come from the device's configuration record.
TEST(DevsimFraming, SettingsReadFromTheConfigurationFile) {
  TVK::Configuration* conf = TVK::Configuration::GetSingleton();
  ASSERT_TRUE(conf->load(toolbox::OString(TVK_SOURCE_DIR "/conf/examples/serial-printer-framed-protocol.xml")));
  const TVK::Device* device = conf->lookupDevice(toolbox::OString("BTP"), 1);
  // Stops the test here on a failed lookup, before the pointer is dereferenced below.
  ASSERT_NE(nullptr, device);
  LinkSettings s;
  std::string error;
  ASSERT_TRUE(FromConfiguration(*device, &s, &error)) << error;
  EXPECT_EQ("02", Hex(s.hostStart));
  EXPECT_EQ("03", Hex(s.deviceEnd));
  // The host's and the device's headers differ in one byte, 42 against 62, so mixing up the two
  // directions would show.
  EXPECT_EQ("1B 42", Hex(s.hostHeader));
  EXPECT_EQ("1B 62", Hex(s.deviceHeader));
  EXPECT_EQ("1B 65", Hex(s.deviceTrailer));
  EXPECT_TRUE(s.seqOn);
  EXPECT_EQ(0x30, s.seqFirst);
  EXPECT_EQ(10, s.seqModulo);
  EXPECT_TRUE(s.lrc && s.lrcSkipStart && !s.drc && !s.crc16);
  EXPECT_TRUE(s.embh && s.etb.is(0x17) && s.dle.is(0x10) && s.ack.is(0x06) && s.nak.is(0x15));
  EXPECT_EQ(1000u, s.ackTimeoutMs);
  EXPECT_EQ(9600u, s.baud);
  EXPECT_EQ(10u, s.bitsPerChar);
  // The configuration is shared by the whole process; left in place, this file's devices would
  // still be there for later tests.
  TVK::Configuration::DeleteSingleton();
}
