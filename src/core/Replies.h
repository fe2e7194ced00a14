// Service-to-client answers, one per query. The service builds one on the
// stack, fills it and encodes it with marshal(); a client decodes received
// bytes with Reply::unmarshal.
//
// Wire form: code (char field), version (char field, 12), error code (int),
// error text (text), then the body of the code. The body is written whatever
// the error code.
#ifndef TVK_REPLIES_H
#define TVK_REPLIES_H

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "MessageCodes.h"
#include "TVK/SmartBuffer.h"
#include "toolbox/Marshaller.h"
#include "toolbox/OString.h"

namespace TVK {

class Device;

class Reply {
 public:
  explicit Reply(int code);
  virtual ~Reply();
  virtual void marshalData(toolbox::Marshaller& m) const;
  // "reply:" + name + ", version:" + version + (", ack:OK" | ", ack:KO, error:" + code).
  virtual void print(std::ostream& os) const;
  // Reads the body written by marshalData; failures show on the reader.
  virtual void unmarshalData(toolbox::Unmarshaller& u);

  // Header then body, in a buffer of exactly the bytes written. With
  // `dump`, also the escaped form of those bytes for the log.
  SmartBuffer marshal(std::string* dump = nullptr) const;
  // The escaped form of the encoded reply (encodes it again).
  std::string escapedForm() const;

  // Decodes a reply received by a client: the subclass of its code (a plain
  // Reply for codes without one). Null when a field does not fit.
  static std::unique_ptr<Reply> unmarshal(const char* data, unsigned length);
  // An empty reply of the code.
  static std::unique_ptr<Reply> Create(int code);

  void setError(int code, const toolbox::OString& text);
  int getCode() const { return _code; }
  int getVersion() const { return _version; }
  int getErrorCode() const { return _errorCode; }
  const toolbox::OString& getErrorText() const { return _errorText; }
  bool isOk() const { return _errorCode == 0; }
  const toolbox::OString& getName() const { return ReplyName(_code); }
  std::string toString() const;

 protected:
  Reply(int code, int errorCode, const toolbox::OString& errorText);

 private:
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  int _code;
  signed char _version;
  int _errorCode;
  toolbox::OString _errorText;
};

std::ostream& operator<<(std::ostream& os, const Reply& r);

struct DeviceListEntry {
  toolbox::OString type;
  int index;
};

class GetDeviceListReply : public Reply {
 public:
  GetDeviceListReply() : Reply(kR_GetDeviceList) {}
  void marshalData(toolbox::Marshaller& m) const override;
  void unmarshalData(toolbox::Unmarshaller& u) override;

  void addDevice(const toolbox::OString& type, int index) { _devices.push_back(DeviceListEntry{type, index}); }
  // Any container of device pointers with getType() and getIndex(), in its
  // order; null entries are skipped.
  template <typename DevicePtrList>
  void setDevices(const DevicePtrList& devices) {
    _devices.clear();
    for (const auto& d : devices)
      if (d) addDevice(d->getType(), static_cast<int>(d->getIndex()));
  }
  const std::vector<DeviceListEntry>& getDevices() const { return _devices; }

 private:
  std::vector<DeviceListEntry> _devices;
};

// The device information as a client receives it, fields in wire order.
struct DeviceInfo {
  toolbox::OString type;
  int index = 0;
  toolbox::OString brand;
  toolbox::OString model;
  toolbox::OString mode;
  toolbox::OString firmwareVersion;
  toolbox::OString firmwareReleaseDate;
  toolbox::OString capability;
  bool bidirectional = false;
  toolbox::OString aeaCommandPrefix;
  toolbox::OString aeaReplyPrefix;
  toolbox::OString associatedDevices;
  unsigned int baudrate = 0;
  toolbox::OString inputEventPrefix;
  toolbox::OString rfidObjectWriteHeader;
  toolbox::OString rfidObjectWriteSuffix;
  toolbox::OString rfidObjectWriteSeparator;
  bool rfidMemoryZoneOriented = false;
  bool rfidObjectIDOriented = false;
  bool rfidSingleGenericWriteSupported = false;
  bool overrideDTO = false;
  int dtoValue = -1;
  bool overrideRTO = false;
  int rtoValue = -1;
  unsigned int initDelay = 0;

  void unmarshal(toolbox::Unmarshaller& u);
  // Writes the same fields, for clients' tests and tools.
  void marshal(toolbox::Marshaller& m) const;
};

// The service sends the configured record (not owned); without one only the
// header travels. A client finds the decoded fields in getDeviceInfo().
class GetDeviceInfoReply : public Reply {
 public:
  GetDeviceInfoReply() : Reply(kR_GetDeviceInfo), _device(nullptr), _hasInfo(false) {}
  explicit GetDeviceInfoReply(Device* device) : Reply(kR_GetDeviceInfo), _device(device), _hasInfo(false) {}
  void marshalData(toolbox::Marshaller& m) const override;
  void unmarshalData(toolbox::Unmarshaller& u) override;

