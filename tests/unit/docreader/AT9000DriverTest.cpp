// The document reader driver and its connection point against our SDK
// stand-in, loaded by the real loader from the folder beside this test's
// executable. The test also opens the stand-in itself, to drive the
// simulated reader through its control entry point.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "MMMReaderHighLevelAPI.h"
#include "TVK/AT9000Port.h"
#include "TVK/Configuration.h"
#include "TVK/Device.h"
#include "TVK/DeviceDriverInterface.h"
#include "docreader/AT9000ConnectionPoint.h"
#include "docreader/AT9000Driver.h"
#include "platform/ChildProcess.h"
#include "platform/DynamicLibrary.h"
#include "platform/Platform.h"

using TVK::AT9000ConnectionPoint;
using TVK::AT9000Driver;
using TVK::AT9000Port;
using TVK::DeviceListenerInterface;
using TVK::SmartBuffer;

namespace {

typedef int (*Control_t)(const char*, char*, int);
typedef void (*Settings_t)(unsigned char*, unsigned char*);
typedef int (*Drain_t)(int);
typedef void (*ResetForTesting_t)();

// The stand-in's test entry points, from our own handle on the library the
// driver loads (the same copy: the loader shares it).
struct StandIn {
  platform::Library* library = nullptr;
  Control_t control = nullptr;
  Settings_t settings = nullptr;
  Drain_t drain = nullptr;
  ResetForTesting_t reset = nullptr;

  StandIn() {
    std::string error;
    if (!platform::LibraryOpen(TVK_DOCREADER_STANDIN, &library, &error)) return;
    control = reinterpret_cast<Control_t>(platform::LibrarySymbol(library, "MMMSim_Control"));
    settings = reinterpret_cast<Settings_t>(platform::LibrarySymbol(library, "MMMSim_Settings"));
    drain = reinterpret_cast<Drain_t>(platform::LibrarySymbol(library, "MMMSim_Drain"));
    reset = reinterpret_cast<ResetForTesting_t>(platform::LibrarySymbol(library, "MMMSim_ResetForTesting"));
  }
  ~StandIn() { platform::LibraryClose(library); }
};

StandIn& Sim() {
  static StandIn sim;
  return sim;
}

std::string Command(const std::string& line) {
  char reply[2048];
  Sim().control(line.c_str(), reply, sizeof reply);
  return reply;
}

// The value of `key=` in the stand-in's status line.
std::string StatusField(const std::string& key) {
  std::string status = Command("status");
  size_t at = status.find(" " + key + "=");
  if (at == std::string::npos) return "";
  at += key.size() + 2;
  return status.substr(at, status.find(' ', at) - at);
}

bool WaitFor(const std::function<bool()>& done, int timeoutMs = 15000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void Drain() { ASSERT_EQ(1, Sim().drain(10000)) << "the stand-in did not deliver its callbacks"; }

// Ends the test program when a step that must not wait on the SDK is still
// blocked after `ms`: a deadlocked thread leaves no other way out (ctest
// counts the test as failed).
class Watchdog {
 public:
  Watchdog(const std::string& what, int ms) : _thread([this, what, ms] {
      std::unique_lock<std::mutex> g(_lock);
      if (!_done.wait_for(g, std::chrono::milliseconds(ms), [this] { return _disarmed; })) {
        std::fprintf(stderr, "FAILED: still blocked after %d ms: %s\n", ms, what.c_str());
        std::_Exit(3);
      }
    }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> g(_lock);
      _disarmed = true;
    }
    _done.notify_all();
    _thread.join();
  }

 private:
  std::mutex _lock;
  std::condition_variable _done;
  bool _disarmed = false;
  std::thread _thread;
};

class Listener : public DeviceListenerInterface {
 public:
  void onStatusChange() override { ++statusChanges; }
  void onWriteComplete() override { ++writeCompletes; }
  void onInputData() override { ++inputs; }
  std::atomic<int> statusChanges{0};
  std::atomic<int> writeCompletes{0};
  std::atomic<int> inputs{0};
  int consumed = 0;  // inputs answered by a read
  void clear() {
    statusChanges = writeCompletes = inputs = 0;
    consumed = 0;
  }
};

std::string Bytes(const SmartBuffer& b) { return b.getData() ? std::string(b.getData(), b.getLength()) : ""; }

// One configured AT9000 device: its type and index, and how its port is set.
struct DeviceSpec {
  std::string type;
  unsigned short index;
  std::function<void(AT9000Port&)> setUp;
  std::string portName = "AT9000";
  bool reconnect = true;
};

void AsOcr(AT9000Port& p, bool checksum) {
  p.setIsOCR(true);
  p.setActivateCodeLine(true);
  p.setUseCehckSumForCodeLine(checksum);
}

void AsMsr(AT9000Port& p) {
  p.setIsMSR(true);
  p.setEnableSwipe(true);
  p.setSwipePrefixValue({0x02});
  p.setSwipeSuffixValue({0x03});
  p.setSwipeTrackSeparator1({0x1C});
  p.setSwipeTrackSeparator2({0x1C});
}

void Plugin(AT9000Port::AT9000PluginSettings& s, const char* name, std::vector<unsigned char> prefix,
            std::vector<unsigned char> suffix) {
  s.setIsEnabled(true);
  s.setPlugInName(name);
  s.setPrefixValue(prefix);
  s.setSuffixValue(suffix);
}

void AsLsr(AT9000Port& p) {
  p.setIsLSR(true);
  p.setActivateBarcodes(true);
  Plugin(p.getPDF417Settings(), "PDF417", {0x5D, 0x4C}, {0x0D});
  Plugin(p.getQrSettings(), "QR", {}, {0x0D});
  Plugin(p.getCode128Settings(), "Code128", {}, {});
  Plugin(p.getCode93Settings(), "Code93", {}, {});
  p.getAztecSettings().setPlugInName("Aztec");  // named, not enabled
  p.getCode39Settings().setPlugInName("Code39");
}

class AT9000DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(nullptr, Sim().control) << "cannot load the stand-in " << TVK_DOCREADER_STANDIN;
    Sim().reset();
    for (Listener& l : _listeners) l.clear();
    _log.clear();
    _logContains.clear();
    _logDir = platform::MakeTempPath("tvk-docreader-", true);
    platform::SetEnv("TARVIK_LOG_DIR", _logDir.c_str());
    platform::UnsetEnv("TARVIK_SDK_DIR");
    TVK::Configuration::GetSingleton()->clear();
  }

  void TearDown() override {
    // As the core does: every driver closed and deleted, then the cleanup.
    for (TVK::DeviceDriverInterface* d : _drivers) d->close();
    for (TVK::DeviceDriverInterface* d : _drivers) TVK::DeviceDriverInterface::DeleteInstance(d);
    _drivers.clear();
    if (_initialised) TVK::DeviceDriverInterface::Cleanup();
    _initialised = false;
    TVK::Configuration::GetSingleton()->clear();
    platform::UnsetEnv("TARVIK_LOG_DIR");
    platform::UnsetEnv("TARVIK_SDK_DIR");
    platform::RemoveTree(_logDir);
  }

  // Configures the devices, starts the drivers layer as the service does
  // (once the configuration is loaded: its threads read it), then makes a
  // driver for each device through the factory.
  std::vector<AT9000Driver*> configure(const std::vector<DeviceSpec>& specs) {
    std::vector<TVK::Device*> devices;
    for (const DeviceSpec& s : specs) {
      TVK::Device* device = new TVK::Device(s.type.c_str(), s.index);
      device->setInputEventEncoding("UTF-8");
      AT9000Port* port = new AT9000Port(s.portName.c_str(), s.reconnect);
      if (s.setUp) s.setUp(*port);
      device->setPhysicalPort(port);
      TVK::Configuration::GetSingleton()->addDevice(device);
      devices.push_back(device);
    }
    TVK::DeviceDriverInterface::Init();
    _initialised = true;
    std::vector<AT9000Driver*> out;
    for (TVK::Device* device : devices) {
      TVK::DeviceDriverInterface* d = TVK::DeviceDriverInterface::CreateInstance(device, &_listeners[out.size()]);
      EXPECT_NE(nullptr, d);
      _drivers.push_back(d);
      out.push_back(static_cast<AT9000Driver*>(d));
    }
    return out;
  }

  // The usual reader: OCR1 (code line), MSR1 (swipe), BCR1 (barcodes).
  std::vector<AT9000Driver*> openThree(bool checksum = true) {
    std::vector<AT9000Driver*> d = configure({{"OCR", 1, [checksum](AT9000Port& p) { AsOcr(p, checksum); }},
                                              {"MSR", 1, AsMsr},
                                              {"BCR", 1, AsLsr}});
    for (AT9000Driver* driver : d) EXPECT_TRUE(driver->open());
    EXPECT_TRUE(WaitOnline(d[0]));
    return d;
  }

  static bool WaitOnline(AT9000Driver* d, bool online = true) {
    return WaitFor([&] { return (d->getDeviceStatus() == DeviceListenerInterface::ONLINE) == online; });
  }

  // Reads as the core does after each onInputData: one item per read.
  std::vector<std::string> readAll(AT9000Driver* d, Listener& l) {
    std::vector<std::string> items;
    while (l.inputs > l.consumed && items.size() < 20) {
      ++l.consumed;
      SmartBuffer b = d->read();
      items.push_back(Bytes(b));
    }
    return items;
  }

  tvktest::LogCapture _log;
  tvktest::SubstringLogCapture _logContains;
  std::string _logDir;
  bool _initialised = false;
  Listener _listeners[5];
  std::vector<TVK::DeviceDriverInterface*> _drivers;
};

