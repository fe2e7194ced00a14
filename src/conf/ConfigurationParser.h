// Turns the SAX2 events of the configuration file into Device records with
// their ports and protocols, and stores them in a Configuration. Elements are
// recognised by their local name alone; the grammar fixes the nesting. What
// the parser relies on is the order: a device element opens a device, the
// elements inside configure it, and its end tag hands it to the
// configuration. A port element comes before the elements that configure the
// port or its protocol.
#ifndef TVK_CONF_CONFIGURATIONPARSER_H
#define TVK_CONF_CONFIGURATIONPARSER_H

#include <cstdint>
#include <string>
#include <vector>

#include <xercesc/sax/Locator.hpp>
#include <xercesc/sax2/Attributes.hpp>
#include <xercesc/sax2/DefaultHandler.hpp>

#include "TVK/AT9000Port.h"
#include "TVK/Device.h"
#include "XmlFaults.h"
#include "toolbox/OString.h"

namespace TVK {

class Configuration;
class TracientPort;
class AT9000Port;

class ConfigurationParser : public xercesc::DefaultHandler {
 public:
  typedef std::vector<unsigned char> ByteList_t;

  // Longest item of an item list; longer ones are cut (with a warning).
  static constexpr size_t kMaxItemLength = 511;

  explicit ConfigurationParser(Configuration& configuration);
  ~ConfigurationParser() override;

  bool isConfigurationValid() const { return _valid; }

  void startElement(const XMLCh* const uri, const XMLCh* const localname, const XMLCh* const qname,
                    const xercesc::Attributes& attributes) override;
  void endElement(const XMLCh* const uri, const XMLCh* const localname, const XMLCh* const qname) override;
  void setDocumentLocator(const xercesc::Locator* const locator) override { _locator = locator; }
  void warning(const xercesc::SAXParseException& exception) override;
  void error(const xercesc::SAXParseException& exception) override;
  void fatalError(const xercesc::SAXParseException& exception) override;

  // Marks the load as failed for a reason found outside the XML library
  // (a grammar that may not be read, for instance).
  void invalidate() { _valid = false; }

  // The reader that runs this parser: its grammar names the elements and
  // attributes that a misspelt one is compared with.
  void setReader(xercesc::SAX2XMLReader* reader) { _faults.setReader(reader); }

  // The value notations, public so that they can be checked on their own.
  // Byte list: "02,03" (hex bytes, empty pieces are 0x00), "00-1F" (an
  // ascending range), "0D" (one byte); anything else is the empty list.
  static ByteList_t ToByteList(const std::string& text);
  // Hex byte: exactly two hexadecimal digits, either case; anything else 0.
  static unsigned char ToHexByte(const std::string& text);
  // Item list: split at commas, empty pieces kept, no blanks trimmed, a
  // trailing comma adds no item.
  static Device::StringList_t ToItemList(const std::string& text);
  // Comma list and the general splitter: delimiters skipped, empty pieces
  // dropped.
  static void tokenize(const std::string& text, std::vector<std::string>& tokens,
                       const std::string& delimiters);

  // How a value of each notation reads, when that differs from how it
  // looks (false when it reads as written). The text is what the warning
  // says after "reads as ": "false", "12", "00", "no bytes", "0D 00".
  static bool FlagReadsOtherwise(const std::string& value, std::string* reading);
  // `bits`: 8, 16 or 32 (kept low bits of a signed 32-bit reading), with
  // `isSigned` for the fields that keep the sign; 64 for the long decimal.
  static bool DecimalReadsOtherwise(const std::string& value, int bits, bool isSigned, std::string* reading);
  static bool HexByteReadsOtherwise(const std::string& value, std::string* reading);
  static bool ByteListReadsOtherwise(const std::string& value, std::string* reading);

