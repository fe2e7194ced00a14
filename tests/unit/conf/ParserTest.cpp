// The parser's elements and its own checks, through real files and the
// grammar: a bad value drops that device or port, logs, and the load still
// succeeds.
#include <gtest/gtest.h>

#include <string>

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
using TVK::Device;
using TVK::kLogDebug;
using TVK::kLogError;
using TVK::kLogInfo;
using TVK::kLogWarning;

namespace {

// One complete load: the devices are wrapped into a document, written to a temporary file and read
// back through config.load. A test can therefore check the result, the devices and the log lines
// of the same run. ok is stored instead of asserted, so that each test decides what a failed load
// means.
struct Loaded {
  explicit Loaded(const std::string& devices, const std::string& rootAttributes = "") {
    file = dir.writeConfig("c.xml", Document(devices, rootAttributes));
    ok = config.load(file);
  }
  // Tests treat a null result as "no such device" and check for it before they use the pointer.
  const Device* device(const char* type, unsigned short index) const { return config.lookupDevice(type, index); }
  // The order of the members matters. The directory exists before the file is written, the log
  // capture is in place before config is built and loaded, and destruction runs the other way
  // round, with config going first.
  TempDir dir;
  std::string file;
  LogCapture log;
  TestConfiguration config;
  bool ok;
};

// Always device BTP1 with one serial port. The closing newline allows further device elements to
// be appended, as the grammar defaults test does.
std::string Serial(const std::string& attributes) {
  return "<device type=\"BTP\" index=\"1\"><serial-port " + attributes + "/></device>\n";
}

// Null covers three cases: no device, a device without a port, and a port of another kind, which
// the dynamic_cast turns into null. Tables can thus use a single comparison to ask whether a
// serial port was built.
const TVK::SerialPort* SerialOf(const Device* d) {
  if (d == nullptr || d->getPhysicalPort() == nullptr) return nullptr;
  return dynamic_cast<const TVK::SerialPort*>(d->getPhysicalPort());
}

}  // namespace

TEST(Parser, BadDeviceTypesAreSkippedAndTheNextDeviceLoads) {
  // Each value breaks the pattern of three capital letters in its own way: lower case, too short,
  // too long, and a digit in the middle.
  for (const char* bad : {"Btp", "BT", "BTPX", "B1P"}) {
    // The bad device has children of its own, and a good device follows it. That shows both that
    // the orphaned children do no harm and that the parser recovers for the next element.
    Loaded l(std::string("<device type=\"") + bad +
             "\" index=\"1\"><settings sharable=\"true\"/><serial-port name=\"COM1\" baudrate=\"9600\"/></device>\n"
             "<device type=\"ATB\" index=\"2\"><settings sharable=\"true\"/></device>\n");
    EXPECT_TRUE(l.ok) << bad;
    EXPECT_TRUE(l.log.hasExact(kLogError, std::string("Bad device type ") + bad)) << bad;
    // This has to be an ASSERT, since front() on an empty list would be undefined behaviour.
    ASSERT_EQ(l.config.getDeviceList().size(), 1u) << bad;
    EXPECT_EQ(l.config.getDeviceList().front()->getName().str(), "ATB2");
    EXPECT_TRUE(l.config.getDeviceList().front()->isSharable());
    // The skipped device's children are discarded, not given to anyone.
    EXPECT_TRUE(l.log.hasExact(kLogDebug, "No handler for open tag settings, we discard it.")) << bad;
  }
}

