// Reception: blocks into messages, acknowledgements, the checks of a block,
// multi-block assembly, the digital filter.
#include <gtest/gtest.h>

#include "SerialLinkFixture.h"

using TVK::SerialProtocol;
using namespace tvktest;

namespace {

const int ACK = 0x06;
const int NAK = 0x15;

// stx 02, etx 03, LRC, ACK/NAK: the plain framed link.
void PlainLink(SerialLink& link) {
  link.protocol().getSTX().setValue(B({0x02}));
  link.protocol().getETX().setValue(B({0x03}));
  link.protocol().getChecksum().init(SerialProtocol::Checksum::kChecksumLRC, false, false, false, false, false);
  link.protocol().getAckNak().getACK().setValue(ACK);
  link.protocol().getAckNak().getNAK().setValue(NAK);
  link.protocol().getAckNak().setMaxRetries(3);
  link.protocol().getAckNak().setTimeout(1000);
}

Bytes Lrc(Bytes block) {
  uint8_t lrc = 0;
  for (uint8_t b : block) lrc ^= b;
  block.push_back(lrc);
  return block;
}

struct InCase {
  const char* name;
  Bytes line;
  Bytes control;   // what the driver answers
  Bytes message;   // what the core reads; empty for none
  const char* log;  // a line that must be logged, or ""
};

class InboundTable : public ::testing::TestWithParam<InCase> {};

TEST_P(InboundTable, Block) {
  const InCase& c = GetParam();
  SerialLink link;
  PlainLink(link);
  link.protocol().getETB().setValue(0x17);
  link.make();
  link.setLines(true, true);
  EXPECT_EQ(c.line.size(), link.receive(c.line));
  EXPECT_EQ(HexOf(c.control), HexOf(link.sendControl()));
  EXPECT_EQ(c.message.empty(), link.listener.inputs == 0);
  if (!c.message.empty()) {
    EXPECT_EQ(HexOf(c.message), HexOf(link.read()));
  }
  if (*c.log) {
    EXPECT_TRUE(link.log.count(c.log)) << link.log.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Edges, InboundTable,
    ::testing::Values(
        InCase{"GoodBlock", B({2, 0x31, 0x32, 3, 0x02}), B({ACK}), Text("12"), ""},
        InCase{"BadLrc", B({2, 0x31, 0x32, 3, 0x00}), B({NAK}), Bytes(),
               "[BTP1] LRC mismatch: received 00 while expecting 02. Check if physical device supports LRC."},
        InCase{"EtbThenEtxIsOneMessage", Cat(Lrc(B({2, 'A', 0x17})), Lrc(B({2, 'B', 3}))), B({ACK, ACK}), Text("AB"),
               ""},
        InCase{"TwoMessagesBeforeAFetchLoseTheFirst", Cat(Lrc(B({2, 'A', 3})), Lrc(B({2, 'B', 3}))), B({ACK, ACK}),
               Text("B"), "Core layer underrun: lost input data A"}),
    [](const ::testing::TestParamInfo<InCase>& i) { return std::string(i.param.name); });

TEST(InboundTest, RepeatedBlockIsAcknowledgedAndNotDeliveredTwice) {
  SerialLink link;
  PlainLink(link);
  link.protocol().getSeqNumber().setValue('0');
  link.protocol().getSeqNumber().setModulo(10);
  link.protocol().getSeqNumber().setSynchReceive(false);
  link.make();
  link.setLines(true, true);
  const Bytes block = Lrc(B({2, '0', 'X', 3}));
  link.receive(block);
  EXPECT_EQ(HexOf(Text("X")), HexOf(link.read()));
  link.receive(block);
  EXPECT_EQ(1, link.listener.inputs);
  EXPECT_EQ(HexOf(B({ACK, ACK})), HexOf(link.sendControl()));
  link.receive(Lrc(B({2, '2', 'Y', 3})));
  EXPECT_EQ(HexOf(B({NAK})), HexOf(link.sendControl())) << "'1' is expected";
  link.receive(Lrc(B({2, '1', 'Y', 3})));
  EXPECT_EQ(2, link.listener.inputs);
}

TEST(InboundTest, SynchReceiveAdoptsTheFirstSequenceNumber) {
  SerialLink link;
  PlainLink(link);
  link.protocol().getSeqNumber().setValue('0');
  link.protocol().getSeqNumber().setModulo(10);
  link.make();
  link.setLines(true, true);
  link.receive(Lrc(B({2, '5', 'a', 3})));
  EXPECT_EQ(HexOf(Text("a")), HexOf(link.read()));
  link.receive(Lrc(B({2, '6', 'b', 3})));
  EXPECT_EQ(HexOf(Text("b")), HexOf(link.read()));
  link.receive(Lrc(B({2, '5', 'c', 3})));
  EXPECT_EQ(2, link.listener.inputs) << "adopted once only";
  EXPECT_EQ(HexOf(B({ACK, ACK, NAK})), HexOf(link.sendControl()));
}

TEST(InboundTest, SilenceEndsABlockWithoutEtx) {
  SerialLink link;
  link.protocol().setReceivedTimeout(50);
  link.protocol().getAddedDataPrefix().setValue(Text("<"));
  link.protocol().getAddedDataSuffix().setValue(Text(">"));
  link.make();
  link.setLines(true, true);
  ASSERT_TRUE(link.driver().isBlockReceivedTimeoutActivated());
  EXPECT_FALSE(link.driver().isCurrentBlockReceived()) << "no byte yet";
  link.receive(Text("4711"));
  EXPECT_FALSE(link.driver().isCurrentBlockReceived());
  TVK::SmartTimestamp due;
  ASSERT_TRUE(link.driver().isPollRequired(due));
  EXPECT_EQ(50, due - link.port().receivedAt);
  AdvanceClock(51);
  ASSERT_TRUE(link.driver().isCurrentBlockReceived());
  link.driver().handleCompleteBlock();
  EXPECT_EQ(HexOf(Text("<4711>")), HexOf(link.read()));
  EXPECT_FALSE(link.driver().isCurrentBlockReceived()) << "the block is gone";
}

TEST(InboundTest, BlockShorterThanItsFramingIsRefused) {
  SerialLink link;
  link.protocol().getSTX().setValue(B({0x02}));
  link.protocol().getChecksum().init(SerialProtocol::Checksum::kChecksumLRC, false, false, false, false, false);
  link.protocol().getAckNak().getNAK().setValue(NAK);
  link.protocol().getIncomingBlockHeader().setValue(Text("HDR"));
  link.protocol().setReceivedTimeout(50);
  link.make();
  link.setLines(true, true);
  link.receive(B({2, 'H'}));
  AdvanceClock(51);
  ASSERT_TRUE(link.driver().isCurrentBlockReceived());
  link.driver().handleCompleteBlock();
  EXPECT_EQ(HexOf(B({NAK})), HexOf(link.sendControl()));
  EXPECT_EQ(0, link.listener.inputs);
  EXPECT_TRUE(link.log.count("is shorter than its framing"));
}

TEST(InboundTest, DigitalFilterStabilityThreePassesEachReadingOnce) {
  SerialLink link;
  link.protocol().getSTX().setValue(B({0x02}));
  link.protocol().getETX().setValue(B({0x03}));
  link.protocol().getDigitalFilter().setActivation(true);
  link.protocol().getDigitalFilter().setStability(3);
  link.make();
  link.setLines(true, true);
  const std::string readings = "XXXXYYY";
  std::string passed;
  for (char r : readings) {
    const int before = link.listener.inputs;
    link.receive(B({2, r, 3}));
    if (link.listener.inputs > before) passed += static_cast<char>(link.read()[0]);
  }
  EXPECT_EQ("XY", passed);
}

TEST(InboundTest, DigitalFilterDetectChangeAndPrefix) {
  SerialLink link;
  link.protocol().getSTX().setValue(B({0x02}));
  link.protocol().getETX().setValue(B({0x03}));
  link.protocol().getDigitalFilter().setActivation(true);
  link.protocol().getDigitalFilter().setDetectChange(true);
  link.protocol().getDigitalFilter().setPrefix(Text("S"));
  link.make();
  link.setLines(true, true);
  std::string passed;
  for (const char* r : {"S1", "S1", "S2", "X2", "S2", "S1"}) {
    const int before = link.listener.inputs;
    link.receive(Cat(Cat(B({2}), Text(r)), B({3})));
    if (link.listener.inputs > before) {
      Bytes m = link.read();
      passed += std::string(m.begin(), m.end()) + " ";
    }
  }
  EXPECT_EQ("S1 S2 S1 ", passed);
}

TEST(InboundTest, SharedPortIgnoresAnotherDevicesBlockSilently) {
  SerialLink link;
  PlainLink(link);
  link.protocol().getIncomingBlockHeader().setValue(Text("R"));
  link.make();
  link.port().shared = true;
  link.setLines(true, true);
  EXPECT_EQ(0u, link.receive(Text("garbage"))) << "refused: offered to the other owners";
  link.receive(Lrc(B({2, 'P', '1', 3})));
  EXPECT_TRUE(link.sendControl().empty());
  EXPECT_EQ(0, link.listener.inputs);
  EXPECT_FALSE(link.log.count("does not match"));
  link.receive(Lrc(B({2, 'R', '1', 3})));
  EXPECT_EQ(HexOf(Text("1")), HexOf(link.read()));
  EXPECT_EQ(HexOf(B({ACK})), HexOf(link.sendControl()));
}

TEST(InboundTest, UnsharedPortRefusesAWrongHeaderWithNak) {
  SerialLink link;
  PlainLink(link);
  link.protocol().getIncomingBlockHeader().setValue(Text("R"));
  link.make();
  link.setLines(true, true);
  link.receive(Lrc(B({2, 'P', '1', 3})));
  EXPECT_EQ(HexOf(B({NAK})), HexOf(link.sendControl()));
  EXPECT_TRUE(link.log.count("BTP1: Received block header 'P' does not match expected value 'R'"));
}

TEST(InboundTest, EmbhThreeBlocksFormOneMessageAndAreAcknowledged) {
  SerialLink link;
  link.protocol().getSTX().setValue(B({0x02}));
  link.protocol().getETX().setValue(B({0x03}));
  link.protocol().getEMBH().setEnabled(true);
  link.make();
  link.setLines(true, true);
  auto block = [](const std::string& body) { return Cat(Cat(B({2}), Text(body)), B({3})); };
  link.receive(block("onezz"));
  EXPECT_EQ(HexOf(block("PMOKzz")), HexOf(link.sendData())) << "the first block is acknowledged";
  link.receive(block("twoaz"));
  EXPECT_EQ(HexOf(block("PMOKza")), HexOf(link.sendData()));
  link.receive(block("twoaz"));
  EXPECT_TRUE(link.log.count("BTP1: Received wrong EMBH, the block must be out-of-sequence or duplicate, we discard it."));
  EXPECT_EQ(0, link.listener.inputs);
  link.receive(block("threeba"));
  EXPECT_EQ(1, link.listener.inputs);
  EXPECT_EQ(HexOf(Text("onetwothree")), HexOf(link.read()));
  link.receive(block("againzb"));
  EXPECT_EQ(HexOf(Text("again")), HexOf(link.read())) << "reception goes on after a multi-block message";
  EXPECT_EQ(0, link.listener.writeCompletes) << "acknowledgement blocks complete no write";
}

// The acknowledgement block does not fit the block size that data blocks
// keep to: it goes out whole all the same, as do more control bytes than a
// block holds.
TEST(InboundTest, AcknowledgementsLargerThanTheBlockSizeGoOutWhole) {
  SerialLink link;
  PlainLink(link);
  link.protocol().getEMBH().setEnabled(true);
  link.protocol().setMaxBlockSize(7);
  link.make();
  link.setLines(true, true);
  for (int i = 0; i < 20; ++i) link.receive(B({2, 'x', 3, 0x00}));
  EXPECT_EQ(HexOf(Bytes(20, NAK)), HexOf(link.sendControl()));
  link.receive(Lrc(Cat(Cat(B({2}), Text("onezz")), B({3}))));
  EXPECT_EQ(HexOf(B({ACK})), HexOf(link.sendControl()));
  EXPECT_EQ(HexOf(Lrc(Cat(Cat(B({2}), Text("PMOKzz")), B({3})))), HexOf(link.sendData()));
}

// With no retry count configured (0) a good block still advances the
// expected sequence number.
TEST(InboundTest, SequenceNumbersAdvanceWithoutARetryCount) {
  SerialLink link;
  PlainLink(link);
  link.protocol().getAckNak().setMaxRetries(0);
  link.protocol().getSeqNumber().setValue('0');
  link.protocol().getSeqNumber().setModulo(10);
  link.protocol().getSeqNumber().setSynchReceive(false);
  link.make();
  link.setLines(true, true);
  for (char seq : std::string("0123")) {
    link.receive(Lrc(B({2, seq, 'd', 3})));
    EXPECT_EQ(HexOf(Text("d")), HexOf(link.read())) << seq;
  }
  EXPECT_EQ(HexOf(B({ACK, ACK, ACK, ACK})), HexOf(link.sendControl()));
}

TEST(InboundTest, EndlessBlockIsDroppedNotHeld) {
  SerialLink link("BTP", {TVK::kLogError, TVK::kLogWarning});
  PlainLink(link);
  link.make();
  link.setLines(true, true);
  link.receive(Cat(B({2}), Bytes(2 * TVK::DeviceDriver::kMaxMessageBytes + 300, 'x')));
  EXPECT_TRUE(link.log.count("without an end: its data is dropped"));
  EXPECT_EQ(HexOf(B({NAK})), HexOf(link.sendControl()));
  link.receive(Lrc(B({2, 'o', 'k', 3})));
  EXPECT_EQ(HexOf(Text("ok")), HexOf(link.read()));
}

TEST(InboundTest, EndlessMultiBlockMessageIsDroppedNotHeld) {
  SerialLink link("BTP", {TVK::kLogError, TVK::kLogWarning});
  PlainLink(link);
  link.protocol().getETB().setValue(0x17);
  link.make();
  link.setLines(true, true);
  const Bytes middle = Lrc(Cat(Cat(B({2}), Bytes(4096, 'm')), B({0x17})));
  for (uint32_t sent = 0; sent <= TVK::DeviceDriver::kMaxMessageBytes; sent += 4096) link.receive(middle);
  EXPECT_TRUE(link.log.count("Received message exceeds " + std::to_string(TVK::DeviceDriver::kMaxMessageBytes) +
                             " bytes: its blocks are dropped"));
  link.receive(Lrc(B({2, 'e', 'n', 'd', 3})));
  Bytes got = link.read();
  EXPECT_LT(got.size(), TVK::DeviceDriver::kMaxMessageBytes);
  EXPECT_EQ(HexOf(Text("end")), HexOf(Bytes(got.end() - 3, got.end())));
}

TEST(InboundTest, SensitiveReaderDataNeverReachesTheLog) {
  SerialLink link("MSR");
  PlainLink(link);
  link.make();
  link.setLines(true, true);
  link.receive(Lrc(B({2, 'S', 'E', 'C', 'R', 'E', 'T', 3})));
  EXPECT_EQ(HexOf(Text("SECRET")), HexOf(link.read()));
  EXPECT_FALSE(link.log.anyContains("SECRET"));
  EXPECT_FALSE(link.log.anyContains("ECR"));
  EXPECT_TRUE(link.log.anyContains("??????"));
}

}  // namespace
