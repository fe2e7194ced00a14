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

toolbox::Mutex ConnectionPointCom::_WalkLock;
toolbox::Mutex ConnectionPointCom::_RegisterLock;
ConnectionPointCom* ConnectionPointCom::_Register[ConnectionPointCom::kMaxPorts];
std::atomic<int> ConnectionPointCom::_WalkWaiters(0);

// The poller's hold on the walk lock. It lets a core thread that waits for
// the lock have it first, so that Cleanup and removeOwner never wait for more
// than one pass step.
class TVK_SCOPED_CAPABILITY ConnectionPointCom::PollerWalk {
 public:
  PollerWalk() TVK_ACQUIRE(_WalkLock) {
    while (_WalkWaiters.load() > 0) std::this_thread::yield();
    _WalkLock.lock();
  }
  ~PollerWalk() TVK_RELEASE() { _WalkLock.unlock(); }
};

// A core thread's hold on the walk lock: the poller may be asleep holding it,
// so wake it first.
class TVK_SCOPED_CAPABILITY ConnectionPointCom::CoreWalk {
 public:
  CoreWalk() TVK_ACQUIRE(_WalkLock) {
    _WalkWaiters.fetch_add(1);
    Poll::Wake();
    _WalkLock.lock();
    _WalkWaiters.fetch_sub(1);
  }
  ~CoreWalk() TVK_RELEASE() { _WalkLock.unlock(); }
};

std::vector<ConnectionPointCom*> ConnectionPointCom::Registered() {
  toolbox::MutexLock lock(_RegisterLock);
  std::vector<ConnectionPointCom*> out;
  for (ConnectionPointCom* cp : _Register)
    if (cp != nullptr) out.push_back(cp);
  return out;
}