// The two devices exchange roles: one overrides only DTO and the other only RTO, so a mix-up of
// the two attributes would fail on both.
TEST(Parser, DeviceElementAttributes) {
  Loaded l("<device type=\"BTP\" index=\"7\" associated-devices=\"ATB1,BGR1\" pe-dto=\"0\" pe-rto=\"0\"/>\n"
           "<device type=\"ATB\" index=\"1\" pe-dto=\"-1\" pe-rto=\"1500\"/>\n");
  ASSERT_TRUE(l.ok);
  const Device* btp = l.device("BTP", 7);
  ASSERT_NE(btp, nullptr);
  EXPECT_EQ(btp->getAssociatedDevices().str(), "ATB1,BGR1");
  // Zero is a real override for DTO but not for RTO, although the value 0 is stored in both cases.
  // Code that needs to know whether to apply a value has to ask the override flag and not compare
  // the value.
  EXPECT_TRUE(btp->getOverrideDTO());
  EXPECT_EQ(btp->getDTOValue(), 0);
  EXPECT_FALSE(btp->getOverrideRTO());
  EXPECT_EQ(btp->getRTOValue(), 0);
  const Device* atb = l.device("ATB", 1);
  ASSERT_NE(atb, nullptr);
  // With pe-dto="-1" written out, the flag stays false, just as when the attribute is left out.
  EXPECT_FALSE(atb->getOverrideDTO());
  EXPECT_TRUE(atb->getOverrideRTO());
  EXPECT_EQ(atb->getRTOValue(), 1500);
  // Neither has a port: both are added with the warning.
  EXPECT_TRUE(l.log.hasExact(kLogWarning, "BTP7 does not have a corresponding port."));
}

// The texts and numbers checked below all differ from one another, so an attribute stored in the
// wrong field shows up as a wrong value.
TEST(Parser, InformationAndSettingsElements) {
  Loaded l("<device type=\"BTP\" index=\"1\">\n"
           "  <hardware-info brand=\"Acme\" model=\"X1\"/>\n"
           "  <firmware-info version=\"2.0\" release-date=\"2021-05-04\" mode=\"IER\"/>\n"
           "  <settings sharable=\"true\" bidirectional=\"true\" remote-access=\"false\" capability=\"BP\"\n"
           "            keep-lock-timeout=\"60000\" aea-command-prefix=\"CP\" aea-reply-prefix=\"RP\"\n"
           "            max-print-duration=\"20000\" min-commands-interval=\"150\" send-init-command=\"true\"\n"
           "            input-event-prefix=\"EV\" input-event-encoding=\"hex\" init-delay=\"300\"\n"
           "            discard-list=\"OK,,NOK\" prefix-discard-list=\"ACK, STATUS\"/>\n"
           "</device>\n");
  ASSERT_TRUE(l.ok);
  const Device* d = l.device("BTP", 1);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->getBrand().str(), "Acme");
  EXPECT_EQ(d->getModel().str(), "X1");
  EXPECT_EQ(d->getFirmwareVersion().str(), "2.0");
  EXPECT_EQ(d->getFirmwareReleaseDate().str(), "2021-05-04");
  EXPECT_EQ(d->getMode().str(), "IER");
  EXPECT_TRUE(d->isSharable());
  EXPECT_TRUE(d->isBidirectional());
  // The one flag written as false in this element, so a parser that merely noticed the attribute's
  // presence would fail here.
  EXPECT_FALSE(d->isRemotelyAccessible());
  EXPECT_EQ(d->getCapability().str(), "BP");
  EXPECT_EQ(d->getKeepLockTimeout(), 60000u);
  EXPECT_EQ(d->getMaxPrintDuration(), 20000u);
  EXPECT_EQ(d->getMinCommandsInterval(), 150u);
  EXPECT_TRUE(d->sendInitCommand());
  EXPECT_EQ(d->getInputEventPrefix().str(), "EV");
  EXPECT_EQ(d->getInputEventEncoding().str(), "hex");
  EXPECT_EQ(d->getInitDelayValue(), 300u);
  // These two lists follow the ToItemList rules: the empty item between the commas stays, and so
  // does the blank before STATUS. Entries are stored as written, without trimming.
  EXPECT_EQ(d->getDiscardList(), (Device::StringList_t{"OK", "", "NOK"}));
  EXPECT_EQ(d->getPrefixDiscardList(), (Device::StringList_t{"ACK", " STATUS"}));
}

