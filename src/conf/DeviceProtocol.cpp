#include "TVK/DeviceProtocol.h"

#include <algorithm>
#include <cstdint>
#include <sstream>

#include "TVK/Log.h"

namespace TVK {

namespace {

const char* yesNo(bool flag) { return flag ? "Yes" : "No"; }
const char* enabledDisabled(bool flag) { return flag ? "Enabled" : "Disabled"; }

struct ChecksumName {
  SerialProtocol::ChecksumType_t type;
  const char* text;
};

// Both lookups scan this table, so a type without a row here is rejected when parsed and shown as
// BAD VALUE when printed. The combined names have one fixed order: "LRC+DRC" is found, "DRC+LRC"
// is not.
const ChecksumName kChecksumNames[] = {
    {SerialProtocol::Checksum::kChecksumLRC, "LRC"},
    {SerialProtocol::Checksum::kChecksumDRC, "DRC"},
    {SerialProtocol::Checksum::kChecksumCRC16, "CRC16"},
    {SerialProtocol::Checksum::kChecksumLRC_DRC, "LRC+DRC"},
    {SerialProtocol::Checksum::kChecksumLRC_CRC16, "LRC+CRC16"},
    {SerialProtocol::Checksum::kChecksumDRC_CRC16, "DRC+CRC16"},
    {SerialProtocol::Checksum::kChecksumXMODEM_CRC16, "XMODEM-CRC16"},
};

}  // namespace

// Separates the bytes with commas and adds none at the end: 0x02, 0x1F gives "02,1F". An empty
// vector writes nothing. Digits go out as characters, so the stream's number base and fill are
// neither used nor changed.
std::ostream& PrintHexBytes(std::ostream& os, const std::vector<unsigned char>& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) os << ',';
    // For 0x1F the shift gives 1 and the mask gives 15, which pick '1' and 'F'. The bytes are
    // unsigned, so neither index can be negative.
    os << kDigits[bytes[i] >> 4] << kDigits[bytes[i] & 0x0F];
  }
  return os;
}

// ---------------------------------------------------------------------------

DeviceProtocol::~DeviceProtocol() {}

// ---------------------------------------------------------------------------

SerialProtocol::ControlByte::ControlByte(const toolbox::OString& name)
    : _enabled(false), _value(0x00), _name(name) {}

// Any byte counts as set, 0x00 included, so only _enabled tells a configured 0x00 from the initial
// one.
void SerialProtocol::ControlByte::setValue(unsigned char value) {
  _value = value;
  _enabled = true;
}

SerialProtocol::ControlByteList::ControlByteList(const toolbox::OString& name)
    : _enabled(false), _name(name) {}

void SerialProtocol::ControlByteList::setValue(const ByteList& value) {
  if (!value.empty()) {
    _enabled = true;
  } else {
    // Logged before the assignment below, so the message shows the name with the list held until
    // now.
    TVK_WARNING("Assigned empty list to " << *this);
  }
  _value = value;
}

SerialProtocol::DleControlByte::DleControlByte() : ControlByte("DLE") {}

SerialProtocol::SeqControlByte::SeqControlByte() : ControlByte("SEQ"), _modulo(0), _synchReceive(true) {}

// ACK and NAK are separate control bytes, each with its own enabled state, while the timeout,
// retry count and wait are shared by the pair.
SerialProtocol::AckNakControlBytes::AckNakControlBytes()
    : _timeout(0), _maxRetries(0), _ack("ACK"), _nak("NAK"), _ackWaitBeforeNextSend(0) {}

// _activation is kept apart from the enabled state inherited from ControlByte; setting the byte
// value does not change it.
SerialProtocol::DigitalFilterByte::DigitalFilterByte()
    : ControlByte("DigitalFilter"),
      _activation(false),
      _detectChange(false),
      _dataLength(0),
      _stability(1) {}

SerialProtocol::ControlFlag::ControlFlag(const toolbox::OString& name) : _enabled(false), _name(name) {}

SerialProtocol::ControlFlag::~ControlFlag() {}

