// Command records: the one reply, the text forms, the deadline rule.
#include <climits>
#include <sstream>

#include "DeviceManagerFixture.h"
#include "LockCommand.h"
#include "WriteCommand.h"

namespace devmgrtest {
namespace {

using TVK::Command;
using TVK::LockCommand;
using TVK::SmartTimestamp;
using TVK::WriteCommand;

// Exercises lock and write commands as plain records, with no device or manager involved. A
// command gets an owning session, or null, and an absolute deadline; its first ack or nack closes
// it and sends the one reply to the owner, which stays recorded until take() collects it. The last
// two tests cover the static rules that turn a timeout given in milliseconds into such a deadline.
class CommandTest : public DeviceManagerTest {};

// The deadline is fixed when this is called, so time spent afterwards in the test counts against
// it.
SmartTimestamp In(uint32_t ms) { return SmartTimestamp::Now() + ms; }

TEST_F(CommandTest, OnlyTheFirstAnswerIsSent) {
  ClientSession* s = newSession();
  struct Case {
    const char* name;
    std::vector<int> calls;  // 0 ack, otherwise nack with that status
    int expectedStatus;
  };
  const Case cases[] = {
      {"ack then nack", {0, -1}, 0},
      {"nack then ack", {-5, 0}, -5},
      {"nack twice", {-1, -5}, -1},
      {"ack twice", {0, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TVK::SmartBuffer data("X");
    // Both commands are built anew for each row, because an answered command cannot be opened
    // again.
    LockCommand lock(s, In(1000));
    WriteCommand write(s, data, In(1000), "", "", 0, false);
    // Each row makes four calls, two per command, yet only two replies may come out. With {-5, 0}
    // the nack is sent with status -5 and the later ack changes nothing.
    for (int call : c.calls) {
      if (call == 0) {
        lock.ack();
        write.ack();
      } else {
        lock.nack(call, "refused");
        write.nack(call, "refused");
      }
    }
    // A refusal counts as an answer too, so this holds after a nack as well as after an ack.
    EXPECT_TRUE(lock.isAcknowledged());
    EXPECT_TRUE(write.isAcknowledged());
    std::string lockText = c.expectedStatus == 0 ? kLockNow : "refused";
    std::string writeText = c.expectedStatus == 0 ? kWriteOk : "refused";
    std::vector<Reply> got = take();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], LockAck(s, c.expectedStatus, lockText));
    EXPECT_EQ(got[1], WriteAck(s, c.expectedStatus, writeText));
  }
}

TEST_F(CommandTest, WithoutAnOwnerNothingIsSent) {
  ClientSession* s = newSession();
  TVK::SmartBuffer data("X");
  WriteCommand write(s, data, In(1000), "", "", 0, false);
  EXPECT_TRUE(write.hasOwner());
  EXPECT_EQ(write.getOwner(), s);
  // Once detached from its session the command can still be answered: it is marked as
  // acknowledged, but nothing is sent.
  write.clearOwner();
  EXPECT_FALSE(write.hasOwner());
  write.nack(-1, "x");
  EXPECT_TRUE(write.isAcknowledged());
  // A command may also start without an owner, and then behaves like one whose owner was cleared.
  LockCommand lock(nullptr, In(1000));
  lock.ack();
  EXPECT_TRUE(lock.isAcknowledged());
  EXPECT_TRUE(take().empty());
}

TEST_F(CommandTest, TextForms) {
  ClientSession* s = newSession();
  TVK::SmartBuffer data(std::string("BP\r\n", 4));
  WriteCommand write(s, data, In(60000), "J7", "Bag tag", 3000, true);
  LockCommand lock(nullptr, In(60000));
  std::ostringstream w, l;
  w << write;
  l << lock;
  // The remaining time is read when printing: a few ms may have gone by.
  auto withoutRemaining = [](const std::string& text, long* remaining) {
    const std::string key = "remaining-timeout=";
    size_t at = text.find(key);
    // Text without the key comes back as it is and leaves *remaining alone. The callers set it to
    // -1 beforehand, so the range checks below would then fail.
    if (at == std::string::npos) return text;
    size_t end = text.find("ms", at);
    *remaining = std::stol(text.substr(at + key.size(), end - at - key.size()));
    // Puts N in place of the digits, so "remaining-timeout=59998ms" becomes
    // "remaining-timeout=Nms" and the rest can be compared exactly.
    return text.substr(0, at + key.size()) + "N" + text.substr(end);
  };
  long remaining = -1;
  EXPECT_EQ(withoutRemaining(w.str(), &remaining),
            "cmd:WRITE, owner:" + s->getName().str() +
                ", acknowledged=No, remaining-timeout=Nms, job:J7-Bag tag, response-timeout:3000ms, length:4, "
                "data:BP\\x{0D}\\x{0A}");
  // Ten seconds of slack allow for a slow machine, while the upper bound shows that the remaining
  // time never exceeds what was given.
  EXPECT_GT(remaining, 50000);
  EXPECT_LE(remaining, 60000);
  remaining = -1;
  EXPECT_EQ(withoutRemaining(l.str(), &remaining), "cmd:LOCK, owner:NONE, acknowledged=No, remaining-timeout=Nms");
  EXPECT_GT(remaining, 50000);
  EXPECT_LE(remaining, 60000);
  EXPECT_EQ(Command::TypeName(0).str(), "WRITE");
  EXPECT_EQ(Command::TypeName(1).str(), "LOCK");
  EXPECT_EQ(Command::TypeName(7).str(), "Unknown command type 7");
  EXPECT_EQ(write.getType(), 0);
  EXPECT_EQ(lock.getType(), 1);
  write.ack();
  std::ostringstream w2;
  w2 << write;
  EXPECT_NE(w2.str().find("acknowledged=Yes"), std::string::npos);
}

TEST_F(CommandTest, PropertiesAreCopied) {
  TVK::SmartBuffer data("X");
  WriteCommand write(nullptr, data, In(1000), "", "", 0, false);
  TVK::Properties p;
  p.addProperty("k", "v");
  write.setProperties(p);
  // Changing the source after setProperties() must not reach the command, which has to hold its
  // own copy.
  p.addProperty("k", "changed");
  EXPECT_EQ(write.getProperties().getProperty("k"), "v");
}

TEST_F(CommandTest, DurationsAreClampedWithoutOverflow) {
  struct Case {
    int64_t in;
    uint32_t out;
  };
  // The sign is dropped and the result is capped at 0x7FFFFFFF. 24 days are 2073600000 ms, still
  // below the cap of 2147483647. INT64_MIN needs care because its magnitude does not fit in
  // int64_t, so simply negating it would overflow.
  const Case cases[] = {
      {0, 0},
      {1, 1},
      {-1, 1},
      {5000, 5000},
      {-5000, 5000},
      {24LL * 24 * 3600 * 1000, 24u * 24 * 3600 * 1000},  // 24 days: unchanged
      {0x7FFFFFFFLL, 0x7FFFFFFFu},
      {-0x7FFFFFFFLL, 0x7FFFFFFFu},
      {0x80000000LL, 0x7FFFFFFFu},
      {-0x80000000LL, 0x7FFFFFFFu},
      {0x100000005LL, 0x7FFFFFFFu},  // cut to 32 bits this would be 5 ms
      {INT64_MAX, 0x7FFFFFFFu},
      {INT64_MIN, 0x7FFFFFFFu},
      {INT64_MIN + 1, 0x7FFFFFFFu},
  };
  for (const Case& c : cases) EXPECT_EQ(Command::ClampMagnitude(c.in), c.out) << c.in;
  EXPECT_EQ(Command::ClampDuration(UINT64_MAX), 0x7FFFFFFFu);
  // Cut to 32 bits this would be 1 ms, so the cap has to be applied before narrowing.
  EXPECT_EQ(Command::ClampDuration(0x100000001ULL), 0x7FFFFFFFu);
  EXPECT_EQ(Command::ClampDuration(86400000ULL), 86400000u);
}

TEST_F(CommandTest, DeadlineRule) {
  struct Case {
    int64_t timeout;
    bool answeredAtOnce;
    int64_t ahead;
  };
  // A zero or negative timeout makes DeadlineFor() return true, a positive one false. The distance
  // of the deadline is the clamped magnitude, so -5000 and 5000 both lie 5000 ms ahead; zero has a
  // fixed distance of its own.
  const Case cases[] = {
      {5000, false, 5000},
      {-5000, true, 5000},
      {0, true, 1094004736},
      {0x100000005LL, false, 0x7FFFFFFF},
      {INT64_MIN, true, 0x7FFFFFFF},
      {INT64_MAX, false, 0x7FFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout);
    // The clock may tick during the call, so an exact match cannot be expected. Reading it before
    // and after brackets the result: the deadline must lie between before + ahead and after +
    // ahead.
    SmartTimestamp before = SmartTimestamp::Now();
    SmartTimestamp deadline;
    EXPECT_EQ(Command::DeadlineFor(c.timeout, deadline), c.answeredAtOnce);
    SmartTimestamp after = SmartTimestamp::Now();
    // Small differences only: the counter compares at most 2^31 ms apart.
    EXPECT_GE(deadline - (before + static_cast<unsigned long>(c.ahead)), 0);
    EXPECT_GE((after + static_cast<unsigned long>(c.ahead)) - deadline, 0);
  }
}

}  // namespace
}  // namespace devmgrtest
