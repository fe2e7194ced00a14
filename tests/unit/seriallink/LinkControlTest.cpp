// Acknowledgements, retries and time-outs, ENQ, the debounced status,
// power-off cancellation, opening and closing.
#include <gtest/gtest.h>

#include <thread>

#include "SerialLinkFixture.h"

using TVK::DeviceListenerInterface;
using TVK::SerialProtocol;
using namespace tvktest;

namespace {

const int ACK = 0x06;
const int NAK = 0x15;
const int ENQ = 0x05;
const int CAN = 0x18;

// stx, sequence '0'..'9', etx, LRC, ACK/NAK with 1 s and 3 transmissions.
void AckedLink(SerialLink& link) {
  link.protocol().getSTX().setValue(B({0x02}));
  link.protocol().getETX().setValue(B({0x03}));
  link.protocol().getSeqNumber().setValue('0');
  link.protocol().getSeqNumber().setModulo(10);
  link.protocol().getChecksum().init(SerialProtocol::Checksum::kChecksumLRC, false, false, false, false, false);
  link.protocol().getAckNak().getACK().setValue(ACK);
  link.protocol().getAckNak().getNAK().setValue(NAK);
  link.protocol().getAckNak().getNAK().setValue(NAK);
  link.protocol().getAckNak().setTimeout(1000);
  link.protocol().getAckNak().setMaxRetries(3);
  link.protocol().getENQ().setValue(ENQ);
  link.protocol().getCAN().setValue(CAN);
}

// The acked link, opened, with both statuses ONLINE.
void AckedOnlineLink(SerialLink& link) {
  AckedLink(link);
  link.make();
  link.setLines(true, true);
}

Bytes Block(char seq, const std::string& data) {
  Bytes b = Cat(Cat(B({2, seq}), Text(data)), B({3}));
  uint8_t lrc = 0;
  for (uint8_t x : b) lrc ^= x;
  b.push_back(lrc);
  return b;
}

TEST(LinkControlTest, OpenQueuesCanAndCloseWaitsForDeregistration) {
  SerialLink link;
  AckedLink(link);
  link.make(false);
  EXPECT_TRUE(link.driver().open());
  EXPECT_FALSE(link.driver().open()) << "already open";
  EXPECT_EQ(HexOf(B({CAN})), HexOf(link.sendControl()));
  EXPECT_EQ("BAUD=9600 DATA=8 PARITY=N STOP=1 to=off xon=off odsr=off octs=off dtr=on rts=on idsr=off",
            link.port().settings);
  EXPECT_TRUE(link.driver().isOpened());
  std::thread poller([&] {
    while (!link.driver().isClosed()) platform::SleepMs(5);
    link.driver().deregister();
  });
  link.driver().close();
  poller.join();
  EXPECT_EQ(TVK::DeviceDriver::kDeregistered, link.driver().getState());
  EXPECT_FALSE(link.log.count("Cannot deregister driver"));
  TVK::SmartBuffer data("x");
  TVK::Properties props;
  EXPECT_FALSE(link.driver().write(data, 1000, "", "", props));
  EXPECT_TRUE(link.log.count("[BTP1] Attempting a write to a closed driver."));
}

// Closes the driver as the poller would: it deregisters the driver once it
// sees it closing.
void CloseThroughThePoller(TVK::DeviceDriver& driver) {
  std::thread poller([&] {
    while (!driver.isClosed()) platform::SleepMs(1);
    driver.deregister();
  });
  driver.close();
  poller.join();
}

// A driver closed while the port writes its bytes never hears that the
// write completed (the port lets the bytes go with the driver): reopened,
// it still sends its CAN, acknowledges the device's blocks and sends its
// writes.
TEST(LinkControlTest, ABlockOnItsWayAtTheCloseLeavesTheReopenedDriverSending) {
  for (const bool controlBytes : {true, false}) {
    SCOPED_TRACE(controlBytes ? "an acknowledgement on its way" : "a data block on its way");
    SerialLink link;
    AckedOnlineLink(link);
    link.receive(Block('0', "SCAN"));
    unsigned char* bytes = nullptr;
    if (controlBytes) {
      ASSERT_EQ(1u, link.driver().ctrlToSend(&bytes));
    } else {
      EXPECT_EQ(HexOf(B({ACK})), HexOf(link.sendControl()));
      ASSERT_TRUE(link.write(Text("A")));
      ASSERT_EQ(Block('0', "A").size(), link.driver().dataToSend(&bytes));
    }
    CloseThroughThePoller(link.driver());
    ASSERT_TRUE(link.reopen());
    link.setLines(true, true);
    EXPECT_EQ(HexOf(B({CAN})), HexOf(link.sendControl()));
    link.receive(Block('1', "NEXT"));
    EXPECT_EQ(HexOf(B({ACK})), HexOf(link.sendControl())) << "the device's block is acknowledged";
    ASSERT_TRUE(link.write(Text("B")));
    // The sequence goes on from the last block framed.
    EXPECT_EQ(HexOf(Block(controlBytes ? '0' : '1', "B")), HexOf(link.sendData())) << "the write after the reopening";
    link.receive(B({ACK}));
    EXPECT_EQ(1, link.listener.writeCompletes) << "only the write after the reopening is announced";
    EXPECT_TRUE(link.driver().getWriteStatus());
    EXPECT_FALSE(link.log.count("Write-complete notification received in state")) << link.log.dump();
    CloseThroughThePoller(link.driver());
  }
}

TEST(LinkControlTest, ThreeDigitPortNamesAreKeptWhole) {
  // COM100 once became COM10: the device opened another device's port.
  for (const char* name : {"COM100", "COM255", "COM9"}) {
    SerialLink link;
    link.device().setPhysicalPort(new TVK::SerialPort(name, 9600, TVK::SerialPort::DATA_BITS_8,
                                                      TVK::SerialPort::PARITY_N, TVK::SerialPort::STOP_BITS_1,
                                                      TVK::SerialPort::Win32FlowControl(), true, false, false,
                                                      false, false, false));
    link.make();
    EXPECT_EQ(name, link.attachedPortName());
  }
}

TEST(LinkControlTest, CloseWithoutPollerGivesUpAfterASecond) {
  SerialLink link;
  link.make();
  link.driver().close();
  EXPECT_TRUE(link.log.count("[BTP1] Cannot deregister driver"));
  EXPECT_EQ(10, link.log.count("[BTP1] Waiting for driver to be deregistered. Sleeping 100ms."));
}

TEST(LinkControlTest, AckTimeoutRetriesThenRestartsTheBlockOnAnUnsharedPort) {
  SerialLink link;
  AckedOnlineLink(link);
  ASSERT_TRUE(link.write(Text("A")));
  const Bytes first = Block('0', "A");
  EXPECT_EQ(HexOf(first), HexOf(link.sendData()));
  EXPECT_FALSE(link.runTimersAfter(999));
  EXPECT_TRUE(link.sendData().empty()) << "waiting for the acknowledgement";
  EXPECT_TRUE(link.runTimersAfter(2));
  EXPECT_EQ(HexOf(first), HexOf(link.sendData())) << "the identical block, about 1 s later";
  EXPECT_TRUE(link.runTimersAfter(1001));
  EXPECT_EQ(HexOf(first), HexOf(link.sendData())) << "about 2 s";
  EXPECT_TRUE(link.runTimersAfter(1001));
  EXPECT_TRUE(link.log.count("[BTP1] <ack> timed out (attempt #3) and maximum retries reached. Please switch the device "
                           "OFF and ON. Retrying"));
  EXPECT_EQ(HexOf(first), HexOf(link.sendData())) << "framed again with the first sequence number";
  EXPECT_EQ(0, link.listener.writeCompletes) << "the write never fails by itself";
  link.receive(B({ACK}));
  EXPECT_EQ(1, link.listener.writeCompletes);
  EXPECT_TRUE(link.driver().getWriteStatus());
  ASSERT_TRUE(link.write(Text("B")));
  EXPECT_EQ(HexOf(Block('1', "B")), HexOf(link.sendData()));
  TVK::DriverCounters counters;
  link.driver().getCounters(counters);
  EXPECT_EQ(0, counters.naks);
  EXPECT_EQ(3, counters.retries);
}

// A block restarted after its retries, whichever block of the write it is
// and however its retries ran out, leaves the write going: its deadline is
// for a write that never started, and the core keeps its own.
struct RestartCase {
  const char* name;
  bool byNak;         // the retries are used up by NAKs, else by time-outs
  bool laterBlock;    // the write's second block, else its first
};
class RestartTable : public ::testing::TestWithParam<RestartCase> {};

TEST_P(RestartTable, TheWriteGoesOnPastItsDeadline) {
  const RestartCase& c = GetParam();
  SerialLink link;
  AckedLink(link);
  link.protocol().setMaxBlockSize(7);  // stx seq d d etx lrc + escape room: 2 data bytes
  link.make();
  link.setLines(true, true);
  ASSERT_TRUE(link.write(Text(c.laterBlock ? "ABCD" : "AB"), 2000));  // shorter than three transmissions
  if (c.laterBlock) {
    EXPECT_EQ(HexOf(Block('0', "AB")), HexOf(link.sendData()));
    link.receive(B({ACK}));
  }
  const Bytes block = Block(c.laterBlock ? '1' : '0', c.laterBlock ? "CD" : "AB");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(HexOf(block), HexOf(link.sendData())) << i;
    if (c.byNak) {
      AdvanceClock(800);
      link.receive(B({NAK}));
      link.driver().scheduledWork();
    } else {
      link.runTimersAfter(1001);
    }
  }
  EXPECT_EQ(0, link.listener.writeCompletes) << "the write never fails by itself";
  const Bytes again = Block('0', c.laterBlock ? "CD" : "AB");
  EXPECT_EQ(HexOf(again), HexOf(link.sendData())) << "framed again with the first sequence number";
  TVK::SmartTimestamp due;
  ASSERT_TRUE(link.driver().isPollRequired(due));
  EXPECT_FALSE(due.hasExpired()) << "a deadline long gone would wake the poller over and over";
  link.runTimersAfter(500);
  EXPECT_EQ(0, link.listener.writeCompletes);
  link.receive(B({ACK}));
  EXPECT_EQ(1, link.listener.writeCompletes);
  EXPECT_TRUE(link.driver().getWriteStatus());
}

