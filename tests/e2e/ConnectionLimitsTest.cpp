// Connections that hold slots without speaking, per-address bounds, the
// listening address and the allowed clients, through the real tarvikd.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "SilentConnections.h"
#include "TarvikdTest.h"
#include "TVK/SmartBuffer.h"
#include "rivo/RIVO_ERPLv2.h"

using namespace TVK;
using namespace tvke2e;

namespace {

const char* const kOneDevice = R"(<device type="LPT" index="1"><parallel-port name="LPT1"/></device>)";

void Start(TarvikdProcess& server) {
  std::string error;
  ASSERT_TRUE(server.start(kOneDevice, &error, {{"TARVIK_LOG_SIZE", "0"}})) << error;
}

}  // namespace

// 100 connections that never speak from one remote address, then 1000 from
// twenty more: that address gets its 64 and the rest are refused with one
// line; once the table is nearly full each newcomer takes the place of the
// connection idle the longest, so none of the flood is refused and a local
// client is still served at once; ten seconds on, the silent ones are closed
// and the slots free.
TEST(ConnectionLimits, SilentFloodLocksNoLocalClientOutAndEndsAfterTenSeconds) {
  TarvikdProcess server;
  Start(server);
  SilentConnections flood;
  const auto opened = std::chrono::steady_clock::now();
  ASSERT_EQ(100u, flood.open(server.port(), "127.0.0.30", 100));
  ASSERT_TRUE(flood.waitClosed(100 - 64, 20000)) << flood.countClosed() << " closed";
  // Each loop accepts from its own queue: the refused ones are not the last
  // to be taken in.
  ASSERT_TRUE(server.waitForLog("New session from: ip=127.0.0.30,", 20000, 64));
  // The silent 64 are let go ten seconds after they were accepted, which is
  // after they were opened: a client served before then got in past the
  // bound. On a machine slow enough to get here later, a slot may already
  // be free and the answer says nothing.
  const bool served = Served(server.port(), "127.0.0.30", 1000);
  if (std::chrono::steady_clock::now() - opened < std::chrono::seconds(10)) {
    EXPECT_FALSE(served) << "127.0.0.30 is at its bound";
  }
  EXPECT_EQ(1u, server.countInLog("Connection from 127.0.0.30 refused: too many connections from this address"));

  for (int a = 2; a <= 21; ++a) ASSERT_EQ(50u, flood.open(server.port(), "127.0.0." + std::to_string(a), 50));
  // Room is made from 15 slots before the end (1000 / 64), one connection
  // per newcomer: the 64 of 127.0.0.30 first, then the flood's oldest. The
  // loops admit at once, each a moment behind the others' count: a few
  // newcomers may take the last free slots instead.
  const size_t most = (100 - 64) + 64 + 1000 - (1000 - 1000 / 64);
  ASSERT_TRUE(flood.waitClosed(100, 20000)) << flood.countClosed() << " closed";
  size_t closedSoFar = flood.countClosed();
  for (size_t before = 0; before != closedSoFar; closedSoFar = flood.countClosed()) {
    before = closedSoFar;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_LE(closedSoFar, most);
  EXPECT_GE(closedSoFar, most - 1000 / 64);
  EXPECT_TRUE(Served(server.port(), "", 1000)) << "a local client is served while the flood holds its slots";
  EXPECT_EQ(closedSoFar, flood.countClosed()) << "only those whose place was taken are closed yet";
  EXPECT_EQ(0u, server.countInLog("refused: too many connections\n")) << "no newcomer is refused";
  const size_t made = server.countInLog("closed: idle the longest with no device open while the connection table was full");
  EXPECT_GE(made, 1u);
  EXPECT_LE(made, 21u) << "one line per address and minute";

  ASSERT_TRUE(flood.waitClosed(flood.size(), 30000)) << flood.countClosed() << " of " << flood.size() << " closed";
  EXPECT_TRUE(Served(server.port(), "127.0.0.30", 5000)) << "the slots are free again";
  const size_t lines = server.countInLog("closed: no complete message in time after connecting");
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 21u) << "one line per address and minute";
  EXPECT_EQ(0, server.stop());
}

