/*
 * Turns the SAX events of one parse into settings and devices of the Configuration it was given.
 * The root element sets the service-wide values; a device element opens _currentDevice, the
 * elements inside it fill that device, and its closing tag hands it to the configuration.
 * Attribute values are read leniently, and a parallel set of checks warns when the value stored
 * differs from the one written. Errors reported by Xerces-C and bad network settings clear _valid,
 * which fails the load, whereas a device or port refused here is logged and left out. The root has
 * to be read before the devices, since serial ports consult a list it fills.
 */
#include "ConfigurationParser.h"

#include <cinttypes>
#include <cstdio>
#include <limits>
#include <memory>

#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/TransService.hpp>
#include <xercesc/util/XMLString.hpp>

#include "TVK/Configuration.h"
#include "TVK/Log.h"
#include "TVK/PhysicalPort.h"
#include "platform/Network.h"
#include "platform/Platform.h"
#include "toolbox/OS.h"

namespace TVK {

namespace {

// Text as UTF-8, so names outside ASCII (printer names) survive.
std::string ToText(const XMLCh* text) {
  if (text == nullptr) return std::string();
  xercesc::TranscodeToStr utf8(text, "UTF-8");
  return std::string(reinterpret_cast<const char*>(utf8.str()), utf8.length());
}

// Returns -1 for anything but a hexadecimal digit, so callers must test before they use the
// result.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits at every delimiter, empty pieces kept.
std::vector<std::string> SplitKeepingEmpty(const std::string& text, char delimiter) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(delimiter, start);
    if (end == std::string::npos) {
      // The rest after the last delimiter is always a piece, so n delimiters give n + 1 pieces:
      // "1B," gives "1B" and "", and an empty text gives one empty piece.
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace

// _currentDevice is null whenever no device element is open; the handlers below rely on that to
// tell where they are in the file.
ConfigurationParser::ConfigurationParser(Configuration& configuration)
    : _configuration(configuration), _valid(true), _currentDevice(nullptr), _locator(nullptr), _protocolIgnored(false) {}

ConfigurationParser::~ConfigurationParser() {
  // A device still open when parsing stopped early never reaches the
  // configuration.
  delete _currentDevice;
}

// ---- Value notations --------------------------------------------------------

unsigned char ConfigurationParser::ToHexByte(const std::string& text) {
  // "1B" gives 1 * 16 + 11 = 27. Malformed text gives 0, the same as a genuine "00", so only
  // HexByteReadsOtherwise can tell the two apart.
  if (text.size() != 2) return 0;
  int high = HexDigit(text[0]);
  int low = HexDigit(text[1]);
  if (high < 0 || low < 0) return 0;
  return static_cast<unsigned char>(high * 16 + low);
}

// Accepts a comma list ("1B,40"), an inclusive range ("30-39", ten bytes) or a single pair ("1B").
// The comma is looked for first, so in "30,31-33" the piece "31-33" is no range and reads as 00.
ConfigurationParser::ByteList_t ConfigurationParser::ToByteList(const std::string& text) {
  ByteList_t bytes;
  if (text.empty()) return bytes;
  if (text.find(',') != std::string::npos) {
    for (const std::string& piece : SplitKeepingEmpty(text, ',')) bytes.push_back(ToHexByte(piece));
    return bytes;
  }
  if (text.find('-') != std::string::npos) {
    std::vector<std::string> pieces = SplitKeepingEmpty(text, '-');
    // A range needs exactly two ends in rising order; otherwise the list is empty. Equal ends give
    // one byte.
    if (pieces.size() != 2) return bytes;
    unsigned first = ToHexByte(pieces[0]);
    unsigned last = ToHexByte(pieces[1]);
    if (first > last) return bytes;
    // The counter is wider than a byte on purpose: for a range ending in FF it must reach 256 to
    // stop, where an unsigned char would wrap to 0 and loop forever.
    for (unsigned b = first; b <= last; ++b) bytes.push_back(static_cast<unsigned char>(b));
    return bytes;
  }
  // Two characters always give one byte, 00 if they are not hexadecimal; any other length gives
  // none.
  if (text.size() == 2) bytes.push_back(ToHexByte(text));
  return bytes;
}

// Empty items between commas are kept, but a comma at the very end adds none: "a,,b" gives three
// items, "a," gives one, and an empty text gives none. tokenize, in contrast, drops empty pieces.
Device::StringList_t ConfigurationParser::ToItemList(const std::string& text) {
  Device::StringList_t items;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(start, end - start);
    // An overlong item is shortened with a warning, and the items after it are still read.
    if (item.size() > kMaxItemLength) {
      TVK_WARNING("List item \"" << item.substr(0, 32) << "...\" is longer than " << kMaxItemLength
                                 << " characters; only its first " << kMaxItemLength << " are kept");
      item.resize(kMaxItemLength);
    }
    items.push_back(toolbox::OString(item));
    start = end + 1;
  }
  return items;
}

// Appends to tokens without clearing it. Runs of delimiters count as one, and those at either end
// are skipped, so ",A,,B," gives "A" and "B".
void ConfigurationParser::tokenize(const std::string& text, std::vector<std::string>& tokens,
                                   const std::string& delimiters) {
  size_t start = text.find_first_not_of(delimiters, 0);
  while (start != std::string::npos) {
    size_t end = text.find_first_of(delimiters, start);
    tokens.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = text.find_first_not_of(delimiters, end);
  }
}

// ---- How values read ---------------------------------------------------------

namespace {

std::string HexText(unsigned char byte) {
  // Two digits and the terminating zero.
  char text[3];
  std::snprintf(text, sizeof text, "%02X", byte);
  return text;
}

bool IsHexPair(const std::string& text) { return text.size() == 2 && HexDigit(text[0]) >= 0 && HexDigit(text[1]) >= 0; }

// An optional sign and digits only, and its value when it fits 64 bits.
bool PlainDecimal(const std::string& text, int64_t* value) {
  size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  // Refuses an empty text and a sign with no digits after it.
  if (i == text.size()) return false;
  for (size_t k = i; k < text.size(); ++k)
    if (text[k] < '0' || text[k] > '9') return false;
  // Eighteen digits always fit in an int64_t, so the conversion below cannot overflow. The count
  // includes leading zeros, and a number of 19 digits is refused whatever its value.
  if (text.size() - i > 18) return false;
  *value = std::strtoll(text.c_str(), nullptr, 10);
  return true;
}

}  // namespace

// Like the other ReadsOtherwise functions, returns true and fills reading when the stored value is
// not the one written, and leaves reading alone otherwise. Only the exact text "true" switches a
// flag on, so "TRUE", "yes" and "1" are reported as false.
bool ConfigurationParser::FlagReadsOtherwise(const std::string& value, std::string* reading) {
  if (value == "true" || value == "false") return false;
  *reading = "false";
  return true;
}

// Repeats the conversion and narrowing of the matching attribute reader and compares the result
// with the number as written. For 16 bits, "70000" is stored as 70000 - 65536 = 4464 and reported.
// A change to a reader's narrowing has to be made here too. The isSigned flag matters only for 32
// bits.
bool ConfigurationParser::DecimalReadsOtherwise(const std::string& value, int bits, bool isSigned,
                                                std::string* reading) {
  int64_t written = 0;
  const bool plain = PlainDecimal(value, &written);
  if (bits == 64) {
    const int64_t read = toolbox::OS::atoi64(value.c_str());
    const uint64_t stored = static_cast<uint64_t>(read);
    // The 64-bit reader returns an unsigned value, so a number below zero is reported even though
    // its bits are kept.
    if (plain && written >= 0 && static_cast<uint64_t>(written) == stored) return false;
    *reading = std::to_string(stored);
    return true;
  }
  const int32_t read = toolbox::OS::atoi32(value.c_str());
  int64_t stored;
  if (bits == 32) {
    // If atoi32 yields -1, the signed case keeps it and it matches what was written; the unsigned
    // case stores 4294967295 and is reported.
    stored = isSigned ? static_cast<int64_t>(read) : static_cast<int64_t>(static_cast<uint32_t>(read));
  } else if (bits == 16) {
    stored = static_cast<uint16_t>(read & 0xFFFF);
  } else {
    // Any width other than 64, 32 or 16 is treated as 8 bits: 300 becomes 300 - 256 = 44.
    stored = static_cast<uint8_t>(read & 0xFF);
  }
  if (plain && written == stored) return false;
  *reading = std::to_string(stored);
  return true;
}

// "1B" and "00" pass; "1", "0x1B" or an empty text is reported, since ToHexByte turns each into 0.
bool ConfigurationParser::HexByteReadsOtherwise(const std::string& value, std::string* reading) {
  if (IsHexPair(value)) return false;
  *reading = "00";
  return true;
}

// Follows the branches of ToByteList in the same order, comma before dash, so both see the same
// notation in a value. Change the two together. An empty value is accepted as an empty list.
bool ConfigurationParser::ByteListReadsOtherwise(const std::string& value, std::string* reading) {
  bool looksRight;
  if (value.empty()) {
    looksRight = true;
  } else if (value.find(',') != std::string::npos) {
    looksRight = true;
    // Empty pieces fail too: "1B," is reported, and its reading is "1B 00".
    for (const std::string& piece : SplitKeepingEmpty(value, ',')) looksRight = looksRight && IsHexPair(piece);
  } else if (value.find('-') != std::string::npos) {
    std::vector<std::string> pieces = SplitKeepingEmpty(value, '-');
    // Ends in falling order, such as "39-30", are caught here because ToByteList gives no bytes
    // for them.
    looksRight = pieces.size() == 2 && IsHexPair(pieces[0]) && IsHexPair(pieces[1]) &&
                 ToHexByte(pieces[0]) <= ToHexByte(pieces[1]);
  } else {
    looksRight = IsHexPair(value);
  }
  if (looksRight) return false;
  const ByteList_t bytes = ToByteList(value);
  if (bytes.empty()) {
    *reading = "no bytes";
  } else {
    reading->clear();
    // Bytes are shown as spaced pairs; the separator is left out before the first one.
    for (unsigned char b : bytes) *reading += (reading->empty() ? "" : " ") + HexText(b);
  }
  return true;
}

// Gives an empty text while no locator is known, so messages can include it unconditionally.
std::string ConfigurationParser::position() const {
  if (_locator == nullptr) return std::string();
  return " (Ln=" + std::to_string(_locator->getLineNumber()) + ",col=" + std::to_string(_locator->getColumnNumber()) +
         ")";
}

// Writes the value itself to the log, so secret attributes must not pass through here.
void ConfigurationParser::warnReading(const char* name, const std::string& value, const std::string& reading) {
  TVK_WARNING("Configuration file" << position() << ": " << name << "=\"" << value << "\" reads as " << reading);
}

// Only warns: it neither converts the value nor returns a verdict, so a caller still needs
// ToByteList for the bytes.
void ConfigurationParser::checkByteList(const char* name, const std::string& value) {
  std::string reading;
  if (ByteListReadsOtherwise(value, &reading)) warnReading(name, value, reading);
}

// ---- Attribute readers ------------------------------------------------------

bool ConfigurationParser::RawAttribute(const xercesc::Attributes& attributes, const char* name,
                                       std::string* value) {
  // Tells an absent attribute (false, value emptied) from one written as empty (true). Callers
  // that treat the two differently depend on this. The transcoded name is a library allocation and
  // is released once the lookup is done.
  XMLCh* xmlName = xercesc::XMLString::transcode(name);
  const XMLCh* raw = attributes.getValue(xmlName);
  xercesc::XMLString::release(&xmlName);
  if (raw == nullptr) {
    value->clear();
    return false;
  }
  *value = ToText(raw);
  return true;
}

// Absent and empty attributes give the same empty string; use RawAttribute where the difference
// matters.
toolbox::OString ConfigurationParser::parseStringAttribute(const xercesc::Attributes& attributes,
                                                           const char* name) {
  std::string value;
  if (!RawAttribute(attributes, name, &value)) {
    TVK_DEBUG("Attribute " << name << " not found! Using empty string as the default.");
  }
  return toolbox::OString(value);
}

// Each reader warns about a value that is present and reads otherwise than
// it looks; an absent attribute gives its default silently.

bool ConfigurationParser::parseBooleanAttribute(const xercesc::Attributes& attributes, const char* name) {
  std::string value, reading;
  if (RawAttribute(attributes, name, &value) && FlagReadsOtherwise(value, &reading))
    warnReading(name, value, reading);
  // An absent attribute leaves value empty, which gives false without a warning.
  return value == "true";
}

namespace {

// The readers of 32 bits and fewer share this conversion, the same atoi32 that
// DecimalReadsOtherwise calls, so a warning shows the value really stored.
int32_t ReadDecimal(const std::string& value) { return toolbox::OS::atoi32(value.c_str()); }

}  // namespace

int32_t ConfigurationParser::parseIntAttribute(const xercesc::Attributes& attributes, const char* name) {
  std::string value, reading;
  if (RawAttribute(attributes, name, &value) && DecimalReadsOtherwise(value, 32, true, &reading))
    warnReading(name, value, reading);
  return ReadDecimal(value);
}

uint32_t ConfigurationParser::parseUnsignedIntAttribute(const xercesc::Attributes& attributes,
                                                        const char* name) {
  std::string value, reading;
  if (RawAttribute(attributes, name, &value) && DecimalReadsOtherwise(value, 32, false, &reading))
    warnReading(name, value, reading);
  // The cast keeps the bits, so a converted -1 comes out as 4294967295, after the warning above.
  return static_cast<uint32_t>(ReadDecimal(value));
}

unsigned short ConfigurationParser::parseUnsignedShortAttribute(const xercesc::Attributes& attributes,
                                                                const char* name) {
  std::string value, reading;
  if (RawAttribute(attributes, name, &value) && DecimalReadsOtherwise(value, 16, false, &reading))
    warnReading(name, value, reading);
  // Keeps the low 16 bits, so 65536 becomes 0. For tcp-port that result is then refused in
  // handleRootElement.
  return static_cast<unsigned short>(ReadDecimal(value) & 0xFFFF);
}

unsigned char ConfigurationParser::parseUnsignedByteAttribute(const xercesc::Attributes& attributes,
                                                              const char* name) {
  std::string value, reading;
  if (RawAttribute(attributes, name, &value) && DecimalReadsOtherwise(value, 8, false, &reading))
    warnReading(name, value, reading);
  // Keeps the low 8 bits: 264 is stored as 264 - 256 = 8, after a warning.
  return static_cast<unsigned char>(ReadDecimal(value) & 0xFF);
}

// Does not use ReadDecimal, which would cut the value to 32 bits.
uint64_t ConfigurationParser::parseUnsignedLongAttribute(const xercesc::Attributes& attributes,
                                                         const char* name) {
  std::string value, reading;
  if (RawAttribute(attributes, name, &value) && DecimalReadsOtherwise(value, 64, false, &reading))
    warnReading(name, value, reading);
  return static_cast<uint64_t>(toolbox::OS::atoi64(value.c_str()));
}

unsigned char ConfigurationParser::parseHexBinaryAttribute(const xercesc::Attributes& attributes,
                                                           const char* name) {
  std::string value, reading;
  if (RawAttribute(attributes, name, &value) && HexByteReadsOtherwise(value, &reading))
    warnReading(name, value, reading);
  return ToHexByte(value);
}

ConfigurationParser::ByteList_t ConfigurationParser::parseByteListAttribute(
    const xercesc::Attributes& attributes, const char* name, bool secret) {
  std::string value, reading;
  if (RawAttribute(attributes, name, &value) && ByteListReadsOtherwise(value, &reading)) {
    // The usual warning quotes the value. For a secret only the attribute name and the number of
    // bytes read are logged.
    if (secret) {
      TVK_WARNING("Configuration file" << position() << ": " << name
                                       << " (a secret, not shown) is not a list of hexadecimal bytes; it reads as "
                                       << ToByteList(value).size() << " byte(s)");
    } else {
      warnReading(name, value, reading);
    }
  }
  return ToByteList(value);
}

// Has no check of its own for odd readings; ToItemList warns when it shortens an item. An absent
// attribute gives an empty list.
Device::StringList_t ConfigurationParser::parseItemListAttribute(const xercesc::Attributes& attributes,
                                                                 const char* name) {
  std::string value;
  RawAttribute(attributes, name, &value);
  return ToItemList(value);
}

// ---- SAX callbacks ----------------------------------------------------------

void ConfigurationParser::startElement(const XMLCh* const, const XMLCh* const localname, const XMLCh* const,
                                       const xercesc::Attributes& attributes) {
  // Elements are matched by local name, so a namespace prefix in the file makes no difference.
  const toolbox::OString name(ToText(localname));
  TVK_DEBUG("Processing tag <" << name << "> ...");
  if (name == "configuration") {
    handleRootElement(attributes);
    return;
  }
  parseDeviceTags(name, attributes);
}

void ConfigurationParser::endElement(const XMLCh* const, const XMLCh* const localname, const XMLCh* const) {
  // Only the end of an open device matters. If parseDevice refused the device, _currentDevice is
  // still null and its closing tag adds nothing.
  if (_currentDevice == nullptr || ToText(localname) != "device") return;
  TVK_DEBUG("Processing tag </" << "device" << "> ...");
  Device* device = _currentDevice;
  // Cleared before the hand-over, so the destructor cannot delete a device that the configuration
  // now owns.
  _currentDevice = nullptr;
  _configuration.addDevice(device);
}

void ConfigurationParser::report(int level, const xercesc::SAXParseException& exception) {
  std::string message;
  // _faults decides whether this fault is logged at all and supplies the text to log.
  if (!_faults.admit(ToText(exception.getMessage()), static_cast<unsigned long>(exception.getLineNumber()),
                     static_cast<unsigned long>(exception.getColumnNumber()), &message))
    return;
  if (level == kLogWarning) {
    TVK_WARNING("Configuration file (Ln=" << exception.getLineNumber() << ",col="
                                          << exception.getColumnNumber() << "): " << message);
  } else {
    TVK_ERROR(kTVKErrors_Configuration, "Configuration file (Ln=" << exception.getLineNumber() << ",col="
                                                                  << exception.getColumnNumber()
                                                                  << "): " << message);
  }
}

// Leaves _valid as it is, so warnings alone do not fail a load.
void ConfigurationParser::warning(const xercesc::SAXParseException& exception) { report(kLogWarning, exception); }

void ConfigurationParser::error(const xercesc::SAXParseException& exception) {
  // Set before report(), which may return without logging: a fault kept out of the log still fails
  // the load. Xerces-C goes on parsing after an error of this kind, so one run can list several.
  _valid = false;
  report(kLogError, exception);
}

// The XML is not well-formed. Unlike after error(), Xerces-C by default stops parsing here, so
// later elements are not seen.
void ConfigurationParser::fatalError(const xercesc::SAXParseException& exception) {
  _valid = false;
  report(kLogError, exception);
}

// ---- Root element -----------------------------------------------------------

void ConfigurationParser::handleRootElement(const xercesc::Attributes& attributes) {
  // The check below works on the stored value, so it catches a port written as 0 and also one such
  // as 65536 that narrows to 0. The load is marked invalid, but the remaining attributes are still
  // read so that their messages appear in the same run.
  _configuration.setTcpPort(parseUnsignedShortAttribute(attributes, "tcp-port"));
  if (_configuration.getTcpPort() == 0) {
    // Port 0 would make the system pick a port no client knows.
    TVK_ERROR(kTVKErrors_Configuration, "Configuration file" << position()
                                                             << ": tcp-port reads as 0, which no client can "
                                                                "connect to; write a port from 1 to 65535");
    _valid = false;
  }

  const toolbox::OString workstation = parseStringAttribute(attributes, "workstationID");
  // "$HOST" takes the ID from the environment variable HOST. The result of GetEnv is not tested,
  // so a missing variable does not fail the load.
  if (!workstation.isEmpty() && workstation.str()[0] == '$') {
    const std::string variable = workstation.str().substr(1);
    std::string value;
    platform::GetEnv(variable.c_str(), &value);
    _configuration.setWorkstationID(toolbox::OString(value));
    TVK_INFO("Setting workstation ID to: $" << variable << " = " << "\"" << value << "\"");
  } else {
    _configuration.setWorkstationID(workstation);
    TVK_INFO("Setting workstation ID to: " << "\"" << workstation << "\"");
  }

  // Both lists name device types and differ only in the method that stores each name. The purge
  // list is consulted later by parseSerialPort.
  readDefaultOnTypes(attributes, "purgeWinWriteBuffer", &Configuration::addPurgeBufferDeviceType);
  readDefaultOnTypes(attributes, "delayPrintCancellationOnPowerOff", &Configuration::addDelayPrintDeviceType);
  readNetworkSettings(attributes);
}

// These settings decide who reaches the service: a value that cannot be read
// fails the load rather than leaving the service more open than written.
void ConfigurationParser::readNetworkSettings(const xercesc::Attributes& attributes) {
  std::string value;
  // Each network setting is put back to its default first, so nothing from an earlier load into
  // the same object survives when the attribute is left out.
  _configuration.setListenAddress(toolbox::OString());
  // An empty listen-address is treated like an absent one, unlike an empty allowed-clients, which
  // fails the load below.
  if (RawAttribute(attributes, "listen-address", &value) && !value.empty()) {
    uint32_t address = 0;
    if (!platform::ParseIPv4Address(value, &address)) {
      TVK_ERROR(kTVKErrors_Configuration, "Bad listen-address " << value);
      invalidate();
    } else {
      _configuration.setListenAddress(toolbox::OString(value));
      TVK_INFO("Clients connect on address " << value << " only");
    }
  }

  _configuration.clearAllowedClients();
  // Only the presence of the attribute counts here. Left out, the list stays empty and the load
  // goes on; written but empty, it reaches the refusal after the loop.
  if (RawAttribute(attributes, "allowed-clients", &value)) {
    std::vector<std::string> items;
    tokenize(value, items, ",");
    std::string listed;
    for (std::string item : items) {
      const size_t first = item.find_first_not_of(" \t");
      const size_t last = item.find_last_not_of(" \t");
      item = first == std::string::npos ? std::string() : item.substr(first, last - first + 1);
      if (item.empty()) continue;
      Configuration::ClientNetwork network = {0, 32};
      const size_t slash = item.find('/');
      const std::string prefix = slash == std::string::npos ? std::string() : item.substr(slash + 1);
      bool good = platform::ParseIPv4Address(item.substr(0, slash), &network.address);
      if (good && slash != std::string::npos) {
        // The length and digit tests come before std::stoul, which would throw on text such as "x"
        // or on a number too large. "/" with nothing after it, "/033" and "/33" are all refused.
        good = !prefix.empty() && prefix.size() <= 2 && prefix.find_first_not_of("0123456789") == std::string::npos &&
               std::stoul(prefix) <= 32;
        if (good) network.prefix = static_cast<unsigned>(std::stoul(prefix));
      }
      if (!good) {
        TVK_ERROR(kTVKErrors_Configuration, "Bad address in allowed-clients: " << item);
        // The loop goes on after a bad item so that one load reports every bad address; the
        // configuration is already invalid.
        invalidate();
        continue;
      }
      _configuration.addAllowedClient(network);
      listed += item + " ";
    }
    // Written but naming no one: refuse rather than let everyone in.
    if (_configuration.getAllowedClients().empty()) {
      TVK_ERROR(kTVKErrors_Configuration, "allowed-clients lists no address");
      invalidate();
    } else {
      TVK_INFO("Remote clients allowed to connect: " << listed);
    }
  }

  // The attribute is read only if present. Otherwise the reader's value for an absent attribute
  // would replace this default, and 0 means no limit.
  _configuration.setMaxConnectionsPerAddress(Configuration::kDefaultMaxConnectionsPerAddress);
  if (RawAttribute(attributes, "max-connections-per-address", &value)) {
    _configuration.setMaxConnectionsPerAddress(parseUnsignedIntAttribute(attributes, "max-connections-per-address"));
    TVK_INFO("Connections at once from one remote address: at most "
             << _configuration.getMaxConnectionsPerAddress() << " (0: no limit)");
  }
}

// The add argument picks the list that receives the names. Only commas separate them, and empty
// pieces are dropped, so a trailing comma adds no type. An absent attribute adds nothing.
void ConfigurationParser::readDefaultOnTypes(const xercesc::Attributes& attributes, const char* name,
                                             void (Configuration::*add)(const toolbox::OString&)) {
  std::vector<std::string> types;
  tokenize(parseStringAttribute(attributes, name).str(), types, ",");
  std::string listed;
  for (const std::string& type : types) {
    (_configuration.*add)(toolbox::OString(type));
    listed += type + " ";
  }
  TVK_INFO("The device types for which " << name << " is activated by default are: " << listed);
}

// ---- Device elements --------------------------------------------------------

bool ConfigurationParser::IsPortElement(const toolbox::OString& name) {
  return name == "serial-port" || name == "parallel-port" || name == "spooler" || IsReaderElement(name);
}

// Dispatches on whether a device is open. Outside one, only a device element has an effect, so the
// children of a refused device are skipped too. Inside one, a name that matches no other branch
// goes to parseDeviceProtocol.
void ConfigurationParser::parseDeviceTags(const toolbox::OString& name, const xercesc::Attributes& attributes) {
  if (_currentDevice == nullptr) {
    if (name == "device") {
      parseDevice(attributes);
    } else {
      TVK_DEBUG("No handler for open tag " << name << ", we discard it.");
    }
    return;
  }
  if (name == "hardware-info") {
    parseDeviceHardwareInfo(name, attributes);
  } else if (name == "firmware-info") {
    parseDeviceFirmwareInfo(name, attributes);
  } else if (name == "settings") {
    parseDeviceSettings(name, attributes);
  } else if (IsPortElement(name)) {
    parseDevicePhysicalPort(name, attributes, _currentDevice->getType());
  } else {
    parseDeviceProtocol(name, attributes);
  }
}

// Reads the attributes before it checks the type, so their warnings appear even for a device that
// is then refused.
void ConfigurationParser::parseDevice(const xercesc::Attributes& attributes) {
  const unsigned short index = parseUnsignedShortAttribute(attributes, "index");
  const toolbox::OString type = parseStringAttribute(attributes, "type");
  const toolbox::OString associated = parseStringAttribute(attributes, "associated-devices");
  const int32_t dto = parseIntAttribute(attributes, "pe-dto");
  const int32_t rto = parseIntAttribute(attributes, "pe-rto");
  std::string written;
  // Warns only when the attribute is written; left out, it is the normal case and stays silent.
  if (RawAttribute(attributes, "pe-rto", &written) && rto == 0) {
    TVK_WARNING("Configuration file" << position() << ": pe-rto=\"" << written
                                     << "\" does not override the response time-out (only a value above 0 does, "
                                        "while pe-dto 0 overrides)");
  }
  // A bad type drops this device without marking the load invalid. _currentDevice stays null,
  // which makes the handlers ignore everything up to the closing tag.
  if (!Device::ValidDeviceType(type)) {
    TVK_ERROR(kTVKErrors_Configuration, "Bad device type " << type);
    return;
  }
  // The parser owns the device until endElement passes it on; the destructor frees it if parsing
  // stops in between.
  _currentDevice = new Device(type, index);
  _protocolIgnored = false;
  _currentDevice->setAssociatedDevices(associated);
  // An attribute left out keeps the record's defaults (-1, no override):
  // read as 0 it would override the delivery time-out with 0.
  std::string ignored;
  if (RawAttribute(attributes, "pe-dto", &ignored)) {
    _currentDevice->setDTOValue(dto);
    // Zero overrides here but not for pe-rto below, which needs a value above 0. A negative value
    // is stored in both cases without switching the override on.
    _currentDevice->setOverrideDTO(dto >= 0);
  }
  if (RawAttribute(attributes, "pe-rto", &ignored)) {
    _currentDevice->setRTOValue(rto);
    _currentDevice->setOverrideRTO(rto > 0);
  }
}

// This handler and the two after it use _currentDevice unchecked; parseDeviceTags calls them only
// while a device is open.
void ConfigurationParser::parseDeviceHardwareInfo(const toolbox::OString&, const xercesc::Attributes& attributes) {
  _currentDevice->setBrand(parseStringAttribute(attributes, "brand"));
  _currentDevice->setModel(parseStringAttribute(attributes, "model"));
}

void ConfigurationParser::parseDeviceFirmwareInfo(const toolbox::OString&, const xercesc::Attributes& attributes) {
  _currentDevice->setFirmwareVersion(parseStringAttribute(attributes, "version"));
  _currentDevice->setFirmwareReleaseDate(parseStringAttribute(attributes, "release-date"));
  _currentDevice->setMode(parseStringAttribute(attributes, "mode"));
}

// An attribute left out does not keep an earlier value: each setter is called with the reader's
// default, false for flags and an empty text or list for strings and lists.
void ConfigurationParser::parseDeviceSettings(const toolbox::OString&, const xercesc::Attributes& attributes) {
  Device& d = *_currentDevice;
  d.setSharable(parseBooleanAttribute(attributes, "sharable"));
  d.setBidirectional(parseBooleanAttribute(attributes, "bidirectional"));
  d.setRemotelyAccessible(parseBooleanAttribute(attributes, "remote-access"));
  d.setCapability(parseStringAttribute(attributes, "capability"));
  // The reader returns an unsigned value; the cast to int64_t turns the bit pattern of a converted
  // -1 back into -1.
  d.setKeepLockTimeout(static_cast<int64_t>(parseUnsignedLongAttribute(attributes, "keep-lock-timeout")));
  std::string written;
  // Tested on the stored value, but only if the attribute was written, so the default of an absent
  // one brings no message.
  if (RawAttribute(attributes, "keep-lock-timeout", &written) && d.getKeepLockTimeout() == 0) {
    TVK_WARNING("Configuration file" << position() << ": keep-lock-timeout=\"" << written
                                     << "\": a lock holder keeps the lock only until another client asks for it");
  }
  d.setAEACommandPrefix(parseStringAttribute(attributes, "aea-command-prefix"));
  d.setAEAReplyPrefix(parseStringAttribute(attributes, "aea-reply-prefix"));
  d.setMaxPrintDuration(static_cast<int64_t>(parseUnsignedLongAttribute(attributes, "max-print-duration")));
  d.setMinCommandsInterval(static_cast<int64_t>(parseUnsignedLongAttribute(attributes, "min-commands-interval")));
  d.setSendInitCommand(parseBooleanAttribute(attributes, "send-init-command"));
  d.setInputEventPrefix(parseStringAttribute(attributes, "input-event-prefix"));
  d.setInputEventEncoding(parseStringAttribute(attributes, "input-event-encoding"));
  d.setInitDelayValue(parseUnsignedIntAttribute(attributes, "init-delay"));
  d.setDiscardList(parseItemListAttribute(attributes, "discard-list"));
  d.setPrefixDiscardList(parseItemListAttribute(attributes, "prefix-discard-list"));
}

// ---- Port elements ----------------------------------------------------------

void ConfigurationParser::parseDevicePhysicalPort(const toolbox::OString& name,
                                                  const xercesc::Attributes& attributes,
                                                  const toolbox::OString& deviceType) {
  // A port whose name is refused is logged and not attached. The device itself is kept, and if it
  // ends without a port addDevice warns about it.
  if (name == "serial-port") {
    parseSerialPort(attributes, deviceType);
  } else if (name == "parallel-port") {
    const toolbox::OString portName = parseStringAttribute(attributes, "name");
    if (!PhysicalPort::ValidParallelPortName(portName)) {
      TVK_ERROR(kTVKErrors_Configuration, "Bad parallel port name " << portName);
      return;
    }
    _currentDevice->setPhysicalPort(new ParallelPort(portName));
  } else if (name == "spooler") {
    const toolbox::OString portName = parseStringAttribute(attributes, "name");
    const bool appendFormFeed = parseBooleanAttribute(attributes, "append-form-feed");
    // Passed portName before that name is checked, since the name only serves to label the
    // messages about retries.
    const uint32_t retryOpen = parseOpenRetries(attributes, portName);
    const bool printFromClient = parseBooleanAttribute(attributes, "print-from-client");
    const toolbox::OString fontName = parseStringAttribute(attributes, "font-name");
    const uint32_t fontSize = parseUnsignedIntAttribute(attributes, "font-size");
    const bool openClose = parseBooleanAttribute(attributes, "open-close-at-printing");
    const toolbox::OString rights = parseStringAttribute(attributes, "rights");
    if (!PhysicalPort::ValidSpoolerPortName(portName)) {
      TVK_ERROR(kTVKErrors_Configuration,
                "Bad spooler port name \"" << portName << "\" in element <" << name << ">");
      return;
    }
    // Built only after the name check, so a refused spooler allocates nothing.
    _currentDevice->setPhysicalPort(new SpoolerPort(portName, appendFormFeed, retryOpen, printFromClient,
                                                    fontName, fontSize, openClose, rights));
  } else {
    parseReaderPort(name, attributes);
  }
}

uint32_t ConfigurationParser::parseOpenRetries(const xercesc::Attributes& attributes,
                                               const toolbox::OString& portName) {
  // Read as a signed number so that a negative count can be recognised and turned into no retries.
  // The result is always between 0 and SpoolerPort::MAX_OPEN_RETRIES.
  const int32_t value = parseIntAttribute(attributes, "retry-open");
  // Each retry waits a second, and a count read from "-1" as four billion
  // would keep a refusing printer retried for good.
  if (value < 0) {
    TVK_WARNING("Spooler " << portName << ": retry-open=" << value << " is negative, no retry is made");
    return 0;
  }
  // The cast is harmless because negative values have already returned.
  if (static_cast<uint32_t>(value) > SpoolerPort::MAX_OPEN_RETRIES) {
    TVK_WARNING("Spooler " << portName << ": retry-open=" << value << " is above the maximum of "
                           << SpoolerPort::MAX_OPEN_RETRIES << ", " << SpoolerPort::MAX_OPEN_RETRIES
                           << " retries are made");
    return SpoolerPort::MAX_OPEN_RETRIES;
  }
  return static_cast<uint32_t>(value);
}

// Works in three steps: read every attribute, check the ones that can make the port unusable, then
// build the port. A failed check returns before anything is attached, so a half-configured port
// never reaches the device.
void ConfigurationParser::parseSerialPort(const xercesc::Attributes& attributes,
                                          const toolbox::OString& deviceType) {
  const toolbox::OString portName = parseStringAttribute(attributes, "name");
  const uint32_t baudrate = parseUnsignedIntAttribute(attributes, "baudrate");
  const unsigned char dataBitsValue = parseUnsignedByteAttribute(attributes, "data-bits");
  const toolbox::OString parityText = parseStringAttribute(attributes, "parity");
  const toolbox::OString stopBitsText = parseStringAttribute(attributes, "stop-bits");
  const bool to = parseBooleanAttribute(attributes, "to");
  const bool xon = parseBooleanAttribute(attributes, "xon");
  const bool dsr = parseBooleanAttribute(attributes, "dsr");
  const bool idsr = parseBooleanAttribute(attributes, "idsr");
  const bool octs = parseBooleanAttribute(attributes, "octs");
  const toolbox::OString dtrText = parseStringAttribute(attributes, "dtr");
  const toolbox::OString rtsText = parseStringAttribute(attributes, "rts");
  const bool alwaysOnline = parseBooleanAttribute(attributes, "always-online");
  const bool powerIsOnline = parseBooleanAttribute(attributes, "power-is-online-status");
  const bool ctsOffOnWrite = parseBooleanAttribute(attributes, "ctsOffOnWrite");
  const bool reconnect = parseBooleanAttribute(attributes, "reconnect");
  const bool modeSupported = parseBooleanAttribute(attributes, "mode-supported");
  const toolbox::OString purgeText = parseStringAttribute(attributes, "purgeWinWriteBuffer");

  if (!PhysicalPort::ValidSerialPortName(portName)) {
    TVK_ERROR(kTVKErrors_Configuration, "Bad serial port name " << portName);
    return;
  }
  // An absent speed (0) the XML library has already reported is not worth a second line.
  std::string written;
  // True only when the attribute is absent and a fault about baudrate was recorded at the same
  // line and column, that is, for this very element. A fault on another port's element does not
  // silence the warning here.
  const bool reported = _locator != nullptr && !RawAttribute(attributes, "baudrate", &written) &&
                        _faults.attributeReported("baudrate", static_cast<unsigned long>(_locator->getLineNumber()),
                                                  static_cast<unsigned long>(_locator->getColumnNumber()));
  // An unusual speed is only warned about and is still passed to the port, whereas bad data bits,
  // parity or stop bits refuse it.
  if (!SerialPort::IsStandardBaudrate(baudrate) && !reported) {
    TVK_WARNING("Port " << portName << ": " << baudrate << " is not a standard baudrate value");
  }
  const SerialPort::DataBits_t dataBits = SerialPort::IntToDataBits(dataBitsValue);
  // The narrowed byte is what gets checked, so a value such as 264 arrives here as 8, with its
  // warning already logged.
  if (dataBits == SerialPort::BAD_DATA_BITS) {
    TVK_ERROR(kTVKErrors_Configuration, "Port " << portName << ": " << "wrong data-bits value");
    return;
  }
  const SerialPort::Parity_t parity = SerialPort::StringToParity(parityText);
  if (parity == SerialPort::BAD_PARITY) {
    TVK_ERROR(kTVKErrors_Configuration, "Port " << portName << ": " << "wrong parity value");
    return;
  }
  const SerialPort::StopBits_t stopBits = SerialPort::StringToStopBits(stopBitsText);
  if (stopBits == SerialPort::BAD_STOP_BITS) {
    TVK_ERROR(kTVKErrors_Configuration, "Port " << portName << ": " << "wrong stop-bits value");
    return;
  }

  bool purge = false;
  // "yes" and "true" switch purging on for this port. "no" leaves the choice to the root's
  // purgeWinWriteBuffer list, so it still purges if the device type is listed there. Any other
  // text, including "false", and an absent attribute leave it off.
  if (purgeText == "yes" || purgeText == "true") {
    purge = true;
  } else if (purgeText == "no") {
    purge = _configuration.isPurgeBufferActivated(deviceType);
  }

  const SerialPort::Win32FlowControl flowControl(to, xon, dsr, idsr, octs,
                                                 SerialPort::Win32FlowControl::StringToWin32Dtr(dtrText),
                                                 SerialPort::Win32FlowControl::StringToWin32Rts(rtsText));
  // The speed is recorded on the device as well as in the port built next, so the two must be
  // given the same value.
  _currentDevice->setBaudrate(baudrate);
  _currentDevice->setPhysicalPort(new SerialPort(portName, baudrate, dataBits, parity, stopBits, flowControl,
                                                 reconnect, modeSupported, alwaysOnline, purge, ctsOffOnWrite,
                                                 powerIsOnline));
}

}  // namespace TVK
