// Tag writes through the RFID driver over the SDK stand-in: the write
// properties, block splitting, retries and deadlines, the read-back check,
// the outcome bytes and the tag ID update of an EPC write.
#include "RfidTestSupport.h"

using TVK::ConnectionPointTracient;

namespace tvkrfid {
namespace {

const char* const kTag = "E2003412";
const char* const kEpcTag = "300833B2DDD9014000000000";

class TagTransferTest : public RfidTest {
 protected:
  void TearDown() override {
    driver.reset();  // closed and deleted before the connection points go
    RfidTest::TearDown();
  }
  // A reader with one tag in its field (a 64-byte USER bank, a 32-byte OTP
  // bank) and an open driver on it, adjusted by `adjust`.
  void start(const std::function<void(TVK::TracientPort*)>& adjust = nullptr, const std::string& tag = kTag,
             const std::string& tagOptions = "") {
    sim("reader add TRACIENT1");
    listener.reset();
    driver = openDriver(device("TRACIENT1", adjust), &listener);
    sim("tag present TRACIENT1 " + tag + " " + tagOptions);
    // The tag's own report is read and taken, as the core would.
    next(driver.get(), &listener, 1);
    next(driver.get(), &listener, 2);
    sim("calls clear");
    taken = 2;
  }
  // Writes and returns the outcome the driver hands to the core.
  std::string writeAndTakeOutcome(const std::string& bytes, const std::string& bank = "USER",
                                  const std::string& block = "0", uint32_t timeout = 10000,
                                  const std::string& tag = kTag) {
    EXPECT_TRUE(write(driver.get(), bytes, tag, bank, block, timeout));
    return next(driver.get(), &listener, ++taken).data;
  }

