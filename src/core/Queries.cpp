/*
 * Turns received bytes into query objects and query objects back into bytes. On the way in,
 * Query::unmarshal checks the code, has Create build the matching subclass, stores the version and
 * passes the reader on to that subclass's unmarshalData. On the way out, marshal writes the same
 * two header fields and calls marshalData. The version has to be known before the body, because a
 * write lays out its fields by it. A field added to one side must be added at the same place on
 * the other.
 */
#include "Queries.h"

#include <cstdio>
#include <limits>
#include <sstream>

#include "TVK/Log.h"

namespace TVK {

namespace {

// The smallest property pair on the wire: two empty texts, 4 length bytes each.
const size_t kMinPropertyPairBytes = 8;

const char* BoolText(bool b) { return b ? "true" : "false"; }

}  // namespace

Query::~Query() {}

// Used by the queries without a body. It consumes nothing, so bytes after the header are left
// unread and do not make the query invalid.
void Query::unmarshalData(toolbox::Unmarshaller&) {
  TVK_DEBUG("No data to unmarshall for query " << getName());
}

void Query::print(std::ostream& os) const {
  os << "query:" << getName() << ", version:" << static_cast<int>(_version);
}

void Query::marshalData(toolbox::Marshaller&) const {}

std::string Query::toString() const {
  std::ostringstream os;
  print(os);
  return os.str();
}

std::ostream& operator<<(std::ostream& os, const Query& q) {
  q.print(os);
  return os;
}

// The && matters: code has no initial value and is looked at only after PeekMessageCode has
// succeeded.
bool Query::isValid(const char* data, unsigned length) {
  int code;
  return PeekMessageCode(data, length, &code) && IsQueryCode(code);
}

// The caller owns the result. Codes outside the table still give an object, so unmarshal can use
// it without a null check.
Query* Query::Create(int code) {
  switch (code) {
    case kQ_GetDeviceList: return new GetDevicesListQuery();
    case kQ_GetDeviceInfo: return new GetDeviceInfoQuery();
    case kQ_GetLogFileData: return new GetLogFileDataQuery();
    case kQ_GetConfigFileData: return new GetConfigFileDataQuery();
    case kQ_OpenDevice: return new OpenDeviceQuery();
    case kQ_CloseDevice: return new CloseDeviceQuery();
    case kQ_LockDevice: return new LockDeviceQuery();
    case kQ_UnlockDevice: return new UnlockDeviceQuery();
    case kQ_WriteDevice: return new WriteDataQuery();
    case kQ_FlushDevice: return new FlushDeviceQuery();
    case kQ_GetWorkstationID: return new GetWorkstationIDQuery();
    case kQ_GetLogFileLocation: return new GetLogFileLocationQuery();
    case kQ_GetPRTDetails: return new GetPRTDetailsQuery();
    default: return new UnknownQuery(code);
  }
}

Query* Query::unmarshal(const char* data, unsigned length) {
  if (!isValid(data, length)) {
    TVK_ERROR(kTVKErrors_ComLayer, "Ignoring invalid query:" << EscapedForm(data, length));
    return nullptr;
  }
  toolbox::Unmarshaller u(data, length, false);
  char code = 0;
  u >> code;
  // Plain char is unsigned on some platforms. Going through signed char makes the byte 0xFF read
  // as -1 everywhere, not 255 on some.
  const int c = static_cast<signed char>(code);
  TVK_DEBUG("Unmarshalling query " << QueryName(c));
  Query* query = Create(c);
  char version = 0;
  u >> version;
  if (u.good()) {
    query->_version = static_cast<signed char>(version);
    TVK_DEBUG("Query " << query->getName() << " API version is v" << query->getVersion());
    query->unmarshalData(u);
  }
  // A field that does not fit in the message makes the whole message invalid:
  // a half-read query must never reach a session.
  if (u.failed()) {
    TVK_ERROR(kTVKErrors_ComLayer, "Ignoring invalid query:" << EscapedForm(data, length));
    delete query;
    return nullptr;
  }
  TVK_DEBUG("Query " << "[" << *query << "]" << " has been unmarshalled successfully.");
  return query;
}

SmartBuffer Query::marshal() const {
  toolbox::Marshaller m(2048, 2048);
  m << static_cast<char>(getCode()) << static_cast<char>(_version);
  marshalData(m);
  SmartBuffer out;
  out.copy(m.data(), m.size());
  return out;
}

void DeviceQuery::unmarshalData(toolbox::Unmarshaller& u) {
  int index = 0;
  u >> _deviceType >> index;
  // Both indexes are set together or not at all. A wire value of 70000 gives _deviceIndex 4464
  // (70000 - 65536) but _requestedIndex 70000, so isIndexInRange() is false and tells it apart
  // from a real 4464.
  if (u.good()) {
    _requestedIndex = index;
    _deviceIndex = static_cast<unsigned short>(index);
  }
}

void DeviceQuery::print(std::ostream& os) const {
  Query::print(os);
  os << ", type:" << _deviceType << ", index:" << _requestedIndex;
}

void DeviceQuery::marshalData(toolbox::Marshaller& m) const {
  // The index as asked: one outside 0..65535 must reach the service as it is
  // (and be answered as an unknown device), not as its low 16 bits.
  m << _deviceType << _requestedIndex;
}

void LockDeviceQuery::unmarshalData(toolbox::Unmarshaller& u) { u >> _timeout >> _preemptive; }

void LockDeviceQuery::print(std::ostream& os) const {
  Query::print(os);
  os << ", timeout:" << _timeout << "ms, preemptive:" << BoolText(_preemptive);
}

void LockDeviceQuery::marshalData(toolbox::Marshaller& m) const { m << _timeout << _preemptive; }

void FlushDeviceQuery::unmarshalData(toolbox::Unmarshaller& u) { u >> _mask; }

void FlushDeviceQuery::print(std::ostream& os) const {
  Query::print(os);
  char hex[8];
  // getMask() yields 0..255, so two digits are enough: mask 3 prints as 0x03. A sign-extended char
  // would print eight digits, more than hex can hold with its terminator.
  std::snprintf(hex, sizeof hex, "%02X", getMask());
  os << ", mask:0x" << hex;
}

void FlushDeviceQuery::marshalData(toolbox::Marshaller& m) const { m << _mask; }

void WriteDataQuery::unmarshalData(toolbox::Unmarshaller& u) {
  const int v = getVersion();
  u >> _deliveryTimeout >> _data;
  if (v == 3) {
    // Older clients of this version may stop after the data.
    if (u.remaining() > 0) u >> _jobId;
    if (u.remaining() > 0) u >> _jobName;
  } else if (v >= 4) {
    u >> _jobId >> _jobName;
  }
  // Before version 4 the response timeout is not on the wire and is derived: a delivery timeout of
  // -5000 gives 5000. marshalData skips it for those versions too, so a value set by
  // setResponseTimeout does not survive the trip.
  if (v >= 4) {
    u >> _responseTimeout;
  } else if (u.good()) {
    // The absolute value of the most negative number does not exist.
    _responseTimeout = _deliveryTimeout == std::numeric_limits<int64_t>::min()
                           ? std::numeric_limits<int64_t>::max()
                           : (_deliveryTimeout < 0 ? -_deliveryTimeout : _deliveryTimeout);
  }
  if (v >= 6) u >> _expectResponse;
  if (v >= 7) {
    // With 24 bytes left a count of 3 passes (24 / 8 = 3); with 23 left it is refused. Dividing
    // the remainder, not multiplying the count, avoids overflow for huge counts.
    unsigned int count = 0;
    u >> count;
    // A count the rest of the message cannot hold is refused at once rather
    // than looped over.
    if (u.good() && count > u.remaining() / kMinPropertyPairBytes) u.setFailed();
    for (unsigned int i = 0; i < count && u.good(); ++i) {
      std::string key;
      std::string value;
      u >> key >> value;
      if (u.good()) _properties.addProperty(key, value);
    }
  }
}

// Logs the length of the data, not its bytes, and leaves the properties out.
void WriteDataQuery::print(std::ostream& os) const {
  Query::print(os);
  os << ", delivery-timeout:" << _deliveryTimeout << "ms, response-timeout:" << _responseTimeout
     << "ms, job:" << _jobId << " - " << _jobName << ", expect-response:" << BoolText(_expectResponse)
     << ", length:" << _data.getLength();
}

void WriteDataQuery::marshalData(toolbox::Marshaller& m) const {
  const int v = getVersion();
  m << _deliveryTimeout << _data;
  if (v == 3) {
    // The reader takes the first text after the data as the id. A name without an id therefore
    // needs an empty id written before it, or it would be read back as the id.
    if (!_jobId.isEmpty() || !_jobName.isEmpty()) m << _jobId;
    if (!_jobName.isEmpty()) m << _jobName;
  } else if (v >= 4) {
    m << _jobId << _jobName;
  }
  if (v >= 4) m << _responseTimeout;
  if (v >= 6) m << _expectResponse;
  if (v >= 7) {
    const auto& all = _properties.all();
    m << static_cast<unsigned int>(all.size());
    for (const auto& kv : all) m << kv.first << kv.second;
  }
}

}  // namespace TVK
