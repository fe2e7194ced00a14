/*
 * Keeps the settings of one device and owns its port and protocol objects. The constructor builds
 * the name and decides from the type whether the device's data is sensitive; later calls fill in
 * the rest. Setting a port also creates or removes the protocol, so the port has to come before
 * protocol options can be stored. The settings can then be written to the log, or to a marshaller
 * as a fixed sequence of fields whose RFID part depends on the kind of port.
 */
#include "TVK/Device.h"

#include <sstream>
#include <string>

#include "ConfigurationParser.h"
#include "TVK/DeviceProtocol.h"
#include "TVK/Log.h"
#include "TVK/PhysicalPort.h"

namespace TVK {

const char* const Device::kSensitiveDeviceTypes = "MSR";

namespace {

const char* const kInitCommandDeviceTypes[] = {"ATB", "TKP", "BCP", "DGR", "BTP"};

const char* YesNo(bool v) { return v ? "Yes" : "No"; }

// The item equals the type over the type's length, or does so after one
// leading blank.
bool MatchesSensitiveItem(const std::string& item, const std::string& type) {
  // Only the start of the item is compared: type MSR matches the items MSR and MSR1, but not MS.
  // An empty type would match every item.
  if (item.compare(0, type.size(), type) == 0) return true;
  // The test for an empty item has to come first, because compare throws std::out_of_range for a
  // start position of 1 in an empty string.
  return !item.empty() && item[0] == ' ' && item.compare(1, type.size(), type) == 0;
}

}  // namespace

Device::Device(const toolbox::OString& type, unsigned short index)
    : _index(index),
      _type(type),
      _brand("N/A"),
      _model("N/A"),
      _mode("N/A"),
      _firmwareVersion("N/A"),
      _firmwareReleaseDate("N/A"),
      _overrideDTO(false),
      _overrideRTO(false),
      _dtoValue(-1),
      _rtoValue(-1),
      _initDelay(0),
      _bidirectional(false),
      _sharable(false),
      _remotelyAccessible(false),
      _keepLockTimeout(0),
      _maxPrintDuration(0),
      _minCommandsInterval(0),
      _physicalPort(nullptr),
      _protocol(nullptr),
      _hasSensitiveData(false),
      _sendInitCommand(false),
      _baudrate(0) {
  // The name is the type followed by the index in decimal, so ATB and 1 give ATB1. It is built
  // before the loop because the log lines there use it.
  std::ostringstream name;
  name << type << index;
  _name = name.str();

  for (const toolbox::OString& item : ConfigurationParser::ToItemList(kSensitiveDeviceTypes)) {
    if (MatchesSensitiveItem(item.str(), _type.str())) {
      _hasSensitiveData = true;
      TVK_INFO("Device " << _name << " reads sensitive documents, its input data will be logged as '"
                         << "?" << "'");
      break;
    }
  }
  if (!_hasSensitiveData) {
    TVK_DEBUG("No match found for " << _name << " in sensitive device types list '"
                                    << kSensitiveDeviceTypes << "'");
  }
}

// Both objects belong to the device, so callers must not delete a port they passed to
// setPhysicalPort. Either pointer may be null, which delete accepts.
Device::~Device() {
  delete _physicalPort;
  delete _protocol;
}

bool Device::ValidDeviceType(const toolbox::OString& type) {
  // Exactly three capital letters from A to Z pass: ATB is valid, while AT, ATB1 and atb are not.
  if (type.getSize() != 3) return false;
  for (char c : type.str()) {
    if (c < 'A' || c > 'Z') return false;
  }
  return true;
}

void Device::setPhysicalPort(PhysicalPort* port) {
  // Passing the port already held must not delete it, as the pointer is stored and used again
  // below.
  if (port != _physicalPort) delete _physicalPort;
  _physicalPort = port;
  // A null port removes the old port but leaves the protocol object in place.
  if (port == nullptr) return;
  switch (port->getType()) {
    case PhysicalPort::SERIAL_PORT:
      delete _protocol;
      // A serial port starts with a fresh protocol even when the same port is set again, so
      // protocol options stored earlier are lost.
      _protocol = new SerialProtocol();
      break;
    case PhysicalPort::PARALLEL_PORT:
    case PhysicalPort::SPOOLER_PORT:
    case PhysicalPort::TRACIENT_PORT:
    case PhysicalPort::AT9000_PORT:
      delete _protocol;
      _protocol = nullptr;
      break;
    default:
      // The port is kept all the same, and the protocol stays as it was.
      TVK_ERROR(kTVKErrors_Configuration, "Invalid port type " << static_cast<int>(port->getType()));
      break;
  }
}

// The stored flag counts only for the types in kInitCommandDeviceTypes; an MSR device, for
// example, gives false even with the flag set.
bool Device::sendInitCommand() const {
  for (const char* type : kInitCommandDeviceTypes) {
    if (_type == type) return _sendInitCommand;
  }
  return false;
}

void Device::printSettings() const {
  TVK_INFO("Settings of " << _name << ":");
  TVK_INFO("\t- Brand = " << _brand);
  TVK_INFO("\t- Model = " << _model);
  TVK_INFO("\t- Mode = " << _mode);
  TVK_INFO("\t- Firmware version = " << _firmwareVersion);
  TVK_INFO("\t- Firmware release date = " << _firmwareReleaseDate);
  TVK_INFO("\t- Capability = " << _capability);
  TVK_INFO("\t- AEA command prefix = " << _aeaCommandPrefix);
  TVK_INFO("\t- AEA reply prefix = " << _aeaReplyPrefix);
  TVK_INFO("\t- Input event prefix = " << _inputEventPrefix);
  TVK_INFO("\t- Input event data encoding (only applies for RFID) = " << _inputEventEncoding);
  std::ostringstream discard;
  bool first = true;
  // The separator goes before each item but the first, so A and B print as {A, B} and an empty
  // list as {}.
  for (const toolbox::OString& item : _discardList) {
    if (!first) discard << ", ";
    discard << item;
    first = false;
  }
  TVK_INFO("\t- Discard list = " << "{" << discard.str() << "}");
  TVK_INFO("\t- Bidirectional = " << YesNo(_bidirectional));
  TVK_INFO("\t- Sharable = " << YesNo(_sharable));
  TVK_INFO("\t- Remotely accessible = " << YesNo(_remotelyAccessible));
  TVK_INFO("\t- Keep lock timeout = " << _keepLockTimeout << "ms");
  TVK_INFO("\t- Max print duration = " << _maxPrintDuration << "ms");
  TVK_INFO("\t- Min commands interval = " << _minCommandsInterval << "ms");
  TVK_INFO("\t- Associated devices = " << _associatedDevices);
  TVK_INFO("\t- Override DTO value[" << YesNo(_overrideDTO) << "] = " << _dtoValue);
  TVK_INFO("\t- Override RTO value[" << YesNo(_overrideRTO) << "] = " << _rtoValue);
  TVK_INFO("\t- Init delay value = " << _initDelay);
  if (_physicalPort != nullptr) {
    _physicalPort->printSettings();
  } else {
    TVK_INFO("\t- Port = not configured!");
  }
  if (_protocol != nullptr) {
    _protocol->printSettings();
  } else {
    TVK_INFO("\t- Protocol = not configured!");
  }
}

toolbox::Marshaller& operator<<(toolbox::Marshaller& m, Device& device) {
  // The RFID write fields come from the serial protocol when there is one;
  // a Tracient reader is memory-zone oriented; every other device claims a
  // single generic write.
  const char* writeHeader = "";
  const char* writeSuffix = "";
  const char* writeSeparator = "";
  bool memoryZoneOriented = false;
  bool objectIDOriented = false;
  bool singleGenericWrite = true;
  const PhysicalPort* port = device.getPhysicalPort();
  const SerialProtocol* serial = dynamic_cast<const SerialProtocol*>(device.getProtocol());
  if (port != nullptr && port->getType() == PhysicalPort::SERIAL_PORT && serial != nullptr) {
    writeHeader = serial->getObjectIDOrientedWriteHeader().c_str();
    writeSuffix = serial->getObjectIDOrientedWriteSuffix().c_str();
    writeSeparator = serial->getObjectIDOrientedWriteSeparator().c_str();
    memoryZoneOriented = serial->isMemoryZoneOriented();
    objectIDOriented = serial->isObjectIDOriented();
    singleGenericWrite = serial->isSingleGenericWriteSupported();
  } else if (port != nullptr && port->getType() == PhysicalPort::TRACIENT_PORT) {
    memoryZoneOriented = true;
    singleGenericWrite = false;
  }

  // The fields are sent without names, so a reader must take them in this order and with these
  // types; the casts fix which integer type is sent. The number of fields is the same for every
  // device, since the defaults above fill the RFID fields when there is no serial protocol.
  m << device.getType().c_str();
  m << static_cast<int>(device.getIndex());
  m << device.getBrand().c_str();
  m << device.getModel().c_str();
  m << device.getMode().c_str();
  m << device.getFirmwareVersion().c_str();
  m << device.getFirmwareReleaseDate().c_str();
  m << device.getCapability().c_str();
  m << device.isBidirectional();
  m << device.getAEACommandPrefix().c_str();
  m << device.getAEAReplyPrefix().c_str();
  m << device.getAssociatedDevices().c_str();
  m << static_cast<unsigned int>(device.getBaudrate());
  m << device.getInputEventPrefix().c_str();
  m << writeHeader;
  m << writeSuffix;
  m << writeSeparator;
  m << memoryZoneOriented;
  m << objectIDOriented;
  m << singleGenericWrite;
  m << device.getOverrideDTO();
  m << static_cast<int>(device.getDTOValue());
  m << device.getOverrideRTO();
  m << static_cast<int>(device.getRTOValue());
  m << static_cast<unsigned int>(device.getInitDelayValue());
  return m;
}

std::ostream& operator<<(std::ostream& os, const Device& device) {
  return os << device.getType() << device.getIndex();
}

}  // namespace TVK
