// The device record: defaults, identity, sensitivity, port ownership, the
// device information marshalling and the printed settings.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "ConfTestSupport.h"
#include "TVK/Device.h"
#include "TVK/DeviceProtocol.h"
#include "TVK/PhysicalPort.h"
#include "toolbox/Marshaller.h"

using conftest::LogCapture;
using TVK::Device;
using TVK::PhysicalPort;

namespace {

// A port of any kind, as the reader records (or a bad type) would be.
class FakePort : public PhysicalPort {
 public:
  FakePort(const char* name, PortType_t type) : PhysicalPort(name), _type(type) {}
  // A device goes by this value and not by the class of the port, which lets one fake stand for
  // kinds that have no reader here and for a number outside the enumeration.
  PortType_t getType() const override { return _type; }
  void printSettings() const override { TVK_INFO("Fake Port " << _name << ":"); }

 private:
  PortType_t _type;
};

// Returns a new port on each call because setPhysicalPort is handed the pointer and the tests
// never delete it. Passing one port to two devices would break that.
TVK::SerialPort* NewSerialPort(const char* name = "COM1") {
  return new TVK::SerialPort(name, 9600, TVK::SerialPort::DATA_BITS_8, TVK::SerialPort::PARITY_N,
                             TVK::SerialPort::STOP_BITS_1, TVK::SerialPort::Win32FlowControl(), false, false,
                             false, false, false, false);
}

TVK::SpoolerPort* NewSpoolerPort() {
  return new TVK::SpoolerPort("tarvik-prt1", true, 3, false, "Courier", 10, true, "Use");
}

// Restricts the comparison to the info level, so debug messages do not disturb the tests that
// compare the complete list of lines.
std::vector<std::string> Lines(const LogCapture& log) { return log.texts(TVK::kLogInfo); }

}  // namespace

// The defaults are not uniform: unknown descriptive texts read N/A while the capability is empty,
// and the two timeouts start at -1 with their overrides off.
TEST(Device, FreshDeviceHasItsDefaults) {
  Device d("BTP", 2);
  EXPECT_EQ(d.getName().str(), "BTP2");
  EXPECT_EQ(d.getType().str(), "BTP");
  EXPECT_EQ(d.getIndex(), 2);
  for (const toolbox::OString* text : {&d.getBrand(), &d.getModel(), &d.getMode(), &d.getFirmwareVersion(),
                                       &d.getFirmwareReleaseDate()})
    EXPECT_EQ(text->str(), "N/A");
  EXPECT_EQ(d.getCapability().str(), "");
  EXPECT_EQ(d.getDTOValue(), -1);
  EXPECT_EQ(d.getRTOValue(), -1);
  EXPECT_FALSE(d.getOverrideDTO());
  EXPECT_FALSE(d.getOverrideRTO());
  EXPECT_EQ(d.getPhysicalPort(), nullptr);
  EXPECT_EQ(d.getProtocol(), nullptr);
  EXPECT_FALSE(d.isSharable());
  EXPECT_EQ(d.getKeepLockTimeout(), 0u);
  EXPECT_TRUE(d.getDiscardList().empty());
  EXPECT_FALSE(d.hasSensitiveData());
  // The name is the type followed directly by the decimal index. Both ends of a 16-bit index are
  // tried, without padding or a sign.
  EXPECT_EQ(Device("ATB", 65535).getName().str(), "ATB65535");
  EXPECT_EQ(Device("ATB", 0).getName().str(), "ATB0");

  std::ostringstream os;
  // Streaming a device writes its name and nothing else.
  os << d;
  EXPECT_EQ(os.str(), "BTP2");
}