SerialProtocol::ControlFlagEMBH::ControlFlagEMBH(const toolbox::OString& name)
    : ControlFlag(name), _synchMode(false) {}

SerialProtocol::Checksum::Checksum()
    : _enabled(false),
      _lrcSkipStx(false),
      _lrcSkipDle(false),
      _drcSkipStx(false),
      _drcSkipDle(false),
      _crc16SkipDle(false),
      _type(kChecksumInvalid) {}

// Replaces the type and all skip flags in one call, so nothing from an earlier setup remains. The
// type is stored unchecked; a result of StringToChecksumType needs comparing with kChecksumInvalid
// beforehand.
void SerialProtocol::Checksum::init(ChecksumType_t type, bool lrcSkipStx, bool lrcSkipDle,
                                    bool drcSkipStx, bool drcSkipDle, bool crc16SkipDle) {
  _type = type;
  _lrcSkipStx = lrcSkipStx;
  _lrcSkipDle = lrcSkipDle;
  _drcSkipStx = drcSkipStx;
  _drcSkipDle = drcSkipDle;
  _crc16SkipDle = crc16SkipDle;
  _enabled = true;
}

SerialProtocol::ChecksumType_t SerialProtocol::Checksum::StringToChecksumType(const toolbox::OString& text) {
  for (const ChecksumName& entry : kChecksumNames) {
    if (text == entry.text) return entry.type;
  }
  // Unknown text is reported through the return value, not by an exception or a log entry.
  return kChecksumInvalid;
}

// Returns the same text that StringToChecksumType accepts, so listed types survive a round trip.
toolbox::OString SerialProtocol::Checksum::ChecksumTypeToString(ChecksumType_t type) {
  for (const ChecksumName& entry : kChecksumNames) {
    if (type == entry.type) return entry.text;
  }
  // The number is kept in the text so that an unlisted value can still be identified in the log.
  std::ostringstream os;
  os << "BAD VALUE " << static_cast<int>(type);
  return os.str();
}

// ---------------------------------------------------------------------------

SerialProtocol::SerialProtocol()
    : _statusChangeThreshold(0),
      _memoryZoneOriented(false),
      _objectIDOriented(false),
      _singleGenericWriteSupported(false),
      _maxBlockSize(0),
      _stx("STX"),
      _etx("ETX"),
      _inStx("InSTX"),
      _inEtx("InETX"),
      _etb("ETB"),
      _som("SOM"),
      _eom("EOM"),
      _can("CAN"),
      _enq("ENQ"),
      _sod("SOD"),
      _eod("EOD"),
      _receivedTimeout(0),
      _addedDataPrefix("Added-Data-Prefix"),
      _addedDataSuffix("Added-Data-Suffix"),
      _sharingSerialPort(false),
      _sharingWaitForReply(false),
      _embh("EMBH"),
      _middleFlag("Middle-Flag"),
      _outgoingBlockHeader("Outgoing-Block-Header"),
      _incomingBlockHeader("Incoming-Block-Header"),
      _outgoingEndBlockTrailer("Outgoing-End-Block-Trailer"),
      _outgoingMiddleBlockTrailer("Outgoing-Middle-Block-Trailer"),
      _incomingBlockTrailer("Incoming-Block-Trailer"),
      _delayCancelPrintOnPowerOff(false) {}

SerialProtocol::~SerialProtocol() {}