namespace {

std::string ErrorText(const platform::SerialError& error) {
  return "[WIN32 ERROR # " + std::to_string(error.code) + "]" + error.text;
}

// What failed, for the log: the step the system names (opening a port on
// Windows also sets its time-outs, say), else the caller's own words.
const char* Failed(const platform::SerialError& error, const char* call) {
  return error.step.empty() ? call : error.step.c_str();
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
      _sharingWaitForReply(false) {
  _impl->lastReceivedAt = SmartTimestamp::Now();
  TVK_DEBUG("ConnectionPointCom creation for " << _name);
}

// Only Cleanup deletes a connection point, with the walk lock held.
ConnectionPointCom::~ConnectionPointCom() {
  {
    toolbox::MutexLock lock(_RegisterLock);
    bool found = false;
    for (ConnectionPointCom*& slot : _Register) {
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
      toolbox::MutexLock lock(_RegisterLock);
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
    cp->reportDiscarded(SmartTimestamp::Now(), true);
    delete cp;
  }
}

ConnectionPointCom* ConnectionPointCom::factory(ConnectionPointOwner* driver, const char* portName) {
  const std::string name(portName != nullptr ? portName : "");
  toolbox::MutexLock lock(_RegisterLock);
  ConnectionPointCom* cp = nullptr;
  for (ConnectionPointCom* c : _Register)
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
    for (ConnectionPointCom*& s : _Register)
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
  toolbox::MutexLock lock(_RegisterLock);
  for (ConnectionPointOwner*& o : _impl->owners)
    if (o == driver) o = nullptr;
  if (_impl->currentReader == driver) _impl->currentReader = nullptr;
  if (_impl->currentOwner == driver) {
    // Its bytes are the ones being written: they go with it.
    _impl->currentOwner = nullptr;
    toolbox::MutexLock port(_impl->portLock);
    _impl->writeInProgress = false;
    _impl->txLength = 0;
    _impl->txData = nullptr;
  }
}

void ConnectionPointCom::setConfig(const char* settings) {
  const std::string text(settings != nullptr ? settings : "");
  toolbox::MutexLock lock(_impl->portLock);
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
  Outcome_t outcome;
  {
    toolbox::MutexLock lock(_impl->portLock);
    outcome = openLocked();
  }
  // What the open found, the lines or the failure, is reported on the poller thread.
  Poll::Wake();
  return outcome;
}

Outcome_t ConnectionPointCom::openLocked() {
  {
    if (_impl->state == 1) {
      _impl->reportLines = true;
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
      TVK_ERROR(kTVKErrors_DriverLayer, "[" << _name << "] " << Failed(error, "Cannot open port") << ": "
                                            << ErrorText(error) << " (" << path << ")");
    }
    platform::SerialSettings settings;
    if (ok && _impl->haveSettings) {
      ok = platform::SerialParseSettings(_impl->settings, &settings, &error);
      if (!ok) {
        TVK_ERROR(kTVKErrors_DriverLayer, "[" << _name << "] Cannot create configuration from string "
                                              << _impl->settings << ": " << ErrorText(error));
      }
    }
    if (ok && _impl->haveSettings) {
      ok = platform::SerialConfigure(port, settings, &error);
      if (!ok) {
        TVK_ERROR(kTVKErrors_DriverLayer, "[" << _name << "] Cannot set the port configuration: " << ErrorText(error));
      } else if (!_impl->unappliedLogged) {
        _impl->unappliedLogged = true;
        std::vector<std::string> unapplied = platform::SerialUnappliedSettings(settings);
        if (!unapplied.empty()) {
          std::string list;
          for (const std::string& s : unapplied) list += (list.empty() ? "" : " ") + s;
          TVK_INFO("[" << _name << "] Settings with no counterpart on this system, kept but not applied: " << list);
        }
        for (const std::string& note : platform::SerialSettingsNotes(settings)) TVK_INFO("[" << _name << "] " << note);
      }
      _impl->ctsFlowOn = settings.outCts || settings.rts == platform::SerialSettings::kRtsHandshake;
    }
    if (ok) TVK_DEBUG("[" << _name << "] Port " << path << " configured: " << _impl->settings);
    platform::SerialModemLines lines;
    if (ok) {
      ok = platform::SerialGetModemLines(port, &lines, &error);
      if (!ok) {
        TVK_ERROR(kTVKErrors_DriverLayer, "[" << _name << "] Cannot obtain the status: " << ErrorText(error));
        TVK_ERROR(kTVKErrors_DriverLayer, "[" << _name << "] Cannot activate status reporting");
      }
    }
    if (ok) {
      _impl->port = port;
      _impl->state = 1;
      _impl->linesPresent = lines.present;
      _impl->linesSignalled = lines.signalled;
      _impl->linesChanged = false;
      _impl->lastDsr = lines.dsr;
      _impl->lastCts = lines.cts;
      EvaluateLines(_name, lines.dsr, lines.cts, _alwaysOnline, _powerIsOnlineStatus, &_impl->power, &_impl->online);
      _impl->reportLines = true;
      _impl->nextSample = NonZero(SmartTimestamp::Now() + kLineSampleInterval);
      _impl->reconnectAt = 0ul;
      _impl->writeInProgress = false;
      _impl->txData = nullptr;
      _impl->txLength = 0;
      _impl->readable = _impl->writable = _impl->hangup = false;
      {
        // Bytes that waited for the core went with the port when it closed.
        toolbox::MutexLock data(_impl->dataLock);
        _impl->pendingData = false;
      }
      return OUTCOME_DONE;
    }
    platform::SerialClose(port, &error);
    closeLocked();
    requestReconnectLocked();
  }
  return OUTCOME_FAILED;
}

void ConnectionPointCom::closeLocked() {
  TVK_DEBUG("[" << _name << "] Port state: " << _impl->state);
  if (_impl->state == 2 && _impl->port == nullptr) {
    TVK_DEBUG("[" << _name << "] Port is already closed.");
  } else if (_impl->port != nullptr) {
    platform::SerialError error;
    if (!platform::SerialClose(_impl->port, &error)) {
      TVK_ERROR(kTVKErrors_DriverLayer, "[" << _name << "] Cannot close port: " << ErrorText(error));
    }
    _impl->port = nullptr;
  }
  _impl->state = 2;
  _impl->writeInProgress = false;
  _impl->txData = nullptr;
  _impl->txLength = 0;
  _impl->linesPresent = false;
  _impl->linesChanged = false;
  _impl->readable = _impl->writable = _impl->hangup = false;
}

void ConnectionPointCom::dropReceived() { _impl->rxPos = _impl->rxLen = 0; }

void ConnectionPointCom::requestReconnectLocked() {
  if (_impl->state == 1) closeLocked();
  _impl->power = false;
  _impl->online = false;
  _impl->reportLines = true;
  _impl->reconnectAt = _reconnectEnabled ? NonZero(SmartTimestamp::Now() + kMinReconnectInterval) : SmartTimestamp();
}

bool ConnectionPointCom::isOpen() const {
  toolbox::MutexLock lock(_impl->portLock);
  return _impl->state == 1;
}

bool ConnectionPointCom::isDataRetrieveByCoreLayer() const {
  toolbox::MutexLock lock(_impl->dataLock);
  return _impl->dataRetrievedByCore;
}

void ConnectionPointCom::setDataRetrieveByCoreLayer(bool retrieved) {
  bool wake;
  {
    toolbox::MutexLock lock(_impl->dataLock);
    _impl->dataRetrievedByCore = retrieved;
    wake = retrieved && _impl->pendingData;
  }
  if (wake) Poll::Wake();
}

void ConnectionPointCom::notifyReadFromCoreLayer() { setDataRetrieveByCoreLayer(true); }

bool ConnectionPointCom::isPendingData() const {
  toolbox::MutexLock lock(_impl->dataLock);
  return _impl->pendingData;
}

void ConnectionPointCom::flushSerialSystemBuffer() {
  toolbox::MutexLock lock(_impl->portLock);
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

// Owners call these from inside the poller's calls, under the walk lock.
SmartTimestamp ConnectionPointCom::RcvedAt() const {
  _WalkLock.assertHeld();
  return _impl->lastReceivedAt;
}

bool ConnectionPointCom::isCheckCurrentBlockTimeOut() const {
  _WalkLock.assertHeld();
  return _impl->checkCurrentBlockTimeOut;
}

void ConnectionPointCom::resetOwner(ConnectionPointOwner* driver) {
  _WalkLock.assertHeld();
  if (_impl->currentOwner == driver) {
    _impl->currentOwner = nullptr;
  } else if (_impl->currentOwner != nullptr) {
    TVK_WARNING("[" << _name << "] " << (driver ? driver->getName() : std::string())
                    << " attempted to release ownership held by " << _impl->currentOwner->getName());
  }
}

std::vector<ConnectionPointOwner*> ConnectionPointCom::owners() const {
  toolbox::MutexLock lock(_RegisterLock);
  std::vector<ConnectionPointOwner*> out;
  for (ConnectionPointOwner* o : _impl->owners)
    if (o != nullptr) out.push_back(o);
  return out;
}

// ---- Poller passes ----------------------------------------------------------

bool ConnectionPointCom::PollAreAllClosed() {
  toolbox::MutexLock lock(_RegisterLock);
  for (ConnectionPointCom* cp : _Register)
    if (cp != nullptr) return false;
  return true;
}

bool ConnectionPointCom::PollClose() {
  PollerWalk walk;
  bool did = false;
  for (ConnectionPointCom* cp : Registered()) {
    for (ConnectionPointOwner* o : cp->owners()) {
      if (!o->isClosed()) continue;
      {
        toolbox::MutexLock lock(_RegisterLock);
        for (ConnectionPointOwner*& slot : cp->_impl->owners)
          if (slot == o) slot = nullptr;
      }
      // Let go of it in the same step as the owner table: its driver may be
      // freed as soon as deregister() returns, and it may have become
      // closing at any moment before this look.
      if (cp->_impl->currentReader == o) cp->_impl->currentReader = nullptr;
      if (cp->_impl->currentOwner == o) {
        cp->_impl->currentOwner = nullptr;
        // Its bytes are the ones being written, and they go with it.
        toolbox::MutexLock lock(cp->_impl->portLock);
        cp->_impl->writeInProgress = false;
        cp->_impl->txData = nullptr;
        cp->_impl->txLength = 0;
      }
      o->deregister();
    }
    if (cp->owners().empty()) {
      toolbox::MutexLock lock(cp->_impl->portLock);
      // Nobody to reconnect for.
      cp->_impl->reconnectAt = 0ul;
      if (cp->_impl->state == 1) {
        TVK_DEBUG("Closing " << cp->_name);
        cp->closeLocked();
        cp->dropReceived();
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
    bool power, online;
    {
      toolbox::MutexLock lock(cp->_impl->portLock);
      // The lines are read when the wait saw them change where the system
      // says so, else every kLineSampleInterval.
      const bool sample = cp->_impl->linesSignalled ? cp->_impl->linesChanged
                                                    : cp->_impl->nextSample <= SmartTimestamp::Now();
      if (cp->_impl->state == 1 && cp->_impl->linesPresent && sample) {
        cp->_impl->nextSample = NonZero(SmartTimestamp::Now() + kLineSampleInterval);
        cp->_impl->linesChanged = false;
        platform::SerialModemLines lines;
        platform::SerialError error;
        if (!platform::SerialGetModemLines(cp->_impl->port, &lines, &error)) {
          TVK_ERROR(kTVKErrors_DriverLayer, "[" << cp->_name << "] Cannot obtain the status: " << ErrorText(error));
          cp->requestReconnectLocked();
          cp->dropReceived();
        } else if (lines.dsr != cp->_impl->lastDsr || lines.cts != cp->_impl->lastCts) {
          cp->_impl->lastDsr = lines.dsr;
          cp->_impl->lastCts = lines.cts;
          EvaluateLines(cp->_name, lines.dsr, lines.cts, cp->_alwaysOnline, cp->_powerIsOnlineStatus, &cp->_impl->power,
                        &cp->_impl->online);
          cp->_impl->reportLines = true;
        }
      }
      if (!cp->_impl->reportLines) continue;
      cp->_impl->reportLines = false;
      power = cp->_impl->power;
      online = cp->_impl->online;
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
    ConnectionPointOwner* owner;
    {
      toolbox::MutexLock lock(cp->_impl->portLock);
      if (cp->_impl->state != 1 || !cp->_impl->writeInProgress) continue;
      if (cp->_impl->txLength > 0) {
        if (!cp->_impl->writable && !cp->_impl->hangup) continue;
        cp->_impl->writable = false;
        platform::SerialError error;
        long n = platform::SerialWrite(cp->_impl->port, cp->_impl->txData, cp->_impl->txLength, &error);
        if (n < 0) {
          TVK_ERROR(kTVKErrors_DriverLayer, "[" << cp->_name << "] Overlapped write failed: " << ErrorText(error));
          cp->requestReconnectLocked();
          cp->dropReceived();
          did = true;
          continue;
        }
        cp->_impl->txData += n;
        cp->_impl->txLength -= static_cast<uint32_t>(n);
        if (cp->_impl->txLength > 0) continue;  // the rest when there is room again
      }
      cp->_impl->writeInProgress = false;
      cp->_impl->txData = nullptr;
      owner = cp->_impl->currentOwner;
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

bool ConnectionPointCom::PollDataReceived(bool* backlog) {
  PollerWalk walk;
  bool did = false;
  if (backlog != nullptr) *backlog = false;
  const SmartTimestamp now = SmartTimestamp::Now();
  for (ConnectionPointCom* cp : Registered()) {
    cp->reportDiscarded(now, false);
    {
      toolbox::MutexLock lock(cp->_impl->portLock);
      if (cp->_impl->state != 1) continue;
      if (cp->_impl->rxPos == cp->_impl->rxLen && (cp->_impl->readable || cp->_impl->hangup)) {
        platform::SerialError error;
        long n = platform::SerialRead(cp->_impl->port, cp->_impl->rx, sizeof cp->_impl->rx, &error);
        if (n < 0) {
          TVK_ERROR(kTVKErrors_DriverLayer,
                    "[" << cp->_name << "] " << Failed(error, "Overlapped read failed") << ": " << ErrorText(error));
          cp->requestReconnectLocked();
          cp->dropReceived();
          did = true;
          continue;
        }
        cp->_impl->rxPos = 0;
        cp->_impl->rxLen = static_cast<size_t>(n);
        // A full read may have left more behind: read again after these.
        cp->_impl->readable = cp->_impl->rxLen == sizeof cp->_impl->rx;
      } else if (cp->_impl->hangup && !cp->isDataRetrieveByCoreLayer()) {
        // Gone while its bytes wait for the core (an empty read names the
        // failure). Bytes waiting for their share are handed first.
        platform::SerialError error;
        platform::SerialRead(cp->_impl->port, cp->_impl->rx, 0, &error);
        TVK_ERROR(kTVKErrors_DriverLayer,
                  "[" << cp->_name << "] " << Failed(error, "Overlapped read failed") << ": " << ErrorText(error));
        cp->requestReconnectLocked();
        cp->dropReceived();
        did = true;
        continue;
      }
    }
    bool more = false;
    if (cp->handData(&more) == OUTCOME_DONE) did = true;
    if (more && backlog != nullptr) *backlog = true;
  }
  return did;
}

// Hands the bytes read one by one to the owners, in order, while the core
// has fetched the previous input, at most kMaxBytesPerPass of them (*more:
// some are left for the next pass).
// OUTCOME_DONE when it handed bytes, OUTCOME_DEFERRED when they all wait for
// the core, OUTCOME_FAILED when there were none. Poller thread, no lock held.
Outcome_t ConnectionPointCom::handData(bool* more) {
  if (_impl->rxPos == _impl->rxLen) return OUTCOME_FAILED;  // nothing to hand
  std::vector<ConnectionPointOwner*> list = owners();
  bool handed = false;
  // One read's bytes all arrived by now; the clock is read once for them.
  const SmartTimestamp now = SmartTimestamp::Now();
  const size_t share = std::min(_impl->rxLen, _impl->rxPos + kMaxBytesPerPass);
  while (_impl->rxPos < share) {
    {
      toolbox::MutexLock lock(_impl->dataLock);
      if (!_impl->dataRetrievedByCore) {
        if (!_impl->pendingData) {
          TVK_INFO("[" << _name << "] Read operation completed but waiting for core layer to retrieve previous data");
        }
        _impl->pendingData = true;
        return handed ? OUTCOME_DONE : OUTCOME_DEFERRED;
      }
      _impl->pendingData = false;
    }
    const unsigned char byte = _impl->rx[_impl->rxPos++];
    handed = true;
    _impl->lastReceivedAt = now;
    _impl->checkCurrentBlockTimeOut = true;
    bool accepted = false;
    if (_shared) {
      for (ConnectionPointOwner* o : list) accepted = o->parseReceived(static_cast<char>(byte), true) || accepted;
    } else {
      if (_impl->currentReader != nullptr) accepted = _impl->currentReader->parseReceived(static_cast<char>(byte), false);
      for (size_t i = 0; !accepted && i < list.size(); ++i) {
        if (list[i] == _impl->currentReader) continue;
        if (list[i]->parseReceived(static_cast<char>(byte), false)) {
          accepted = true;
          _impl->currentReader = list[i];
        }
      }
    }
    if (!accepted) {
      discarded(byte, now);
    } else if (_impl->inDiscardBurst) {
      reportDiscarded(now, true);
    }
  }
  *more = _impl->rxPos < _impl->rxLen;
  return OUTCOME_DONE;
}

// A byte nobody took: the first of a burst is logged as it is (masked on a
// port with sensitive data), the rest are counted. Poller thread.
void ConnectionPointCom::discarded(unsigned char byte, const SmartTimestamp& now) {
  if (!_impl->inDiscardBurst) {
    TVK_WARNING("[" << _name << "] Received character " << (_sensitive ? std::string("?") : Dump(byte))
                    << " has been discarded.");
    _impl->inDiscardBurst = true;
    _impl->dropped = 0;
    _impl->reportAt = NonZero(now + kDiscardReportInterval);
  } else {
    ++_impl->dropped;
  }
  _impl->lastDropAt = now;
}

// The count of the burst's further bytes, when it is due or the burst has
// ended (`force`: a byte was taken). Poller thread, or a core thread that
// holds the walk.
void ConnectionPointCom::reportDiscarded(const SmartTimestamp& now, bool force) {
  if (!_impl->inDiscardBurst) return;
  const bool ended = force || now - _impl->lastDropAt >= static_cast<int64_t>(kDiscardBurstGap);
  if (!ended && now < _impl->reportAt) return;
  if (_impl->dropped > 0) TVK_WARNING("[" << _name << "] ... " << _impl->dropped << " more characters discarded");
  _impl->dropped = 0;
  _impl->inDiscardBurst = !ended;
  _impl->reportAt = NonZero(now + kDiscardReportInterval);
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
  toolbox::MutexLock lock(_impl->portLock);
  if (_impl->state != 1) return;
  _impl->writeInProgress = true;
  _impl->txData = data;
  _impl->txLength = length;
  platform::SerialError error;
  long n = platform::SerialWrite(_impl->port, data, length, &error);
  if (n < 0) {
    _impl->writeInProgress = false;
    TVK_ERROR(kTVKErrors_DriverLayer, _name << ": Overlapped write failed (" << ErrorText(error) << ")");
    // A port that cannot take a write is as good as gone.
    requestReconnectLocked();
    dropReceived();
    return;
  }
  _impl->txData += n;
  _impl->txLength -= static_cast<uint32_t>(n);
  // The completion (or the rest, once there is room) is handled by the
  // write-completion step of the pass.
}

// CTS output flow off for control bytes (an acknowledgement is never held
// back by the device's CTS), on for data. Poller thread, no lock held.
void ConnectionPointCom::applyCtsRule(bool forData) {
  if (!_ctsOffOnWrite) return;
  toolbox::MutexLock lock(_impl->portLock);
  if (_impl->state != 1 || _impl->ctsFlowOn == forData) return;
  platform::SerialError error;
  if (!platform::SerialSetCtsFlow(_impl->port, forData, &error)) {
    if (forData) {
      TVK_ERROR(kTVKErrors_DriverLayer, "[" << _name << "] Cannot enable cts flow control:" << ErrorText(error));
    } else {
      TVK_ERROR(kTVKErrors_DriverLayer, _name << ": Cannot disable cts flow control (" << ErrorText(error) << ")");
    }
    return;
  }
  _impl->ctsFlowOn = forData;
}

bool ConnectionPointCom::handleReadyForNextSend() {
  unsigned char* bytes = nullptr;
  if (_impl->currentOwner != nullptr) {
    ConnectionPointOwner* owner = _impl->currentOwner;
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
      _impl->currentOwner = o;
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
      _impl->currentOwner = o;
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
      toolbox::MutexLock lock(cp->_impl->portLock);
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
      toolbox::MutexLock lock(cp->_impl->portLock);
      const SmartTimestamp at = cp->_impl->reconnectAt;
      if (at == 0ul || SmartTimestamp::Now() < at) continue;
    }
    if (cp->open() == OUTCOME_DONE) {
      ++cp->_reconnects;
      return true;
    }
    toolbox::MutexLock lock(cp->_impl->portLock);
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
      cp->_impl->checkCurrentBlockTimeOut = false;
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
    toolbox::MutexLock lock(cp->_impl->portLock);
    if (cp->_impl->reconnectAt != 0ul && cp->_impl->reconnectAt < bound) bound = cp->_impl->reconnectAt;
    if (cp->_impl->state == 1 && cp->_impl->linesPresent && !cp->_impl->linesSignalled &&
        cp->_impl->nextSample < bound)
      bound = cp->_impl->nextSample;
    if (cp->_impl->inDiscardBurst) {
      const SmartTimestamp gapEnd = cp->_impl->lastDropAt + kDiscardBurstGap;
      if (gapEnd < bound) bound = gapEnd;
      if (cp->_impl->reportAt < bound) bound = cp->_impl->reportAt;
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
    toolbox::MutexLock lock(cp->_impl->portLock);
    if (cp->_impl->state != 1) continue;
    platform::SerialWaitItem item;
    item.port = cp->_impl->port;
    // A port whose bytes wait for the core is not read, so it cannot wake
    // the poller over and over; the core's fetch does.
    item.wantRead = cp->_impl->rxPos == cp->_impl->rxLen;
    item.wantWrite = cp->_impl->writeInProgress && cp->_impl->txLength > 0;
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
    ConnectionPointCom* cp = cps[i];
    toolbox::MutexLock lock(cp->_impl->portLock);
    if (cp->_impl->port != items[i].port) continue;
    cp->_impl->readable = cp->_impl->readable || items[i].readable;
    cp->_impl->writable = cp->_impl->writable || items[i].writable;
    cp->_impl->hangup = cp->_impl->hangup || items[i].hangup;
    cp->_impl->linesChanged = cp->_impl->linesChanged || items[i].linesChanged;
  }
  return rc;
}

}  // namespace TVK
