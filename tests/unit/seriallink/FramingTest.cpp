// Checksums and the blocks the driver frames for a write.
#include <gtest/gtest.h>

#include "Checksums.h"
#include "SerialLinkFixture.h"

using TVK::SerialProtocol;
using namespace tvktest;

namespace {

// "123456789" is the customary check input for CRCs. A change to the polynomial, bit order or
// start value of either function shows here first, before it turns up as a wrong trailer in the
// framed vectors below.
TEST(ChecksumTest, CatalogueCheckValues) {
  const Bytes digits = Text("123456789");
  EXPECT_EQ(0xBB3D, TVK::Crc16Arc(digits.data(), digits.size()));
  EXPECT_EQ(0x31C3, TVK::Crc16Xmodem(digits.data(), digits.size()));
}

// With the skip options on, the stuffed bytes must give the same sums as the unstuffed ones under
// default options. The LRC shows why it matters: 41^10^42 is 13, but counting both 10s cancels
// them and leaves 03.
TEST(ChecksumTest, DoubledDleCountsOnceWhenSkipped) {
  TVK::ChecksumOptions o;
  o.lrcSkipDle = o.drcSkipDle = o.crc16SkipDle = true;
  o.dle = 0x10;
  TVK::ChecksumSkipList none;
  const Bytes stuffed = B({0x41, 0x10, 0x10, 0x42});
  const Bytes plain = B({0x41, 0x10, 0x42});
  TVK::ChecksumResult a = TVK::ComputeCheckSums(stuffed.data(), stuffed.size(), o, none);
  TVK::ChecksumResult b = TVK::ComputeCheckSums(plain.data(), plain.size(), TVK::ChecksumOptions(), none);
  EXPECT_EQ(b.lrc, a.lrc);
  EXPECT_EQ(b.drc, a.drc);
  EXPECT_EQ(b.crc16, a.crc16);
  // None of the three skip flags set above names XMODEM, yet its sum must match the unstuffed
  // bytes too.
  EXPECT_EQ(b.xmodem, a.xmodem);
}

// One row of the table: data is what the caller writes, block is everything expected on the line,
// checksum included. The dle flag turns on escaping with 10, while lrcSkipDle only decides whether
// the LRC counts the escapes.
struct FrameCase {
  const char* name;
  SerialProtocol::ChecksumType_t type;
  bool lrcSkipStx;
  bool lrcSkipDle;
  bool dle;
  Bytes data;
  Bytes block;
};

class FramingTable : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FramingTable, OneBlockOnTheLine) {
  const FrameCase& c = GetParam();
  SerialLink link;
  link.protocol().getSTX().setValue(B({0x02}));
  link.protocol().getETX().setValue(B({0x03}));
  // kChecksumInvalid marks a row without a checksum, so init is not called and the block must end
  // at ETX.
  if (c.type != SerialProtocol::Checksum::kChecksumInvalid) {
    link.protocol().getChecksum().init(c.type, c.lrcSkipStx, c.lrcSkipDle, false, false, false);
  }
  if (c.dle) link.protocol().getDLE().setValue(0x10);
  link.make();
  // Both statuses have to be online before sendData can return a block;
  // NoBlockIsBuiltUntilBothStatusesAreOnline covers the other case.
  link.setLines(true, true);
  ASSERT_TRUE(link.write(c.data));
  EXPECT_EQ(HexOf(c.block), HexOf(link.sendData()));
  EXPECT_EQ(1, link.listener.writeCompletes);
  EXPECT_TRUE(link.sendData().empty());
}

