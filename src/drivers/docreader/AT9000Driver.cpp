/*
 * Adapts one configured device to the connection point it may share with other drivers. Core
 * threads open, close, poll and read under `_lock`, while the connection point pushes barcodes,
 * code lines and swipes in through the set...Data methods, which build one SmartBuffer per item
 * and park it in a slot. `_slotLock` alone guards the slots, so a delivery never needs `_lock`. A
 * set method returns true when its item is the first one waiting and must be announced; read()
 * then hands out one item per call and announces the rest itself.
 */
#include "AT9000Driver.h"

#include "AT9000ConnectionPoint.h"
#include "TVK/Device.h"
#include "TVK/Log.h"
#include "TVK/PhysicalPort.h"

namespace TVK {

namespace {

// Longer names are cut, not refused. 255 is one less than the connection point's 256-character
// `_portNameText`, which leaves room for a terminator.
const size_t kMaxDeviceName = 31;
const size_t kMaxPortName = 255;

void Append(std::string& out, const std::vector<unsigned char>& bytes) { out.append(bytes.begin(), bytes.end()); }

}  // namespace

AT9000Driver::AT9000Driver(const Device* device, DeviceListenerInterface* listener)
    : DeviceDriverInterface(device, listener), _state(CREATED), _connectionPoint(nullptr) {
  if (device != nullptr) {
    _deviceName = device->getName().str().substr(0, kMaxDeviceName);
    if (device->getPhysicalPort() != nullptr) _portName = device->getPhysicalPort()->getName().str().substr(0, kMaxPortName);
  }
}

AT9000Driver::~AT9000Driver() {
  toolbox::MutexLock g(_slotLock);
  for (InputSlot& slot : _slots) {
    slot.data.free();
    slot.pending = false;
  }
}

// The type check is what makes the downcast valid. Callers must expect null: no device, no
// physical port, or a port of another type.
const AT9000Port* AT9000Driver::getAT9000Port() const {
  if (_device == nullptr) return nullptr;
  const PhysicalPort* port = _device->getPhysicalPort();
  if (port == nullptr || port->getType() != PhysicalPort::AT9000_PORT) return nullptr;
  return static_cast<const AT9000Port*>(port);
}

// ---- Driver interface (core threads) ----------------------------------------

bool AT9000Driver::open() {
  TVK_DEBUG("Opening device driver " << _deviceName);
  int32_t before;
  {
    toolbox::MutexLock g(_lock);
    if (_state == OPEN || _state == OPENING) return false;
    // Kept so that a failed factory call can put the state back and a later open can try again.
    before = _state;
    _state = OPENING;
  }
  // The factory (which loads the SDK) and the SDK's initialise run without
  // _lock: the core's worker asks for this driver's status meanwhile.
  AT9000ConnectionPoint* cp = AT9000ConnectionPoint::factory(this, _portName.c_str());
  if (cp == nullptr) {
    TVK_ERROR(kTVKErrors_DriverLayer, "[" << _deviceName << "] Cannot create a connection point for " << _portName);
    toolbox::MutexLock g(_lock);
    // Only an untouched OPENING is rolled back; a close() that came in meanwhile has set CLOSED,
    // and that must stand.
    if (_state == OPENING) _state = before;
    return false;
  }
  {
    toolbox::MutexLock g(_lock);
    // From here on a close() that overtakes this open can reach the connection point and
    // deregister the driver. On a first open, an earlier close() finds null and leaves that to the
    // state check below.
    _connectionPoint = cp;
  }
  if (keepsDataSecret()) {
    TVK_DEBUG("[" << _deviceName << "] Code lines and barcodes of this device are logged as '?'");
  } else {
    TVK_WARNING("[" << _deviceName
                    << "] logDataInClear is set: code lines and barcodes of this device appear in clear in the log");
  }
  // A failure here is logged but does not fail the driver's open: it still becomes OPEN and stays
  // registered, and getDeviceStatus() answers SWITCHED_OFF until the connection point is both open
  // and online.
  if (cp->open() != AT9000ConnectionPoint::SUCCESS) {
    TVK_ERROR(kTVKErrors_DriverLayer, "[" << _deviceName << "] Cannot open a connection point for " << _portName);
  }
  toolbox::MutexLock g(_lock);
  if (_state != OPENING) {
    // Closed while it opened: the close could not yet remove it.
    cp->resetOwner(this);
    return false;
  }
  _state = OPEN;
  TVK_DEBUG("Device driver " << _deviceName << " is open");
  // A reader that came online while this driver was opening told the core
  // before this driver counted as open: the core asks again.
  if (cp->isOpen() && cp->isOnline()) notifyStatusChange();
  return true;
}

void AT9000Driver::close() {
  toolbox::MutexLock g(_lock);
  TVK_DEBUG("Closing device driver " << _deviceName);
  if (_state == OPEN || _state == OPENING) {
    // Also the signal to an open() still in progress, which finds the state is no longer OPENING
    // and returns false.
    _state = CLOSED;
    if (_connectionPoint != nullptr) _connectionPoint->resetOwner(this);
  }
}

// OPENING counts as SWITCHED_OFF too. The connection point's `_lock` is taken inside ours, the
// order that must be kept everywhere.
DeviceListenerInterface::PhysicalStatus_t AT9000Driver::getDeviceStatus() {
  toolbox::MutexLock g(_lock);
  if (_state == OPEN && _connectionPoint != nullptr && _connectionPoint->isOpen() && _connectionPoint->isOnline())
    return DeviceListenerInterface::ONLINE;
  return DeviceListenerInterface::SWITCHED_OFF;
}

bool AT9000Driver::write(const SmartBuffer&, uint32_t, const toolbox::OString&, const toolbox::OString&,
                         Properties&) {
  toolbox::MutexLock g(_lock);
  return false;
}

bool AT9000Driver::getWriteStatus() {
  toolbox::MutexLock g(_lock);
  return true;
}

bool AT9000Driver::acquireWriteMutex() {
  toolbox::MutexLock g(_lock);
  return true;
}

void AT9000Driver::releaseWriteMutex() {}

// Takes the first pending slot in index order, not in order of arrival. With QR (slot 2) and
// Code128 (slot 8) waiting, the first call returns the QR data and signals the listener again; the
// second returns the Code128 data and acknowledges the document. With nothing pending the result
// is an empty buffer, and the acknowledgement is still sent.
SmartBuffer AT9000Driver::read() {
  toolbox::MutexLock g(_lock);
  SmartBuffer result;
  bool more = false;
  {
    // Released before the acknowledgement below, which takes the connection point's `_lock`. A
    // delivering thread holds that lock when store() asks for `_slotLock`, so nesting them the
    // other way round here could deadlock.
    toolbox::MutexLock s(_slotLock);
    for (InputSlot& slot : _slots) {
      if (slot.pending) {
        result = slot.data;
        slot.pending = false;
        break;
      }
    }
    more = anyPendingLocked();
  }
  if (more) {
    // Needed because store() asks for an announcement only for the first waiting item. The
    // listener runs with `_lock` held, and the mutex is not re-entrant, so it must not call read()
    // or getDeviceStatus() from inside this call.
    if (_listener != nullptr) _listener->onInputData();
  } else if (_connectionPoint != nullptr) {
    _connectionPoint->acknowledgeOnGoingRead();
  }
  return result;
}

// Secrecy is the default. Data appear in clear only if the device has no sensitive data, its port
// is an AT9000 port and logDataInClear is set there.
bool AT9000Driver::keepsDataSecret() const {
  const AT9000Port* port = getAT9000Port();
  return (_device != nullptr && _device->hasSensitiveData()) || port == nullptr || !port->getLogDataInClear();
}

// ---- Data from the connection point (SDK threads, its lock held) ------------

int AT9000Driver::SlotOfPluginType(uint32_t pluginType) {
  // Slots follow the plug-ins' order in the port record, where Code128
  // (type 9) comes before Code93 (type 8).
  switch (pluginType) {
    case AT9000Port::PLUGIN_PDF417: return 0;
    case AT9000Port::PLUGIN_AZTEC: return 1;
    case AT9000Port::PLUGIN_QR: return 2;
    case AT9000Port::PLUGIN_DATAMATRIX: return 3;
    case AT9000Port::PLUGIN_IND2OF5: return 4;
    case AT9000Port::PLUGIN_INT2OF5: return 5;
    case AT9000Port::PLUGIN_IATA2OF5: return 6;
    case AT9000Port::PLUGIN_CODE39: return 7;
    case AT9000Port::PLUGIN_CODE128: return 8;
    case AT9000Port::PLUGIN_CODE93: return 9;
    case AT9000Port::PLUGIN_UPCEAN: return 10;
    // Must be caught before store(), which uses the slot number as an index without checking it.
    default: return -1;
  }
}

// The caller holds `_slotLock`; locking it here would block, as the mutex is not re-entrant.
bool AT9000Driver::anyPendingLocked() const {
  for (const InputSlot& slot : _slots)
    if (slot.pending) return true;
  return false;
}

// False means "do not announce", for either of two reasons: the slot still holds an unread item,
// which is kept in favour of the new one, or another slot was already pending and read() will
// announce this item in its turn.
bool AT9000Driver::store(int slot, SmartBuffer& data) {
  toolbox::MutexLock g(_slotLock);
  if (_slots[slot].pending) {
    TVK_WARNING("Following received data has been discarded because it has already been received: " << data);
    return false;
  }
  // Decided under the same lock as read()'s look for more: either read()
  // sees this item, or the caller is told to announce it.
  const bool first = !anyPendingLocked();
  // The bytes are in place before the flag that lets read() take them.
  _slots[slot].data = data;
  // Set after `first` was worked out; the other way round, the search would find this very item
  // and no item would count as first.
  _slots[slot].pending = true;
  return first;
}

bool AT9000Driver::setBarcodeData(const AT9000Port::AT9000PluginSettings& settings, const unsigned char* bytes,
                                  int32_t count, bool given) {
  // Also keeps a negative count from turning into a huge size in the cast below.
  if (count <= 0) {
    TVK_WARNING("Barcode data notification has been ignored because data length is 0");
    return false;
  }
  std::string built;
  if (settings.isPrefixEnabled()) Append(built, settings.getPrefixValue());
  // Appended by length, so zero bytes inside a barcode survive. A 1-byte prefix, 10 data bytes and
  // a 2-byte suffix give 13 bytes.
  built.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(count));
  if (settings.isSuffixEnabled()) Append(built, settings.getSuffixValue());
  SmartBuffer buffer;
  buffer.copy(built.data(), built.size());
  // A boarding pass's barcode names its passenger: the flag masks it in
  // every log line, the core's included.
  buffer.setSensitiveData(keepsDataSecret());
  TVK_DEBUG("Received data: " << buffer);
  // Discards whatever the slot's state, whereas store() notices a repeat only while the first item
  // is unread. Checked after the sensitive flag is set, so the warning is masked as well.
  if (given) {
    TVK_WARNING("Following received data has been discarded because it has already been received: " << buffer);
    return false;
  }
  int slot = SlotOfPluginType(settings.getPluginType());
  if (slot < 0) {
    TVK_INFO("Following data has been discarded as plugin type is unknown: " << buffer);
    return false;
  }
  return store(slot, buffer);
}