TEST(Device, SensitiveTypesAreRecognisedAndLogged) {
  {
    // Sensitivity is decided and logged while the device is being constructed, so the capture has
    // to exist before it.
    LogCapture log;
    Device msr("MSR", 1);
    EXPECT_TRUE(msr.hasSensitiveData());
    EXPECT_TRUE(log.hasExact(TVK::kLogInfo, "Device MSR1 reads sensitive documents, its input data will be logged as '?'"));
  }
  {
    LogCapture log;
    Device btp("BTP", 1);
    EXPECT_FALSE(btp.hasSensitiveData());
    EXPECT_TRUE(log.hasExact(TVK::kLogDebug, "No match found for BTP1 in sensitive device types list 'MSR'"));
    EXPECT_FALSE(log.has(TVK::kLogInfo, "reads sensitive documents"));
  }
  // The comparison runs over the type's length.
  EXPECT_TRUE(Device("MS", 1).hasSensitiveData());
  // MS matched because just its two characters were compared with MSR. MSRX has four, and the
  // fourth finds no counterpart. Case counts as well, as the next check shows.
  EXPECT_FALSE(Device("MSRX", 1).hasSensitiveData());
  EXPECT_FALSE(Device("msr", 1).hasSensitiveData());
}

TEST(Device, InitCommandOnlyForTheTypesThatTakeOne) {
  // The flag starts off for these types as well; it takes the setter to turn it on.
  for (const char* type : {"ATB", "TKP", "BCP", "DGR", "BTP"}) {
    Device d(type, 1);
    EXPECT_FALSE(d.sendInitCommand()) << type;
    d.setSendInitCommand(true);
    EXPECT_TRUE(d.sendInitCommand()) << type;
  }
  Device kbd("KBD", 1);
  // For a type outside the list the setter has no visible effect: the getter keeps answering
  // false, so callers cannot force the command.
  kbd.setSendInitCommand(true);
  EXPECT_FALSE(kbd.sendInitCommand());
}

// A valid type is exactly three capital letters. The characters @ and [ are the neighbours of A
// and Z in ASCII, so a range check that is off by one at either end would let them in.
TEST(Device, ValidDeviceType) {
  for (const char* ok : {"ATB", "BTP", "AAA", "ZZZ"}) EXPECT_TRUE(Device::ValidDeviceType(ok)) << ok;
  for (const char* bad : {"AT", "ATBX", "atb", "A1B", "Btp", "", "AT ", "@AB", "AB["})
    EXPECT_FALSE(Device::ValidDeviceType(bad)) << bad;
}

TEST(Device, PortKindDecidesTheProtocol) {
  Device d("BTP", 1);
  // Setting a serial port is enough to create the protocol; the device has no separate call for it
  // here. The casts further down rely on this.
  d.setPhysicalPort(NewSerialPort());
  ASSERT_NE(d.getProtocol(), nullptr);
  EXPECT_NE(dynamic_cast<TVK::SerialProtocol*>(d.getProtocol()), nullptr);

  // A second serial port brings a fresh protocol with its defaults.
  static_cast<TVK::SerialProtocol*>(d.getProtocol())->setMaxBlockSize(99);
  // The old protocol carried a block size of 99. Reading 0 afterwards proves that it was replaced
  // and not reused, so protocol settings have to be applied after the port is set.
  d.setPhysicalPort(NewSerialPort("COM2"));
  EXPECT_EQ(static_cast<TVK::SerialProtocol*>(d.getProtocol())->getMaxBlockSize(), 0u);
  EXPECT_EQ(d.getPhysicalPort()->getName().str(), "COM2");

  // Changing to a spooler removes the protocol, and a pointer taken from getProtocol before this
  // call must not be used any more.
  d.setPhysicalPort(NewSpoolerPort());
  EXPECT_EQ(d.getProtocol(), nullptr);
  EXPECT_EQ(d.getPhysicalPort()->getType(), PhysicalPort::SPOOLER_PORT);

  for (PhysicalPort::PortType_t type : {PhysicalPort::PARALLEL_PORT, PhysicalPort::TRACIENT_PORT,
                                        PhysicalPort::AT9000_PORT}) {
    // A serial port goes in first so that there is a protocol to drop. Without it the check would
    // pass on the null left by the previous port.
    d.setPhysicalPort(NewSerialPort());
    d.setPhysicalPort(new FakePort("X", type));
    EXPECT_EQ(d.getProtocol(), nullptr) << type;
  }

  // A null port drops the port and leaves the protocol.
  d.setPhysicalPort(NewSerialPort());
  d.setPhysicalPort(nullptr);
  EXPECT_EQ(d.getPhysicalPort(), nullptr);
  EXPECT_NE(d.getProtocol(), nullptr);

  // An unknown kind is reported and leaves the protocol as it was.
  LogCapture log;
  // The protocol still found below was created by the serial port set before the null one. Neither
  // the null port nor this unknown kind touches it.
  d.setPhysicalPort(new FakePort("Y", static_cast<PhysicalPort::PortType_t>(7)));
  EXPECT_TRUE(log.hasExact(TVK::kLogError, "Invalid port type 7"));
  EXPECT_NE(d.getProtocol(), nullptr);
}