TEST_F(AT9000DriverTest, ThreeFunctionsShareOneReaderConfiguredOnceAndAFourthIsRefused) {
  std::vector<AT9000Driver*> d = configure({{"OCR", 1, [](AT9000Port& p) { AsOcr(p, true); }},
                                            {"MSR", 1, AsMsr, "OTHER-NAME"},
                                            {"BCR", 1, AsLsr},
                                            {"BCR", 2, AsLsr},
                                            {"XXX", 1, nullptr}});
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(d[i]->open()) << i;
  ASSERT_TRUE(WaitOnline(d[2]));
  EXPECT_EQ(d[0]->getConnectionPoint(), d[1]->getConnectionPoint()) << "a second port name is ignored";
  EXPECT_EQ(d[0]->getConnectionPoint(), d[2]->getConnectionPoint());

  EXPECT_FALSE(d[3]->open());
  EXPECT_TRUE(_log.has(TVK::kLogError, "[BCR2] Failed instantiating connection point for port AT9000. Only 3 devices "
                                       "are allowed with this port"));
  EXPECT_TRUE(_log.has(TVK::kLogError, "[BCR2] Cannot create a connection point for AT9000"));
  EXPECT_EQ(DeviceListenerInterface::SWITCHED_OFF, d[3]->getDeviceStatus());
  EXPECT_EQ(DeviceListenerInterface::ONLINE, d[0]->getDeviceStatus());
  EXPECT_FALSE(d[0]->open()) << "open in state 1 answers false";

  // One initialise, one settings update with every function, the enabled
  // plug-ins in their order, and the SDK's log beside ours.
  EXPECT_EQ("1", StatusField("initialise"));
  EXPECT_EQ("1", StatusField("updates"));
  EXPECT_EQ("0x80181", StatusField("flags"));
  EXPECT_EQ("PDF417,QR,Code128,Code93", StatusField("plugins"));
  EXPECT_EQ("0,1,-1," + _logDir + "/AT9000.log", StatusField("logging"));
  EXPECT_TRUE(_log.has(TVK::kLogDebug, "Calling _f_MMMReader_Initialise"));
  EXPECT_TRUE(_log.has(TVK::kLogDebug, "Plugin Aztec is deactivated"));
  EXPECT_TRUE(_log.has(TVK::kLogDebug, "Plugin Code39 Code39 is deactivated"));
  EXPECT_TRUE(_log.has(TVK::kLogWarning, "Settings cannot be applied to SDK for OCR1 as device type is unknown"))
      << "a configured AT9000 device with no function";
  EXPECT_TRUE(_log.has(TVK::kLogDebug, "PDF417 plugin has been loaded sucessfully"));
  EXPECT_TRUE(_log.has(TVK::kLogDebug, "Code128 Code128 plugin has been loaded sucessfully"));
  for (Listener& l : _listeners) EXPECT_EQ(0, l.writeCompletes.load());
  EXPECT_GE(_listeners[0].statusChanges.load(), 1);
}

