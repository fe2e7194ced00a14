/*
 * Holds the service's configuration and brings it in from an XML file. A load settles the file
 * name, checks that the file opens, starts Xerces-C and runs one validating parse, during which a
 * ConfigurationParser writes settings and devices straight into the Configuration. Callers reach
 * the current instance through GetSingleton. A running service can build a second instance with
 * LoadNew and swap it in with Publish; the replaced one stays alive until DeleteSingleton. The
 * instance pointer and the list of replaced instances share one lock.
 */
#include "TVK/Configuration.h"

#include <filesystem>
#include <fstream>
#include <memory>

#include <xercesc/parsers/SAX2XMLReaderImpl.hpp>
#include <xercesc/sax2/SAX2XMLReader.hpp>
#include <xercesc/sax2/XMLReaderFactory.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/util/XMLUni.hpp>

#include "ConfigurationParser.h"
#include "LocalGrammarResolver.h"
#include "TVK/Device.h"
#include "TVK/Log.h"
#include "TVK/LogSettings.h"
#include "TVK/PhysicalPort.h"
#include "XmlText.h"
#include "platform/Platform.h"

namespace TVK {

// Null until the first GetSingleton or Publish. Writes happen under _InstanceLock, while the usual
// read in GetSingleton takes no lock, which is why the pointer is atomic.
std::atomic<Configuration*> Configuration::_Instance(nullptr);
toolbox::ThreadMutex Configuration::_InstanceLock;

const uint32_t Configuration::kDefaultMaxConnectionsPerAddress;
const char Configuration::kLoadFailedText[] = "Failed to load configuration file because of one or many errors above.";

namespace {

const char* const kConfFileVariable = "TARVIK_CONF_FILE";
const char* const kVersion = "3-3-1";
// Entity expansions allowed in one file: plenty for a hand-written file,
// few enough that nested entity definitions cannot exhaust memory.
const XMLSize_t kEntityExpansionLimit = 10000;

// Joins two path pieces with exactly one separator between them.
toolbox::OString JoinPath(const toolbox::OString& first, const toolbox::OString& second) {
  const char sep = platform::PathSeparator();
  const bool firstEnds = first.getSize() > 0 && first.str()[first.getSize() - 1] == sep;
  const bool secondBegins = second.getSize() > 0 && second.str()[0] == sep;
  // With '/' as separator, "a" and "b" gain one, "a/" and "/b" lose one, and "a/" and "b" are
  // joined as they are; each gives "a/b". An empty piece counts as having no separator.
  if (!firstEnds && !secondBegins) return first + toolbox::OString(std::string(1, sep)) + second;
  if (firstEnds && secondBegins) return first + second.substr(1);
  return first + second;
}

// Runs one SAX2 parse of `file` into `parser`. False when no reader could be
// made; a parse stopped early reports through the parser's valid flag.
bool ParseFile(const toolbox::OString& file, ConfigurationParser& parser) {
  std::unique_ptr<xercesc::SAX2XMLReader> reader(xercesc::XMLReaderFactory::createXMLReader());
  // The entity resolver can be set only on the implementation class. A null reader also casts to
  // null, so the test below covers both failures.
  xercesc::SAX2XMLReaderImpl* impl = dynamic_cast<xercesc::SAX2XMLReaderImpl*>(reader.get());
  if (!reader || impl == nullptr) {
    TVK_ERROR(kTVKErrors_Configuration, "Can not instantiate Xerces-C parser");
    parser.invalidate();
    return false;
  }
  reader->setFeature(xercesc::XMLUni::fgSAX2CoreNameSpaces, true);
  reader->setFeature(xercesc::XMLUni::fgSAX2CoreValidation, true);
  // With dynamic validation off, a file that names no grammar is still validated, and so reported,
  // instead of passing unchecked.
  reader->setFeature(xercesc::XMLUni::fgXercesDynamic, false);
  reader->setFeature(xercesc::XMLUni::fgXercesSchema, true);
  reader->setFeature(xercesc::XMLUni::fgXercesSchemaFullChecking, true);
  // Nothing is read but what the resolver hands over, and that is local.
  reader->setFeature(xercesc::XMLUni::fgXercesLoadExternalDTD, false);
  reader->setFeature(xercesc::XMLUni::fgXercesDisableDefaultEntityResolution, true);
  LocalGrammarResolver resolver;
  impl->setXMLEntityResolver(&resolver);
  xercesc::SecurityManager security;
  security.setEntityExpansionLimit(kEntityExpansionLimit);
  reader->setProperty(xercesc::XMLUni::fgXercesSecurityManager, &security);
  reader->setContentHandler(&parser);
  reader->setErrorHandler(&parser);
  // The reader dies when this function returns while the parser lives on in load(), so this
  // pointer can serve only during the parse. Like the handlers above, it has to be set before
  // parse().
  parser.setReader(reader.get());

  TVK_DEBUG("Begin XML parsing...");
  try {
    // The Xerces-C exception types caught below share no base class, so each needs its own
    // handler. A caught exception marks the parser invalid and the function still returns true:
    // the caller must ask the parser for the verdict.
    reader->parse(file.c_str());
  } catch (const LocalGrammarResolver::GrammarRefused& refused) {
    TVK_ERROR(kTVKErrors_Configuration, "Configuration file " << file << ": " << refused.reason);
    parser.invalidate();
  } catch (const xercesc::OutOfMemoryException&) {
    TVK_ERROR(kTVKErrors_Configuration, "Configuration file " << file << ": out of memory while parsing");
    parser.invalidate();
  } catch (const xercesc::XMLException& e) {
    TVK_ERROR(kTVKErrors_Configuration, "Configuration file " << file << ": " << Transcode(e.getMessage()));
    parser.invalidate();
  } catch (const xercesc::SAXException& e) {
    TVK_ERROR(kTVKErrors_Configuration, "Configuration file " << file << ": " << Transcode(e.getMessage()));
    parser.invalidate();
  }
  TVK_DEBUG("End of XML parsing.");
  return true;
}

}  // namespace

// ---- Singleton --------------------------------------------------------------

void Configuration::CreateSingleton() { GetSingleton(); }

// Creates the instance on first use. The acquire load pairs with the release store below, so a
// thread that sees the pointer also sees the finished object, without taking the lock.
Configuration* Configuration::GetSingleton() {
  Configuration* instance = _Instance.load(std::memory_order_acquire);
  if (instance != nullptr) return instance;
  toolbox::ThreadMutexGuard guard(_InstanceLock);
  // Another thread may have created the instance while this one waited for the lock; without this
  // second look two would be built. Relaxed order is enough because the mutex already orders the
  // two threads.
  instance = _Instance.load(std::memory_order_relaxed);
  if (instance == nullptr) {
    instance = toolbox::Singleton<Configuration>::Construct();
    _Instance.store(instance, std::memory_order_release);
  }
  return instance;
}

namespace {
// The instances Publish replaced, under _InstanceLock.
std::vector<Configuration*>& Replaced() {
  // The vector is allocated once and never freed, so no static destructor can remove it while
  // other code still runs at exit.
  static std::vector<Configuration*>* const replaced = new std::vector<Configuration*>();
  return *replaced;
}
}  // namespace

void Configuration::DeleteSingleton() {
  // GetSingleton may take _InstanceLock itself, so this comes before the guard. It also creates an
  // instance when there is none, which leaves a real object to destroy below.
  GetSingleton()->clear();
  toolbox::ThreadMutexGuard guard(_InstanceLock);
  Configuration* instance = _Instance.exchange(nullptr);
  toolbox::Singleton<Configuration>::Destruct(instance);
  // Replaced instances still own their devices, so each is cleared before it is destroyed.
  // Pointers obtained earlier from GetSingleton are dangling from here on.
  for (Configuration* old : Replaced()) {
    old->clear();
    toolbox::Singleton<Configuration>::Destruct(old);
  }
  Replaced().clear();
}

// Loads into a fresh instance, so the one in use is untouched if the file turns out bad. The
// caller owns the result until it hands it to Publish; null means the load failed and the partial
// instance is already destroyed.
Configuration* Configuration::LoadNew(const toolbox::OString& file) {
  Configuration* next = toolbox::Singleton<Configuration>::Construct();
  // The file the service answers for, as load() would have found it.
  next->_confFileName = file;
  if (next->load(file)) return next;
  next->clear();
  toolbox::Singleton<Configuration>::Destruct(next);
  return nullptr;
}

void Configuration::Publish(Configuration* next) {
  toolbox::ThreadMutexGuard guard(_InstanceLock);
  // The old instance is kept, not deleted, because other threads may still be using a pointer they
  // got from GetSingleton. Each replacement therefore costs memory until DeleteSingleton.
  Configuration* old = _Instance.exchange(next, std::memory_order_acq_rel);
  if (old != nullptr) Replaced().push_back(old);
}

// ---- Construction -----------------------------------------------------------

Configuration::Configuration() : _tcpPort(0), _maxConnectionsPerAddress(kDefaultMaxConnectionsPerAddress) {}

Configuration::Configuration(const Configuration& other)
    : toolbox::Singleton<Configuration>(),
      _devices(other._devices),
      _tcpPort(other._tcpPort),
      _confFileName(other._confFileName),
      _workstationID(other._workstationID),
      _purgeBufferDeviceTypes(other._purgeBufferDeviceTypes),
      _delayPrintDeviceTypes(other._delayPrintDeviceTypes),
      _listenAddress(other._listenAddress),
      _allowedClients(other._allowedClients),
      _maxConnectionsPerAddress(other._maxConnectionsPerAddress) {}

Configuration& Configuration::operator=(const Configuration& other) {
  _devices = other._devices;
  _tcpPort = other._tcpPort;
  _confFileName = other._confFileName;
  _workstationID = other._workstationID;
  _purgeBufferDeviceTypes = other._purgeBufferDeviceTypes;
  _delayPrintDeviceTypes = other._delayPrintDeviceTypes;
  _listenAddress = other._listenAddress;
  _allowedClients = other._allowedClients;
  _maxConnectionsPerAddress = other._maxConnectionsPerAddress;
  return *this;
}

Configuration::~Configuration() {}

// ---- Loading ----------------------------------------------------------------

void Configuration::retrieveEnvVariables() {
  std::string value;
  // A variable that is set but empty counts as not set.
  if (platform::GetEnv(kConfFileVariable, &value) && !value.empty()) {
    _confFileName = value;
    TVK_DEBUG("Read environment variable:" << kConfFileVariable << "=" << value);
    return;
  }
  const toolbox::OString confFile = toolbox::OString("conf") +
                                    toolbox::OString(std::string(1, platform::PathSeparator())) +
                                    "tarvik_conf.xml";
  // An executable in /opt/app/bin gives /opt/app/bin/../conf/tarvik_conf.xml; the ".." is left in
  // the path.
  _confFileName = JoinPath(JoinPath(LogSettings::executableDirectory(), ".."), confFile);
  TVK_DEBUG("Environment variable " << kConfFileVariable
                                    << " is either empty or not defined, using default configuration file "
                                    << _confFileName << " instead.");
}

bool Configuration::load() {
  retrieveEnvVariables();
  TVK_INFO("Orlenda Peripheral Manager version " << kVersion);
  return load(_confFileName);
}

bool Configuration::load(const toolbox::OString& file) {
  // Parsing appends devices, so those of an earlier load must go first or they would be listed
  // twice.
  if (!_devices.empty()) clear();
  TVK_INFO("Loading configuration from " << file);
  {
    // A directory opens here, unlike on Windows, and Xerces-C leaks the
    // reader it fails to make from one: it counts as no file.
    std::error_code ec;
    std::ifstream probe(file.c_str());
    // The error_code form of is_directory reports trouble through ec instead of throwing.
    if (!probe.is_open() || std::filesystem::is_directory(file.str(), ec)) {
      TVK_ERROR(kTVKErrors_Configuration, "Configuration file " << file << " does not exit!");
      return false;
    }
  }

  bool result = false;
  try {
    // A successful Initialize must be matched by the Terminate below; when it fails, the function
    // leaves before that call.
    xercesc::XMLPlatformUtils::Initialize();
  } catch (const xercesc::XMLException& e) {
    TVK_ERROR(kTVKErrors_Configuration, "Can not initialize Xerces-C: " << Transcode(e.getMessage()));
    TVK_ERROR(kTVKErrors_Configuration, kLoadFailedText);
    return false;
  }
  {
    // The enclosing braces destroy the parser before Terminate() shuts the library down.
    ConfigurationParser parser(*this);
    if (ParseFile(file, parser)) result = parser.isConfigurationValid();
    // A valid file without devices still loads, with a warning. After a failure, devices already
    // added stay in the list; LoadNew clears them before it drops the instance.
    if (!result) {
      TVK_ERROR(kTVKErrors_Configuration, kLoadFailedText);
    } else if (_devices.empty()) {
      TVK_WARNING("No device is configured, please configure and restart TARVIK again.");
    } else {
      TVK_INFO("Configuration loaded successfully: total devices = " << _devices.size());
    }
  }
  xercesc::XMLPlatformUtils::Terminate();
  return result;
}

// ---- Devices ----------------------------------------------------------------

void Configuration::clear() {
  TVK_DEBUG("Clearing\tconfiguration...");
  for (Device* device : _devices) delete device;
  _devices.clear();
}

// Takes ownership: clear() deletes the device later. A device without a port is warned about but
// kept.
void Configuration::addDevice(Device* device) {
  if (device == nullptr) return;
  if (device->getPhysicalPort() != nullptr) {
    TVK_INFO("Found " << device->getName() << " on " << device->getPhysicalPort()->getName());
  } else {
    TVK_WARNING(device->getName() << " does not have a corresponding port.");
  }
  device->printSettings();
  _devices.push_back(device);
}

// Should two devices share type and index, the one listed first in the file is found. Null means
// no match.
Device* Configuration::lookupDevice(const toolbox::OString& type, unsigned short index) const {
  for (Device* device : _devices) {
    if (device != nullptr && device->getType() == type && device->getIndex() == index) return device;
  }
  return nullptr;
}

// The parser asks this while it reads serial ports, so the root element's list must be filled by
// then.
bool Configuration::isPurgeBufferActivated(const toolbox::OString& type) const {
  for (const toolbox::OString& entry : _purgeBufferDeviceTypes) {
    if (entry == type) return true;
  }
  return false;
}

bool Configuration::isDelayPrintActivated(const toolbox::OString& type) const {
  for (const toolbox::OString& entry : _delayPrintDeviceTypes) {
    if (entry == type) return true;
  }
  return false;
}

}  // namespace TVK
