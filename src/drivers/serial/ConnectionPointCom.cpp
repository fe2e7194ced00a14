#include "ConnectionPointCom.h"

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include "Poll.h"
#include "TVK/Configuration.h"
#include "TVK/Device.h"
#include "TVK/DeviceProtocol.h"
#include "TVK/Log.h"
#include "TVK/PhysicalPort.h"
#include "platform/Platform.h"

namespace TVK {

// Streamed into log lines, which take it by reference.
const int ConnectionPointCom::kMaxPorts;

namespace {

// The register of connection points and every owner table (RegisterLock);
// what the poller may be using (WalkLock, see the header).
ConnectionPointCom* gRegister[ConnectionPointCom::kMaxPorts];
std::mutex gRegisterLock;
std::mutex gWalkLock;
std::atomic<int> gWalkWaiters(0);

// Bytes taken from the port in one read; they are handed to the owners one by
// one, a share each pass, before the next read.
const size_t kReadChunk = 4096;

// Some port had more bytes than a pass hands over (poller thread only).
bool gReceiveBacklog = false;

// The poller's hold on the walk lock. It lets a core thread that waits for
// the lock have it first, so that Cleanup and removeOwner never wait for more
// than one pass step.
class PollerWalk {
 public:
  PollerWalk() {
    while (gWalkWaiters.load() > 0) std::this_thread::yield();
    gWalkLock.lock();
  }
  ~PollerWalk() { gWalkLock.unlock(); }
};

// A core thread's hold on the walk lock: the poller may be asleep holding it,
// so wake it first.
class CoreWalk {
 public:
  CoreWalk() {
    gWalkWaiters.fetch_add(1);
    Poll::Wake();
    gWalkLock.lock();
    gWalkWaiters.fetch_sub(1);
  }
  ~CoreWalk() { gWalkLock.unlock(); }
};

std::vector<ConnectionPointCom*> Registered() {
  std::lock_guard<std::mutex> lock(gRegisterLock);
  std::vector<ConnectionPointCom*> out;
  for (ConnectionPointCom* cp : gRegister)
    if (cp != nullptr) out.push_back(cp);
  return out;
}

std::string ErrorText(const platform::SerialError& error) {
  return "[WIN32 ERROR # " + std::to_string(error.code) + "]" + error.text;
}

std::string Dump(unsigned char byte) {
  if (byte >= 0x20 && byte <= 0x7E) return std::string(1, static_cast<char>(byte));
  char buf[8];
  snprintf(buf, sizeof buf, "\\x{%02X}", byte);
  return buf;
}

SmartTimestamp NonZero(SmartTimestamp t) {
  if (t == 0ul) t = 1ul;  // 0 is "no time set"
  return t;
}

}  // namespace

struct ConnectionPointCom::Impl {
  // Port lock: everything down to the wait results.
  mutable std::mutex portLock;
  platform::SerialPort* port = nullptr;
  int state = 0;  // 0 never opened, 1 open, 2 closed
  bool haveSettings = false;
  std::string settings;
  bool power = false;
  bool online = false;
  bool reportLines = false;  // power/online are to be reported to every owner
  bool linesPresent = false;
  bool lastDsr = false;
  bool lastCts = false;
  SmartTimestamp nextSample;
  SmartTimestamp reconnectAt;  // 0: no attempt scheduled
  bool ctsFlowOn = false;
  bool unappliedLogged = false;
  bool writeInProgress = false;
  const unsigned char* txData = nullptr;
  uint32_t txLength = 0;  // still to write
  bool readable = false;
  bool writable = false;
  bool hangup = false;

  // Poller thread only (reset by open, which runs only while the port is not
  // open and therefore not used by the poller).
  unsigned char rx[kReadChunk];
  size_t rxPos = 0;
  size_t rxLen = 0;
  ConnectionPointOwner* currentOwner = nullptr;
  ConnectionPointOwner* currentReader = nullptr;
  // The burst of bytes nobody took: its first byte was logged; `dropped`
  // more since the last report, which is due at `reportAt`.
  bool inDiscardBurst = false;
  uint64_t dropped = 0;
  SmartTimestamp lastDropAt;
  SmartTimestamp reportAt;

  // Register lock.
  ConnectionPointOwner* owners[kMaxOwners] = {};