TEST(Parser, SerialPortNames) {
  struct Row {
    const char* name;
    bool accepted;
  };
  // The number after COM must lie from 1 to 255 and the prefix is case-sensitive; the rows sit on
  // both sides of each limit.
  const Row rows[] = {{"COM1", true}, {"COM255", true}, {"COM0", false}, {"COM256", false}, {"com1", false}};
  for (const Row& row : rows) {
    Loaded l(Serial(std::string("name=\"") + row.name + "\" baudrate=\"9600\""));
    EXPECT_TRUE(l.ok) << row.name;
    const TVK::SerialPort* port = SerialOf(l.device("BTP", 1));
    // A port and an error line exclude each other: each name must give exactly one of the two.
    EXPECT_EQ(port != nullptr, row.accepted) << row.name;
    EXPECT_EQ(l.log.hasExact(kLogError, std::string("Bad serial port name ") + row.name), !row.accepted)
        << row.name;
    if (!row.accepted) {
      // A refused port does not remove its device. BTP1 is still added, only with a warning that
      // it has no port.
      EXPECT_TRUE(l.log.hasExact(kLogWarning, "BTP1 does not have a corresponding port."));
    }
  }
}

// The port name is the same in every row because the messages start with it. The load must succeed
// each time, as a wrong line setting costs the device its port but not the file its validity.
TEST(Parser, SerialLineChecks) {
  struct Row {
    const char* attributes;
    bool built;
    int level;
    const char* message;
  };
  // An unusual baudrate is only a warning and the port is built with it. Data bits, parity and
  // stop bits are strict: "n" is refused for its case, and "1,5" because the notation uses a
  // point.
  const Row rows[] = {
      {"baudrate=\"115200\"", true, kLogWarning, "Port COM4: 115200 is not a standard baudrate value"},
      {"baudrate=\"9600\" data-bits=\"9\"", false, kLogError, "Port COM4: wrong data-bits value"},
      {"baudrate=\"9600\" data-bits=\"4\"", false, kLogError, "Port COM4: wrong data-bits value"},
      {"baudrate=\"9600\" parity=\"X\"", false, kLogError, "Port COM4: wrong parity value"},
      {"baudrate=\"9600\" parity=\"n\"", false, kLogError, "Port COM4: wrong parity value"},
      {"baudrate=\"9600\" stop-bits=\"1,5\"", false, kLogError, "Port COM4: wrong stop-bits value"},
      // Checked in order: the first failure alone is reported.
      {"baudrate=\"9600\" data-bits=\"9\" parity=\"X\"", false, kLogError, "Port COM4: wrong data-bits value"},
  };
  for (const Row& row : rows) {
    Loaded l(Serial(std::string("name=\"COM4\" ") + row.attributes));
    EXPECT_TRUE(l.ok) << row.attributes;
    EXPECT_EQ(SerialOf(l.device("BTP", 1)) != nullptr, row.built) << row.attributes;
    EXPECT_TRUE(l.log.hasExact(row.level, row.message)) << row.attributes;
    // Counting instead of searching is what proves the last row: with both data-bits and parity
    // wrong there must be one error, not two.
    EXPECT_EQ(l.log.count(kLogError, "Port COM4: wrong"), row.built ? 0 : 1) << row.attributes;
  }
}

