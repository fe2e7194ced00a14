// The opt-in end-of-write event: only a write that sets the property
// notify-write-complete gets it, once, with its jobId and how it ended.
#include "DeviceManagerFixture.h"
#include "Events.h"

namespace devmgrtest {
namespace {

using TVK::WriteCompleteEvent;

// Adds to the shared fixture a write that asks for the end-of-write event, and a ready state in
// which the driver already holds such a write, so a test only scripts how the write ends.
class WriteCompleteEventTest : public DeviceManagerTest {
 protected:
  // The response time-out comes before the delivery time-out here, the reverse of
  // DeviceManager::write, so a lone 1000 after the value shortens the wait for the response. The
  // job id is fixed at J7, which the expected events are matched on.
  static void notifyingWrite(DeviceManager* m, ClientSession* s, const std::string& data, const char* value = "1",
                             int64_t response = 5000, int64_t delivery = 60000) {
    TVK::SmartBuffer b(data);
    TVK::Properties props;
    props.addProperty(WriteCompleteEvent::kProperty, value);
    m->write(s, b, delivery, response, "J7", "job", false, props);
  }
  // BTP1 open by one client whose notifying write the driver has taken.
  struct Writing {
    Device* device;
    DeviceManager* manager;
    ClientSession* client;
  };
  // The final take() throws away the acknowledgement sent when the driver accepted the write, so a
  // test's next take() holds only what its own steps caused.
  Writing startNotifyingWrite() {
    Device* d = addDevice("BTP", 1);
    DeviceManager* m = manage(d);
    ClientSession* a = opened(m);
    notifyingWrite(m, a, "DATA");
    m->processPendingWork();
    take();
    return {d, m, a};
  }
};

// The second session is open on the same sharable device. Replies are compared as a whole list, so
// anything sent to it would fail the test.
TEST_F(WriteCompleteEventTest, OutcomeOfTheDriverReachesTheWriterOnly) {
  for (bool ok : {true, false}) {
    SCOPED_TRACE(ok);
    Device* d = addDevice("BTP", 1, [](Device& dev) { dev.setSharable(true); });
    DeviceManager* m = manage(d);
    ClientSession* a = opened(m);
    ClientSession* b = opened(m);
    notifyingWrite(m, a, "DATA");
    m->processPendingWork();
    // The acknowledgement belongs to the start of the write; the event is a separate, later
    // message that follows the driver's completion.
    EXPECT_EQ(take(), std::vector<Reply>({WriteAck(a, 0, kWriteOk)}));
    driverOf(d)->reportWriteComplete(ok);
    m->processPendingWork();
    EXPECT_EQ(take(), std::vector<Reply>({WriteComplete(
                          a, ok ? WriteCompleteEvent::kWriteDone : WriteCompleteEvent::kWriteFailed, "J7")}));
    (void)b;
    // The next pass configures BTP1 again, so the manager and the configuration of this pass have
    // to go first.
    drop(m);
    TVK::Configuration::GetSingleton()->clear();
  }
}

TEST_F(WriteCompleteEventTest, WithoutThePropertyNothingChanges) {
  for (const char* value : {"", "0", "no"}) {
    SCOPED_TRACE(value);
    Device* d = addDevice("BTP", 1);
    DeviceManager* m = manage(d);
    ClientSession* a = opened(m);
    // An empty value stands for a write without the property at all; "0" and "no" do send it, but
    // switch the event off.
    if (*value) {
      notifyingWrite(m, a, "DATA", value);
    } else {
      write(m, a, "DATA");
    }
    m->processPendingWork();
    driverOf(d)->reportWriteComplete(true);
    m->processPendingWork();
    // This one take() spans both the start and the completion, so an unwanted event would show up
    // as a second reply.
    EXPECT_EQ(take(), std::vector<Reply>({WriteAck(a, 0, kWriteOk)}));
    drop(m);
    TVK::Configuration::GetSingleton()->clear();
  }
}

TEST_F(WriteCompleteEventTest, PowerOffAbortsTheWriteWithItsOwnOutcome) {
  const Writing w = startNotifyingWrite();
  driverOf(w.device)->reportStatus(DeviceListenerInterface::SWITCHED_OFF);
  w.manager->processPendingWork();
  std::vector<Reply> got = take();
  // Searched for rather than compared as a whole, because the status change itself is also
  // reported to the client.
  EXPECT_NE(std::find(got.begin(), got.end(), WriteComplete(w.client, WriteCompleteEvent::kWriteAbortedPowerOff, "J7")),
            got.end());
  // The driver's own failure report arrives after the write was already ended by the power-off and
  // must not add a kWriteFailed event.
  driverOf(w.device)->reportWriteComplete(false);
  w.manager->processPendingWork();
  EXPECT_TRUE(take().empty()) << "one event per write";
}

TEST_F(WriteCompleteEventTest, AWriteCutByPowerOffBeforeTheStatusIsReportedIsAbortedToo) {
  const Writing w = startNotifyingWrite();
  // The driver ends the write at once; the switched-off status comes later.
  driverOf(w.device)->setCutByPowerOff(true);
  // A plain false would be reported as kWriteFailed; the flag set just before turns it into the
  // power-off outcome.
  driverOf(w.device)->reportWriteComplete(false);
  w.manager->processPendingWork();
  EXPECT_EQ(take(), std::vector<Reply>({WriteComplete(w.client, WriteCompleteEvent::kWriteAbortedPowerOff, "J7")}));
  driverOf(w.device)->reportStatus(DeviceListenerInterface::SWITCHED_OFF);
  w.manager->processPendingWork();
  for (const Reply& r : take())
    EXPECT_FALSE(r == WriteComplete(w.client, WriteCompleteEvent::kWriteAbortedPowerOff, "J7"));
}

TEST_F(WriteCompleteEventTest, ResponseTimeoutWithoutCompletionIsReportedOnce) {
  Device* d = addDevice("BTP", 1, [](Device& dev) { dev.setBidirectional(true); });
  DeviceManager* m = manage(d);
  ClientSession* a = opened(m);
  notifyingWrite(m, a, "DATA", "true", 1000);
  m->processPendingWork();
  take();
  // One millisecond past the response time-out of 1000, with no completion reported by the driver.
  advance(1001);
  m->processPendingWork();
  EXPECT_EQ(take(), std::vector<Reply>({WriteComplete(a, WriteCompleteEvent::kWriteTimedOut, "J7")}));
  // A bidirectional write that completed and then waits for its answer is
  // not reported a second time when the answer does not come.
  notifyingWrite(m, a, "MORE", "yes", 1000);
  m->processPendingWork();
  driverOf(d)->reportWriteComplete(true);
  m->processPendingWork();
  // The acknowledgement also shows that the timed-out write no longer blocked the device, as this
  // one could start.
  EXPECT_EQ(take(), std::vector<Reply>({WriteAck(a, 0, kWriteOk), WriteComplete(a, WriteCompleteEvent::kWriteDone, "J7")}));
  advance(1001);
  m->processPendingWork();
  EXPECT_TRUE(take().empty());
}

// A write answered at once (delivery time-out 0) that is cancelled before it
// starts never reaches the device: its writer hears so, once.
TEST_F(WriteCompleteEventTest, AnsweredWriteCancelledBeforeItStartsIsReportedFailed) {
  Device* d = addDevice("BTP", 1);
  DeviceManager* m = manage(d);
  ClientSession* a = opened(m);
  // Offline keeps the write in the queue, so the flush finds it before the driver does.
  driverOf(d)->reportStatus(DeviceListenerInterface::OFFLINE);
  m->processPendingWork();
  take();
  notifyingWrite(m, a, "DATA", "1", 5000, 0);
  EXPECT_EQ(take(), std::vector<Reply>({WriteAck(a, 0, kWriteOk)}));
  EXPECT_TRUE(m->flushPendingWrites(a));
  // No second acknowledgement with -1 is sent, as it would be for an unanswered write: this writer
  // was already told kWriteOk, and only the event corrects that.
  EXPECT_EQ(take(), std::vector<Reply>({WriteComplete(a, WriteCompleteEvent::kWriteFailed, "J7")}));
}

TEST(WriteCompleteEventCodec, RoundTrip) {
  WriteCompleteEvent sent("job-42", WriteCompleteEvent::kWriteAbortedPowerOff);
  TVK::SmartBuffer bytes = sent.marshal();
  std::unique_ptr<TVK::Event> got = TVK::Event::unmarshal(bytes.getData(), bytes.getLength());
  ASSERT_NE(nullptr, got);
  // Code and name are what a receiver sees of the type; the cast below checks that unmarshal()
  // rebuilt the concrete class and not just some event.
  EXPECT_EQ(23, got->getCode());
  EXPECT_TRUE(TVK::IsEventMessage(bytes.getData(), bytes.getLength()));
  WriteCompleteEvent* event = dynamic_cast<WriteCompleteEvent*>(got.get());
  ASSERT_NE(nullptr, event);
  EXPECT_EQ("job-42", event->getJobId().str());
  EXPECT_EQ("ABORTED-POWER-OFF", WriteCompleteEvent::OutcomeText(event->getOutcome()));
  EXPECT_EQ("E_WriteComplete", got->getName().str());
}

}  // namespace
}  // namespace devmgrtest