  // Data lock.
  mutable std::mutex dataLock;
  bool dataRetrievedByCore = true;
  bool pendingData = false;
};

ConnectionPointCom::ConnectionPointCom(const std::string& name, bool reconnectEnabled, bool modeSupported,
                                       bool alwaysOnline, bool ctsOffOnWrite, bool powerIsOnlineStatus,
                                       bool sensitive)
    : _impl(new Impl),
      _name(name),
      _reconnectEnabled(reconnectEnabled),
      _modeSupported(modeSupported),
      _alwaysOnline(alwaysOnline),
      _ctsOffOnWrite(ctsOffOnWrite),
      _powerIsOnlineStatus(powerIsOnlineStatus),
      _sensitive(sensitive),
      _shared(false),
      _onGoingWrite(false),
      _sharingWaitForReply(false),
      _lastReceivedAt(SmartTimestamp::Now()),
      _checkCurrentBlockTimeOut(false) {
  TVK_DEBUG("ConnectionPointCom creation for " << _name);
}

ConnectionPointCom::~ConnectionPointCom() {
  reportDiscarded(SmartTimestamp::Now(), true);
  {
    std::lock_guard<std::mutex> lock(gRegisterLock);
    bool found = false;
    for (ConnectionPointCom*& slot : gRegister) {
      if (slot == this) {
        slot = nullptr;
        found = true;
      }
    }
    if (!found) TVK_ERROR(kTVKErrors_DriverLayer, "[" << _name << "] Cannot deregister port: port not found");
  }
  platform::SerialError ignored;
  platform::SerialClose(_impl->port, &ignored);
  delete _impl;
}

void ConnectionPointCom::Init() { TVK_DEBUG("Initialization of the ConnectionPointCom...."); }

void ConnectionPointCom::Cleanup() {
  TVK_DEBUG("Cleanup of the connection point...");
  for (ConnectionPointCom* cp : Registered()) {
    std::vector<ConnectionPointOwner*> owners;
    {
      std::lock_guard<std::mutex> lock(gRegisterLock);
      for (ConnectionPointOwner* o : cp->_impl->owners)
        if (o != nullptr) owners.push_back(o);
    }
    for (ConnectionPointOwner* o : owners) {
      if (o->isOpened()) {
        TVK_WARNING("[" << cp->_name << "] Not closed at the time of cleanup, let's close it here");
        o->close();
      }
    }
    TVK_DEBUG("All registered drivers on " << cp->_name
                                           << " have been closed, we delete this ConnectionPointCom object.");
    CoreWalk walk;
    delete cp;
  }
}

ConnectionPointCom* ConnectionPointCom::factory(ConnectionPointOwner* driver, const char* portName) {
  const std::string name(portName != nullptr ? portName : "");
  std::lock_guard<std::mutex> lock(gRegisterLock);
  ConnectionPointCom* cp = nullptr;
  for (ConnectionPointCom* c : gRegister)
    if (c != nullptr && c->_name == name) cp = c;
  if (cp == nullptr) {
    bool modeSupported = true, alwaysOnline = true, reconnectEnabled = true;
    bool ctsOffOnWrite = false, powerIsOnlineStatus = false, shared = false, waitForReply = false;
    bool sensitive = false;
    for (const Device* device : Configuration::GetSingleton()->getDeviceList()) {
      const PhysicalPort* port = device->getPhysicalPort();
      if (port == nullptr || port->getType() != PhysicalPort::SERIAL_PORT || port->getName().str() != name) continue;
      const SerialPort* serial = static_cast<const SerialPort*>(port);
      modeSupported = modeSupported && serial->isModeSupported();
      ctsOffOnWrite = ctsOffOnWrite || serial->isCTSOffOnWrite();
      powerIsOnlineStatus = powerIsOnlineStatus || serial->isPowerOnlineStatus();
      alwaysOnline = alwaysOnline && serial->isAlwaysOnline();
      reconnectEnabled = reconnectEnabled && serial->isReconnectEnabled();
      sensitive = sensitive || device->hasSensitiveData();
      const SerialProtocol* protocol = dynamic_cast<const SerialProtocol*>(device->getProtocol());
      if (protocol != nullptr) {
        shared = shared || protocol->isSharingSerialPort();
        waitForReply = waitForReply || protocol->getSharingWaitForReply();
      }
    }
    if (shared) {
      TVK_INFO(name << " is shared between several devices"
                    << (waitForReply ? " is waiting for reply (sharing)" : " is not waiting for replies (sharing)"));
    } else {
      TVK_INFO(name << " is not shared between several devices");
    }
    ConnectionPointCom** slot = nullptr;
    for (ConnectionPointCom*& s : gRegister)
      if (s == nullptr && slot == nullptr) slot = &s;
    if (slot == nullptr) {
      // A port outside the register would never be polled: refuse it.
      TVK_ERROR(kTVKErrors_DriverLayer, "[" << name << "] Cannot register port: maximum number of serial ports "
                                            << kMaxPorts << " reached.");
      TVK_ERROR(kTVKErrors_DriverLayer, "[" << (driver ? driver->getName() : std::string())
                                            << "] Failed instantiating a connection point for port " << name);
      return nullptr;
    }
    cp = new ConnectionPointCom(name, reconnectEnabled, modeSupported, alwaysOnline, ctsOffOnWrite,
                                powerIsOnlineStatus, sensitive);
    cp->_shared = shared;
    cp->_sharingWaitForReply = waitForReply;
    *slot = cp;  // published fully built
  }
  Impl* impl = cp->_impl;
  for (ConnectionPointOwner* o : impl->owners)
    if (o == driver) return cp;  // opened again before it was deregistered
  for (ConnectionPointOwner*& o : impl->owners) {
    if (o == nullptr) {
      o = driver;
      return cp;
    }
  }
  // A driver outside the owner table would believe itself open and never be
  // served: refuse it.
  TVK_ERROR(kTVKErrors_DriverLayer, "[" << (driver ? driver->getName() : std::string())
                                        << "] Failed registering with the connection point of port " << name);
  return nullptr;
}

void ConnectionPointCom::removeOwner(ConnectionPointOwner* driver) {
  CoreWalk walk;
  std::lock_guard<std::mutex> lock(gRegisterLock);
  for (ConnectionPointOwner*& o : _impl->owners)
    if (o == driver) o = nullptr;
  if (_impl->currentReader == driver) _impl->currentReader = nullptr;
  if (_impl->currentOwner == driver) {
    // Its bytes are the ones being written: they go with it.
    _impl->currentOwner = nullptr;
    std::lock_guard<std::mutex> port(_impl->portLock);
    _impl->writeInProgress = false;
    _impl->txLength = 0;
    _impl->txData = nullptr;
  }
}

void ConnectionPointCom::setConfig(const char* settings) {
  const std::string text(settings != nullptr ? settings : "");
  std::lock_guard<std::mutex> lock(_impl->portLock);
  if (_impl->haveSettings && _impl->settings != text) {
    TVK_WARNING("[" << _name << "] Overwriting previous port parameters " << _impl->settings << " with " << text
                    << ". Make sure all devices configured on this port have the same port settings.");
  }
  _impl->settings = text;
  _impl->haveSettings = true;
  TVK_DEBUG("Setting the port params: " << text);
}

// Lines to power and readiness, by the port's rules. Port lock held.
static void EvaluateLines(const std::string& name, bool dsr, bool cts, bool alwaysOnline, bool powerIsOnline,
                          bool* power, bool* online) {
  *online = cts;
  *power = dsr;
  if (cts && !dsr) {
    TVK_WARNING("[" << name
                    << "] Contradictive status: !DSR & CTS. Check device protocol settings. Will be reported as "
                       "offline instead.");
    *power = true;
    *online = false;
  }
  if (alwaysOnline) *power = *online = true;
  if (powerIsOnline) *online = *power;
}

Outcome_t ConnectionPointCom::open() {
  Impl* d = _impl;
  {
    std::unique_lock<std::mutex> lock(d->portLock);
    if (d->state == 1) {
      d->reportLines = true;
      lock.unlock();
      Poll::Wake();
      return OUTCOME_DONE;
    }
    // The settings reach the port through termios at every open below; there
    // is no system command to run beforehand.
    TVK_INFO("Mode command not supported for " << _name);
    const std::string path = platform::SerialPortPath(_name);
    platform::SerialError error;
    platform::SerialPort* port = nullptr;
    bool ok = platform::SerialOpen(path, &port, &error);
    if (!ok) {
      TVK_ERROR(kTVKErrors_DriverLayer,
                "[" << _name << "] Cannot open port: " << ErrorText(error) << " (" << path << ")");
    }
    platform::SerialSettings settings;
    if (ok && d->haveSettings) {
      ok = platform::SerialParseSettings(d->settings, &settings, &error);
      if (!ok) {
        TVK_ERROR(kTVKErrors_DriverLayer, "[" << _name << "] Cannot create configuration from string "
                                              << d->settings << ": " << ErrorText(error));
      }
    }
    if (ok && d->haveSettings) {
      ok = platform::SerialConfigure(port, settings, &error);
      if (!ok) {
        TVK_ERROR(kTVKErrors_DriverLayer, "[" << _name << "] Cannot set the port configuration: " << ErrorText(error));
      } else if (!d->unappliedLogged) {
        d->unappliedLogged = true;
        std::vector<std::string> unapplied = platform::SerialUnappliedSettings(settings);
        if (!unapplied.empty()) {
          std::string list;
          for (const std::string& s : unapplied) list += (list.empty() ? "" : " ") + s;
          TVK_INFO("[" << _name << "] Settings with no counterpart on this system, kept but not applied: " << list);
        }
        if (settings.stopBits == platform::SerialSettings::kStop1_5) {
          TVK_INFO("[" << _name << "] STOP=1.5 has no counterpart on this system: 2 stop bits are used");
        }
      }
      d->ctsFlowOn = settings.outCts || settings.rts == platform::SerialSettings::kRtsHandshake;
    }
    if (ok) TVK_DEBUG("[" << _name << "] Port " << path << " configured: " << d->settings);
    platform::SerialModemLines lines;
    if (ok) {
      ok = platform::SerialGetModemLines(port, &lines, &error);
      if (!ok) {
        TVK_ERROR(kTVKErrors_DriverLayer, "[" << _name << "] Cannot obtain the status: " << ErrorText(error));
        TVK_ERROR(kTVKErrors_DriverLayer, "[" << _name << "] Cannot activate status reporting");
      }
    }
    if (ok) {
      d->port = port;
      d->state = 1;
      d->linesPresent = lines.present;
      d->lastDsr = lines.dsr;
      d->lastCts = lines.cts;
      EvaluateLines(_name, lines.dsr, lines.cts, _alwaysOnline, _powerIsOnlineStatus, &d->power, &d->online);
      d->reportLines = true;
      d->nextSample = NonZero(SmartTimestamp::Now() + kLineSampleInterval);
      d->reconnectAt = 0ul;
      d->writeInProgress = false;
      d->txData = nullptr;
      d->txLength = 0;
      d->readable = d->writable = d->hangup = false;
      d->rxPos = d->rxLen = 0;
      {
        // Bytes that waited for the core went with the port when it closed.
        std::lock_guard<std::mutex> data(d->dataLock);
        d->pendingData = false;
      }
      lock.unlock();
      Poll::Wake();
      return OUTCOME_DONE;
    }
    platform::SerialClose(port, &error);
    closeLocked();
    requestReconnectLocked();
  }
  Poll::Wake();
  return OUTCOME_FAILED;
}

void ConnectionPointCom::close() {
  std::lock_guard<std::mutex> lock(_impl->portLock);
  closeLocked();
}

void ConnectionPointCom::closeLocked() {
  Impl* d = _impl;
  TVK_DEBUG("[" << _name << "] Port state: " << d->state);
  if (d->state == 2 && d->port == nullptr) {
    TVK_DEBUG("[" << _name << "] Port is already closed.");
  } else if (d->port != nullptr) {
    platform::SerialError error;
    if (!platform::SerialClose(d->port, &error)) {
      TVK_ERROR(kTVKErrors_DriverLayer, "[" << _name << "] Cannot close port: " << ErrorText(error));
    }
    d->port = nullptr;
  }
  d->state = 2;
  d->writeInProgress = false;
  d->txData = nullptr;
  d->txLength = 0;
  d->linesPresent = false;
  d->readable = d->writable = d->hangup = false;
  // Bytes received and not yet handed over go with the port.
  d->rxPos = d->rxLen = 0;
}

void ConnectionPointCom::requestReconnectLocked() {
  Impl* d = _impl;
  if (d->state == 1) closeLocked();
  d->power = false;
  d->online = false;
  d->reportLines = true;
  d->reconnectAt = _reconnectEnabled ? NonZero(SmartTimestamp::Now() + kMinReconnectInterval) : SmartTimestamp();
}

bool ConnectionPointCom::isOpen() const {
  std::lock_guard<std::mutex> lock(_impl->portLock);
  return _impl->state == 1;
}

bool ConnectionPointCom::isDataRetrieveByCoreLayer() const {
  std::lock_guard<std::mutex> lock(_impl->dataLock);
  return _impl->dataRetrievedByCore;
}

void ConnectionPointCom::setDataRetrieveByCoreLayer(bool retrieved) {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(_impl->dataLock);
    _impl->dataRetrievedByCore = retrieved;
    wake = retrieved && _impl->pendingData;
  }
  if (wake) Poll::Wake();
}

