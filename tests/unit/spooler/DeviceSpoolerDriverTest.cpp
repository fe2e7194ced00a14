// The spooler printer driver against a real, private CUPS scheduler.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AllocationProbe.h"
#include "DeviceSpoolerDriver.h"
#include "LogCapture.h"
#include "PrivateCups.h"
#include "TVK/Device.h"
#include "TVK/PhysicalPort.h"

using TVK::DeviceListenerInterface;
using TVK::DeviceSpoolerDriver;
using tvktest::CapturedJob;
using tvktest::LogCapture;
using tvktest::PrivateCups;

namespace {

// The two TVKPRT queues are the ones main() has the scheduler environment set up; kUnknown is left
// out there, so opening it ends in the not-found error the tests look for.
const char* const kQueue = "TVKPRT1";
const char* const kOtherQueue = "TVKPRT2";
const char* const kUnknown = "NO_SUCH_PRT";

// Counts the driver's callbacks and notes the thread they arrive on. The callbacks run on the
// driver's thread while a test polls from its own, so a test takes a counter's value, triggers an
// action and then waits for the counter to pass that value.
class RecordingListener : public DeviceListenerInterface {
 public:
  void onStatusChange() override {
    // The thread id is a plain field, so it must be stored before the counter goes up: a test that
    // has seen the new count is then sure to read the finished id. Swapping the two lines would
    // make that read a data race.
    statusThread = std::this_thread::get_id();
    ++statusChanges;
  }
  void onWriteComplete() override {
    thread = std::this_thread::get_id();
    // Samples inWrite, which the fixture's write() sets around the driver call, before the count
    // is raised, so a waiter that sees the new count also sees the sample that belongs to it.
    duringWrite = inWrite.load();
    ++writeCompletes;
  }

  // Waits (bounded) until `counter` exceeds `before`.
  static bool WaitAbove(const std::atomic<int>& counter, int before) {
    // The steady clock keeps the limit true when the system time is changed. The test is "above"
    // and not "equal to", so two quick callbacks, say from 3 to 5, still end a wait that began at
    // 3.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (counter.load() <= before) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  void onInputData() override { ++inputs; }

  std::atomic<int> statusChanges{0};
  std::atomic<int> writeCompletes{0};
  std::atomic<int> inputs{0};
  std::atomic<bool> inWrite{false};
  std::atomic<bool> duringWrite{false};
  std::thread::id thread;
  std::thread::id statusThread;
};

// The port options that the tests vary. The defaults describe a printer on kQueue that is kept
// open, gets no form feed and is not retried, so a test sets just the fields it is about.
struct PortSettings {
  std::string name = kQueue;
  bool appendFormFeed = false;
  uint32_t retries = 0;
  bool openForEachPrint = false;
  std::string rights = "Use";
};

// Drivers are released through the interface's DeleteInstance, the counterpart of CreateInstance,
// also when the test built them with new.
struct DriverDeleter {
  void operator()(TVK::DeviceDriverInterface* d) const { TVK::DeviceDriverInterface::DeleteInstance(d); }
};
typedef std::unique_ptr<DeviceSpoolerDriver, DriverDeleter> DriverPtr;

// Holds everything a driver points to for as long as the driver lives. Drivers get raw pointers to
// a device and to _listener, so _drivers is declared last: members are destroyed in reverse order,
// which removes drivers before devices, log and listener even without TearDown().
class DeviceSpoolerDriverTest : public ::testing::Test {
 protected:
  void SetUp() override { TVK_REQUIRE_PRIVATE_CUPS(_cups); }

  // Also runs after a test that stopped early at a failed ASSERT, so it undoes whatever state that
  // test left the scheduler in: paused, stopped or rejecting jobs. The scheduler outlives the
  // single test, and the next one needs it working.
  void TearDown() override {
    // As the core does: close, then delete.
    for (DriverPtr& d : _drivers) d->close();
    // Drivers go before devices because each driver was built on a raw pointer to its device.
    _drivers.clear();
    _devices.clear();
    if (_cups == nullptr) return;
    // Resuming comes first so that a paused scheduler can answer again; after that it is started
    // if it is down, and the queue is set to accept last, when there is a running scheduler to
    // take the request.
    _cups->resume();
    if (!_cups->isRunning()) {
      EXPECT_TRUE(_cups->start()) << _cups->lastOutput();
    }
    EXPECT_TRUE(_cups->accept(kQueue)) << _cups->lastOutput();
  }

  // Builds a device with a spooler port and a driver on top of it, without opening it. The fixture
  // owns both, so the returned pointer is valid until TearDown() and must not be deleted by the
  // test. Devices are numbered from 1 in order of creation: the first is PTR 1, the second PTR 2.
  DeviceSpoolerDriver* make(const PortSettings& s) {
    std::unique_ptr<TVK::Device> device(new TVK::Device("PTR", static_cast<unsigned short>(_devices.size() + 1)));
    device->setInputEventEncoding("UTF-8");
    device->setPhysicalPort(new TVK::SpoolerPort(s.name.c_str(), s.appendFormFeed, s.retries, false,
                                                 "Courier", 10, s.openForEachPrint,
                                                 s.rights.c_str()));
    DriverPtr driver(new DeviceSpoolerDriver(device.get(), &_listener));
    // Moving the unique_ptr into the vector does not move the Device itself, so the raw pointer
    // the driver was given just before stays good, also when the vector grows later.
    _devices.push_back(std::move(device));
    _drivers.push_back(std::move(driver));
    return _drivers.back().get();
  }