// The sums follow the ETX and cover it. LRC: 02^41^42^03 = 02, or 00 without the STX. DRC 32
// results from rotating the running value right one bit before each XOR: 02, 40, 62, 32. CRC16
// counts the STX, but XMODEM leaves it out even with lrcSkipStx false; both go high byte first. In
// the stuffing rows the LRC is 02^03^03 = 02 without the escape and 12 with it.
INSTANTIATE_TEST_SUITE_P(
    Vectors, FramingTable,
    ::testing::Values(
        FrameCase{"Lrc", SerialProtocol::Checksum::kChecksumLRC, false, false, false, Text("AB"), B({2, 0x41, 0x42, 3, 0x02})},
        FrameCase{"LrcSkipStx", SerialProtocol::Checksum::kChecksumLRC, true, false, false, Text("AB"), B({2, 0x41, 0x42, 3, 0x00})},
        FrameCase{"Drc", SerialProtocol::Checksum::kChecksumDRC, false, false, false, Text("AB"), B({2, 0x41, 0x42, 3, 0x32})},
        FrameCase{"Crc16HighByteFirstOverStx", SerialProtocol::Checksum::kChecksumCRC16, false, false, false, Text("AB"),
                  B({2, 0x41, 0x42, 3, 0x0D, 0x21})},
        FrameCase{"XmodemWithoutStx", SerialProtocol::Checksum::kChecksumXMODEM_CRC16, false, false, false, Text("AB"),
                  B({2, 0x41, 0x42, 3, 0x71, 0x50})},
        FrameCase{"LrcPlusDrc", SerialProtocol::Checksum::kChecksumLRC_DRC, false, false, false, Text("AB"),
                  B({2, 0x41, 0x42, 3, 0x02, 0x32})},
        FrameCase{"NoChecksum", SerialProtocol::Checksum::kChecksumInvalid, false, false, false, Text("AB"), B({2, 0x41, 0x42, 3})},
        // The ETX byte is escaped; the skip-DLE LRC leaves out the stuffing 10.
        FrameCase{"DleStuffingLrcSkipsDle", SerialProtocol::Checksum::kChecksumLRC, false, true, true, B({0x03}),
                  B({2, 0x10, 0x03, 3, 0x02})},
        FrameCase{"DleStuffingLrcCountsDle", SerialProtocol::Checksum::kChecksumLRC, false, false, true, B({0x03}),
                  B({2, 0x10, 0x03, 3, 0x12})},
        FrameCase{"DleDoubled", SerialProtocol::Checksum::kChecksumInvalid, false, false, true, B({0x10}),
                  B({2, 0x10, 0x10, 3})}),
    [](const ::testing::TestParamInfo<FrameCase>& i) { return std::string(i.param.name); });

// Each block: stx, sequence number, one data byte, ETB (middle) or ETX (last), LRC.
TEST(FramingTest, MultiBlockWithSequenceNumbersRunsZeroToNine) {
  SerialLink link;
  link.protocol().getSTX().setValue(B({0x02}));
  link.protocol().getETX().setValue(B({0x03}));
  link.protocol().getETB().setValue(0x17);
  link.protocol().getSeqNumber().setValue('0');
  link.protocol().getSeqNumber().setModulo(10);
  link.protocol().getChecksum().init(SerialProtocol::Checksum::kChecksumLRC, false, false, false, false, false);
  // Five bytes of block (STX, sequence number, data, ETB or ETX, LRC) plus one kept free for an
  // escape, so each block carries one data byte.
  link.protocol().setMaxBlockSize(6);
  link.make();
  link.setLines(true, true);
  // Twelve blocks, two more than the modulo, so the numbering has to wrap: K and L go out as '0'
  // and '1'.
  const std::string data = "ABCDEFGHIJKL";
  ASSERT_TRUE(link.write(Text(data)));
  for (size_t i = 0; i < data.size(); ++i) {
    SCOPED_TRACE(i);
    const bool last = i + 1 == data.size();
    Bytes expect = B({0x02, '0' + static_cast<int>(i % 10), data[i], last ? 0x03 : 0x17});
    // The LRC starts at the STX. For the first block, 02^30^41^17 = 64.
    uint8_t lrc = 0;
    for (uint8_t b : expect) lrc ^= b;
    expect.push_back(lrc);
    EXPECT_EQ(HexOf(expect), HexOf(link.sendData()));
    // The listener hears of the write once, with the last block, not once per block.
    EXPECT_EQ(last ? 1 : 0, link.listener.writeCompletes);
  }
}

