/*
 * Remembers for each device the last error that the service logged about it, with its count and
 * times, for the status to show. Start registers the log with the trace manager; note matches each
 * line to devices and their ports, and shows a recent port problem in place of the device error
 * that follows from it. LastError reads the result. gLogLock guards the pointer and _lock the
 * table; where both are needed, gLogLock is taken first.
 */
#include "DeviceErrorLog.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "TVK/Configuration.h"
#include "TVK/Device.h"
#include "TVK/Log.h"
#include "TVK/PhysicalPort.h"

namespace TVK {

const int64_t DeviceErrorLog::kCauseGapMs;
const size_t DeviceErrorLog::kMaxTextLength;

namespace {

// The service's log, and the lock that guards the pointer: the status
// endpoint reads through it while Stop may take it away.
std::mutex gLogLock;
DeviceErrorLog* gLog = nullptr;

// The cast matters: isalnum is undefined for negative char values.
bool IsWordCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-'; }

}  // namespace

// Finds the name as a whole word. PRT1 is not found in PRT12 or XPRT1 but is in PRT1x, as only a
// digit can extend a name that ends in one. An empty name, as for a device without a port, never
// matches.
bool DeviceErrorLog::Mentions(const std::string& text, const std::string& name) {
  if (name.empty()) return false;
  const bool endsInDigit = std::isdigit(static_cast<unsigned char>(name.back())) != 0;
  for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
    if (at > 0 && IsWordCharacter(text[at - 1])) continue;
    const size_t end = at + name.size();
    if (end < text.size()) {
      const char next = text[end];
      if (endsInDigit ? std::isdigit(static_cast<unsigned char>(next)) != 0 : IsWordCharacter(next)) continue;
    }
    return true;
  }
  return false;
}

// A device keeps its history only while its port is unchanged; devices no longer listed are
// dropped.
void DeviceErrorLog::follow(const DeviceNames& devices) {
  toolbox::MutexLock g(_lock);
  std::map<std::string, Entry> kept;
  for (const auto& device : devices) {
    Entry& d = kept[device.first];
    auto known = _devices.find(device.first);
    if (known != _devices.end() && known->second.port == device.second) d = known->second;
    d.port = device.second;
  }
  _devices.swap(kept);
}

void DeviceErrorLog::note(int level, const std::string& line, int64_t wallMs) {
  if (level != kLogError && level != kLogWarning) return;
  const std::string text = line.size() > kMaxTextLength ? line.substr(0, kMaxTextLength) + "..." : line;
  // "[X] ..." is about X alone, whatever else it names.
  std::string subject;
  if (!line.empty() && line[0] == '[' && line.find(']') != std::string::npos)
    subject = line.substr(1, line.find(']') - 1);
  toolbox::MutexLock g(_lock);
  // A bracketed subject that is no followed device or port, such as [CLIENT#3], decides nothing:
  // the whole line is then searched.
  const bool subjectKnown = !subject.empty() && std::any_of(_devices.begin(), _devices.end(), [&](const auto& e) {
    return e.first == subject || e.second.port == subject;
  });
  for (auto& entry : _devices) {
    Entry& d = entry.second;
    const bool aboutDevice = subjectKnown ? subject == entry.first : Mentions(line, entry.first);
    const bool aboutPort = subjectKnown ? subject == d.port : Mentions(line, d.port);
    if (!aboutDevice && !aboutPort) continue;
    // Measured from the last line about this device or port, so closely spaced lines keep a cause
    // alive.
    if (wallMs - d.lineMs > kCauseGapMs) d.portText.clear();
    d.lineMs = wallMs;
    // A port warning at 1000 and a device error at 1200, within the gap, give the port's text,
    // since 1000, count 1. Had the port line been an error, it was already counted and the
    // device's error adds nothing.
    if (level == kLogError) {
      const bool consequence = aboutDevice && !d.portText.empty();
      const std::string& shown = consequence ? d.portText : text;
      // The port's error itself was the one counted.
      if (consequence && shown == d.error.text && d.error.lastMs == d.portMs) continue;
      if (shown == d.error.text) {
        ++d.error.count;
      } else {
        d.error.text = shown;
        d.error.sinceMs = consequence ? d.portMs : wallMs;
        d.error.count = 1;
      }
      d.error.lastMs = wallMs;
    }
    if (aboutPort && !aboutDevice) {
      d.portText = text;
      d.portMs = wallMs;
    }
  }
}

// Leaves *error untouched when it returns false.
bool DeviceErrorLog::lastError(const std::string& device, LastError_t* error) const {
  toolbox::MutexLock g(_lock);
  auto found = _devices.find(device);
  if (found == _devices.end() || found->second.error.count == 0) return false;
  *error = found->second.error;
  return true;
}

void DeviceErrorLog::Start(const Configuration& configuration) {
  DeviceNames devices;
  for (const TVK::Device* device : configuration.getDeviceList()) {
    if (device == nullptr) continue;
    const PhysicalPort* port = device->getPhysicalPort();
    devices.emplace_back(device->getName().str(), port != nullptr ? port->getName().str() : std::string());
  }
  std::lock_guard<std::mutex> g(gLogLock);
  // Later calls, after a reload, only update the device list; the handler is registered once.
  if (gLog != nullptr) {
    gLog->follow(devices);
    return;
  }
  tracer::TraceMgr* manager = tracer::TraceMgr::GetSingleton();
  if (manager == nullptr) return;
  gLog = new DeviceErrorLog(devices);
  // Whatever the log level: the status says what went wrong even when the
  // log file does not.
  tracer::Filter filter;
  filter.set(kLogGroup, kLogError);
  filter.set(kLogGroup, kLogWarning);
  manager->registerHandler(gLog, filter);
}

void DeviceErrorLog::Stop() {
  DeviceErrorLog* log;
  {
    // Waits for a LastError in progress; later ones find null, so none can reach the log being
    // deleted.
    std::lock_guard<std::mutex> g(gLogLock);
    log = gLog;
    gLog = nullptr;
  }
  if (log == nullptr) return;
  // Detached first: the log writer may be calling it.
  if (tracer::TraceMgr::GetSingleton() != nullptr) tracer::TraceMgr::GetSingleton()->shutdownHandler(log, 8, 11, 0);
  delete log;
}

bool DeviceErrorLog::LastError(const std::string& device, LastError_t* error) {
  std::lock_guard<std::mutex> g(gLogLock);
  return gLog != nullptr && gLog->lastError(device, error);
}

}  // namespace TVK
