// Client-to-service messages. The service decodes them with Query::unmarshal;
// a client builds one, sets its fields and encodes it with marshal().
//
// Wire form: code (char field), version (char field), then the body of the
// code, whose layout for a write depends on the version.
#ifndef TVK_QUERIES_H
#define TVK_QUERIES_H

#include <cstdint>
#include <ostream>
#include <string>

#include "MessageCodes.h"
#include "TVK/Properties.h"
#include "TVK/SmartBuffer.h"
#include "toolbox/Marshaller.h"
#include "toolbox/OString.h"

namespace TVK {

class Query {
 public:
  virtual ~Query();
  virtual int getCode() const = 0;
  // Reads the body that follows the header; failures show on the reader.
  virtual void unmarshalData(toolbox::Unmarshaller& u);
  // "query:" + name + ", version:" + version, then the fields of the code.
  virtual void print(std::ostream& os) const;
  // Writes the body; the inverse of unmarshalData for the same version.
  virtual void marshalData(toolbox::Marshaller& m) const;

  // Decodes one received message. Null when the bytes are not a valid query
  // or a field does not fit in them (logged as "Ignoring invalid query:"); the
  // caller owns the result.
  static Query* unmarshal(const char* data, unsigned length);
  // A valid query starts with a char field holding one of the query codes.
  static bool isValid(const char* data, unsigned length);
  // A new, empty query of the code: an UnknownQuery for codes outside the table.
  static Query* Create(int code);

  // The encoded query (header and body), as a client sends it.
  SmartBuffer marshal() const;

  const toolbox::OString& getName() const { return QueryName(getCode()); }
  int getVersion() const { return _version; }
  void setVersion(int version) { _version = static_cast<signed char>(version); }
  std::string toString() const;

 protected:
  explicit Query(int version = kLatestQueryVersion) : _version(static_cast<signed char>(version)) {}

 private:
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  signed char _version;
};

std::ostream& operator<<(std::ostream& os, const Query& q);

// A code without a class of its own; it keeps the code it was given.
class UnknownQuery : public Query {
 public:
  explicit UnknownQuery(int code) : _code(code) {}
  int getCode() const override { return _code; }

 private:
  int _code;
};

// Queries without a body.
class GetDevicesListQuery : public Query {
 public:
  int getCode() const override { return kQ_GetDeviceList; }
};

class GetLogFileDataQuery : public Query {
 public:
  int getCode() const override { return kQ_GetLogFileData; }
};

class GetConfigFileDataQuery : public Query {
 public:
  int getCode() const override { return kQ_GetConfigFileData; }
};

class CloseDeviceQuery : public Query {
 public:
  int getCode() const override { return kQ_CloseDevice; }
};

class UnlockDeviceQuery : public Query {
 public:
  int getCode() const override { return kQ_UnlockDevice; }
};

class GetWorkstationIDQuery : public Query {
 public:
  int getCode() const override { return kQ_GetWorkstationID; }
};

class GetLogFileLocationQuery : public Query {
 public:
  int getCode() const override { return kQ_GetLogFileLocation; }
};

// Queries that name a device: type (text), index (int on the wire, kept as
// unsigned 16-bit).
class DeviceQuery : public Query {
 public:
  void unmarshalData(toolbox::Unmarshaller& u) override;
  void print(std::ostream& os) const override;
  void marshalData(toolbox::Marshaller& m) const override;

  const toolbox::OString& getDeviceType() const { return _deviceType; }
  unsigned short getDeviceIndex() const { return _deviceIndex; }
  // The index as the client sent it (32 bits on the wire). One outside
  // 0..65535 names no device: its low 16 bits must not alias another's.
  int getRequestedIndex() const { return _requestedIndex; }
  bool isIndexInRange() const { return _requestedIndex >= 0 && _requestedIndex <= 0xFFFF; }
  void setDevice(const toolbox::OString& type, unsigned short index) {
    _deviceType = type;
    _deviceIndex = index;
    _requestedIndex = index;
  }

 protected:
  DeviceQuery() : _deviceIndex(0), _requestedIndex(0) {}
  DeviceQuery(const toolbox::OString& type, unsigned short index)
      : _deviceType(type), _deviceIndex(index), _requestedIndex(index) {}