TEST(FramingTest, MiddleBlocksEndWithEtxWhenEtbIsOff) {
  SerialLink link;
  link.protocol().getSTX().setValue(B({0x02}));
  link.protocol().getETX().setValue(B({0x03}));
  link.protocol().setMaxBlockSize(4);  // stx, one byte, its escape room, etx
  link.make();
  link.setLines(true, true);
  ASSERT_TRUE(link.write(Text("AB")));
  // Without EMBH there is no acknowledgement to wait for, so the second block can be fetched
  // straight after the first.
  EXPECT_EQ("02 41 03", HexOf(link.sendData()));
  EXPECT_EQ("02 42 03", HexOf(link.sendData()));
}

// Block letter first: the first block zz, then az, then the last block ba.
TEST(FramingTest, EmbhPairsOfAThreeBlockMessageWaitForTheDevicesAcknowledgement) {
  SerialLink link;
  link.protocol().getSTX().setValue(B({0x02}));
  link.protocol().getETX().setValue(B({0x03}));
  link.protocol().getEMBH().setEnabled(true);
  link.protocol().setMaxBlockSize(6);  // stx, data, pair, etx, escape room
  link.make();
  link.setLines(true, true);
  // The first letter of a pair counts the blocks z, a, b. The second stays z on middle blocks and
  // is the message letter on the last one, here a.
  ASSERT_TRUE(link.write(Text("XYZ")));
  EXPECT_EQ(HexOf(Cat(B({2}), Cat(Text("Xzz"), B({3})))), HexOf(link.sendData()));
  EXPECT_TRUE(link.sendData().empty()) << "a middle block waits for PMOK";
  link.receive(Cat(B({2}), Cat(Text("PMOKzz"), B({3}))));
  EXPECT_EQ(HexOf(Cat(B({2}), Cat(Text("Yaz"), B({3})))), HexOf(link.sendData()));
  link.receive(Cat(B({2}), Cat(Text("PMOKza"), B({3}))));
  EXPECT_EQ(HexOf(Cat(B({2}), Cat(Text("Zba"), B({3})))), HexOf(link.sendData()));
  // The last block needs no PMOK: the write is complete once that block has been sent.
  EXPECT_EQ(1, link.listener.writeCompletes);
  EXPECT_EQ(0, link.listener.inputs) << "acknowledgements are not input";
  // The next message is a single block with the next message letter.
  ASSERT_TRUE(link.write(Text("Q")));
  EXPECT_EQ(HexOf(Cat(B({2}), Cat(Text("Qzb"), B({3})))), HexOf(link.sendData()));
}

TEST(FramingTest, AWriteCancelledByAPowerGlitchLeavesNoAcknowledgementWait) {
  SerialLink link;
  link.protocol().getSTX().setValue(B({0x02}));
  link.protocol().getETX().setValue(B({0x03}));
  link.protocol().getEMBH().setEnabled(true);
  link.protocol().setMaxBlockSize(6);
  link.protocol().setDelayCancelPrintOnPowerOff(false);
  link.make();
  link.setLines(true, true);
  ASSERT_TRUE(link.write(Text("XYZ")));
  // Taking the first of three blocks puts the driver into its wait for PMOK, the state that the
  // power loss must clear.
  EXPECT_FALSE(link.sendData().empty());
  // Power drops while the middle block waits for PMOK: the write is cancelled
  // at once, and the power is back before the change is reported.
  link.driver().statusUpdate(false, false);
  EXPECT_EQ(1, link.listener.writeCompletes);
  EXPECT_TRUE(link.driver().isLastWriteCutByPowerOff()) << "the core names it an aborted write";
  link.driver().statusUpdate(true, true);
  // The return of power counts only once it is reported, and no block is built before that.
  link.runTimersAfter(10);
  // The cancelled block's PMOK never comes; the next write must not wait for it.
  ASSERT_TRUE(link.write(Text("Q")));
  // Accepting a new write clears the mark left by the aborted one.
  EXPECT_FALSE(link.driver().isLastWriteCutByPowerOff());
  // A leftover wait for PMOK would make this come back empty.
  EXPECT_FALSE(link.sendData().empty());
}

