// The serial protocol elements of the configuration file.
#include "ConfigurationParser.h"

#include "TVK/Configuration.h"
#include "TVK/DeviceProtocol.h"
#include "TVK/Log.h"
#include "TVK/PhysicalPort.h"

namespace TVK {

namespace {

// These are plain function pointers, which the captureless lambdas in the tables convert to.
// ListOf and ByteOf return references so that a setValue call changes the protocol's own element;
// a lambda without its trailing return type would return by value and no longer convert.
typedef SerialProtocol::ControlByteList& (*ListOf)(SerialProtocol&);
typedef SerialProtocol::ControlByte& (*ByteOf)(SerialProtocol&);
typedef void (*TextSetter)(SerialProtocol&, const toolbox::OString&);

// Elements with the attributes enable and value, by the kind of their value.
struct ListElement {
  // Compared with the element name as written, so the mix of underscores and hyphens in the rows
  // matters.
  const char* name;
  ListOf list;
};
// A row is all that a new element of this kind needs, because the loop in parseDeviceProtocol does
// the enable test and the value parsing. Row order has no effect, as no name occurs twice.
const ListElement kListElements[] = {
    {"stx", [](SerialProtocol& p) -> SerialProtocol::ControlByteList& { return p.getSTX(); }},
    {"etx", [](SerialProtocol& p) -> SerialProtocol::ControlByteList& { return p.getETX(); }},
    {"stx_in", [](SerialProtocol& p) -> SerialProtocol::ControlByteList& { return p.getInSTX(); }},
    {"etx_in", [](SerialProtocol& p) -> SerialProtocol::ControlByteList& { return p.getInETX(); }},
    {"sod", [](SerialProtocol& p) -> SerialProtocol::ControlByteList& { return p.getSOD(); }},
    {"eod", [](SerialProtocol& p) -> SerialProtocol::ControlByteList& { return p.getEOD(); }},
    {"outgoing-block-header",
     [](SerialProtocol& p) -> SerialProtocol::ControlByteList& { return p.getOutgoingBlockHeader(); }},
    {"incoming-block-header",
     [](SerialProtocol& p) -> SerialProtocol::ControlByteList& { return p.getIncomingBlockHeader(); }},
    {"outgoing-end-block-trailer",
     [](SerialProtocol& p) -> SerialProtocol::ControlByteList& { return p.getOutgoingEndBlockTrailer(); }},
    {"outgoing-middle-block-trailer",
     [](SerialProtocol& p) -> SerialProtocol::ControlByteList& { return p.getOutgoingMiddleBlockTrailer(); }},
    {"incoming-block-trailer",
     [](SerialProtocol& p) -> SerialProtocol::ControlByteList& { return p.getIncomingBlockTrailer(); }},
    {"add-incoming-data-prefix",
     [](SerialProtocol& p) -> SerialProtocol::ControlByteList& { return p.getAddedDataPrefix(); }},
    {"add-incoming-data-suffix",
     [](SerialProtocol& p) -> SerialProtocol::ControlByteList& { return p.getAddedDataSuffix(); }},
};

// SOM and EOM are lists on the wire but one hex byte in the file.
const ListElement kOneByteListElements[] = {
    {"som", [](SerialProtocol& p) -> SerialProtocol::ControlByteList& { return p.getSOM(); }},
    {"eom", [](SerialProtocol& p) -> SerialProtocol::ControlByteList& { return p.getEOM(); }},
};

struct ByteElement {
  const char* name;
  ByteOf byte;
};
// The ack and nak bytes sit inside the getAckNak() object, the same one that takes the retry count
// and timeout from the protocol element.
const ByteElement kByteElements[] = {
    {"etb", [](SerialProtocol& p) -> SerialProtocol::ControlByte& { return p.getETB(); }},
    {"enq", [](SerialProtocol& p) -> SerialProtocol::ControlByte& { return p.getENQ(); }},
    {"can", [](SerialProtocol& p) -> SerialProtocol::ControlByte& { return p.getCAN(); }},
    {"ack", [](SerialProtocol& p) -> SerialProtocol::ControlByte& { return p.getAckNak().getACK(); }},
    {"nak", [](SerialProtocol& p) -> SerialProtocol::ControlByte& { return p.getAckNak().getNAK(); }},
    {"middle-flag", [](SerialProtocol& p) -> SerialProtocol::ControlByte& { return p.getMiddleFlag(); }},
};

// Carries a setter instead of a reference, and its value is passed on as text without conversion
// to bytes. For a serial device these strings go out again through the Marshaller operator in
// Device.cpp.
struct TextElement {
  const char* name;
  TextSetter set;
};
const TextElement kTextElements[] = {
    {"rfidObjectID_WriteHeader",
     [](SerialProtocol& p, const toolbox::OString& t) { p.setObjectIDOrientedWriteHeader(t); }},
    {"rfidObjectID_WriteSuffix",
     [](SerialProtocol& p, const toolbox::OString& t) { p.setObjectIDOrientedWriteSuffix(t); }},
    {"rfidObjectID_WriteSeparator",
     [](SerialProtocol& p, const toolbox::OString& t) { p.setObjectIDOrientedWriteSeparator(t); }},
};

}  // namespace

void ConfigurationParser::parseDeviceProtocol(const toolbox::OString& name, const xercesc::Attributes& attributes) {
  if (_currentDevice == nullptr) return;
  PhysicalPort* port = _currentDevice->getPhysicalPort();
  DeviceProtocol* protocol = _currentDevice->getProtocol();
  // Once per device: every element of a protocol would say the same.
  if (port == nullptr || protocol == nullptr) {
    if (!_protocolIgnored) TVK_WARNING("Ignoring protocol options for device " << _currentDevice->getName());
    _protocolIgnored = true;
    return;
  }
  SerialProtocol* serial = dynamic_cast<SerialProtocol*>(protocol);
  if (port->getType() != PhysicalPort::SERIAL_PORT || serial == nullptr) {
    if (!_protocolIgnored)
      TVK_WARNING("Ignoring protocol options for non serial device " << _currentDevice->getName());
    _protocolIgnored = true;
    return;
  }
  SerialProtocol& p = *serial;

  if (name == "protocol") {
    p.setMaxBlockSize(parseUnsignedIntAttribute(attributes, "max-block-size"));
    p.setStatusChangeThreshold(parseUnsignedIntAttribute(attributes, "status-change-threshold"));
    p.getAckNak().setMaxRetries(parseUnsignedIntAttribute(attributes, "max-num-retries"));
    p.getAckNak().setTimeout(parseUnsignedIntAttribute(attributes, "ack-nak-timeout"));
    p.setReceivedTimeout(static_cast<int64_t>(parseUnsignedLongAttribute(attributes, "receive-timeout")));
    p.getAckNak().setAckWaitBeforeNextSend(parseUnsignedIntAttribute(attributes, "ack-wait-before-next-send"));
    p.setIsMemoryZoneOriented(parseBooleanAttribute(attributes, "rfidMemZone"));
    p.setIsObjectIDOriented(parseBooleanAttribute(attributes, "rfidObjectID"));
    p.setIsSingleGenericWriteSupported(parseBooleanAttribute(attributes, "rfidSingleGenWrite"));
    p.setIsSharingSerialPort(parseBooleanAttribute(attributes, "shareSerialPort"));
    p.setSharingWaitForReply(parseBooleanAttribute(attributes, "sharingWaitForReply"));
    toolbox::OString delay = parseStringAttribute(attributes, "delayPrintCancellationOnPowerOff");
    if (delay == "yes" || delay == "true") {
      p.setDelayCancelPrintOnPowerOff(true);
    } else if (delay == "no") {
      p.setDelayCancelPrintOnPowerOff(_configuration.isDelayPrintActivated(_currentDevice->getType()));
    } else {
      p.setDelayCancelPrintOnPowerOff(false);
    }
    return;
  }

  for (const ListElement& e : kListElements) {
    if (name != e.name) continue;
    if (parseBooleanAttribute(attributes, "enable")) e.list(p).setValue(parseByteListAttribute(attributes, "value"));
    return;
  }
  for (const ListElement& e : kOneByteListElements) {
    if (name != e.name) continue;
    if (parseBooleanAttribute(attributes, "enable")) {
      e.list(p).setValue(SerialProtocol::ByteList(1, parseHexBinaryAttribute(attributes, "value")));
    }
    return;
  }
  for (const ByteElement& e : kByteElements) {
    if (name != e.name) continue;
    if (parseBooleanAttribute(attributes, "enable")) e.byte(p).setValue(parseHexBinaryAttribute(attributes, "value"));
    return;
  }
  for (const TextElement& e : kTextElements) {
    if (name != e.name) continue;
    if (parseBooleanAttribute(attributes, "enable")) e.set(p, parseStringAttribute(attributes, "value"));
    return;
  }

  if (name == "seq-number") {
    if (!parseBooleanAttribute(attributes, "enable")) return;
    p.getSeqNumber().setValue(parseHexBinaryAttribute(attributes, "offset"));
    p.getSeqNumber().setModulo(parseUnsignedByteAttribute(attributes, "modulo"));
    p.getSeqNumber().setSynchReceive(parseBooleanAttribute(attributes, "synch-receive"));
  } else if (name == "dle") {
    if (!parseBooleanAttribute(attributes, "enable")) return;
    p.getDLE().setValue(parseHexBinaryAttribute(attributes, "value"));
    p.getDLE().setEscapeList(parseByteListAttribute(attributes, "escape-list"));
  } else if (name == "checksum") {
    if (!parseBooleanAttribute(attributes, "enable")) return;
    SerialProtocol::ChecksumType_t type =
        SerialProtocol::Checksum::StringToChecksumType(parseStringAttribute(attributes, "type"));
    bool crc16SkipDle = parseBooleanAttribute(attributes, "crc16-skip-dle");
    bool drcSkipDle = parseBooleanAttribute(attributes, "drc-skip-dle");
    bool drcSkipStx = parseBooleanAttribute(attributes, "drc-skip-stx");
    bool lrcSkipDle = parseBooleanAttribute(attributes, "lrc-skip-dle");
    bool lrcSkipStx = parseBooleanAttribute(attributes, "lrc-skip-stx");
    p.getChecksum().init(type, lrcSkipStx, lrcSkipDle, drcSkipStx, drcSkipDle, crc16SkipDle);
  } else if (name == "embh") {
    p.getEMBH().setEnabled(parseBooleanAttribute(attributes, "enable"));
    p.getEMBH().setSynchMode(parseBooleanAttribute(attributes, "synchronization"));
  } else if (name == "digitalFilter") {
    SerialProtocol::DigitalFilterByte& filter = p.getDigitalFilter();
    filter.setActivation(true);
    filter.setDetectChange(parseBooleanAttribute(attributes, "notify-change-only"));
    filter.setDataLength(parseUnsignedIntAttribute(attributes, "data-length"));
    filter.setStability(parseUnsignedIntAttribute(attributes, "stability"));
    filter.setPrefix(parseByteListAttribute(attributes, "prefix"));
    filter.setSuffix(parseByteListAttribute(attributes, "suffix"));
  }
}

}  // namespace TVK
