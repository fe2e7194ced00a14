// A driver whose answers the test sets, reached through the factory's test
// seam. It records every call the manager makes and lets the test fire the
// three notifications, from its own thread or any other.
#ifndef TVK_TESTS_DEVICEMANAGER_SCRIPTEDDRIVER_H
#define TVK_TESTS_DEVICEMANAGER_SCRIPTEDDRIVER_H

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "TVK/DeviceDriverInterface.h"

namespace devmgrtest {

// The state of a serial port shared by several devices.
struct SharedPortState {
  std::atomic<bool> onGoingWrite{false};
  std::atomic<bool> waitingForReply{false};
};

// Holds a driver call (open or close) until the test lets it pass, as an SDK
// call that hangs would.
class Gate {
 public:
  void release();
  // Waits until released.
  void pass();

 private:
  std::mutex _m;
  std::condition_variable _released;
  bool _open = false;
};

class ScriptedDriver : public TVK::DeviceDriverInterface {
 public:
  typedef TVK::DeviceListenerInterface::PhysicalStatus_t Status_t;

  struct WriteCall {
    std::string data;
    uint32_t timeout;
    std::string jobId;
    std::string jobName;
    std::map<std::string, std::string> properties;
  };

  ScriptedDriver(const TVK::Device* device, TVK::DeviceListenerInterface* listener);
  ~ScriptedDriver() override;

  // The driver of the device with this name, or null.
  static ScriptedDriver* For(const std::string& deviceName);
  // Makes CreateInstance answer with scripted drivers; devices named in
  // `withoutDriver` get none from it.
  static void Install();
  static std::set<std::string>& WithoutDriver();
  // Status a new driver starts with (ONLINE unless set).
  static std::map<std::string, Status_t>& InitialStatus();
  static std::map<std::string, SharedPortState*>& SharedPorts();
  // open() / close() of the named device's driver wait at this gate. Set
  // before the manager is made; not owned.
  static void SetOpenGate(const std::string& deviceName, Gate* gate);
  static void SetCloseGate(const std::string& deviceName, Gate* gate);
  static void ClearGates();

  bool open() override;
  void close() override;
  Status_t getDeviceStatus() override;
  bool write(const TVK::SmartBuffer& data, uint32_t timeout, const toolbox::OString& jobId,
             const toolbox::OString& jobName, TVK::Properties& properties) override;
  bool getWriteStatus() override;
  TVK::SmartBuffer read() override;
  bool acquireWriteMutex() override;
  void releaseWriteMutex() override;
  bool isSharingSerialPort() const override { return _shared != nullptr; }
  bool sharing_isOnGoingWrite() const override { return _shared && _shared->onGoingWrite.load(); }
  void sharing_setIsOnGoingWrite(bool on) override;
  bool sharing_isWaitingForReply() const override { return _shared && _shared->waitingForReply.load(); }
  bool answersWriteOnCompletion() const override { return _answersOnCompletion.load(); }
  // As the spooler driver: the client waits for reportWriteComplete.
  void setAnswersOnCompletion(bool on) { _answersOnCompletion = on; }
  // As the spooler driver at a response deadline: what it answers, and how
  // often it was asked.
  WriteWithdrawal_t withdrawWrite() override {
    ++_withdrawals;
    return _withdrawal.load();
  }
  void setWithdrawal(WriteWithdrawal_t answer) { _withdrawal = answer; }
  int withdrawals() const { return _withdrawals.load(); }
  bool isLastWriteOutcomeUnknown() override { return _outcomeUnknown.load(); }
  void setOutcomeUnknown(bool unknown) { _outcomeUnknown = unknown; }
  bool isLastWriteCutByPowerOff() override { return _cutByPowerOff.load(); }
  // As the serial driver that cancels a write at once on power-off, before
  // the debounced status is reported.
  void setCutByPowerOff(bool cut) { _cutByPowerOff = cut; }

  // Script.
  void setWriteResult(bool accepted);
  void setAcquireResults(std::deque<bool> results);  // then true
  void setDataType(const std::string& type);
  // Called inside write() after it has been recorded (with no driver lock).
  void setOnWrite(std::function<void(ScriptedDriver&)> hook);
  // Called inside read() before it answers (with no driver lock).
  void setOnRead(std::function<void(ScriptedDriver&)> hook);

  // What getDeviceStatus answers, without a notification.
  void setStatus(Status_t status);
  // Driver events: set the state, then notify the listener.
  void reportStatus(Status_t status);
  void reportWriteComplete(bool ok);
  void reportInput(const std::string& data);

  std::vector<WriteCall> writes();
  WriteCall lastWrite();
  int countWrites();
  int releaseCalls();
  std::vector<bool> sharingMarks();
  bool isOpen() const { return _open.load(); }
  TVK::DeviceListenerInterface* listener() const { return _listener; }

 private:
  mutable std::mutex _m;
  std::atomic<bool> _open{false};
  std::atomic<bool> _answersOnCompletion{false};
  std::atomic<bool> _cutByPowerOff{false};
  std::atomic<WriteWithdrawal_t> _withdrawal{kWriteEnded};
  std::atomic<int> _withdrawals{0};
  std::atomic<bool> _outcomeUnknown{false};
  Status_t _status;
  bool _writeResult = true;
  std::deque<bool> _acquireResults;
  bool _writeStatus = true;
  std::deque<std::string> _inputs;
  std::vector<WriteCall> _writes;
  int _releaseCalls = 0;
  std::vector<bool> _sharingMarks;
  std::function<void(ScriptedDriver&)> _onWrite;
  std::function<void(ScriptedDriver&)> _onRead;
  SharedPortState* _shared;
  std::string _name;
};

}  // namespace devmgrtest

#endif