// The overload for each field is picked at compile time from its declared type. A new derived
// setting needs its own operator<< or only its base part is logged.
void SerialProtocol::printSettings() const {
  TVK_INFO("Serial Protocol:");
  TVK_INFO("\t- " << _stx);
  TVK_INFO("\t- " << _etx);
  TVK_INFO("\t- " << _inStx);
  TVK_INFO("\t- " << _inEtx);
  TVK_INFO("\t- " << _etb);
  TVK_INFO("\t- " << _som);
  TVK_INFO("\t- " << _eom);
  TVK_INFO("\t- " << _can);
  TVK_INFO("\t- " << _enq);
  TVK_INFO("\t- " << _sod);
  TVK_INFO("\t- " << _eod);
  TVK_INFO("\t- " << _dle);
  TVK_INFO("\t- " << _ackNak);
  TVK_INFO("\t- " << _seqNumber);
  TVK_INFO("\t- " << _addedDataPrefix);
  TVK_INFO("\t- " << _addedDataSuffix);
  TVK_INFO("\t- " << _digitalFilter);
  TVK_INFO("\t- Device is sharing serial port = " << yesNo(_sharingSerialPort));
  TVK_INFO("\t- Device sharing is waiting for reply = " << yesNo(_sharingWaitForReply));
  TVK_INFO("\t- ObjectID Oriented Write Header= " << _objectIDOrientedWriteHeader);
  TVK_INFO("\t- ObjectID Oriented Write Suffix= " << _objectIDOrientedWriteSuffix);
  TVK_INFO("\t- ObjectID Oriented Write Separator= " << _objectIDOrientedWriteSeparator);
  TVK_INFO("\t- Memory zone oriented write= " << yesNo(_memoryZoneOriented));
  TVK_INFO("\t- ObjectID oriented write= " << yesNo(_objectIDOriented));
  TVK_INFO("\t- Single generic write supported= " << yesNo(_singleGenericWriteSupported));
  TVK_INFO("\t- " << _embh);
  TVK_INFO("\t- " << _outgoingBlockHeader);
  TVK_INFO("\t- " << _incomingBlockHeader);
  TVK_INFO("\t- " << _outgoingEndBlockTrailer);
  TVK_INFO("\t- " << _outgoingMiddleBlockTrailer);
  TVK_INFO("\t- " << _incomingBlockTrailer);
  TVK_INFO("\t- " << _middleFlag);
  TVK_INFO("\t- Max block size = " << _maxBlockSize);
  TVK_INFO("\t- Status change threshold = " << _statusChangeThreshold);
  TVK_INFO("\t- Received timeout = " << _receivedTimeout << "ms");
  TVK_INFO("\t- " << _checksum);
  TVK_INFO("\t- Delays the print cancellation on power off = " << yesNo(_delayCancelPrintOnPowerOff));
}

// ---------------------------------------------------------------------------

std::ostream& operator<<(std::ostream& os, const SerialProtocol::ControlByte& b) {
  os << b.getName() << "=";
  if (!b.isEnabled()) return os << "N/A";
  // Wrapping the byte in a one-element list reuses the hex format: 0x02 named STX prints as
  // "STX=02".
  return PrintHexBytes(os, SerialProtocol::ByteList(1, b.getValue()));
}

std::ostream& operator<<(std::ostream& os, const SerialProtocol::ControlByteList& b) {
  os << b.getName() << "=";
  if (!b.isEnabled()) return os << "N/A";
  return PrintHexBytes(os, b.getValue());
}

std::ostream& operator<<(std::ostream& os, const SerialProtocol::SeqControlByte& b) {
  // The cast selects the ControlByte overload for the name and value; without it this function
  // would call itself endlessly.
  os << static_cast<const SerialProtocol::ControlByte&>(b);
  if (b.isEnabled()) {
    // The cast makes the modulo print as a number even if its type is a character type. Value 0x30
    // with modulo 10 gives "SEQ=30 % 10 & synch receive= Yes".
    os << " % " << static_cast<unsigned>(b.getModulo()) << " & synch receive= " << yesNo(b.getSynchReceive());
  }
  return os;
}

std::ostream& operator<<(std::ostream& os, const SerialProtocol::AckNakControlBytes& b) {
  os << b.getACK() << " & " << b.getNAK();
  // One enabled byte is enough to show the shared timing values. With both off the line ends as
  // "ACK=N/A & NAK=N/A".
  if (b.getACK().isEnabled() || b.getNAK().isEnabled()) {
    os << " & timeout=" << b.getTimeout() << " & max-retries=" << b.getMaxRetries()
       << " & wait before ack =" << b.getAckWaitBeforeNextSend() << "ms";
  }
  return os;
}

