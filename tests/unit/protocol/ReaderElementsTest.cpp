// The RFID reader and document reader elements, through the real parser and
// grammar.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "ConfTestSupport.h"
#include "TVK/AT9000Port.h"
#include "TVK/Device.h"
#include "TVK/TracientPort.h"

using conftest::Bare;
using conftest::Document;
using conftest::LogCapture;
using conftest::ParseWithoutGrammar;
using conftest::TempDir;
using conftest::TestConfiguration;
using TVK::AT9000Port;
using TVK::TracientPort;
// Builds small XML configurations as strings, loads them and compares the resulting port records
// with the attributes that were written. Two helpers wrap settings in a device holding one RFID or
// document reader port; Loaded writes the document to a temporary folder, loads it from there and
// hands out the port cast to the wanted kind. The tests cover full sets of settings, odd values,
// settings placed under the wrong port and a later port element replacing an earlier one. Where
// messages matter, LogCapture has to exist before the load, because they are written during it.
typedef std::vector<unsigned char> Bytes;

namespace {

// Loads the devices of `devices`, validated by the grammar.
struct Loaded {
  // The members are built before this body runs, so the folder exists when the file is written
  // into it. The load result is kept rather than asserted, which leaves each test to decide
  // whether validity matters to it.
  explicit Loaded(const std::string& devices) {
    std::string file = dir.writeConfig("c.xml", Document(devices));
    valid = config.load(file.c_str());
  }
  TVK::Device* device(size_t i = 0) const {
    // Advancing a list iterator past the end is undefined, so an index beyond the devices loaded
    // gives null. After a load that yields no device, device(0) is therefore null and not a crash.
    if (i >= config.getDeviceList().size()) return nullptr;
    auto it = config.getDeviceList().begin();
    std::advance(it, i);
    return *it;
  }
  const TracientPort* tracient(size_t i = 0) const {
    // The pointer form of dynamic_cast gives null for a port of another kind, so null means either
    // no such device or a port that is not a TracientPort. Tests assert on it before they read any
    // setting.
    return device(i) == nullptr ? nullptr : dynamic_cast<const TracientPort*>(device(i)->getPhysicalPort());
  }
  const AT9000Port* at9000(size_t i = 0) const {
    return device(i) == nullptr ? nullptr : dynamic_cast<const AT9000Port*>(device(i)->getPhysicalPort());
  }
  // Declared before config, so it is destroyed after it and the folder outlasts the configuration
  // that was loaded from it.
  TempDir dir;
  TestConfiguration config;
  // What load() returned. A test that depends on the grammar accepting its document must assert
  // this itself, because a port can be looked up whatever its value is.
  bool valid = false;
};

// A caller's portAttributes replace the default text as a whole, so a test that adds reconnect has
// to repeat the name as well.
std::string Rfid(const std::string& inside, const std::string& portAttributes = "name=\"TRF\"") {
  return "<device type=\"RFR\" index=\"1\"><tracient-device " + portAttributes + ">" + inside +
         "</tracient-device></device>";
}

// The type goes only into the device element; the port inside is an AT9000-device whatever it
// says. The port attributes are fixed, since these tests vary only the settings inside.
std::string Reader(const std::string& inside, const char* type = "BCR") {
  return std::string("<device type=\"") + type + "\" index=\"1\"><AT9000-device name=\"AT9000\">" + inside +
         "</AT9000-device></device>";
}

TEST(ReaderElements, TracientSettingsFillTheRecord) {
  LogCapture log;
  // The values are chosen to differ between neighbouring settings, such as 1/28, 2/3, 4/5, 6/7 and
  // 8/9 for the memory banks, so a value stored in the wrong field shows up. Read and write
  // options share attribute names such as maxblockSize and get different numbers for the same
  // reason.
  Loaded l(Rfid(
      "<read-options memoryBank=\"USER\" blockAdress=\"4\" dataLength=\"300\" timeout=\"2000\" read-retries=\"2\" "
      "maxblockSize=\"32\" splitInBlocks=\"true\" muteMiddleBlock=\"true\" noLedsMiddleBlock=\"false\" "
      "updateEPCTagID=\"both\"/>"
      "<tracient-memory-banks blockSize=\"4\" airInterface=\"ISO15693\" airInterfaceSubType=\"258\">"
      "<user startBlock=\"1\" size=\"28\"/><manufacturer startBlock=\"2\" size=\"3\"/>"
      "<otp startBlock=\"4\" size=\"5\"/><protection startBlock=\"6\" size=\"7\"/>"
      "<read-only startBlock=\"8\" size=\"9\"/></tracient-memory-banks>"
      "<standard-memory-banks user=\"USER\" epc=\"OTP\"/>"
      "<device-configuration reverseTagDataDirection=\"true\" asyncTagReportMode=\"ASCII\"/>"
      "<write-options write-retries=\"3\" transactionKey=\"A5,5A,C3\" keyType=\"AES\" keyForRead=\"true\" "
      "keyForWrite=\"false\" maxblockSize=\"16\" splitInBlocks=\"false\" muteMiddleBlock=\"true\" "
      "noLedsMiddleBlock=\"true\" skipReadCheck=\"true\"/>"
      "<power stayOnUnplugged=\"true\" autoPowerOff=\"true\" autoPowerOffDelay=\"600\" disableBluetooth=\"true\" "
      "lowPowerLevel=\"10\" highPowerLevel=\"27\" tagPopulation=\"5\"/>"
      "<device-ui mute=\"true\" dislayLeds=\"true\" longPressTime=\"1500\"/>"
      "<auto-read readMode=\"BURST\" readInterval=\"250\" burstTimeout=\"3000\" autoReadPauseDelay=\"1000\"/>",
      "name=\"TRF-1\" reconnect=\"true\""));
  ASSERT_TRUE(l.valid);
  const TracientPort* p = l.tracient();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->getName(), "TRF-1");
  EXPECT_TRUE(p->getReconnect());
  EXPECT_EQ(p->getReadMemoryBank(), "USER");
  EXPECT_EQ(p->getReadBlockAddress(), 4u);
  // The record keeps the low byte of dataLength: 300 is 256 + 44, so 44 is expected here.
  EXPECT_EQ(p->getReadDataSize(), 300 & 0xFF);
  EXPECT_EQ(p->getReadTimeOut(), 2000u);
  EXPECT_EQ(p->getReadRetries(), 2u);
  EXPECT_EQ(p->getReadMaxBlockSize(), 32u);
  EXPECT_TRUE(p->getReadSplitInBlocks());
  EXPECT_TRUE(p->getReadMuteMiddleBlocks());
  EXPECT_FALSE(p->getReadNoLedsMiddleBlocks());
  // The single value "both" sets this flag and the alternative one below; "true" would set just
  // this one.
  EXPECT_TRUE(p->getUpdateEPCTagID());
  EXPECT_TRUE(p->getUseAlternativeTagIDForEPC());
  EXPECT_EQ(p->getMemoryBlockSize(), 4u);
  // The name ISO15693 is stored as the number 3. AirInterfaceNames below checks the other names.
  EXPECT_EQ(p->getAirInterface(), 3);
  // The subtype is narrowed to its low byte as well: 258 is 256 + 2, which leaves 2.
  EXPECT_EQ(p->getAirInterfaceSubType(), 2);
  EXPECT_EQ(p->getUserMemoryStartBlock(), 1u);
  EXPECT_EQ(p->getUserMemorySize(), 28u);
  EXPECT_EQ(p->getManufacturerMemoryStartBlock(), 2u);
  EXPECT_EQ(p->getManufacturerMemorySize(), 3u);
  EXPECT_EQ(p->getOtpMemoryStartBlock(), 4u);
  EXPECT_EQ(p->getOtpMemorySize(), 5u);
  EXPECT_EQ(p->getProtectionMemoryStartBlock(), 6u);
  EXPECT_EQ(p->getProtectionMemorySize(), 7u);
  EXPECT_EQ(p->getReadOnlyMemoryStartBlock(), 8u);
  EXPECT_EQ(p->getReadOnlyMemorySize(), 9u);
  EXPECT_EQ(p->getStandardUserAssociatedMemoryBank(), "USER");
  EXPECT_EQ(p->getStandardEPCAssociatedMemoryBank(), "OTP");
  EXPECT_TRUE(p->reverseTagDataDirection());
  EXPECT_EQ(p->getAsynchTagReportMode(), "ASCII");
  EXPECT_EQ(p->getNumberOfWriteRetries(), 3u);
  // The attribute lists hexadecimal bytes separated by commas, so "A5,5A,C3" becomes three bytes.
  // The parentheses around Bytes are needed because the preprocessor would otherwise split the
  // macro's arguments at the commas inside the braces.
  EXPECT_EQ(p->getTransactionKey(), (Bytes{0xA5, 0x5A, 0xC3}));
  EXPECT_EQ(p->getTransactionKeyType(), "AES");
  EXPECT_TRUE(p->useTransactionKeyForRead());
  // The two key flags are given opposite values, so a mix-up between reading and writing would
  // fail one of these checks.
  EXPECT_FALSE(p->useTransactionKeyForWrite());
  EXPECT_EQ(p->getWriteMaxBlockSize(), 16u);
  EXPECT_FALSE(p->getWriteSplitInBlocks());
  EXPECT_TRUE(p->getWriteMuteMiddleBlocks());
  EXPECT_TRUE(p->getWriteNoLedsMiddleBlocks());
  EXPECT_TRUE(p->getSkipReadCheck());
  EXPECT_TRUE(p->stayOnWhenUnplugged());
  EXPECT_TRUE(p->autoPowerOff());
  EXPECT_EQ(p->getAutoPowerOffDelay(), 600u);
  EXPECT_TRUE(p->isBluetoothDisabled());
  EXPECT_EQ(p->getLowPowerLevel(), 10u);
  EXPECT_EQ(p->getHighPowerLevel(), 27u);
  EXPECT_EQ(p->getTagPopulation(), 5u);
  EXPECT_TRUE(p->isMute());
  EXPECT_TRUE(p->displayLeds());
  EXPECT_EQ(p->getLongPressTime(), 1500u);
  EXPECT_EQ(p->getReadMode(), "BURST");
  EXPECT_EQ(p->getReadInterval(), 250u);
  EXPECT_EQ(p->getBurstTimeout(), 3000u);
  EXPECT_EQ(p->getAutoReadPauseDelay(), 1000u);

