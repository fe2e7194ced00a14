// The reader side of the RFID driver over the SDK stand-in: the port
// registry, finding and opening the reader, configuration results, loss and
// reconnection, the Tracient thread's wake times, and tags reported by the
// reader.
#include <algorithm>
#include <thread>

#include "RfidTestSupport.h"
#include "platform/ChildProcess.h"
#include "platform/DynamicLibrary.h"
#include "platform/Platform.h"

using TVK::ConnectionPointTracient;
using TVK::DeviceListenerInterface;

namespace tvkrfid {
namespace {

// Drives real drivers against a simulated SDK: sim() changes what the reader does, and the tests
// then check the driver's status, its log, the SDK calls counted and the inputs that reached a
// RecordingListener. Connection points live in a static registry that outlasts the driver, so
// tests that open the same port again in a loop destroy the driver, then call Cleanup() and
// Init(). Status changes and tags arrive on another thread, which is why the tests wait for a
// listener count before they check the result. The listener is declared before the driver that
// points to it, so it is destroyed later.
class ReaderConnectionTest : public RfidTest {};

TEST_F(ReaderConnectionTest, AnEleventhPortIsNotRegisteredAndAPortServesOneDeviceOnly) {
  RecordingListener listener;
  std::vector<DriverPtr> drivers;
  // Ten distinct names fill the registry. The drivers are kept in the vector so that all of them
  // are open when the eleventh is tried.
  for (int i = 1; i <= 10; ++i) {
    drivers.push_back(openDriver(device("READER" + std::to_string(i)), &listener));
    EXPECT_NE(nullptr, drivers.back()->connectionPoint());
  }
  EXPECT_EQ(10, ConnectionPointTracient::RegisteredCount());

  // Built directly and not through openDriver(), because the result of open() is what is being
  // checked.
  DriverPtr eleventh(new TVK::DeviceTracientDriver(device("READER11"), &listener));
  EXPECT_FALSE(eleventh->open());
  EXPECT_TRUE(log.has(TVK::kLogError, "[READER11] Cannot register port: maximum number of tracient ports 10 reached."));
  EXPECT_TRUE(log.has(TVK::kLogError, "Cannot create a connection point for READER11"));
  // The refused port took no place, so the count stays at the maximum.
  EXPECT_EQ(10, ConnectionPointTracient::RegisteredCount());

  drivers.pop_back();  // READER10's driver closes; its connection point stays registered
  DriverPtr second(new TVK::DeviceTracientDriver(device("READER10"), &listener));
  // Refused although the first READER10 driver is gone: the registered connection point holds the
  // name, not the driver. Reusing a name takes a Cleanup() first.
  EXPECT_FALSE(second->open());
  EXPECT_TRUE(log.has(TVK::kLogWarning, "Port READER10 is already in use by a device configured in the tarvik"));
}

TEST_F(ReaderConnectionTest, TheReaderIsFoundByItsExactAddress) {
  // Another reader is added first, so a driver that simply took the first one it found would fail
  // this test.
  sim("reader add OTHER");
  sim("reader add TRACIENT1");
  RecordingListener listener;
  DriverPtr exact = openDriver(device("TRACIENT1"), &listener);
  EXPECT_EQ(DeviceListenerInterface::ONLINE, exact->getDeviceStatus());
  EXPECT_TRUE(log.has(TVK::kLogInfo, "Device TRACIENT1 has been opened properly"));
  // Opening successfully reports exactly one status change; later tests count on from this 1.
  EXPECT_EQ(1, listener.get(listener.statusChanges));

  // The address is compared with regard to case, so "tracient1" does not find TRACIENT1. It is
  // also a different port name, so the registry accepts it while the first is still in use.
  DriverPtr otherCase = openDriver(device("tracient1"), &listener);
  EXPECT_EQ(DeviceListenerInterface::SWITCHED_OFF, otherCase->getDeviceStatus());
  EXPECT_TRUE(log.has(TVK::kLogWarning, "Cannot find any configured RFID device for tracient1"));
}

TEST_F(ReaderConnectionTest, NoReaderSchedulesAReopenOnlyWithReconnect) {
  struct Case {
    bool reconnect;
    // Bounds in milliseconds for the time until the thread's next wake-up. With reconnect, the
    // reopen is due after 2000; without it, the wait is the idle 10000 and both bounds are equal.
    uint32_t minWait, maxWait;
  } cases[] = {{true, 1000, 2001}, {false, 10000, 10000}};  // a loaded machine may use some of the 2 s
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reconnect ? "reconnect" : "no reconnect");
    log.clear();
    RecordingListener listener;
    // The flag turns into "1" or "0", giving RDR1 and RDR0. The names must differ because the
    // registry is not cleaned between the two cases. The log check below stops at "RDR" to fit
    // both.
    DriverPtr driver = openDriver(device("RDR" + std::to_string(c.reconnect), nullptr, c.reconnect), &listener);
    EXPECT_TRUE(log.has(TVK::kLogWarning, "cannot be opened as no RFID devices are configured"));
    EXPECT_TRUE(log.has(TVK::kLogWarning, "Cannot find any configured RFID device for RDR"));
    EXPECT_EQ(DeviceListenerInterface::SWITCHED_OFF, driver->getDeviceStatus());
    const uint32_t wait = driver->connectionPoint()->TimeB4Poll();
    EXPECT_LE(c.minWait, wait);
    EXPECT_GE(c.maxWait, wait);
  }
}