// ---- Device information marshalling --------------------------------------

namespace {

// The six values whose source depends on the port: a serial device takes them from its protocol,
// the others get fixed ones. The tests fill the struct by position, so the order of the members
// matters.
struct RfidFields {
  const char* header;
  const char* suffix;
  const char* separator;
  bool memoryZone;
  bool objectID;
  bool singleGenericWrite;
};

// The bytes the marshalling must produce for `d`, written field by field.
std::string Expected(const Device& d, const RfidFields& rfid) {
  toolbox::Marshaller m(2048, 2048);
  // The order and the types are the record's layout. The casts select the marshaller's overload,
  // for instance int for the index and the timeouts and unsigned int for the baud rate, so
  // dropping one could change the bytes.
  m << d.getType().c_str() << static_cast<int>(d.getIndex()) << d.getBrand().c_str() << d.getModel().c_str()
    << d.getMode().c_str() << d.getFirmwareVersion().c_str() << d.getFirmwareReleaseDate().c_str()
    << d.getCapability().c_str() << d.isBidirectional() << d.getAEACommandPrefix().c_str()
    << d.getAEAReplyPrefix().c_str() << d.getAssociatedDevices().c_str()
    << static_cast<unsigned int>(d.getBaudrate()) << d.getInputEventPrefix().c_str() << rfid.header
    << rfid.suffix << rfid.separator << rfid.memoryZone << rfid.objectID << rfid.singleGenericWrite
    << d.getOverrideDTO() << static_cast<int>(d.getDTOValue()) << d.getOverrideRTO()
    << static_cast<int>(d.getRTOValue()) << static_cast<unsigned int>(d.getInitDelayValue());
  // Built from pointer and size because the data is binary: a zero byte inside it would end a
  // string made from the pointer alone.
  return std::string(m.data(), m.size());
}

std::string Marshalled(Device& d) {
  toolbox::Marshaller m(2048, 2048);
  m << d;
  return std::string(m.data(), m.size());
}

// The texts all differ, so two fields swapped in the output cannot go unnoticed. Only the DTO
// override is set, with the value 0, while the RTO gets -7 without one; this shows that a value is
// passed on whatever its override says.
void FillDescriptiveFields(Device& d) {
  d.setBrand("Brand");
  d.setModel("Model");
  d.setMode("M1");
  d.setFirmwareVersion("1.2");
  d.setFirmwareReleaseDate("2020-01-01");
  d.setCapability("cap");
  d.setBidirectional(true);
  d.setAEACommandPrefix("CP");
  d.setAEAReplyPrefix("RP");
  d.setAssociatedDevices("ATB1");
  d.setInputEventPrefix("IE");
  d.setOverrideDTO(true);
  d.setDTOValue(0);
  d.setRTOValue(-7);
  d.setInitDelayValue(250);
}

}  // namespace