  // The settings reach the log when the device is added; the key never does,
  // at any level.
  EXPECT_TRUE(log.hasExact(TVK::kLogInfo, "TracientPort TRF-1:"));
  // The type of the key may be logged. This also proves that the port's key settings reached the
  // log at all, without which the search for the key below would pass for the wrong reason.
  EXPECT_TRUE(log.hasExact(TVK::kLogInfo, "\t\t - Transaction Key Type: AES"));
  for (int level : {TVK::kLogError, TVK::kLogWarning, TVK::kLogInfo, TVK::kLogDebug}) {
    // The key is looked for as it was written, as its first two bytes, and as those bytes in lower
    // case, which is how a hexadecimal dump might print them.
    for (const char* secret : {"A5,5A,C3", "A5,5A", "a5,5a"}) {
      EXPECT_FALSE(log.has(level, secret)) << level << " " << secret;
    }
    // The first byte in decimal, as a number of its own: the random name of
    // the configuration's folder may hold those digits.
    for (const std::string& text : log.texts(level)) {
      // 0xA5 is 10 * 16 + 5 = 165. The groups on both sides demand a line edge or a character that
      // is neither digit nor letter, so "key: 165, 90" would match while "1650" or "tmp165x" would
      // not.
      EXPECT_FALSE(std::regex_search(text, std::regex("(^|[^0-9A-Za-z])165([^0-9A-Za-z]|$)"))) << level << " " << text;
    }
  }
}

