// The process-wide service: configuration, one device manager per device,
// the TCP server and the core layer worker thread.
#ifndef TVK_PERIPHERALMANAGER_H
#define TVK_PERIPHERALMANAGER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TVK/Export.h"
#include "toolbox/OString.h"
#include "toolbox/Singleton.h"
#include "toolbox/Thread.h"
#include "toolbox/ThreadMutex.h"

extern "C" {
TVK_CORE_API bool StartPeripheralManager();
TVK_CORE_API void StopPeripheralManager();
TVK_CORE_API bool IsPeripheralManagerInitialized();
}

namespace TVK {

class DeviceManager;
class StatusServer;
class TcpServer;

class TVK_CORE_API PeripheralManager : public toolbox::Singleton<PeripheralManager> {
 public:
  enum InitState_t { kNotInitialized = 0, kInitializing = 1, kInitialized = 2, kCleaning = 3 };
  enum RunState_t { kStarting = 0, kStarted = 1, kStopRequested = 2, kStopped = 3 };
  // Why the last start left the service stopped.
  enum StartFailure_t { kNoStartFailure = 0, kTcpServerFailed = 1, kWorkerFailed = 2 };

  // The instance, created and initialised on first use. The pointer stays
  // valid for as long as the caller holds a Reference (see below); plain
  // callers inside the service may use it while the service runs.
  static PeripheralManager* CreateSingleton();
  static PeripheralManager* GetSingleton();
  static void DeleteSingleton();

  // Keeps the instance alive while an exported function uses it, even when
  // StartPeripheralManager ends the service meanwhile.
  typedef std::shared_ptr<PeripheralManager> Reference;
  static Reference Acquire();
  // Drops the published instance; it is destroyed when the last Reference goes.
  static void Release();

  void start();
  void wait();
  void stop();
  // SIGHUP: loads the configuration file again and applies what changed
  // (devices added, removed, changed; the TCP port, listening address and
  // client rules), keeping the unchanged devices as they are; a refused file
  // changes nothing. A port that cannot be listened on leaves the server on
  // the one it has, and the line says why. Returns whether it was applied;
  // *outcome gets the line the log and the status endpoint show.
  bool reload(std::string* outcome);
  bool isInitialized() const { return _initState.load() == kInitialized; }
  int getRunState() const { return _runState.load(); }
  DeviceManager* lookupDeviceManager(const toolbox::OString& type, unsigned short index) const;

  // What a host shows once the service runs. Valid between start and wait's end.
  int getStartFailure() const { return _startFailure; }
  unsigned short getTcpPort() const;
  std::string getListenAddress() const;
  size_t getDeviceCount() const;

 protected:
  friend class toolbox::Singleton<PeripheralManager>;
  PeripheralManager();
  virtual ~PeripheralManager();
  void init();
  void clean();

 private:
  static void* Run(void*);
  void startStatusServer();
  typedef std::chrono::steady_clock Clock;
  // Closes every device at once, waiting until `deadline`; a manager whose
  // driver has not closed by then is left (with its driver) to run on.
  void closeDeviceManagers(Clock::time_point deadline);
  bool waitForWorker(Clock::time_point deadline);
  std::vector<DeviceManager*> managers() const;
  static void Destroy(PeripheralManager* instance) { delete instance; }

  std::atomic<int> _initState;
  std::atomic<int> _runState;
  std::shared_ptr<TcpServer> _tcpServer;
  std::list<DeviceManager*> _deviceManagers;
  // Guards the list (not the managers): a reload changes it while the
  // worker, the sessions and the status endpoint read it.
  mutable std::mutex _managersLock;
  // Managers a reload removed, closed and kept until the stop: a session or
  // a round that read the list before may still hold one.
  std::list<DeviceManager*> _retiredManagers;
  // One reload at a time; and each device's settings as its last load
  // printed them, by name, to tell a changed device from one left alone.
  std::mutex _reloadLock;
  std::map<std::string, std::string> _deviceSettings;
  toolbox::ThreadID_t _workerThread;
  toolbox::ThreadMutex _lock;
  int _startFailure;
  // The local status endpoint while the service runs; null when off. The
  // lock lets a reload tell it a new port while the stop may delete it.
  std::mutex _statusServerLock;
  StatusServer* _statusServer;
  // Set by the worker as it leaves, so that the stop waits for it with a
  // deadline rather than in a join that a stuck driver call would hold.
  std::mutex _workerEndLock;
  std::condition_variable _workerEnd;
  bool _workerEnded;
  // What is left of the stop's time for the drivers layer's cleanup.
  Clock::time_point _stopDeadline;
};

}  // namespace TVK

#endif