TEST(DeviceMarshalling, SerialDeviceTakesTheRfidFieldsFromItsProtocol) {
  Device d("BTP", 3);
  FillDescriptiveFields(d);
  d.setBaudrate(19200);
  d.setPhysicalPort(NewSerialPort());
  // The protocol exists only once the serial port is set, so this line cannot move above it.
  TVK::SerialProtocol* p = static_cast<TVK::SerialProtocol*>(d.getProtocol());
  p->setObjectIDOrientedWriteHeader("H");
  p->setObjectIDOrientedWriteSuffix("S");
  p->setObjectIDOrientedWriteSeparator(";");
  // The combination false, true, false matches neither the values expected for a tracient port nor
  // those for the other ports, so a match proves that they came from the protocol.
  p->setIsMemoryZoneOriented(false);
  p->setIsObjectIDOriented(true);
  p->setIsSingleGenericWriteSupported(false);
  EXPECT_EQ(Marshalled(d), Expected(d, {"H", "S", ";", false, true, false}));

  // Read back, the field order is the client's: spot-check both ends.
  std::string bytes = Marshalled(d);
  toolbox::Unmarshaller u(bytes.data(), bytes.size());
  toolbox::OString type;
  int index = 0;
  // Type and index are the first two fields of the record, and the index is read as the int it was
  // written as.
  u >> type >> index;
  EXPECT_EQ(type.str(), "BTP");
  EXPECT_EQ(index, 3);
}

TEST(DeviceMarshalling, SpoolerPortlessAndTracientDevices) {
  Device spooler("PRT", 1);
  FillDescriptiveFields(spooler);
  spooler.setPhysicalPort(NewSpoolerPort());
  // A spooler has no protocol, so the texts are empty and just the single generic write is
  // reported as supported. A device without any port gives the same values.
  EXPECT_EQ(Marshalled(spooler), Expected(spooler, {"", "", "", false, false, true}));

  Device portless("KBD", 1);
  EXPECT_EQ(Marshalled(portless), Expected(portless, {"", "", "", false, false, true}));

  Device rfid("RFR", 1);
  // A tracient port has no protocol either, yet it reports memory zones and no single generic
  // write, so the port's kind has to be checked and not merely whether a protocol exists.
  rfid.setPhysicalPort(new FakePort("reader", PhysicalPort::TRACIENT_PORT));
  EXPECT_EQ(Marshalled(rfid), Expected(rfid, {"", "", "", true, false, false}));

  // A serial port whose protocol was dropped counts as "any other".
  Device serialNoProtocol("BTP", 9);
  serialNoProtocol.setPhysicalPort(new FakePort("COM9", PhysicalPort::PARALLEL_PORT));
  EXPECT_EQ(Marshalled(serialNoProtocol), Expected(serialNoProtocol, {"", "", "", false, false, true}));
}

// ---- printSettings --------------------------------------------------------