TEST(ReaderElements, AMistypedKeyIsNeitherRefusedNorQuoted) {
  // A validation error would quote the value; the key gives the empty key instead.
  LogCapture log;
  // The text is not a list of hexadecimal bytes, and keyForWrite asks for the key to be used, so
  // this is the case where a complaint quoting the value would be most likely.
  Loaded l(Rfid("<write-options transactionKey=\"SECRET-KEY-42\" keyForWrite=\"true\"/>"));
  // Validation has to succeed with the mistyped key. A grammar tightened to check the key's form
  // would fail here, and its error message could carry the value into the log.
  ASSERT_TRUE(l.valid);
  ASSERT_NE(l.tracient(), nullptr);
  EXPECT_TRUE(l.tracient()->getTransactionKey().empty());
  for (int level : {TVK::kLogError, TVK::kLogWarning, TVK::kLogInfo, TVK::kLogDebug}) {
    EXPECT_FALSE(log.has(level, "SECRET")) << level;
  }
}

TEST(ReaderElements, UpdateEPCTagIDValues) {
  struct Row {
    const char* value;
    bool update;
    bool alternative;
  };
  // The match is exact and case-sensitive: "both" sets both flags, "true" sets the first, and
  // anything else, including "TRUE", "Both" and the empty string, leaves both false.
  const Row rows[] = {{"both", true, true},  {"true", true, false}, {"TRUE", false, false},
                      {"Both", false, false}, {"", false, false},    {"false", false, false}};
  for (const Row& row : rows) {
    Loaded l(Rfid(std::string("<read-options updateEPCTagID=\"") + row.value + "\"/>"));
    // The test asserts the record alone and not l.valid, so a row stands for what the parser
    // stores, whatever the grammar makes of the value.
    ASSERT_NE(l.tracient(), nullptr) << row.value;
    EXPECT_EQ(l.tracient()->getUpdateEPCTagID(), row.update) << row.value;
    EXPECT_EQ(l.tracient()->getUseAlternativeTagIDForEPC(), row.alternative) << row.value;
  }
}