 private:
  toolbox::OString _deviceType;
  unsigned short _deviceIndex;
  int _requestedIndex;
};

class GetDeviceInfoQuery : public DeviceQuery {
 public:
  GetDeviceInfoQuery() {}
  GetDeviceInfoQuery(const toolbox::OString& type, unsigned short index) : DeviceQuery(type, index) {}
  int getCode() const override { return kQ_GetDeviceInfo; }
};

class OpenDeviceQuery : public DeviceQuery {
 public:
  OpenDeviceQuery() {}
  OpenDeviceQuery(const toolbox::OString& type, unsigned short index) : DeviceQuery(type, index) {}
  int getCode() const override { return kQ_OpenDevice; }
};

class GetPRTDetailsQuery : public DeviceQuery {
 public:
  GetPRTDetailsQuery() {}
  GetPRTDetailsQuery(const toolbox::OString& type, unsigned short index) : DeviceQuery(type, index) {}
  int getCode() const override { return kQ_GetPRTDetails; }
};

class LockDeviceQuery : public Query {
 public:
  LockDeviceQuery() : _timeout(0), _preemptive(false) {}
  LockDeviceQuery(int64_t timeout, bool preemptive) : _timeout(timeout), _preemptive(preemptive) {}
  int getCode() const override { return kQ_LockDevice; }
  void unmarshalData(toolbox::Unmarshaller& u) override;
  void print(std::ostream& os) const override;
  void marshalData(toolbox::Marshaller& m) const override;

  int64_t getTimeout() const { return _timeout; }
  bool isPreemptive() const { return _preemptive; }

 private:
  int64_t _timeout;
  bool _preemptive;
};

class FlushDeviceQuery : public Query {
 public:
  FlushDeviceQuery() : _mask(0) {}
  explicit FlushDeviceQuery(int mask) : _mask(static_cast<char>(mask)) {}
  int getCode() const override { return kQ_FlushDevice; }
  void unmarshalData(toolbox::Unmarshaller& u) override;
  void print(std::ostream& os) const override;
  void marshalData(toolbox::Marshaller& m) const override;

  // 1 pending writes, 2 pending locks, 3 both.
  int getMask() const { return static_cast<unsigned char>(_mask); }

 private:
  char _mask;
};

// Body by version v: delivery timeout (int64), data (buffer), then
//   v = 3: jobId and jobName, each only if bytes remain;  v >= 4: both;
//   v >= 4: response timeout (int64), else |delivery timeout|;
//   v >= 6: expectResponse (bool);  v >= 7: property count and pairs.
class WriteDataQuery : public Query {
 public:
  WriteDataQuery() : _deliveryTimeout(0), _responseTimeout(0), _expectResponse(false) {}
  int getCode() const override { return kQ_WriteDevice; }
  void unmarshalData(toolbox::Unmarshaller& u) override;
  void print(std::ostream& os) const override;
  void marshalData(toolbox::Marshaller& m) const override;

  int64_t getDeliveryTimeout() const { return _deliveryTimeout; }
  int64_t getResponseTimeout() const { return _responseTimeout; }
  // Writable so the receiver can take the bytes over without copying.
  SmartBuffer& getData() { return _data; }
  const SmartBuffer& getData() const { return _data; }
  const toolbox::OString& getJobId() const { return _jobId; }
  const toolbox::OString& getJobName() const { return _jobName; }
  bool isExpectResponse() const { return _expectResponse; }
  Properties& getProperties() { return _properties; }
  const Properties& getProperties() const { return _properties; }

  void setDeliveryTimeout(int64_t ms) { _deliveryTimeout = ms; }
  void setResponseTimeout(int64_t ms) { _responseTimeout = ms; }
  // Takes the bytes over.
  void setData(SmartBuffer& data) { _data = data; }
  void setData(const std::string& bytes) {
    SmartBuffer b(bytes);
    _data = b;
  }
  void setJob(const toolbox::OString& id, const toolbox::OString& name) {
    _jobId = id;
    _jobName = name;
  }
  void setExpectResponse(bool expect) { _expectResponse = expect; }
  void addProperty(const std::string& key, const std::string& value) { _properties.addProperty(key, value); }

 private:
  int64_t _deliveryTimeout;
  int64_t _responseTimeout;
  SmartBuffer _data;
  toolbox::OString _jobId;
  toolbox::OString _jobName;
  bool _expectResponse;
  Properties _properties;
};

}  // namespace TVK

#endif