// A session that has spoken may stay quiet as long as it likes, and a frame
// that comes in pieces, slower in all than the first-message limit but whole
// within the frame's limit, is answered.
TEST(ConnectionLimits, QuietSessionAndSlowSenderAreKept) {
  TarvikdProcess server;
  Start(server);
  std::unique_ptr<Client> c = server.connect();
  ASSERT_TRUE(c);
  ServerMessage m;
  // An open that is refused keeps the session.
  ASSERT_EQ(Client::kOk, c->request(*QueryBuilder::Open("BTP", 9), &m));
  EXPECT_EQ(-2, m.reply->getErrorCode()) << m.describe();
  std::this_thread::sleep_for(std::chrono::seconds(11));

  const SmartBuffer query = QueryBuilder::DeviceList()->marshal();
  const std::string content(query.getData(), query.getLength());
  const std::string frame = RIVO_ERPLv2::EncodeFrame(content.data(), content.size());
  for (size_t piece = 0; piece < 4; ++piece) {
    if (piece > 0) std::this_thread::sleep_for(std::chrono::seconds(2));
    const size_t from = frame.size() * piece / 4, to = frame.size() * (piece + 1) / 4;
    ASSERT_TRUE(c->sendRawBytes(frame.substr(from, to - from))) << c->lastError();
  }
  ASSERT_EQ(Client::kOk, c->receiveReply(&m, 10000)) << c->lastError();
  EXPECT_EQ(kR_GetDeviceList, m.code()) << m.describe();
  EXPECT_EQ(0u, server.countInLog("closed: "));
  EXPECT_EQ(0, server.stop());
}

// listen-address keeps the service off the other addresses; allowed-clients
// lets in the listed addresses and networks and this workstation, and closes
// any other client at accept with a line. The log file is 0640.
TEST(ConnectionLimits, ListeningAddressAndAllowedClients) {
  TarvikdProcess server;
  server.setRootAttributes(" listen-address=\"127.0.0.1\" allowed-clients=\"127.0.0.20, 127.0.0.64/30\"");
  Start(server);
  EXPECT_TRUE(Served(server.port(), "127.0.0.20", 5000));
  EXPECT_TRUE(Served(server.port(), "127.0.0.66", 5000));
  EXPECT_TRUE(Served(server.port(), "", 5000));
  EXPECT_FALSE(Served(server.port(), "127.0.0.21", 5000));
  EXPECT_FALSE(Served(server.port(), "127.0.0.68", 5000));
  EXPECT_TRUE(server.waitForLog("Connection from 127.0.0.21 refused: address not in the allowed clients"));
  EXPECT_TRUE(server.waitForLog("Connection from 127.0.0.68 refused: address not in the allowed clients"));
  EXPECT_EQ(0u, server.countInLog("New session from: ip=127.0.0.21"));
  Client elsewhere;
  EXPECT_FALSE(elsewhere.connect("127.0.0.2", server.port(), 2000)) << "listening on 127.0.0.1 only";
  // (On Windows the log's access is the folder's access control list.)
  if (!OnWindows()) {
    EXPECT_EQ(std::filesystem::perms(0640),
              std::filesystem::status(server.logPath()).permissions() & std::filesystem::perms::all);
  }
  EXPECT_EQ(0, server.stop());

  // By default: every interface, everyone.
  TarvikdProcess open;
  Start(open);
  Client other;
  ASSERT_TRUE(other.connect("127.0.0.2", open.port(), 5000, "127.0.0.21")) << other.lastError();
  ServerMessage m;
  ASSERT_EQ(Client::kOk, other.request(*QueryBuilder::DeviceList(), &m, 5000));
  EXPECT_EQ(kR_GetDeviceList, m.code());
  EXPECT_EQ(0, open.stop());
}
