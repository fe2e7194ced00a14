// Connections that trickle, through the real tarvikd: a frame must be whole
// within 30 s of its first byte however slowly its bytes come, and a table
// held full by such connections makes room for a new client by closing the
// one idle the longest that has no device open.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "PrivateCupsTarvikdTest.h"
#include "SilentConnections.h"
#include "TVK/SmartBuffer.h"
#include "rivo/RIVO_ERPLv2.h"

using namespace TVK;
using namespace tvke2e;
using Clock = std::chrono::steady_clock;

namespace {

class TrickleFlood : public PrivateCupsTarvikdTest {
 protected:
  std::string devices() const override {
    return R"(
  <device type="PRT" index="1">
    <settings sharable="true" remote-access="true"/>
    <spooler name="e2e-session" open-close-at-printing="true" rights="Use"/>
  </device>
)";
  }
  // A thousand sessions log a lot at DEBUG: the log must not roll over
  // before the test reads it.
  platform::EnvironmentList environment() const override {
    platform::EnvironmentList env = PrivateCupsTarvikdTest::environment();
    env.push_back({"TARVIK_LOG_SIZE", "0"});
    return env;
  }
};

std::string Framed(const Query& query) {
  const SmartBuffer bytes = query.marshal();
  return RIVO_ERPLv2::EncodeFrame(bytes.getData(), bytes.getLength());
}

}  // namespace

// 1000 connections from twenty remote addresses each send one whole query
// (an open the service refuses, which keeps the session) and then one byte a
// second of a frame that never ends. A remote client with the printer open,
// idle longer than all of them, keeps its session; a new remote client is
// served at once; and 30 s after their frames' first bytes the tricklers are
// closed.
TEST_F(TrickleFlood, ANewRemoteClientIsServedAndTricklersEndAtTheirFramesLimit) {
  std::unique_ptr<Client> holder = server.connect("127.0.0.40");
  ASSERT_TRUE(holder);
  ServerMessage m;
  ASSERT_EQ(Client::kOk, holder->request(*QueryBuilder::Open("PRT", 1), &m)) << holder->lastError();
  ASSERT_EQ(0, m.reply->getErrorCode()) << m.describe();

  SilentConnections flood;
  for (int a = 2; a <= 21; ++a) ASSERT_EQ(50u, flood.open(server.port(), "127.0.0." + std::to_string(a), 50));
  flood.sendToAll(Framed(*QueryBuilder::Open("BTP", 9)));
  ASSERT_TRUE(WaitUntil([&] { return flood.countAnswered() + flood.countClosed() >= flood.size(); },
                        Clock::now() + std::chrono::seconds(60)))
      << flood.countAnswered() << " answered, " << flood.countClosed() << " closed";
  // Room was made for the last of them: the flood's oldest, never the holder.
  // A connection answered may still have its place taken a moment later.
  size_t beforeNewcomer = flood.countClosed();
  for (size_t seen = 0; seen != beforeNewcomer; beforeNewcomer = flood.countClosed()) {
    seen = beforeNewcomer;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_LE(beforeNewcomer, 1000u / 64 + 1);

  // A frame announcing 1000 bytes, one byte a second, never a gap the old
  // stall limit would have seen.
  const std::string endless = RIVO_ERPLv2::EncodeFrame(std::string(1000, 'x').data(), 1000);
  size_t sent = 0;
  const Clock::time_point firstByte = Clock::now();
  auto trickle = [&] {
    while (Clock::now() >= firstByte + std::chrono::seconds(sent)) flood.sendToAll(endless.substr(sent++, 1));
  };
  while (Clock::now() < firstByte + std::chrono::seconds(3)) {
    trickle();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  Client newcomer;
  const Clock::time_point asked = Clock::now();
  ASSERT_TRUE(newcomer.connect("127.0.0.1", server.port(), 5000, "127.0.0.50")) << newcomer.lastError();
  ASSERT_EQ(Client::kOk, newcomer.request(*QueryBuilder::DeviceList(), &m, 5000)) << newcomer.lastError();
  EXPECT_EQ(kR_GetDeviceList, m.code()) << m.describe();
  const double servedMs = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
  RecordProperty("newcomer_served_ms", std::to_string(servedMs));
  // The one whose place it took is closed on its own loop, a moment later.
  EXPECT_TRUE(WaitUntil([&] { return flood.countClosed() > beforeNewcomer; }, Clock::now() + std::chrono::seconds(5)));
  EXPECT_EQ(beforeNewcomer + 1, flood.countClosed()) << "one trickler made room";
  EXPECT_TRUE(server.waitForLog(
      "closed: idle the longest with no device open while the connection table was full"));

  // The holder, idle the longest, still has its session and its printer.
  ASSERT_EQ(Client::kOk, holder->request(*QueryBuilder::Unlock(), &m)) << holder->lastError();
  EXPECT_EQ(kR_UnlockDevice, m.code()) << m.describe();
  EXPECT_EQ(0, m.reply->getErrorCode()) << m.describe();

  // Every trickler is closed 30 s after its frame's first byte, though its
  // bytes never stop; none before.
  while (Clock::now() < firstByte + std::chrono::seconds(29)) {
    trickle();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(beforeNewcomer + 1, flood.countClosed()) << "closed before their frames' time was up";
  while (flood.countClosed() < flood.size() && Clock::now() < firstByte + std::chrono::seconds(60)) {
    trickle();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(flood.size(), flood.countClosed());
  EXPECT_GE(server.countInLog("closed: message not complete in time after its first byte"), 1u);
  EXPECT_LE(server.countInLog("closed: message not complete in time after its first byte"), 20u)
      << "one line per address and minute";
  ASSERT_EQ(Client::kOk, holder->request(*QueryBuilder::Unlock(), &m)) << holder->lastError();
  EXPECT_EQ(0, m.reply->getErrorCode()) << m.describe();
}