TEST(ReaderElements, AirInterfaceNames) {
  struct Row {
    const char* name;
    int value;
    bool warns;
  };
  // Names are compared exactly, so lower case or an added hyphen makes a name unknown. An unknown
  // name, the empty one included, is stored as 0 and reported with a warning.
  const Row rows[] = {{"ISO15693", 3, false}, {"EPC", 7, false},   {"NFC", 9, false},
                      {"iso15693", 0, true},  {"ISO-15693", 0, true}, {"", 0, true}};
  for (const Row& row : rows) {
    // A fresh capture for each row, made before the load. With one shared by the loop, a warning
    // from an earlier row could be taken for this one's.
    LogCapture log;
    Loaded l(Rfid(std::string("<tracient-memory-banks airInterface=\"") + row.name + "\"/>"));
    ASSERT_NE(l.tracient(), nullptr) << row.name;
    EXPECT_EQ(l.tracient()->getAirInterface(), row.value) << row.name;
    // Comparing with row.warns checks both directions: known names must not warn. For the empty
    // name the expected text has two spaces in a row, since nothing stands between "type " and "
    // is unknown".
    EXPECT_EQ(log.hasExact(TVK::kLogWarning,
                           std::string("Air interface type ") + row.name + " is unknown, using NONE as default"),
              row.warns)
        << row.name;
  }
}

TEST(ReaderElements, SettingsOnTheWrongPortKindAreIgnored) {
  struct Row {
    const char* port;
    const char* element;
  };
  const char* const serial = "<serial-port name=\"COM1\" baudrate=\"9600\" data-bits=\"8\" parity=\"N\" stop-bits=\"1\"/>";
  const char* const rfid = "<tracient-device name=\"X\"/>";
  const char* const reader = "<AT9000-device name=\"X\"/>";
  // An empty port string makes a device with no port element at all. The other rows pair a port
  // with a setting that belongs to a different kind, so both a missing port and a wrong one are
  // covered.
  const Row rows[] = {
      {serial, "<read-options memoryBank=\"USER\" timeout=\"9\"/>"},
      {"", "<read-options timeout=\"9\"/>"},
      {"", "<codeline enable=\"true\"/>"},
      {rfid, "<codeline enable=\"true\"/>"},
      {rfid, "<code39 enable=\"true\" pluginName=\"Code39\"/>"},
      {rfid, "<swipe enable=\"true\" prefix=\"02\"/>"},
      {reader, "<read-options timeout=\"9\"/>"},
      {reader, "<user startBlock=\"1\" size=\"2\"/>"},
      {serial, "<barcodes-handling enable=\"true\"/>"},
  };
  // The grammar nests settings inside their own port element, so misplaced
  // ones are shown with validation off; the parser accepts any nesting.
  for (const Row& row : rows) {
    // Each row gets its own configuration, so the device list checked below holds the device of
    // this row alone.
    TestConfiguration config;
    LogCapture log;
    ParseWithoutGrammar(Bare(std::string("<device type=\"BTP\" index=\"1\">") + row.port + row.element + "</device>"),
                        config);
    ASSERT_EQ(config.getDeviceList().size(), 1u) << row.port << row.element;
    // BTP1 is the device type followed by its index, both taken from the document built above.
    EXPECT_TRUE(log.hasExact(TVK::kLogWarning, "Cannot set port settings of BTP1")) << row.port << row.element;
    // One warning for each misplaced element, not for each attribute: the first row has two
    // attributes, memoryBank and timeout, and still expects a count of 1.
    EXPECT_EQ(log.count(TVK::kLogWarning, "Cannot set port settings of"), 1) << row.port << row.element;
    // For the serial-port rows and those without a port, both casts below give null and the
    // warnings are the whole check. For the other rows, the port must also still hold its
    // defaults.
    const TVK::PhysicalPort* port = config.getDeviceList().front()->getPhysicalPort();
    if (const TracientPort* t = dynamic_cast<const TracientPort*>(port)) {
      EXPECT_EQ(t->getReadTimeOut(), 0u);
      EXPECT_EQ(t->getUserMemorySize(), 0u);
    }
    if (const AT9000Port* a = dynamic_cast<const AT9000Port*>(port)) {
      // None of the reader marks may be set by a foreign element, because the marks follow from
      // which elements were accepted.
      EXPECT_FALSE(a->getIsOCR() || a->getIsMSR() || a->getIsLSR() || a->getCode39Settings().isEnabled());
    }
  }
}

