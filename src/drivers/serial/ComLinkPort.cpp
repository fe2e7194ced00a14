// The serial link driver on the real connection points and poller.
#include "ConnectionPointCom.h"
#include "DeviceDriver.h"
#include "Poll.h"
#include "SerialLinkPort.h"

namespace TVK {

namespace {

// Forwards each call to a connection point and keeps no state of its own, so several adapters can
// front the same port when drivers share it.
class ComLinkPort : public SerialLinkPort {
 public:
  explicit ComLinkPort(ConnectionPointCom* cp) : _cp(cp) {}

  std::string getName() const override { return _cp->getName(); }
  void setConfig(const char* settings) override { _cp->setConfig(settings); }
  // After a failure the connection point retries by itself if reconnecting is enabled for the
  // port.
  bool open() override { return _cp->open() == OUTCOME_DONE; }
  // Must be called from inside the poller's calls: the connection point asserts that the walk lock
  // is held.
  void resetOwner(DeviceDriver* driver) override { _cp->resetOwner(driver); }
  // The opposite of resetOwner(): removeOwner() takes the walk lock itself, so calling this from
  // inside the poller's calls would deadlock.
  void detach(DeviceDriver* driver) override { _cp->removeOwner(driver); }
  SmartTimestamp RcvedAt() const override { return _cp->RcvedAt(); }
  bool isCheckCurrentBlockTimeOut() const override { return _cp->isCheckCurrentBlockTimeOut(); }
  bool isShared() const override { return _cp->isShared(); }
  bool isOnGoingWrite() const override { return _cp->isOnGoingWrite(); }
  void setIsOnGoingWrite(bool onGoing) override { _cp->setIsOnGoingWrite(onGoing); }
  bool isWaitingForReply() const override { return _cp->isWaitingForReply(); }
  void setDataRetrieveByCoreLayer(bool retrieved) override { _cp->setDataRetrieveByCoreLayer(retrieved); }
  void notifyReadFromCoreLayer() override { _cp->notifyReadFromCoreLayer(); }
  bool isPendingData() const override { return _cp->isPendingData(); }
  void flushSerialSystemBuffer() override { _cp->flushSerialSystemBuffer(); }
  const std::atomic<int64_t>* reconnectCounter() const override { return &_cp->reconnects(); }

 private:
  // Lives until Cleanup, after every driver.
  ConnectionPointCom* _cp;
};

class ComLink : public SerialLinkEnvironment {
 public:
  SerialLinkPort* attach(DeviceDriver* driver, const char* portName) override {
    // Drivers naming the same port get the same connection point. The result is null when the port
    // register or that port's owner table is full.
    ConnectionPointCom* cp = ConnectionPointCom::factory(driver, portName);
    // Each attach makes a new adapter, and no reference to it is kept here.
    return cp != nullptr ? new ComLinkPort(cp) : nullptr;
  }
  bool signalPoller(std::string* error) override {
    Poll* poll = Poll::GetSingleton();
    // Without a poller this fails with a reason and does not create one.
    if (poll == nullptr) {
      if (error != nullptr) *error = "no poller";
      return false;
    }
    return poll->signal(error);
  }
};

}  // namespace

SerialLinkEnvironment* ComLinkEnvironment() {
  static ComLink environment;
  return &environment;
}

void DeviceDriver::Init() { ConnectionPointCom::Init(); }

void DeviceDriver::Cleanup() { ConnectionPointCom::Cleanup(); }

}  // namespace TVK
