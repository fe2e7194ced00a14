#include "TVK/ConfigChecker.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TVK/AT9000Port.h"
#include "TVK/Configuration.h"
#include "TVK/Device.h"
#include "TVK/DeviceProtocol.h"
#include "TVK/Log.h"
#include "TVK/LogSettings.h"
#include "TVK/PhysicalPort.h"
#include "TVK/SdkLibraries.h"
#include "platform/DynamicLibrary.h"
#include "platform/Network.h"
#include "platform/Platform.h"
#include "platform/SerialPort.h"
#include "platform/Spooler.h"
#include "toolbox/Thread.h"
#include "tracer/Trace.h"

namespace TVK {

namespace {

// Copies warnings and errors to the checker's output as they are logged.
class CheckOutput : public tracer::TraceHandler {
 public:
  explicit CheckOutput(std::ostream& out) : _out(out), _errors(0), _warnings(0) {}
  void write(const tracer::TraceRecord& record) override {
    if (record.group != kLogGroup) return;
    // It sums up the faults already shown: the verdict says as much.
    if (record.text == Configuration::kLoadFailedText) return;
    if (record.level == kLogError) {
      ++_errors;
      _out << "error: " << record.text << "\n";
    } else if (record.level == kLogWarning) {
      ++_warnings;
      _out << "warning: " << record.text << "\n";
    }
  }
  void flush() override { _out.flush(); }
  // The checker prints its summary right after loading: the lines must be out by then.
  bool synchronous() const override { return true; }
  // A finding of the check itself, counted with the loader's warnings.
  void warn(const std::string& text) {
    ++_warnings;
    _out << "warning: " << text << "\n";
  }
  void error(const std::string& text) {
    ++_errors;
    _out << "error: " << text << "\n";
  }
  int errors() const { return _errors; }
  int warnings() const { return _warnings; }

