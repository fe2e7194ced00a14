// The configuration store: locating and loading the file, the XML and
// grammar failures, the device list.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ConfTestSupport.h"
#include "LocalGrammarResolver.h"
#include "TVK/Configuration.h"
#include "TVK/Device.h"
#include "TVK/DeviceProtocol.h"
#include "TVK/LogSettings.h"
#include "TVK/PhysicalPort.h"

using conftest::Document;
using conftest::LogCapture;
using conftest::TempDir;
using conftest::TestConfiguration;
using TVK::Configuration;
using TVK::kLogDebug;
using TVK::kLogError;
using TVK::kLogInfo;
using TVK::kLogWarning;

namespace {

// This is the closing error of a load that got as far as parsing. The broken-file rows expect it
// as the last error, while the missing-file test expects it to be absent, so it tells a failed
// parse from one that never began.
const char* const kFailed = "Failed to load configuration file because of one or many errors above.";

// BTP1 sits on a serial port and PRT1 on a spooler, so one load reads both kinds of port. Tests
// using this text count on exactly two devices.
const std::string kTwoDevices =
    "<device type=\"BTP\" index=\"1\"><serial-port name=\"COM1\" baudrate=\"9600\"/></device>\n"
    "<device type=\"PRT\" index=\"1\"><spooler name=\"tarvik-prt1\"/></device>\n";

// Restores TARVIK_CONF_FILE when the test ends.
class ConfFileVariable {
 public:
  // The value is captured here, so the object has to be constructed before a test touches the
  // variable.
  ConfFileVariable() { _wasSet = platform::GetEnv("TARVIK_CONF_FILE", &_old); }
  // The flag decides, not the saved text: a variable that was not set before is removed again
  // rather than left defined with an empty value.
  ~ConfFileVariable() {
    if (_wasSet)
      platform::SetEnv("TARVIK_CONF_FILE", _old.c_str());
    else
      platform::UnsetEnv("TARVIK_CONF_FILE");
  }

 private:
  bool _wasSet;
  std::string _old;
};

}  // namespace

// After DeleteSingleton, GetSingleton still returns an object, so the store is created on demand
// without CreateSingleton. The test compares the contents and not the two addresses, because the
// allocator may hand the same address out again.
TEST(ConfigurationStore, SingletonLifecycle) {
  Configuration::CreateSingleton();
  Configuration* first = Configuration::GetSingleton();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Configuration::GetSingleton(), first);
  // The device and the port number mark the first instance. If the second one showed either, state
  // would have survived the deletion. The test does not delete the device; it leaves that to the
  // configuration.
  first->addDevice(new TVK::Device("BTP", 1));
  first->setTcpPort(1234);
  Configuration::DeleteSingleton();
  Configuration* second = Configuration::GetSingleton();
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(second->getDeviceList().empty());
  EXPECT_EQ(second->getTcpPort(), 0);
  // Removes the instance that GetSingleton just made, so that later tests in the same process do
  // not inherit it.
  Configuration::DeleteSingleton();
}

TEST(ConfigurationStore, FileFromTheEnvironment) {
  // Declared first and therefore destroyed last: the old value returns after the configuration and
  // the log capture are gone.
  ConfFileVariable keep;
  TempDir dir;
  const std::string file = dir.writeConfig("from-env.xml", Document(kTwoDevices));
  platform::SetEnv("TARVIK_CONF_FILE", file.c_str());
  LogCapture log;
  // load() without an argument takes the file name from the environment, so the variable has to be
  // set before the call. The capture also has to exist by then, since the expected messages are
  // logged during the load.
  TestConfiguration config;
  EXPECT_TRUE(config.load());
  EXPECT_EQ(config.getConfFileName().str(), file);
  EXPECT_EQ(config.getDeviceList().size(), 2u);
  EXPECT_TRUE(log.hasExact(kLogDebug, "Read environment variable:TARVIK_CONF_FILE=" + file));
  EXPECT_TRUE(log.hasExact(kLogInfo, "Orlenda Peripheral Manager version 3-3-1"));
  EXPECT_TRUE(log.hasExact(kLogInfo, "Loading configuration from " + file));
}