// The first device spells out its line settings with values away from the defaults, while the
// second gives only a name and a baudrate. Comparing the two separates what the parser reads from
// what the grammar supplies.
TEST(Parser, SerialPortValuesAndGrammarDefaults) {
  Loaded l(Serial("name=\"COM2\" baudrate=\"19200\" data-bits=\"7\" parity=\"E\" stop-bits=\"2\" to=\"true\""
                  " xon=\"false\" dsr=\"true\" idsr=\"true\" octs=\"true\" dtr=\"hs\" rts=\"tg\""
                  " always-online=\"true\" power-is-online-status=\"true\" ctsOffOnWrite=\"true\""
                  " reconnect=\"true\" mode-supported=\"true\" purgeWinWriteBuffer=\"yes\"") +
           "<device type=\"ATB\" index=\"1\"><serial-port name=\"COM3\" baudrate=\"9600\"/></device>\n");
  ASSERT_TRUE(l.ok);
  const Device* btp = l.device("BTP", 1);
  const TVK::SerialPort* p = SerialOf(btp);
  ASSERT_NE(p, nullptr);
  // The speed can be read from the device as well as from its port, and the two must agree.
  EXPECT_EQ(btp->getBaudrate(), 19200u);
  EXPECT_EQ(p->getBaudrate(), 19200u);
  EXPECT_EQ(p->getDataBits(), TVK::SerialPort::DATA_BITS_7);
  EXPECT_EQ(p->getParity(), TVK::SerialPort::PARITY_E);
  EXPECT_EQ(p->getStopBits(), TVK::SerialPort::STOP_BITS_2);
  EXPECT_TRUE(p->getFlowControl().getTo());
  EXPECT_FALSE(p->getFlowControl().getXon());
  EXPECT_TRUE(p->getFlowControl().getDsr());
  EXPECT_TRUE(p->getFlowControl().getIdsr());
  EXPECT_TRUE(p->getFlowControl().getOcts());
  EXPECT_EQ(p->getFlowControl().getDtr(), TVK::SerialPort::Win32FlowControl::DTR_HS);
  EXPECT_EQ(p->getFlowControl().getRts(), TVK::SerialPort::Win32FlowControl::RTS_TG);
  EXPECT_TRUE(p->isAlwaysOnline());
  EXPECT_TRUE(p->isPowerOnlineStatus());
  EXPECT_TRUE(p->isCTSOffOnWrite());
  EXPECT_TRUE(p->isReconnectEnabled());
  EXPECT_TRUE(p->isModeSupported());
  // Here purging is switched on by "yes" on the port itself, as the root element has no list.
  EXPECT_TRUE(p->isPurgeActivated());
  // Building a serial port also gives the device its protocol object; parallel and spooler ports
  // leave it null.
  EXPECT_NE(dynamic_cast<TVK::SerialProtocol*>(btp->getProtocol()), nullptr);

  // What the grammar fills in for the line settings left out.
  const TVK::SerialPort* d = SerialOf(l.device("ATB", 1));
  // The defaults are 8 data bits, no parity and 1 stop bit, with DTR and RTS both on. Changing
  // them in the grammar would alter each file that leaves these attributes out.
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->getDataBits(), TVK::SerialPort::DATA_BITS_8);
  EXPECT_EQ(d->getParity(), TVK::SerialPort::PARITY_N);
  EXPECT_EQ(d->getStopBits(), TVK::SerialPort::STOP_BITS_1);
  EXPECT_EQ(d->getFlowControl().getDtr(), TVK::SerialPort::Win32FlowControl::DTR_ON);
  EXPECT_EQ(d->getFlowControl().getRts(), TVK::SerialPort::Win32FlowControl::RTS_ON);
  EXPECT_FALSE(d->getFlowControl().getTo());
  EXPECT_FALSE(d->isPurgeActivated());
  EXPECT_TRUE(l.log.hasExact(kLogInfo, "Found ATB1 on COM3"));
}