  RecordingListener listener;
  DriverPtr driver;
  int taken = 0;
};

TEST_F(TagTransferTest, WritePropertiesAreCheckedBeforeAnythingIsQueued) {
  start();
  struct Case {
    const char* tagId;
    const char* bank;
    const char* block;
    bool accepted;
    const char* warning;
  } cases[] = {
      {kTag, "USER", "0", true, nullptr},
      {kTag, "USER", "07", true, nullptr},
      {kTag, "USER", "", false, "Write failed: block address should be a valid number"},
      {kTag, "USER", "x5", false, "Write failed: block address should be a valid number"},
      {kTag, "USER", "-3", false, "Write failed: block address should be a valid number"},
      // Digits only, and a block an unsigned 32-bit number can name.
      {kTag, "USER", "+2", false, "Write failed: block address should be a valid number"},
      {kTag, "USER", " 3", false, "Write failed: block address should be a valid number"},
      {kTag, "USER", "3 ", false, "Write failed: block address should be a valid number"},
      {kTag, "USER", "0x10", false, "Write failed: block address should be a valid number"},
      {kTag, "USER", "4294967296", false, "Write failed: block address should be a valid number"},
      {kTag, "USER", "4294967297", false, "Write failed: block address should be a valid number"},
      {kTag, "USER", "99999999999999999999", false, "Write failed: block address should be a valid number"},
      {"", "USER", "0", false, "Write failed: tagID has to be provided"},
      {kTag, "", "0", false, "Write failed: standard memory bank not specified"},
      {kTag, "OTP", "0", false, "Write failed: specified standard memory bank OTP is not valid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tagId) + "/" + c.bank + "/" + c.block);
    log.clear();
    sim("calls clear");
    const bool ok = write(driver.get(), "AB", c.tagId, c.bank, c.block);
    EXPECT_EQ(c.accepted, ok);
    if (c.warning != nullptr) {
      EXPECT_TRUE(log.has(TVK::kLogWarning, c.warning)) << log.dump();
    }
    if (ok) {
      next(driver.get(), &listener, ++taken);
      const std::vector<std::string> w = calls("WriteTag_UserMemory");
      ASSERT_EQ(1u, w.size());
      EXPECT_NE(std::string::npos, w[0].find(std::string("block=") + (c.block[1] == '7' ? "7" : "0"))) << w[0];
    } else {
      EXPECT_EQ(0, count("WriteTag_UserMemory"));
    }
  }
  // An absent block address is refused too.
  TVK::Properties props;
  props.addProperty("tagID", kTag);
  props.addProperty("memoryBank", "USER");
  ASSERT_TRUE(driver->acquireWriteMutex());
  EXPECT_FALSE(driver->write(TVK::SmartBuffer("AB"), 1000, "", "", props));
  driver->releaseWriteMutex();
}

TEST_F(TagTransferTest, AWriteGoesOutInAlignedBlocksAndIsReadBack) {
  // What is checked is the calls' layout: each call does all it is asked.
  sim("habit short-transfers off");
  start();
  const std::string data = Bytes("000102030405060708090A0B0C0D0E0F10111213");
  EXPECT_EQ(data, writeAndTakeOutcome(data, "USER", "2"));
  const std::vector<std::string> w = calls("WriteTag_UserMemory");
  ASSERT_EQ(3u, w.size());
  EXPECT_NE(std::string::npos, w[0].find("block=2 count=8 data=0001020304050607")) << w[0];
  EXPECT_NE(std::string::npos, w[1].find("block=4 count=8 data=08090A0B0C0D0E0F")) << w[1];
  EXPECT_NE(std::string::npos, w[2].find("block=6 count=4 data=10111213")) << w[2];
  EXPECT_EQ(3, count("ReadTag_UserMemory"));
  EXPECT_NE(std::string::npos, sim("tag show TRACIENT1 E2003412").find("USER=0000000000000000" + HexOf(data)));
  // The write held the reader at its high power level and gave it back
  // once the outcome was taken.
  EXPECT_TRUE(waitForCalls("ConfigRF", 2));
  const std::vector<std::string> rf = calls("ConfigRF");
  ASSERT_LE(2u, rf.size());
  EXPECT_NE(std::string::npos, rf.front().find("level=27"));
  EXPECT_NE(std::string::npos, rf.back().find("level=10"));
}

TEST_F(TagTransferTest, OutcomesOfFailedWritesAndReadBacks) {
  struct Case {
    const char* name;
    const char* failing;
    const char* data;
    const char* outcome;
  } cases[] = {
      {"write of 2 bytes fails", "WriteTag_UserMemory", "ABCD", "00FF00"},
      {"write of 3 bytes fails", "WriteTag_UserMemory", "ABCDEF", "00FF"},
      {"read-back of 2 bytes fails", "ReadTag_UserMemory", "ABCD", "01FE00"},
      {"read-back of 3 bytes fails", "ReadTag_UserMemory", "ABCDEF", "01FE"},
  };
  start([](TVK::TracientPort* p) { p->setNumberOfWriteRetries(1); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim(std::string("fail ") + c.failing + " 19");
    EXPECT_EQ(Bytes(c.outcome), writeAndTakeOutcome(Bytes(c.data)));
    sim(std::string("fail ") + c.failing + " 0");
  }
  EXPECT_EQ(Bytes("00FF"), writeAndTakeOutcome(""));
  EXPECT_TRUE(log.has(TVK::kLogWarning, "Write failed: data are empty"));
}

TEST_F(TagTransferTest, TheRetryBudgetIsSharedAndZeroStillMakesOneAttempt) {
  struct Case {
    uint32_t budget;
    long attempts;
  } cases[] = {{3, 3}, {1, 1}, {0, 1}};
  auto retriesCounted = [this] {
    TVK::DriverCounters counters;
    driver->getCounters(counters);
    return counters.retries;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    sim("reset");
    start([&](TVK::TracientPort* p) { p->setNumberOfWriteRetries(c.budget); });
    sim("fail WriteTag_UserMemory 5");
    EXPECT_EQ(Bytes("00FF"), writeAndTakeOutcome(Bytes("010203")));
    EXPECT_EQ(c.attempts, count("WriteTag_UserMemory"));
    EXPECT_EQ(c.attempts - 1, retriesCounted()) << "for the status endpoint";
    if (c.budget == 3) {
      EXPECT_TRUE(log.has(TVK::kLogWarning, "Error writing block [Remaining retries= 0] Position: 0"));
    }
    driver.reset();
    ConnectionPointTracient::Cleanup();
    ConnectionPointTracient::Init();
  }
  // Two failed blocks leave one attempt for the read-back, which fails once.
  sim("reset");
  start([](TVK::TracientPort* p) { p->setNumberOfWriteRetries(3); });
  sim("fail WriteTag_UserMemory 5 2");
  sim("fail ReadTag_UserMemory 5 1");
  EXPECT_EQ(Bytes("01FE"), writeAndTakeOutcome(Bytes("010203")));
  EXPECT_EQ(1, count("ReadTag_UserMemory"));
  EXPECT_EQ(2, retriesCounted());
}

TEST_F(TagTransferTest, AResponseTimeOutOfZeroFailsAtOnce) {
  start();
  EXPECT_EQ(Bytes("00FF00"), writeAndTakeOutcome(Bytes("0102"), "USER", "0", 0));
  EXPECT_TRUE(log.has(TVK::kLogWarning, "Write failed because of response timeout"));
  EXPECT_EQ(0, count("WriteTag_UserMemory"));
}

TEST_F(TagTransferTest, SkippingTheReadCheckDeliversTheBytesWritten) {
  start([](TVK::TracientPort* p) { p->setSkipReadCheck(true); });
  EXPECT_EQ(Bytes("CAFE01"), writeAndTakeOutcome(Bytes("CAFE01")));
  EXPECT_EQ(0, count("ReadTag_UserMemory"));
}

TEST_F(TagTransferTest, MaximumBlockSizesAreKeptAlignedOnTheMemoryBlocks) {
  struct Case {
    uint32_t memoryBlock, configured, effective;
    long writeCalls;  // for 20 bytes
  } cases[] = {
      {4, 10, 8, 3}, {4, 2, 24, 1}, {4, 8, 8, 3}, {32, 2, 32, 1}, {5, 2, 20, 1}, {0, 8, 8, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("memory block " + std::to_string(c.memoryBlock) + ", maximum " + std::to_string(c.configured));
    sim("reset");
    // What is checked is the calls' layout: each call does all it is asked.
    sim("habit short-transfers off");
    log.clear();
    start([&](TVK::TracientPort* p) {
      p->setMemoryBlockSize(c.memoryBlock);
      p->setWriteMaxBlockSize(c.configured);
      p->setReadMaxBlockSize(c.configured);
    });
    EXPECT_EQ(c.effective, driver->connectionPoint()->writeMaxBlockSize());
    EXPECT_EQ(c.effective, driver->connectionPoint()->readMaxBlockSize());
    const std::string data(20, '\x5A');
    EXPECT_EQ(data, writeAndTakeOutcome(data));
    EXPECT_EQ(c.writeCalls, count("WriteTag_UserMemory"));
    if (c.memoryBlock == 0) {
      EXPECT_TRUE(log.has(TVK::kLogWarning, "Memory bank block size is 0: writes are not split"));
    }
    driver.reset();
    ConnectionPointTracient::Cleanup();
    ConnectionPointTracient::Init();
  }
}

TEST_F(TagTransferTest, AnEpcWriteIsReadBackWithTheTagsNewId) {
  struct Case {
    const char* block;
    uint32_t memoryBlock;
    const char* newId;
  } cases[] = {{"2", 4, "ABCD33B2DDD9014000000000"}, {"3", 2, "3008ABCDDDD9014000000000"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.newId);
    sim("reset");
    log.clear();
    // The stand-in's tag changes its ID as a real EPC tag does.
    start(
        [&](TVK::TracientPort* p) {
          p->setUpdateEPCTagID(true);
          p->setMemoryBlockSize(c.memoryBlock);
        },
        kEpcTag, "epc");
    EXPECT_EQ(Bytes("ABCD"), writeAndTakeOutcome(Bytes("ABCD"), "EPC", c.block, 10000, kEpcTag));
    EXPECT_TRUE(log.has(TVK::kLogInfo, std::string("Reading data for new tagID ") + c.newId +
                                           ", old value is: " + kEpcTag));
    const std::vector<std::string> r = calls("ReadTag_OTPMemory");
    ASSERT_EQ(1u, r.size());
    EXPECT_NE(std::string::npos, r[0].find(std::string("id=") + c.newId)) << r[0];
    driver.reset();
    ConnectionPointTracient::Cleanup();
    ConnectionPointTracient::Init();
  }
}

TEST_F(TagTransferTest, TheOldIdIsTheAlternativeWhenTheNewOneDoesNotAnswer) {
  // This tag keeps its ID: the new one fails, the old one works.
  start(
      [](TVK::TracientPort* p) {
        p->setUpdateEPCTagID(true);
        p->setUseAlternativeTagIDForEPC(true);
      },
      kEpcTag);
  EXPECT_EQ(Bytes("ABCD"), writeAndTakeOutcome(Bytes("ABCD"), "EPC", "2", 10000, kEpcTag));
  EXPECT_TRUE(log.has(TVK::kLogInfo, "TagID is not working, alternative tagID will be used"));
  const std::vector<std::string> r = calls("ReadTag_OTPMemory");
  ASSERT_EQ(2u, r.size());
  EXPECT_NE(std::string::npos, r[0].find("id=ABCD33B2DDD9014000000000")) << r[0];
  EXPECT_NE(std::string::npos, r[1].find(std::string("id=") + kEpcTag)) << r[1];
}

TEST_F(TagTransferTest, TagsSeenDuringAWriteAreDroppedAndNotificationsComeBackAfterIt) {
  start();
  sim("slow WriteTag_UserMemory 300");
  ASSERT_TRUE(write(driver.get(), Bytes("0102"), kTag, "USER", "0"));
  // Notifications go off while the write holds the reader.
  sim("wait TRACIENT1 unsubscribed 5000");
  sim("tag present TRACIENT1 E2007777");
  EXPECT_EQ(Bytes("0102"), next(driver.get(), &listener, ++taken).data);
  sim("wait TRACIENT1 subscribed 5000");
  sim("slow WriteTag_UserMemory 0");
  sim("tag present TRACIENT1 E2008888 USER=000102030405060708090A0B0C0D0E0F");
  EXPECT_EQ("E2008888", next(driver.get(), &listener, ++taken).data);
}

// A write holds the reader from the write mutex until its outcome is taken:
// no second write starts meanwhile, neither while the first one runs nor
// while its outcome waits for the core.
TEST_F(TagTransferTest, OneWriteAtATimeUntilItsOutcomeIsTaken) {
  start();
  sim("slow WriteTag_UserMemory 300");
  ASSERT_TRUE(write(driver.get(), Bytes("0102"), kTag, "USER", "0"));
  EXPECT_FALSE(driver->acquireWriteMutex()) << "while the first write runs";
  ASSERT_TRUE(listener.waitFor(listener.inputs, taken + 1));
  EXPECT_FALSE(driver->acquireWriteMutex()) << "while its outcome waits for the core";
  EXPECT_EQ(Bytes("0102"), take(driver.get()).data);
  ++taken;
  sim("slow WriteTag_UserMemory 0");
  EXPECT_EQ(Bytes("0304"), writeAndTakeOutcome(Bytes("0304")));
}

}  // namespace
}  // namespace tvkrfid