TEST(ConfigurationStore, DefaultFileBesideTheExecutablesParent) {
  ConfFileVariable keep;
  // An unset variable and an empty one must lead to the same default file and the same message, so
  // both go through identical checks.
  for (bool setEmpty : {false, true}) {
    if (setEmpty)
      platform::SetEnv("TARVIK_CONF_FILE", "");
    else
      platform::UnsetEnv("TARVIK_CONF_FILE");
    LogCapture log;
    TestConfiguration config;
    // The result is ignored on purpose: whether a file exists at the default place depends on
    // where the test binary is run from. The chosen name and the message do not.
    config.load();
    const std::string sep(1, platform::PathSeparator());
    // The parent step stays in the name unresolved. With an executable in /opt/bin and a slash as
    // separator, the expected name is /opt/bin/../conf/tarvik_conf.xml, and the comparison is
    // textual.
    const std::string expected =
        TVK::LogSettings::executableDirectory().str() + sep + ".." + sep + "conf" + sep + "tarvik_conf.xml";
    EXPECT_EQ(config.getConfFileName().str(), expected);
    EXPECT_TRUE(log.hasExact(kLogDebug, "Environment variable TARVIK_CONF_FILE is either empty or not defined, "
                                        "using default configuration file " + expected + " instead."));
  }
}

TEST(ConfigurationStore, MissingFileFailsWithoutXmlProcessing) {
  LogCapture log;
  TestConfiguration config;
  // This device is there to be lost. The load fails on the missing file, yet the list is empty
  // afterwards, so the old devices are dropped even when nothing replaces them.
  config.addDevice(new TVK::Device("BTP", 1));
  EXPECT_FALSE(config.load("/nonexistent/dir/tarvik_conf.xml"));
  EXPECT_TRUE(log.hasExact(kLogError, "Configuration file /nonexistent/dir/tarvik_conf.xml does not exit!"));
  // The check for the file comes before the parser starts, so neither the parsing message nor the
  // closing parse error may appear.
  EXPECT_FALSE(log.has(kLogDebug, "Begin XML parsing..."));
  EXPECT_FALSE(log.has(kLogError, kFailed));
  EXPECT_TRUE(config.getDeviceList().empty());
}

TEST(ConfigurationStore, FileWithoutDevices) {
  TempDir dir;
  LogCapture log;
  TestConfiguration config;
  // No devices is a valid configuration: the load succeeds and a warning reports the empty list.
  EXPECT_TRUE(config.load(dir.writeConfig("empty.xml", Document(""))));
  EXPECT_TRUE(config.getDeviceList().empty());
  EXPECT_TRUE(log.hasExact(kLogWarning, "No device is configured, please configure and restart TARVIK again."));
  EXPECT_TRUE(log.hasExact(kLogDebug, "Begin XML parsing..."));
  EXPECT_TRUE(log.hasExact(kLogDebug, "End of XML parsing."));
}

TEST(ConfigurationStore, LoadingTwiceKeepsOnlyTheSecondFilesDevices) {
  TempDir dir;
  // Besides different devices, the two files name different types for the purge list, which shows
  // that devices and type lists are treated differently by a second load.
  const std::string first = dir.writeConfig("first.xml", Document(kTwoDevices, " purgeWinWriteBuffer=\"BTP\""));
  const std::string second = dir.writeConfig(
      "second.xml", Document("<device type=\"ATB\" index=\"4\"/>\n", " purgeWinWriteBuffer=\"ATB\""));
  LogCapture log;
  TestConfiguration config;
  ASSERT_TRUE(config.load(first));
  // The same object is loaded again. Its list goes from two devices to one, not to three, because
  // the old devices are cleared first.
  ASSERT_TRUE(config.load(second));
  ASSERT_EQ(config.getDeviceList().size(), 1u);
  EXPECT_EQ(config.getDeviceList().front()->getName().str(), "ATB4");
  // A lookup has to miss the first file's device too, not just the list.
  EXPECT_EQ(config.lookupDevice("BTP", 1), nullptr);
  // The type lists keep the first file's entries.
  EXPECT_TRUE(config.isPurgeBufferActivated("BTP"));
  EXPECT_TRUE(config.isPurgeBufferActivated("ATB"));
  EXPECT_TRUE(log.hasExact(kLogDebug, "Clearing\tconfiguration..."));
  EXPECT_TRUE(log.hasExact(kLogInfo, "Configuration loaded successfully: total devices = 2"));
  EXPECT_TRUE(log.hasExact(kLogInfo, "Configuration loaded successfully: total devices = 1"));
}

