// Telling clients on this workstation from remote ones by their address.
#include <gtest/gtest.h>

#include "TarvikdTest.h"
#include "platform/Network.h"

using namespace TVK;
using namespace tvke2e;

namespace {

class LocalClients : public TarvikdTest {
 protected:
  // Opens BGR2 from `source` and returns the open reply.
  ServerMessage openFrom(const std::string& source) {
    ServerMessage m;
    std::unique_ptr<Client> c = server.connect(source);
    // Without a connection the message is returned empty, and the caller's check of its kind has
    // to catch that.
    if (!c) return m;
    // The client's own port is part of the expected line, so a session line of another connection
    // cannot satisfy the wait.
    EXPECT_TRUE(server.waitForLog("New session from: ip=" + (source.empty() ? std::string("127.0.0.1") : source) +
                                  ", port=" + std::to_string(c->localPort())));
    EXPECT_EQ(Client::kOk, c->request(*QueryBuilder::Open("BGR", 2), &m)) << c->lastError();
    return m;
  }

  // Until device managers exist an open finds no device and never asks
  // whether the client is local.
  bool deviceManagersExist(const ServerMessage& open) {
    // Only a reply with error -2 counts as no device manager; a message of another kind gives
    // true. The tests therefore assert that the message is a reply before they call this.
    return !(open.kind == ServerMessage::kReply && open.reply->getErrorCode() == -2);
  }
};

std::string OwnNonLoopbackAddress() {
  for (const std::string& a : platform::LocalIPv4Addresses())
    if (a.compare(0, 4, "127.") != 0) return a;
  return std::string();
}

}  // namespace

TEST_F(LocalClients, LoopbackIsLocal) {
  ServerMessage m = openFrom("");
  ASSERT_EQ(ServerMessage::kReply, m.kind) << m.describe();
  if (!deviceManagersExist(m)) GTEST_SKIP() << "open finds no device manager yet";
  EXPECT_TRUE(server.waitForLog("Client IP matchs 127.0.0.1 ==> local client"));
}

TEST_F(LocalClients, AnAddressThatOnlyBeginsWithALocalOneIsRemote) {
  ServerMessage m = openFrom("127.0.0.10");
  ASSERT_EQ(ServerMessage::kReply, m.kind) << m.describe();
  if (!deviceManagersExist(m)) GTEST_SKIP() << "open finds no device manager yet";
  EXPECT_TRUE(server.waitForLog("No match found for client IP 127.0.0.10 ==> not local client"));
  // Checked after the wait above, since the absence of a line means something only once the
  // service has logged its decision.
  EXPECT_EQ(0u, server.countInLog("Client IP matchs 127.0.0.1 ==> local client"));
}

TEST_F(LocalClients, AnOwnInterfaceAddressIsLocal) {
  const std::string own = OwnNonLoopbackAddress();
  if (own.empty()) GTEST_SKIP() << "this machine has no non-loopback IPv4 address";
  ServerMessage m = openFrom(own);
  ASSERT_EQ(ServerMessage::kReply, m.kind) << m.describe();
  if (!deviceManagersExist(m)) GTEST_SKIP() << "open finds no device manager yet";
  EXPECT_TRUE(server.waitForLog("Client IP " + own + " matchs local IP " + own + " ==> local client"));
}
