// The tarvik command-line client against the real tarvikd: output and exit
// statuses.
#include <gtest/gtest.h>

#include <cstring>

#include "TarvikRun.h"
#include "TarvikdTest.h"

using namespace tvke2e;

namespace {

class TarvikCli : public TarvikdTest {
 protected:
  // Arguments are taken by value so that --port can be put in front of the command: {"list"}
  // becomes {"--port", "<port>", "list"}. Pass withPort as false when the run must do without a
  // port or brings its own --port.
  CliRun tarvik(std::vector<std::string> args, const std::string& input = std::string(), bool withPort = true) {
    if (withPort) args.insert(args.begin(), {"--port", std::to_string(server.port())});
    return RunTarvik(args, input);
  }
};

}  // namespace

TEST_F(TarvikCli, OneShotCommandsPrintTheirResult) {
  CliRun r = tarvik({"list"});
  EXPECT_EQ(0, r.status) << r.err;
  // Compared whole, so an added line, a lost line end or another order of the devices fails the
  // test.
  EXPECT_EQ("PRT1\nBGR2\nRFR1\n", r.out);
  EXPECT_EQ("", r.err);

  r = tarvik({"wsid"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("E2E-WS-01\n", r.out);

  r = tarvik({"logpath"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(server.logPath() + "\n", r.out);

  r = tarvik({"info", "bgr2"});
  EXPECT_EQ(0, r.status) << r.err;
  // The device was asked for as "bgr2" and comes back as BGR2: the name on the command line
  // matches without regard to case. Only some lines are looked for, so further fields may appear
  // in the output.
  EXPECT_NE(std::string::npos, r.out.find("name: BGR2\n"));
  EXPECT_NE(std::string::npos, r.out.find("brand: Acme\n"));
  EXPECT_NE(std::string::npos, r.out.find("rtoValue: 750\n"));

  r = tarvik({"prt", "PRT1"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("printFromClient: yes\nprinterName: e2e-prt1\nfontName: Courier New\nfontSize: 10\n", r.out);

  r = tarvik({"config"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("<configuration"));
  EXPECT_EQ(std::string::npos, r.out.find(kTransactionKey));
  // The key is masked with one '?' for each of its characters, so a key of 8 characters must show
  // as 8 question marks. The check above makes sure that the key itself is nowhere in the output.
  EXPECT_NE(std::string::npos, r.out.find("transactionKey=\"" + std::string(std::strlen(kTransactionKey), '?')));

  r = tarvik({"log"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("TARVIK is listening on TCP port " + std::to_string(server.port())));
}

TEST_F(TarvikCli, JsonGivesOneObjectPerReply) {
  CliRun r = tarvik({"--json", "list"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(
      "{\"type\":\"reply\",\"code\":10,\"name\":\"R_GetDeviceList\",\"version\":12,\"error\":0,\"text\":\"OK\","
      "\"devices\":[{\"type\":\"PRT\",\"index\":1,\"name\":\"PRT1\"},{\"type\":\"BGR\",\"index\":2,\"name\":\"BGR2\"},"
      "{\"type\":\"RFR\",\"index\":1,\"name\":\"RFR1\"}]}\n",
      r.out);

  // With --json an error reply is still printed on standard output as an object, with a null
  // device, and the exit status is 1. Without --json the same failure leaves standard output empty
  // and goes to standard error.
  r = tarvik({"--json", "info", "XYZ9"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(
      "{\"type\":\"reply\",\"code\":11,\"name\":\"R_GetDeviceInfo\",\"version\":12,\"error\":-2,\"text\":\"No such "
      "device\",\"device\":null}\n",
      r.out);

  r = tarvik({"--json", "logpath"});
  EXPECT_EQ(0, r.status) << r.err;
  std::string jsonPath;  // a JSON string: Windows' backslashes escaped
  for (char ch : server.logPath()) jsonPath += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
  EXPECT_NE(std::string::npos, r.out.find(",\"path\":\"" + jsonPath + "\"}")) << r.out;
}

TEST_F(TarvikCli, ErrorsPrintTheReplysCodeAndText) {
  CliRun r = tarvik({"info", "XYZ9"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_EQ("tarvik: R_GetDeviceInfo: error -2: No such device\n", r.err);

  // A session whose open is refused stops there.
  r = tarvik({"session", "XYZ9", "lock", "100"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("reply 14 R_OpenDevice: error -2 (No such device)\n", r.out);
  // The lock that follows the refused open on the command line must never show up in the service's
  // log.
  EXPECT_EQ(0u, server.countInLog("Q_LockDevice"));
}

TEST_F(TarvikCli, UsageAndConnectionFailures) {
  CliRun r = tarvik({"--help"}, "", false);
  EXPECT_EQ(0, r.status);
  EXPECT_NE(std::string::npos, r.out.find("Usage: tarvik"));
  EXPECT_NE(std::string::npos, r.out.find("session DEV"));

  r = tarvik({"--version"}, "", false);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("tarvik 3-3-1\n", r.out);

  // One case each for an unknown command, a missing argument, a lock time that is no number and a
  // port that is no number. All of them end with status 2, which sets a wrong command line apart
  // from an error reply (1) and a failed connection (3).
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string> >{
           {"frobnicate"}, {"info"}, {"session", "PRT1", "lock", "soon"}, {"--port", "nope", "list"}}) {
    r = tarvik(bad, "", false);
    EXPECT_EQ(2, r.status) << bad[0];
    EXPECT_NE(std::string::npos, r.err.find("tarvik: ")) << bad[0];
  }
  // Nothing was sent for a bad session command line.
  EXPECT_EQ(0u, server.countInLog("Q_OpenDevice"));

  // Nobody listens on a port just released.
  const unsigned short closed = platform::FreeLoopbackTcpPort();
  // The command line names its own port, so the helper must not add the server's.
  r = tarvik({"--port", std::to_string(closed), "--timeout", "2000", "list"}, "", false);
  EXPECT_EQ(3, r.status);
  EXPECT_NE(std::string::npos, r.err.find("cannot connect to 127.0.0.1:" + std::to_string(closed)));
}

// A service on another port than the default is found through the
// environment; the options still win over it.
TEST_F(TarvikCli, TheEnvironmentNamesTheServicesHostAndPort) {
  const std::string port = std::to_string(server.port());
  // RunTarvik is called directly because the helper passes no environment.
  CliRun r = RunTarvik({"list"}, "", {{"TARVIK_HOST", "127.0.0.1"}, {"TARVIK_PORT", port}});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("PRT1\nBGR2\nRFR1\n", r.out);

  const std::string closed = std::to_string(platform::FreeLoopbackTcpPort());
  // The variable names a port without a listener and the option names the real one, so success
  // shows that the option won. The next run drops the option and must fail on the variable's port,
  // which shows that the variable was read at all.
  r = RunTarvik({"--port", port, "list"}, "", {{"TARVIK_PORT", closed}});
  EXPECT_EQ(0, r.status) << r.err;
  r = RunTarvik({"--timeout", "2000", "list"}, "", {{"TARVIK_PORT", closed}});
  EXPECT_EQ(3, r.status);
  EXPECT_NE(std::string::npos, r.err.find("cannot connect to 127.0.0.1:" + closed)) << r.err;

  // The value ends in two letters O, not zeros. It must be refused as a whole and not read as 91.
  r = RunTarvik({"list"}, "", {{"TARVIK_PORT", "91OO"}});
  EXPECT_EQ(2, r.status);
  EXPECT_NE(std::string::npos, r.err.find("tarvik: TARVIK_PORT: '91OO' is not a port number")) << r.err;
}

TEST_F(TarvikCli, SessionWithAnUnreadableFileNeverOpensTheDevice) {
  CliRun r = tarvik({"session", "PRT1", "write", server.dir() + "/no-such-file"});
  EXPECT_NE(0, r.status);
  EXPECT_NE(std::string::npos, r.err.find("cannot read")) << r.err;
  // A query that follows is logged after anything the session would have sent.
  EXPECT_EQ(0, tarvik({"wsid"}).status);
  // An ASSERT, because the count of zero below proves nothing until the later query's line is in
  // the log.
  ASSERT_TRUE(server.waitForLog("Retrieving workstation"));
  EXPECT_EQ(0u, server.countInLog("New OPEN request")) << "the device was opened";
}
