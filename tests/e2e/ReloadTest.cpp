// tarvikd reloads its configuration on SIGHUP: a device removed ends its
// sessions (the status event, then the connection closes), a device added
// can be opened, a device left alone keeps its sessions, its lock and its
// queued writes; a refused file changes nothing. The console (the journal)
// and the status endpoint say how each reload went.
#include <gtest/gtest.h>

#include <chrono>

#include "Events.h"
#include "QueryBuilder.h"
#include "SpoolerDeviceTest.h"

using namespace TVK;
using namespace tvke2e;

namespace {

class Reload : public SpoolerDeviceTest {
 protected:
  // Rewrites the configuration file on the same port and sends SIGHUP; the
  // console line of the reload, or "" when none came.
  std::string reloadWith(const std::string& devicesXml, size_t reloadsSoFar) {
    EXPECT_TRUE(WriteFile(server.configPath(), ConfigurationXml(server.port(), "E2E-WS-01", devicesXml)));
    EXPECT_TRUE(server.requestReopen());
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    std::string line;
    WaitUntil(
        [&] {
          const std::string out = server.output();
          size_t at = 0, found = 0;
          while ((at = out.find(": Configuration reload", at)) != std::string::npos) {
            if (++found > reloadsSoFar) {
              const size_t eol = out.find('\n', at);
              line = out.substr(at + 2, eol == std::string::npos ? std::string::npos : eol - at - 2);
              return eol != std::string::npos;
            }
            at += 1;
          }
          return false;
        },
        end);
    return line;
  }
  std::string printer(unsigned short index, const std::string& queue) {
    return SpoolerDeviceXml(index, queue, "sharable=\"true\" keep-lock-timeout=\"600000\" min-commands-interval=\"2500\"",
                            "");
  }
};

TEST_F(Reload, RemovedAndAddedDevicesChangeAndTheOthersKeepTheirSessionsLocksAndWrites) {
  if (_cups == nullptr) return;
  const std::string q1 = uniqueQueue("e2e-reload-1"), q2 = uniqueQueue("e2e-reload-2"),
                    q3 = uniqueQueue("e2e-reload-3");
  ASSERT_TRUE(_cups->addQueue(q3)) << _cups->lastOutput();
  startServer(printer(1, q1) + printer(2, q2), {q1, q2});
  ASSERT_FALSE(HasFatalFailure());

  // A holds PRT1's lock and has a write queued behind its first (the
  // printer takes one job every 2.5 s); B has PRT2 open.
  std::unique_ptr<Client> a = openClient(1), b = openClient(2);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->send(*QueryBuilder::Lock(10000, false)));
  EXPECT_TRUE(isReply(next(*a), kR_LockDevice, 0, "Lock acquired successfully"));
  EXPECT_TRUE(isLockEvent(next(*a), 0));
  WriteRequest w;
  w.deliveryTimeoutMs = 30000;
  w.responseTimeoutMs = 30000;
  w.data = "FIRST PASS";
  ASSERT_TRUE(a->send(*QueryBuilder::Write(w)));
  EXPECT_TRUE(isReply(next(*a), kR_WriteDevice, 0, "Write data sent to device successfully"));
  w.data = "QUEUED PASS";
  ASSERT_TRUE(a->send(*QueryBuilder::Write(w)));

  // PRT2 goes, PRT3 comes, PRT1 stays as it was.
  const std::string line = reloadWith(printer(1, q1) + printer(3, q3), 0);
  EXPECT_NE(std::string::npos,
            line.find("Configuration reloaded from " + server.configPath() +
                      ": 1 device(s) added, 1 removed, 0 reopened, 1 unchanged"))
      << line << "\n" << server.output();

  // B is told, then its connection ends.
  ServerMessage m = next(*b);
  ASSERT_EQ(ServerMessage::kEvent, m.kind) << m.describe();
  ASSERT_EQ(kE_PhysicalStatusChange, m.code()) << m.describe();
  EXPECT_EQ(3, static_cast<const PhysicalStatusChangeEvent&>(*m.event).getStatus());
  EXPECT_NE(Client::kOk, b->receive(&m, 10000)) << m.describe();

  // A's queued write prints after its first, and A still holds the lock.
  EXPECT_TRUE(isReply(next(*a, 20000), kR_WriteDevice, 0, "Write data sent to device successfully"));
  const std::vector<tvktest::CapturedJob> jobs = jobsOnQueue(q1, 2);
  ASSERT_EQ(2u, jobs.size());
  EXPECT_EQ("FIRST PASS", jobs[0].bytes);
  EXPECT_EQ("QUEUED PASS", jobs[1].bytes);
  ASSERT_TRUE(a->send(*QueryBuilder::Lock(1000, false)));
  EXPECT_TRUE(isReply(next(*a), kR_LockDevice, -6, "Device lock already acquired"));
  EXPECT_TRUE(isLockEvent(next(*a), 0));

  // The new printer opens and prints; the removed one is gone.
  std::unique_ptr<Client> c = openClient(3);
  ASSERT_TRUE(c);
  std::unique_ptr<Client> d = server.connect();
  ASSERT_TRUE(d);
  ASSERT_EQ(Client::kOk, d->request(*QueryBuilder::Open("PRT", 2), &m));
  EXPECT_TRUE(isReply(m, kR_OpenDevice, -2, "No such device")) << m.describe();

  // A file with an error is refused: nothing changes, and the console and
  // the status endpoint say why.
  const std::string refused = reloadWith("  <device type=\"PRT\" index=\"4\"><spooler/></device>\n", 1);
  EXPECT_NE(std::string::npos, refused.find("Configuration reload refused (Configuration file (Ln=")) << refused;
  EXPECT_NE(std::string::npos, refused.find("missing required attribute 'name'")) << refused;
  EXPECT_NE(std::string::npos, refused.find("the service goes on with the configuration it has")) << refused;
  ASSERT_TRUE(a->send(*QueryBuilder::Lock(1000, false)));
  EXPECT_TRUE(isReply(next(*a), kR_LockDevice, -6, "Device lock already acquired"));
  EXPECT_TRUE(isLockEvent(next(*a), 0));
  const CliRun status = RunTarvik({"--socket", server.statusSocket(), "status", "--json"}, "");
  EXPECT_NE(std::string::npos, status.out.find("\"last_reload\":\"Configuration reload refused (")) << status.out;
  EXPECT_NE(std::string::npos, status.out.find("\"PRT3\"")) << status.out;
  EXPECT_EQ(std::string::npos, status.out.find("\"PRT2\"")) << status.out;

  // PRT3's settings change: it is reopened, and its session ends as for a
  // removed device; PRT1 is still left alone.
  const std::string reopened =
      reloadWith(printer(1, q1) + SpoolerDeviceXml(3, q3, "sharable=\"false\"", ""), 2);
  EXPECT_NE(std::string::npos, reopened.find(": 0 device(s) added, 0 removed, 1 reopened, 1 unchanged")) << reopened;
  m = next(*c);
  EXPECT_EQ(kE_PhysicalStatusChange, m.code()) << m.describe();
  EXPECT_NE(Client::kOk, c->receive(&m, 10000)) << m.describe();
  EXPECT_TRUE(openClient(3));
  ASSERT_TRUE(a->send(*QueryBuilder::Lock(1000, false)));
  EXPECT_TRUE(isReply(next(*a), kR_LockDevice, -6, "Device lock already acquired"));
}

}  // namespace