INSTANTIATE_TEST_SUITE_P(Cases, RestartTable,
                         ::testing::Values(RestartCase{"FirstBlockByTimeOuts", false, false},
                                           RestartCase{"FirstBlockByNaks", true, false},
                                           RestartCase{"LaterBlockByTimeOuts", false, true}),
                         [](const ::testing::TestParamInfo<RestartCase>& i) { return std::string(i.param.name); });

// A write accepted while the previous write's second block is still being
// retried (the core moved on after its own response time-out, the printer
// is slow or refuses). Once the old block's retries are used up, the new
// write goes out from its own first byte.
class ReplacedWriteTable : public ::testing::TestWithParam<RestartCase> {};

TEST_P(ReplacedWriteTable, TheNewWriteIsSentWhole) {
  SerialLink link;
  AckedLink(link);
  link.protocol().setMaxBlockSize(7);
  link.make();
  link.setLines(true, true);
  ASSERT_TRUE(link.write(Text("ABCDEF")));
  EXPECT_EQ(HexOf(Block('0', "AB")), HexOf(link.sendData()));
  link.receive(B({ACK}));
  EXPECT_EQ(HexOf(Block('1', "CD")), HexOf(link.sendData()));  // unanswered
  ASSERT_TRUE(link.write(Text("123456")));
  EXPECT_TRUE(link.log.count("[BTP1] Not sent data in transmission buffer is overwritten"));
  for (int i = 0; i < 3; ++i) {
    if (GetParam().byNak) {
      link.receive(B({NAK}));
    } else {
      link.runTimersAfter(1001);
    }
    if (i < 2) {
      EXPECT_EQ(HexOf(Block('1', "CD")), HexOf(link.sendData())) << "the old block, retried";
    }
  }
  std::string sent;
  for (Bytes b = link.sendData(); !b.empty(); b = link.sendData()) {
    sent += std::string(b.begin() + 2, b.end() - 2);  // the block's data
    link.receive(B({ACK}));
  }
  EXPECT_EQ("123456", sent) << "what the device received of the new write";
  EXPECT_EQ(1, link.listener.writeCompletes);
  EXPECT_TRUE(link.driver().getWriteStatus());
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplacedWriteTable,
                         ::testing::Values(RestartCase{"AckTimeOuts", false, true}, RestartCase{"Naks", true, true}),
                         [](const ::testing::TestParamInfo<RestartCase>& i) { return std::string(i.param.name); });

