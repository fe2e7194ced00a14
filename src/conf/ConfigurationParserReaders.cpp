// The RFID reader and document reader elements of the configuration file.
#include "ConfigurationParser.h"

#include "TVK/AT9000Port.h"
#include "TVK/Log.h"
#include "TVK/TracientPort.h"

namespace TVK {

namespace {

// Overwrites a copy of secret bytes before its memory is given back.
void Wipe(std::vector<unsigned char>& bytes) {
  // The volatile pointer keeps the compiler from dropping these stores as dead writes to memory
  // about to be freed. The loop has to come before clear(), which sets the size to zero. Only this
  // vector's elements are overwritten, not copies held elsewhere.
  volatile unsigned char* p = bytes.data();
  for (size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
  bytes.clear();
}

// Returns a reference into the port, so setPluginSettings writes straight to the port's own
// settings and nothing has to be stored back.
typedef AT9000Port::AT9000PluginSettings& (*PluginOf)(AT9000Port&);
struct PluginElement {
  const char* name;
  PluginOf settings;
};
// This table both recognizes the names, through IsPluginElement, and picks their settings in
// parseAT9000Settings. A new row is therefore enough to support another element with the same
// attributes.
const PluginElement kPluginElements[] = {
    {"pdf417", [](AT9000Port& p) -> AT9000Port::AT9000PluginSettings& { return p.getPDF417Settings(); }},
    {"aztec", [](AT9000Port& p) -> AT9000Port::AT9000PluginSettings& { return p.getAztecSettings(); }},
    {"qr", [](AT9000Port& p) -> AT9000Port::AT9000PluginSettings& { return p.getQrSettings(); }},
    {"data-matrix", [](AT9000Port& p) -> AT9000Port::AT9000PluginSettings& { return p.getDataMatrixSettings(); }},
    {"ind2o5", [](AT9000Port& p) -> AT9000Port::AT9000PluginSettings& { return p.getInd2o5Settings(); }},
    {"int2o5", [](AT9000Port& p) -> AT9000Port::AT9000PluginSettings& { return p.getInt2o5Settings(); }},
    {"iata2o5", [](AT9000Port& p) -> AT9000Port::AT9000PluginSettings& { return p.getIata2o5Settings(); }},
    {"code39", [](AT9000Port& p) -> AT9000Port::AT9000PluginSettings& { return p.getCode39Settings(); }},
    {"code128", [](AT9000Port& p) -> AT9000Port::AT9000PluginSettings& { return p.getCode128Settings(); }},
    {"code93", [](AT9000Port& p) -> AT9000Port::AT9000PluginSettings& { return p.getCode93Settings(); }},
    {"upc-ean", [](AT9000Port& p) -> AT9000Port::AT9000PluginSettings& { return p.getUpcEanSettings(); }},
};

// A name here only routes the element to parseTracientSettings, which needs a branch for it.
// Without the branch the element is accepted and does nothing; without the entry here
// parseReaderPort never gets as far as the branch.
const char* const kTracientElements[] = {
    "read-options", "tracient-memory-banks", "standard-memory-banks", "user", "manufacturer", "otp",
    "protection", "read-only", "device-configuration", "write-options", "power", "device-ui", "auto-read",
};

// The same pairing holds with the branches of parseAT9000Settings. No name may also stand in the
// Tracient list, since parseReaderPort looks there first and would demand the wrong port type.
const char* const kAT9000Elements[] = {
    "barcodes-handling", "codeline", "swipe", "hardware", "connection", "at9000protocol", "logging-options",
};

// The array is taken by reference so that N is deduced and the loop covers the whole list, with no
// count or end marker to maintain.
template <size_t N>
bool IsOneOf(const toolbox::OString& name, const char* const (&names)[N]) {
  for (const char* n : names)
    if (name == n) return true;
  return false;
}

bool IsPluginElement(const toolbox::OString& name) {
  for (const PluginElement& e : kPluginElements)
    if (name == e.name) return true;
  return false;
}

}  // namespace

// Looks at the name alone and not at the current device, so true does not promise that the element
// applies: aztec is a reader element even when the device has a Tracient port, and parseReaderPort
// then rejects it with a warning. The names accepted here and there have to stay the same.
bool ConfigurationParser::IsReaderElement(const toolbox::OString& name) {
  return name == "tracient-device" || name == "AT9000-device" || IsOneOf(name, kTracientElements) ||
         IsOneOf(name, kAT9000Elements) || IsPluginElement(name);
}

void ConfigurationParser::parseReaderPort(const toolbox::OString& name, const xercesc::Attributes& attributes) {
  if (_currentDevice == nullptr) return;

  if (name == "tracient-device") {
    toolbox::OString portName = parseStringAttribute(attributes, "name");
    bool reconnect = parseBooleanAttribute(attributes, "reconnect");
    _currentDevice->setPhysicalPort(new TracientPort(portName, reconnect));
    return;
  }
  if (name == "AT9000-device") {
    toolbox::OString portName = parseStringAttribute(attributes, "name");
    bool reconnect = parseBooleanAttribute(attributes, "reconnect");
    AT9000Port* port = new AT9000Port(portName, reconnect);
    port->setLogDataInClear(parseBooleanAttribute(attributes, "logDataInClear"));
    _currentDevice->setPhysicalPort(port);
    return;
  }

  PhysicalPort* port = _currentDevice->getPhysicalPort();
  PhysicalPort::PortType_t wanted;
  if (IsOneOf(name, kTracientElements)) {
    wanted = PhysicalPort::TRACIENT_PORT;
  } else if (IsOneOf(name, kAT9000Elements) || IsPluginElement(name)) {
    wanted = PhysicalPort::AT9000_PORT;
  } else {
    return;
  }
  if (port == nullptr || port->getType() != wanted) {
    TVK_WARNING("Cannot set port settings of " << _currentDevice->getName());
    return;
  }
  if (wanted == PhysicalPort::TRACIENT_PORT) {
    parseTracientSettings(name, attributes, *static_cast<TracientPort*>(port));
  } else {
    parseAT9000Settings(name, attributes, *static_cast<AT9000Port*>(port));
  }
}

void ConfigurationParser::parseTracientSettings(const toolbox::OString& name, const xercesc::Attributes& attributes,
                                                TracientPort& port) {
  if (name == "read-options") {
    toolbox::OString memoryBank = parseStringAttribute(attributes, "memoryBank");
    uint32_t blockAddress = parseUnsignedIntAttribute(attributes, "blockAdress");
    unsigned char dataLength = static_cast<unsigned char>(parseUnsignedIntAttribute(attributes, "dataLength"));
    uint32_t timeout = parseUnsignedIntAttribute(attributes, "timeout");
    uint32_t retries = parseUnsignedIntAttribute(attributes, "read-retries");
    uint32_t maxBlockSize = parseUnsignedIntAttribute(attributes, "maxblockSize");
    bool split = parseBooleanAttribute(attributes, "splitInBlocks");
    bool mute = parseBooleanAttribute(attributes, "muteMiddleBlock");
    bool noLeds = parseBooleanAttribute(attributes, "noLedsMiddleBlock");
    toolbox::OString updateEPC = parseStringAttribute(attributes, "updateEPCTagID");
    port.setReadMemoryBank(memoryBank);
    port.setReadBlockAddress(blockAddress);
    port.setReadDataSize(dataLength);
    port.setReadTimeOut(timeout);
    port.setReadRetries(retries);
    port.setReadMaxBlockSize(maxBlockSize);
    port.setReadSplitInBlocks(split);
    port.setReadMuteMiddleBlocks(mute);
    port.setReadNoLedsMiddleBlocks(noLeds);
    port.setUpdateEPCTagID(updateEPC == "true" || updateEPC == "both");
    port.setUseAlternativeTagIDForEPC(updateEPC == "both");
  } else if (name == "tracient-memory-banks") {
    uint32_t blockSize = parseUnsignedIntAttribute(attributes, "blockSize");
    toolbox::OString airInterface = parseStringAttribute(attributes, "airInterface");
    unsigned char subType = parseUnsignedByteAttribute(attributes, "airInterfaceSubType");
    port.setMemoryBlockSize(blockSize);
    port.setAirInterface(TracientPort::getAirInterfaceType(airInterface));
    port.setAirInterfaceSubType(subType);
  } else if (name == "standard-memory-banks") {
    toolbox::OString user = parseStringAttribute(attributes, "user");
    toolbox::OString epc = parseStringAttribute(attributes, "epc");
    port.setStandardUserAssociatedMemoryBank(user);
    port.setStandardEPCAssociatedMemoryBank(epc);
  } else if (name == "user" || name == "manufacturer" || name == "otp" || name == "protection" ||
             name == "read-only") {
    uint32_t start = parseUnsignedIntAttribute(attributes, "startBlock");
    uint32_t size = parseUnsignedIntAttribute(attributes, "size");
    if (name == "user") {
      port.setUserMemoryStartBlock(start);
      port.setUserMemorySize(size);
    } else if (name == "manufacturer") {
      port.setManufacturerMemoryStartBlock(start);
      port.setManufacturerMemorySize(size);
    } else if (name == "otp") {
      port.setOtpMemoryStartBlock(start);
      port.setOtpMemorySize(size);
    } else if (name == "protection") {
      port.setProtectionMemoryStartBlock(start);
      port.setProtectionMemorySize(size);
    } else {
      port.setReadOnlyMemoryStartBlock(start);
      port.setReadOnlyMemorySize(size);
    }
  } else if (name == "device-configuration") {
    bool reverse = parseBooleanAttribute(attributes, "reverseTagDataDirection");
    toolbox::OString reportMode = parseStringAttribute(attributes, "asyncTagReportMode");
    port.setReverseTagDataDirection(reverse);
    port.setAsynchTagReportMode(reportMode);
  } else if (name == "write-options") {
    uint32_t retries = parseUnsignedIntAttribute(attributes, "write-retries");
    ByteList_t key = parseByteListAttribute(attributes, "transactionKey", true);
    toolbox::OString keyType = parseStringAttribute(attributes, "keyType");
    bool keyForRead = parseBooleanAttribute(attributes, "keyForRead");
    bool keyForWrite = parseBooleanAttribute(attributes, "keyForWrite");
    uint32_t maxBlockSize = parseUnsignedIntAttribute(attributes, "maxblockSize");
    bool split = parseBooleanAttribute(attributes, "splitInBlocks");
    bool mute = parseBooleanAttribute(attributes, "muteMiddleBlock");
    bool noLeds = parseBooleanAttribute(attributes, "noLedsMiddleBlock");
    bool skipReadCheck = parseBooleanAttribute(attributes, "skipReadCheck");
    port.setNumberOfWriteRetries(retries);
    port.setTransactionKey(key);
    Wipe(key);
    port.setTransactionKeyType(keyType);
    port.setUseTransactionKeyForRead(keyForRead);
    port.setUseTransactionKeyForWrite(keyForWrite);
    port.setWriteMaxBlockSize(maxBlockSize);
    port.setWriteSplitInBlocks(split);
    port.setWriteMuteMiddleBlocks(mute);
    port.setWriteNoLedsMiddleBlocks(noLeds);
    port.setSkipReadCheck(skipReadCheck);
  } else if (name == "power") {
    bool stayOn = parseBooleanAttribute(attributes, "stayOnUnplugged");
    bool autoPowerOff = parseBooleanAttribute(attributes, "autoPowerOff");
    uint32_t delay = parseUnsignedIntAttribute(attributes, "autoPowerOffDelay");
    bool noBluetooth = parseBooleanAttribute(attributes, "disableBluetooth");
    uint32_t low = parseUnsignedIntAttribute(attributes, "lowPowerLevel");
    uint32_t high = parseUnsignedIntAttribute(attributes, "highPowerLevel");
    uint32_t population = parseUnsignedIntAttribute(attributes, "tagPopulation");
    port.setStayOnWhenUnplugged(stayOn);
    port.setAutoPowerOff(autoPowerOff);
    port.setAutoPowerOffDelay(delay);
    port.setIsBluetoothDisabled(noBluetooth);
    port.setLowPowerLevel(low);
    port.setHighPowerLevel(high);
    port.setTagPopulation(population);
  } else if (name == "device-ui") {
    bool mute = parseBooleanAttribute(attributes, "mute");
    bool leds = parseBooleanAttribute(attributes, "dislayLeds");
    uint32_t longPress = parseUnsignedIntAttribute(attributes, "longPressTime");
    port.setIsMute(mute);
    port.setDisplayLeds(leds);
    port.setLongPressTime(longPress);
  } else if (name == "auto-read") {
    toolbox::OString mode = parseStringAttribute(attributes, "readMode");
    uint32_t interval = parseUnsignedIntAttribute(attributes, "readInterval");
    uint32_t burst = parseUnsignedIntAttribute(attributes, "burstTimeout");
    uint32_t pause = parseUnsignedIntAttribute(attributes, "autoReadPauseDelay");
    port.setReadMode(mode);
    port.setReadInterval(interval);
    port.setBurstTimeout(burst);
    port.setAutoReadPauseDelay(pause);
  }
}

void ConfigurationParser::parseAT9000Settings(const toolbox::OString& name, const xercesc::Attributes& attributes,
                                              AT9000Port& port) {
  for (const PluginElement& e : kPluginElements) {
    if (name == e.name) {
      setPluginSettings(e.settings(port), attributes);
      return;
    }
  }

  if (name == "barcodes-handling") {
    bool enable = parseBooleanAttribute(attributes, "enable");
    port.setActivateBarcodes(enable);
    port.setIsLSR(true);
  } else if (name == "codeline") {
    bool enable = parseBooleanAttribute(attributes, "enable");
    bool useCheckSum = parseBooleanAttribute(attributes, "useCheckSum");
    port.setActivateCodeLine(enable);
    port.setIsOCR(true);
    port.setUseCehckSumForCodeLine(useCheckSum);
  } else if (name == "swipe") {
    bool enable = parseBooleanAttribute(attributes, "enable");
    std::string prefix, suffix, separator1, separator2;
    RawAttribute(attributes, "prefix", &prefix);
    RawAttribute(attributes, "suffix", &suffix);
    RawAttribute(attributes, "trackSeparator1", &separator1);
    RawAttribute(attributes, "trackSeparator2", &separator2);
    checkByteList("prefix", prefix);
    checkByteList("suffix", suffix);
    checkByteList("trackSeparator1", separator1);
    checkByteList("trackSeparator2", separator2);
    port.setEnableSwipe(enable);
    port.setIsMSR(true);
    if (!prefix.empty()) port.setSwipePrefixValue(ToByteList(prefix));
    if (!suffix.empty()) port.setSwipeSuffixValue(ToByteList(suffix));
    if (!separator1.empty()) port.setSwipeTrackSeparator1(ToByteList(separator1));
    if (!separator2.empty()) port.setSwipeTrackSeparator2(ToByteList(separator2));
  } else if (name == "hardware") {
    bool reboot = parseBooleanAttribute(attributes, "rebootOnConnFailure");
    bool autoDetect = parseBooleanAttribute(attributes, "autoDetectUSB");
    toolbox::OString deviceType = parseStringAttribute(attributes, "deviceType");
    toolbox::OString connection = parseStringAttribute(attributes, "connection");
    uint32_t attempts = parseUnsignedIntAttribute(attributes, "rebootAttemps");
    uint32_t rebootWait = parseUnsignedIntAttribute(attributes, "rebootWaitTO");
    uint32_t recoverWait = parseUnsignedIntAttribute(attributes, "recoverWaitTO");
    port.setSwipeHardwareRebootOnConnectionFailure(reboot);
    port.setSwipeHardwareAutoDetectUSB(autoDetect);
    port.setSwipeHardwareDeviceType(deviceType);
    port.setSwipeHardwareConnectionType(connection);
    port.setSwipeHardwareRebootAttemps(attempts);
    port.setSwipeHardwareRebootWaitTimeout(rebootWait);
    port.setSwipeHardwareRecoverWaitTimeout(recoverWait);
  } else if (name == "connection") {
    uint32_t baudRate = parseUnsignedIntAttribute(attributes, "baudRate");
    uint32_t byteSize = parseUnsignedIntAttribute(attributes, "byteSize");
    uint32_t portNumber = parseUnsignedIntAttribute(attributes, "portNumber");
    toolbox::OString parity = parseStringAttribute(attributes, "parity");
    toolbox::OString stopBits = parseStringAttribute(attributes, "stopBits");
    port.setSwipeConnectionBaudRate(baudRate);
    port.setSwipeConnectionByteSize(byteSize);
    port.setSwipeConnectionPortNumber(portNumber);
    port.setSwipeConnectionParity(parity);
    port.setSwipeConnectionStopBits(stopBits);
  } else if (name == "at9000protocol") {
    bool autoSend = parseBooleanAttribute(attributes, "autoSendEnableDevice");
    toolbox::OString protocolName = parseStringAttribute(attributes, "protocolName");
    bool useBCC = parseBooleanAttribute(attributes, "useBCC");
    uint32_t commandTimeout = parseUnsignedIntAttribute(attributes, "commandTO");
    port.setSwipeProtocolAutoSendEnableDevice(autoSend);
    port.setSwipeProtocolName(protocolName);
    port.setSwipeProtocolUseCC(useBCC);
    port.setSwipeProtocolCommandTimeout(commandTimeout);
  } else if (name == "logging-options") {
    bool enable = parseBooleanAttribute(attributes, "enable");
    uint32_t logLevel = parseUnsignedIntAttribute(attributes, "logLevel");
    port.setEnableLogging(enable);
    port.setLogLevel(logLevel);
  }
}

void ConfigurationParser::setPluginSettings(AT9000Port::AT9000PluginSettings& settings,
                                            const xercesc::Attributes& attributes) {
  bool enable = parseBooleanAttribute(attributes, "enable");
  toolbox::OString pluginName = parseStringAttribute(attributes, "pluginName");
  std::string prefix, suffix;
  RawAttribute(attributes, "prefix", &prefix);
  RawAttribute(attributes, "suffix", &suffix);
  checkByteList("prefix", prefix);
  checkByteList("suffix", suffix);
  settings.setIsEnabled(enable);
  settings.setPlugInName(pluginName);
  if (!prefix.empty()) settings.setPrefixValue(ToByteList(prefix));
  if (!suffix.empty()) settings.setSuffixValue(ToByteList(suffix));
}

}  // namespace TVK