void ConnectionPointCom::notifyReadFromCoreLayer() { setDataRetrieveByCoreLayer(true); }

bool ConnectionPointCom::isPendingData() const {
  std::lock_guard<std::mutex> lock(_impl->dataLock);
  return _impl->pendingData;
}

void ConnectionPointCom::flushSerialSystemBuffer() {
  std::lock_guard<std::mutex> lock(_impl->portLock);
  if (_impl->state != 1) return;
  platform::SerialError error;
  if (!platform::SerialPurgeOutput(_impl->port, &error)) {
    TVK_WARNING("Cannot purge " << _name << " " << ErrorText(error));
  }
  // The rest of the write in progress is dropped with what was queued.
  _impl->writeInProgress = false;
  _impl->txData = nullptr;
  _impl->txLength = 0;
}

void ConnectionPointCom::resetOwner(ConnectionPointOwner* driver) {
  if (_impl->currentOwner == driver) {
    _impl->currentOwner = nullptr;
  } else if (_impl->currentOwner != nullptr) {
    TVK_WARNING("[" << _name << "] " << (driver ? driver->getName() : std::string())
                    << " attempted to release ownership held by " << _impl->currentOwner->getName());
  }
}

std::vector<ConnectionPointOwner*> ConnectionPointCom::owners() const {
  std::lock_guard<std::mutex> lock(gRegisterLock);
  std::vector<ConnectionPointOwner*> out;
  for (ConnectionPointOwner* o : _impl->owners)
    if (o != nullptr) out.push_back(o);
  return out;
}

