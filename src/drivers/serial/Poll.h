// The poller: one process-wide thread that does all serial port work (see
// ConnectionPointCom.h) and the event that wakes it. Anything that may have
// made work for it (a driver's open, close, write, or its read when bytes
// wait for the core) signals it; several signals before it wakes count as
// one, because every pass looks at every port for every kind of work, and a
// signal while it is awake costs no system call (it passes once more instead
// of sleeping).
//
// The thread runs from CreateSingleton (DeviceDriverInterface::Init) until
// DeleteSingleton (DeviceDriverInterface::Cleanup), which runs after
// ConnectionPointCom::Cleanup has emptied the register. With no port
// registered it sleeps until woken, at no cost.
#ifndef TVK_DRIVERS_SERIAL_POLL_H
#define TVK_DRIVERS_SERIAL_POLL_H

#include <atomic>
#include <mutex>
#include <string>

#include "TVK/Export.h"
#include "platform/Platform.h"
#include "platform/SerialPort.h"

namespace TVK {

class TVK_DRIVERS_API Poll {
 public:
  // Creates the instance and starts the thread (debug "Creating Poll singleton...").
  static void CreateSingleton();
  // The instance, created if missing; null (with a warning) if it cannot be made.
  static Poll* GetSingleton();
  // Stops the thread, joins it and frees the instance.
  static void DeleteSingleton();

  // Wakes the poller. Any thread, any lock held. False, with the error text
  // ("[WIN32 ERROR # n]text", ready to append to a log line) in *errorText,
  // when the event could not be signalled.
  bool signal(std::string* errorText = nullptr);
  // Wakes the poller if there is one (never creates it); for the connection
  // points, which must not bring a poller to life from a destructor.
  // False, with the reason in *errorText when given, when the signal failed;
  // true when it was given or there is no poller to wake.
  static bool Wake(std::string* errorText = nullptr);
  platform::SerialEvent* getEventHandle() const { return _event; }
  bool isRunning() const { return _running.load(); }

  virtual ~Poll();

 private:
  Poll();
  Poll(const Poll&) = delete;
  Poll& operator=(const Poll&) = delete;
  void init();
  void clean();
  void run();
  static void* ThreadEntry(void* self);

  std::atomic<bool> _running;
  std::atomic<bool> _stopRequested;
  // The thread waits (or is about to) and needs the event to wake; work was
  // signalled since it last looked. Together they let signal() skip the
  // event while the thread is awake, without a wake-up lost in between.
  std::atomic<bool> _sleeping;
  std::atomic<bool> _pending;
  platform::SerialEvent* _event;
  platform::ThreadHandle* _thread;
  std::mutex _mutex;  // held by the thread while it checks whether it must end

  static std::mutex _InstanceLock;
  static std::atomic<Poll*> _Instance;
};

}  // namespace TVK

#endif