// Two attributes of the same name decide together: a list of device types on the root and a value
// on the port. "yes" or "true" on the port switches purging on whatever the list says. "no" leaves
// the decision to the list, and other values switch it off even for a listed type.
TEST(Parser, PurgeFlagFromTheRootList) {
  struct Row {
    const char* rootList;
    const char* value;
    bool expected;
  };
  // Take BTP as the listed type: "no" still gives true, while "false", an empty value and "YES"
  // give false. The list is matched exactly, so "btp" and " BTP" do not cover a BTP device, but an
  // empty item in between does no harm.
  const Row rows[] = {{"BTP", "no", true},        {"ATB,BTP", "no", true}, {"ATB", "no", false},
                      {"btp", "no", false},       {" BTP", "no", false},   {"", "no", false},
                      {"BTP", "false", false},    {"BTP", "", false},      {"", "yes", true},
                      {"", "true", true},         {"BTP", "YES", false},   {"BTP,,ATB", "no", true}};
  for (const Row& row : rows) {
    // The first string sets the value on the port, the second the list on the root element.
    Loaded l(Serial(std::string("name=\"COM1\" baudrate=\"9600\" purgeWinWriteBuffer=\"") + row.value + "\""),
             std::string(" purgeWinWriteBuffer=\"") + row.rootList + "\"");
    ASSERT_TRUE(l.ok);
    const TVK::SerialPort* p = SerialOf(l.device("BTP", 1));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->isPurgeActivated(), row.expected) << "root '" << row.rootList << "' value '" << row.value << "'";
  }
}

// Both root lists are split with the rules of tokenize, and the load contains no device at all,
// which is still a success.
TEST(Parser, RootElementLists) {
  Loaded l("", " purgeWinWriteBuffer=\"BTP,,ATB\" delayPrintCancellationOnPowerOff=\"BTP, ATB\"");
  ASSERT_TRUE(l.ok);
  EXPECT_TRUE(l.config.isPurgeBufferActivated("BTP"));
  EXPECT_TRUE(l.config.isPurgeBufferActivated("ATB"));
  EXPECT_FALSE(l.config.isPurgeBufferActivated("btp"));
  EXPECT_TRUE(l.config.isDelayPrintActivated("BTP"));
  // The blank after the comma became part of the name, so the plain type ATB is not covered and
  // only " ATB" with its blank matches.
  EXPECT_FALSE(l.config.isDelayPrintActivated("ATB"));
  EXPECT_TRUE(l.config.isDelayPrintActivated(" ATB"));
  // Each name is written with a blank after it, hence the one at the end. In the second list the
  // stored blank of " ATB" is added to that, which makes two between the names.
  EXPECT_TRUE(l.log.hasExact(kLogInfo,
                             "The device types for which purgeWinWriteBuffer is activated by default are: BTP ATB "));
  EXPECT_TRUE(l.log.hasExact(
      kLogInfo, "The device types for which delayPrintCancellationOnPowerOff is activated by default are: BTP  ATB "));
  EXPECT_EQ(l.config.getTcpPort(), 9000);
}

TEST(Parser, WorkstationID) {
  // Both variables are brought into a known state before the first load, so a value inherited from
  // the environment cannot change the result.
  platform::SetEnv("TVK_TEST_WS_SET", "CKI-042");
  platform::UnsetEnv("TVK_TEST_WS_UNSET");
  struct Row {
    const char* value;
    const char* expected;
    const char* logged;
  };
  // A dollar sign in first position makes the rest the name of an environment variable; elsewhere
  // it is ordinary text, as in "A$B". An unset variable gives an empty ID without failing the
  // load. The log shows the reference together with its value, or the value alone for plain text.
  const Row rows[] = {
      {"$TVK_TEST_WS_SET", "CKI-042", "Setting workstation ID to: $TVK_TEST_WS_SET = \"CKI-042\""},
      {"$TVK_TEST_WS_UNSET", "", "Setting workstation ID to: $TVK_TEST_WS_UNSET = \"\""},
      {"GATE12", "GATE12", "Setting workstation ID to: \"GATE12\""},
      {"A$B", "A$B", "Setting workstation ID to: \"A$B\""},
      {"", "", "Setting workstation ID to: \"\""},
  };
  for (const Row& row : rows) {
    Loaded l("", std::string(" workstationID=\"") + row.value + "\"");
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.config.getWorkstationID().str(), row.expected) << row.value;
    EXPECT_TRUE(l.log.hasExact(kLogInfo, row.logged)) << row.value;
  }
  // Removed again so that later tests in the same process do not see it.
  platform::UnsetEnv("TVK_TEST_WS_SET");
}