TEST(LinkControlTest, AckTimeoutFailsTheWriteOnceOnASharedPort) {
  SerialLink link;
  AckedLink(link);
  link.make();
  link.port().shared = true;
  link.setLines(true, true);
  ASSERT_TRUE(link.write(Text("A")));
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(link.sendData().empty()) << i;
    link.runTimersAfter(1001);
  }
  EXPECT_EQ(1, link.listener.writeCompletes);
  EXPECT_FALSE(link.driver().getWriteStatus());
  EXPECT_TRUE(link.sendData().empty());
  link.runTimersAfter(5000);
  EXPECT_EQ(1, link.listener.writeCompletes);
}

TEST(LinkControlTest, DeviceStillSendingIsNotTimedOut) {
  SerialLink link;
  AckedOnlineLink(link);
  ASSERT_TRUE(link.write(Text("A")));
  link.sendData();
  for (int i = 0; i < 5; ++i) {
    AdvanceClock(600);
    link.receive(Text("z"));  // noise outside any block: refused, but it arrived
    EXPECT_FALSE(link.driver().scheduledWork()) << i;
  }
  EXPECT_TRUE(link.runTimersAfter(1001));
}

TEST(LinkControlTest, NakResendsTheIdenticalBlockThenRestarts) {
  SerialLink link;
  AckedOnlineLink(link);
  ASSERT_TRUE(link.write(Text("AB")));
  const Bytes block = Block('0', "AB");
  EXPECT_EQ(HexOf(block), HexOf(link.sendData()));
  link.receive(B({NAK}));
  EXPECT_EQ(HexOf(block), HexOf(link.sendData()));
  link.receive(B({NAK}));
  EXPECT_EQ(HexOf(block), HexOf(link.sendData()));
  link.receive(B({NAK}));
  EXPECT_TRUE(link.log.count("[BTP1] <nak> received (attempt 3) and maximum retries reached."));
  EXPECT_EQ(HexOf(block), HexOf(link.sendData()));
  link.receive(B({ACK}));
  EXPECT_EQ(1, link.listener.writeCompletes);
  // What the status endpoint shows: three NAKs, three blocks sent again;
  // this port keeps no count of reopenings.
  TVK::DriverCounters counters;
  link.driver().getCounters(counters);
  EXPECT_EQ(3, counters.naks);
  EXPECT_EQ(3, counters.retries);
  EXPECT_EQ(-1, counters.reconnects);
}