// ---- Poller passes ----------------------------------------------------------

bool ConnectionPointCom::PollAreAllClosed() {
  std::lock_guard<std::mutex> lock(gRegisterLock);
  for (ConnectionPointCom* cp : gRegister)
    if (cp != nullptr) return false;
  return true;
}

bool ConnectionPointCom::PollClose() {
  PollerWalk walk;
  bool did = false;
  for (ConnectionPointCom* cp : Registered()) {
    Impl* d = cp->_impl;
    for (ConnectionPointOwner* o : cp->owners()) {
      if (!o->isClosed()) continue;
      {
        std::lock_guard<std::mutex> lock(gRegisterLock);
        for (ConnectionPointOwner*& slot : d->owners)
          if (slot == o) slot = nullptr;
      }
      // Let go of it in the same step as the owner table: its driver may be
      // freed as soon as deregister() returns, and it may have become
      // closing at any moment before this look.
      if (d->currentReader == o) d->currentReader = nullptr;
      if (d->currentOwner == o) {
        d->currentOwner = nullptr;
        // Its bytes are the ones being written, and they go with it.
        std::lock_guard<std::mutex> lock(d->portLock);
        d->writeInProgress = false;
        d->txData = nullptr;
        d->txLength = 0;
      }
      o->deregister();
    }
    if (cp->owners().empty()) {
      std::lock_guard<std::mutex> lock(d->portLock);
      // Nobody to reconnect for.
      d->reconnectAt = 0ul;
      if (d->state == 1) {
        TVK_DEBUG("Closing " << cp->_name);
        cp->closeLocked();
        did = true;
      }
    }
  }
  return did;
}