TEST_F(AT9000DriverTest, SettingsBlockGetsThePortValuesAtTheirOffsetsAndKeepsEveryOtherByte) {
  struct Case {
    const char* what;
    std::function<void(AT9000Port&)> setUp;
    int offset;
    int width;           // 1 or 4; 0: the protocol name
    int64_t expected;    // -1: the SDK's own value stays
    std::string text;    // protocol name expected
  };
  const std::string longName(300, 'N');
  const std::vector<Case> cases = {
      {"device type", [](AT9000Port& p) { p.setSwipeHardwareDeviceType("MSDT_MAGTEK_MSR"); }, 4072, 4, 2, ""},
      {"device type in other case", [](AT9000Port& p) { p.setSwipeHardwareDeviceType("msdt_magtek_msr"); }, 4072, 4,
       -1, ""},
      {"reboot flag", [](AT9000Port& p) { p.setSwipeHardwareRebootOnConnectionFailure(true); }, 4076, 1, 1, ""},
      {"reboot attempts", [](AT9000Port& p) { p.setSwipeHardwareRebootAttemps(7); }, 4080, 4, 7, ""},
      {"reboot wait", [](AT9000Port& p) { p.setSwipeHardwareRebootWaitTimeout(5000); }, 4084, 4, 5000, ""},
      {"recover wait", [](AT9000Port& p) { p.setSwipeHardwareRecoverWaitTimeout(10000); }, 4088, 4, 10000, ""},
      {"connection", [](AT9000Port& p) { p.setSwipeHardwareConnectionType("MSCT_USB_HID"); }, 4092, 4, 3, ""},
      {"unknown connection", [](AT9000Port& p) { p.setSwipeHardwareConnectionType("USB"); }, 4092, 4, -1, ""},
      {"auto detect", [](AT9000Port& p) { p.setSwipeHardwareAutoDetectUSB(true); }, 4096, 1, 1, ""},
      {"port number", [](AT9000Port& p) { p.setSwipeConnectionPortNumber(3); }, 4100, 4, 3, ""},
      {"baud rate", [](AT9000Port& p) { p.setSwipeConnectionBaudRate(9600); }, 4104, 4, 9600, ""},
      {"byte size", [](AT9000Port& p) { p.setSwipeConnectionByteSize(8); }, 4108, 4, 8, ""},
      {"parity", [](AT9000Port& p) { p.setSwipeConnectionParity("MSPT_EVEN"); }, 4112, 4, 2, ""},
      {"stop bits", [](AT9000Port& p) { p.setSwipeConnectionStopBits("MSSBT_TWO"); }, 4116, 4, 2, ""},
      {"protocol name", [](AT9000Port& p) { p.setSwipeProtocolName("MAGTEK"); }, 4120, 0, 0, "MAGTEK"},
      {"protocol name too long", [longName](AT9000Port& p) { p.setSwipeProtocolName(longName.c_str()); }, 4120, 0, 0,
       std::string(259, 'N')},
      {"command time-out", [](AT9000Port& p) { p.setSwipeProtocolCommandTimeout(2000); }, 4380, 4, 2000, ""},
      {"use BCC", [](AT9000Port& p) { p.setSwipeProtocolUseCC(true); }, 4384, 1, 1, ""},
      {"auto send", [](AT9000Port& p) { p.setSwipeProtocolAutoSendEnableDevice(true); }, 4385, 1, 1, ""},
      {"flags: swipe only", [](AT9000Port&) {}, 2244, 4, 0x80000, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    std::vector<AT9000Driver*> d = configure({{"MSR", 1, [&c](AT9000Port& p) {
                                                 AsMsr(p);
                                                 c.setUp(p);
                                               }}});
    ASSERT_TRUE(d[0]->open());
    ASSERT_TRUE(WaitOnline(d[0]));
    unsigned char updated[MMMR_SETTINGS_SIZE];
    unsigned char original[MMMR_SETTINGS_SIZE];
    Sim().settings(updated, original);
    int written = c.width == 0 ? 260 : c.width;
    if (c.width == 4) {
      uint32_t v;
      std::memcpy(&v, updated + c.offset, 4);
      uint32_t o;
      std::memcpy(&o, original + c.offset, 4);
      EXPECT_EQ(c.expected < 0 ? o : static_cast<uint32_t>(c.expected), v);
    } else if (c.width == 1) {
      EXPECT_EQ(c.expected, updated[c.offset]);
    } else {
      EXPECT_EQ(c.text, std::string(reinterpret_cast<char*>(updated + c.offset)));
      written = static_cast<int>(c.text.size()) + 1;
    }
    // Bytes outside the fields the driver writes are the SDK's.
    static const int kWritten[][2] = {{2244, 4}, {4072, 4}, {4076, 1}, {4080, 4}, {4084, 4}, {4088, 4},
                                      {4092, 4}, {4096, 1}, {4100, 4}, {4104, 4}, {4108, 4}, {4112, 4},
                                      {4116, 4}, {4380, 4}, {4384, 1}, {4385, 1}};
    int differing = 0;
    for (int i = 0; i < MMMR_SETTINGS_SIZE; ++i) {
      bool field = i >= 4120 && i < 4120 + written;
      for (const auto& w : kWritten) field = field || (i >= w[0] && i < w[0] + w[1]);
      if (!field && updated[i] != original[i]) ++differing;
    }
    EXPECT_EQ(0, differing);
  }
}

TEST_F(AT9000DriverTest, DocumentItemsAreAnnouncedWhenRemovedBarcodesInSlotOrderThenTheCodeLine) {
  std::vector<AT9000Driver*> d = openThree(false);
  ASSERT_EQ("OK", Command("place barcode=qr:QRDATA barcode=code93:C93 barcode=pdf417:M1DOE barcode=code128:C128 "
                          "codeline=P<UTODOE<<JOHN"));
  Drain();
  EXPECT_EQ(0, _listeners[0].inputs.load()) << "nothing is announced while the document lies on the window";
  EXPECT_EQ(0, _listeners[2].inputs.load());

  ASSERT_EQ("OK", Command("remove"));
  Drain();
  EXPECT_EQ(1, _listeners[2].inputs.load());
  EXPECT_EQ(1, _listeners[0].inputs.load());
  EXPECT_EQ(std::vector<std::string>({"\x5D\x4CM1DOE\x0D", "QRDATA\x0D", "C128", "C93"}),
            readAll(d[2], _listeners[2]));
  EXPECT_EQ(std::vector<std::string>({"P<UTODOE<<JOHN"}), readAll(d[0], _listeners[0]));
  EXPECT_EQ(0, _listeners[1].inputs.load()) << "the swipe device has nothing";

  // Nothing is left: a further read gives an empty buffer and lets the next document in.
  EXPECT_EQ(0u, d[2]->read().getLength());
  ASSERT_EQ("OK", Command("place barcode=qr:SECOND remove"));
  Drain();
  EXPECT_EQ(std::vector<std::string>({"SECOND\x0D"}), readAll(d[2], _listeners[2]));
}

TEST_F(AT9000DriverTest, OneDeviceWithBarcodesAndCodeLineReadsThreeItemsInSlotOrder) {
  std::vector<AT9000Driver*> d = configure({{"DOC", 1, [](AT9000Port& p) {
                                               AsLsr(p);
                                               AsOcr(p, false);
                                             }}});
  ASSERT_TRUE(d[0]->open());
  ASSERT_TRUE(WaitOnline(d[0]));
  ASSERT_EQ("OK", Command("place codeline=IDCODE barcode=qr:QR barcode=pdf417:PDF"));
  Drain();
  EXPECT_EQ(0, _listeners[0].inputs.load());
  ASSERT_EQ("OK", Command("remove"));
  Drain();
  // One announcement; each read announces the next item until the last.
  EXPECT_EQ(std::vector<std::string>({"\x5D\x4CPDF\x0D", "QR\x0D", "IDCODE"}), readAll(d[0], _listeners[0]));
  EXPECT_EQ(3, _listeners[0].inputs.load());
}

// The SDK's texts are read up to a bound, never further: a code line and an
// error text of 2000 bytes without a terminator inside the bound.
TEST_F(AT9000DriverTest, LongCodeLineAndErrorTextAreCutAt1024Bytes) {
  std::vector<AT9000Driver*> d = openThree(false);
  ASSERT_EQ("OK", Command("place codeline=" + std::string(2000, 'A') + " remove"));
  Drain();
  EXPECT_EQ(std::vector<std::string>({std::string(1024, 'A')}), readAll(d[0], _listeners[0]));
  ASSERT_EQ("OK", Command("error 17 " + std::string(2000, 'E')));
  Drain();
  EXPECT_TRUE(_log.has(TVK::kLogWarning, "An error occured[17]: " + std::string(1024, 'E')));
  EXPECT_FALSE(_log.has(TVK::kLogWarning, std::string(1025, 'E')));
}

TEST_F(AT9000DriverTest, RepeatedSymbologyAndUnusableBarcodesAreDiscarded) {
  std::vector<AT9000Driver*> d = openThree(false);
  ASSERT_EQ("OK", Command("place barcode=qr:FIRST barcode=qr:SECOND barcode=qr: remove"));
  Drain();
  // Shown as one '?' per byte: a barcode names its passenger.
  EXPECT_TRUE(_log.has(TVK::kLogWarning,
                       "Following received data has been discarded because it has already been received: ???????"));
  EXPECT_TRUE(_log.has(TVK::kLogWarning, "Barcode data notification has been ignored because data length is 0"));
  EXPECT_EQ(std::vector<std::string>({"FIRST\x0D"}), readAll(d[2], _listeners[2]));
}

TEST_F(AT9000DriverTest, ChecksumRulesDecideWhetherTheCodeLineIsDelivered) {
  struct Case {
    const char* what;
    bool useChecksum;
    std::string place;
    bool delivered;
    const char* warning;  // expected warning, or null
  };
  const std::vector<Case> cases = {
      {"checksum off: a checksum record is ignored", false, "codeline=ABC checksum=0", true, nullptr},
      {"checksum 0 drops the code line", true, "codeline=ABC checksum=0", false,
       "Checksum is invalid, discarding following data: ???"},
      {"checksum -1 drops the code line", true, "codeline=ABC checksum=-1", false,
       "Checksum is invalid, discarding following data: ???"},
      {"a valid checksum delivers it", true, "codeline=ABC checksum=1234", true, nullptr},
      {"a second checksum is discarded", true, "codeline=ABC checksum=1234 checksum=99", true,
       "Discarding check sum information as codeline data is pending"},
      {"no checksum record: the code line waits", true, "codeline=ABC", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    std::vector<AT9000Driver*> d = openThree(c.useChecksum);
    ASSERT_EQ("OK", Command("place " + c.place + " remove"));
    Drain();
    std::vector<std::string> items = readAll(d[0], _listeners[0]);
    EXPECT_EQ(c.delivered ? std::vector<std::string>({"ABC"}) : std::vector<std::string>(), items);
    if (c.warning != nullptr) {
      EXPECT_TRUE(_log.has(TVK::kLogWarning, c.warning)) << _log.dump();
    }
    const bool checksumGiven = c.place.find("checksum") != std::string::npos;
    EXPECT_EQ(c.useChecksum && checksumGiven, _logContains.has(TVK::kLogDebug, "Received Checksum of OCR data: "));
    if (c.useChecksum && !c.delivered && checksumGiven) {
      // An invalid checksum drops the code line; the next one is accepted.
      ASSERT_EQ("OK", Command("place codeline=NEXT checksum=5 remove"));
      Drain();
      EXPECT_EQ(std::vector<std::string>({"NEXT"}), readAll(d[0], _listeners[0]));
    }
  }
}

TEST_F(AT9000DriverTest, SwipeIsFormattedFlaggedSensitiveAndMaskedWhateverTheDeviceType) {
  // CRD is not a sensitive device type: the swipe is protected all the same.
  std::vector<AT9000Driver*> d = configure({{"CRD", 1, AsMsr}});
  ASSERT_FALSE(TVK::Configuration::GetSingleton()->getDeviceList().front()->hasSensitiveData());
  ASSERT_TRUE(d[0]->open());
  ASSERT_TRUE(WaitOnline(d[0]));

  ASSERT_EQ("OK", Command("swipe track2=;4000123412341234=2912?"));
  Drain();
  ASSERT_EQ(1, _listeners[0].inputs.load()) << "a swipe is announced at once";
  ASSERT_EQ("OK", Command("swipe track1=%BSECOND?"));
  Drain();
  EXPECT_TRUE(_log.has(TVK::kLogWarning,
                       "Data are still pending, waiting to be retrieved by core layer. Discarding new incomming data."));
  SmartBuffer first = d[0]->read();
  EXPECT_EQ(std::string("\x02\x1C;4000123412341234=2912?\x1C\x03"), Bytes(first));
  EXPECT_TRUE(first.isSensitiveData());
  SmartBuffer moved(first);
  EXPECT_TRUE(moved.isSensitiveData()) << "the flag moves with the bytes";

  ASSERT_EQ("OK", Command("swipe"));
  Drain();
  EXPECT_TRUE(_log.has(TVK::kLogWarning, "Swipe data notification has been ignored because data length is 0"));
  EXPECT_EQ(1, _listeners[0].inputs.load());

  EXPECT_TRUE(_log.has(TVK::kLogDebug, "Swipe data: T1: \n T2: " + std::string(23, '?') + "\n T3: "));
  EXPECT_FALSE(_log.anyContains("4000123412341234")) << _log.dump();
  EXPECT_FALSE(_log.anyContains("SECOND"));
}

TEST_F(AT9000DriverTest, DiscardedSwipeOfASecondDeviceIsMaskedInTheWarning) {
  std::vector<AT9000Driver*> d = configure({{"CRD", 1, AsMsr}});
  ASSERT_TRUE(d[0]->open());
  ASSERT_TRUE(WaitOnline(d[0]));
  // The slot still holds the first swipe when the second reaches the driver
  // (the reader's pending state was cleared by an early acknowledgement).
  ASSERT_EQ("OK", Command("swipe track1=AAAA"));
  Drain();
  d[0]->getConnectionPoint()->acknowledgeOnGoingRead();
  ASSERT_EQ("OK", Command("swipe track1=BBBB"));
  Drain();
  EXPECT_TRUE(_log.has(TVK::kLogWarning,
                       "Following received data has been discarded because it has already been received: " +
                           std::string(8, '?')))
      << _log.dump();
  EXPECT_FALSE(_log.anyContains("BBBB"));
  EXPECT_EQ("\x02" "AAAA\x1C\x1C\x03", Bytes(d[0]->read()));
}

TEST_F(AT9000DriverTest, UnsupportedDataAndEventsAreLoggedAndDropped) {
  std::vector<AT9000Driver*> d = openThree();
  struct Case {
    std::string command;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"data 3 4142", "Data type 3 is not supported, discarding data"},
      {"data 0x10000000 4142", "Data type 268435456 is not supported, discarding data"},
      {"data 0x10000099 4142", "Data type 268435609 is not supported, discarding data"},
      {"data 1", "Length of received data is 0 or data are empty"},
      {"data 0x10000006 4142", "Barcode record of 2 bytes is too short, discarding data"},
      {"event 42", "Following event is not supported: 42"},
      {"event 7", "Received event about error being recovered"},
      {"event 1", "Document has been removed from the window, notifying core layer of new data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ASSERT_EQ("OK", Command(c.command));
    Drain();
    EXPECT_TRUE(_log.count(c.logged) > 0) << _log.dump();
  }
  for (Listener& l : _listeners) EXPECT_EQ(0, l.inputs.load());
}

TEST_F(AT9000DriverTest, ReaderTakesNoOutputAndReadWithNothingPendingIsEmpty) {
  std::vector<AT9000Driver*> d = openThree();
  SmartBuffer data("ABC");
  TVK::Properties props;
  EXPECT_FALSE(d[0]->write(data, 1000, "", "", props));
  EXPECT_TRUE(d[0]->acquireWriteMutex());
  EXPECT_TRUE(d[0]->getWriteStatus());
  EXPECT_FALSE(d[0]->isSharingSerialPort());
  EXPECT_EQ("", d[0]->getDataType());
  EXPECT_EQ("UTF-8", d[0]->getDataEncoding());
  EXPECT_EQ(0u, d[0]->read().getLength());
}

TEST_F(AT9000DriverTest, Error122IsOnlyLoggedAndTheThreadThenDoesNothing) {
  std::vector<AT9000Driver*> d = openThree();
  AT9000ConnectionPoint* cp = d[0]->getConnectionPoint();
  EXPECT_EQ(2000, cp->timeB4Poll());
  ASSERT_EQ("OK", Command("error 122 Document window not ready"));
  Drain();
  EXPECT_TRUE(_log.has(TVK::kLogInfo, "Error[122]:Document window not ready"));
  EXPECT_EQ(2000, cp->timeB4Poll());
  // The AT9000 thread wakes after at most 2000 ms and finds nothing to do.
  std::this_thread::sleep_for(std::chrono::milliseconds(2300));
  EXPECT_EQ(DeviceListenerInterface::ONLINE, d[0]->getDeviceStatus());
  EXPECT_EQ("0", StatusField("reset"));
  EXPECT_EQ("1", StatusField("initialise"));
}

class ReaderErrorTest : public AT9000DriverTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ReaderErrorTest, AnErrorSetsTheReaderOfflineAndRecoveryResetsItWhenReconnectIsOn) {
  const bool reconnect = GetParam();
  std::vector<AT9000Driver*> d = configure({{"OCR", 1, [](AT9000Port& p) { AsOcr(p, false); }, "AT9000", reconnect}});
  ASSERT_TRUE(d[0]->open());
  ASSERT_TRUE(WaitOnline(d[0]));
  int changes = _listeners[0].statusChanges;
  ASSERT_EQ("OK", Command("error 17 Paper jam"));
  Drain();
  EXPECT_TRUE(_log.has(TVK::kLogWarning, "An error occured[17]: Paper jam"));
  EXPECT_EQ(DeviceListenerInterface::SWITCHED_OFF, d[0]->getDeviceStatus());
  EXPECT_GT(_listeners[0].statusChanges.load(), changes);
  TVK::DriverCounters counters;
  if (reconnect) {
    ASSERT_TRUE(WaitOnline(d[0])) << _log.dump();
    EXPECT_EQ("1", StatusField("reset"));
    EXPECT_EQ("2", StatusField("updates")) << "the reset brings events 8 and 9 again";
    d[0]->getCounters(counters);
    EXPECT_EQ(1, counters.reconnects) << "for the status endpoint";
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(2300));
    EXPECT_EQ(DeviceListenerInterface::SWITCHED_OFF, d[0]->getDeviceStatus());
    EXPECT_EQ("0", StatusField("reset"));
    d[0]->getCounters(counters);
    EXPECT_EQ(0, counters.reconnects);
  }
  EXPECT_EQ(-1, counters.naks);
  EXPECT_EQ(-1, counters.retries);
}

