// The shipped example configurations on the link driver: every serial device
// in them can be written to, and the framed multi-block example frames,
// acknowledges and filters as its comments say.
#include <gtest/gtest.h>

#include <filesystem>

#include "SerialLinkFixture.h"
#include "TVK/Configuration.h"

using namespace tvktest;

namespace {

const int ACK = 0x06;

// A configuration of the test's own, beside the service's singleton.
class LocalConfiguration : public TVK::Configuration {
 public:
  LocalConfiguration() {}
};

std::string Example(const std::string& name) { return std::string(TVK_SOURCE_DIR) + "/conf/examples/" + name; }

// LRC over everything but the start byte (lrc-skip-stx).
Bytes LrcSkipStx(Bytes block) {
  uint8_t lrc = 0;
  for (size_t i = 1; i < block.size(); ++i) lrc ^= block[i];
  block.push_back(lrc);
  return block;
}

// A device block of the example: stx, sequence number, incoming header,
// body, EMBH pair, incoming trailer, etx, LRC.
Bytes DeviceBlock(char seq, const Bytes& body, const char* pair) {
  Bytes b = Cat(B({0x02, seq, 0x1B, 0x62}), body);
  b = Cat(Cat(b, Text(pair)), B({0x1B, 0x65, 0x03}));
  return LrcSkipStx(b);
}

TEST(ExamplesTest, EverySerialDeviceOfTheShippedExamplesCanBeWritten) {
  int serialDevices = 0;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(TVK_SOURCE_DIR) + "/conf/examples")) {
    if (entry.path().extension() != ".xml") continue;
    LocalConfiguration configuration;
    ASSERT_TRUE(configuration.load(toolbox::OString(entry.path().string().c_str()))) << entry.path();
    for (const TVK::Device* device : configuration.getDeviceList()) {
      const auto* protocol = dynamic_cast<const TVK::SerialProtocol*>(device->getProtocol());
      if (protocol == nullptr) continue;
      ++serialDevices;
      EXPECT_GE(protocol->dataRoomPerBlock(), 1) << entry.path() << " " << device->getName();
    }
    configuration.clear();
  }
  EXPECT_GE(serialDevices, 4);
}

class FramedExample : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(_configuration.load(toolbox::OString(Example("serial-printer-framed-protocol.xml").c_str())));
    _driver = new TVK::DeviceDriver(_configuration.getDeviceList().front(), &_listener, &_environment);
    ASSERT_TRUE(_driver->open());
    port().receivedAt = TVK::SmartTimestamp::Now();
    _driver->statusUpdate(true, true);
    AdvanceClock(10);
    _driver->scheduledWork();
  }
  void TearDown() override {
    _driver->deregister();
    TVK::DeviceDriverInterface::DeleteInstance(_driver);
    _configuration.clear();
  }
  ScriptedPort& port() { return *_environment.port; }
  Bytes sendData() {
    unsigned char* p = nullptr;
    uint32_t n = _driver->dataToSend(&p);
    Bytes out(p, p + n);
    if (n != 0) _driver->writeComplete();
    return out;
  }
  Bytes sendControl() {
    unsigned char* p = nullptr;
    uint32_t n = _driver->ctrlToSend(&p);
    Bytes out(p, p + n);
    if (n != 0) _driver->writeComplete();
    return out;
  }
  void receive(const Bytes& bytes) {
    for (uint8_t b : bytes) _driver->parseReceived(static_cast<char>(b), false);
  }

  LocalConfiguration _configuration;
  ScriptedEnvironment _environment;
  CountingListener _listener;
  TVK::DeviceDriver* _driver = nullptr;
  SubstringLogCapture _log{std::vector<int>{TVK::kLogError, TVK::kLogWarning}};
};

TEST_F(FramedExample, PrintsInTwoBlocksAcknowledgedTwice) {
  const Bytes data(300, 'A');
  TVK::SmartBuffer buffer;
  buffer.copy(reinterpret_cast<const char*>(data.data()), data.size());
  TVK::Properties props;
  ASSERT_TRUE(_driver->write(buffer, 30000, "", "", props));
  // 200-byte blocks: stx, sequence, header 1B 42, data, middle flag 4D, EMBH
  // pair, middle trailer 1B 4D, ETB; then the last block with the end trailer.
  const Bytes first = LrcSkipStx(Cat(Cat(B({0x02, '0', 0x1B, 0x42}), Bytes(188, 'A')),
                                     Cat(Text("Mzz"), B({0x1B, 0x4D, 0x17}))));
  EXPECT_EQ(HexOf(first), HexOf(sendData()));
  EXPECT_LE(first.size(), 200u);
  receive(B({ACK}));
  EXPECT_TRUE(sendData().empty()) << "the middle block waits for the printer's PMOK";
  receive(DeviceBlock('5', Text("PMOK"), "zz"));
  EXPECT_EQ(HexOf(B({ACK})), HexOf(sendControl()));
  const Bytes last = LrcSkipStx(Cat(Cat(B({0x02, '1', 0x1B, 0x42}), Bytes(112, 'A')),
                                    Cat(Text("aa"), B({0x1B, 0x45, 0x03}))));
  EXPECT_EQ(HexOf(last), HexOf(sendData()));
  receive(B({ACK}));
  EXPECT_EQ(1, _listener.writeCompletes);
  EXPECT_TRUE(_driver->getWriteStatus());
  EXPECT_EQ("", _log.dump());
}

TEST_F(FramedExample, ReadingPassesTheFilterOnItsSecondArrivalWithTheAddedBrackets) {
  const Bytes reading = Cat(Cat(B({0x1B}), Text("123456")), B({0x0D}));  // 8 bytes, 1B ... 0D
  receive(DeviceBlock('0', reading, "za"));
  EXPECT_EQ(0, _listener.inputs) << "stability 2: not yet";
  receive(DeviceBlock('1', reading, "zb"));
  ASSERT_EQ(1, _listener.inputs);
  TVK::SmartBuffer got = _driver->read();
  EXPECT_EQ(HexOf(Cat(Cat(Text("["), reading), Text("]"))),
            HexOf(Bytes(got.getData(), got.getData() + got.getLength())));
  receive(DeviceBlock('2', reading, "zc"));
  EXPECT_EQ(1, _listener.inputs) << "notify-change-only: the same reading does not pass again";
  EXPECT_EQ(HexOf(B({ACK, ACK, ACK})), HexOf(sendControl()));
  EXPECT_EQ("", _log.dump());
}

}  // namespace
