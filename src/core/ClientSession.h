// One client connection's view of the service: it carries out the client's
// queries and forwards acknowledgements and device events to it.
#ifndef TVK_CLIENTSESSION_H
#define TVK_CLIENTSESSION_H

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "TVK/DeviceListenerInterface.h"
#include "TVK/SmartBuffer.h"
#include "toolbox/OString.h"
#include "toolbox/ThreadMutex.h"

namespace TVK {

class DeviceManager;
class DeviceQuery;
class FileDataReply;
class Query;
class Reply;
class TcpClientHandler;

class ClientSession {
 public:
  // Builds a session over a handler that is not yet open, opens the handler
  // with it and registers the session in the list. Null when it cannot be
  // allocated.
  static ClientSession* Create(const std::shared_ptr<TcpClientHandler>& handler);
  static void Destroy(ClientSession* session);
  // Destroys every live session (service shutdown). Harmless when called twice.
  static void Cleanup();
  static size_t CountSessions();

  // From the connection.
  void handleQuery(Query& query);
  void onConnectionLost();

  // From the device manager.
  void sendWriteAck(int status, const toolbox::OString& message);
  void sendLockAck(int status, const toolbox::OString& message);
  void sendPhysicalStatus(DeviceListenerInterface::PhysicalStatus_t status);
  void sendLockStatus(int status);
  void sendInputData(SmartBuffer& data, const std::string& dataType, const std::string& dataEncoding);
  // How a write of this client ended on the device (WriteCompleteEvent).
  void sendWriteComplete(const toolbox::OString& jobId, int outcome);
  // A reload removed the device this session has open: its connection is
  // closed (after what was sent to it). The manager has already let go of
  // the session; the session object stays until the service stops.
  void endForRemovedDevice();

  uint64_t getId() const { return _id; }
  // "CLIENT#" + id.
  const toolbox::OString& getName() const { return _name; }
  const toolbox::OString& getDeviceName() const { return _deviceName; }
  bool isDeviceOpen() const { return _deviceOpen; }

  virtual ~ClientSession();

 private:
  explicit ClientSession(const std::shared_ptr<TcpClientHandler>& handler);
  void cleanContext();
  void openDevice(const DeviceQuery& query);
  void sendFile(FileDataReply& reply, const std::string& path, bool isConfiguration);
  void sendReply(const Reply& reply);

  uint64_t _id;
  toolbox::OString _name;
  toolbox::OString _deviceName;
  bool _deviceOpen;
  std::shared_ptr<TcpClientHandler> _handler;
  DeviceManager* _deviceManager;
};

}  // namespace TVK

#endif