// A multi-block message whose middle block is refused until the retries are
// used up: the block is framed again with the same EMBH pair, and the write
// goes on once the device takes it.
TEST(LinkControlTest, EmbhBlockRestartedAfterItsRetriesKeepsItsPair) {
  SerialLink link;
  AckedLink(link);
  link.protocol().getEMBH().setEnabled(true);
  link.protocol().setMaxBlockSize(8);  // stx, seq, one byte, pair, etx, LRC, escape room
  link.make();
  link.setLines(true, true);
  ASSERT_TRUE(link.write(Text("XY")));
  const Bytes first = Block('0', "Xzz");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(HexOf(first), HexOf(link.sendData())) << i;
    link.receive(B({NAK}));
  }
  EXPECT_EQ(HexOf(first), HexOf(link.sendData())) << "framed again: same number, same pair";
  link.receive(B({ACK}));
  EXPECT_TRUE(link.sendData().empty()) << "waits for PMOK";
  link.receive(Block('0', "PMOKzz"));
  EXPECT_EQ(HexOf(B({ACK})), HexOf(link.sendControl()));
  EXPECT_EQ(HexOf(Block('1', "Yaa")), HexOf(link.sendData()));
}

TEST(LinkControlTest, EnqAfterAnAckResendsTheAck) {
  SerialLink link;
  AckedOnlineLink(link);
  link.receive(B({ENQ}));
  EXPECT_TRUE(link.sendControl().empty()) << "nothing to repeat yet";
  link.receive(Block('0', "x"));
  EXPECT_EQ(HexOf(B({ACK})), HexOf(link.sendControl()));
  link.receive(B({ENQ}));
  EXPECT_EQ(HexOf(B({ACK})), HexOf(link.sendControl()));
}