  // One write as the core makes it: the write mutex first, then write, then
  // the outcome once onWriteComplete() has announced it.
  bool write(DeviceSpoolerDriver* d, const std::string& bytes, const std::string& jobId,
             const std::string& jobName) {
    EXPECT_TRUE(d->acquireWriteMutex());
    TVK::SmartBuffer data;
    if (!bytes.empty()) data.copy(bytes.data(), bytes.size());
    TVK::Properties props;
    // Read before the job is handed over. The driver may finish on its own thread before write()
    // even returns, and a count taken later would already include that completion, leaving the
    // wait below to run into its limit.
    const int before = _listener.writeCompletes.load();
    _listener.inWrite = true;
    bool accepted = d->write(data, 5000, jobId.c_str(), jobName.c_str(), props);
    _listener.inWrite = false;
    EXPECT_TRUE(accepted) << "the driver takes every job while it is idle";
    // A refused job gets no completion, so waiting for one would only use up the full minute.
    if (!accepted) return false;
    EXPECT_TRUE(RecordingListener::WaitAbove(_listener.writeCompletes, before)) << "no write complete";
    // The write status is read after the completion because d->write() only says whether the job
    // was taken; whether it printed is known when the driver's thread has finished with it.
    return d->getWriteStatus();
  }

  // Opens as the core does, then waits for the status change that ends the
  // open: true when the printer is then ONLINE.
  bool open(DeviceSpoolerDriver* d) {
    // The open runs on the driver's thread and d->open() only tells that it has begun. The count
    // is taken beforehand so that a status change arriving before d->open() returns still ends the
    // wait.
    const int before = _listener.statusChanges.load();
    if (!d->open()) return false;
    EXPECT_TRUE(RecordingListener::WaitAbove(_listener.statusChanges, before)) << "no status change";
    return d->getDeviceStatus() == DeviceListenerInterface::ONLINE;
  }

