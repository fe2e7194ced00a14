// Devices built through the Device API and added to the configuration, their
// managers with scripted drivers, and recording sessions.
#ifndef TVK_TESTS_DEVICEMANAGER_DEVICEMANAGERFIXTURE_H
#define TVK_TESTS_DEVICEMANAGER_DEVICEMANAGERFIXTURE_H

#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <string>
#include <vector>

#include "DeviceManager.h"
#include "LogCapture.h"
#include "RecordingClientSession.h"
#include "ScriptedDriver.h"
#include "TVK/Configuration.h"
#include "TVK/Device.h"
#include "TVK/PhysicalPort.h"
#include "platform/Platform.h"

namespace devmgrtest {

using TVK::ClientSession;
using TVK::Device;
using TVK::DeviceListenerInterface;
using TVK::DeviceManager;

// Provides the common ground for tests of the device manager. A test adds a device to the global
// configuration, puts a manager on it, opens sessions, then plays the device through its scripted
// driver and collects the replies with take(). The recorder, the driver tables and the
// configuration outlive a single test, so they are cleared around each one.
const int ONLINE = DeviceListenerInterface::ONLINE;
const int OFFLINE = DeviceListenerInterface::OFFLINE;
const int SWITCHED_OFF = DeviceListenerInterface::SWITCHED_OFF;
const int DISCONNECTED = DeviceListenerInterface::DISCONNECTED;

// Tests compare these with whole reply texts, so a change of wording in a reply must be repeated
// here.
const char* const kWriteOk = "Write data sent to device successfully";
const char* const kLockNow = "Device lock acquired successfully";
const char* const kLockGranted = "Lock acquired successfully";

class DeviceManagerTest : public ::testing::Test {
 protected:
  // GoogleTest calls this once per test class, before the first test, so the scripted drivers are
  // in place before any manager is built.
  static void SetUpTestSuite() { ScriptedDriver::Install(); }

  void SetUp() override {
    Recorder::Clear();
    ScriptedDriver::WithoutDriver().clear();
    ScriptedDriver::InitialStatus().clear();
    ScriptedDriver::SharedPorts().clear();
    ScriptedDriver::ClearGates();
  }

  void TearDown() override {
    // Managers go first, while the sessions and devices they work with still exist. The recorder
    // is cleared last, so that nothing recorded during the teardown reaches the next test.
    for (DeviceManager* m : _managers) delete m;
    _managers.clear();
    for (ClientSession* s : _sessions) DeleteSession(s);
    _sessions.clear();
    TVK::Configuration::GetSingleton()->clear();
    Recorder::Clear();
  }

  // A device on a port of its own kind; `port` empty gives none.
  Device* addDevice(const std::string& type, unsigned short index,
                    std::function<void(Device&)> setup = std::function<void(Device&)>(),
                    const std::string& port = "LPT1") {
    Device* d = new Device(type.c_str(), index);
    if (!port.empty()) d->setPhysicalPort(new TVK::ParallelPort(port.c_str()));
    // Runs after the port is set and before the device is registered, so setup can still change
    // the port and the configuration receives a finished device.
    if (setup) setup(*d);
    TVK::Configuration::GetSingleton()->addDevice(d);
    return d;
  }

  // A manager whose driver's open has ended (it runs in the background).
  DeviceManager* manage(Device* d) {
    DeviceManager* m = new DeviceManager(d);
    _managers.push_back(m);
    EXPECT_TRUE(m->waitForOpen(std::chrono::seconds(30)));
    return m;
  }

  // Drivers are found by device name, which is type and index joined: "BTP" and 1 give "BTP1".
  ScriptedDriver* driverOf(const Device* d) { return ScriptedDriver::For(d->getName().str()); }

  ClientSession* newSession() {
    ClientSession* s = NewSession();
    _sessions.push_back(s);
    return s;
  }

  // A session that has `m` open (as a local client).
  ClientSession* opened(DeviceManager* m) {
    ClientSession* s = newSession();
    // Not an ASSERT, which cannot be used in a function that returns a value; the session is
    // returned even when the open fails.
    EXPECT_EQ(m->open(s, true), 0);
    return s;
  }

  // Destroys a manager before the end of the test.
  void drop(DeviceManager* m) {
    // Taken off the list first, or TearDown() would delete it a second time.
    _managers.remove(m);
    delete m;
  }

  static void write(DeviceManager* m, ClientSession* s, const std::string& data, int64_t delivery = 60000,
                    int64_t response = 5000, bool expectResponse = false) {
    TVK::SmartBuffer b(data);
    TVK::Properties none;
    // Only hands the data over; the tests call processPendingWork() to move it on.
    m->write(s, b, delivery, response, "J1", "job", expectResponse, none);
  }

  // Moves the clock forward instead of sleeping, so long timeouts can be tested quickly.
  static void advance(uint32_t ms) { platform::SetClockStart(platform::MillisecondClock() + ms); }

  std::vector<Reply> take() { return Recorder::Take(); }

  tvktest::LogCapture log;
  std::list<DeviceManager*> _managers;
  std::list<ClientSession*> _sessions;
};

}  // namespace devmgrtest

#endif