TEST(LinkControlTest, ControlBytesWaitWhileABlockIsInFlight) {
  SerialLink link;
  AckedOnlineLink(link);
  ASSERT_TRUE(link.write(Text("A")));
  link.sendData();
  link.receive(Block('0', "x"));
  EXPECT_TRUE(link.sendControl().empty());
  link.receive(B({ACK}));
  EXPECT_EQ(HexOf(B({ACK})), HexOf(link.sendControl()));
}

TEST(LinkControlTest, StatusIsReportedOnlyAfterTheThreshold) {
  SerialLink link;
  link.protocol().setStatusChangeThreshold(300);
  link.make();
  EXPECT_EQ(DeviceListenerInterface::DISCONNECTED, link.driver().getDeviceStatus());
  link.setLines(true, true);
  EXPECT_EQ(1, link.listener.statusChanges);
  EXPECT_EQ(DeviceListenerInterface::ONLINE, link.driver().getDeviceStatus());
  // A DSR glitch shorter than the threshold.
  link.driver().statusUpdate(false, false);
  EXPECT_FALSE(link.runTimersAfter(100));
  link.driver().statusUpdate(true, true);
  link.runTimersAfter(400);
  EXPECT_EQ(1, link.listener.statusChanges);
  // Two changes before the core fetches: one underrun warning, the latest wins.
  link.setLines(true, false);
  link.setLines(false, false);
  EXPECT_EQ(3, link.listener.statusChanges);
  EXPECT_EQ(1, link.log.count("[BTP1] Core layer underrun: one device status is lost"));
  EXPECT_EQ(DeviceListenerInterface::SWITCHED_OFF, link.driver().getDeviceStatus());
}

struct PowerOffCase {
  const char* name;
  bool delayCancel;
  uint32_t glitchMs;  // how long DSR stays down; 0: it stays down
  int completesAtOnce;
  int completesAtEnd;
};

class PowerOffTable : public ::testing::TestWithParam<PowerOffCase> {};