INSTANTIATE_TEST_SUITE_P(Reconnect, ReaderErrorTest, ::testing::Values(true, false));

TEST_F(AT9000DriverTest, LostReaderIsResetEvery2000msUntilItIsBack) {
  std::vector<AT9000Driver*> d = openThree();
  ASSERT_EQ("OK", Command("lost"));
  ASSERT_TRUE(WaitOnline(d[0], false));
  ASSERT_TRUE(WaitFor([] { return StatusField("reset") == "2"; })) << "failed resets are retried";
  // Repeated errors while reinitialising are logged once.
  EXPECT_EQ(1, _logContains.count(TVK::kLogWarning, "occured[5]"));
  ASSERT_EQ("OK", Command("back"));
  ASSERT_TRUE(WaitOnline(d[0])) << _log.dump();
  EXPECT_EQ("1", StatusField("initialise"));
}

// A function of the SDK made to fail once: the driver stays open, and the
// AT9000 thread recovers the reader (by reset once the reader had been set
// up, by reopening the SDK before that).
struct FailureCase {
  const char* function;
  const char* warning;
  const char* counter;  // the stand-in's call count that shows the recovery
  const char* value;
};

class SdkFailureTest : public AT9000DriverTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SdkFailureTest, FailedSetUpIsRecovered) {
  const FailureCase& c = GetParam();
  ASSERT_EQ("OK", Command(std::string("fail ") + c.function + " 99"));
  std::vector<AT9000Driver*> d = configure({{"BCR", 1, AsLsr}});
  EXPECT_TRUE(d[0]->open());
  EXPECT_TRUE(_log.has(TVK::kLogWarning, c.warning) || WaitFor([&] { return _log.has(TVK::kLogWarning, c.warning); }))
      << _log.dump();
  ASSERT_TRUE(WaitFor([&] { return StatusField(c.counter) == c.value; })) << Command("status");
  EXPECT_TRUE(WaitOnline(d[0])) << _log.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Functions, SdkFailureTest,
    ::testing::Values(
        FailureCase{"MMMReader_Initialise", "Device AT9000 cannot be opened because of: Simulated failure",
                    "initialise", "2"},
        FailureCase{"MMMReader_GetSettings",
                    "Device AT9000 cannot retrieve current settings because of: Simulated failure", "reset", "1"},
        FailureCase{"MMMReader_UpdateSettings", "Device AT9000 cannot update settings because of: Simulated failure",
                    "reset", "1"},
        FailureCase{"MMMReader_EnablePlugin",
                    "Plugin PDF417 for device AT9000 cannot be loaded because of: Simulated failure", "shutdown", "1"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.function + 10); });