// A repeated type and index is not an error. Both entries stay in the list, and the lookup returns
// the one that came first in the file. The associated-devices text is what tells the two BTP1
// entries apart.
TEST(ConfigurationStore, LookupAndDuplicates) {
  TempDir dir;
  LogCapture log;
  TestConfiguration config;
  ASSERT_TRUE(config.load(dir.writeConfig(
      "dup.xml", Document("<device type=\"BTP\" index=\"1\" associated-devices=\"first\">"
                          "<serial-port name=\"COM1\" baudrate=\"9600\"/></device>\n"
                          "<device type=\"BTP\" index=\"1\" associated-devices=\"second\">"
                          "<serial-port name=\"COM1\" baudrate=\"9600\"/></device>\n"
                          "<device type=\"BTP\" index=\"2\"/>\n"))));
  EXPECT_EQ(config.getDeviceList().size(), 3u);
  ASSERT_NE(config.lookupDevice("BTP", 1), nullptr);
  EXPECT_EQ(config.lookupDevice("BTP", 1)->getAssociatedDevices().str(), "first");
  // A type and index that match no device give null, so callers have to test the result before
  // using it.
  EXPECT_EQ(config.lookupDevice("BTP", 3), nullptr);
  // The type is compared with its case, so btp does not find BTP.
  EXPECT_EQ(config.lookupDevice("btp", 1), nullptr);
  EXPECT_EQ(config.lookupDevice("BTP", 2)->getName().str(), "BTP2");
}

// Adding the same type twice is accepted. A trailing space or a different case makes another type,
// and the purge and delay-print lists are separate: ATB is in the second but not in the first.
TEST(ConfigurationStore, TypeListsCompareByteForByte) {
  TestConfiguration config;
  config.addPurgeBufferDeviceType("BTP");
  config.addPurgeBufferDeviceType("BTP");
  config.addDelayPrintDeviceType("ATB");
  EXPECT_TRUE(config.isPurgeBufferActivated("BTP"));
  EXPECT_FALSE(config.isPurgeBufferActivated("Btp"));
  EXPECT_FALSE(config.isPurgeBufferActivated("BTP "));
  EXPECT_FALSE(config.isPurgeBufferActivated("ATB"));
  EXPECT_TRUE(config.isDelayPrintActivated("ATB"));
  EXPECT_FALSE(config.isDelayPrintActivated("atb"));
}

TEST(ConfigurationLoad, BrokenFilesFailWithLineAndColumn) {
  struct Row {
    const char* what;
    std::string text;
    // The expected start of the position. The text ends at "col=" so that the line is pinned down
    // while the column is left open.
    const char* position;
  };
  const std::string head =
      "<?xml version=\"1.0\"?>\n<configuration xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "xsi:noNamespaceSchemaLocation=\"tarvik_conf.xsd\" tcp-port=\"9000\">\n";
  const Row rows[] = {
      {"malformed XML", head + "<device type=\"BTP\" index=\"1\">\n</devic>\n</configuration>\n", "(Ln=4,col="},
      {"unknown element", head + "<device type=\"BTP\" index=\"1\">\n  <colour value=\"red\"/>\n</device>\n</configuration>\n",
       "(Ln=4,col="},
      {"unknown attribute", head + "<device type=\"BTP\" index=\"1\">\n  <settings sharabel=\"true\"/>\n</device>\n</configuration>\n",
       "(Ln=4,col="},
      {"port zero", "<?xml version=\"1.0\"?>\n<configuration xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                    "xsi:noNamespaceSchemaLocation=\"tarvik_conf.xsd\" tcp-port=\"0\"/>\n",
       "(Ln=2,col="},
      {"missing required attribute", head + "<device index=\"1\"/>\n</configuration>\n", "(Ln=3,col="},
      {"no grammar named", "<?xml version=\"1.0\"?>\n<configuration tcp-port=\"9000\"/>\n", "(Ln=2,col="},
      {"not XML", "hello\n", "(Ln=1,col="},
  };
  for (const Row& row : rows) {
    TempDir dir;
    LogCapture log;
    TestConfiguration config;
    EXPECT_FALSE(config.load(dir.writeConfig("bad.xml", row.text))) << row.what;
    EXPECT_TRUE(log.has(kLogError, std::string("Configuration file ") + row.position)) << row.what;
    // The position message has to be among the errors and the general failure has to be the last
    // of them. The assertion on emptiness comes first because back() on an empty vector is
    // undefined.
    std::vector<std::string> errors = log.texts(kLogError);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), kFailed) << row.what;
  }
}