TEST_F(ReaderConnectionTest, AReaderThatAppearsLaterIsOpenedByTheTracientThread) {
  RecordingListener listener;
  DriverPtr driver = openDriver(device("TRACIENT1", nullptr, true), &listener);
  EXPECT_EQ(DeviceListenerInterface::SWITCHED_OFF, driver->getDeviceStatus());
  // The failed open may already have reported a change, so the count is taken as a starting point
  // and not assumed.
  const int before = listener.get(listener.statusChanges);
  sim("reader add TRACIENT1");
  // 6000 ms leaves room for the 2 s until the next attempt and for further attempts on a slow
  // machine.
  ASSERT_TRUE(listener.waitFor(listener.statusChanges, before + 1, 6000));
  EXPECT_EQ(DeviceListenerInterface::ONLINE, driver->getDeviceStatus());
  // Each later failed attempt is not reported again.
  EXPECT_EQ(before + 1, listener.get(listener.statusChanges));
}

TEST_F(ReaderConnectionTest, AnUnpluggedReaderIsSwitchedOffUntilItIsBack) {
  sim("reader add TRACIENT1");
  RecordingListener listener;
  DriverPtr driver = openDriver(device("TRACIENT1", nullptr, true), &listener);
  ASSERT_EQ(DeviceListenerInterface::ONLINE, driver->getDeviceStatus());

  sim("unplug TRACIENT1");
  // Change 1 was the open, change 2 is the loss, and change 3 below is the return.
  ASSERT_TRUE(listener.waitFor(listener.statusChanges, 2));
  EXPECT_EQ(DeviceListenerInterface::SWITCHED_OFF, driver->getDeviceStatus());
  EXPECT_TRUE(log.has(TVK::kLogInfo, "RFID Device TRACIENT1 has been disconnected"));

  TVK::DriverCounters counters;
  driver->getCounters(counters);
  // Losing the reader does not count as a reconnect; the counter moves when the reader is open
  // again, as checked after the plug.
  EXPECT_EQ(0, counters.reconnects);

  sim("plug TRACIENT1");
  // A longer wait than for the loss, because the reader is reopened on the thread's schedule and
  // not at once.
  ASSERT_TRUE(listener.waitFor(listener.statusChanges, 3, 6000));
  EXPECT_EQ(DeviceListenerInterface::ONLINE, driver->getDeviceStatus());
  driver->getCounters(counters);
  EXPECT_EQ(1, counters.reconnects) << "for the status endpoint";
  EXPECT_EQ(0, counters.retries);
  EXPECT_EQ(-1, counters.naks) << "a reader sends no negative acknowledgements";
}

TEST_F(ReaderConnectionTest, ADisconnectionOfAnUnknownHandleChangesNothing) {
  sim("reader add TRACIENT1");
  RecordingListener listener;
  DriverPtr driver = openDriver(device(), &listener);
  // The address of a local variable is a valid pointer that no connection point can hold as its
  // reader handle.
  int unknown = 0;
  // Calls the callback directly, as the SDK would. Since it is static, it has to find the
  // connection point by the handle, and must leave all of them alone when none matches, or when
  // the handle is null.
  ConnectionPointTracient::CallBackNotifyTracientStatusChange(&unknown, 3, 0);
  ConnectionPointTracient::CallBackNotifyTracientStatusChange(nullptr, 3, 0);
  EXPECT_EQ(DeviceListenerInterface::ONLINE, driver->getDeviceStatus());
  EXPECT_EQ(1, listener.get(listener.statusChanges));
  // No unsubscribing means that the driver did not begin to close its reader.
  EXPECT_EQ(0, count("UnsubscribeNotifications"));
}