TEST_P(PowerOffTable, DuringAWrite) {
  const PowerOffCase& c = GetParam();
  SerialLink link;
  AckedLink(link);
  link.protocol().setStatusChangeThreshold(200);
  link.protocol().setDelayCancelPrintOnPowerOff(c.delayCancel);
  link.make();
  link.setLines(true, true);
  ASSERT_TRUE(link.write(Text("A")));
  link.sendData();
  link.driver().statusUpdate(false, false);
  EXPECT_EQ(c.completesAtOnce, link.listener.writeCompletes);
  if (c.glitchMs != 0) {
    AdvanceClock(c.glitchMs);
    link.driver().statusUpdate(true, true);
  }
  link.runTimersAfter(201);
  link.sendData();
  EXPECT_EQ(c.completesAtEnd, link.listener.writeCompletes);
  if (c.completesAtEnd != 0) {
    EXPECT_FALSE(link.driver().getWriteStatus());
  }
  if (c.glitchMs != 0 && c.completesAtEnd == 0) {
    link.receive(B({ACK}));
    EXPECT_EQ(1, link.listener.writeCompletes);
    EXPECT_TRUE(link.driver().getWriteStatus());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PowerOffTable,
                         ::testing::Values(PowerOffCase{"Immediate", false, 0, 1, 1},
                                           PowerOffCase{"DelayedUntilReported", true, 0, 0, 1},
                                           PowerOffCase{"DelayedGlitchDoesNotCancel", true, 50, 0, 0}),
                         [](const ::testing::TestParamInfo<PowerOffCase>& i) { return std::string(i.param.name); });

TEST(LinkControlTest, WriteNotStartedBeforeItsDeadlineFails) {
  SerialLink link;
  AckedLink(link);
  link.make();
  link.setLines(true, false);
  ASSERT_TRUE(link.write(Text("A"), 500));
  TVK::SmartTimestamp due;
  ASSERT_TRUE(link.driver().isPollRequired(due));
  link.runTimersAfter(501);
  EXPECT_EQ(1, link.listener.writeCompletes);
  EXPECT_FALSE(link.driver().getWriteStatus());
}

TEST(LinkControlTest, ReplyBeforeTheWriteEndsCompletesIt) {
  SerialLink link;
  AckedLink(link);
  link.protocol().setMaxBlockSize(7);
  link.make();
  link.setLines(true, true);
  ASSERT_TRUE(link.write(Text("ABCD")));
  link.sendData();
  link.receive(B({ACK}));
  link.receive(Block('0', "R"));
  EXPECT_EQ(1, link.listener.writeCompletes);
  EXPECT_TRUE(link.log.count("[BTP1] Received device response before write is finished (Sent 2/4 bytes). We keep "
                           "sending the remaining blocks."));
  EXPECT_EQ(HexOf(B({ACK})), HexOf(link.sendControl()));
  EXPECT_EQ(HexOf(Block('1', "CD")), HexOf(link.sendData()));
}

}  // namespace

namespace {

TEST(SerialDriverFactoryTest, SerialPortGetsTheLinkDriverAndAParallelPortNone) {
  tvktest::SubstringLogCapture log;
  CountingListener listener;
  TVK::Device serial("BTP", 2);
  serial.setPhysicalPort(new TVK::SerialPort("COM2", 9600, TVK::SerialPort::DATA_BITS_8, TVK::SerialPort::PARITY_N,
                                             TVK::SerialPort::STOP_BITS_1, TVK::SerialPort::Win32FlowControl(), true,
                                             false, false, false, false, false));
  TVK::DeviceDriverInterface* driver = TVK::DeviceDriverInterface::CreateInstance(&serial, &listener);
  ASSERT_NE(nullptr, dynamic_cast<TVK::DeviceDriver*>(driver));
  EXPECT_EQ("", driver->getDataType());
  EXPECT_EQ(DeviceListenerInterface::DISCONNECTED, driver->getDeviceStatus());
  TVK::DeviceDriverInterface::DeleteInstance(driver);

  TVK::Device parallel("DCP", 1);
  parallel.setPhysicalPort(new TVK::ParallelPort("LPT1"));
  EXPECT_EQ(nullptr, TVK::DeviceDriverInterface::CreateInstance(&parallel, &listener));
  EXPECT_EQ(1, log.count("Creating device driver for DCP1"));
  EXPECT_EQ(1, log.count("Creating device driver for BTP2"));
  TVK::DeviceDriverInterface::DeleteInstance(nullptr);
}

}  // namespace