TEST(ConfigurationLoad, DevicesBeforeAnErrorStay) {
  TempDir dir;
  LogCapture log;
  TestConfiguration config;
  EXPECT_FALSE(config.load(dir.writeConfig(
      "partial.xml", Document("<device type=\"BTP\" index=\"1\"/>\n<device type=\"ATB\" index=\"1\">\n"
                              "<bogus/></device>\n"))));
  // Devices are added while the file is being read and are not taken back when a later element
  // fails. The lower bound leaves open whether ATB1, whose child is the error, was already in the
  // list; BTP1 must be at its front.
  ASSERT_GE(config.getDeviceList().size(), 1u);
  EXPECT_EQ(config.getDeviceList().front()->getName().str(), "BTP1");
}

TEST(ConfigurationLoad, GrammarIsOnlyReadFromLocalFiles) {
  struct Row {
    const char* location;
    const char* reason;
  };
  // A file URI with a foreign host counts as remote, just like the http, https and ftp names. The
  // last row is local but absent, so it fails for the other reason.
  const Row rows[] = {
      {"http://127.0.0.1:9/tarvik_conf.xsd", "is not a local file"},
      {"https://example.invalid/tarvik_conf.xsd", "is not a local file"},
      {"ftp://example.invalid/tarvik_conf.xsd", "is not a local file"},
      {"file://otherhost/conf/tarvik_conf.xsd", "is not a local file"},
      {"missing.xsd", "does not exist"},
  };
  const std::string none;
  // With this override the missing.xsd row fails outright, instead of being validated by an
  // installed grammar as in MissingGrammarFallsBackToTheInstalledOne. The override is passed by
  // address, so the string lives outside the loop.
  TVK::LocalGrammarResolver::SetInstalledGrammarForTesting(&none);
  for (const Row& row : rows) {
    TempDir dir;
    LogCapture log;
    TestConfiguration config;
    std::string text = Document("<device type=\"BTP\" index=\"1\"/>\n");
    // Swaps the grammar name inside the generated document. It relies on Document writing that
    // name: if find missed it, replace would throw std::out_of_range.
    text.replace(text.find("tarvik_conf.xsd"), std::string("tarvik_conf.xsd").size(), row.location);
    EXPECT_FALSE(config.load(dir.writeConfig("remote.xml", text))) << row.location;
    EXPECT_TRUE(log.has(kLogError, row.location)) << row.location;
    EXPECT_TRUE(log.has(kLogError, row.reason)) << row.location;
    EXPECT_TRUE(log.hasExact(kLogError, kFailed)) << row.location;
    // Parsing stopped at the grammar: nothing after it was read.
    EXPECT_TRUE(config.getDeviceList().empty()) << row.location;
  }
  // Withdraws the override before the local string dies and before other tests load files. The
  // loop uses EXPECT checks, which do not leave the test, so a failed row does not skip this line.
  TVK::LocalGrammarResolver::SetInstalledGrammarForTesting(nullptr);
}