 private:
  std::ostream& _out;
  int _errors;
  int _warnings;
};

const char* PortTypeName(PhysicalPort::PortType_t type) {
  switch (type) {
    case PhysicalPort::SERIAL_PORT: return "serial";
    case PhysicalPort::PARALLEL_PORT: return "parallel";
    case PhysicalPort::SPOOLER_PORT: return "spooler";
    case PhysicalPort::TRACIENT_PORT: return "tracient";
    case PhysicalPort::AT9000_PORT: return "AT9000";
    default: return "unknown";
  }
}

// Device types of the check-in and boarding world that Tarvik's clients ask
// for; any other type loads and is served, but is most often a typo.
const char* const kUsualDeviceTypes[] = {"ATB", "BCP", "BCR", "BGR", "BTP", "DCP", "DGR", "KBD", "LSR",
                                         "MSR", "OCR", "PRT", "RFR", "SCN", "TKP"};

// How long the check waits for the print server's answer about one queue.
const unsigned long kSpoolerProbeMs = 3000;

// Asks the print server about one queue on a thread of its own, so that a
// server that hangs is reported after a short wait instead of being waited
// for. A probe still running when the check ends is left behind: the
// process is about to exit.
bool ProbeSpoolerQueue(const std::string& name, std::string* problem) {
  struct Probe {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    bool ok = false;
    platform::SpoolerError error;
  };
  std::shared_ptr<Probe> probe = std::make_shared<Probe>();
  const int rc = toolbox::Thread::CreateDetached([probe, name] {
    platform::SpoolerPrinter* printer = nullptr;
    platform::SpoolerError error;
    const bool ok = platform::SpoolerOpenPrinter(name, platform::kSpoolerAccessDefault, &printer, &error);
    if (ok) platform::SpoolerClosePrinter(printer, nullptr);
    std::lock_guard<std::mutex> g(probe->lock);
    probe->finished = true;
    probe->ok = ok;
    probe->error = error;
    probe->done.notify_all();
  });
  if (rc != 0) {
    *problem = "no thread to ask the print server (" + platform::ErrorText(rc) + ")";
    return false;
  }
  std::unique_lock<std::mutex> g(probe->lock);
  if (!probe->done.wait_for(g, std::chrono::milliseconds(kSpoolerProbeMs), [&] { return probe->finished; })) {
    *problem = "the print server did not answer within " + std::to_string(kSpoolerProbeMs / 1000) +
               " s (hung or overloaded); the queue could not be checked";
    return false;
  }
  if (probe->ok) return true;
  switch (probe->error.kind) {
    case platform::kSpoolerErrorInvalidPrinterName: *problem = "the print server does not know this queue"; break;
    case platform::kSpoolerErrorServerUnreachable: *problem = "the print server cannot be reached"; break;
    case platform::kSpoolerErrorNotAcceptingJobs: *problem = "the queue does not accept jobs"; break;
    default: *problem = "the print server refused it"; break;
  }
  *problem += " (" + probe->error.text + ")";
  return false;
}

// The SDK library a port's driver loads at run time, and where.
struct SdkOfPort {
  const char* library;
  const char* subFolder;
  const char* what;
};

const SdkOfPort* SdkOf(PhysicalPort::PortType_t type) {
  static const SdkOfPort kRfid = {kTracientSdkLibrary, kTracientSdkSubFolder, "RFID reader"};
  static const SdkOfPort kDocumentReader = {kAT9000SdkLibrary, kAT9000SdkSubFolder, "document reader"};
  if (type == PhysicalPort::TRACIENT_PORT) return &kRfid;
  if (type == PhysicalPort::AT9000_PORT) return &kDocumentReader;
  return nullptr;
}

// The line settings of a serial port, by their attribute names: a port is
// opened once, with one set of them, whichever devices it serves.
std::vector<std::pair<const char*, std::string>> LineSettings(const SerialPort& port) {
  const SerialPort::Win32FlowControl& flow = port.getFlowControl();
  auto flag = [](bool on) { return std::string(on ? "true" : "false"); };
  std::string parity = "?";
  if (port.getParity() >= SerialPort::PARITY_N && port.getParity() <= SerialPort::PARITY_S)
    parity = std::string(1, "NOEMS"[port.getParity()]);
  const char* const kStopBits[] = {"1", "1.5", "2"};
  const std::string stopBits =
      port.getStopBits() >= SerialPort::STOP_BITS_1 && port.getStopBits() <= SerialPort::STOP_BITS_2
          ? kStopBits[port.getStopBits()]
          : "?";
  return {{"baudrate", std::to_string(port.getBaudrate())},
          {"data-bits", std::to_string(static_cast<int>(port.getDataBits()))},
          {"parity", parity},
          {"stop-bits", stopBits},
          {"to", flag(flow.getTo())},
          {"xon", flag(flow.getXon())},
          {"dsr", flag(flow.getDsr())},
          {"idsr", flag(flow.getIdsr())},
          {"octs", flag(flow.getOcts())},
          {"dtr", SerialPort::Win32FlowControl::Win32DtrToString(flow.getDtr()).str()},
          {"rts", SerialPort::Win32FlowControl::Win32RtsToString(flow.getRts()).str()}};
}

// Serial ports shared with other line settings, and ports beyond the number
// the service can open.
void CheckSerialPorts(const Configuration& configuration, CheckOutput& output) {
  // Each port's first device, in file order: what the others are held against.
  std::map<std::string, const Device*> first;
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::string>> devicesOf;
  for (const Device* device : configuration.getDeviceList()) {
    const PhysicalPort* port = device->getPhysicalPort();
    if (port == nullptr || port->getType() != PhysicalPort::SERIAL_PORT) continue;
    const std::string name = port->getName().str();
    devicesOf[name].push_back(device->getName().str());
    auto found = first.find(name);
    if (found == first.end()) {
      first[name] = device;
      order.push_back(name);
      continue;
    }
    const auto mine = LineSettings(*static_cast<const SerialPort*>(port));
    const auto theirs = LineSettings(*static_cast<const SerialPort*>(found->second->getPhysicalPort()));
    std::string differences;
    for (size_t i = 0; i < mine.size(); ++i) {
      if (mine[i].second == theirs[i].second) continue;
      differences += std::string(differences.empty() ? "" : ", ") + mine[i].first + " " + theirs[i].second +
                     " and " + mine[i].second;
    }
    if (!differences.empty())
      output.warn(found->second->getName().str() + " and " + device->getName().str() + " share serial port " + name +
                  " with different line settings (" + differences +
                  "): the port is opened once, with the settings of one of them, and the other device's traffic "
                  "will be garbled");
  }
  for (size_t i = SerialPort::kMaxOpenPorts; i < order.size(); ++i) {
    std::string devices;
    for (const std::string& d : devicesOf[order[i]]) devices += std::string(devices.empty() ? "" : ", ") + d;
    output.warn("serial port " + order[i] + " (" + devices + ") is serial port number " + std::to_string(i + 1) +
                " of this file, beyond the " + std::to_string(SerialPort::kMaxOpenPorts) +
                " the service can open: the devices of the ports opened last answer \"Device not plugged\"");
  }
}

ConfigChecker::LibraryProbe_t sLibraryProbe = nullptr;

// What loads but will not work as meant. Each finding is one warning, but
// for what would take the whole service down: an error, counted in the
// result.
int CheckWhatWillNotWork(const Configuration& configuration, CheckOutput& output) {
  CheckSerialPorts(configuration, output);
  int fatal = 0;
  std::set<std::string> probed;
  std::map<std::string, int> seen;
  for (const Device* device : configuration.getDeviceList()) {
    const std::string name = device->getName().str();
    if (++seen[name] == 2) {
      output.warn(name + " is configured more than once: clients reach only the first of them");
    }
    bool usual = false;
    for (const char* type : kUsualDeviceTypes) usual = usual || device->getType() == type;
    if (!usual && seen[name] == 1) {
      std::string list;
      for (const char* type : kUsualDeviceTypes) list += std::string(list.empty() ? "" : ", ") + type;
      output.warn(name + ": the device type " + device->getType().str() + " is none of the usual ones (" + list +
                  "); clients that ask for another type will not find it");
    }
    const PhysicalPort* port = device->getPhysicalPort();
    if (port != nullptr && port->getType() == PhysicalPort::SERIAL_PORT) {
      const std::string node = platform::SerialPortPath(port->getName().str());
      if (!platform::IsAccessible(node))
        output.warn(name + ": serial port " + port->getName().str() + " is the device node " + node +
                    ", which does not exist; the device stays disconnected until it does");
    }
    // The SDK libraries, where the drivers load them (tarvikd runs this check
    // itself, so its own folder is the service's).
    const SdkOfPort* sdk = port != nullptr ? SdkOf(port->getType()) : nullptr;
    if (sdk != nullptr) {
      const std::string folder = platform::SdkFolder(sdk->subFolder, nullptr);
      const std::string library =
          LogSettings::joinPath(folder.c_str(), platform::LibraryFileName(sdk->library).c_str()).str();
      std::string what;
      if (folder.empty() || !platform::IsAccessible(library)) {
        output.warn(name + ": the " + sdk->what + " SDK library " + library +
                    " is missing; the device stays unavailable until it is installed there (or TARVIK_SDK_DIR "
                    "names its folder)");
      } else if (sLibraryProbe != nullptr && probed.insert(library).second) {
        switch (sLibraryProbe(library, &what)) {
          case ConfigChecker::kLibraryLoads: break;
          case ConfigChecker::kLibraryNotLoaded:
            output.warn(name + ": the " + sdk->what + " SDK library " + library + " cannot be loaded (" + what +
                        "); the device stays unavailable");
            break;
          case ConfigChecker::kLibraryCrashes:
            output.error(name + ": the " + sdk->what + " SDK library " + library + " " + what +
                         "; the service would end the same way when it loads it");
            ++fatal;
            break;
        }
      }
    }
    if (port != nullptr && port->getType() == PhysicalPort::AT9000_PORT &&
        static_cast<const AT9000Port*>(port)->getLogDataInClear())
      output.warn(name + ": logDataInClear is on: its code lines and barcodes appear in clear in the log (which " +
                  "clients can fetch); switch it off once the diagnosis is done");
    if (port != nullptr && port->getType() == PhysicalPort::SPOOLER_PORT) {
      std::string problem;
      if (!ProbeSpoolerQueue(port->getName().str(), &problem))
        output.warn(name + ": spooler queue " + port->getName().str() + ": " + problem);
    }
  }
  const unsigned short tcpPort = configuration.getTcpPort();
  std::string reason;
  if (tcpPort != 0 && !platform::TcpPortAvailable(tcpPort, &reason)) {
    output.warn("tcp-port " + std::to_string(tcpPort) + " cannot be listened on now (" + reason +
                "); the service cannot start while it is taken (by another program, or by a running tarvikd)");
  }
  return fatal;
}

}  // namespace

void ConfigChecker::SetLibraryProbe(LibraryProbe_t probe) { sLibraryProbe = probe; }

int ConfigChecker::Run(const char* file, std::ostream& out) { return Run(file, out, out); }

int ConfigChecker::Run(const char* file, std::ostream& out, std::ostream& diagnostics, bool strict) {
  tracer::TraceMgr* manager = tracer::TraceMgr::CreateSingleton(true);
  CheckOutput output(diagnostics);
  tracer::Filter filter;
  filter.set(kLogGroup, kLogError);
  filter.set(kLogGroup, kLogWarning);
  manager->registerHandler(&output, filter);

  Configuration configuration;
  bool accepted;
  std::string name;
  if (file != nullptr) {
    name = file;
    accepted = configuration.load(toolbox::OString(file));
  } else {
    accepted = configuration.load();
    name = configuration.getConfFileName().str();
  }
  // A serial device whose block size leaves no room for data can never be
  // written to: the service refuses each write.
  for (const Device* device : configuration.getDeviceList()) {
    const SerialProtocol* protocol = dynamic_cast<const SerialProtocol*>(device->getProtocol());
    if (protocol != nullptr && protocol->dataRoomPerBlock() < 1) {
      TVK_WARNING("[" << device->getName() << "] max-block-size " << protocol->getMaxBlockSize()
                      << " leaves no room for data in a block once its framing and checksums are counted:"
                         " every write to this device will be refused");
    }
  }
  manager->shutdownHandler(&output, 8, 11, 0);
  const int fatal = accepted ? CheckWhatWillNotWork(configuration, output) : 0;

  out << "Devices: " << configuration.getDeviceList().size() << "\n";
  for (const Device* device : configuration.getDeviceList()) {
    const PhysicalPort* port = device->getPhysicalPort();
    out << "  " << device->getName() << "\t";
    if (port != nullptr) {
      out << port->getName() << "\t" << PortTypeName(port->getType()) << "\n";
    } else {
      out << "-\tno port" << "\n";
    }
  }
  // Any error refuses the file, even one the service would start with
  // (without the device it concerns): a deployment gated on this check
  // must not go out with a device missing.
  const bool refused = !accepted || output.errors() > 0 || (strict && output.warnings() > 0);
  out << name << ": " << (refused ? "refused" : "accepted") << " (" << output.errors() << " error(s), "
      << output.warnings() << " warning(s))";
  if (fatal > 0) {
    out << "; the service would not survive its start";
  } else if (accepted && output.errors() > 0) {
    out << "; the service would start, without what the errors name";
  } else if (accepted && refused) {
    out << "; --strict counts warnings as faults";
  }
  out << "\n";
  out.flush();
  configuration.clear();
  return refused ? 1 : 0;
}

}  // namespace TVK
