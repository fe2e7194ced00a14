#include "TVK/ConfigChecker.h"

#include <string>

#include "TVK/Configuration.h"
#include "TVK/Device.h"
#include "TVK/Log.h"
#include "TVK/PhysicalPort.h"
#include "tracer/Trace.h"

namespace TVK {

namespace {

// Copies warnings and errors to the checker's output as they are logged.
class CheckOutput : public tracer::TraceHandler {
 public:
  explicit CheckOutput(std::ostream& out) : _out(out), _errors(0), _warnings(0) {}
  void write(const tracer::TraceRecord& record) override {
    if (record.group != kLogGroup) return;
    if (record.level == kLogError) {
      ++_errors;
      _out << "error: " << record.text << "\n";
    } else if (record.level == kLogWarning) {
      ++_warnings;
      _out << "warning: " << record.text << "\n";
    }
  }
  void flush() override { _out.flush(); }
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

}  // namespace

int ConfigChecker::Run(const char* file, std::ostream& out) { return Run(file, out, out); }

int ConfigChecker::Run(const char* file, std::ostream& out, std::ostream& diagnostics) {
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
  manager->shutdownHandler(&output, 8, 11, 0);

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
  out << name << ": " << (accepted ? "accepted" : "refused") << " (" << output.errors() << " error(s), "
      << output.warnings() << " warning(s))" << "\n";
  out.flush();
  configuration.clear();
  return accepted ? 0 : 1;
}

}  // namespace TVK