// An example copied into place names a grammar beside itself that is not
// there: the installed grammar validates it, with a warning. A remote name
// is still refused, whatever is installed.
TEST(ConfigurationLoad, MissingGrammarFallsBackToTheInstalledOne) {
  const std::string installed = conftest::GrammarPath();
  TVK::LocalGrammarResolver::SetInstalledGrammarForTesting(&installed);
  TempDir dir;
  {
    LogCapture log;
    TestConfiguration config;
    // The file is placed with write, not writeConfig, in a directory that has no grammar beside
    // it. That is what makes the resolver fall back and log the warning.
    EXPECT_TRUE(config.load(dir.write("copied.xml", Document("<device type=\"BTP\" index=\"1\"/>\n"))));
    EXPECT_EQ(1u, config.getDeviceList().size());
    EXPECT_TRUE(log.has(kLogWarning, "does not exist; validating against the installed grammar " + installed));
  }
  {
    LogCapture log;
    TestConfiguration config;
    // Shows that the fallback grammar is really applied: the unknown element is refused and named
    // in the error, not let through because the named grammar was missing.
    EXPECT_FALSE(config.load(dir.write("bad.xml", Document("<device type=\"BTP\" index=\"1\"><bogus/></device>\n"))));
    EXPECT_TRUE(log.has(kLogError, "bogus"));
  }
  {
    LogCapture log;
    TestConfiguration config;
    std::string text = Document("<device type=\"BTP\" index=\"1\"/>\n");
    // The 15 is the length of "tarvik_conf.xsd". A usable installed grammar is set at this point,
    // and still the remote name must fail.
    text.replace(text.find("tarvik_conf.xsd"), 15, "http://127.0.0.1:9/tarvik_conf.xsd");
    EXPECT_FALSE(config.load(dir.write("remote.xml", text)));
    EXPECT_TRUE(log.has(kLogError, "is not a local file"));
  }
  TVK::LocalGrammarResolver::SetInstalledGrammarForTesting(nullptr);
}

TEST(ConfigurationLoad, LocalGrammarByPathOrFileUri) {
  TempDir dir;
  // A URI's path begins with a slash, before a drive letter too (file:///C:/...).
  const std::string uriPath = (conftest::GrammarPath()[0] == '/' ? "" : "/") + conftest::GrammarPath();
  for (const std::string& location : {conftest::GrammarPath(), "file://" + uriPath, "file://localhost" + uriPath}) {
    LogCapture log;
    TestConfiguration config;
    std::string text = Document("<device type=\"BTP\" index=\"1\"/>\n");
    text.replace(text.find("tarvik_conf.xsd"), std::string("tarvik_conf.xsd").size(), location);
    EXPECT_TRUE(config.load(dir.write("abs.xml", text))) << location;
    EXPECT_EQ(config.getDeviceList().size(), 1u) << location;
  }
}

TEST(ConfigurationLoad, RemoteDtdIsRefused) {
  TempDir dir;
  LogCapture log;
  TestConfiguration config;
  std::string text = Document("<device type=\"BTP\" index=\"1\"/>\n");
  // A document type declaration must precede the root element and follow the XML declaration, so
  // it is inserted right before the root's opening tag.
  text.insert(text.find("<configuration"),
              "<!DOCTYPE configuration SYSTEM \"http://127.0.0.1:9/tarvik.dtd\">\n");
  EXPECT_FALSE(config.load(dir.writeConfig("dtd.xml", text)));
  EXPECT_TRUE(log.has(kLogError, "The DTD or external entity http://127.0.0.1:9/tarvik.dtd is not a local file"));
  EXPECT_TRUE(config.getDeviceList().empty());
}

TEST(ConfigurationLoad, ExternalEntityMustBeLocal) {
  TempDir dir;
  LogCapture log;
  TestConfiguration config;
  // The declaration added below merely names the remote address; this reference in the content is
  // what makes the parser want to open it.
  std::string text = Document("&remote;\n");
  text.insert(text.find("<configuration"),
              "<!DOCTYPE configuration [ <!ENTITY remote SYSTEM \"http://127.0.0.1:9/devices.xml\"> ]>\n");
  EXPECT_FALSE(config.load(dir.writeConfig("entity.xml", text)));
  EXPECT_TRUE(log.has(kLogError, "is not a local file"));
}

