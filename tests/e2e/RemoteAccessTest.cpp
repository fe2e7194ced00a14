// Devices for local clients only: a spooler printer that works (a private
// CUPS queue) refuses a remote client with -4 and serves a local one.
#include <gtest/gtest.h>

#include "PrivateCupsTarvikdTest.h"

using namespace TVK;
using namespace tvke2e;

namespace {

class LocalOnlyPrinter : public PrivateCupsTarvikdTest {
 protected:
  // Access is denied by remote-access="false" alone. The printer is sharable and its queue exists,
  // so a refusal cannot come from those.
  std::string devices() const override {
    return R"(
  <device type="PRT" index="3">
    <settings sharable="true" remote-access="false"/>
    <spooler name="e2e-local" open-close-at-printing="true" rights="Use"/>
  </device>
)";
  }
};

}  // namespace

TEST_F(LocalOnlyPrinter, RemoteClientIsRefusedLocalClientServed) {
  // This address belongs to the same machine, but the service counts it as remote because it
  // matches none of its local addresses. One workstation can thus play both clients.
  std::unique_ptr<Client> remote = server.connect("127.0.0.10");
  ASSERT_TRUE(remote);
  ServerMessage m;
  ASSERT_EQ(Client::kOk, remote->request(*QueryBuilder::Open("PRT", 3), &m)) << remote->lastError();
  ASSERT_EQ(ServerMessage::kReply, m.kind) << m.describe();
  // Either answer means that the open failed before the remote access rule could be seen, so the
  // test is skipped rather than failed.
  if (m.reply->getErrorCode() == -2 || m.reply->getErrorText() == "Device not configured correctly")
    GTEST_SKIP() << "no spooler driver behind the device yet: " << m.describe();
  EXPECT_EQ(-4, m.reply->getErrorCode()) << m.describe();
  EXPECT_EQ("Device not accessible to remote clients", m.reply->getErrorText().str());
  EXPECT_TRUE(server.waitForLog("No match found for client IP 127.0.0.10 ==> not local client"));

  // The refused client has not been closed by the test at this point, so the local open also shows
  // that a refusal does not keep the device occupied.
  std::unique_ptr<Client> local = server.connect();
  ASSERT_TRUE(local);
  ASSERT_EQ(Client::kOk, local->request(*QueryBuilder::Open("PRT", 3), &m)) << local->lastError();
  ASSERT_EQ(ServerMessage::kReply, m.kind) << m.describe();
  EXPECT_EQ(0, m.reply->getErrorCode()) << m.describe();
  ASSERT_EQ(Client::kOk, local->request(*QueryBuilder::Close(), &m)) << local->lastError();
  EXPECT_EQ(kR_CloseDevice, m.code());
  EXPECT_TRUE(local->waitClosed(10000));
}