TEST_F(AT9000DriverTest, ErrorTextFallsBackWhenTheSdkCannotGiveIt) {
  ASSERT_EQ("OK", Command("fail MMMReader_EnableLogging 42"));
  ASSERT_EQ("OK", Command("fail MMMReader_GetErrorMessage 3"));
  std::vector<AT9000Driver*> d = openThree();
  EXPECT_TRUE(_log.has(TVK::kLogWarning, "Error when retrieving error message number [42]"));
  EXPECT_TRUE(_log.has(TVK::kLogWarning,
                       "AT9000 API logging cannot be activated because of: Unknown error: cannot get corresponding "
                       "error message"));
}

TEST_F(AT9000DriverTest, MissingSdkFolderLeavesTheDriverOpenAndSwitchedOff) {
  struct Case {
    std::string sdkDir;
    bool loads;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"/nonexistent/tarvik-sdk", false, "Cannot find binary folder /nonexistent/tarvik-sdk"},
      {"relative/dir", true, "TARVIK_SDK_DIR is not an absolute path, ignored: relative/dir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sdkDir);
    TearDown();
    SetUp();
    platform::SetEnv("TARVIK_SDK_DIR", c.sdkDir.c_str());
    std::vector<AT9000Driver*> d = configure({{"OCR", 1, [](AT9000Port& p) { AsOcr(p, false); }}});
    EXPECT_TRUE(d[0]->open());
    EXPECT_TRUE(_log.has(TVK::kLogWarning, c.warning)) << _log.dump();
    if (c.loads) {
      EXPECT_TRUE(WaitOnline(d[0]));
    } else {
      EXPECT_TRUE(_log.has(TVK::kLogWarning, "Error while opening the AT9000 SDK lib, please check that AT9000 "
                                             "software is properly installed"));
      // The folder the library was looked for in is named.
      EXPECT_TRUE(_log.hasExact(TVK::kLogWarning, "Cannot open device AT9000 because of a DLL load problem (" +
                                                      c.sdkDir + "/libMMMReaderHighLevelAPI.so: its folder does not "
                                                      "exist)"))
          << _log.dump();
      EXPECT_TRUE(_log.has(TVK::kLogError, "[OCR1] Cannot open a connection point for AT9000"));
      EXPECT_EQ(DeviceListenerInterface::SWITCHED_OFF, d[0]->getDeviceStatus());
      // Nothing was loaded from elsewhere (a separator and the file name
      // would have sent the loader to the root folder).
      EXPECT_FALSE(_logContains.has(TVK::kLogDebug, "Cannot load ")) << _log.dump();
    }
  }
}