bool ConnectionPointCom::PollStatus() {
  PollerWalk walk;
  bool did = false;
  for (ConnectionPointCom* cp : Registered()) {
    Impl* d = cp->_impl;
    bool power, online;
    {
      std::lock_guard<std::mutex> lock(d->portLock);
      if (d->state == 1 && d->linesPresent && d->nextSample <= SmartTimestamp::Now()) {
        d->nextSample = NonZero(SmartTimestamp::Now() + kLineSampleInterval);
        platform::SerialModemLines lines;
        platform::SerialError error;
        if (!platform::SerialGetModemLines(d->port, &lines, &error)) {
          TVK_ERROR(kTVKErrors_DriverLayer, "[" << cp->_name << "] Cannot obtain the status: " << ErrorText(error));
          cp->requestReconnectLocked();
        } else if (lines.dsr != d->lastDsr || lines.cts != d->lastCts) {
          d->lastDsr = lines.dsr;
          d->lastCts = lines.cts;
          EvaluateLines(cp->_name, lines.dsr, lines.cts, cp->_alwaysOnline, cp->_powerIsOnlineStatus, &d->power,
                        &d->online);
          d->reportLines = true;
        }
      }
      if (!d->reportLines) continue;
      d->reportLines = false;
      power = d->power;
      online = d->online;
    }
    for (ConnectionPointOwner* o : cp->owners()) o->statusUpdate(power, online);
    did = true;
  }
  return did;
}

bool ConnectionPointCom::PollDataSent() {
  PollerWalk walk;
  bool did = false;
  for (ConnectionPointCom* cp : Registered()) {
    Impl* d = cp->_impl;
    ConnectionPointOwner* owner;
    {
      std::lock_guard<std::mutex> lock(d->portLock);
      if (d->state != 1 || !d->writeInProgress) continue;
      if (d->txLength > 0) {
        if (!d->writable && !d->hangup) continue;
        d->writable = false;
        platform::SerialError error;
        long n = platform::SerialWrite(d->port, d->txData, d->txLength, &error);
        if (n < 0) {
          TVK_ERROR(kTVKErrors_DriverLayer, "[" << cp->_name << "] Overlapped write failed: " << ErrorText(error));
          cp->requestReconnectLocked();
          did = true;
          continue;
        }
        d->txData += n;
        d->txLength -= static_cast<uint32_t>(n);
        if (d->txLength > 0) continue;  // the rest when there is room again
      }
      d->writeInProgress = false;
      d->txData = nullptr;
      owner = d->currentOwner;
    }
    did = true;
    if (owner != nullptr) {
      owner->writeComplete();
    } else {
      TVK_WARNING("[" << cp->_name << "] Illogical condition: current owner is not defined at the time of write completion");
    }
  }
  return did;
}