TEST(ConfigurationLoad, EntityExpansionIsBounded) {
  TempDir dir;
  std::string dtd = "<!DOCTYPE configuration [ <!ENTITY a0 \"xxxxxxxxxx\">";
  // Every entity holds ten references to the one before. a0 has 10 characters, a1 has 100, and a9
  // would have 10 to the power of 11 minus 1, that is 10,000,000,000.
  for (int i = 1; i < 10; ++i)
    dtd += "<!ENTITY a" + std::to_string(i) + " \"" + std::string() + "&a" + std::to_string(i - 1) + ";&a" +
           std::to_string(i - 1) + ";&a" + std::to_string(i - 1) + ";&a" + std::to_string(i - 1) + ";&a" +
           std::to_string(i - 1) + ";&a" + std::to_string(i - 1) + ";&a" + std::to_string(i - 1) + ";&a" +
           std::to_string(i - 1) + ";&a" + std::to_string(i - 1) + ";&a" + std::to_string(i - 1) + ";\">";
  dtd += " ]>\n";
  // The reference sits in an attribute, so it would have to be expanded before the device could be
  // created. The load fails and no device appears.
  std::string text = Document("<device type=\"BTP\" index=\"1\" associated-devices=\"&a9;\"/>\n");
  text.insert(text.find("<configuration"), dtd);
  LogCapture log;
  TestConfiguration config;
  EXPECT_FALSE(config.load(dir.writeConfig("laughs.xml", text)));
  EXPECT_TRUE(config.getDeviceList().empty());
}

// Who may connect: the listening address, the allowed clients and the bound
// per remote address, through the grammar and the parser (the parser alone
// too, for what the grammar would refuse first).
TEST(ConfigurationLoad, NetworkSettingsOfTheRootElement) {
  {
    TempDir dir;
    TestConfiguration config;
    // With none of the attributes present, the address and the client list are empty and the bound
    // is 64.
    ASSERT_TRUE(config.load(dir.writeConfig("plain.xml", Document(""))));
    EXPECT_TRUE(config.getListenAddress().isEmpty());
    EXPECT_TRUE(config.getAllowedClients().empty());
    EXPECT_EQ(64u, config.getMaxConnectionsPerAddress());
  }
  {
    TempDir dir;
    LogCapture log;
    TestConfiguration config;
    ASSERT_TRUE(config.load(dir.writeConfig(
        "net.xml", Document("", " listen-address=\"127.0.0.1\" allowed-clients=\"10.1.2.3, 192.168.0.0/16,0.0.0.0/0\""
                                " max-connections-per-address=\"0\""))));
    EXPECT_EQ("127.0.0.1", config.getListenAddress().str());
    ASSERT_EQ(3u, config.getAllowedClients().size());
    EXPECT_EQ(0x0A010203u, config.getAllowedClients()[0].address);
    EXPECT_EQ(32u, config.getAllowedClients()[0].prefix);
    EXPECT_EQ(0xC0A80000u, config.getAllowedClients()[1].address);
    EXPECT_EQ(16u, config.getAllowedClients()[1].prefix);
    EXPECT_EQ(0u, config.getAllowedClients()[2].prefix);
    EXPECT_EQ(0u, config.getMaxConnectionsPerAddress());
    // The log leaves out the prefix of a single address and writes a space after every entry, the
    // last included, so the exact text ends in a space.
    EXPECT_TRUE(log.has(kLogInfo, "Remote clients allowed to connect: 10.1.2.3 192.168.0.0/16 0.0.0.0/0 "));
  }
  struct Row {
    const char* attributes;
    const char* parserError;  // what the parser says once past the grammar
  };
  const Row rows[] = {
      {" listen-address=\"127.0.0\"", "Bad listen-address 127.0.0"},
      {" listen-address=\"127.0.0.01\"", "Bad listen-address 127.0.0.01"},
      {" listen-address=\"localhost\"", "Bad listen-address localhost"},
      {" allowed-clients=\"10.0.0.0/33\"", "Bad address in allowed-clients: 10.0.0.0/33"},
      {" allowed-clients=\"10.0.0.1,,10.0.0.256\"", "Bad address in allowed-clients: 10.0.0.256"},
      {" allowed-clients=\"10.0.0.0/\"", "Bad address in allowed-clients: 10.0.0.0/"},
      {" allowed-clients=\"\"", "allowed-clients lists no address"},
      {" allowed-clients=\" , \"", "allowed-clients lists no address"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.attributes);
    {
      TempDir dir;
      LogCapture log;
      TestConfiguration config;
      // Each row is tried twice. Here the grammar is in force and has to reject the value with a
      // position in the file.
      EXPECT_FALSE(config.load(dir.writeConfig("bad.xml", Document("", row.attributes))));
      EXPECT_TRUE(log.has(kLogError, "Configuration file (Ln=")) << "the grammar refuses it";
    }
    LogCapture log;
    TestConfiguration config;
    // The same document without the grammar shows that the parser does not depend on it. The
    // capture is a new one, made after the inner block ended, so the grammar's messages cannot
    // satisfy the check.
    EXPECT_FALSE(conftest::ParseWithoutGrammar(Document("", row.attributes), config));
    EXPECT_TRUE(log.hasExact(kLogError, row.parserError));
  }
}