  void setDevice(Device* device) { _device = device; }
  Device* getDevice() const { return _device; }
  bool hasDeviceInfo() const { return _hasInfo; }
  const DeviceInfo& getDeviceInfo() const { return _info; }

 private:
  Device* _device;
  bool _hasInfo;
  DeviceInfo _info;
};

// File content replies (log file, configuration file): one buffer, empty on
// failure.
class FileDataReply : public Reply {
 public:
  void marshalData(toolbox::Marshaller& m) const override;
  void unmarshalData(toolbox::Unmarshaller& u) override;

  // Takes the bytes over.
  void setData(SmartBuffer& data) { _data = data; }
  SmartBuffer& getData() { return _data; }
  const SmartBuffer& getData() const { return _data; }

 protected:
  explicit FileDataReply(int code) : Reply(code) {}

 private:
  SmartBuffer _data;
};

class GetLogFileDataReply : public FileDataReply {
 public:
  GetLogFileDataReply() : FileDataReply(kR_GetLogFileData) {}
};

class GetConfigFileDataReply : public FileDataReply {
 public:
  GetConfigFileDataReply() : FileDataReply(kR_GetConfigFileData) {}
};

// The status byte is always present; a refused open leaves it at DISCONNECTED.
class OpenDeviceReply : public Reply {
 public:
  OpenDeviceReply();
  void marshalData(toolbox::Marshaller& m) const override;
  void unmarshalData(toolbox::Unmarshaller& u) override;

  void setPhysicalStatus(int status) { _status = static_cast<char>(status); }
  int getPhysicalStatus() const { return static_cast<signed char>(_status); }

 private:
  char _status;
};

class CloseDeviceReply : public Reply {
 public:
  CloseDeviceReply() : Reply(kR_CloseDevice) {}
};

class LockDeviceReply : public Reply {
 public:
  LockDeviceReply() : Reply(kR_LockDevice) {}
  LockDeviceReply(int errorCode, const toolbox::OString& errorText) : Reply(kR_LockDevice, errorCode, errorText) {}
};

class UnlockDeviceReply : public Reply {
 public:
  UnlockDeviceReply() : Reply(kR_UnlockDevice) {}
};

class WriteDataReply : public Reply {
 public:
  WriteDataReply() : Reply(kR_WriteDevice) {}
  WriteDataReply(int errorCode, const toolbox::OString& errorText) : Reply(kR_WriteDevice, errorCode, errorText) {}
};

class FlushDeviceReply : public Reply {
 public:
  FlushDeviceReply() : Reply(kR_FlushDevice), _mask(0) {}
  void marshalData(toolbox::Marshaller& m) const override;
  void unmarshalData(toolbox::Unmarshaller& u) override;

  void setMask(int mask) { _mask = static_cast<char>(mask); }
  int getMask() const { return static_cast<unsigned char>(_mask); }

 private:
  char _mask;
};

// One text field: the workstation identifier or the log file's full path.
class TextReply : public Reply {
 public:
  void marshalData(toolbox::Marshaller& m) const override;
  void unmarshalData(toolbox::Unmarshaller& u) override;

 protected:
  explicit TextReply(int code) : Reply(code) {}
  toolbox::OString _text;
};

class GetWorkstationIDReply : public TextReply {
 public:
  GetWorkstationIDReply() : TextReply(kR_GetWorkstationID) {}
  explicit GetWorkstationIDReply(const toolbox::OString& id) : TextReply(kR_GetWorkstationID) { _text = id; }
  void setWorkstationID(const toolbox::OString& id) { _text = id; }
  const toolbox::OString& getWorkstationID() const { return _text; }
};

class GetLogFileLocationReply : public TextReply {
 public:
  GetLogFileLocationReply() : TextReply(kR_GetLogFileLocation) {}
  explicit GetLogFileLocationReply(const toolbox::OString& path) : TextReply(kR_GetLogFileLocation) { _text = path; }
  void setLogFileLocation(const toolbox::OString& path) { _text = path; }
  const toolbox::OString& getLogFileLocation() const { return _text; }
};

class GetPRTDetailsReply : public Reply {
 public:
  GetPRTDetailsReply() : Reply(kR_GetPRTDetails), _printFromClient(false), _fontSize(0) {}
  void marshalData(toolbox::Marshaller& m) const override;
  void unmarshalData(toolbox::Unmarshaller& u) override;

  void setDetails(bool printFromClient, const toolbox::OString& printerName, const toolbox::OString& fontName,
                  unsigned int fontSize) {
    _printFromClient = printFromClient;
    _printerName = printerName;
    _fontName = fontName;
    _fontSize = fontSize;
  }
  bool isPrintFromClient() const { return _printFromClient; }
  const toolbox::OString& getPrinterName() const { return _printerName; }
  const toolbox::OString& getFontName() const { return _fontName; }
  unsigned int getFontSize() const { return _fontSize; }

 private:
  bool _printFromClient;
  toolbox::OString _printerName;
  toolbox::OString _fontName;
  unsigned int _fontSize;
};

}  // namespace TVK

#endif
