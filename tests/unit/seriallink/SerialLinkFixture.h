// Drives one serial link driver through a scripted port, byte by byte, as the
// connection point and the poller would: what the driver hands out to send,
// what it parses, its timers. The clock is the platform's, moved forward by
// the tests (platform::SetClockStart), so time-outs run without sleeping.
#ifndef TVK_TESTS_SERIALLINKFIXTURE_H
#define TVK_TESTS_SERIALLINKFIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DeviceDriver.h"
#include "LogCapture.h"
#include "SerialLinkPort.h"
#include "TVK/Device.h"
#include "TVK/DeviceProtocol.h"
#include "TVK/Log.h"
#include "TVK/PhysicalPort.h"
#include "platform/Platform.h"

namespace tvktest {

typedef std::vector<uint8_t> Bytes;

inline Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}
inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
std::string HexOf(const Bytes& b);

// Moves the platform clock forward.
inline void AdvanceClock(uint32_t ms) { platform::SetClockStart(platform::MillisecondClock() + ms); }

class ScriptedPort : public TVK::SerialLinkPort {
 public:
  std::string getName() const override { return "COM1"; }
  void setConfig(const char* s) override { settings = s; }
  bool open() override { return opens; }
  void resetOwner(TVK::DeviceDriver*) override { ++resetOwners; }
  void detach(TVK::DeviceDriver*) override { ++detaches; }
  TVK::SmartTimestamp RcvedAt() const override { return receivedAt; }
  bool isCheckCurrentBlockTimeOut() const override { return checkBlockTimeOut; }
  bool isShared() const override { return shared; }
  bool isOnGoingWrite() const override { return onGoingWrite; }
  void setIsOnGoingWrite(bool v) override { onGoingWrite = v; }
  bool isWaitingForReply() const override { return false; }
  void setDataRetrieveByCoreLayer(bool v) override { dataRetrieved = v; }
  void notifyReadFromCoreLayer() override { dataRetrieved = true; }
  bool isPendingData() const override { return false; }
  void flushSerialSystemBuffer() override { ++flushes; }

  bool opens = true;
  bool shared = false;
  bool onGoingWrite = false;
  bool dataRetrieved = true;
  bool checkBlockTimeOut = false;
  int resetOwners = 0;
  int detaches = 0;
  int flushes = 0;
  std::string settings;
  TVK::SmartTimestamp receivedAt;
};

class ScriptedEnvironment : public TVK::SerialLinkEnvironment {
 public:
  // The port handed to the next attach; the driver owns it afterwards.
  std::unique_ptr<ScriptedPort> next{new ScriptedPort};
  ScriptedPort* port = nullptr;
  int signals = 0;

  std::string attachedName;  // the port name of the last attach

  TVK::SerialLinkPort* attach(TVK::DeviceDriver*, const char* portName) override {
    attachedName = portName;
    port = next.release();
    return port;
  }
  bool signalPoller(std::string*) override {
    ++signals;
    return true;
  }
};

class CountingListener : public TVK::DeviceListenerInterface {
 public:
  void onStatusChange() override { ++statusChanges; }
  void onWriteComplete() override { ++writeCompletes; }
  void onInputData() override { ++inputs; }
  int statusChanges = 0;
  int writeCompletes = 0;
  int inputs = 0;
};

// One device on COM1 with a protocol the test sets up before make().
class SerialLink {
 public:
  explicit SerialLink(const char* type = "BTP", const std::vector<int>& logLevels = AllLogLevels());
  ~SerialLink();

  TVK::SerialProtocol& protocol() { return *_protocol; }
  TVK::Device& device() { return *_device; }
  // Builds and opens the driver; the CAN or nothing it queues is taken.
  void make(bool open = true);
  // Opens the driver again, on a new scripted port: the driver let the last
  // one go when it was deregistered.
  bool reopen();
  TVK::DeviceDriver& driver() { return *_driver; }
  ScriptedPort& port() { return *_environment.port; }
  const std::string& attachedPortName() const { return _environment.attachedName; }

  // The lines go up (or down) and stay for the threshold: reported.
  void setLines(bool power, bool online);
  // Runs the timers after `ms` more milliseconds.
  bool runTimersAfter(uint32_t ms);

  // What the port would write next: control bytes first, then data; the
  // write is completed at once. Empty when there is nothing.
  Bytes send();
  Bytes sendControl();
  Bytes sendData();
  // Every received byte; how many the driver accepted.
  size_t receive(const Bytes& bytes);
  // The fetched input message (empty when none).
  Bytes read();
  bool write(const Bytes& data, uint32_t timeout = 60000);

  CountingListener listener;
  SubstringLogCapture log;

 private:
  std::unique_ptr<TVK::Device> _device;
  TVK::SerialProtocol* _protocol;
  ScriptedEnvironment _environment;
  TVK::DeviceDriver* _driver = nullptr;
};

}  // namespace tvktest

#endif