TEST(Parser, ParallelAndSpoolerPorts) {
  struct Row {
    const char* element;
    bool built;
    const char* error;
  };
  // A null error means that no message is looked for. LPT0 fails on its number and COM1 on its
  // prefix, whereas a spooler accepts free text with blanks and refuses only the empty name.
  const Row rows[] = {
      {"<parallel-port name=\"LPT1\"/>", true, nullptr},
      {"<parallel-port name=\"LPT0\"/>", false, "Bad parallel port name LPT0"},
      {"<parallel-port name=\"COM1\"/>", false, "Bad parallel port name COM1"},
      {"<spooler name=\"Front desk printer\"/>", true, nullptr},
      {"<spooler name=\"\"/>", false, "Bad spooler port name \"\" in element <spooler>"},
  };
  for (const Row& row : rows) {
    Loaded l(std::string("<device type=\"PRT\" index=\"1\">") + row.element + "</device>\n");
    EXPECT_TRUE(l.ok) << row.element;
    const Device* d = l.device("PRT", 1);
    // The device must be found in the refused rows too, since only its port is dropped.
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->getPhysicalPort() != nullptr, row.built) << row.element;
    // Holds whether or not the port was built: neither of these kinds comes with a protocol.
    EXPECT_EQ(d->getProtocol(), nullptr);
    if (row.error != nullptr) {
      EXPECT_TRUE(l.log.hasExact(kLogError, row.error)) << row.element;
    }
  }

  Loaded l("<device type=\"PRT\" index=\"1\"><spooler name=\"tarvik-prt1\" append-form-feed=\"true\""
           " retry-open=\"3\" print-from-client=\"true\" font-name=\"Courier New\" font-size=\"9\""
           " open-close-at-printing=\"true\" rights=\"Use\"/></device>\n");
  ASSERT_TRUE(l.ok);
  // The cast gives null for any other kind of port, so the assertion below checks the type as well
  // as the presence.
  const TVK::SpoolerPort* s = dynamic_cast<const TVK::SpoolerPort*>(l.device("PRT", 1)->getPhysicalPort());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->getName().str(), "tarvik-prt1");
  EXPECT_TRUE(s->isAppendFormFeed());
  EXPECT_EQ(s->getNumberOfOpenRetries(), 3u);
  EXPECT_TRUE(s->isPrintFromClient());
  EXPECT_EQ(s->getFontName().str(), "Courier New");
  EXPECT_EQ(s->getFontSize(), 9u);
  EXPECT_TRUE(s->isOpenForEachPrint());
  EXPECT_EQ(s->getOpenRights(), TVK::SpoolerPort::RIGHTS_USE);
}

// Both orders are tried because the protocol has to follow the port. When the spooler comes last,
// the protocol of the earlier serial port must be gone; when the serial port comes last, one must
// have been created.
TEST(Parser, SecondPortReplacesTheFirst) {
  Loaded l("<device type=\"BTP\" index=\"1\"><serial-port name=\"COM1\" baudrate=\"9600\"/>"
           "<spooler name=\"q\"/></device>\n"
           "<device type=\"ATB\" index=\"1\"><spooler name=\"q\"/>"
           "<serial-port name=\"COM2\" baudrate=\"9600\"/></device>\n");
  ASSERT_TRUE(l.ok);
  const Device* btp = l.device("BTP", 1);
  EXPECT_EQ(btp->getPhysicalPort()->getType(), TVK::PhysicalPort::SPOOLER_PORT);
  EXPECT_EQ(btp->getProtocol(), nullptr);
  const Device* atb = l.device("ATB", 1);
  EXPECT_EQ(atb->getPhysicalPort()->getName().str(), "COM2");
  EXPECT_NE(atb->getProtocol(), nullptr);
}