// Every notation row through the shipped grammar: what the readers accept
// loads, reads by the readers' rules, and the checker's warning says how it
// read; values that read as written warn nothing.
TEST(ConfigurationLoad, EveryNotationLoadsThroughTheGrammarAndOddReadingsWarn) {
  struct Row {
    const char* devices;
    const char* rootAttributes;
    const char* warning;  // null: none
    // Reads back the one setting the row is about, as text, so that rows on numbers, flags and
    // byte lists can share one comparison.
    std::function<std::string(const TVK::Configuration&)> observe;
    const char* expected;
  };
  // The return type is spelled out because a lambda would otherwise deduce a plain Device and copy
  // it. The list must not be empty, which the loop asserts before it calls observe.
  auto first = [](const TVK::Configuration& c) -> const TVK::Device& { return *c.getDeviceList().front(); };
  // Writes each byte in decimal followed by a space: 02,03 gives "2 3 " and no bytes give an empty
  // text. The cast needs a serial protocol, so the rows using it contain the SERIAL placeholder.
  auto stx = [first](const TVK::Configuration& c) {
    const TVK::SerialProtocol* p = dynamic_cast<const TVK::SerialProtocol*>(first(c).getProtocol());
    std::string out;
    for (unsigned char b : p->getSTX().getValue()) out += std::to_string(b) + " ";
    return out;
  };
  const char* kSerial = "<serial-port name=\"COM1\" baudrate=\"9600\"/>";
  // The numbers show how values are narrowed: 70000 keeps its low 16 bits, 70000 - 65536 = 4464,
  // and -1 in the unsigned init-delay becomes 4294967295. Digits before a unit count, so 5ms is 5.
  // The second sharable row observes bidirectional instead, to show that a plain "true" switches
  // on and adds no warning.
  const Row rows[] = {
      {"<device type=\"BTP\" index=\"1\"><settings sharable=\"True\"/></device>", "",
       "sharable=\"True\" reads as false",
       [first](const TVK::Configuration& c) { return std::string(first(c).isSharable() ? "on" : "off"); }, "off"},
      {"<device type=\"BTP\" index=\"1\"><settings sharable=\"1\" bidirectional=\"true\"/></device>", "",
       "sharable=\"1\" reads as false",
       [first](const TVK::Configuration& c) { return std::string(first(c).isBidirectional() ? "on" : "off"); }, "on"},
      {"<device type=\"BTP\" index=\"1\" pe-dto=\"5ms\"/>", "", "pe-dto=\"5ms\" reads as 5",
       [first](const TVK::Configuration& c) { return std::to_string(first(c).getDTOValue()); }, "5"},
      {"<device type=\"BTP\" index=\"1\" pe-dto=\"-1\"/>", "", nullptr,
       [first](const TVK::Configuration& c) { return std::to_string(first(c).getDTOValue()); }, "-1"},
      {"<device type=\"BTP\" index=\"70000\"/>", "", "index=\"70000\" reads as 4464",
       [first](const TVK::Configuration& c) { return first(c).getName().str(); }, "BTP4464"},
      {"<device type=\"BTP\" index=\"1\"><settings init-delay=\"-1\"/></device>", "",
       "init-delay=\"-1\" reads as 4294967295",
       [first](const TVK::Configuration& c) { return std::to_string(first(c).getInitDelayValue()); }, "4294967295"},
      {"<device type=\"BTP\" index=\"1\"><settings keep-lock-timeout=\"30s\"/></device>", "",
       "keep-lock-timeout=\"30s\" reads as 30",
       [first](const TVK::Configuration& c) { return std::to_string(first(c).getKeepLockTimeout()); }, "30"},
      {"<device type=\"BTP\" index=\"1\"/>", " tcp-port=\"70000\"", "tcp-port=\"70000\" reads as 4464",
       [](const TVK::Configuration& c) { return std::to_string(c.getTcpPort()); }, "4464"},
      {"<device type=\"BTP\" index=\"1\">SERIAL<protocol><stx enable=\"true\" value=\"ZZ\"/></protocol></device>", "",
       "value=\"ZZ\" reads as 00", stx, "0 "},
      {"<device type=\"BTP\" index=\"1\">SERIAL<protocol><stx enable=\"true\" value=\"0D0A\"/></protocol></device>", "",
       "value=\"0D0A\" reads as no bytes", stx, ""},
      {"<device type=\"BTP\" index=\"1\">SERIAL<protocol><stx enable=\"true\" value=\"1F-00\"/></protocol></device>", "",
       "value=\"1F-00\" reads as no bytes", stx, ""},
      {"<device type=\"BTP\" index=\"1\">SERIAL<protocol><stx enable=\"true\" value=\"02,,03\"/></protocol></device>",
       "", "value=\"02,,03\" reads as 02 00 03", stx, "2 0 3 "},
      {"<device type=\"BTP\" index=\"1\">SERIAL<protocol><stx enable=\"true\" value=\"02,03\"/></protocol></device>", "",
       nullptr, stx, "2 3 "},
      {"<device type=\"BTP\" index=\"1\">SERIAL<protocol><seq-number enable=\"true\" offset=\"3\"/></protocol></device>",
       "", "offset=\"3\" reads as 00",
       [first](const TVK::Configuration& c) {
         return std::to_string(dynamic_cast<const TVK::SerialProtocol*>(first(c).getProtocol())->getSeqNumber().getValue());
       },
       "0"},
  };
  for (const Row& row : rows) {
    std::string devices = row.devices;
    const size_t at = devices.find("SERIAL");
    // The 6 is the length of the placeholder. Rows without it stay as they are and their device
    // has no port.
    if (at != std::string::npos) devices.replace(at, 6, kSerial);
    SCOPED_TRACE(devices);
    std::string document = Document(devices + "\n");
    if (*row.rootAttributes) {
      const size_t port = document.find(" tcp-port=\"9000\"");
      // Replaces the port attribute, 16 characters with its leading space, because an element with
      // tcp-port twice would not be well-formed XML.
      document.replace(port, 16, row.rootAttributes);
    }
    TempDir dir;
    LogCapture log;
    TestConfiguration config;
    ASSERT_TRUE(config.load(dir.writeConfig("notation.xml", document)));
    ASSERT_EQ(1u, config.getDeviceList().size());
    EXPECT_EQ(row.expected, row.observe(config));
    std::vector<std::string> readings;
    // Other warnings may be logged during a load, so just the ones about readings are collected.
    for (const std::string& w : log.texts(kLogWarning))
      if (w.find(" reads as ") != std::string::npos) readings.push_back(w);
    if (row.warning == nullptr) {
      // front() is evaluated only when the check fails, and then the vector has an element; on
      // success the message is never built.
      EXPECT_TRUE(readings.empty()) << readings.front();
    } else {
      ASSERT_EQ(1u, readings.size());
      EXPECT_EQ(0u, readings[0].find("Configuration file (Ln=")) << readings[0];
      // The text "): " closes the position and ties the expected warning to the start of the
      // message, so a match further along in it does not count.
      EXPECT_NE(std::string::npos, readings[0].find(std::string("): ") + row.warning)) << readings[0];
    }
  }
}
