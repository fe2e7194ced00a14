// The serial protocol elements, through the real parser and grammar.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "ConfTestSupport.h"
#include "TVK/Device.h"
#include "TVK/DeviceProtocol.h"
#include "TVK/PhysicalPort.h"

using conftest::Bare;
using conftest::Document;
using conftest::LogCapture;
using conftest::ParseWithoutGrammar;
using conftest::TempDir;
using conftest::TestConfiguration;
using TVK::SerialProtocol;
// Feeds small XML device descriptions to the configuration parser and checks the SerialProtocol
// that results. Most tests go through LoadedDevice, which writes a configuration file, loads it
// and exposes the first device; one test parses a string without the grammar instead. Results are
// compared through getters or through the text the elements stream, and warnings through a log
// capture opened before the load. The position of the serial port matters throughout, because
// protocol elements take effect only once the device has one.
typedef SerialProtocol::ByteList Bytes;

namespace {

// Placed in front of the protocol element in most bodies, since protocol options read before a
// port are ignored. Tests that need a different port, or none, write their own body.
const char* const kSerialPort = "<serial-port name=\"COM1\" baudrate=\"9600\"/>";

// Uses the element's own stream operator, so a single expected string covers its name, its value,
// its number format and its disabled form.
template <typename T>
std::string printed(const T& value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

// Loads one BTP1 device, validated by the grammar, and gives its protocol.
struct LoadedDevice {
  // Loading happens in the constructor, and any LogCapture must already exist by then. The
  // validity flag and the device are kept apart, and device stays null when the list is empty. The
  // root attributes are handed on to Document, which builds the text around the device.
  LoadedDevice(const std::string& body, const std::string& rootAttributes = "") {
    std::string file = dir.writeConfig(
        "c.xml", Document("<device type=\"BTP\" index=\"1\">" + body + "</device>\n", rootAttributes));
    valid = config.load(file.c_str());
    device = config.getDeviceList().empty() ? nullptr : config.getDeviceList().front();
  }
  // Null means either that no device was loaded or that its protocol is missing or of another
  // class, as dynamic_cast passes a null pointer through. Callers assert on the result before
  // using it.
  const SerialProtocol* protocol() const {
    return device == nullptr ? nullptr : dynamic_cast<const SerialProtocol*>(device->getProtocol());
  }
  // Declared before config so that it is destroyed after it; the directory object therefore
  // outlives the configuration that was loaded from it.
  TempDir dir;
  TestConfiguration config;
  bool valid = false;
  TVK::Device* device = nullptr;
};

// One row of the table below. The observe function reduces the protocol to a single string, so a
// row can join several elements, or add a value that the printed form leaves out.
struct ElementCase {
  const char* elements;  // inside the protocol element
  std::function<std::string(const SerialProtocol&)> observe;
  const char* expected;
  const char* warning;  // expected warning line, or null for none
};

TEST(ProtocolElements, EachElementFillsTheProtocol) {
  const std::vector<ElementCase> cases = {
      {"<stx enable=\"false\" value=\"02\"/>", [](const SerialProtocol& p) { return printed(p.getSTX()); },
       "STX=N/A", nullptr},
      {"<stx value=\"02\"/>", [](const SerialProtocol& p) { return printed(p.getSTX()); }, "STX=N/A", nullptr},
      {"<stx enable=\"true\" value=\"1B,40\"/>", [](const SerialProtocol& p) { return printed(p.getSTX()); },
       "STX=1B,40", nullptr},
      {"<stx enable=\"true\" value=\"\"/>", [](const SerialProtocol& p) { return printed(p.getSTX()); }, "STX=N/A",
       "Assigned empty list to STX=N/A"},
      {"<stx enable=\"true\" value=\"02\"/><stx enable=\"true\" value=\"\"/>",
       [](const SerialProtocol& p) { return printed(p.getSTX()) + (p.getSTX().isEnabled() ? " on" : " off"); },
       "STX= on", "Assigned empty list to STX=02"},
      {"<stx enable=\"true\" value=\"02\"/><stx enable=\"true\" value=\"01\"/>",
       [](const SerialProtocol& p) { return printed(p.getSTX()); }, "STX=01", nullptr},
      {"<etx enable=\"true\" value=\"03\"/>", [](const SerialProtocol& p) { return printed(p.getETX()); }, "ETX=03",
       nullptr},
      {"<stx_in enable=\"true\" value=\"02,02\"/>", [](const SerialProtocol& p) { return printed(p.getInSTX()); },
       "InSTX=02,02", nullptr},
      {"<etx_in enable=\"true\" value=\"0d-0F\"/>", [](const SerialProtocol& p) { return printed(p.getInETX()); },
       "InETX=0D,0E,0F", nullptr},
      {"<sod enable=\"true\" value=\"1C\"/><eod enable=\"true\" value=\"1D\"/>",
       [](const SerialProtocol& p) { return printed(p.getSOD()) + " " + printed(p.getEOD()); }, "SOD=1C EOD=1D",
       nullptr},
      {"<som enable=\"true\" value=\"0D,0A\"/>", [](const SerialProtocol& p) { return printed(p.getSOM()); },
       "SOM=00", "Configuration file (Ln=4,col=116): value=\"0D,0A\" reads as 00"},
      {"<som enable=\"true\" value=\"01\"/><eom enable=\"true\" value=\"04\"/>",
       [](const SerialProtocol& p) { return printed(p.getSOM()) + " " + printed(p.getEOM()); }, "SOM=01 EOM=04",
       nullptr},
      {"<etb enable=\"true\" value=\"17\"/><enq enable=\"true\" value=\"05\"/><can enable=\"true\" value=\"18\"/>",
       [](const SerialProtocol& p) {
         return printed(p.getETB()) + " " + printed(p.getENQ()) + " " + printed(p.getCAN());
       },
       "ETB=17 ENQ=05 CAN=18", nullptr},
      {"<etb enable=\"true\" value=\"7\"/>", [](const SerialProtocol& p) { return printed(p.getETB()); }, "ETB=00",
       "Configuration file (Ln=4,col=112): value=\"7\" reads as 00"},
      {"<ack enable=\"true\" value=\"06\"/><nak enable=\"true\" value=\"15\"/>",
       [](const SerialProtocol& p) { return printed(p.getAckNak()); },
       "ACK=06 & NAK=15 & timeout=0 & max-retries=0 & wait before ack =0ms", nullptr},
      {"<middle-flag enable=\"true\" value=\"4d\"/>",
       [](const SerialProtocol& p) { return printed(p.getMiddleFlag()); }, "Middle-Flag=4D", nullptr},
      {"<outgoing-block-header enable=\"true\" value=\"1B,42\"/>"
       "<incoming-block-header enable=\"true\" value=\"1B,62\"/>"
       "<outgoing-end-block-trailer enable=\"true\" value=\"45\"/>"
       "<outgoing-middle-block-trailer enable=\"true\" value=\"4D\"/>"
       "<incoming-block-trailer enable=\"true\" value=\"65\"/>",
       [](const SerialProtocol& p) {
         return printed(p.getOutgoingBlockHeader()) + " " + printed(p.getIncomingBlockHeader()) + " " +
                printed(p.getOutgoingEndBlockTrailer()) + " " + printed(p.getOutgoingMiddleBlockTrailer()) + " " +
                printed(p.getIncomingBlockTrailer());
       },
       "Outgoing-Block-Header=1B,42 Incoming-Block-Header=1B,62 Outgoing-End-Block-Trailer=45 "
       "Outgoing-Middle-Block-Trailer=4D Incoming-Block-Trailer=65",
       nullptr},
      {"<add-incoming-data-prefix enable=\"true\" value=\"5B\"/><add-incoming-data-suffix enable=\"true\" "
       "value=\"5D\"/>",
       [](const SerialProtocol& p) { return printed(p.getAddedDataPrefix()) + " " + printed(p.getAddedDataSuffix()); },
       "Added-Data-Prefix=5B Added-Data-Suffix=5D", nullptr},
      {"<rfidObjectID_WriteHeader enable=\"true\" value=\"H:\"/>"
       "<rfidObjectID_WriteSuffix enable=\"true\" value=\";END\"/>"
       "<rfidObjectID_WriteSeparator enable=\"false\" value=\"|\"/>",
       [](const SerialProtocol& p) {
         return p.getObjectIDOrientedWriteHeader().str() + "/" + p.getObjectIDOrientedWriteSuffix().str() + "/" +
                p.getObjectIDOrientedWriteSeparator().str();
       },
       "H:/;END/", nullptr},
      {"<seq-number enable=\"true\" offset=\"30\" modulo=\"266\" synch-receive=\"false\"/>",
       [](const SerialProtocol& p) { return printed(p.getSeqNumber()); }, "SEQ=30 % 10 & synch receive= No",
       "Configuration file (Ln=4,col=156): modulo=\"266\" reads as 10"},
      {"<seq-number enable=\"false\" offset=\"30\" modulo=\"10\"/>",
       [](const SerialProtocol& p) {
         return printed(p.getSeqNumber()) + " " + std::to_string(p.getSeqNumber().getModulo());
       },
       "SEQ=N/A 0", nullptr},
      {"<dle enable=\"true\" value=\"10\" escape-list=\"02,03,10\"/>",
       [](const SerialProtocol& p) { return printed(p.getDLE()); }, "DLE=10 & Escape-list=02,03,10", nullptr},
      {"<dle enable=\"false\" value=\"10\" escape-list=\"02\"/>",
       [](const SerialProtocol& p) { return printed(p.getDLE()) + std::to_string(p.getDLE().getEscapeList().size()); },
       "DLE=N/A0", nullptr},
      {"<checksum enable=\"true\" type=\"LRC+DRC\" lrc-skip-stx=\"true\"/>",
       [](const SerialProtocol& p) { return printed(p.getChecksum()); },
       "Checksum=LRC+DRC (LRC skips STX?=Yes/LRC skips DLE?=No/DRC skips STX?=No/DRC skips DLE?=No"
       "/CRC16 skips DLE?=No)",
       nullptr},
      {"<checksum enable=\"true\" type=\"DRC+CRC16\" crc16-skip-dle=\"true\" drc-skip-dle=\"true\" "
       "drc-skip-stx=\"true\" lrc-skip-dle=\"true\"/>",
       [](const SerialProtocol& p) { return printed(p.getChecksum()); },
       "Checksum=DRC+CRC16 (LRC skips STX?=No/LRC skips DLE?=Yes/DRC skips STX?=Yes/DRC skips DLE?=Yes"
       "/CRC16 skips DLE?=Yes)",
       nullptr},
      {"<checksum enable=\"true\" type=\"CRC\"/>", [](const SerialProtocol& p) { return printed(p.getChecksum()); },
       "Checksum=BAD VALUE -1 (LRC skips STX?=No/LRC skips DLE?=No/DRC skips STX?=No/DRC skips DLE?=No"
       "/CRC16 skips DLE?=No)",
       nullptr},
      {"<checksum enable=\"false\" type=\"LRC\"/>", [](const SerialProtocol& p) { return printed(p.getChecksum()); },
       "Checksum=N/A", nullptr},
      {"<embh enable=\"false\" synchronization=\"true\"/>",
       [](const SerialProtocol& p) { return printed(p.getEMBH()); }, "EMBH=Disabled synchronization = Enabled",
       nullptr},
      {"<embh enable=\"true\"/>", [](const SerialProtocol& p) { return printed(p.getEMBH()); },
       "EMBH=Enabled synchronization = Disabled", nullptr},
      {"<digitalFilter notify-change-only=\"true\" data-length=\"8\" stability=\"3\" prefix=\"1B\" "
       "suffix=\"0D,0A\"/>",
       [](const SerialProtocol& p) { return printed(p.getDigitalFilter()); },
       "DigitalFilter=N/A & Detect only changes = Yes & Data length = 8 & Stability = 3 & Prefix = 1B"
       " & Suffix = 0D,0A",
       nullptr},
      {"<digitalFilter/>", [](const SerialProtocol& p) { return printed(p.getDigitalFilter()); },
       "DigitalFilter=N/A & Detect only changes = No & Data length = 0 & Stability = 0 & Prefix =  & Suffix = ",
       nullptr},
  };
  for (const ElementCase& c : cases) {
    LogCapture log;
    LoadedDevice d(std::string(kSerialPort) + "<protocol>" + c.elements + "</protocol>");
    ASSERT_TRUE(d.valid) << c.elements;
    ASSERT_NE(d.protocol(), nullptr) << c.elements;
    EXPECT_EQ(c.observe(*d.protocol()), c.expected) << c.elements;
    std::vector<std::string> warnings = log.texts(TVK::kLogWarning);
    if (c.warning == nullptr) {
      EXPECT_TRUE(warnings.empty()) << c.elements << ": " << (warnings.empty() ? "" : warnings.front());
    } else {
      EXPECT_EQ(warnings, std::vector<std::string>{c.warning}) << c.elements;
    }
  }
}

TEST(ProtocolElements, LinkParametersOfTheProtocolElement) {
  // No ack or nak element is present, yet the retry count, timeout and wait are read back from
  // getAckNak() below, so these attributes of the protocol element are stored there.
  LoadedDevice d(std::string(kSerialPort) +
                 "<protocol max-block-size=\"200\" status-change-threshold=\"2\" max-num-retries=\"3\" "
                 "ack-nak-timeout=\"1000\" receive-timeout=\"5000000000\" ack-wait-before-next-send=\"50\" "
                 "rfidMemZone=\"true\" rfidObjectID=\"false\" rfidSingleGenWrite=\"true\" shareSerialPort=\"true\" "
                 "sharingWaitForReply=\"true\" delayPrintCancellationOnPowerOff=\"yes\"/>");
  ASSERT_TRUE(d.valid);
  const SerialProtocol* p = d.protocol();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->getMaxBlockSize(), 200u);
  EXPECT_EQ(p->getStatusChangeThreshold(), 2u);
  EXPECT_EQ(p->getAckNak().getMaxRetries(), 3u);
  EXPECT_EQ(p->getAckNak().getTimeout(), 1000u);
  // 5000000000 is above 4294967295, the largest 32-bit unsigned value, so this check fails if the
  // timeout passes through a 32-bit type on its way.
  EXPECT_EQ(p->getReceivedTimeout(), 5000000000ull);
  EXPECT_EQ(p->getAckNak().getAckWaitBeforeNextSend(), 50u);
  EXPECT_TRUE(p->isMemoryZoneOriented());
  // The only flag here set to false; it would read true if it were mixed up with one of its
  // neighbours.
  EXPECT_FALSE(p->isObjectIDOriented());
  EXPECT_TRUE(p->isSingleGenericWriteSupported());
  EXPECT_TRUE(p->isSharingSerialPort());
  EXPECT_TRUE(p->getSharingWaitForReply());
  EXPECT_TRUE(p->isDelayCancelPrintOnPowerOff());
}

TEST(ProtocolElements, DelayPrintCancellationFollowsTheRootListOnNo) {
  struct Row {
    const char* value;
    const char* rootList;
    bool expected;
  };
  // Only the exact value "no" looks at the root list, and the result is then true if the list
  // names BTP: "ATB,BTP" gives true, "ATB" gives false. "yes" and "true" win even with an empty
  // list. "false", an empty value and the capitalised "No" give false although BTP is listed.
  const Row rows[] = {
      {"no", "ATB,BTP", true}, {"no", "ATB", false}, {"no", "", false},       {"yes", "", true},
      {"true", "", true},      {"false", "BTP", false}, {"", "BTP", false},   {"No", "BTP", false},
  };
  for (const Row& row : rows) {
    LoadedDevice d(std::string(kSerialPort) + "<protocol delayPrintCancellationOnPowerOff=\"" + row.value + "\"/>",
                   std::string(" delayPrintCancellationOnPowerOff=\"") + row.rootList + "\"");
    ASSERT_NE(d.protocol(), nullptr) << row.value;
    EXPECT_EQ(d.protocol()->isDelayCancelPrintOnPowerOff(), row.expected) << row.value << " / " << row.rootList;
  }
}

// One warning per device, however many protocol elements it has.
TEST(ProtocolElements, WithoutSerialPortTheElementsAreLostWithAWarning) {
  struct Row {
    const char* what;
    const char* body;
  };
  const Row rows[] = {
      {"before the serial port", "<protocol><stx enable=\"true\" value=\"01\"/><etx enable=\"true\" value=\"03\"/>"
                                 "</protocol><serial-port name=\"COM1\" baudrate=\"9600\"/>"},
      {"no port at all", "<protocol><stx enable=\"true\" value=\"01\"/></protocol>"},
      {"spooler device", "<spooler name=\"Printer\"/><protocol><stx enable=\"true\" value=\"01\"/></protocol>"},
      {"RFID reader", "<tracient-device name=\"R\"/><protocol><checksum enable=\"true\" type=\"LRC\"/></protocol>"},
      {"bad serial port", "<serial-port name=\"COM0\" baudrate=\"9600\"/><protocol><stx enable=\"true\" "
                          "value=\"01\"/><etx enable=\"true\" value=\"03\"/></protocol>"},
  };
  for (const Row& row : rows) {
    LogCapture log;
    LoadedDevice d(row.body);
    ASSERT_TRUE(d.valid) << row.what;
    ASSERT_NE(d.device, nullptr) << row.what;
    EXPECT_EQ(log.count(TVK::kLogWarning, "Ignoring protocol options for device BTP1"), 1) << row.what;
    EXPECT_TRUE(log.hasExact(TVK::kLogWarning, "Ignoring protocol options for device BTP1")) << row.what;
    if (d.protocol() != nullptr) {
      EXPECT_FALSE(d.protocol()->getSTX().isEnabled()) << row.what;
      EXPECT_FALSE(d.protocol()->getETX().isEnabled()) << row.what;
    }
  }
}

TEST(ProtocolElements, ParserAcceptsElementsBesideTheProtocolElement) {
  // The grammar nests them inside protocol; the parser reads them in any nesting.
  TestConfiguration config;
  // Opened before the parse, so that the last check covers everything logged while the elements
  // were read.
  LogCapture log;
  ParseWithoutGrammar(Bare("<device type=\"BTP\" index=\"1\"><serial-port name=\"COM1\" baudrate=\"9600\" "
                           "data-bits=\"8\" parity=\"N\" stop-bits=\"1\"/>"
                           "<stx enable=\"true\" value=\"02\"/><protocol max-block-size=\"64\"/>"
                           "<wrapper><dle enable=\"true\" value=\"10\"/></wrapper><unknown-element/></device>"),
                      config);
  ASSERT_EQ(config.getDeviceList().size(), 1u);
  const SerialProtocol* p = dynamic_cast<const SerialProtocol*>(config.getDeviceList().front()->getProtocol());
  ASSERT_NE(p, nullptr);
  // The STX comes before the protocol element and survives it, so that element adds its attributes
  // without resetting earlier settings. The DLE is found although an unknown wrapper surrounds it.
  EXPECT_EQ(p->getSTX().getValue(), Bytes{0x02});
  EXPECT_EQ(p->getMaxBlockSize(), 64u);
  EXPECT_TRUE(p->getDLE().isEnabled());
  // Neither the wrapper nor the unknown element is reported.
  EXPECT_TRUE(log.texts(TVK::kLogWarning).empty());
}

TEST(ProtocolElements, ASecondSerialPortStartsAFreshProtocol) {
  // Both ports belong to the same device. The STX is set while COM1 is current and is gone once
  // COM2 has been read, so protocol elements have to follow the port they are meant for.
  LoadedDevice d(std::string(kSerialPort) + "<protocol><stx enable=\"true\" value=\"02\"/></protocol>" +
                 "<serial-port name=\"COM2\" baudrate=\"9600\"/>");
  ASSERT_NE(d.protocol(), nullptr);
  EXPECT_FALSE(d.protocol()->getSTX().isEnabled());
}

}  // namespace
