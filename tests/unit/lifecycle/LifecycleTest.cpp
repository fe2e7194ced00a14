// The service lifecycle through the three exported functions, as a host
// calls them, against real configuration files and a real TCP server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "LogCapture.h"
#include "TVK/Device.h"
#include "TVK/DeviceDriverInterface.h"
#include "TVK/PeripheralManager.h"
#include "TVK/ServiceHost.h"
#include "platform/ChildProcess.h"
#include "platform/Platform.h"

namespace {

// Counts the lines that contain a text, at any level, over all the tests.
tvktest::SubstringLogCapture* gCapture = nullptr;

std::string TempDir() {
  static std::string dir = platform::MakeTempPath("tvk-lifecycle-", true);
  return dir;
}

// A configuration with `devices` spooler printers listening on `port`.
std::string WriteConfig(const std::string& name, int port, int devices, bool valid = true,
                        const std::string& port0 = "") {
  std::string path = TempDir() + "/" + name;
  std::ofstream out(path);
  out << "<?xml version=\"1.0\"?>\n<configuration xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
      << " xsi:noNamespaceSchemaLocation=\"" TVK_SCHEMA_FILE "\" tcp-port=\"" << port
      << "\" workstationID=\"WS\">\n";
  for (int i = 1; i <= devices; ++i) {
    out << "<device type=\"PRT\" index=\"" << i << "\">";
    if (i == 1 && !port0.empty())
      out << port0;
    else
      out << "<spooler name=\"q" << i << "\"/>";
    out << "</device>\n";
  }
  if (!valid) out << "<device type=\"PRT\"\n";  // unterminated
  out << "</configuration>\n";
  return path;
}

int FreePort() { return platform::FreeLoopbackTcpPort(); }

class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    // No status endpoint: it is tested through the real tarvikd.
    platform::SetEnv("TARVIK_STATUS_SOCKET", "");
    if (gCapture == nullptr) gCapture = new tvktest::SubstringLogCapture();
    gCapture->clear();
  }
  void TearDown() override {
    // A failed assertion must not leave the service running on its thread.
    if (_host.joinable()) stopService();
    TVK::DeviceDriverInterface::SetFactoryForTesting(nullptr);
  }

  // Runs StartPeripheralManager on a thread of its own, as a host does.
  void startService() {
    _result = true;
    _ended = false;
    _host = std::thread([this] {
      _result = StartPeripheralManager();
      _ended = true;
    });
  }
  bool waitFor(const std::string& line, int times = 1) {
    for (int i = 0; i < 1000; ++i) {
      if (gCapture->count(line) >= times) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  bool stopService() {
    StopPeripheralManager();
    _host.join();
    return _result;
  }

  std::thread _host;
  std::atomic<bool> _result{true};
  std::atomic<bool> _ended{false};
};

TEST_F(Lifecycle, StartServeStopAndStartAgain) {
  for (int round = 1; round <= 2; ++round) {
    // A port of its own each round: once released, another test's process
    // may take the first one.
    platform::SetEnv("TARVIK_CONF_FILE", WriteConfig("two.xml", FreePort(), 2).c_str());
    startService();
    ASSERT_TRUE(waitFor("TARVIK has been started successfully.", round));
    EXPECT_TRUE(IsPeripheralManagerInitialized());
    EXPECT_FALSE(stopService()) << "a stopped service returns false";
    EXPECT_EQ(round, gCapture->count("TARVIK is stopped."));
    EXPECT_EQ(round, gCapture->count("TARVIK has been cleaned successfully."));
    EXPECT_EQ(round, gCapture->count("TARVIK has been stopped."));
  }
}

TEST_F(Lifecycle, StopBeforeStartOnlyCreatesTheInstance) {
  platform::SetEnv("TARVIK_CONF_FILE", WriteConfig("one.xml", FreePort(), 1).c_str());
  StopPeripheralManager();
  EXPECT_EQ(1, gCapture->count("TARVIK service requested to stop"));
  EXPECT_EQ(1, gCapture->count("TARVIK has been initialized successfully."));
  EXPECT_EQ(0, gCapture->count("Stopping TARVIK..."));
  // The instance made by the stop is the one the start then uses.
  startService();
  ASSERT_TRUE(waitFor("TARVIK has been started successfully."));
  EXPECT_EQ(1, gCapture->count("Loading configuration from"));
  stopService();
  // A second stop after the end makes a fresh instance and changes nothing.
  // (On a port of its own: the first one may be another process's by now.)
  platform::SetEnv("TARVIK_CONF_FILE", WriteConfig("one.xml", FreePort(), 1).c_str());
  StopPeripheralManager();
  EXPECT_EQ(2, gCapture->count("Loading configuration from"));
  EXPECT_EQ(1, gCapture->count("Stopping TARVIK..."));
  // Leave no instance behind for the next test.
  startService();
  ASSERT_TRUE(waitFor("TARVIK has been started successfully.", 2));
  stopService();
}

TEST_F(Lifecycle, IsInitializedAfterTheServiceEndedLoadsAgain) {
  platform::SetEnv("TARVIK_CONF_FILE", WriteConfig("again.xml", FreePort(), 1).c_str());
  startService();
  ASSERT_TRUE(waitFor("TARVIK has been started successfully."));
  stopService();
  EXPECT_EQ(1, gCapture->count("Loading configuration from"));
  platform::SetEnv("TARVIK_CONF_FILE", WriteConfig("again.xml", FreePort(), 1).c_str());
  EXPECT_TRUE(IsPeripheralManagerInitialized());
  EXPECT_EQ(2, gCapture->count("Loading configuration from"));
  startService();
  ASSERT_TRUE(waitFor("TARVIK has been started successfully.", 2));
  stopService();
}

// A stop that comes after start and before wait (a host's stop signal right
// after the port opened) still gets the whole shutdown: the worker and the
// reactor end and the device managers go.
TEST_F(Lifecycle, StopBetweenStartAndWaitStillShutsDown) {
  platform::SetEnv("TARVIK_CONF_FILE", WriteConfig("race.xml", FreePort(), 1).c_str());
  TVK::PeripheralManager* service = TVK::PeripheralManager::GetSingleton();
  ASSERT_TRUE(service->isInitialized());
  service->start();
  ASSERT_EQ(TVK::PeripheralManager::kStarted, service->getRunState());
  service->stop();
  service->wait();
  EXPECT_EQ(TVK::PeripheralManager::kStopped, service->getRunState());
  EXPECT_EQ(1, gCapture->count("Core layer worker thread exited."));
  EXPECT_EQ(1, gCapture->count("RIVO reactor threads are dead now."));
  EXPECT_EQ(1, gCapture->count("TARVIK is stopped."));
  TVK::PeripheralManager::DeleteSingleton();
}

TEST_F(Lifecycle, BadConfigurationReturnsAtOnce) {
  platform::SetEnv("TARVIK_CONF_FILE", WriteConfig("bad.xml", FreePort(), 1, false).c_str());
  EXPECT_FALSE(IsPeripheralManagerInitialized());
  EXPECT_FALSE(StartPeripheralManager());
  EXPECT_EQ(1, gCapture->count("Bad configuration file."));
  EXPECT_EQ(1, gCapture->count("TARVIK service requested to start"));
  EXPECT_EQ(1, gCapture->count("TARVIK has been started."));
  EXPECT_EQ(1, gCapture->count("TARVIK has been stopped."));
  EXPECT_EQ(0, gCapture->count("Starting TARVIK..."));
}

// A driver whose creation never returns (as an SDK whose initialisation
// hangs): the first device's. What it waits on is never destroyed, so that
// the program can end while it waits.
TVK::DeviceDriverInterface* HangingFactory(const TVK::Device* device, TVK::DeviceListenerInterface*) {
  if (device->getIndex() != 1) return nullptr;
  static std::mutex* const lock = new std::mutex();
  static std::condition_variable* const never = new std::condition_variable();
  std::unique_lock<std::mutex> g(*lock);
  never->wait(g, [] { return false; });
  return nullptr;
}

TEST_F(Lifecycle, WorkerWakesWithNothingToDo) {
  platform::SetEnv("TARVIK_CONF_FILE", WriteConfig("idle.xml", FreePort(), 1, true, "<parallel-port name=\"LPT1\"/>").c_str());
  startService();
  ASSERT_TRUE(waitFor("TARVIK has been started successfully."));
  // A parallel device has no driver: each round of the worker says so. Rounds come every 250 ms without any event.
  EXPECT_TRUE(waitFor("Device driver of PRT1 is null", 4));
  stopService();
  EXPECT_EQ(1, gCapture->count("Core layer worker thread exited."));
}

// Neither the start nor the stop waits for a driver that hangs: the port
// opens and the service starts while it hangs, the stop gives up on it
// (leaving it running, counted), and the service ends.
// Last of the file: the abandoned call stays counted in this process.
TEST_F(Lifecycle, StartAndStopDoNotWaitForADriverThatHangs) {
  platform::SetEnv("TARVIK_CONF_FILE", WriteConfig("hang.xml", FreePort(), 3).c_str());
  TVK::DeviceDriverInterface::SetFactoryForTesting(&HangingFactory);
  startService();
  ASSERT_TRUE(waitFor("TARVIK has been started successfully."));
  EXPECT_FALSE(stopService());
  EXPECT_EQ(1, gCapture->count("[PRT1] Its driver has not closed in time"));
  EXPECT_EQ(0, gCapture->count("[PRT2] Its driver has not closed in time"));
  EXPECT_EQ(1u, PeripheralManagerAbandonedCalls());
  EXPECT_EQ(1, gCapture->count("TARVIK has been stopped."));
}

}  // namespace
