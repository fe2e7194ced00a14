// One configured peripheral: its identity (a three-letter type and an index),
// what clients are told about it, the behaviour settings the core applies, and
// its port and link protocol. Filled while the configuration loads, read-only
// afterwards; it owns its port and protocol.
#ifndef TVK_DEVICE_H
#define TVK_DEVICE_H

#include <cstdint>
#include <list>
#include <ostream>

#include "TVK/Export.h"
#include "toolbox/Marshaller.h"
#include "toolbox/OString.h"

namespace TVK {

class PhysicalPort;
class DeviceProtocol;

class TVK_CONF_API Device {
 public:
  typedef std::list<toolbox::OString> StringList_t;

  // Input of these types is never shown in clear (an item list: comma
  // separated, an item may start with one blank).
  static const char* const kSensitiveDeviceTypes;  // "MSR"

  Device(const toolbox::OString& type, unsigned short index);
  virtual ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Three characters, each an upper-case letter A to Z.
  static bool ValidDeviceType(const toolbox::OString& type);

  unsigned short getIndex() const { return _index; }
  const toolbox::OString& getType() const { return _type; }
  const toolbox::OString& getName() const { return _name; }

  const toolbox::OString& getBrand() const { return _brand; }
  void setBrand(const toolbox::OString& v) { _brand = v; }
  const toolbox::OString& getModel() const { return _model; }
  void setModel(const toolbox::OString& v) { _model = v; }
  const toolbox::OString& getMode() const { return _mode; }
  void setMode(const toolbox::OString& v) { _mode = v; }
  const toolbox::OString& getFirmwareVersion() const { return _firmwareVersion; }
  void setFirmwareVersion(const toolbox::OString& v) { _firmwareVersion = v; }
  const toolbox::OString& getFirmwareReleaseDate() const { return _firmwareReleaseDate; }
  void setFirmwareReleaseDate(const toolbox::OString& v) { _firmwareReleaseDate = v; }
  const toolbox::OString& getCapability() const { return _capability; }
  void setCapability(const toolbox::OString& v) { _capability = v; }
  const toolbox::OString& getAEACommandPrefix() const { return _aeaCommandPrefix; }
  void setAEACommandPrefix(const toolbox::OString& v) { _aeaCommandPrefix = v; }
  const toolbox::OString& getAEAReplyPrefix() const { return _aeaReplyPrefix; }
  void setAEAReplyPrefix(const toolbox::OString& v) { _aeaReplyPrefix = v; }
  const toolbox::OString& getInputEventPrefix() const { return _inputEventPrefix; }
  void setInputEventPrefix(const toolbox::OString& v) { _inputEventPrefix = v; }
  const toolbox::OString& getInputEventEncoding() const { return _inputEventEncoding; }
  void setInputEventEncoding(const toolbox::OString& v) { _inputEventEncoding = v; }

  bool getOverrideDTO() const { return _overrideDTO; }
  void setOverrideDTO(bool v) { _overrideDTO = v; }
  bool getOverrideRTO() const { return _overrideRTO; }
  void setOverrideRTO(bool v) { _overrideRTO = v; }
  int32_t getDTOValue() const { return _dtoValue; }
  void setDTOValue(int32_t v) { _dtoValue = v; }
  int32_t getRTOValue() const { return _rtoValue; }
  void setRTOValue(int32_t v) { _rtoValue = v; }
  uint32_t getInitDelayValue() const { return _initDelay; }
  void setInitDelayValue(uint32_t v) { _initDelay = v; }

  bool isBidirectional() const { return _bidirectional; }
  void setBidirectional(bool v) { _bidirectional = v; }
  bool isSharable() const { return _sharable; }
  void setSharable(bool v) { _sharable = v; }
  bool isRemotelyAccessible() const { return _remotelyAccessible; }
  void setRemotelyAccessible(bool v) { _remotelyAccessible = v; }

  // Milliseconds.
  uint64_t getKeepLockTimeout() const { return _keepLockTimeout; }
  void setKeepLockTimeout(int64_t v) { _keepLockTimeout = static_cast<uint64_t>(v); }
  uint64_t getMaxPrintDuration() const { return _maxPrintDuration; }
  void setMaxPrintDuration(int64_t v) { _maxPrintDuration = static_cast<uint64_t>(v); }
  uint64_t getMinCommandsInterval() const { return _minCommandsInterval; }
  void setMinCommandsInterval(int64_t v) { _minCommandsInterval = static_cast<uint64_t>(v); }

  PhysicalPort* getPhysicalPort() const { return _physicalPort; }
  // Takes ownership. A serial port brings a fresh serial protocol with its
  // defaults; any other kind of port leaves the device without protocol.
  void setPhysicalPort(PhysicalPort* port);
  DeviceProtocol* getProtocol() const { return _protocol; }

  const StringList_t& getDiscardList() const { return _discardList; }
  void setDiscardList(const StringList_t& v) { _discardList = v; }
  const StringList_t& getPrefixDiscardList() const { return _prefixDiscardList; }
  void setPrefixDiscardList(const StringList_t& v) { _prefixDiscardList = v; }

  bool hasSensitiveData() const { return _hasSensitiveData; }

  // True only for the types that take an init command (ATB, TKP, BCP, DGR,
  // BTP) when the configuration asks for it.
  bool sendInitCommand() const;
  void setSendInitCommand(bool v) { _sendInitCommand = v; }

  const toolbox::OString& getAssociatedDevices() const { return _associatedDevices; }
  void setAssociatedDevices(const toolbox::OString& v) { _associatedDevices = v; }

  uint32_t getBaudrate() const { return _baudrate; }
  void setBaudrate(uint32_t v) { _baudrate = v; }

  void printSettings() const;

 private:
  unsigned short _index;
  toolbox::OString _type;
  toolbox::OString _name;
  toolbox::OString _brand;
  toolbox::OString _model;
  toolbox::OString _mode;
  toolbox::OString _firmwareVersion;
  toolbox::OString _firmwareReleaseDate;
  toolbox::OString _capability;
  toolbox::OString _aeaCommandPrefix;
  toolbox::OString _aeaReplyPrefix;
  toolbox::OString _inputEventPrefix;
  toolbox::OString _inputEventEncoding;
  bool _overrideDTO;
  bool _overrideRTO;
  int32_t _dtoValue;
  int32_t _rtoValue;
  uint32_t _initDelay;
  bool _bidirectional;
  bool _sharable;
  bool _remotelyAccessible;
  uint64_t _keepLockTimeout;
  uint64_t _maxPrintDuration;
  uint64_t _minCommandsInterval;
  PhysicalPort* _physicalPort;
  DeviceProtocol* _protocol;
  StringList_t _discardList;
  StringList_t _prefixDiscardList;
  bool _hasSensitiveData;
  bool _sendInitCommand;
  toolbox::OString _associatedDevices;
  uint32_t _baudrate;
};

// The device information of the client protocol's device information reply.
TVK_CONF_API toolbox::Marshaller& operator<<(toolbox::Marshaller& m, Device& device);
// The device name: type followed by the decimal index.
TVK_CONF_API std::ostream& operator<<(std::ostream& os, const Device& device);

}  // namespace TVK

#endif