TEST(FramingTest, UnlimitedBlockSizeSendsTheWholeWriteInOneBlock) {
  SerialLink link;
  link.protocol().getSTX().setValue(B({0x02}));
  link.protocol().getETX().setValue(B({0x03}));
  link.make();
  link.setLines(true, true);
  // No maximum is set, so 5000 data bytes must leave as a single block of 5002.
  const Bytes data(5000, 'x');
  ASSERT_TRUE(link.write(data));
  EXPECT_EQ(HexOf(Cat(Cat(B({2}), data), B({3}))), HexOf(link.sendData()));
}

TEST(FramingTest, BlockSizeWithoutRoomForDataRefusesTheWrite) {
  SerialLink link;
  link.protocol().getSTX().setValue(B({0x02}));
  link.protocol().getETX().setValue(B({0x03}));
  link.protocol().getChecksum().init(SerialProtocol::Checksum::kChecksumCRC16, false, false, false, false, false);
  link.protocol().setMaxBlockSize(5);
  // STX, ETX and the two CRC bytes take four of the five, and the last is kept for an escape,
  // which leaves 0.
  EXPECT_EQ(0, link.protocol().dataRoomPerBlock());
  link.make();
  link.setLines(true, true);
  // The write is refused at once and logged, so nothing is queued that could never be sent.
  EXPECT_FALSE(link.write(Text("AB")));
  EXPECT_TRUE(link.log.has(TVK::kLogError, "leaves no room for data"));
  EXPECT_TRUE(link.sendData().empty());
  link.protocol().setMaxBlockSize(7);
  // 7 - 4 - 1 = 2: the escape byte is set aside even though no DLE is configured.
  EXPECT_EQ(2, link.protocol().dataRoomPerBlock());
}

TEST(FramingTest, MessagePrefixAndSuffixTravelInsideTheData) {
  SerialLink link;
  link.protocol().getSTX().setValue(B({0x02}));
  link.protocol().getETX().setValue(B({0x03}));
  link.protocol().getSOM().setValue(B({0x1B}));
  link.protocol().getEOM().setValue(B({0x0D}));
  link.protocol().getOutgoingBlockHeader().setValue(Text("H"));
  link.protocol().getOutgoingEndBlockTrailer().setValue(Text("T"));
  link.make();
  link.setLines(true, true);
  ASSERT_TRUE(link.write(Text("ok")));
  // From the outside in: STX and ETX, then block header 48 and trailer 54, then prefix 1B and
  // suffix 0D directly around "ok".
  EXPECT_EQ("02 48 1B 6F 6B 0D 54 03", HexOf(link.sendData()));
}

TEST(FramingTest, NoBlockIsBuiltUntilBothStatusesAreOnline) {
  SerialLink link;
  link.protocol().getSTX().setValue(B({0x02}));
  link.protocol().getETX().setValue(B({0x03}));
  link.protocol().setStatusChangeThreshold(500);
  link.make();
  link.setLines(true, false);
  // A write is accepted while one status is offline and is held until both are reported online.
  ASSERT_TRUE(link.write(Text("A")));
  EXPECT_TRUE(link.sendData().empty());
  link.driver().statusUpdate(true, true);
  EXPECT_TRUE(link.sendData().empty()) << "not reported yet";
  // One past the threshold of 500, so the change is now reported and the held block comes out.
  link.runTimersAfter(501);
  EXPECT_EQ("02 41 03", HexOf(link.sendData()));
}

TEST(FramingTest, PortSettingsString) {
  SerialLink link;
  link.make(false);
  // Nothing is configured here, so these are the defaults. The string has the key=value form that
  // SerialParseSettings reads, so its spelling matters as well as its values.
  EXPECT_STREQ("BAUD=9600 DATA=8 PARITY=N STOP=1 to=off xon=off odsr=off octs=off dtr=on rts=on idsr=off",
               link.driver().getPortSettings());
}

}  // namespace