bool AT9000Driver::setCodeLineData(SmartBuffer& codeLine) {
  SmartBuffer buffer(codeLine);
  if (buffer.getLength() == 0 || buffer.getData() == nullptr) {
    TVK_WARNING("[" << _deviceName << "] Code line data notification has been ignored because data are empty");
    return false;
  }
  buffer.setSensitiveData(keepsDataSecret());
  TVK_DEBUG("Received codeline Data: " << buffer);
  return store(kCodeLineSlot, buffer);
}

// Joins prefix, track 1, separator 1, track 2, separator 2, track 3 and suffix. Separators stay
// even beside an empty track, so the position of each track can still be told: "AB", "" and "C"
// with ";" as both separators and no prefix or suffix give "AB;;C". If all three tracks are empty
// nothing is stored, even with a prefix or suffix configured.
bool AT9000Driver::setSwipeData(const std::string& track1, const std::string& track2, const std::string& track3,
                                const std::vector<unsigned char>& prefix, const std::vector<unsigned char>& suffix,
                                const std::vector<unsigned char>& separator1,
                                const std::vector<unsigned char>& separator2) {
  if (track1.empty() && track2.empty() && track3.empty()) {
    TVK_WARNING("Swipe data notification has been ignored because data length is 0");
    return false;
  }
  // Card tracks are confidential whatever the device type: they are shown
  // masked, and the buffer carries the flag to every copy the core makes.
  TVK_DEBUG("Swipe data: T1: " << std::string(track1.size(), '?') << "\n T2: " << std::string(track2.size(), '?')
                               << "\n T3: " << std::string(track3.size(), '?'));
  const size_t total = prefix.size() + track1.size() + separator1.size() + track2.size() + separator2.size() +
                       track3.size() + suffix.size();
  // The extra byte takes the terminator written after the suffix; setLength() leaves it out, so
  // "AB;;C" occupies 6 bytes and has length 5.
  SmartBuffer buffer(static_cast<unsigned long>(total + 1));
  buffer.setSensitiveData(true);
  char* out = buffer.getData();
  if (out == nullptr) return false;
  size_t at = 0;
  auto put = [&](const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) out[at++] = p[i];
  };
  put(reinterpret_cast<const char*>(prefix.data()), prefix.size());
  put(track1.data(), track1.size());
  put(reinterpret_cast<const char*>(separator1.data()), separator1.size());
  put(track2.data(), track2.size());
  put(reinterpret_cast<const char*>(separator2.data()), separator2.size());
  put(track3.data(), track3.size());
  put(reinterpret_cast<const char*>(suffix.data()), suffix.size());
  out[at] = '\0';
  buffer.setLength(at);
  return store(kSwipeSlot, buffer);
}

// Takes `_slotLock` only, so it can be called under the connection point's `_lock`, where taking
// the driver's `_lock` would reverse the lock order.
bool AT9000Driver::hasPendingData() {
  toolbox::MutexLock g(_slotLock);
  return anyPendingLocked();
}

void AT9000Driver::notifyInputData() {
  if (_listener != nullptr) _listener->onInputData();
}

// Takes no lock of its own: open() calls it with `_lock` already held.
void AT9000Driver::notifyStatusChange() {
  if (_listener != nullptr) _listener->onStatusChange();
}

}  // namespace TVK
