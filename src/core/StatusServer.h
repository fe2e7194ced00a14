// The local administrative endpoint: a Unix socket (mode 0660, group
// configurable) that tells what every device is doing without opening any.
// A client sends one request line:
//   "status"  one JSON document (the service, then every device), then close
//   "watch"   one JSON line per status or lock change, until the client goes
// Nothing of the TCP client protocol is involved. One thread of its own
// serves every client; it reads the device managers through their
// snapshot(), under each manager's lock, and never calls a driver but for
// its status and counters.
#ifndef TVK_STATUSSERVER_H
#define TVK_STATUSSERVER_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "DeviceManager.h"
#include "platform/LocalSocket.h"
#include "platform/Platform.h"

namespace TVK {

class StatusServer {
 public:
  // The endpoint's path from TARVIK_STATUS_SOCKET: unset, the runtime
  // directory's status.sock; a bare name, that file of the runtime
  // directory; empty, no endpoint.
  static std::string ConfiguredPath();

  // `managers` must outlive the server (stop() before they go); when a
  // reload may change the list, `managersLock` guards it.
  StatusServer(const std::list<DeviceManager*>& managers, unsigned short tcpPort,
               std::mutex* managersLock = nullptr);
  ~StatusServer();

  // Listens and starts the thread. False (logged as a warning: the service
  // runs on without the endpoint) when the socket cannot be made.
  bool start(const std::string& path, const std::string& group);
  void stop();
  // The TCP port shown from now on (a reload moved the service).
  void setTcpPort(unsigned short port) { _tcpPort = port; }

  // The JSON texts, public for the tests of their form.
  static std::string StatusDocument(const std::vector<DeviceSnapshot>& devices, uint64_t uptimeMs, size_t clients,
                                    unsigned short tcpPort);
  static std::string DeviceJson(const DeviceSnapshot& device);
  static std::string ChangeLine(const char* event, const DeviceSnapshot& device, int64_t wallMs);
  // The outcome of the last configuration reload, shown with the service
  // ("" before the first).
  static void SetLastReload(const std::string& outcome);

 private:
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;
  static void* Run(void* self);
  void serve();
  void answer(platform::LocalSocket* connection);
  void pollWatchers();
  std::vector<DeviceSnapshot> snapshots();

  struct Watcher {
    platform::LocalSocket* socket;
    std::vector<DeviceSnapshot> last;
  };

  const std::list<DeviceManager*>& _managers;
  std::mutex* const _managersLock;
  std::atomic<unsigned short> _tcpPort;
  const std::chrono::steady_clock::time_point _start;
  std::atomic<bool> _running;
  platform::LocalSocket* _listener;
  platform::ThreadHandle* _thread;
  std::list<Watcher> _watchers;  // the server's thread only
};

}  // namespace TVK

#endif