TEST(ReaderElements, SwipeMarksTheReaderEvenWhenDisabled) {
  // Two swipe elements on one port: the second is applied on top of the first. It changes what it
  // states and leaves the rest, which the checks below follow value by value.
  Loaded l(Reader("<swipe enable=\"true\" prefix=\"02\" suffix=\"03\" trackSeparator1=\"1C\"/>"
                  "<swipe enable=\"false\" prefix=\"\" trackSeparator2=\"1D\"/>",
                  "MSR"));
  ASSERT_TRUE(l.valid);
  const AT9000Port* p = l.at9000();
  ASSERT_NE(p, nullptr);
  // The mark comes from the presence of a swipe element. It stays true although the second element
  // turns swiping off, so it must not be read as "swipe enabled".
  EXPECT_TRUE(p->getIsMSR());
  EXPECT_FALSE(p->getIsOCR());
  EXPECT_FALSE(p->getIsLSR());
  EXPECT_FALSE(p->getEnableSwipe());
  // The second element's empty prefix does not erase the 02 set by the first.
  EXPECT_EQ(p->getSwipePrefixValue(), Bytes{0x02});
  // The second element has no suffix attribute, so the first one's value remains. In the same way,
  // separator 1 comes from the first element and separator 2 from the second.
  EXPECT_EQ(p->getSwipeSuffixValue(), Bytes{0x03});
  EXPECT_EQ(p->getSwipeTrackSeparator1(), Bytes{0x1C});
  EXPECT_EQ(p->getSwipeTrackSeparator2(), Bytes{0x1D});
}