  // Waits (bounded, generously: background attempts are seconds apart)
  // until the driver reads `status`.
  static bool WaitForStatus(DeviceSpoolerDriver* d, DeviceListenerInterface::PhysicalStatus_t status) {
    // Polls the status itself and needs no earlier count, so it returns true at once if the driver
    // already reads that status. It suits changes the driver finds in the background, where the
    // moment is not known.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (d->getDeviceStatus() != status) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // Counts log lines at one level, not occurrences: a line that holds the needle twice counts
  // once. Tests use it where a message must appear an exact number of times, and Contains() where
  // being there is enough.
  size_t countLogged(int level, const std::string& needle) {
    size_t n = 0;
    for (const std::string& t : _log.texts(level))
      if (t.find(needle) != std::string::npos) ++n;
    return n;
  }

  // Takes the number of jobs captured before the write and returns the one that came after. With
  // before at 2 it waits for 3 jobs, requires exactly 3, so that a duplicate or stray job fails
  // the test, and returns the third.
  CapturedJob nextJob(const std::string& queue, size_t before) {
    std::vector<CapturedJob> jobs;
    EXPECT_TRUE(_cups->waitForJobs(queue, before + 1, &jobs)) << "nothing captured on " << queue;
    EXPECT_EQ(before + 1, jobs.size());
    // With nothing captured, back() on an empty vector would be undefined, so an empty job is
    // returned and the caller's comparison fails in the normal way.
    return jobs.empty() ? CapturedJob() : jobs.back();
  }

  static bool Contains(const std::vector<std::string>& texts, const std::string& needle) {
    for (const std::string& t : texts)
      if (t.find(needle) != std::string::npos) return true;
    return false;
  }

  PrivateCups* _cups = nullptr;
  RecordingListener _listener;
  LogCapture _log;
  std::vector<std::unique_ptr<TVK::Device>> _devices;
  std::vector<DriverPtr> _drivers;
};

TEST_F(DeviceSpoolerDriverTest, KeptOpenPrinterPrintsExactBytesAndReportsOnTheCallingThread) {
  DeviceSpoolerDriver* d = make(PortSettings());
  EXPECT_EQ(DeviceListenerInterface::DISCONNECTED, d->getDeviceStatus());
  ASSERT_TRUE(open(d));
  EXPECT_EQ(DeviceListenerInterface::ONLINE, d->getDeviceStatus());
  EXPECT_NE(std::this_thread::get_id(), _listener.statusThread) << "the open runs on the driver's thread";
  EXPECT_TRUE(Contains(_log.texts(TVK::kLogDebug), std::string("Opening spooler ") + kQueue));
  EXPECT_TRUE(Contains(_log.texts(TVK::kLogDebug), std::string("Spooler ") + kQueue + " Opened"));

  // The explicit length keeps the zero byte in the middle, where a plain C string would end. The
  // literal spells out 6 + 4 + 2 + 3 = 15 bytes; the sixteenth is its own terminator, so the
  // document also ends in a zero byte.
  std::string doc("ticket\x00\x0C\x1B\xFF\r\nend", 16);
  size_t before = _cups->jobs(kQueue).size();
  bool ok = false;
  std::thread::id worker;
  // The core writes from its worker thread, not the one that opened.
  std::thread t([&] {
    worker = std::this_thread::get_id();
    ok = write(d, doc, "7", "boarding pass");
  });
  t.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(1, _listener.writeCompletes.load());
  EXPECT_FALSE(_listener.duringWrite.load()) << "write returns before the job is done";
  EXPECT_NE(worker, _listener.thread) << "the job runs on the driver's thread";
  // The open and the job are carried out by one and the same driver thread. The listener's thread
  // ids can be read here without a lock because the counters were waited for and the writing
  // thread has been joined.
  EXPECT_EQ(_listener.statusThread, _listener.thread);
  EXPECT_TRUE(d->getWriteStatus());

  CapturedJob job = nextJob(kQueue, before);
  EXPECT_EQ(doc, job.bytes);
  EXPECT_EQ("TARVIK print job #7 : boarding pass", job.title);
  std::vector<std::string> info = _log.texts(TVK::kLogInfo);
  // Exactly two lines, in this order: one when the job is posted and one when it has gone through.
  // Failed jobs are told apart in other tests by the second line being absent.
  ASSERT_EQ(2u, info.size());
  EXPECT_EQ("Posting Spooler job: \"TARVIK print job #7 : boarding pass\"", info[0]);
  EXPECT_EQ("Job \"TARVIK print job #7 : boarding pass\" posted successfully.", info[1]);
  EXPECT_TRUE(_log.texts(TVK::kLogError).empty());

  d->close();
  EXPECT_EQ(DeviceListenerInterface::DISCONNECTED, d->getDeviceStatus());
  EXPECT_EQ(1, _listener.statusChanges.load()) << "one for the open, none for the close";
  EXPECT_EQ(0, _listener.inputs.load());
}

TEST_F(DeviceSpoolerDriverTest, JobNameAndFormFeedShapeTheJob) {
  // Each row gives the input and the exact bytes and title expected. The fifth row shows that the
  // form feed is added without looking at the content: 0C 00 goes in and 0C 00 0C comes out.
  struct Case {
    bool formFeed;
    std::string data, jobId, jobName;
    std::string bytes, title;
  } cases[] = {
      {false, "abc", "", "", "abc", "TARVIK print job"},
      {false, "abc", "12", "", "abc", "TARVIK print job #12"},
      {false, "abc", "", "bag tag", "abc", "TARVIK print job : bag tag"},
      {true, "abc", "3", "pass", "abc\x0C", "TARVIK print job #3 : pass"},
      {true, std::string("\x0C\x00", 2), "", "", std::string("\x0C\x00\x0C", 3), "TARVIK print job"},
      // Empty data with form feed: a job of exactly one form feed.
      {true, "", "", "", "\x0C", "TARVIK print job"},
  };
  PortSettings plain, withFormFeed;
  withFormFeed.appendFormFeed = true;
  // Two drivers share one queue and differ only in the form feed option, so index 0 is the plain
  // one and index 1 the one that appends. Jobs from both are counted together on kQueue.
  DeviceSpoolerDriver* drivers[2] = {make(plain), make(withFormFeed)};
  ASSERT_TRUE(open(drivers[0]));
  ASSERT_TRUE(open(drivers[1]));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title + (c.formFeed ? " with form feed" : ""));
    // Without clearing, the form feed message of an earlier row would satisfy the check of a later
    // one.
    _log.clear();
    size_t before = _cups->jobs(kQueue).size();
    ASSERT_TRUE(write(drivers[c.formFeed ? 1 : 0], c.data, c.jobId, c.jobName));
    CapturedJob job = nextJob(kQueue, before);
    EXPECT_EQ(c.bytes, job.bytes);
    EXPECT_EQ(c.title, job.title);
    // Compares two booleans, so it fails both when the message is missing for a form feed job and
    // when it appears for a plain one.
    EXPECT_EQ(c.formFeed, Contains(_log.texts(TVK::kLogDebug),
                                   std::string("PTR02537780 - Appending Form Feed byte 0x0C at the end "
                                               "of the document before sending to spooler printer ") +
                                       kQueue));
  }
}

TEST_F(DeviceSpoolerDriverTest, EmptyDocumentWithoutFormFeedIsRefusedBySpooler) {
  DeviceSpoolerDriver* d = make(PortSettings());
  ASSERT_TRUE(open(d));
  size_t before = _cups->jobs(kQueue).size();
  EXPECT_FALSE(write(d, "", "", ""));
  EXPECT_FALSE(d->getWriteStatus());
  EXPECT_EQ(1, _listener.writeCompletes.load()) << "a failed job is announced too";
  std::vector<std::string> errors = _log.texts(TVK::kLogError);
  ASSERT_EQ(1u, errors.size());
  // A find() result of 0 means the message starts with this text; what follows it is left open.
  // The same form is used for the error checks in the other tests.
  EXPECT_EQ(0u, errors[0].find(std::string("Error while ending page on ") + kQueue +
                               ": [WIN32 ERROR # 1024]client-error-bad-request"))
      << errors[0];
  // The handle still prints.
  ASSERT_TRUE(write(d, "after", "", ""));
  EXPECT_EQ("after", nextJob(kQueue, before).bytes);
  EXPECT_TRUE(d->getWriteStatus());
}

TEST_F(DeviceSpoolerDriverTest, OpenForEachPrintOnlyProvesTheOpenAndKeepsItsStatus) {
  PortSettings s;
  s.openForEachPrint = true;
  DeviceSpoolerDriver* d = make(s);
  EXPECT_EQ(DeviceListenerInterface::DISCONNECTED, d->getDeviceStatus());
  ASSERT_TRUE(open(d));
  EXPECT_EQ(DeviceListenerInterface::ONLINE, d->getDeviceStatus());
  d->close();
  // With openForEachPrint there is no printer handle that close() could give up, so the status
  // found by the open stays, unlike the kept-open printer, which reads DISCONNECTED after close().
  EXPECT_EQ(DeviceListenerInterface::ONLINE, d->getDeviceStatus());

  // No handle is held: a scheduler restart in between is not noticed.
  ASSERT_TRUE(_cups->stop());
  ASSERT_TRUE(_cups->start());
  size_t before = _cups->jobs(kQueue).size();
  ASSERT_TRUE(write(d, "each", "1", "a"));
  EXPECT_EQ("each", nextJob(kQueue, before).bytes);
  EXPECT_TRUE(d->getWriteStatus());

  // A job whose open fails starts nothing and is announced as failed; a
  // server that is gone makes the printer DISCONNECTED.
  ASSERT_TRUE(_cups->stop());
  _log.clear();
  EXPECT_FALSE(write(d, "lost", "2", "b"));
  EXPECT_EQ(DeviceListenerInterface::DISCONNECTED, d->getDeviceStatus());
  EXPECT_FALSE(d->getWriteStatus());
  std::vector<std::string> errors = _log.texts(TVK::kLogError);
  // One failure gives two errors here: the first comes from the open attempt itself, the second
  // from the job that needed that open. A kept-open printer logs a single error, at the start of
  // the job.
  ASSERT_EQ(2u, errors.size());
  EXPECT_EQ(0u, errors[0].find(std::string("Error while opening ") + kQueue +
                               ": [WIN32 ERROR # 1282]server-error-service-unavailable"))
      << errors[0];
  EXPECT_EQ(0u, errors[1].find(std::string("Error while opening spooler on ") + kQueue +
                               ": [WIN32 ERROR # 1282]"))
      << errors[1];
  EXPECT_TRUE(_log.texts(TVK::kLogInfo).empty()) << "no job may be posted";

  // Back again: the printer is found ONLINE again, and the next job prints.
  ASSERT_TRUE(_cups->start());
  // Nothing calls open() again: the driver finds the returned server by itself. Waiting for ONLINE
  // keeps the next job from being sent while the printer still counts as gone.
  EXPECT_TRUE(WaitForStatus(d, DeviceListenerInterface::ONLINE));
  before = _cups->jobs(kQueue).size();
  ASSERT_TRUE(write(d, "back", "3", "c"));
  EXPECT_EQ("back", nextJob(kQueue, before).bytes);
  // The jobs "each", "lost" and "back" are announced once each, the failed one included.
  EXPECT_EQ(3, _listener.writeCompletes.load());
}

TEST_F(DeviceSpoolerDriverTest, UnknownPrinterFailsAtOnceWhateverTheRetries) {
  PortSettings s;
  s.name = kUnknown;
  // Retries are allowed on purpose, so that the missing "Try to re-open" warning shows the
  // not-found error itself ends the attempts, not an unset retry count.
  s.retries = 5;
  DeviceSpoolerDriver* d = make(s);
  EXPECT_FALSE(open(d));
  EXPECT_EQ(DeviceListenerInterface::DISCONNECTED, d->getDeviceStatus());
  EXPECT_EQ(0u, countLogged(TVK::kLogWarning, "Try to re-open")) << "an unknown printer is never retried";
  // Full log lines are fetched instead of texts because the error name is checked along with the
  // message.
  std::vector<LogCapture::Line> lines = _log.lines();
  int errors = 0;
  for (const LogCapture::Line& l : lines) {
    if (l.level != TVK::kLogError) continue;
    ++errors;
    EXPECT_EQ("kTVKErrors_DriverLayer", l.errorName);
    EXPECT_EQ(0u, l.text.find(std::string("Error while opening ") + kUnknown +
                              ": [WIN32 ERROR # 1030]client-error-not-found"))
        << l.text;
  }
  EXPECT_EQ(1, errors);

  // Writing without a printer handle fails at the start of the job.
  _log.clear();
  EXPECT_FALSE(write(d, "x", "", ""));
  EXPECT_FALSE(d->getWriteStatus());
  EXPECT_EQ(1, _listener.writeCompletes.load());
  std::vector<std::string> errs = _log.texts(TVK::kLogError);
  ASSERT_EQ(1u, errs.size());
  EXPECT_EQ(0u, errs[0].find(std::string("Error while starting job on ") + kUnknown + ": [WIN32 ERROR # "))
      << errs[0];
}

TEST_F(DeviceSpoolerDriverTest, OtherOpenFailuresAreRetriedOneSecondApart) {
  // Two ways an open can fail on a queue that does exist. Each gives its own code, 1282 for the
  // stopped server and 1286 for the rejecting queue, and both are retried, unlike an unknown
  // printer.
  struct Case {
    const char* what;
    bool serverDown;
  } cases[] = {{"server down", true}, {"queue rejecting jobs", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    _log.clear();
    PortSettings s;
    s.retries = 2;
    DeviceSpoolerDriver* d = make(s);
    if (c.serverDown) {
      ASSERT_TRUE(_cups->stop());
    } else {
      ASSERT_TRUE(_cups->reject(kQueue));
    }
    EXPECT_FALSE(open(d));
    EXPECT_EQ(DeviceListenerInterface::DISCONNECTED, d->getDeviceStatus());
    std::vector<std::string> warnings;
    // Only the retry warnings start this way. The warning that the driver goes on trying in the
    // background is logged at the same level and must not be counted as a retry.
    for (const std::string& w : _log.texts(TVK::kLogWarning))
      if (w.find("Error while opening ") == 0) warnings.push_back(w);
    // With two retries there are three attempts: the first two failures are warnings that announce
    // another try, and the third is logged as the one error checked further down.
    ASSERT_EQ(2u, warnings.size()) << "N retries: N warnings, N + 1 attempts";
    const std::string code = c.serverDown ? "[WIN32 ERROR # 1282]" : "[WIN32 ERROR # 1286]";
    for (const std::string& w : warnings) {
      EXPECT_EQ(0u, w.find(std::string("Error while opening ") + kQueue + ": " + code)) << w;
      const std::string tail = "- Try to re-open in  1 sec";
      // Guards the subtraction below: for a shorter message the unsigned difference would wrap to
      // a huge offset and substr() would throw instead of reporting a failed check.
      ASSERT_GE(w.size(), tail.size());
      EXPECT_EQ(tail, w.substr(w.size() - tail.size())) << w;
    }
    ASSERT_EQ(1u, _log.texts(TVK::kLogError).size());
    if (c.serverDown) {
      ASSERT_TRUE(_cups->start());
    } else {
      ASSERT_TRUE(_cups->accept(kQueue));
    }
    // The same driver opens once the obstacle is gone, with no close() after the failed open.
    EXPECT_TRUE(open(d));
    EXPECT_EQ(DeviceListenerInterface::ONLINE, d->getDeviceStatus());
    d->close();
  }
}

// A printer that could not be opened (the server not up yet, the queue not
// made yet, a queue refusing jobs) is tried again in the background and goes
// ONLINE once it opens, with one status change and one log line for each
// change, none for each attempt.
TEST_F(DeviceSpoolerDriverTest, APrinterNotThereAtOpenComesOnlineOnceItIs) {
  const std::string lateQueue = "TVKLATE1";
  struct Case {
    const char* what;
    bool openForEachPrint;
  } cases[] = {{"server down, printer kept open", false},
               {"server down, opened for each print", true},
               {"queue not made yet", false},
               {"queue refusing jobs", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string what = c.what;
    PortSettings s;
    s.openForEachPrint = c.openForEachPrint;
    if (what == "queue not made yet") {
      s.name = lateQueue;
      // Makes sure the queue is absent when the open is tried; it is created further down, while
      // the driver is already trying in the background.
      _cups->removeQueue(lateQueue);
    }
    DeviceSpoolerDriver* d = make(s);
    if (what.find("server down") == 0) {
      ASSERT_TRUE(_cups->stop());
    } else if (what == "queue refusing jobs") {
      ASSERT_TRUE(_cups->reject(kQueue));
    }
    _log.clear();
    const int changes = _listener.statusChanges.load();
    EXPECT_FALSE(open(d));
    // Let some attempts fail in the background first.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    // The failed open accounts for one change and the background attempts for none. Starting from
    // 4, the count is 5 here and 6 after the printer comes ONLINE.
    EXPECT_EQ(changes + 1, _listener.statusChanges.load()) << "no status change while it stays away";
    EXPECT_EQ(DeviceListenerInterface::DISCONNECTED, d->getDeviceStatus());

    if (what.find("server down") == 0) {
      ASSERT_TRUE(_cups->start());
    } else if (what == "queue not made yet") {
      ASSERT_TRUE(_cups->addQueue(lateQueue)) << _cups->lastOutput();
    } else {
      ASSERT_TRUE(_cups->accept(kQueue));
    }
    ASSERT_TRUE(RecordingListener::WaitAbove(_listener.statusChanges, changes + 1));
    EXPECT_EQ(DeviceListenerInterface::ONLINE, d->getDeviceStatus());
    EXPECT_EQ(changes + 2, _listener.statusChanges.load());

    EXPECT_EQ(1u, _log.texts(TVK::kLogError).size()) << "the open's own error, and no line per attempt";
    EXPECT_EQ(1u, countLogged(TVK::kLogWarning, "Spooler " + s.name +
                                                    " is not available: trying to open it again in the background"));
    // Together with the check before it, this shows the background message is the sole warning, so
    // the failed attempts during the wait left no warnings of their own.
    EXPECT_EQ(1u, _log.texts(TVK::kLogWarning).size());
    EXPECT_EQ(1u, countLogged(TVK::kLogInfo, "Spooler " + s.name + " is available again"));

    const size_t before = _cups->jobs(s.name).size();
    ASSERT_TRUE(write(d, std::string("late: ") + c.what, "", ""));
    EXPECT_EQ(std::string("late: ") + c.what, nextJob(s.name, before).bytes);
    // All cases share one listener and one log, so each driver is closed before the next case
    // takes its counts; callbacks or messages from it would otherwise be mixed into them.
    d->close();
  }
}

// A server that goes away while the printer is ONLINE: the idle printer's
// check finds it within seconds, or the next print does at once; either way
// the printer reads DISCONNECTED, and ONLINE again once the server is back.
TEST_F(DeviceSpoolerDriverTest, AServerThatGoesAwayIsFoundByTheCheckOrTheNextPrint) {
  // Crosses the two kinds of printer with the two ways of noticing the loss. In the print rows the
  // status is already DISCONNECTED when write() returns; in the others the test does nothing but
  // wait for the driver's own check.
  struct Case {
    const char* what;
    bool openForEachPrint;
    bool print;
  } cases[] = {{"check, printer kept open", false, false},
               {"check, opened for each print", true, false},
               {"next print, printer kept open", false, true},
               {"next print, opened for each print", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PortSettings s;
    s.openForEachPrint = c.openForEachPrint;
    DeviceSpoolerDriver* d = make(s);
    ASSERT_TRUE(open(d));
    _log.clear();
    const int changes = _listener.statusChanges.load();
    ASSERT_TRUE(_cups->stop());
    if (c.print) {
      EXPECT_FALSE(write(d, "while gone", "", ""));
      EXPECT_EQ(DeviceListenerInterface::DISCONNECTED, d->getDeviceStatus()) << "known when the job ends";
    }
    ASSERT_TRUE(WaitForStatus(d, DeviceListenerInterface::DISCONNECTED));
    EXPECT_EQ(changes + 1, _listener.statusChanges.load());
    // The message has an error code and text in its middle that may differ between the cases, so
    // its beginning and its end are looked for separately. One of each means the loss was reported
    // once.
    EXPECT_EQ(1u, countLogged(TVK::kLogWarning, "Spooler " + std::string(kQueue) + " is no longer available: [WIN32 ERROR # "));
    EXPECT_EQ(1u, countLogged(TVK::kLogWarning, "- trying to open it again in the background"));

    ASSERT_TRUE(_cups->start());
    ASSERT_TRUE(WaitForStatus(d, DeviceListenerInterface::ONLINE));
    EXPECT_EQ(changes + 2, _listener.statusChanges.load());
    const size_t before = _cups->jobs(kQueue).size();
    ASSERT_TRUE(write(d, std::string("back: ") + c.what, "", ""));
    EXPECT_EQ(std::string("back: ") + c.what, nextJob(kQueue, before).bytes);
    d->close();
  }
}

TEST_F(DeviceSpoolerDriverTest, HeldPrinterRefusesWritesWhileUnavailableAndRecovers) {
  DeviceSpoolerDriver* d = make(PortSettings());
  ASSERT_TRUE(open(d));
  size_t before = _cups->jobs(kQueue).size();

  // Two outages on one driver that is never closed or reopened by the test. The rejecting queue
  // leaves the printer ONLINE, so the next job can follow as soon as the queue accepts; the
  // stopped server needs a wait until the driver has found it again.
  struct Outage {
    const char* what;
    bool serverDown;
    const char* code;
  } outages[] = {{"queue rejecting jobs", false, "[WIN32 ERROR # 1286]server-error-not-accepting-jobs"},
                 {"server down", true, "[WIN32 ERROR # 1282]server-error-service-unavailable"}};
  int printed = 0;
  for (const Outage& o : outages) {
    SCOPED_TRACE(o.what);
    if (o.serverDown) {
      ASSERT_TRUE(_cups->stop());
    } else {
      ASSERT_TRUE(_cups->reject(kQueue));
    }
    _log.clear();
    // Counted anew for each outage: the refused job raises it by one and the job after recovery by
    // one more, so refused jobs are announced as well.
    const int completes = _listener.writeCompletes.load();
    EXPECT_FALSE(write(d, "refused", "", ""));
    EXPECT_FALSE(d->getWriteStatus());
    EXPECT_EQ(completes + 1, _listener.writeCompletes.load());
    // A queue that refuses jobs is still there; a server that has gone takes
    // the printer with it.
    EXPECT_EQ(o.serverDown ? DeviceListenerInterface::DISCONNECTED : DeviceListenerInterface::ONLINE,
              d->getDeviceStatus());
    std::vector<std::string> errors = _log.texts(TVK::kLogError);
    ASSERT_EQ(1u, errors.size());
    EXPECT_EQ(0u, errors[0].find(std::string("Error while starting job on ") + kQueue + ": " + o.code))
        << errors[0];

    if (o.serverDown) {
      ASSERT_TRUE(_cups->start());
      ASSERT_TRUE(WaitForStatus(d, DeviceListenerInterface::ONLINE));
    } else {
      ASSERT_TRUE(_cups->accept(kQueue));
    }
    ASSERT_TRUE(write(d, o.what, "", ""));
    ++printed;
    EXPECT_TRUE(d->getWriteStatus());
    EXPECT_EQ(completes + 2, _listener.writeCompletes.load());
  }
  std::vector<CapturedJob> jobs;
  // The count taken at the start still applies: of four jobs written, only the two sent after
  // recovery may arrive. The exact size check and the order of the contents would both show a
  // refused job that was kept and printed later.
  ASSERT_TRUE(_cups->waitForJobs(kQueue, before + 2, &jobs));
  ASSERT_EQ(before + 2, jobs.size()) << "a refused job must not print later";
  EXPECT_EQ("queue rejecting jobs", jobs[before].bytes);
  EXPECT_EQ("server down", jobs[before + 1].bytes);
}

// Closes one driver that is stuck in a call to a paused scheduler and one that has nothing to do,
// and puts the same time limit on both.
TEST_F(DeviceSpoolerDriverTest, CloseEndsPromptlyWhileTheServerHangs) {
  DeviceSpoolerDriver* idle = make(PortSettings());
  DeviceSpoolerDriver* busy = make(PortSettings());
  ASSERT_TRUE(open(idle));
  ASSERT_TRUE(open(busy));
  ASSERT_TRUE(_cups->pause()) << _cups->lastOutput();
  TVK::SmartBuffer data("hangs");
  TVK::Properties props;
  // Calls the driver directly because the fixture's write() waits for a completion, which this job
  // does not get while the scheduler is paused.
  ASSERT_TRUE(busy->write(data, 5000, "", "", props));
  ASSERT_FALSE(busy->write(data, 5000, "", "", props)) << "one job at a time";
  // Let the job reach the server.
  for (int i = 0; i < 500 && !Contains(_log.texts(TVK::kLogInfo), "Posting Spooler job: "); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The loop above waits up to 500 times 2 ms, about a second, for the posting message. This extra
  // pause gives the driver's thread time to get from logging that message into the call that
  // hangs.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int completes = _listener.writeCompletes.load();
  for (DeviceSpoolerDriver* d : {busy, idle}) {
    const auto t0 = std::chrono::steady_clock::now();
    d->close();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1400))
        << "close must cut the hung call short";
    EXPECT_EQ(DeviceListenerInterface::DISCONNECTED, d->getDeviceStatus());
  }
  // The listener must hear nothing about a job that close() cut off, so the count stays where it
  // was before the two drivers were closed.
  EXPECT_EQ(completes, _listener.writeCompletes.load()) << "no notification after close";
  EXPECT_TRUE(_log.texts(TVK::kLogWarning).empty()) << "no call had to be abandoned";
  ASSERT_TRUE(_cups->resume());
}

// The core gives a job up at its response deadline: a job not yet released
// to the spooler is withdrawn at once, whatever call it waits in, is never
// announced and never prints, even once the server is back; the next job
// prints and is announced.
TEST_F(DeviceSpoolerDriverTest, AJobGivenUpBeforeItsReleaseIsWithdrawnAndNeverPrints) {
  struct Case {
    const char* what;
    bool openForEachPrint;
    bool frozen;  // else stopped
  } cases[] = {{"printer kept open, server frozen", false, true},
               {"opened for each print, server frozen", true, true},
               {"opened for each print, server stopped", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PortSettings s;
    s.openForEachPrint = c.openForEachPrint;
    // The retries matter for the stopped server: five of them, one second apart, would keep the
    // job busy for about five seconds. Ending below the two-second limit therefore shows that the
    // withdrawal also breaks off the pauses between attempts.
    s.retries = 5;
    DeviceSpoolerDriver* d = make(s);
    ASSERT_TRUE(open(d));
    // With no job under way there is nothing to withdraw, and the answer is kWriteEnded, not
    // kWriteWithdrawn.
    EXPECT_EQ(TVK::DeviceDriverInterface::kWriteEnded, d->withdrawWrite()) << "no job";
    const size_t before = _cups->jobs(kQueue).size();
    _log.clear();
    ASSERT_TRUE(c.frozen ? _cups->pause() : _cups->stop()) << _cups->lastOutput();
    const int completes = _listener.writeCompletes.load();
    TVK::SmartBuffer data("given up");
    TVK::Properties props;
    ASSERT_TRUE(d->write(data, 5000, "", "", props));
    // Gives the driver's thread time to take the job and get into the call or retry it will be
    // stuck in; withdrawing right away could catch the job still waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(TVK::DeviceDriverInterface::kWriteWithdrawn, d->withdrawWrite());
    // The next job is taken while the withdrawn one winds down.
    TVK::SmartBuffer next("after the outage");
    // A second job is normally refused while one is running. Once the first is withdrawn the
    // driver accepts another, even though its thread may still be busy ending the first.
    ASSERT_TRUE(d->write(next, 5000, "", "", props));
    EXPECT_EQ(TVK::DeviceDriverInterface::kWriteWithdrawn, d->withdrawWrite()) << "the waiting job";
    // The waiting job is withdrawn before it was sent, or, when the thread
    // was quicker to take it once the first had wound down, cut short like
    // the first: either way once, and it never prints.
    const std::string cutShort = "Job \"TARVIK print job\" withdrawn before it could print: "
                                 "its response time-out ran out";
    const auto withdrawals = [&] {
      return countLogged(TVK::kLogWarning, cutShort) + countLogged(TVK::kLogWarning, "withdrawn before it was sent");
    };
    for (int i = 0; i < 300 && withdrawals() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2)) << "the call was not cut short";
    // The first job is always cut short, while the second may end either way, so the valid splits
    // are one of each message or two cut short and none unsent. The total must be two in both.
    EXPECT_LE(1u, countLogged(TVK::kLogWarning, cutShort)) << "the first job";
    EXPECT_GE(1u, countLogged(TVK::kLogWarning, "withdrawn before it was sent"));
    EXPECT_EQ(2u, withdrawals()) << _log.dump();
    ASSERT_TRUE(c.frozen ? _cups->resume() : _cups->start()) << _cups->lastOutput();
    // Here the wait is expected to fail: the scheduler is working again, and no job may turn up on
    // the queue in the time given.
    EXPECT_FALSE(_cups->waitForJobs(kQueue, before + 1, nullptr, 2000)) << "a withdrawn job printed";
    EXPECT_EQ(completes, _listener.writeCompletes.load()) << "a withdrawn job is not announced";
    EXPECT_EQ(0u, countLogged(TVK::kLogWarning, "is no longer available")) << "withdrawing is no outage";

    ASSERT_TRUE(WaitForStatus(d, DeviceListenerInterface::ONLINE));
    ASSERT_TRUE(write(d, c.what, "", ""));
    // The count from before both withdrawn jobs is used again, so if either had printed there
    // would be more than one new job and nextJob() would fail.
    EXPECT_EQ(c.what, nextJob(kQueue, before).bytes);
    EXPECT_EQ(completes + 1, _listener.writeCompletes.load());
    d->close();
  }
}

TEST_F(DeviceSpoolerDriverTest, ADocumentRefusedWhileSentEndsPageAndDocument) {
  // The private scheduler refuses requests above 8 MiB.
  DeviceSpoolerDriver* d = make(PortSettings());
  ASSERT_TRUE(open(d));
  size_t before = _cups->jobs(kQueue).size();
  // 12 MiB is 12,582,912 bytes, well above the limit of 8,388,608, so the job is refused while its
  // data is being sent, after it has been started and posted.
  EXPECT_FALSE(write(d, std::string(12 * 1024 * 1024, 'B'), "9", "too big"));
  EXPECT_FALSE(d->getWriteStatus());
  std::vector<std::string> errors = _log.texts(TVK::kLogError);
  ASSERT_EQ(1u, errors.size()) << "EndPage and EndDoc end the job without more errors";
  EXPECT_EQ(0u, errors[0].find(std::string("Error while writing job on ") + kQueue + ": [WIN32 ERROR # "))
      << errors[0];
  // The error text is to name the real cause; a status that was overwritten by a later call that
  // went well would show up here as "Success".
  EXPECT_EQ(std::string::npos, errors[0].find("Success")) << errors[0];
  EXPECT_TRUE(_log.texts(TVK::kLogInfo).size() == 1) << "posted, never reported as printed";
  // Nothing of it prints, and the handle prints the next job.
  ASSERT_TRUE(write(d, "next", "", ""));
  std::vector<CapturedJob> jobs = _cups->jobs(kQueue);
  ASSERT_TRUE(_cups->waitForJobs(kQueue, before + 1, &jobs));
  EXPECT_EQ("next", jobs.back().bytes);
  EXPECT_EQ(before + 1, jobs.size());
}

TEST_F(DeviceSpoolerDriverTest, RightsNeverKeepAPrinterFromOpening) {
  // CUPS has no open rights: every configured word opens the same way.
  for (const char* rights : {"Use", "Admin", "All", "use", "Guest", ""}) {
    SCOPED_TRACE(rights);
    PortSettings s;
    s.rights = rights;
    // Uses the second queue, so the job counts do not depend on anything printed to kQueue.
    s.name = kOtherQueue;
    DeviceSpoolerDriver* d = make(s);
    EXPECT_TRUE(open(d));
    size_t before = _cups->jobs(kOtherQueue).size();
    EXPECT_TRUE(write(d, std::string("rights ") + rights, "", ""));
    EXPECT_EQ(std::string("rights ") + rights, nextJob(kOtherQueue, before).bytes);
    d->close();
  }
}

TEST_F(DeviceSpoolerDriverTest, FixedAnswersOfADriverWithoutInput) {
  // The driver is never opened here, so these answers hold before any connection to the printer.
  DeviceSpoolerDriver* d = make(PortSettings());
  EXPECT_TRUE(d->acquireWriteMutex());
  d->releaseWriteMutex();
  EXPECT_EQ(0u, d->read().getLength());
  EXPECT_EQ("", d->getDataType());
  EXPECT_EQ("UTF-8", d->getDataEncoding());
  EXPECT_FALSE(d->isSharingSerialPort());
  // Setting the flag has no effect for this driver: the query below still says false, in line with
  // isSharingSerialPort().
  d->sharing_setIsOnGoingWrite(true);
  EXPECT_FALSE(d->sharing_isOnGoingWrite());
  EXPECT_FALSE(d->sharing_isWaitingForReply());
  EXPECT_FALSE(d->getWriteStatus()) << "no job yet";
}

TEST_F(DeviceSpoolerDriverTest, MissingDeviceOrPortFailsTheOpen) {
  TVK::Device bare("PTR", 9);
  RecordingListener listener;
  // One case has no device at all, the other a device without a physical port. Both must give the
  // same error and not touch what is missing.
  const TVK::Device* const devices[] = {nullptr, &bare};
  for (const TVK::Device* device : devices) {
    _log.clear();
    DriverPtr d(new DeviceSpoolerDriver(device, &listener));
    // Calls the driver directly because this open is refused on the spot: false comes from open()
    // itself, with no later status change to wait for.
    EXPECT_FALSE(d->open());
    EXPECT_EQ(DeviceListenerInterface::DISCONNECTED, d->getDeviceStatus());
    std::vector<std::string> errors = _log.texts(TVK::kLogError);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ("No device or no physical port has been configured", errors[0]);
    d->close();
  }
}

TEST_F(DeviceSpoolerDriverTest, FactoryMakesASpoolerDriverForASpoolerPort) {
  TVK::Device device("PTR", 4);
  device.setPhysicalPort(new TVK::SpoolerPort(kQueue, false, 0, false, "", 0, false, "Use"));
  RecordingListener listener;
  TVK::DeviceDriverInterface* driver = TVK::DeviceDriverInterface::CreateInstance(&device, &listener);
  ASSERT_NE(nullptr, driver);
  // The factory returns the interface type, so the cast is what shows which driver it chose for a
  // spooler port.
  EXPECT_NE(nullptr, dynamic_cast<DeviceSpoolerDriver*>(driver));
  EXPECT_TRUE(Contains(_log.texts(TVK::kLogDebug), "Creating device driver (spooler) for PTR4"));
  EXPECT_TRUE(driver->open()) << "the open is under way";
  // Closes straight after the open has begun, without waiting for its outcome, so close() has to
  // cope with an open that may still be running.
  driver->close();
  TVK::DeviceDriverInterface::DeleteInstance(driver);
}

TEST_F(DeviceSpoolerDriverTest, FactoryLogsItsLineWhenTheConstructorThrows) {
  // The driver copies the port name: refused, it makes the constructor throw.
  TVK::Device device("PTR", 5);
  // The port is built before the probe is in place, so its own copy of the name succeeds. The name
  // has 16,384 characters, twice the probe's limit of 8,192, so the driver's copy is the one that
  // is refused.
  device.setPhysicalPort(new TVK::SpoolerPort(std::string(16384, 'P').c_str(), false, 0, false, "", 0, false, "Use"));
  RecordingListener listener;
  TVK::DeviceDriverInterface* driver = nullptr;
  {
    // The probe is kept to this block, so the checks after it can allocate freely. The exception
    // must not leave CreateInstance(), which answers with a null pointer instead.
    tvktest::AllocationProbe probe(8192);
    driver = TVK::DeviceDriverInterface::CreateInstance(&device, &listener);
    // Shows that the null result comes from a refused allocation above the limit and not from some
    // other failure.
    EXPECT_GT(probe.largestRefused(), 8192u);
  }
  EXPECT_EQ(nullptr, driver);
  EXPECT_TRUE(Contains(_log.texts(TVK::kLogDebug), "Creating device driver (spooler) for PTR5"));
}

// Checks the naming rule without a printer or a driver: the number comes before the name, and an
// empty part is dropped along with its "#" or ":" mark.
TEST_F(DeviceSpoolerDriverTest, JobNameRules) {
  EXPECT_EQ("TARVIK print job", DeviceSpoolerDriver::BuildJobName("", ""));
  EXPECT_EQ("TARVIK print job #5", DeviceSpoolerDriver::BuildJobName("5", ""));
  EXPECT_EQ("TARVIK print job : name", DeviceSpoolerDriver::BuildJobName("", "name"));
  EXPECT_EQ("TARVIK print job #5 : name", DeviceSpoolerDriver::BuildJobName("5", "name"));
}

}  // namespace

// The environment must be registered before RUN_ALL_TESTS(), which sets it up ahead of the first
// test and tears it down after the last. GoogleTest takes ownership of the object, so it is not
// deleted here.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new tvktest::PrivateCupsEnvironment({kQueue, kOtherQueue}));
  return RUN_ALL_TESTS();
}
