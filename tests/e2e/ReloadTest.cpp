// tarvikd reloads its configuration on SIGHUP: a device removed ends its
// sessions (the status event, then the connection closes), a device added
// can be opened, a device left alone keeps its sessions, its lock and its
// queued writes; a refused file changes nothing. A new port or listening
// address takes over the listener while the sessions already accepted go
// on; narrowed client rules end the access of those left out. The console
// (the journal) and the status endpoint say how each reload went.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "Events.h"
#include "QueryBuilder.h"
#include "SpoolerDeviceTest.h"
#include "platform/ChildProcess.h"

using namespace TVK;
using namespace tvke2e;

namespace {

class Reload : public SpoolerDeviceTest {
 protected:
  // Rewrites the configuration file (on the same port unless another is
  // given) and sends SIGHUP; the console line of the reload.
  std::string reloadWith(const std::string& devicesXml, const std::string& rootAttributes = std::string(),
                         unsigned short port = 0) {
    return server.reloadWith(
        ConfigurationXml(port != 0 ? port : server.port(), "E2E-WS-01", devicesXml, rootAttributes));
  }
  std::string printer(unsigned short index, const std::string& queue, const std::string& more = std::string()) {
    return SpoolerDeviceXml(
        index, queue, "sharable=\"true\" keep-lock-timeout=\"600000\" min-commands-interval=\"2500\"" + more, "");
  }
  // `a` takes the lock of the printer it has open.
  void lock(Client& a) {
    ASSERT_TRUE(a.send(*QueryBuilder::Lock(10000, false)));
    EXPECT_TRUE(isReply(next(a), kR_LockDevice, 0, "Lock acquired successfully"));
    EXPECT_TRUE(isLockEvent(next(a), 0));
  }
  // `a` sends a write with generous time-outs (no reply awaited).
  void send(Client& a, const std::string& data) {
    WriteRequest w;
    w.deliveryTimeoutMs = 30000;
    w.responseTimeoutMs = 30000;
    w.data = data;
    ASSERT_TRUE(a.send(*QueryBuilder::Write(w)));
  }
  // `a` asks for the lock it holds: refused, and told again that it has it.
  void stillLocked(Client& a) {
    ASSERT_TRUE(a.send(*QueryBuilder::Lock(1000, false)));
    EXPECT_TRUE(isReply(next(a), kR_LockDevice, -6, "Device lock already acquired"));
    EXPECT_TRUE(isLockEvent(next(a), 0));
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
  lock(*a);
  send(*a, "FIRST PASS");
  EXPECT_TRUE(isReply(next(*a), kR_WriteDevice, 0, "Write data sent to device successfully"));
  send(*a, "QUEUED PASS");

  // PRT2 goes, PRT3 comes, PRT1 stays as it was.
  const std::string line = reloadWith(printer(1, q1) + printer(3, q3));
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
  stillLocked(*a);

  // The new printer opens and prints; the removed one is gone.
  std::unique_ptr<Client> c = openClient(3);
  ASSERT_TRUE(c);
  std::unique_ptr<Client> d = server.connect();
  ASSERT_TRUE(d);
  ASSERT_EQ(Client::kOk, d->request(*QueryBuilder::Open("PRT", 2), &m));
  EXPECT_TRUE(isReply(m, kR_OpenDevice, -2, "No such device")) << m.describe();

  // A file with an error is refused: nothing changes, and the console and
  // the status endpoint say why.
  const std::string refused = reloadWith("  <device type=\"PRT\" index=\"4\"><spooler/></device>\n");
  EXPECT_NE(std::string::npos, refused.find("Configuration reload refused (Configuration file (Ln=")) << refused;
  EXPECT_NE(std::string::npos, refused.find("missing required attribute 'name'")) << refused;
  EXPECT_NE(std::string::npos, refused.find("the service goes on with the configuration it has")) << refused;
  stillLocked(*a);
  const CliRun status = RunTarvik({"--socket", server.statusSocket(), "status", "--json"}, "");
  EXPECT_NE(std::string::npos, status.out.find("\"last_reload\":\"Configuration reload refused (")) << status.out;
  EXPECT_NE(std::string::npos, status.out.find("\"PRT3\"")) << status.out;
  EXPECT_EQ(std::string::npos, status.out.find("\"PRT2\"")) << status.out;

  // PRT3's settings change: it is reopened, and its session ends as for a
  // removed device; PRT1 is still left alone.
  const std::string reopened =
      reloadWith(printer(1, q1) + SpoolerDeviceXml(3, q3, "sharable=\"false\"", ""));
  EXPECT_NE(std::string::npos, reopened.find(": 0 device(s) added, 0 removed, 1 reopened, 1 unchanged")) << reopened;
  m = next(*c);
  EXPECT_EQ(kE_PhysicalStatusChange, m.code()) << m.describe();
  EXPECT_NE(Client::kOk, c->receive(&m, 10000)) << m.describe();
  EXPECT_TRUE(openClient(3));
  stillLocked(*a);
}

// The new port is listened on before the old one closes: the old port takes
// no new client, the new one serves, and a session accepted on the old port
// goes on with its lock and its writes. A new address on that port takes
// over the same way.
TEST_F(Reload, ANewPortOrAddressTakesTheListenerOverAndOpenSessionsGoOn) {
  if (_cups == nullptr) return;
  const std::string q1 = uniqueQueue("e2e-reload-port");
  startServer(printer(1, q1), {q1});
  ASSERT_FALSE(HasFatalFailure());
  std::unique_ptr<Client> a = openClient(1);
  ASSERT_TRUE(a);
  lock(*a);

  const unsigned short old = server.port();
  unsigned short moved = 0;
  std::string line;
  // A free port may be taken by another test before the reload binds it.
  for (int attempt = 0; attempt < 5 && moved == 0; ++attempt) {
    const unsigned short port = platform::FreeLoopbackTcpPort();
    line = reloadWith(printer(1, q1), "", port);
    if (line.find("not applied") == std::string::npos) moved = port;
  }
  ASSERT_NE(0, moved) << line;
  EXPECT_NE(std::string::npos, line.find(": 0 device(s) added, 0 removed, 0 reopened, 1 unchanged; now listening on "
                                         "0.0.0.0:" + std::to_string(moved) + " (was 0.0.0.0:" + std::to_string(old) + ")"))
      << line;
  EXPECT_FALSE(Served(old, "", 2000)) << "the old port takes no new client";
  EXPECT_TRUE(Served(moved, "", 5000));
  send(*a, "AFTER THE MOVE");
  EXPECT_TRUE(isReply(next(*a), kR_WriteDevice, 0, "Write data sent to device successfully"));
  const std::vector<tvktest::CapturedJob> jobs = jobsOnQueue(q1, 1);
  ASSERT_EQ(1u, jobs.size());
  EXPECT_EQ("AFTER THE MOVE", jobs[0].bytes);
  stillLocked(*a);
  const CliRun status = RunTarvik({"--socket", server.statusSocket(), "status", "--json"}, "");
  EXPECT_NE(std::string::npos, status.out.find("\"tcp_port\":" + std::to_string(moved) + ",")) << status.out;

  // The same port on one address: the others no longer answer.
  line = reloadWith(printer(1, q1), " listen-address=\"127.0.0.1\"", moved);
  EXPECT_NE(std::string::npos, line.find("; now listening on 127.0.0.1:" + std::to_string(moved) + " (was 0.0.0.0:" +
                                         std::to_string(moved) + ")"))
      << line;
  EXPECT_TRUE(Served(moved, "", 5000));
  EXPECT_FALSE(Served(moved, "", 2000, "127.0.0.2")) << "listening on 127.0.0.1 only";
  stillLocked(*a);
}

// Narrowed client rules apply to new connections, and a client whose address
// is no longer allowed loses the access it had: its connection ends and the
// lock it held is free for the next client. A client still allowed keeps its
// session; above a lowered per-address bound the open connection stays and
// a new one is refused.
TEST_F(Reload, NarrowedAllowedClientsEndTheAccessOfThoseLeftOut) {
  if (_cups == nullptr) return;
  const std::string q1 = uniqueQueue("e2e-reload-clients");
  const std::string device = printer(1, q1, " remote-access=\"true\"");
  server.setRootAttributes(" allowed-clients=\"127.0.0.20, 127.0.0.21\"");
  startServer(device, {q1});
  ASSERT_FALSE(HasFatalFailure());
  std::unique_ptr<Client> leftOut = openClient(1, "127.0.0.20"), kept = openClient(1, "127.0.0.21");
  ASSERT_TRUE(leftOut && kept);
  lock(*leftOut);

  const std::string line = reloadWith(device, " allowed-clients=\"127.0.0.21\" max-connections-per-address=\"1\"");
  EXPECT_NE(std::string::npos, line.find(": 0 device(s) added, 0 removed, 0 reopened, 1 unchanged; allowed-clients and "
                                         "max-connections-per-address apply to new connections; 1 connection(s) from "
                                         "addresses no longer allowed closed"))
      << line;
  ServerMessage m;
  EXPECT_NE(Client::kOk, leftOut->receive(&m, 10000)) << m.describe();
  EXPECT_TRUE(server.waitForLog("Connection from 127.0.0.20 closed: address no longer in the allowed clients"));
  EXPECT_FALSE(Served(server.port(), "127.0.0.20", 5000));
  EXPECT_TRUE(server.waitForLog("Connection from 127.0.0.20 refused: address not in the allowed clients"));
  EXPECT_FALSE(Served(server.port(), "127.0.0.21", 5000)) << "127.0.0.21 is at its new bound";
  EXPECT_TRUE(server.waitForLog("Connection from 127.0.0.21 refused: too many connections from this address"));
  EXPECT_TRUE(Served(server.port(), "", 5000)) << "this workstation is always let in";
  lock(*kept);
}

// A port that another program holds is reported by the reload line, and the
// service goes on listening where it was; the same file, reloaded once the
// port is free, takes it.
TEST(ReloadListener, APortTakenByAnotherProgramKeepsTheListenerItHas) {
  TarvikdProcess server, holder;
  std::string error;
  ASSERT_TRUE(server.start("", &error)) << error;
  ASSERT_TRUE(holder.start("", &error)) << error;
  const std::string old = std::to_string(server.port()), taken = std::to_string(holder.port());
  const std::string file = ConfigurationXml(holder.port(), "E2E-WS-01", "");
  std::string line = server.reloadWith(file);
  EXPECT_NE(std::string::npos, line.find(": 0 device(s) added, 0 removed, 0 reopened, 0 unchanged; tcp-port " + taken +
                                         " not applied: Address already in use"))
      << line;
  EXPECT_NE(std::string::npos, line.find("; still listening on 0.0.0.0:" + old)) << line;
  EXPECT_TRUE(server.waitForLog("Can not open TCP port " + taken + "! error: Address already in use"));
  EXPECT_TRUE(Served(server.port(), "", 5000));

  EXPECT_EQ(0, holder.stop());
  // The freed port is anybody's again: the clients of the tests running
  // beside this one take their local ports from the same range, and hold
  // them for at most the 30 s of a connection limit. A reload that still
  // finds it in use says so, and the next one tries again.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  for (;;) {
    line = server.reloadWith(file);
    if (line.find("not applied: Address already in use") == std::string::npos ||
        std::chrono::steady_clock::now() > giveUp)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_NE(std::string::npos, line.find("; now listening on 0.0.0.0:" + taken + " (was 0.0.0.0:" + old + ")")) << line;
  EXPECT_TRUE(Served(holder.port(), "", 5000));
  EXPECT_FALSE(Served(server.port(), "", 2000)) << "the old port takes no new client";
  EXPECT_EQ(0, server.stop());
}

}  // namespace