TEST(ReaderElements, DocumentReaderSettingsFillTheRecord) {
  Loaded l(Reader("<swipe enable=\"true\"><hardware rebootOnConnFailure=\"true\" autoDetectUSB=\"true\" "
                  "deviceType=\"MSDT_MAGTEK_MSR\" connection=\"MSCT_USB_HID\" rebootAttemps=\"3\" "
                  "rebootWaitTO=\"5000\" recoverWaitTO=\"10000\"/>"
                  "<connection baudRate=\"9600\" byteSize=\"8\" portNumber=\"3\" parity=\"MSPT_NONE\" "
                  "stopBits=\"MSSBT_ONE\"/>"
                  "<at9000protocol autoSendEnableDevice=\"true\" protocolName=\"MAGTEK\" useBCC=\"true\" "
                  "commandTO=\"2000\"/></swipe>"
                  "<codeline enable=\"true\" useCheckSum=\"true\"/>"
                  "<barcodes-handling enable=\"true\"><code39 enable=\"true\" pluginName=\"Code39\" suffix=\"0D\"/>"
                  "<qr enable=\"false\" pluginName=\"QR\" prefix=\"5D,51\"/><code128 pluginName=\"C128\" prefix=\"\"/>"
                  "</barcodes-handling>"
                  "<logging-options enable=\"true\" logLevel=\"4\"/>"));
  ASSERT_TRUE(l.valid);
  const AT9000Port* p = l.at9000();
  ASSERT_NE(p, nullptr);
  // Swipe, codeline and barcodes-handling in one port set all three marks together; the swipe
  // element alone, in the test above, sets just the first. The marks do not exclude each other.
  EXPECT_TRUE(p->getIsMSR() && p->getIsOCR() && p->getIsLSR());
  EXPECT_TRUE(p->getSwipeHardwareRebootOnConnectionFailure());
  EXPECT_TRUE(p->getSwipeHardwareAutoDetectUSB());
  EXPECT_EQ(p->getSwipeHardwareDeviceType(), "MSDT_MAGTEK_MSR");
  EXPECT_EQ(p->getSwipeHardwareConnectionType(), "MSCT_USB_HID");
  EXPECT_EQ(p->getSwipeHardwareRebootAttemps(), 3u);
  EXPECT_EQ(p->getSwipeHardwareRebootWaitTimeout(), 5000u);
  EXPECT_EQ(p->getSwipeHardwareRecoverWaitTimeout(), 10000u);
  EXPECT_EQ(p->getSwipeConnectionBaudRate(), 9600u);
  EXPECT_EQ(p->getSwipeConnectionByteSize(), 8u);
  EXPECT_EQ(p->getSwipeConnectionPortNumber(), 3u);
  EXPECT_EQ(p->getSwipeConnectionParity(), "MSPT_NONE");
  EXPECT_EQ(p->getSwipeConnectionStopBits(), "MSSBT_ONE");
  EXPECT_TRUE(p->getSwipeProtocolAutoSendEnableDevice());
  EXPECT_EQ(p->getSwipeProtocolName(), "MAGTEK");
  EXPECT_TRUE(p->getSwipeProtocolUseBCC());
  EXPECT_EQ(p->getSwipeProtocolCommandTimeout(), 2000u);
  EXPECT_TRUE(p->getActivateCodeLine());
  EXPECT_TRUE(p->getUseCheckSumForCodeLine());
  EXPECT_TRUE(p->getActivateBarcodes());
  EXPECT_TRUE(p->getEnableLogging());
  EXPECT_EQ(p->getLogLevel(), 4u);

  const AT9000Port::AT9000PluginSettings& code39 = p->getCode39Settings();
  EXPECT_TRUE(code39.isEnabled());
  EXPECT_EQ(code39.getPluginName(), "Code39");
  EXPECT_EQ(code39.getSuffixValue(), Bytes{0x0D});
  // The code39 element has no prefix attribute, and its suffix does not switch the prefix on.
  EXPECT_FALSE(code39.isPrefixEnabled());
  // The document gives no plugin type; the number belongs to the code39 settings themselves.
  EXPECT_EQ(code39.getPluginType(), 7u);
  EXPECT_FALSE(p->getQrSettings().isEnabled());
  // A disabled plugin still stores its other attributes, so "5D,51" is parsed into two bytes
  // although qr is off.
  EXPECT_EQ(p->getQrSettings().getPrefixValue(), (Bytes{0x5D, 0x51}));
  EXPECT_EQ(p->getCode128Settings().getPluginName(), "C128");
  // Without an enable attribute the plugin stays off, even though its name was stored and barcode
  // handling as a whole is on.
  EXPECT_FALSE(p->getCode128Settings().isEnabled());
  // An empty prefix counts as no prefix, just like a missing one.
  EXPECT_FALSE(p->getCode128Settings().isPrefixEnabled());
  // An element that does not appear in the document leaves its plugin at the default, disabled.
  EXPECT_FALSE(p->getPDF417Settings().isEnabled());
}