TEST_F(ReaderConnectionTest, OnlyTheMemoryBankConfigurationDecidesTheOpen) {
  struct Case {
    const char* function;
    bool opens;
  } cases[] = {{"ConfigTagType", false}, {"ConfigPower", true}, {"ConfigUI", true}, {"ConfigRF", true}};
  for (const Case& c : cases) {
    // Two different error codes for each function, so the outcome depends on which call failed and
    // not on the code it returned.
    for (int code : {16, 19}) {
      SCOPED_TRACE(std::string(c.function) + " code " + std::to_string(code));
      sim("reset");
      sim("reader add TRACIENT1");
      // The failure has to be set after the reset, which would clear it, and before the driver
      // opens, because the configuration calls are made during the open.
      sim(std::string("fail ") + c.function + " " + std::to_string(code));
      log.clear();
      RecordingListener listener;
      DriverPtr driver = openDriver(device(), &listener);
      EXPECT_EQ(c.opens ? DeviceListenerInterface::ONLINE : DeviceListenerInterface::SWITCHED_OFF,
                driver->getDeviceStatus());
      if (!c.opens) {
        EXPECT_TRUE(log.has(TVK::kLogWarning, "RFID device TRACIENT1 cannot be configured properly: " +
                                                  ConnectionPointTracient::formatError(code)));
      }
      // The order matters: the driver goes first, then Cleanup() drops its connection point, then
      // Init() makes the registry usable again. Without this the next round would find TRACIENT1
      // already in use.
      driver.reset();
      ConnectionPointTracient::Cleanup();
      ConnectionPointTracient::Init();
    }
  }
  // A setting the reader does not apply is reported field by field.
  sim("reset");
  sim("reader add TRACIENT1");
  // The mask refuses one setting of the call: mute is reported as not set, while the LEDs setting
  // of the same call is reported as applied.
  sim("refuse ConfigUI 0x1");
  RecordingListener listener;
  DriverPtr driver = openDriver(device(), &listener);
  EXPECT_TRUE(log.has(TVK::kLogWarning, "Cannot set mute to No for device TRACIENT1"));
  EXPECT_TRUE(log.has(TVK::kLogDebug, "Display leds option set to Yes for device TRACIENT1"));
}

TEST_F(ReaderConnectionTest, EqualPowerLevelsNeedNoPowerChangesAroundATagRead) {
  struct Case {
    uint32_t high;
    // ConfigRF calls expected for one tag beyond those made at the open. With equal levels there
    // is nothing to switch; with 27 the power is changed once and changed back once.
    long powerCallsPerRead;
  } cases[] = {{10, 0}, {27, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.high);
    sim("reset");
    sim("reader add TRACIENT1");
    RecordingListener listener;
    DriverPtr driver = openDriver(device("TRACIENT1", [&](TVK::TracientPort* p) { p->setHighPowerLevel(c.high); }),
                                  &listener);
    // Taken before the tag appears, so that the call made while opening is kept apart from those
    // caused by the read.
    const long atOpen = count("ConfigRF");
    EXPECT_EQ(1, atOpen);
    sim("tag present TRACIENT1 E200AA USER=0102030405060708090A0B0C0D0E0F10");
    EXPECT_EQ("E200AA", next(driver.get(), &listener, 1).data);
    // In numbers: 1 + 0 = 1 call for a high level of 10, and 1 + 2 = 3 calls for 27.
    EXPECT_EQ(atOpen + c.powerCallsPerRead, count("ConfigRF"));
    driver.reset();
    ConnectionPointTracient::Cleanup();
    ConnectionPointTracient::Init();
  }
}

TEST_F(ReaderConnectionTest, TheTracientThreadWakesForTheNextReopenOrEveryTenSeconds) {
  RecordingListener listener;
  DriverPtr idle = openDriver(device("IDLE"), &listener);
  // Without reconnect no reopen is pending, so the wait is the full idle period.
  EXPECT_EQ(10000u, idle->connectionPoint()->TimeB4Poll());

  // The reopen is due 2 s after the failed open, which falls between
  // `before` and the clock move; a loaded machine may take some of the 300 ms.
  const uint32_t before = platform::MillisecondClock();
  DriverPtr waiting = openDriver(device("WAITING", nullptr, true), &listener);
  // Move the clock to 300 ms before the reopen is due.
  const uint32_t moved = platform::MillisecondClock();
  platform::SetClockStart(moved + 1700);
  const uint32_t wait = waiting->connectionPoint()->TimeB4Poll();
  // The clock now runs 1700 ms ahead, so taking off both 1700 and the start leaves the real time
  // used. If `before` was 5000 and the clock now reads 6720, 20 ms were spent.
  const uint32_t spent = platform::MillisecondClock() - 1700 - before;
  EXPECT_LE(300u - std::min(spent, 300u) - 1, wait);
  // The open failed no later than `moved`, so the reopen is due by moved + 2000. With the clock at
  // moved + 1700 or later, at most 300 ms remain; one more is tolerated.
  EXPECT_GE(301u, wait);
}