bool ConnectionPointCom::PollDataReceived() {
  PollerWalk walk;
  bool did = false;
  gReceiveBacklog = false;
  const SmartTimestamp now = SmartTimestamp::Now();
  for (ConnectionPointCom* cp : Registered()) {
    Impl* d = cp->_impl;
    cp->reportDiscarded(now, false);
    {
      std::lock_guard<std::mutex> lock(d->portLock);
      if (d->state != 1) continue;
      if (d->rxPos == d->rxLen && (d->readable || d->hangup)) {
        platform::SerialError error;
        long n = platform::SerialRead(d->port, d->rx, sizeof d->rx, &error);
        if (n < 0) {
          TVK_ERROR(kTVKErrors_DriverLayer, "[" << cp->_name << "] Overlapped read failed: " << ErrorText(error));
          cp->requestReconnectLocked();
          did = true;
          continue;
        }
        d->rxPos = 0;
        d->rxLen = static_cast<size_t>(n);
        // A full read may have left more behind: read again after these.
        d->readable = d->rxLen == sizeof d->rx;
      } else if (d->hangup && !cp->isDataRetrieveByCoreLayer()) {
        // Gone while its bytes wait for the core (an empty read names the
        // failure). Bytes waiting for their share are handed first.
        platform::SerialError error;
        platform::SerialRead(d->port, d->rx, 0, &error);
        TVK_ERROR(kTVKErrors_DriverLayer, "[" << cp->_name << "] Overlapped read failed: " << ErrorText(error));
        cp->requestReconnectLocked();
        did = true;
        continue;
      }
    }
    if (cp->handData() == OUTCOME_DONE) did = true;
  }
  return did;
}

bool ConnectionPointCom::HasReceiveBacklog() { return gReceiveBacklog; }

// Hands the bytes read one by one to the owners, in order, while the core
// has fetched the previous input, at most kMaxBytesPerPass of them.
// OUTCOME_DONE when it handed bytes, OUTCOME_DEFERRED when they all wait for
// the core, OUTCOME_FAILED when there were none. Poller thread, no lock held.
Outcome_t ConnectionPointCom::handData() {
  Impl* d = _impl;
  if (d->rxPos == d->rxLen) return OUTCOME_FAILED;  // nothing to hand
  std::vector<ConnectionPointOwner*> list = owners();
  bool handed = false;
  // One read's bytes all arrived by now; the clock is read once for them.
  const SmartTimestamp now = SmartTimestamp::Now();
  const size_t share = std::min(d->rxLen, d->rxPos + kMaxBytesPerPass);
  while (d->rxPos < share) {
    {
      std::lock_guard<std::mutex> lock(d->dataLock);
      if (!d->dataRetrievedByCore) {
        if (!d->pendingData) {
          TVK_INFO("[" << _name << "] Read operation completed but waiting for core layer to retrieve previous data");
        }
        d->pendingData = true;
        return handed ? OUTCOME_DONE : OUTCOME_DEFERRED;
      }
      d->pendingData = false;
    }
    const unsigned char byte = d->rx[d->rxPos++];
    handed = true;
    _lastReceivedAt = now;
    _checkCurrentBlockTimeOut = true;
    bool accepted = false;
    if (_shared) {
      for (ConnectionPointOwner* o : list) accepted = o->parseReceived(static_cast<char>(byte), true) || accepted;
    } else {
      if (d->currentReader != nullptr) accepted = d->currentReader->parseReceived(static_cast<char>(byte), false);
      for (size_t i = 0; !accepted && i < list.size(); ++i) {
        if (list[i] == d->currentReader) continue;
        if (list[i]->parseReceived(static_cast<char>(byte), false)) {
          accepted = true;
          d->currentReader = list[i];
        }
      }
    }
    if (!accepted) {
      discarded(byte, now);
    } else if (d->inDiscardBurst) {
      reportDiscarded(now, true);
    }
  }
  if (d->rxPos < d->rxLen) gReceiveBacklog = true;
  return OUTCOME_DONE;
}