TEST(Parser, DeviceLogLinesInOrder) {
  Loaded l("<device type=\"BTP\" index=\"1\"><serial-port name=\"COM1\" baudrate=\"9600\"/></device>\n");
  ASSERT_TRUE(l.ok);
  std::vector<std::string> debug = l.log.texts(kLogDebug);
  std::vector<std::string> tags;
  // Calling rfind with position 0 matches only at the start of the line, so this keeps the tag
  // lines and skips other debug output. The exact list also shows that the end tags of serial-port
  // and configuration write no such line.
  for (const std::string& line : debug)
    if (line.rfind("Processing tag", 0) == 0) tags.push_back(line);
  EXPECT_EQ(tags, (std::vector<std::string>{"Processing tag <configuration> ...", "Processing tag <device> ...",
                                            "Processing tag <serial-port> ...", "Processing tag </device> ..."}));
  std::vector<std::string> info = l.log.texts(kLogInfo);
  auto found = std::find(info.begin(), info.end(), "Found BTP1 on COM1");
  // Stepping past the end of the vector would be undefined, so the line has to be found before
  // found + 1 is formed.
  ASSERT_NE(found, info.end());
  ASSERT_NE(found + 1, info.end());
  // The settings must follow directly after the "Found" line, with no other info line between
  // them.
  EXPECT_EQ(*(found + 1), "Settings of BTP1:");
  EXPECT_TRUE(l.log.hasExact(kLogInfo, "Configuration loaded successfully: total devices = 1"));
}

// Input the grammar refuses, straight to the parser: its tolerance.
TEST(ParserWithoutGrammar, ElementsOutsideADeviceAndNestedDevices) {
  LogCapture log;
  TestConfiguration config;
  // A device element inside an open device opens nothing; its end tag is a
  // device end tag like any other and closes the open device.
  EXPECT_TRUE(ParseWithoutGrammar(Bare("<settings sharable=\"true\"/>"
                                       "<device type=\"BTP\" index=\"1\"><settings sharable=\"true\"/>"
                                       "<device type=\"ATB\" index=\"2\"/><settings bidirectional=\"true\"/>"
                                       "</device>"),
                                  config));
  // One is the settings element before any device; the other is the one after the nested ATB,
  // whose end tag had already closed BTP1. The final device end tag then finds nothing open and
  // adds no second entry.
  EXPECT_EQ(log.count(kLogDebug, "No handler for open tag settings, we discard it."), 2);
  ASSERT_EQ(config.getDeviceList().size(), 1u);
  EXPECT_EQ(config.getDeviceList().front()->getName().str(), "BTP1");
  EXPECT_TRUE(config.getDeviceList().front()->isSharable());
  // bidirectional came after BTP1 had been closed, so it must not reach that device any more.
  EXPECT_FALSE(config.getDeviceList().front()->isBidirectional());
}

TEST(ParserWithoutGrammar, DeviceOpenWhenParsingStopsIsDropped) {
  LogCapture log;
  TestConfiguration config;
  // The second device is not well-formed, because settings is still open when the device end tag
  // arrives. Parsing stops there and reports failure, but BTP1 was completed by its own end tag
  // and stays in the list, while the open ATB1 never gets there.
  EXPECT_FALSE(ParseWithoutGrammar("<configuration><device type=\"BTP\" index=\"1\"></device>"
                                   "<device type=\"ATB\" index=\"1\"><settings></device></configuration>",
                                   config));
  ASSERT_EQ(config.getDeviceList().size(), 1u);
  EXPECT_EQ(config.getDeviceList().front()->getName().str(), "BTP1");
  // The whole input is one line, hence Ln=1; the column is left out of the comparison.
  EXPECT_TRUE(log.has(kLogError, "Configuration file (Ln=1,col="));
}