TEST_F(ReaderConnectionTest, ATagIsReadAsItsIdThenItsDataAndOneTagAtATime) {
  struct Case {
    const char* name;
    // Selects how the data are fetched: false turns on splitting into blocks, true turns it off.
    // The inputs delivered must be the same either way.
    bool dataScan;
  } cases[] = {{"blocks read by the Tracient thread", false}, {"data scan", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim("reset");
    sim("reader add TRACIENT1");
    log.clear();
    RecordingListener listener;
    DriverPtr driver = openDriver(
        device("TRACIENT1", [&](TVK::TracientPort* p) { p->setReadSplitInBlocks(!c.dataScan); }), &listener);
    // The bank holds 12 bytes: the data are those 12, not the 16 asked for.
    sim("tag present TRACIENT1 E2003412 USER=48656C6C6F2C207461677321");
    // Waits for the first tag's ID but does not take it, so the read is still going on when the
    // second tag appears.
    ASSERT_TRUE(listener.waitFor(listener.inputs, 1));
    sim("tag present TRACIENT1 E2009999");  // while the first one's data wait
    EXPECT_TRUE(waitForLog(TVK::kLogWarning, "Data for tagID E2009999 is discarded because of on-going read"));
    // Writing is locked out as well while a read is unfinished, so a write cannot come between a
    // tag's ID and its data.
    EXPECT_FALSE(driver->acquireWriteMutex());
    // No waiting is needed here, because the wait above already saw the first input arrive.
    Input id = take(driver.get());
    EXPECT_EQ("tagID", id.type);
    EXPECT_EQ("E2003412", id.data);
    Input data = next(driver.get(), &listener, 2);
    EXPECT_EQ("tagData", data.type);
    // The 24 hexadecimal digits of the bank are 12 bytes, and 48 65 6C 6C 6F spells "Hello".
    EXPECT_EQ("Hello, tags!", data.data);
    // Blocks of 8: the second one short at the end of the bank, then a call
    // for the rest, which finds none (more when the SDK does calls in part).
    if (c.dataScan) {
      // A data scan brings the data without a separate memory read, so this function must not be
      // called at all.
      EXPECT_EQ(0, count("ReadTag_UserMemory"));
    } else {
      EXPECT_LE(3, count("ReadTag_UserMemory"));
    }

    // Both pieces taken: the next tag is accepted.
    sim("tag present TRACIENT1 E2005555 USER=00112233445566778899");
    EXPECT_EQ("E2005555", next(driver.get(), &listener, 3).data);
    // The listener's count goes on across tags: 1 and 2 were the first tag's ID and data, 3 and 4
    // are this one's. The discarded E2009999 added none. The 10 bytes again span a full block of 8
    // and a short one of 2.
    EXPECT_EQ(Bytes("00112233445566778899"), next(driver.get(), &listener, 4).data);
    driver.reset();
    ConnectionPointTracient::Cleanup();
    ConnectionPointTracient::Init();
  }
}

TEST_F(ReaderConnectionTest, ATagIdThatOverrunsItsBufferIsDiscarded) {
  sim("reader add TRACIENT1");
  RecordingListener listener;
  DriverPtr driver = openDriver(device(), &listener);
  // 1024 bytes hold 255 characters and the terminator.
  sim("tag present TRACIENT1 " + std::string(300, 'A'));
  ASSERT_TRUE(waitForLog(TVK::kLogWarning, "Retrieved tag ID is longer than 1024 bytes, discarded"));
  // The longest ID that fits: with 4 bytes a character, 255 characters and the terminator take 256
  // * 4 = 1024 bytes. The 300 characters before needed 1204.
  sim("tag present TRACIENT1 " + std::string(255, 'B'));
  // This is input number 1, which shows that the overlong ID was dropped whole and not passed on
  // cut short.
  EXPECT_EQ(std::string(255, 'B'), next(driver.get(), &listener, 1).data);
}

TEST_F(ReaderConnectionTest, CleanupUnsubscribesBeforeItClosesTheReader) {
  sim("reader add TRACIENT1");
  RecordingListener listener;
  DriverPtr driver = openDriver(device(), &listener);
  // Closing the driver leaves the connection point registered, so it is Cleanup() that has to let
  // go of the reader.
  driver.reset();
  // Empties the record of calls, so what is found below comes from Cleanup() and not from the open
  // or from the driver's end.
  sim("calls clear");
  ConnectionPointTracient::Cleanup();
  const std::string c = sim("calls");
  const size_t unsubscribe = c.find("UnsubscribeNotifications");
  const size_t close = c.find("Close ");
  ASSERT_NE(std::string::npos, unsubscribe) << c;
  // Needed before the comparison: npos is the largest size_t, so a missing Close would otherwise
  // pass as coming after the unsubscribe.
  ASSERT_NE(std::string::npos, close) << c;
  EXPECT_LT(unsubscribe, close) << c;
  ConnectionPointTracient::Init();
}

TEST_F(ReaderConnectionTest, TheSdkIsLoadedOnlyByAbsolutePath) {
  sim("reader add TRACIENT1");
  const std::string empty = platform::MakeTempPath("tvk-rfid-nosdk", true);
  struct Case {
    std::string dir;
    bool loads;
  } cases[] = {{empty, false}, {TVK_INCOMPLETE_STANDIN_DIR, false}, {"bin", true}, {"", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("TARVIK_SDK_DIR=" + c.dir);
    log.clear();
    // Set before the driver opens, since the folder is looked up when the SDK is loaded.
    platform::SetEnv(kSdkDir, c.dir.c_str());
    RecordingListener listener;
    // Reconnect is on for a purpose: a missing reader would then be retried after about 2 s, so
    // the 10000 ms expected below shows that a failed load is treated differently.
    DriverPtr driver = openDriver(device("TRACIENT1", nullptr, true), &listener);
    EXPECT_EQ(c.loads, driver->connectionPoint()->isSdkLoaded());
    if (!c.loads) {
      if (c.dir == empty) {
        EXPECT_TRUE(log.has(TVK::kLogWarning, "Error while opening the Tracient SDK lib, please check that Tracient "
                                              "software is properly installed"));
      } else {
        EXPECT_TRUE(log.has(TVK::kLogWarning, "Error while opening the Tracient SDK lib, RFID_GetScan not available"));
        // The missing function is reported once, so one incomplete library does not fill the log
        // with a line for each function.
        EXPECT_EQ(1, log.count(TVK::kLogWarning, "not available"));
      }
      EXPECT_TRUE(log.has(TVK::kLogWarning, "Cannot open device TRACIENT1because of a DLL load problem"));
      EXPECT_EQ(10000u, driver->connectionPoint()->TimeB4Poll());  // nothing is retried
    } else {
      // A relative folder is ignored: the library beside the program is used.
      if (!c.dir.empty()) {
        EXPECT_TRUE(log.has(TVK::kLogWarning, "must name an absolute folder"));
      }
      EXPECT_EQ(DeviceListenerInterface::ONLINE, driver->getDeviceStatus());
    }
    driver.reset();
    ConnectionPointTracient::Cleanup();
    ConnectionPointTracient::Init();
  }
  platform::RemoveTree(empty);
}

// The loader itself refuses any name the loader's search path or the working
// folder could complete, whoever asks (the drivers' own rule is above).
TEST_F(ReaderConnectionTest, TheLoaderRefusesNamesThatAreNotAbsolutePaths) {
  const std::string sdk = platform::LibraryFileName(ConnectionPointTracient::kSdkLibraryName);
  for (const std::string& name : {std::string("libc.so.6"), sdk, "./" + sdk, "bin/" + sdk, std::string()}) {
    SCOPED_TRACE(name);
    // Starts as a non-null value that is not used as an address, so the null check below proves
    // that a refusal resets the pointer and does not just leave it untouched.
    platform::Library* library = reinterpret_cast<platform::Library*>(1);
    std::string error;
    EXPECT_FALSE(platform::LibraryOpen(name, &library, &error));
    EXPECT_EQ(nullptr, library);
    // The name is quoted in the message, so even the empty one gives a readable text ending in a
    // pair of quotes.
    EXPECT_EQ("not an absolute path: \"" + name + "\"", error);
  }
}

}  // namespace
}  // namespace tvkrfid
