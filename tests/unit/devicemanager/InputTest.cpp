// Input data: discard lists, status answers and unsolicited input routing.
#include <cstring>

#include "DeviceManagerFixture.h"

namespace devmgrtest {
namespace {

using InputTest = DeviceManagerTest;

// Plays device input into a manager through the scripted driver and checks who receives it and
// what is logged. Each test reports input, calls processPendingWork() and only then looks at
// take() and the log. The cases go from empty and discarded input through status answers, which
// reach all clients, to ordinary input, whose receiver depends on the lock and on who has the
// device open.
TEST_F(InputTest, EmptyInputIsOnlyLogged) {
  Device* d = addDevice("BTP", 1);
  DeviceManager* m = manage(d);
  opened(m);
  driverOf(d)->reportInput("");
  m->processPendingWork();
  EXPECT_TRUE(log.has(TVK::kLogWarning, "[BTP1] Received input data is empty."));
  EXPECT_TRUE(take().empty());
}

// A null info means that no discard line is looked for in that row.
struct DiscardCase {
  const char* data;
  bool delivered;
  const char* info;
};

TEST_F(InputTest, DiscardLists) {
  const DiscardCase cases[] = {
      {"NOISE", false, "[BTP1] Found match in discard list, discarding input data."},
      {"NOISE2", true, nullptr},   // only begins with a discard-list entry
      {"NOIS", true, nullptr},
      {"ACK", false, "[BTP1] Found match in prefix discard list, discarding input data."},
      {"ACK123", false, "[BTP1] Found match in prefix discard list, discarding input data."},
      {"AC", true, nullptr},
      {"XACK", true, nullptr},
  };
  Device* d = addDevice("BTP", 1, [](Device& dev) {
    // Entries here must equal the whole input, those of the prefix list only its beginning:
    // "NOISE2" is delivered, while "ACK123" is dropped.
    dev.setDiscardList({"NOISE", "BEEP"});
    // The empty prefix has to be ignored. Every text begins with it, so honouring it would discard
    // all input, "NOIS" and "XACK" included.
    dev.setPrefixDiscardList({"", "ACK"});
  });
  DeviceManager* m = manage(d);
  ClientSession* a = opened(m);
  for (const DiscardCase& c : cases) {
    SCOPED_TRACE(c.data);
    // Without this, a line logged for an earlier row could satisfy the checks of a later one.
    log.clear();
    driverOf(d)->reportInput(c.data);
    m->processPendingWork();
    // This line is expected in every row, so discarded input leaves a trace in the log too.
    EXPECT_TRUE(log.has(TVK::kLogInfo, "[BTP1] Received input data: length=" + std::to_string(strlen(c.data)) +
                                           ", data=" + c.data));
    EXPECT_EQ(take(), c.delivered ? std::vector<Reply>({InputData(a, c.data)}) : std::vector<Reply>());
    if (c.info != nullptr) {
      EXPECT_TRUE(log.has(TVK::kLogInfo, c.info));
    }
  }
}

struct StatusAnswerCase {
  const char* capability;
  const char* data;
  bool multicast;
};

TEST_F(InputTest, StatusAnswersGoToEveryClient) {
  // The capability decides which beginning marks a status answer: "ST;" with SITA_QS or RESA_QS,
  // "S/1" with ARINC_QS. It may stand among other words, as in "PRINT,RESA_QS". The mark must come
  // first in the data, so "XST;" does not count.
  const StatusAnswerCase cases[] = {
      {"SITA_QS", "ST;OK", true},
      {"PRINT,RESA_QS", "ST;PAPER", true},
      {"ARINC_QS", "S/1", true},
      {"ARINC_QS", "ST;OK", false},
      {"SITA_QS", "S/1", false},
      {"SITA_QS ARINC_QS", "S/1", false},  // the SITA and RESA rule comes first
      {"", "ST;OK", false},
      {"SITA_QS", "XST;", false},
  };
  unsigned short index = 1;
  for (const StatusAnswerCase& c : cases) {
    SCOPED_TRACE(std::string(c.capability) + " / " + c.data);
    // A new index per row gives each device its own name, since the earlier devices stay in the
    // configuration until TearDown().
    Device* d = addDevice("BTP", index++, [&](Device& dev) {
      dev.setSharable(true);
      dev.setCapability(c.capability);
    });
    DeviceManager* m = manage(d);
    ClientSession* a = opened(m);
    ClientSession* b = opened(m);
    driverOf(d)->reportInput(c.data);
    m->processPendingWork();
    std::vector<Reply> expected;
    if (c.multicast) expected = {InputData(a, c.data), InputData(b, c.data)};
    EXPECT_EQ(take(), expected) << "sharable, unlocked, two clients: other input is dropped";
    drop(m);
  }
}

TEST_F(InputTest, AStatusAnswerCompletesTheCurrentWrite) {
  Device* d = addDevice("BTP", 1, [](Device& dev) {
    dev.setSharable(true);
    // On a bidirectional device the write stays current after the driver has finished it, until
    // the device answers.
    dev.setBidirectional(true);
    dev.setCapability("SITA_QS");
  });
  DeviceManager* m = manage(d);
  ScriptedDriver* driver = driverOf(d);
  ClientSession* a = opened(m);
  ClientSession* b = opened(m);
  write(m, a, "QUERY");
  // This write has to wait behind the one from a.
  write(m, b, "NEXT");
  m->processPendingWork();
  driver->reportWriteComplete(true);
  m->processPendingWork();
  // Throws away the replies so far, so that the check below sees only what the status answer sets
  // off.
  take();
  driver->reportInput("ST;OK");
  m->processPendingWork();
  // One input does two jobs: both clients get it, and it ends a's write. The reply to b in the
  // same pass shows that the waiting write was then taken up.
  EXPECT_EQ(take(), std::vector<Reply>({InputData(a, "ST;OK"), InputData(b, "ST;OK"), WriteAck(b, 0, kWriteOk)}));
  EXPECT_TRUE(log.has(TVK::kLogDebug, "[BTP1] Multicast logical status info to all clients, if any."));
  EXPECT_TRUE(log.has(TVK::kLogDebug, "[BTP1] Received ongoing write response."));
}

struct RoutingCase {
  const char* name;
  bool sharable;
  int clients;
  int lockHolder;  // index of the holding client, or -1
  int receiver;    // index of the receiving client, or -1
  int level;
  const char* line;
};

TEST_F(InputTest, UnsolicitedInputRouting) {
  // The lock holder comes first, whether the device is sharable or not. Without a lock, input goes
  // to the client only if there is exactly one; with two clients on a sharable device it is
  // dropped with a warning, and with none it is dropped with an info line.
  const RoutingCase cases[] = {
      {"lock holder of a sharable device", true, 3, 1, 1, 0, nullptr},
      {"lock holder of a non-sharable device", false, 1, 0, 0, 0, nullptr},
      {"the client of a non-sharable device", false, 1, -1, 0, 0, nullptr},
      {"nobody has the device open", true, 0, -1, -1, TVK::kLogInfo, "[BTP1] Device is not open, discard input data"},
      {"nobody has the non-sharable device open", false, 0, -1, -1, TVK::kLogInfo,
       "[BTP1] Device is not open, discard input data"},
      {"the only client of a sharable device", true, 1, -1, 0, TVK::kLogInfo,
       "[BTP1] is not locked but only one client connected, notify input data"},
      {"several clients, no lock", true, 2, -1, -1, TVK::kLogWarning,
       "[BTP1] Device is sharable and not locked, discard input data"},
  };
  for (const RoutingCase& c : cases) {
    SCOPED_TRACE(c.name);
    Device* d = addDevice("BTP", 1, [&](Device& dev) { dev.setSharable(c.sharable); });
    DeviceManager* m = manage(d);
    std::vector<ClientSession*> clients;
    for (int i = 0; i < c.clients; ++i) clients.push_back(opened(m));
    if (c.lockHolder >= 0) m->lock(clients[c.lockHolder], 0, true);
    // Removes the replies caused by opening and locking, which would otherwise be mixed with the
    // input.
    take();
    log.clear();
    driverOf(d)->reportInput("SWIPE");
    // Set after the report but before the work is processed, and still expected to arrive with the
    // input.
    driverOf(d)->setDataType("tagID");
    m->processPendingWork();
    std::vector<Reply> got = take();
    if (c.receiver < 0) {
      EXPECT_TRUE(got.empty());
    } else {
      // ASSERT stops the test here on a mismatch, which protects the access to got[0] below.
      ASSERT_EQ(got, std::vector<Reply>({InputData(clients[c.receiver], "SWIPE")}));
      EXPECT_EQ(got[0].dataType, "tagID");
    }
    if (c.line != nullptr) {
      EXPECT_TRUE(log.has(c.level, c.line)) << log.dump();
    }
    // Every row uses BTP1 again, so the old device must leave the configuration, and its manager
    // has to go before it.
    drop(m);
    TVK::Configuration::GetSingleton()->clear();
  }
}

TEST_F(InputTest, SensitiveInputIsMarkedAndMasked) {
  Device* d = addDevice("MSR", 1, [](Device& dev) { dev.setInputEventEncoding("ASCII"); });
  DeviceManager* m = manage(d);
  ClientSession* a = opened(m);
  driverOf(d)->reportInput("4111");
  m->processPendingWork();
  std::vector<Reply> got = take();
  ASSERT_EQ(got, std::vector<Reply>({InputData(a, "4111")}));
  EXPECT_TRUE(got[0].sensitive);
  EXPECT_EQ(got[0].dataEncoding, "ASCII");
  EXPECT_TRUE(log.has(TVK::kLogInfo, "[MSR1] Received input data: length=4, data=????"));
  // Searches the complete log, so the data must not slip out through a line other than the one
  // checked above.
  EXPECT_EQ(log.dump().find("4111"), std::string::npos) << log.dump();
}

}  // namespace
}  // namespace devmgrtest
