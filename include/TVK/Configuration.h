// The process-wide store of what the configuration file says: the devices,
// the TCP port, the workstation identifier, the file's own path, and the
// device types that switch two per-device defaults on. Written only while
// loading; read without locks afterwards.
#ifndef TVK_CONFIGURATION_H
#define TVK_CONFIGURATION_H

#include <atomic>
#include <cstdint>
#include <list>
#include <vector>

#include "TVK/Export.h"
#include "toolbox/OString.h"
#include "toolbox/Singleton.h"
#include "toolbox/ThreadMutex.h"

namespace TVK {

class Device;
class ConfigChecker;

class TVK_CONF_API Configuration : public toolbox::Singleton<Configuration> {
 public:
  typedef std::list<Device*> DeviceList_t;

  static void CreateSingleton();
  // The instance, created first if there is none.
  static Configuration* GetSingleton();
  // Clears the instance and deletes it, with every instance Publish
  // replaced; a later GetSingleton makes a new one.
  static void DeleteSingleton();
  // A reload: loads `file` into a configuration of its own, as load(file)
  // does, leaving the instance alone. Null when the file is refused.
  static Configuration* LoadNew(const toolbox::OString& file);
  // Makes `next` (from LoadNew) the instance. The one it replaces stays
  // allocated, records and all, until DeleteSingleton: other threads may
  // still be reading it, and devices that a reload kept go on with their
  // records. Between loads nothing is written: every instance is read
  // without locks.
  static void Publish(Configuration* next);

  Configuration(const Configuration& other);
  Configuration& operator=(const Configuration& other);
  virtual ~Configuration();

  // Locates the file (TARVIK_CONF_FILE, else conf/tarvik_conf.xml beside the
  // parent of the executable's directory), then loads it.
  bool load();
  // Parses `file` into this configuration, replacing the device list. True
  // when the file was read without XML or validation errors.
  bool load(const toolbox::OString& file);
  // The error a failed load ends with, after the faults it sums up.
  static const char kLoadFailedText[];

  // Deletes every device; the other settings remain.
  void clear();
  // Takes ownership of the device and appends it, with or without a port.
  void addDevice(Device* device);
  // The first device in file order with this type (byte for byte) and index.
  Device* lookupDevice(const toolbox::OString& type, unsigned short index) const;
  const DeviceList_t& getDeviceList() const { return _devices; }

  unsigned short getTcpPort() const { return _tcpPort; }
  void setTcpPort(unsigned short port) { _tcpPort = port; }
  const toolbox::OString& getWorkstationID() const { return _workstationID; }
  void setWorkstationID(const toolbox::OString& id) { _workstationID = id; }
  const toolbox::OString& getConfFileName() const { return _confFileName; }

  // The local IPv4 address clients connect to, dotted; empty: every interface.
  const toolbox::OString& getListenAddress() const { return _listenAddress; }
  void setListenAddress(const toolbox::OString& address) { _listenAddress = address; }
  // An IPv4 network: address (host byte order) and prefix length 0..32.
  struct ClientNetwork {
    uint32_t address;
    unsigned prefix;
  };
  // Where remote clients may connect from; empty: anywhere. Clients on this
  // workstation are always let in.
  const std::vector<ClientNetwork>& getAllowedClients() const { return _allowedClients; }
  void addAllowedClient(const ClientNetwork& network) { _allowedClients.push_back(network); }
  void clearAllowedClients() { _allowedClients.clear(); }
  // Most connections at once from one remote address; 0: no bound.
  static const uint32_t kDefaultMaxConnectionsPerAddress = 64;
  uint32_t getMaxConnectionsPerAddress() const { return _maxConnectionsPerAddress; }
  void setMaxConnectionsPerAddress(uint32_t count) { _maxConnectionsPerAddress = count; }

  void addPurgeBufferDeviceType(const toolbox::OString& type) { _purgeBufferDeviceTypes.push_back(type); }
  void addDelayPrintDeviceType(const toolbox::OString& type) { _delayPrintDeviceTypes.push_back(type); }
  bool isPurgeBufferActivated(const toolbox::OString& type) const;
  bool isDelayPrintActivated(const toolbox::OString& type) const;

 protected:
  friend class toolbox::Singleton<Configuration>;
  friend class ConfigChecker;
  Configuration();

 private:
  void retrieveEnvVariables();

  DeviceList_t _devices;
  unsigned short _tcpPort;
  toolbox::OString _confFileName;
  toolbox::OString _workstationID;
  std::vector<toolbox::OString> _purgeBufferDeviceTypes;
  std::vector<toolbox::OString> _delayPrintDeviceTypes;
  toolbox::OString _listenAddress;
  std::vector<ClientNetwork> _allowedClients;
  uint32_t _maxConnectionsPerAddress;

  static std::atomic<Configuration*> _Instance;
  static toolbox::ThreadMutex _InstanceLock;
};

}  // namespace TVK

#endif