 private:
  void handleRootElement(const xercesc::Attributes& attributes);
  // listen-address, allowed-clients, max-connections-per-address.
  void readNetworkSettings(const xercesc::Attributes& attributes);
  // A root attribute listing the device types for which a per-device setting
  // is on by default; each type goes to the configuration through `add`.
  void readDefaultOnTypes(const xercesc::Attributes& attributes, const char* name,
                          void (Configuration::*add)(const toolbox::OString&));
  void parseDeviceTags(const toolbox::OString& name, const xercesc::Attributes& attributes);
  void parseDevice(const xercesc::Attributes& attributes);
  void parseDeviceHardwareInfo(const toolbox::OString& name, const xercesc::Attributes& attributes);
  void parseDeviceFirmwareInfo(const toolbox::OString& name, const xercesc::Attributes& attributes);
  void parseDeviceSettings(const toolbox::OString& name, const xercesc::Attributes& attributes);
  // Serial, parallel and spooler ports here; every reader element goes on to
  // parseReaderPort.
  void parseDevicePhysicalPort(const toolbox::OString& name, const xercesc::Attributes& attributes,
                               const toolbox::OString& deviceType);
  void parseSerialPort(const xercesc::Attributes& attributes, const toolbox::OString& deviceType);
  // The RFID reader and document reader elements (ConfigurationParserReaders.cpp).
  void parseReaderPort(const toolbox::OString& name, const xercesc::Attributes& attributes);
  // True for the names that parseReaderPort handles.
  static bool IsReaderElement(const toolbox::OString& name);
  void parseTracientSettings(const toolbox::OString& name, const xercesc::Attributes& attributes,
                             TracientPort& port);
  void parseAT9000Settings(const toolbox::OString& name, const xercesc::Attributes& attributes, AT9000Port& port);
  // The serial protocol elements (ConfigurationParserProtocol.cpp); names it
  // does not know are ignored.
  void parseDeviceProtocol(const toolbox::OString& name, const xercesc::Attributes& attributes);
  // One decoder plug-in element of a document reader.
  void setPluginSettings(AT9000Port::AT9000PluginSettings& settings, const xercesc::Attributes& attributes);

  // True for the names that parseDevicePhysicalPort handles.
  static bool IsPortElement(const toolbox::OString& name);

  // Attribute readers. An absent attribute reads as the empty text, so it
  // gives 0, false or 0x00; only the text reader says so (at debug level).
  toolbox::OString parseStringAttribute(const xercesc::Attributes& attributes, const char* name);
  bool parseBooleanAttribute(const xercesc::Attributes& attributes, const char* name);
  unsigned char parseUnsignedByteAttribute(const xercesc::Attributes& attributes, const char* name);
  unsigned short parseUnsignedShortAttribute(const xercesc::Attributes& attributes, const char* name);
  int32_t parseIntAttribute(const xercesc::Attributes& attributes, const char* name);
  uint32_t parseUnsignedIntAttribute(const xercesc::Attributes& attributes, const char* name);
  // retry-open of a spooler port: negative reads as 0, above the maximum as the maximum (with a warning).
  uint32_t parseOpenRetries(const xercesc::Attributes& attributes, const toolbox::OString& portName);
  uint64_t parseUnsignedLongAttribute(const xercesc::Attributes& attributes, const char* name);
  unsigned char parseHexBinaryAttribute(const xercesc::Attributes& attributes, const char* name);
  // A secret list (a key) is checked like any other, but its value never
  // appears in a warning.
  ByteList_t parseByteListAttribute(const xercesc::Attributes& attributes, const char* name, bool secret = false);
  // A byte list read by other means (RawAttribute then ToByteList).
  void checkByteList(const char* name, const std::string& value);
  // " (Ln=L,col=C)" of the element being read, "" outside a parse.
  std::string position() const;
  // Warns that name="value" reads as `reading`, at the current element.
  void warnReading(const char* name, const std::string& value, const std::string& reading);
  Device::StringList_t parseItemListAttribute(const xercesc::Attributes& attributes, const char* name);
  // The raw value, or false when the attribute is absent.
  static bool RawAttribute(const xercesc::Attributes& attributes, const char* name, std::string* value);

  void report(int level, const xercesc::SAXParseException& exception);

  Configuration& _configuration;
  bool _valid;
  Device* _currentDevice;
  const xercesc::Locator* _locator;
  XmlFaults _faults;
  // "Ignoring protocol options" is said once per device, not per element.
  bool _protocolIgnored;
};

}  // namespace TVK

#endif