namespace {

// These are the lines for a device prepared by FillDescriptiveFields; a change there has to be
// repeated here. The override flag stands in brackets before its value, so 0 and -7 are printed
// whether or not they are in force.
std::vector<std::string> DeviceLines(const std::string& name, const std::string& discard) {
  return {"Settings of " + name + ":",
          "\t- Brand = Brand",
          "\t- Model = Model",
          "\t- Mode = M1",
          "\t- Firmware version = 1.2",
          "\t- Firmware release date = 2020-01-01",
          "\t- Capability = cap",
          "\t- AEA command prefix = CP",
          "\t- AEA reply prefix = RP",
          "\t- Input event prefix = IE",
          "\t- Input event data encoding (only applies for RFID) = ",
          "\t- Discard list = {" + discard + "}",
          "\t- Bidirectional = Yes",
          "\t- Sharable = No",
          "\t- Remotely accessible = No",
          "\t- Keep lock timeout = 0ms",
          "\t- Max print duration = 0ms",
          "\t- Min commands interval = 0ms",
          "\t- Associated devices = ATB1",
          "\t- Override DTO value[Yes] = 0",
          "\t- Override RTO value[No] = -7",
          "\t- Init delay value = 250"};
}

// The first list is taken by value and extended, so the caller's lines stay unchanged.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

TEST(DevicePrintSettings, SerialDevice) {
  Device d("BTP", 1);
  FillDescriptiveFields(d);
  // The entries are joined with a comma and a space and are neither trimmed nor skipped. The empty
  // one leaves ", , " and the leading blank of the last makes two spaces, giving "OK, ,  NOK".
  d.setDiscardList({"OK", "", " NOK"});
  // The flow control switches alternate between on and off so that two neighbours printed in the
  // wrong order would show.
  d.setPhysicalPort(new TVK::SerialPort("COM3", 115200, TVK::SerialPort::DATA_BITS_7,
                                        TVK::SerialPort::PARITY_E, TVK::SerialPort::STOP_BITS_1_5,
                                        TVK::SerialPort::Win32FlowControl(true, false, true, false, true,
                                                                          TVK::SerialPort::Win32FlowControl::DTR_HS,
                                                                          TVK::SerialPort::Win32FlowControl::RTS_TG),
                                        true, true, false, true, false, true));
  std::vector<std::string> protocolLines;
  {
    LogCapture log;
    // The protocol lines are taken from a default protocol instead of being spelled out. That is
    // valid because setting the port has just given the device a fresh one that nothing has
    // changed since.
    TVK::SerialProtocol().printSettings();
    protocolLines = Lines(log);
  }
  // Guards front() and keeps an empty protocol listing from making the comparison below pass.
  ASSERT_FALSE(protocolLines.empty());
  EXPECT_EQ(protocolLines.front(), "Serial Protocol:");

  // Started after the setup, and after the inner capture has ended, so that it holds nothing but
  // what printSettings writes.
  LogCapture log;
  d.printSettings();
  const std::vector<std::string> port = {"Serial Port COM3:",
                                         "\t- Baudrate = 115200",
                                         "\t- Data bits = 7",
                                         "\t- Parity = [E]ven",
                                         "\t- Stop bits = [1.5] bits",
                                         "\t- Mode supported = Yes",
                                         "\t- Always online = No",
                                         "\t- Power is online status = Yes",
                                         "\t- CTS off during write = No",
                                         "\t- Purge serial buffer when power off = Yes",
                                         "\t- Flow control:",
                                         "\t\t- to = On",
                                         "\t\t- xon = Off",
                                         "\t\t- dsr = On",
                                         "\t\t- idsr = Off",
                                         "\t\t- octs = On",
                                         "\t\t- dtr = hs",
                                         "\t\t- rts = tg"};
  // The order is part of the check: the device first, then its port, then the protocol.
  EXPECT_EQ(Lines(log), Concat(Concat(DeviceLines("BTP1", "OK, ,  NOK"), port), protocolLines));
}

TEST(DevicePrintSettings, SpoolerParallelAndPortlessDevices) {
  {
    Device d("PRT", 1);
    FillDescriptiveFields(d);
    // The access right is given as a word and printed as a number: "Admin" appears as 1.
    d.setPhysicalPort(new TVK::SpoolerPort("Front desk printer", true, 3, false, "Courier", 10, true, "Admin"));
    LogCapture log;
    d.printSettings();
    EXPECT_EQ(Lines(log), Concat(DeviceLines("PRT1", ""),
                                 {"Spooler Port Front desk printer:", "\t- Append Form Feed = Yes",
                                  "\t- Number of open retries = 3", "\t- Print from client = No",
                                  "\t- Font name = Courier", "\t- Font size = 10", "\t- Open for each print = Yes",
                                  "\t- Open Rights = 1", "\t- Protocol = not configured!"}));
  }
  {
    Device d("DCP", 2);
    FillDescriptiveFields(d);
    // A parallel port has nothing to configure and says so in one line. The missing protocol is
    // still reported after it.
    d.setPhysicalPort(new TVK::ParallelPort("LPT1"));
    LogCapture log;
    d.printSettings();
    EXPECT_EQ(Lines(log), Concat(DeviceLines("DCP2", ""), {"Parallel Port LPT1:", "\t (No settings)",
                                                           "\t- Protocol = not configured!"}));
  }
  {
    Device d("KBD", 1);
    FillDescriptiveFields(d);
    LogCapture log;
    // Without a port the call must not follow the null pointers; it prints one line for the port
    // and one for the protocol instead.
    d.printSettings();
    EXPECT_EQ(Lines(log), Concat(DeviceLines("KBD1", ""),
                                 {"\t- Port = not configured!", "\t- Protocol = not configured!"}));
  }
}
