/*
 * Prints by turning each write into one spooler job: start document, start page, write, end page,
 * end document, all on the calling thread. The printer handle follows one of two modes read from
 * the port at construction. Either open acquires it and close releases it, or, with
 * _openCloseAtPrinting, every write opens and closes its own. Within a write, _writeStatus is the
 * gate between the steps: the first failure clears it, the remaining steps are skipped, and the
 * same flag becomes the result.
 */
#include "DeviceSpoolerDriver.h"

#include "TVK/Device.h"
#include "TVK/Log.h"
#include "platform/Spooler.h"
#include "toolbox/Thread.h"

namespace TVK {

namespace {

// The retry warning in openPrinter states this delay as 1 sec, so the two must change together.
const unsigned long kOpenRetryDelayMs = 1000;

platform::SpoolerAccess_t AccessOf(SpoolerPort::SpoolerRights_t rights) {
  switch (rights) {
    case SpoolerPort::RIGHTS_ADMIN: return platform::kSpoolerAccessAdminister;
    case SpoolerPort::RIGHTS_USE: return platform::kSpoolerAccessUse;
    case SpoolerPort::RIGHTS_ALL: return platform::kSpoolerAccessAll;
    // RIGHTS_NONE, the driver's initial value, ends up here and asks for the default access.
    default: return platform::kSpoolerAccessDefault;
  }
}

}  // namespace

DeviceSpoolerDriver::DeviceSpoolerDriver(const Device* device, DeviceListenerInterface* listener)
    : DeviceDriverInterface(device, listener),
      _printer(nullptr),
      _writeStatus(false),
      _opened(false),
      _openCloseAtPrinting(false),
      _openRights(SpoolerPort::RIGHTS_NONE) {
  // Without a spooler port the initial values stay: one handle kept between writes, and default
  // access.
  const SpoolerPort* port = spoolerPort();
  if (port != nullptr) {
    _openCloseAtPrinting = port->isOpenForEachPrint();
    _openRights = port->getOpenRights();
  }
}

DeviceSpoolerDriver::~DeviceSpoolerDriver() {}

const SpoolerPort* DeviceSpoolerDriver::spoolerPort() const {
  if (_device == nullptr) return nullptr;
  const PhysicalPort* port = _device->getPhysicalPort();
  // This type check is what makes the static_cast below valid.
  if (port == nullptr || port->getType() != PhysicalPort::SPOOLER_PORT) return nullptr;
  return static_cast<const SpoolerPort*>(port);
}

std::string DeviceSpoolerDriver::portName() const {
  if (_device == nullptr || _device->getPhysicalPort() == nullptr) return std::string();
  return _device->getPhysicalPort()->getName().str();
}

std::string DeviceSpoolerDriver::BuildJobName(const toolbox::OString& jobId,
                                              const toolbox::OString& jobName) {
  // Job id 42 with name Labels gives "TARVIK print job #42 : Labels"; the name alone gives "TARVIK
  // print job : Labels".
  std::string name = "TARVIK print job";
  if (!jobId.isEmpty()) name += " #" + jobId.str();
  if (!jobName.isEmpty()) name += " : " + jobName.str();
  return name;
}

std::string DeviceSpoolerDriver::ErrorText(const platform::SpoolerError& error) {
  return "[WIN32 ERROR # " + std::to_string(error.code) + "]" + error.text;
}

bool DeviceSpoolerDriver::openPrinter(platform::SpoolerError* lastError) {
  if (_device == nullptr || _device->getPhysicalPort() == nullptr) {
    TVK_ERROR(kTVKErrors_DriverLayer, "No device or no physical port has been configured");
    return false;
  }
  const std::string name = portName();
  TVK_DEBUG("Opening spooler " << name);
  const SpoolerPort* port = spoolerPort();
  // Counts the attempts after the first. With 3 retries there are up to 4 attempts and 3 sleeps,
  // so the calling thread can be held for 3 seconds plus the time of the attempts.
  uint32_t retriesLeft = port != nullptr ? port->getNumberOfOpenRetries() : 0;
  const platform::SpoolerAccess_t access = AccessOf(_openRights);

  // A handle still held from an earlier open would otherwise be lost with
  // its connection.
  closePrinter();
  try {
    for (;;) {
      platform::SpoolerError error;
      if (platform::SpoolerOpenPrinter(name, access, &_printer, &error)) {
        TVK_DEBUG("Spooler " << name << " Opened");
        return true;
      }
      // Overwritten at each failed attempt, so the caller sees the error of the last one. A later
      // success does not clear it, so it means something only when false is returned.
      if (lastError != nullptr) *lastError = error;
      // An invalid printer name fails at once, as waiting would not correct it. Testing
      // retriesLeft before the decrement also keeps the unsigned counter from wrapping below zero.
      if (error.kind != platform::kSpoolerErrorInvalidPrinterName && retriesLeft > 0) {
        --retriesLeft;
        TVK_WARNING("Error while opening " << name << ": " << ErrorText(error)
                                           << "- Try to re-open in  1 sec");
        toolbox::Thread::Sleep(kOpenRetryDelayMs);
        continue;
      }
      TVK_ERROR(kTVKErrors_DriverLayer, "Error while opening " << name << ": " << ErrorText(error));
      return false;
    }
  } catch (...) {
    TVK_ERROR(kTVKErrors_DriverLayer, "Unexpected error when opening spooler on " << name);
    return false;
  }
}

void DeviceSpoolerDriver::closePrinter() {
  if (_printer == nullptr) return;
  platform::SpoolerError error;
  if (!platform::SpoolerClosePrinter(_printer, &error)) {
    TVK_ERROR(kTVKErrors_DriverLayer, "Error while closing " << portName() << ": " << ErrorText(error));
  }
  // Cleared even when the close failed, so the old handle is not used again and a further
  // closePrinter does nothing.
  _printer = nullptr;
}

bool DeviceSpoolerDriver::open() {
  bool ok = openPrinter(nullptr);
  // In the open-per-print mode this open only proves that the printer can be reached. The handle
  // is given back at once and _opened remembers the result for getDeviceStatus.
  if (ok && _openCloseAtPrinting) closePrinter();
  _opened = ok;
  return ok;
}

void DeviceSpoolerDriver::close() {
  // In the open-per-print mode write releases its own handle, so there is none to close here, and
  // _opened keeps the result of the last open.
  if (_openCloseAtPrinting) return;
  closePrinter();
  _opened = false;
}

DeviceListenerInterface::PhysicalStatus_t DeviceSpoolerDriver::getDeviceStatus() {
  // When the handle is kept between writes, a missing one means disconnected whatever _opened
  // says. In the open-per-print mode a null handle is normal, so _opened alone decides.
  if (!_openCloseAtPrinting && _printer == nullptr) return DeviceListenerInterface::DISCONNECTED;
  return _opened ? DeviceListenerInterface::ONLINE : DeviceListenerInterface::DISCONNECTED;
}

bool DeviceSpoolerDriver::write(const SmartBuffer& data, uint32_t /*timeout*/,
                                const toolbox::OString& jobId, const toolbox::OString& jobName,
                                Properties& /*properties*/) {
  const std::string name = portName();
  if (_openCloseAtPrinting) {
    platform::SpoolerError error;
    if (!openPrinter(&error)) {
      TVK_ERROR(kTVKErrors_DriverLayer,
                "Error while opening spooler on " << name << ": " << ErrorText(error));
      return false;
    }
  }

  size_t bytesWritten = 0;
  // Assumed good until a step fails; each later step runs only while this is still true.
  _writeStatus = true;
  const std::string jobTitle = BuildJobName(jobId, jobName);
  TVK_INFO("Posting Spooler job: \"" << jobTitle << "\"");
  platform::SpoolerError error;

  try {
    int spoolerJobId = 0;
    if (!platform::SpoolerStartDocument(_printer, jobTitle, &spoolerJobId, &error)) {
      TVK_ERROR(kTVKErrors_DriverLayer,
                "Error while starting job on " << name << ": " << ErrorText(error));
      _writeStatus = false;
    }
  } catch (...) {
    TVK_ERROR(kTVKErrors_DriverLayer, "Unexpected error while starting job on " << name);
    _writeStatus = false;
  }

  if (_writeStatus) {
    try {
      if (!platform::SpoolerStartPage(_printer, &error)) {
        TVK_ERROR(kTVKErrors_DriverLayer,
                  "Error while starting page on " << name << ": " << ErrorText(error));
        // The document was started, so it is ended before giving up. The separate error object
        // keeps the outcome of this clean-up away from the failure already logged.
        platform::SpoolerError ignored;
        platform::SpoolerEndDocument(_printer, &ignored);
        _writeStatus = false;
      }
    } catch (...) {
      TVK_ERROR(kTVKErrors_DriverLayer, "Unexpected error while starting page on " << name);
      _writeStatus = false;
    }
  }

  // The job's own copy of the client's bytes, keeping their sensitivity.
  SmartBuffer jobData;
  const SpoolerPort* port = spoolerPort();
  const bool appendFormFeed = port != nullptr && port->isAppendFormFeed();
  if (appendFormFeed) {
    TVK_DEBUG("PTR02537780 - Appending Form Feed byte 0x0C at the end of the document before "
              "sending to spooler printer "
              << name);
    // Asks for one byte more than is copied, to hold the form feed. For 10 bytes of data the
    // length becomes 11 and the form feed goes to index 10; the check below skips that store if
    // the buffer did not reach this size.
    jobData.copy(data.getData(), data.getLength(), data.getLength() + 1);
    if (jobData.getData() != nullptr && jobData.getLength() == data.getLength() + 1) {
      jobData.getData()[data.getLength()] = static_cast<char>(SpoolerPort::FORM_FEED_BYTE_VALUE);
    }
  } else {
    jobData.copy(data.getData(), data.getLength());
  }
  jobData.setSensitiveData(data.isSensitiveData());
  // Wanted length: a failed allocation leaves jobData short, and the length
  // check below then reports the document as not written totally.
  const size_t jobLength = data.getLength() + (appendFormFeed ? 1 : 0);

  if (_writeStatus) {
    try {
      if (!platform::SpoolerWrite(_printer, jobData.getData(), jobData.getLength(), &bytesWritten,
                                  &error)) {
        TVK_ERROR(kTVKErrors_DriverLayer,
                  "Error while writing job on " << name << ": " << ErrorText(error));
        // Undone in reverse order: the page is ended before the document that contains it.
        platform::SpoolerError ignored;
        platform::SpoolerEndPage(_printer, &ignored);
        platform::SpoolerEndDocument(_printer, &ignored);
        _writeStatus = false;
      }
    } catch (...) {
      TVK_ERROR(kTVKErrors_DriverLayer, "Unexpected error while writing job on " << name);
      _writeStatus = false;
    }
  }

  if (_writeStatus) {
    try {
      if (!platform::SpoolerEndPage(_printer, &error)) {
        TVK_ERROR(kTVKErrors_DriverLayer,
                  "Error while ending page on " << name << ": " << ErrorText(error));
        platform::SpoolerError ignored;
        platform::SpoolerEndDocument(_printer, &ignored);
        _writeStatus = false;
      }
    } catch (...) {
      TVK_ERROR(kTVKErrors_DriverLayer, "Unexpected error while ending page on " << name);
      _writeStatus = false;
    }
  }

  if (_writeStatus) {
    try {
      if (!platform::SpoolerEndDocument(_printer, &error)) {
        TVK_ERROR(kTVKErrors_DriverLayer,
                  "Error while ending job on " << name << ": " << ErrorText(error));
        _writeStatus = false;
      }
    } catch (...) {
      TVK_ERROR(kTVKErrors_DriverLayer, "Unexpected error while ending job on " << name);
      _writeStatus = false;
    }
  }

  // A write call can succeed and still take fewer bytes than wanted. With 500 bytes of data and a
  // form feed, jobLength is 501, so 500 bytes written counts as a failure.
  if (_writeStatus && bytesWritten != jobLength) {
    TVK_ERROR(kTVKErrors_DriverLayer, "Error on " << name
                                                  << ": the document could not be written totally ("
                                                  << bytesWritten << " / " << jobLength << " bytes)");
    _writeStatus = false;
  }

  if (_writeStatus) {
    // Runs on the calling thread before write returns, and in the open-per-print mode before the
    // handle is closed. It is called for complete jobs only; a failure shows in the return value
    // and getWriteStatus.
    if (_listener != nullptr) _listener->onWriteComplete();
    TVK_INFO("Job \"" << jobTitle << "\" posted successfully.");
  }

  // Reached after failed steps as well as after success, so the handle opened at the top of this
  // write is released either way.
  if (_openCloseAtPrinting) closePrinter();
  return _writeStatus;
}

bool DeviceSpoolerDriver::getWriteStatus() { return _writeStatus; }

SmartBuffer DeviceSpoolerDriver::read() { return SmartBuffer(); }

bool DeviceSpoolerDriver::acquireWriteMutex() { return true; }

void DeviceSpoolerDriver::releaseWriteMutex() {}

}  // namespace TVK