// A byte nobody took: the first of a burst is logged as it is (masked on a
// port with sensitive data), the rest are counted. Poller thread.
void ConnectionPointCom::discarded(unsigned char byte, const SmartTimestamp& now) {
  Impl* d = _impl;
  if (!d->inDiscardBurst) {
    TVK_WARNING("[" << _name << "] Received character " << (_sensitive ? std::string("?") : Dump(byte))
                    << " has been discarded.");
    d->inDiscardBurst = true;
    d->dropped = 0;
    d->reportAt = NonZero(now + kDiscardReportInterval);
  } else {
    ++d->dropped;
  }
  d->lastDropAt = now;
}

// The count of the burst's further bytes, when it is due or the burst has
// ended (`force`: a byte was taken). Poller thread, or a core thread that
// holds the walk.
void ConnectionPointCom::reportDiscarded(const SmartTimestamp& now, bool force) {
  Impl* d = _impl;
  if (!d->inDiscardBurst) return;
  const bool ended = force || now - d->lastDropAt >= static_cast<int64_t>(kDiscardBurstGap);
  if (!ended && now < d->reportAt) return;
  if (d->dropped > 0) TVK_WARNING("[" << _name << "] ... " << d->dropped << " more characters discarded");
  d->dropped = 0;
  d->inDiscardBurst = !ended;
  d->reportAt = NonZero(now + kDiscardReportInterval);
}

bool ConnectionPointCom::PollTimeOut() {
  PollerWalk walk;
  bool did = false;
  for (ConnectionPointCom* cp : Registered())
    for (ConnectionPointOwner* o : cp->owners()) did = o->scheduledWork() || did;
  return did;
}

// Starts a write of the bytes an owner handed out. Poller thread, no lock held.
void ConnectionPointCom::activateWrite(const unsigned char* data, uint32_t length) {
  Impl* d = _impl;
  std::lock_guard<std::mutex> lock(d->portLock);
  if (d->state != 1) return;
  d->writeInProgress = true;
  d->txData = data;
  d->txLength = length;
  platform::SerialError error;
  long n = platform::SerialWrite(d->port, data, length, &error);
  if (n < 0) {
    d->writeInProgress = false;
    TVK_ERROR(kTVKErrors_DriverLayer, _name << ": Overlapped write failed (" << ErrorText(error) << ")");
    // A port that cannot take a write is as good as gone.
    requestReconnectLocked();
    return;
  }
  d->txData += n;
  d->txLength -= static_cast<uint32_t>(n);
  // The completion (or the rest, once there is room) is handled by the
  // write-completion step of the pass.
}

// CTS output flow off for control bytes (an acknowledgement is never held
// back by the device's CTS), on for data. Poller thread, no lock held.
void ConnectionPointCom::applyCtsRule(bool forData) {
  if (!_ctsOffOnWrite) return;
  Impl* d = _impl;
  std::lock_guard<std::mutex> lock(d->portLock);
  if (d->state != 1 || d->ctsFlowOn == forData) return;
  platform::SerialError error;
  if (!platform::SerialSetCtsFlow(d->port, forData, &error)) {
    if (forData) {
      TVK_ERROR(kTVKErrors_DriverLayer, "[" << _name << "] Cannot enable cts flow control:" << ErrorText(error));
    } else {
      TVK_ERROR(kTVKErrors_DriverLayer, _name << ": Cannot disable cts flow control (" << ErrorText(error) << ")");
    }
    return;
  }
  d->ctsFlowOn = forData;
}

bool ConnectionPointCom::handleReadyForNextSend() {
  Impl* d = _impl;
  unsigned char* bytes = nullptr;
  if (d->currentOwner != nullptr) {
    ConnectionPointOwner* owner = d->currentOwner;
    uint32_t ackWait = owner->getAckWaitBeforeNextSend();
    uint32_t n = owner->ctrlToSend(&bytes);
    if (n > 0) {
      applyCtsRule(false);
      activateWrite(bytes, n);
      if (ackWait != 0) platform::SleepMs(ackWait);
      return true;
    }
    n = owner->dataToSend(&bytes);
    if (n > 0) {
      activateWrite(bytes, n);
      return true;
    }
  }
  std::vector<ConnectionPointOwner*> list = owners();
  for (ConnectionPointOwner* o : list) {
    uint32_t n = o->ctrlToSend(&bytes);
    if (n > 0) {
      d->currentOwner = o;
      applyCtsRule(false);
      activateWrite(bytes, n);
      uint32_t ackWait = o->getAckWaitBeforeNextSend();
      if (ackWait != 0) platform::SleepMs(ackWait);
      return true;
    }
  }
  for (ConnectionPointOwner* o : list) {
    uint32_t n = o->dataToSend(&bytes);
    if (n > 0) {
      d->currentOwner = o;
      applyCtsRule(true);
      activateWrite(bytes, n);
      return true;
    }
  }
  return false;
}