// Appends the escape list only when the byte itself is set: 0x10 with the list 02, 03 prints
// "DLE=10 & Escape-list=02,03".
std::ostream& operator<<(std::ostream& os, const SerialProtocol::DleControlByte& b) {
  os << static_cast<const SerialProtocol::ControlByte&>(b);
  if (b.isEnabled()) {
    os << " & Escape-list=";
    PrintHexBytes(os, b.getEscapeList());
  }
  return os;
}

std::ostream& operator<<(std::ostream& os, const SerialProtocol::DigitalFilterByte& b) {
  os << static_cast<const SerialProtocol::ControlByte&>(b);
  // The details depend on the activation flag and not on the enabled state of the base byte, so
  // they can follow "DigitalFilter=N/A".
  if (b.getActivation()) {
    os << " & Detect only changes = " << yesNo(b.getDetectChange()) << " & Data length = " << b.getDataLength()
       << " & Stability = " << b.getStability() << " & Prefix = ";
    PrintHexBytes(os, b.getPrefix());
    os << " & Suffix = ";
    PrintHexBytes(os, b.getSuffix());
  }
  return os;
}

std::ostream& operator<<(std::ostream& os, const SerialProtocol::Checksum& c) {
  os << "Checksum=";
  if (!c.isEnabled()) return os << "N/A";
  // The skip flags are listed whatever the type is, so a plain CRC16 line shows the LRC and DRC
  // answers as well.
  return os << SerialProtocol::Checksum::ChecksumTypeToString(c.getType())
            << " (LRC skips STX?=" << yesNo(c.doesLrcSkipStx()) << "/LRC skips DLE?=" << yesNo(c.doesLrcSkipDle())
            << "/DRC skips STX?=" << yesNo(c.doesDrcSkipStx()) << "/DRC skips DLE?=" << yesNo(c.doesDrcSkipDle())
            << "/CRC16 skips DLE?=" << yesNo(c.doesCrc16SkipDle()) << ")";
}

std::ostream& operator<<(std::ostream& os, const SerialProtocol::ControlFlag& f) {
  return os << f.getName() << "=" << enabledDisabled(f.isEnabled());
}

// The synchronization mode is printed even when the flag itself is disabled.
std::ostream& operator<<(std::ostream& os, const SerialProtocol::ControlFlagEMBH& f) {
  return os << static_cast<const SerialProtocol::ControlFlag&>(f) << " synchronization = "
            << enabledDisabled(f.getSynchMode());
}

int64_t SerialProtocol::dataRoomPerBlock() const {
  if (_maxBlockSize == 0) return INT64_MAX;
  // A control sequence counts with at most its first 16 bytes, as the link
  // engine copies it.
  auto len = [](const ControlByteList& l) -> int64_t {
    return l.isEnabled() ? static_cast<int64_t>(std::min<size_t>(l.getValue().size(), 16)) : 0;
  };
  // Wedged devices frame their blocks with SOD and EOD instead.
  const ControlByteList& stx = _sod.isEnabled() ? _sod : _stx;
  const ControlByteList& etx = _eod.isEnabled() ? _eod : _etx;
  const int type = _checksum.getType();
  int64_t limit = static_cast<int64_t>(_maxBlockSize);
  limit -= (type == 0 || type == 3 || type == 4) ? 1 : 0;
  limit -= (type == 1 || type == 3 || type == 5) ? 1 : 0;
  limit -= _embh.isEnabled() ? 2 : 0;
  limit -= _middleFlag.isEnabled() ? 1 : 0;
  limit -= (type == 2 || type == 4 || type == 5 || type == 6) ? 2 : 0;
  if (etx.isEnabled()) {
    limit -= len(etx);
  } else if (_etb.isEnabled()) {
    limit -= 1;
  }
  limit -= 1 + std::max(len(_outgoingEndBlockTrailer), len(_outgoingMiddleBlockTrailer));
  const int64_t head = len(stx) + (_seqNumber.isEnabled() ? 1 : 0) + len(_outgoingBlockHeader);
  return limit - head;
}

}  // namespace TVK
