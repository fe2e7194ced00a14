/*
 * Turns replies into wire bytes and received bytes back into reply objects. marshal() writes the
 * common header itself and leaves the body to the virtual marshalData; unmarshal() reads the same
 * header, picks the subclass through Create and hands it the rest of the reader. Both directions
 * of a body must keep the same field order and types, since no field names are passed to the
 * marshaller. Read errors stay on the shared Unmarshaller, which unmarshal() checks after the
 * header and again after the body.
 */
#include "Replies.h"

#include <sstream>

#include "TVK/Device.h"
#include "TVK/DeviceListenerInterface.h"
#include "TVK/Log.h"

namespace TVK {

Reply::Reply(int code) : _code(code), _version(kServerMessageVersion), _errorCode(0), _errorText("OK") {}

Reply::Reply(int code, int errorCode, const toolbox::OString& errorText)
    : _code(code), _version(kServerMessageVersion), _errorCode(errorCode), _errorText(errorText) {}

Reply::~Reply() {}

// Replaces code and text together. Success is decided by the code alone: 0 counts as OK whatever
// the text says.
void Reply::setError(int code, const toolbox::OString& text) {
  _errorCode = code;
  _errorText = text;
}

void Reply::marshalData(toolbox::Marshaller&) const {
  TVK_DEBUG("No data to be marshalled for reply " << getName());
}

// Subclasses that add no fields, and plain replies for codes outside the table, keep this version,
// so bytes after the header are left unread and do not make decoding fail.
void Reply::unmarshalData(toolbox::Unmarshaller&) {}

// Prints the error code but not the error text; the text has to be fetched with getErrorText().
void Reply::print(std::ostream& os) const {
  os << "reply:" << getName() << ", version:" << static_cast<int>(_version);
  if (_errorCode == 0)
    os << ", ack:OK";
  else
    os << ", ack:KO, error:" << _errorCode;
}

std::string Reply::toString() const {
  std::ostringstream os;
  print(os);
  return os.str();
}

std::ostream& operator<<(std::ostream& os, const Reply& r) {
  r.print(os);
  return os;
}

SmartBuffer Reply::marshal(std::string* dump) const {
  TVK_DEBUG("Marshalling reply: " << "[" << *this << "]");
  toolbox::Marshaller m(2048, 2048);
  // These four fields must stay in the order and types that unmarshal() reads. Code and version
  // are narrowed to one char each, while the error code keeps its full int.
  m << static_cast<char>(_code) << static_cast<char>(_version) << _errorCode << _errorText.c_str();
  marshalData(m);
  SmartBuffer out;
  // The marshaller is local, so its bytes are copied out before it is destroyed; the dump is made
  // from the same bytes.
  out.copy(m.data(), m.size());
  if (dump != nullptr) *dump = EscapedForm(m.data(), m.size());
  return out;
}

std::string Reply::escapedForm() const {
  std::string dump;
  marshal(&dump);
  return dump;
}

std::unique_ptr<Reply> Reply::Create(int code) {
  switch (code) {
    case kR_GetDeviceList: return std::unique_ptr<Reply>(new GetDeviceListReply());
    case kR_GetDeviceInfo: return std::unique_ptr<Reply>(new GetDeviceInfoReply());
    case kR_GetLogFileData: return std::unique_ptr<Reply>(new GetLogFileDataReply());
    case kR_GetConfigFileData: return std::unique_ptr<Reply>(new GetConfigFileDataReply());
    case kR_OpenDevice: return std::unique_ptr<Reply>(new OpenDeviceReply());
    case kR_CloseDevice: return std::unique_ptr<Reply>(new CloseDeviceReply());
    case kR_LockDevice: return std::unique_ptr<Reply>(new LockDeviceReply());
    case kR_UnlockDevice: return std::unique_ptr<Reply>(new UnlockDeviceReply());
    case kR_WriteDevice: return std::unique_ptr<Reply>(new WriteDataReply());
    case kR_FlushDevice: return std::unique_ptr<Reply>(new FlushDeviceReply());
    case kR_GetWorkstationID: return std::unique_ptr<Reply>(new GetWorkstationIDReply());
    case kR_GetLogFileLocation: return std::unique_ptr<Reply>(new GetLogFileLocationReply());
    case kR_GetPRTDetails: return std::unique_ptr<Reply>(new GetPRTDetailsReply());
    default: return std::unique_ptr<Reply>(new Reply(code));
  }
}

std::unique_ptr<Reply> Reply::unmarshal(const char* data, unsigned length) {
  toolbox::Unmarshaller u(data, length, false);
  char code = 0;
  char version = 0;
  int errorCode = 0;
  toolbox::OString errorText;
  u >> code >> version >> errorCode >> errorText;
  // Checked before Create, because after a failed header read the code and version may be just the
  // zeros set above.
  if (u.failed()) return nullptr;
  // Going through signed char gives the same code whether plain char is signed or not: byte 0xFF
  // becomes -1 everywhere.
  std::unique_ptr<Reply> reply = Create(static_cast<signed char>(code));
  // The sender's version replaces the one set by the constructor, so getVersion() on a decoded
  // reply tells what the peer sent.
  reply->_version = static_cast<signed char>(version);
  reply->setError(errorCode, errorText);
  reply->unmarshalData(u);
  if (u.failed()) return nullptr;
  return reply;
}

void GetDeviceListReply::marshalData(toolbox::Marshaller& m) const {
  m << static_cast<unsigned int>(_devices.size());
  for (const DeviceListEntry& d : _devices) m << d.type.c_str() << d.index;
}

void GetDeviceListReply::unmarshalData(toolbox::Unmarshaller& u) {
  unsigned int count = 0;
  u >> count;
  // Each entry holds at least a text length and an int: a count the rest of
  // the message cannot hold is refused before anything is reserved.
  if (u.good() && count > u.remaining() / 8) u.setFailed();
  // Entries are collected in a local list. With 20 bytes left after the count, 20 / 8 = 2, so a
  // count of 3 has already failed and the loop does not run.
  std::vector<DeviceListEntry> devices;
  for (unsigned int i = 0; i < count && u.good(); ++i) {
    DeviceListEntry e{toolbox::OString(), 0};
    u >> e.type >> e.index;
    if (u.good()) devices.push_back(e);
  }
  // The swap happens only after every entry was read, so a failure midway leaves the previous list
  // unchanged.
  if (u.good()) _devices.swap(devices);
}

// Must mirror marshal() field by field: two text fields swapped on one side would still decode,
// but into the wrong members. The members are overwritten in place, so a failure can leave the
// record partly filled.
void DeviceInfo::unmarshal(toolbox::Unmarshaller& u) {
  u >> type >> index >> brand >> model >> mode >> firmwareVersion >> firmwareReleaseDate >> capability >>
      bidirectional >> aeaCommandPrefix >> aeaReplyPrefix >> associatedDevices >> baudrate >> inputEventPrefix >>
      rfidObjectWriteHeader >> rfidObjectWriteSuffix >> rfidObjectWriteSeparator >> rfidMemoryZoneOriented >>
      rfidObjectIDOriented >> rfidSingleGenericWriteSupported >> overrideDTO >> dtoValue >> overrideRTO >>
      rtoValue >> initDelay;
}

void DeviceInfo::marshal(toolbox::Marshaller& m) const {
  m << type.c_str() << index << brand.c_str() << model.c_str() << mode.c_str() << firmwareVersion.c_str()
    << firmwareReleaseDate.c_str() << capability.c_str() << bidirectional << aeaCommandPrefix.c_str()
    << aeaReplyPrefix.c_str() << associatedDevices.c_str() << baudrate << inputEventPrefix.c_str()
    << rfidObjectWriteHeader.c_str() << rfidObjectWriteSuffix.c_str() << rfidObjectWriteSeparator.c_str()
    << rfidMemoryZoneOriented << rfidObjectIDOriented << rfidSingleGenericWriteSupported << overrideDTO
    << dtoValue << overrideRTO << rtoValue << initDelay;
}

// Writes from the configured record, not from _info. A decoded reply has no _device, so encoding
// it again yields the header alone.
void GetDeviceInfoReply::marshalData(toolbox::Marshaller& m) const {
  if (_device != nullptr) m << *_device;
}

void GetDeviceInfoReply::unmarshalData(toolbox::Unmarshaller& u) {
  // An unknown device is answered with the header alone.
  if (u.remaining() == 0) return;
  // Decoded into a temporary so that _info and _hasInfo change together, and only when all fields
  // were read.
  DeviceInfo info;
  info.unmarshal(u);
  if (u.failed()) return;
  _info = info;
  _hasInfo = true;
}

void FileDataReply::marshalData(toolbox::Marshaller& m) const { m << _data; }

void FileDataReply::unmarshalData(toolbox::Unmarshaller& u) { ReadBufferOrEmpty(u, _data); }

OpenDeviceReply::OpenDeviceReply()
    : Reply(kR_OpenDevice), _status(static_cast<char>(DeviceListenerInterface::DISCONNECTED)) {}

// One raw char; getPhysicalStatus() reads it back as signed, so a status of -1 survives the trip.
void OpenDeviceReply::marshalData(toolbox::Marshaller& m) const { m << _status; }

void OpenDeviceReply::unmarshalData(toolbox::Unmarshaller& u) { u >> _status; }

// Also one raw char, but getMask() reads it as unsigned: 0xFF comes back as 255, not -1.
void FlushDeviceReply::marshalData(toolbox::Marshaller& m) const { m << _mask; }

void FlushDeviceReply::unmarshalData(toolbox::Unmarshaller& u) { u >> _mask; }

// The text is passed as a C string, so it ends at the first zero byte.
void TextReply::marshalData(toolbox::Marshaller& m) const { m << _text.c_str(); }

void TextReply::unmarshalData(toolbox::Unmarshaller& u) { u >> _text; }

void GetPRTDetailsReply::marshalData(toolbox::Marshaller& m) const {
  m << _printFromClient << _printerName.c_str() << _fontName.c_str() << _fontSize;
}

void GetPRTDetailsReply::unmarshalData(toolbox::Unmarshaller& u) {
  u >> _printFromClient >> _printerName >> _fontName >> _fontSize;
}

}  // namespace TVK