TEST_F(AT9000DriverTest, CleanupWhileTheSdkIsMidCallbackDoesNotHang) {
  std::vector<AT9000Driver*> d = openThree();
  ASSERT_EQ("OK", Command("burst 200"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // TearDown shuts the SDK down while its thread is delivering callbacks; the
  // stand-in's shutdown delivers one more and waits for its thread, as the
  // vendor's does. ctest's time-out catches a hang.
  auto start = std::chrono::steady_clock::now();
  TearDown();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ("1", StatusField("shutdown"));
  SetUp();
  RecordProperty("cleanup_ms", static_cast<int>(ms));
}

TEST_F(AT9000DriverTest, AFailedShutdownKeepsTheLibraryLoaded) {
  // Threads of an SDK that refused to shut down may still run its code:
  // unloading it then would pull that code away under them.
  openThree();
  ASSERT_EQ("OK", Command("fail MMMReader_Shutdown 99"));
  TearDown();
  EXPECT_TRUE(_logContains.has(TVK::kLogWarning, "Error while closing the SDK: "));
  EXPECT_TRUE(_logContains.has(TVK::kLogWarning, "the SDK is still initialised, it is not unloaded"));
  // The stand-in's thread still runs: shut it down as the driver could not.
  auto shutdown = reinterpret_cast<MMMReader_Shutdown_t>(platform::LibrarySymbol(Sim().library, "MMMReader_Shutdown"));
  ASSERT_NE(nullptr, shutdown);
  EXPECT_EQ(0, shutdown());
  SetUp();
}

// ---- The SDK's habits ---------------------------------------------------------

// A reset that restarts the SDK's threads waits for the callback under way;
// the callback waits for the connection point. A reset made holding the
// connection point's lock deadlocked there, with the core's status request
// behind it.
TEST_F(AT9000DriverTest, AResetThatRestartsTheSdkThreadsWhileACallbackRunsDoesNotDeadlock) {
  std::vector<AT9000Driver*> d = openThree();
  ASSERT_EQ("OK habits=", Command("habit restart-threads on").substr(0, 10));
  ASSERT_EQ("OK", Command("error 17 Paper jam"));
  // Events 10 ms apart: the SDK's thread is inside a callback when the
  // AT9000 thread resets the reader, 2 s after the error.
  ASSERT_EQ("OK", Command("burst 1000"));
  ASSERT_TRUE(WaitFor([] { return StatusField("reset") == "1"; })) << Command("status");
  Watchdog dog("the reset of the reader and a callback wait for each other", 20000);
  EXPECT_TRUE(WaitOnline(d[0])) << _log.dump();
  for (AT9000Driver* driver : d) EXPECT_EQ(DeviceListenerInterface::ONLINE, driver->getDeviceStatus());
}

// No SDK call holds a lock that the core's calls need: with any one of the
// SDK's functions hung, the core still gets each driver's status, its write
// mutex and its data, and opens and closes drivers.
struct HungCall {
  const char* function;
  std::vector<std::string> commands;  // make the reader call it (with the hang already set)
  bool atOpen;                        // called by the first driver's open
};

class HungSdkCallTest : public AT9000DriverTest, public ::testing::WithParamInterface<HungCall> {};

TEST_P(HungSdkCallTest, TheCoreNeverWaitsOnIt) {
  const HungCall& c = GetParam();
  std::vector<AT9000Driver*> d;
  std::thread opener;
  if (c.atOpen) {
    d = configure({{"OCR", 1, [](AT9000Port& p) { AsOcr(p, true); }}, {"MSR", 1, AsMsr}, {"BCR", 1, AsLsr}});
    ASSERT_EQ("OK", Command(std::string("hang ") + c.function).substr(0, 2));
    opener = std::thread([&d] { d[0]->open(); });
  } else {
    d = openThree();
    ASSERT_EQ("OK", Command(std::string("hang ") + c.function).substr(0, 2));
    for (const std::string& command : c.commands) ASSERT_EQ("OK", Command(command).substr(0, 2)) << command;
  }
  ASSERT_TRUE(WaitFor([&c] { return StatusField("busy").find(c.function) != std::string::npos; }))
      << Command("status");
  {
    Watchdog dog(std::string("the core waits on a hung ") + c.function, 10000);
    SmartBuffer data("ABC");
    TVK::Properties props;
    for (size_t i = c.atOpen ? 1 : 0; i < d.size(); ++i) {
      if (c.atOpen) {
        EXPECT_TRUE(d[i]->open()) << i;
      }
      const DeviceListenerInterface::PhysicalStatus_t status = d[i]->getDeviceStatus();
      EXPECT_TRUE(status == DeviceListenerInterface::SWITCHED_OFF || status == DeviceListenerInterface::ONLINE);
      EXPECT_TRUE(d[i]->acquireWriteMutex());
      EXPECT_TRUE(d[i]->getWriteStatus());
      EXPECT_FALSE(d[i]->write(data, 1000, "", "", props));
      EXPECT_EQ(0u, d[i]->read().getLength());
    }
    d[1]->close();
    EXPECT_TRUE(d[1]->open());
    EXPECT_EQ(DeviceListenerInterface::SWITCHED_OFF, d[0]->getDeviceStatus());
    // Still inside the call: nothing above waited for it to end.
    EXPECT_NE(std::string::npos, StatusField("busy").find(c.function));
  }
  ASSERT_EQ("OK", Command(std::string("hang ") + c.function + " off").substr(0, 2));
  if (opener.joinable()) opener.join();
  EXPECT_TRUE(WaitOnline(d[0])) << _log.dump();
  EXPECT_TRUE(WaitOnline(d[1]));
}

INSTANTIATE_TEST_SUITE_P(
    Functions, HungSdkCallTest,
    ::testing::Values(HungCall{"MMMReader_Reset", {"error 17"}, false},
                      HungCall{"MMMReader_GetSettings", {"error 17"}, false},
                      HungCall{"MMMReader_UpdateSettings", {"error 17"}, false},
                      HungCall{"MMMReader_EnablePlugin", {"error 17"}, false},
                      HungCall{"MMMReader_GetErrorMessage", {"fail MMMReader_GetSettings 99", "error 17"}, false},
                      HungCall{"MMMReader_Initialise", {}, true}, HungCall{"MMMReader_EnableLogging", {}, true}),
    [](const ::testing::TestParamInfo<HungCall>& info) { return std::string(info.param.function + 10); });

// A stop with an initialise that does not return: the cleanup ends within
// its half second all the same, and leaves the connection point and the SDK
// to the thread still inside them.
TEST_F(AT9000DriverTest, CleanupEndsWhileAnOpenIsHungInTheSdk) {
  std::vector<AT9000Driver*> d = configure({{"OCR", 1, [](AT9000Port& p) { AsOcr(p, true); }}});
  ASSERT_EQ("OK", Command("hang MMMReader_Initialise").substr(0, 2));
  std::thread opener([&d] { EXPECT_FALSE(d[0]->open()) << "closed while it opened"; });
  ASSERT_TRUE(WaitFor([] { return StatusField("busy") == "MMMReader_Initialise"; })) << Command("status");
  const auto start = std::chrono::steady_clock::now();
  {
    Watchdog dog("the cleanup waits for a hung initialise", 10000);
    d[0]->close();
    TVK::DeviceDriverInterface::Cleanup();
    _initialised = false;
  }
  const long ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  EXPECT_LT(ms, 5000);
  RecordProperty("cleanup_ms", static_cast<int>(ms));
  EXPECT_TRUE(_logContains.has(TVK::kLogWarning, "A thread is still inside an SDK call")) << _log.dump();
  // The open goes on once the SDK returns, into an object that is still there.
  ASSERT_EQ("OK", Command("hang MMMReader_Initialise off").substr(0, 2));
  opener.join();
  ASSERT_EQ(1, Sim().drain(10000));
  auto shutdown = reinterpret_cast<MMMReader_Shutdown_t>(platform::LibrarySymbol(Sim().library, "MMMReader_Shutdown"));
  ASSERT_NE(nullptr, shutdown);
  EXPECT_EQ(0, shutdown()) << "the SDK came up after the cleanup, untouched by it";
}

// Records that come after the document's removal belong to that document:
// they reach its devices at once, never with the next document.
class LateRecordsTest : public AT9000DriverTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(LateRecordsTest, EachDocumentGivesItsOwnCodeLineAndBarcodes) {
  std::vector<AT9000Driver*> d = openThree(true);
  ASSERT_EQ("OK", Command(std::string("habit ") + GetParam() + " on").substr(0, 2));
  for (const char* passenger : {"FIRST", "SECOND"}) {
    SCOPED_TRACE(passenger);
    ASSERT_EQ("OK", Command(std::string("place barcode=qr:QR-") + passenger + " codeline=P<UTO" + passenger +
                            " checksum=7 remove"));
    Drain();
    EXPECT_EQ(std::vector<std::string>({std::string("QR-") + passenger + "\r"}), readAll(d[2], _listeners[2]));
    EXPECT_EQ(std::vector<std::string>({std::string("P<UTO") + passenger}), readAll(d[0], _listeners[0]));
  }
  // A checksum that never comes: the code line goes with its document.
  ASSERT_EQ("OK", Command("place codeline=P<UTOTHIRD remove"));
  Drain();
  ASSERT_EQ("OK", Command("place codeline=P<UTOFOURTH checksum=5 remove"));
  Drain();
  EXPECT_EQ(std::vector<std::string>({"P<UTOFOURTH"}), readAll(d[0], _listeners[0]));
  EXPECT_TRUE(_log.has(TVK::kLogWarning,
                       "The checksum of the previous document's code line did not come, discarding following data: " +
                           std::string(10, '?')))
      << _log.dump();
}

INSTANTIATE_TEST_SUITE_P(Habits, LateRecordsTest, ::testing::Values("late-checksum", "late-data"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           name.erase(name.find('-'), 1);
                           return name;
                         });

TEST_F(AT9000DriverTest, AChecksumAfterTheCoreHasReadTheDocumentsBarcodesStillDeliversItsCodeLine) {
  std::vector<AT9000Driver*> d = openThree(true);
  ASSERT_EQ("OK", Command("place barcode=qr:QR codeline=P<UTOLATE remove"));
  Drain();
  EXPECT_EQ(std::vector<std::string>({"QR\r"}), readAll(d[2], _listeners[2]));
  // The checksum 7, after the core has acknowledged the barcode.
  ASSERT_EQ("OK", Command("data 2 07000000"));
  Drain();
  EXPECT_EQ(std::vector<std::string>({"P<UTOLATE"}), readAll(d[0], _listeners[0]));
  // A second code line of that document, now that the first has been read:
  // still one code line per document.
  ASSERT_EQ("OK", Command("data 1 5345434F4E4400"));
  ASSERT_EQ("OK", Command("data 2 07000000"));
  Drain();
  EXPECT_EQ(std::vector<std::string>(), readAll(d[0], _listeners[0]));
  EXPECT_TRUE(_log.has(TVK::kLogWarning, "CodeLine data have already been read, discarding following data: ??????"))
      << _log.dump();
}

// A swipe record shorter than the three fields: what it holds is read, what
// it cut or left out is said, and a cut track is never passed on as a track.
TEST_F(AT9000DriverTest, ShortSwipeRecordsGiveWhatTheyHoldAndSayWhatTheyLeftOut) {
  struct Case {
    const char* what;
    std::string length;  // "" for the stand-in's own
    std::string data;
    std::string warning;  // "" for none
  };
  const std::string t1 = "%B4000123412341234^ERIKSSON/ANNA^2912?", t2 = ";4000123412341234=2912?";
  const std::vector<Case> cases = {
      {"ends after track 2's terminator", std::to_string(1024 + t2.size() + 1),
       "\x02" + t1 + "\x1C" + t2 + "\x1C\x03", ""},
      {"cut inside track 2", "1030", "\x02" + t1 + "\x1C\x1C\x03",
       "Swipe record of 1030 bytes, not 3072: track 2 is cut after 6 bytes, left out; track 3 is not in it"},
      {"ends with track 1's field", "1024", "\x02" + t1 + "\x1C\x1C\x03",
       "Swipe record of 1024 bytes, not 3072: track 2 is not in it; track 3 is not in it"},
      {"the whole record", "", "\x02" + t1 + "\x1C" + t2 + "\x1C\x03", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    std::vector<AT9000Driver*> d = configure({{"CRD", 1, AsMsr}});
    ASSERT_TRUE(d[0]->open());
    ASSERT_TRUE(WaitOnline(d[0]));
    ASSERT_EQ("OK", Command("swipe track1=" + t1 + " track2=" + t2 + (c.length.empty() ? "" : " length=" + c.length)));
    Drain();
    EXPECT_EQ(std::vector<std::string>({c.data}), readAll(d[0], _listeners[0]));
    if (c.warning.empty()) {
      EXPECT_FALSE(_logContains.has(TVK::kLogWarning, "Swipe record of ")) << _log.dump();
    } else {
      EXPECT_TRUE(_log.has(TVK::kLogWarning, c.warning)) << _log.dump();
    }
    EXPECT_FALSE(_log.anyContains("4000123412341234"));
  }
}

// Code lines and barcodes name their traveller: no log line shows them,
// unless the device's logDataInClear is set, and then only that device's.
TEST_F(AT9000DriverTest, CodeLinesAndBarcodesAreMaskedInEveryLogLineUnlessTheDeviceShowsThemInClear) {
  const std::string codeLine = "P<UTOERIKSSON<<ANNA<MARIA", second = "P<UTOSECONDPASSENGER", barcode = "M1ERIKSSON/ANNA";
  const std::string hex = [&second] {
    std::string h;
    char b[3];
    for (unsigned char ch : second + std::string(1, '\0')) {
      std::snprintf(b, sizeof b, "%02X", ch);
      h += b;
    }
    return h;
  }();
  for (bool ocrInClear : {false, true}) {
    SCOPED_TRACE(ocrInClear ? "OCR1 in clear" : "masked");
    TearDown();
    SetUp();
    std::vector<AT9000Driver*> d =
        configure({{"OCR", 1, [ocrInClear](AT9000Port& p) {
                      AsOcr(p, true);
                      p.setLogDataInClear(ocrInClear);
                    }},
                   {"BCR", 1, AsLsr}});
    for (AT9000Driver* driver : d) ASSERT_TRUE(driver->open());
    ASSERT_TRUE(WaitOnline(d[0]));
    // A code line with an invalid checksum, then one read twice; a barcode
    // read twice.
    ASSERT_EQ("OK", Command("place codeline=" + codeLine + " checksum=0 remove"));
    Drain();
    ASSERT_EQ("OK", Command("place barcode=pdf417:" + barcode + " barcode=pdf417:" + barcode + " codeline=" + codeLine +
                            " remove"));
    Drain();
    // After the removal, the code line waits for its checksum: a second code
    // line, then the checksum.
    ASSERT_EQ("OK", Command("data 1 " + hex));
    ASSERT_EQ("OK", Command("data 2 07000000"));
    Drain();
    SmartBuffer passport = d[0]->read();
    SmartBuffer pass = d[1]->read();
    EXPECT_EQ(codeLine, Bytes(passport));
    EXPECT_EQ("\x5D\x4C" + barcode + "\x0D", Bytes(pass));
    EXPECT_EQ(!ocrInClear, passport.isSensitiveData()) << "the flag reaches the core's log lines";
    EXPECT_TRUE(pass.isSensitiveData());

    EXPECT_TRUE(_log.has(TVK::kLogWarning, "Checksum is invalid, discarding following data: " +
                                               (ocrInClear ? codeLine : std::string(codeLine.size(), '?'))));
    EXPECT_TRUE(_log.has(TVK::kLogWarning, "CodeLine data have already been read, discarding following data: " +
                                               (ocrInClear ? second : std::string(second.size(), '?'))));
    EXPECT_TRUE(_log.has(TVK::kLogWarning, "Following received data has been discarded because it has already been "
                                           "received: " + std::string(barcode.size() + 3, '?')));
    EXPECT_EQ(ocrInClear, _log.anyContains(codeLine));
    EXPECT_EQ(ocrInClear, _log.anyContains("SECONDPASSENGER"));
    EXPECT_FALSE(_log.anyContains("ERIKSSON/ANNA")) << "BCR1 keeps its barcodes out of the log";
    EXPECT_EQ(ocrInClear, _log.has(TVK::kLogWarning, "[OCR1] logDataInClear is set: code lines and barcodes of this "
                                                     "device appear in clear in the log"));
  }
}

}  // namespace