TEST(ReaderElements, EveryPluginElementFillsItsOwnSettings) {
  // Pairs an element name with the getter for its settings. The return type is spelled out in each
  // lambda because a deduced one would drop the reference, return a copy and no longer convert to
  // this function pointer type. A new plugin element needs a row here to be covered.
  const std::vector<std::pair<const char*, const AT9000Port::AT9000PluginSettings& (*)(const AT9000Port&)>> rows = {
      {"pdf417", [](const AT9000Port& p) -> const AT9000Port::AT9000PluginSettings& { return p.getPDF417Settings(); }},
      {"aztec", [](const AT9000Port& p) -> const AT9000Port::AT9000PluginSettings& { return p.getAztecSettings(); }},
      {"qr", [](const AT9000Port& p) -> const AT9000Port::AT9000PluginSettings& { return p.getQrSettings(); }},
      {"data-matrix",
       [](const AT9000Port& p) -> const AT9000Port::AT9000PluginSettings& { return p.getDataMatrixSettings(); }},
      {"ind2o5", [](const AT9000Port& p) -> const AT9000Port::AT9000PluginSettings& { return p.getInd2o5Settings(); }},
      {"int2o5", [](const AT9000Port& p) -> const AT9000Port::AT9000PluginSettings& { return p.getInt2o5Settings(); }},
      {"iata2o5",
       [](const AT9000Port& p) -> const AT9000Port::AT9000PluginSettings& { return p.getIata2o5Settings(); }},
      {"code39", [](const AT9000Port& p) -> const AT9000Port::AT9000PluginSettings& { return p.getCode39Settings(); }},
      {"code128",
       [](const AT9000Port& p) -> const AT9000Port::AT9000PluginSettings& { return p.getCode128Settings(); }},
      {"code93", [](const AT9000Port& p) -> const AT9000Port::AT9000PluginSettings& { return p.getCode93Settings(); }},
      {"upc-ean", [](const AT9000Port& p) -> const AT9000Port::AT9000PluginSettings& { return p.getUpcEanSettings(); }},
  };
  for (const auto& row : rows) {
    // The plugin name is derived from the element, for example "N-qr", so settings filled from
    // another element can be told apart by their name too.
    Loaded l(Reader(std::string("<barcodes-handling enable=\"true\"><") + row.first +
                    " enable=\"true\" pluginName=\"N-" + row.first + "\" prefix=\"01\"/></barcodes-handling>"));
    ASSERT_NE(l.at9000(), nullptr) << row.first;
    int enabled = 0;
    // Looks at the settings of all the plugins and not just the one under test. A count of 1,
    // together with the check that this row's own settings are enabled, shows that the element
    // reached its own settings and no others in the table.
    for (const auto& other : rows) {
      const AT9000Port::AT9000PluginSettings& s = other.second(*l.at9000());
      if (s.isEnabled()) ++enabled;
    }
    const AT9000Port::AT9000PluginSettings& s = row.second(*l.at9000());
    EXPECT_EQ(enabled, 1) << row.first;
    EXPECT_TRUE(s.isEnabled()) << row.first;
    EXPECT_EQ(s.getPluginName(), std::string("N-") + row.first);
    EXPECT_EQ(s.getPrefixValue(), Bytes{0x01}) << row.first;
  }
}

TEST(ReaderElements, ASecondPortElementReplacesTheFirst) {
  // The first port carries a power setting that the second does not, which is what tells a
  // replaced port from a merged one.
  Loaded l("<device type=\"RFR\" index=\"1\"><tracient-device name=\"FIRST\"><power lowPowerLevel=\"5\"/>"
           "</tracient-device><tracient-device name=\"SECOND\" reconnect=\"true\"/></device>");
  ASSERT_TRUE(l.valid);
  ASSERT_NE(l.tracient(), nullptr);
  EXPECT_EQ(l.tracient()->getName(), "SECOND");
  EXPECT_TRUE(l.tracient()->getReconnect());
  // 0 is the default. A 5 here would mean that the first port's settings were carried over into
  // the second.
  EXPECT_EQ(l.tracient()->getLowPowerLevel(), 0u);
  EXPECT_EQ(l.device()->getProtocol(), nullptr);
}

TEST(ReaderElements, AnRfidReaderAfterASerialPortDropsTheProtocol) {
  // The reader port replaces the serial port before it, and no protocol may remain on the device
  // afterwards, since getProtocol() would otherwise describe a port that is gone.
  Loaded l("<device type=\"RFR\" index=\"1\"><serial-port name=\"COM1\" baudrate=\"9600\"/>"
           "<tracient-device name=\"R\"/></device>");
  ASSERT_NE(l.tracient(), nullptr);
  EXPECT_EQ(l.device()->getProtocol(), nullptr);
}

}  // namespace
