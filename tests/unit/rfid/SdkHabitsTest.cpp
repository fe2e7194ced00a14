// The RFID driver against what real vendor SDKs do: callbacks made while
// the SDK holds its own lock, calls that take seconds or never return, two
// readers behind one SDK, handles that must be closed, transfers that the
// SDK does only in part. Each habit is switched on in the stand-in here;
// the whole suite also runs with every habit on (TARVIK_RFIDSIM_HABITS).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "RfidTestSupport.h"
#include "platform/Platform.h"

using TVK::ConnectionPointTracient;
using TVK::DeviceListenerInterface;

namespace tvkrfid {
namespace {

const char* const kSixteen = "000102030405060708090A0B0C0D0E0F";

class SdkHabitsTest : public RfidTest {
 protected:
  // A deadlocked driver cannot be torn down: the test process ends here,
  // with the reason, rather than hang until the test runner's time-out.
  void dieUnless(bool ok, const std::string& what) {
    if (ok) return;
    std::fprintf(stderr, "%s: the driver is stuck; log:\n%s\n", what.c_str(), log.dump().c_str());
    std::fflush(stderr);
    std::_Exit(3);
  }
};

// The notification thread, holding the SDK's lock, reports a second tag
// while the Tracient thread reads the first one's data in two calls.
TEST_F(SdkHabitsTest, ATagReportedWhileAnotherIsReadNeitherDeadlocksNorReplacesIt) {
  sim("reader add TRACIENT1");
  sim("habit locked-callbacks on");
  RecordingListener listener;
  DriverPtr driver = openDriver(device(), &listener);
  sim("slow ReadTag_UserMemory 300");
  sim(std::string("tag present TRACIENT1 E200AAAA USER=") + kSixteen);
  ASSERT_TRUE(waitForCalls("ReadTag_UserMemory", 1));
  sim("tag present TRACIENT1 E200BBBB");
  dieUnless(listener.waitFor(listener.inputs, 1, 15000), "no tag after a second one was reported during its read");
  EXPECT_EQ("E200AAAA", take(driver.get()).data);
  EXPECT_EQ(Bytes(kSixteen), next(driver.get(), &listener, 2).data);
  EXPECT_TRUE(waitForLog(TVK::kLogWarning, "Data for tagID E200BBBB is discarded because of on-going read"));
  sim("slow ReadTag_UserMemory 0");
}

// What the core's threads ask of the driver returns at once, whatever SDK
// call is under way on the driver's own threads, even one that never ends.
TEST_F(SdkHabitsTest, WhatTheCoreAsksNeverWaitsForAnSdkCall) {
  typedef std::function<void(TVK::DeviceTracientDriver*, RecordingListener*, const std::string&)> SetUp;
  // The tag reported again: the SDK's thread, then the Tracient thread.
  SetUp tagPresented = [this](TVK::DeviceTracientDriver*, RecordingListener*, const std::string& hung) {
    sim("hang " + hung);
    sim(std::string("tag present TRACIENT1 E200CCCC USER=") + kSixteen);
  };
  SetUp writeUnderWay = [this](TVK::DeviceTracientDriver* d, RecordingListener*, const std::string& hung) {
    sim("hang " + hung);
    EXPECT_TRUE(write(d, Bytes("0102"), "E200CCCC", "USER", "0"));
  };
  // A write's outcome waits for the core, who takes it and so gives the
  // reader back.
  SetUp outcomeWaiting = [this](TVK::DeviceTracientDriver* d, RecordingListener* l, const std::string& hung) {
    EXPECT_TRUE(write(d, Bytes("0102"), "E200CCCC", "USER", "0"));
    EXPECT_TRUE(l->waitFor(l->inputs, 3));
    sim("hang " + hung);
  };
  const struct Case {
    const char* hung;
    SetUp setUp;
    bool reachedInSetUp;  // else in the round, when the core takes the outcome
  } cases[] = {
      {"GetID", tagPresented, true},
      {"ReadTag_UserMemory", tagPresented, true},
      {"UnsubscribeNotifications", writeUnderWay, true},
      {"WriteTag_UserMemory", writeUnderWay, true},
      {"SubscribeNotifications", outcomeWaiting, false},
      {"ConfigRF", outcomeWaiting, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("hung in ") + c.hung);
    sim("reset");
    sim("reader add TRACIENT1");
    RecordingListener listener;
    DriverPtr driver = openDriver(device(), &listener);
    // The tag is in the field for the writes; its own report is taken.
    sim(std::string("tag present TRACIENT1 E200CCCC USER=") + kSixteen);
    next(driver.get(), &listener, 1);
    next(driver.get(), &listener, 2);
    const long before = count(c.hung);

    // What a core thread does: the set-up's write, then the worker's round
    // and a client's close.
    std::packaged_task<void()> task([&] {
      c.setUp(driver.get(), &listener, c.hung);
      if (c.reachedInSetUp) {
        EXPECT_TRUE(waitForCalls(c.hung, before + 1)) << "the SDK never got to " << c.hung;
      }
      driver->getDeviceStatus();
      driver->getWriteStatus();
      driver->read();
      if (driver->acquireWriteMutex()) driver->releaseWriteMutex();
      TVK::DriverCounters counters;
      driver->getCounters(counters);
      driver->close();
    });
    std::future<void> done = task.get_future();
    std::thread core(std::move(task));
    const bool returned = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(waitForCalls(c.hung, before + 1)) << "the SDK never got to " << c.hung;
    sim(std::string("hang ") + c.hung + " off");
    core.join();
    EXPECT_TRUE(returned) << "the core waited for " << c.hung;
    driver.reset();
    renewConnectionPoints();
  }
}

// One SDK serves both readers; each notification names the handle of the
// reader it comes from.
TEST_F(SdkHabitsTest, ATagIsDeliveredOnceFromTheReaderItIsOn) {
  struct Case {
    const char* name;
    bool dataScan;
    const char* function;
  } cases[] = {{"blocks read by the Tracient thread", false, "GetID"}, {"data scan", true, "GetScan"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim("reset");
    sim("reader add TRACIENT1");
    sim("reader add TRACIENT2");
    auto adjust = [&](TVK::TracientPort* p) { p->setReadSplitInBlocks(!c.dataScan); };
    RecordingListener first, second;
    DriverPtr one = openDriver(device("TRACIENT1", adjust), &first);
    DriverPtr two = openDriver(device("TRACIENT2", adjust), &second);
    const std::string bank2(32, '2'), bank1(32, '1');
    sim("tag present TRACIENT2 E2002222 USER=" + bank2);
    EXPECT_EQ("E2002222", next(two.get(), &second, 1).data);
    EXPECT_EQ(Bytes(bank2), next(two.get(), &second, 2).data);

    const long asked = count(c.function);
    sim("tag present TRACIENT1 E2001111 USER=" + bank1);
    EXPECT_EQ("E2001111", next(one.get(), &first, 1).data);
    EXPECT_EQ(Bytes(bank1), next(one.get(), &first, 2).data);
    EXPECT_EQ(asked + 1, count(c.function)) << "only the reader the tag is on is asked";
    EXPECT_EQ(2, second.get(second.inputs)) << "the other reader's tag came again";
    one.reset();
    two.reset();
    renewConnectionPoints();
  }
}

// With an SDK that keeps an unplugged reader's handle until it is closed,
// a reader whose handle was not closed cannot be opened again.
TEST_F(SdkHabitsTest, EveryHandleIsClosedBeforeTheReaderIsOpenedAgain) {
  sim("habit strict-handles on");
  sim("reader add TRACIENT1");
  RecordingListener listener;
  DriverPtr driver = openDriver(device("TRACIENT1", nullptr, true), &listener);
  ASSERT_EQ(DeviceListenerInterface::ONLINE, driver->getDeviceStatus());
  for (int unplug = 1; unplug <= 3; ++unplug) {
    SCOPED_TRACE(unplug);
    const int before = listener.get(listener.statusChanges);
    sim("unplug TRACIENT1");
    ASSERT_TRUE(listener.waitFor(listener.statusChanges, before + 1));
    sim("plug TRACIENT1");
    ASSERT_TRUE(listener.waitFor(listener.statusChanges, before + 2, 8000)) << sim("calls");
    EXPECT_EQ(DeviceListenerInterface::ONLINE, driver->getDeviceStatus());
    EXPECT_EQ(unplug, count("Close"));
    EXPECT_NE(std::string::npos, sim("show TRACIENT1").find("handles=1 ")) << "a handle was left open";
  }
  EXPECT_EQ(4, count("Open"));
}

// The SDK does half of each tag read and write it is asked for (in whole
// memory blocks) and says so in its count: the rest is asked for again,
// and what could not be done is not reported as done.
TEST_F(SdkHabitsTest, TransfersTheSdkDoesInPartAreCompletedOrReportedNotDone) {
  struct Case {
    const char* name;
    bool skipReadCheck;
    unsigned long slowWriteMs;  // with a response time-out of 400 ms
    const char* outcome;        // empty: the data written
    const char* warning;
  } cases[] = {
      {"written, read back", false, 0, "", nullptr},
      {"written, read check skipped", true, 0, "", nullptr},
      {"cut short by the response time-out", true, 500, "00FF", "Write failed: 4 of 8 bytes written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim("reset");
    sim("habit short-transfers on");
    sim("reader add TRACIENT1");
    log.clear();
    RecordingListener listener;
    DriverPtr driver =
        openDriver(device("TRACIENT1", [&](TVK::TracientPort* p) { p->setSkipReadCheck(c.skipReadCheck); }),
                   &listener);
    // The tag's own report: its 16 bytes read in blocks of 8, in halves.
    sim(std::string("tag present TRACIENT1 E2003412 USER=") + kSixteen);
    EXPECT_EQ("E2003412", next(driver.get(), &listener, 1).data);
    EXPECT_EQ(Bytes(kSixteen), next(driver.get(), &listener, 2).data);

    if (c.slowWriteMs > 0) sim("slow WriteTag_UserMemory " + std::to_string(c.slowWriteMs));
    const std::string data = Bytes("A1A2A3A4A5A6A7A8");
    ASSERT_TRUE(write(driver.get(), data, "E2003412", "USER", "0", c.slowWriteMs > 0 ? 400 : 10000));
    const std::string outcome = next(driver.get(), &listener, 3).data;
    const std::string banks = sim("tag show TRACIENT1 E2003412");
    if (*c.outcome == '\0') {
      EXPECT_EQ(data, outcome);
      EXPECT_NE(std::string::npos, banks.find("USER=A1A2A3A4A5A6A7A808090A0B0C0D0E0F")) << banks;
    } else {
      EXPECT_EQ(Bytes(c.outcome), outcome);
      EXPECT_TRUE(log.has(TVK::kLogWarning, c.warning)) << log.dump();
    }
    sim("slow WriteTag_UserMemory 0");
    driver.reset();
    renewConnectionPoints();
  }
}

}  // namespace
}  // namespace tvkrfid