bool ConnectionPointCom::PollOutbound() {
  PollerWalk walk;
  bool did = false;
  for (ConnectionPointCom* cp : Registered()) {
    {
      std::lock_guard<std::mutex> lock(cp->_impl->portLock);
      if (cp->_impl->state != 1 || cp->_impl->writeInProgress) continue;
    }
    did = cp->handleReadyForNextSend() || did;
  }
  return did;
}

bool ConnectionPointCom::PollReconnect() {
  PollerWalk walk;
  for (ConnectionPointCom* cp : Registered()) {
    {
      std::lock_guard<std::mutex> lock(cp->_impl->portLock);
      const SmartTimestamp at = cp->_impl->reconnectAt;
      if (at == 0ul || SmartTimestamp::Now() < at) continue;
    }
    if (cp->open() == OUTCOME_DONE) {
      ++cp->_reconnects;
      return true;
    }
    std::lock_guard<std::mutex> lock(cp->_impl->portLock);
    if (cp->_reconnectEnabled) cp->_impl->reconnectAt = NonZero(SmartTimestamp::Now() + kMinReconnectInterval);
  }
  return false;
}

bool ConnectionPointCom::PollCheckBlockReceived() {
  PollerWalk walk;
  bool did = false;
  for (ConnectionPointCom* cp : Registered()) {
    if (!cp->isOpen()) continue;
    // Every owner, not only the current reader: on a shared port there is
    // none, and the owner whose block the silence ends is the one that was
    // receiving it (the others have no block in progress by silence).
    for (ConnectionPointOwner* o : cp->owners()) {
      if (!o->isBlockReceivedTimeoutActivated() || !o->isCurrentBlockReceived()) continue;
      o->handleCompleteBlock();
      cp->_checkCurrentBlockTimeOut = false;
      TVK_DEBUG("Timeout for received data, block received for ConnectionPointCom[" << cp->_name << "]");
      did = true;
    }
  }
  return did;
}

uint32_t ConnectionPointCom::TimeB4Poll() {
  PollerWalk walk;
  const SmartTimestamp now = SmartTimestamp::Now();
  SmartTimestamp bound = now + kLongestPollerWait;
  for (ConnectionPointCom* cp : Registered()) {
    for (ConnectionPointOwner* o : cp->owners()) {
      SmartTimestamp due;
      if (o->isPollRequired(due) && due < bound) bound = due;
    }
    std::lock_guard<std::mutex> lock(cp->_impl->portLock);
    const Impl* d = cp->_impl;
    if (d->reconnectAt != 0ul && d->reconnectAt < bound) bound = d->reconnectAt;
    if (d->state == 1 && d->linesPresent && d->nextSample < bound) bound = d->nextSample;
    if (d->inDiscardBurst) {
      const SmartTimestamp gapEnd = d->lastDropAt + kDiscardBurstGap;
      if (gapEnd < bound) bound = gapEnd;
      if (d->reportAt < bound) bound = d->reportAt;
    }
  }
  int64_t ms = bound - now;
  if (ms < 0) ms = 0;
  return static_cast<uint32_t>(ms) + 1;
}

int ConnectionPointCom::WaitForWork(platform::SerialEvent* event, uint32_t timeoutMs) {
  PollerWalk walk;
  std::vector<ConnectionPointCom*> cps;
  std::vector<platform::SerialWaitItem> items;
  for (ConnectionPointCom* cp : Registered()) {
    Impl* d = cp->_impl;
    std::lock_guard<std::mutex> lock(d->portLock);
    if (d->state != 1) continue;
    platform::SerialWaitItem item;
    item.port = d->port;
    // A port whose bytes wait for the core is not read, so it cannot wake
    // the poller over and over; the core's fetch does.
    item.wantRead = d->rxPos == d->rxLen;
    item.wantWrite = d->writeInProgress && d->txLength > 0;
    items.push_back(item);
    cps.push_back(cp);
  }
  platform::SerialError error;
  int rc = platform::SerialWait(event, items.data(), items.size(), timeoutMs, &error);
  if (rc < 0) {
    TVK_ERROR(kTVKErrors_DriverLayer, "Poller wait failed: " << ErrorText(error));
    return rc;
  }
  for (size_t i = 0; i < cps.size(); ++i) {
    Impl* d = cps[i]->_impl;
    std::lock_guard<std::mutex> lock(d->portLock);
    if (d->port != items[i].port) continue;
    d->readable = d->readable || items[i].readable;
    d->writable = d->writable || items[i].writable;
    d->hangup = d->hangup || items[i].hangup;
  }
  return rc;
}

}  // namespace TVK
