// `tarvikd --check-config` as an operator runs it: console only (the log
// stays untouched), every warning about what loads but will not work, the
// odd readings of values with their line and column, a hung print server
// reported rather than waited for; and the same file through the service.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "PrivateCups.h"
#include "QueryBuilder.h"
#include "Replies.h"
#include "ServerMessage.h"
#include "TarvikdProcess.h"
#include "platform/ChildProcess.h"
#include "platform/Platform.h"

namespace tvke2e {
namespace {

struct Check {
  // Stays outside the exit codes the tests expect (0 accepted, 3 refused, 2 wrong usage) until a
  // run fills it in.
  int code = -1;
  std::string out;
  std::string err;
};

Check RunCheck(const std::string& file, const platform::EnvironmentList& env) {
  Check c;
  // The run gets 60 s. EXPECT rather than ASSERT lets the caller go on, which matters to the test
  // that must wake the print server afterwards.
  EXPECT_TRUE(platform::RunProgram(TarvikdPath(), {"--check-config", file}, env, "", 60000, &c.code, &c.out, &c.err))
      << "the check did not end";
  return c;
}

// Odd values of every notation: they load, and read otherwise than they look.
const char* const kOddValues = R"(
  <device type="BGR" index="1" pe-dto="5ms">
    <settings sharable="True" keep-lock-timeout="0"/>
    <parallel-port name="LPT1"/>
  </device>)";

class CheckConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    TVK_REQUIRE_PRIVATE_CUPS(_cups);
    _dir = platform::MakeTempPath("tvk-check-", true);
    // The log directory is only named, not created, so that a test can tell whether the checker
    // made it. Serial ports resolve inside _dir too: COM7 becomes the path _dir/COM7, which does
    // not exist.
    _env = {{"CUPS_SERVER", _cups->server()}, {"TARVIK_LOG_DIR", _dir + "/log"}, {"TARVIK_SERIAL_DIR", _dir}};
  }
  void TearDown() override {
    // TearDown also runs when SetUp ended early, and _dir is then still empty.
    if (!_dir.empty()) platform::RemoveTree(_dir);
  }
  // The configuration without a grammar beside it: the installed one is used.
  std::string write(unsigned short port, const std::string& devices) {
    // The path is the same at each call, so a test has one configuration on disk at a time and
    // must run its check before writing the next.
    const std::string file = _dir + "/tarvik_conf.xml";
    WriteFile(file, ConfigurationXml(port, "WS", devices));
    return file;
  }

  tvktest::PrivateCups* _cups = nullptr;
  std::string _dir;
  platform::EnvironmentList _env;
};

TEST_F(CheckConfig, WarnsAboutWhatLoadsButWillNotWorkAndLeavesTheLogAlone) {
  // Has to stay up until the check is over: the file names its port, and that is what brings out
  // the warning that the port cannot be listened on.
  TarvikdProcess holder;  // something listening on the configured port
  std::string error;
  ASSERT_TRUE(holder.start("", &error)) << error;
  const std::string file = write(holder.port(), std::string(kOddValues) + R"(
  <device type="PRT" index="1"><spooler name="e2e-local"/></device>
  <device type="PRT" index="2"><spooler name="no-such-queue"/></device>
  <device type="PRT" index="1"><spooler name="e2e-session"/></device>
  <device type="XYZ" index="1" pe-rto="0"/>
  <device type="BTP" index="1"><serial-port name="COM7" baudrate="9600"/></device>)");
  Check c = RunCheck(file, _env);
  EXPECT_EQ(0, c.code) << c.err;

  // Fragments looked for anywhere in stderr, in no set order; those that start with "): " leave
  // out the position. The full positions depend on the layout of kOddValues: the column is the one
  // just after the tag, so the 44 characters of the device line give col=45 and the 53 of the
  // settings line give col=54. Changing the indentation there changes these numbers.
  const std::string wanted[] = {
      "warning: The grammar tarvik_conf.xsd (" + _dir + "/tarvik_conf.xsd) does not exist; validating against the "
      "installed grammar ",
      "warning: Configuration file (Ln=6,col=45): pe-dto=\"5ms\" reads as 5\n",
      "warning: Configuration file (Ln=7,col=54): sharable=\"True\" reads as false\n",
      "): keep-lock-timeout=\"0\": a lock holder keeps the lock only until another client asks for it\n",
      "): pe-rto=\"0\" does not override the response time-out",
      "warning: PRT2: spooler queue no-such-queue: the print server does not know this queue (",
      "warning: PRT1 is configured more than once: clients reach only the first of them\n",
      "warning: XYZ1: the device type XYZ is none of the usual ones (",
      "warning: BTP1: serial port COM7 is the device node " + _dir + "/COM7, which does not exist",
      "warning: tcp-port " + std::to_string(holder.port()) + " cannot be listened on now (Address already in use)",
  };
  for (const std::string& w : wanted) EXPECT_NE(std::string::npos, c.err.find(w)) << w << "\n" << c.err;
  // The two queues the private print server knows must not be mentioned at all, which shows that
  // the queue warning singles out no-such-queue.
  EXPECT_EQ(std::string::npos, c.err.find("e2e-local")) << c.err;
  EXPECT_EQ(std::string::npos, c.err.find("e2e-session")) << c.err;
  // Results on stdout, diagnostics on stderr.
  EXPECT_EQ(std::string::npos, c.out.find("warning:")) << c.out;
  // Counts entries, not distinct devices: BGR1, PRT1, PRT2, PRT1 again, XYZ1 and BTP1 make six,
  // although clients reach only the first PRT1.
  EXPECT_NE(std::string::npos, c.out.find("Devices: 6\n")) << c.out;
  // Warnings alone leave the file accepted. The text stops before the number of warnings, which
  // this test does not pin down.
  EXPECT_NE(std::string::npos, c.out.find(file + ": accepted (0 error(s), ")) << c.out;
  // The checker writes no log and makes no log directory.
  EXPECT_FALSE(platform::IsAccessible(_dir + "/log"));
  EXPECT_EQ(0, holder.stop());
}

TEST_F(CheckConfig, AMissingSdkLibraryIsReported) {
  const std::string file = write(platform::FreeLoopbackTcpPort(), R"(
  <device type="RFR" index="1">
    <tracient-device name="TRACIENT1" reconnect="true">
      <tracient-memory-banks blockSize="4"/>
      <standard-memory-banks user="USER" epc="OTP"/>
    </tracient-device>
  </device>
  <device type="OCR" index="1">
    <AT9000-device name="AT9000" reconnect="true"><codeline enable="true" useCheckSum="true"/></AT9000-device>
  </device>)");
  // Beside tarvikd in the build tree: our stand-ins, found as the service finds them.
  Check found = RunCheck(file, _env);
  EXPECT_EQ(0, found.code) << found.err;
  EXPECT_EQ(std::string::npos, found.err.find("SDK library")) << found.err;
  // A folder without them.
  platform::EnvironmentList env = _env;
  // Added to a copy, so that _env keeps the normal search. _dir exists but holds no libraries,
  // which makes the files missing rather than the folder.
  env.push_back({"TARVIK_SDK_DIR", _dir});
  Check missing = RunCheck(file, env);
  // A missing library is a warning, so the exit code stays 0 just as when the libraries are found.
  EXPECT_EQ(0, missing.code) << missing.err;
  for (const std::string& w :
       {"warning: RFR1: the RFID reader SDK library " + _dir + "/libTracientRFID_USB.so is missing; ",
        "warning: OCR1: the document reader SDK library " + _dir + "/libMMMReaderHighLevelAPI.so is missing; "})
    EXPECT_NE(std::string::npos, missing.err.find(w)) << w << "\n" << missing.err;
}

TEST_F(CheckConfig, AHungPrintServerIsReportedNotWaitedFor) {
  const std::string pid = ReadFile(_cups->dir() + "/cupsd.pid");
  // An empty pid would leave kill without a process to stop, so the test ends here before anything
  // is suspended.
  ASSERT_FALSE(pid.empty());
  const std::string cupsd = pid.substr(0, pid.find_first_of("\n "));
  int code = -1;
  std::string out, err;
  // A stopped process keeps its listening socket: the system still takes connections for it but no
  // answer comes, unlike a server that is down and refuses at once.
  ASSERT_TRUE(platform::RunProgram("/bin/kill", {"-STOP", cupsd}, {}, "", 5000, &code, &out, &err));
  const auto begin = std::chrono::steady_clock::now();
  Check c = RunCheck(write(platform::FreeLoopbackTcpPort(),
                              "<device type=\"PRT\" index=\"1\"><spooler name=\"e2e-local\"/></device>"),
                        _env);
  const auto took = std::chrono::steady_clock::now() - begin;
  // Must come before the checks of the result, and nothing between STOP and here may return early;
  // otherwise the print server would stay suspended for whatever uses it next.
  platform::RunProgram("/bin/kill", {"-CONT", cupsd}, {}, "", 5000, &code, &out, &err);
  EXPECT_EQ(0, c.code) << c.err;
  EXPECT_NE(std::string::npos, c.err.find("warning: PRT1: spooler queue e2e-local: the print server did not answer "
                                          "within 3 s"))
      << c.err;
  // Far below the print server's own 30 s time-out.
  EXPECT_LT(took, std::chrono::seconds(20));
}

// A port name the service refuses: it starts without the device, and the
// check, which gates a deployment, refuses the file.
const char* const kBadPortName = R"(
  <device type="BTP" index="1">
    <serial-port name="COM0" baudrate="9600" data-bits="8" parity="N" stop-bits="1"/>
    <protocol max-num-retries="3">
      <stx enable="true" value="02"/><etx enable="true" value="03"/><etb enable="true" value="17"/>
      <ack enable="true" value="06"/><nak enable="true" value="15"/>
      <seq-number enable="true" offset="30" modulo="10"/><checksum enable="true" type="LRC"/>
    </protocol>
  </device>
  <device type="DCP" index="1"><parallel-port name="LPT1"/></device>)";

// The warnings counted below include the one about the grammar taken from the installation.
TEST_F(CheckConfig, AnyErrorRefusesTheFileOnceWithItsFault) {
  Check c = RunCheck(write(platform::FreeLoopbackTcpPort(), kBadPortName), _env);
  EXPECT_EQ(3, c.code) << c.out << c.err;
  // Counted over the whole of stderr, so a second report of the same fault under other words would
  // fail here. The summary's "error(s)" does not match, having no colon and space after "error".
  EXPECT_EQ(1u, CountOccurrences(c.err, "error: ")) << c.err;
  EXPECT_EQ(1u, CountOccurrences(c.err, "error: Bad serial port name COM0\n")) << c.err;
  EXPECT_EQ(1u, CountOccurrences(c.err, "warning: Ignoring protocol options for device BTP1\n")) << c.err;
  EXPECT_NE(std::string::npos, c.out.find(": refused (1 error(s), 3 warning(s)); the service would start, without "
                                          "what the errors name\n"))
      << c.out;

  // The service starts all the same, without BTP1's port.
  TarvikdProcess server;
  std::string error;
  ASSERT_TRUE(server.start(kBadPortName, &error)) << error;
  EXPECT_EQ(0, server.stop());

  // A misspelt element: one error, with the name meant.
  const std::string typo = std::string(kBadPortName).replace(std::string(kBadPortName).find("serial-port name=\"COM0\""),
                                                             std::strlen("serial-port name=\"COM0\""),
                                                             "serail-port name=\"COM1\"");
  // The name is now COM1, so the misspelt element is the only fault left in the file.
  c = RunCheck(write(platform::FreeLoopbackTcpPort(), typo), _env);
  EXPECT_EQ(3, c.code) << c.err;
  EXPECT_EQ(1u, CountOccurrences(c.err, "error: ")) << c.err;
  // The column is again the one after the tag: with its four spaces of indentation the misspelt
  // line is 85 characters long, which gives col=86.
  EXPECT_NE(std::string::npos, c.err.find("error: Configuration file (Ln=7,col=86): no declaration found for element "
                                          "'serail-port'; did you mean 'serial-port'?\n"))
      << c.err;
  // The line ends right after the counts. Unlike the refusal for COM0, it must not say that the
  // service would start.
  EXPECT_NE(std::string::npos, c.out.find(": refused (1 error(s), 3 warning(s))\n")) << c.out;
}

TEST_F(CheckConfig, WarningsPassUnlessStrict) {
  const std::string file = write(platform::FreeLoopbackTcpPort(), R"(
  <device type="DCP" index="1"><parallel-port name="LPT1"/></device>
  <device type="KBD" index="1"/>)");
  Check lenient = RunCheck(file, _env);
  EXPECT_EQ(0, lenient.code) << lenient.err;
  EXPECT_NE(std::string::npos, lenient.out.find(file + ": accepted (0 error(s), 2 warning(s))\n")) << lenient.out;
  Check strict;
  // Same file and environment as the lenient run, so the flag alone turns two warnings into a
  // refusal.
  EXPECT_TRUE(platform::RunProgram(TarvikdPath(), {"--check-config", "--strict", file}, _env, "", 60000, &strict.code,
                                   &strict.out, &strict.err));
  EXPECT_EQ(3, strict.code) << strict.err;
  EXPECT_NE(std::string::npos, strict.out.find(file + ": refused (0 error(s), 2 warning(s)); --strict counts "
                                               "warnings as faults\n"))
      << strict.out;
  // Without --check-config it means nothing: a usage error, not a service started.
  Check alone;
  EXPECT_TRUE(platform::RunProgram(TarvikdPath(), {"--strict"}, _env, "", 60000, &alone.code, &alone.out, &alone.err));
  EXPECT_EQ(2, alone.code) << alone.err;
}

// A port is opened once with one set of line settings, and only so many
// ports are opened at all.
TEST_F(CheckConfig, WarnsOfSharedPortsWithOtherLineSettingsAndOfPortsBeyondTheLimit) {
  auto serial = [](const char* type, int index, const std::string& port, const std::string& line) {
    return "<device type=\"" + std::string(type) + "\" index=\"" + std::to_string(index) + "\"><serial-port name=\"" +
           port + "\" " + line + "/></device>\n";
  };
  const std::string same = "baudrate=\"9600\" data-bits=\"8\" parity=\"N\" stop-bits=\"1\"";
  // BTP1 leaves out xon and rts, yet the expected warning lists them as "false" and "on": the
  // comparison covers defaults as well as written values. Data bits and stop bits are equal and so
  // are not listed.
  std::string devices = serial("BTP", 1, "COM3", "baudrate=\"38400\" data-bits=\"8\" parity=\"N\" stop-bits=\"1\"") +
                        serial("ATB", 1, "COM3", "baudrate=\"9600\" data-bits=\"8\" parity=\"E\" stop-bits=\"1\" "
                                                 "xon=\"true\" rts=\"hs\"") +
                        serial("BGR", 1, "COM4", same) + serial("BGR", 2, "COM4", same);
  // 33 more ports: COM5 to COM37, the last three of them past the limit of 32.
  for (int n = 5; n <= 37; ++n) devices += serial("LSR", n, "COM" + std::to_string(n), same);
  // A second device on a port already counted: COM37 keeps its one number, 35, and the warning
  // names both LSR37 and LSR99.
  devices += serial("LSR", 99, "COM37", same);
  Check c = RunCheck(write(platform::FreeLoopbackTcpPort(), devices), _env);
  EXPECT_EQ(0, c.code) << c.err;
  const std::string& text = c.err;
  EXPECT_NE(text.find("warning: BTP1 and ATB1 share serial port COM3 with different line settings (baudrate 38400 "
                      "and 9600, parity N and E, xon false and true, rts on and hs): the port is opened once, with "
                      "the settings of one of them"),
            std::string::npos)
      << text;
  // Two devices on one port with equal settings are no conflict.
  EXPECT_EQ(text.find("share serial port COM4"), std::string::npos) << text;
  // COM3 is port number 1, COM4 number 2, and COMn number n - 2 from there on. COM34 is thus
  // number 32, the last within the limit, and COM35 is the first to be warned about.
  EXPECT_EQ(text.find("serial port COM34 ("), std::string::npos) << text;
  for (const std::string& w : {std::string("warning: serial port COM35 (LSR35) is serial port number 33 of this file, "
                                           "beyond the 32 the service can open: the devices of the ports opened "
                                           "last answer \"Device not plugged\"\n"),
                               std::string("warning: serial port COM36 (LSR36) is serial port number 34"),
                               std::string("warning: serial port COM37 (LSR37, LSR99) is serial port number 35")})
    EXPECT_NE(text.find(w), std::string::npos) << w << "\n" << text;
}

TEST_F(CheckConfig, TheServiceReadsTheOddValuesAsTheCheckSaid) {
  TarvikdProcess server;
  std::string error;
  ASSERT_TRUE(server.start(kOddValues, &error)) << error;
  EXPECT_TRUE(server.waitForLog("sharable=\"True\" reads as false"));
  std::unique_ptr<TVK::Client> client = server.connect();
  ASSERT_TRUE(client);
  TVK::ServerMessage m;
  ASSERT_EQ(TVK::Client::kOk, client->request(*TVK::QueryBuilder::DeviceInfo("BGR", 1), &m, 10000));
  // Gives null when the reply is of another type, which the next line reports with the message's
  // own description. The pointer refers to the reply held by m and is good only as long as m keeps
  // it.
  const auto* info = dynamic_cast<const TVK::GetDeviceInfoReply*>(m.reply.get());
  ASSERT_TRUE(info && info->hasDeviceInfo()) << m.describe();
  EXPECT_TRUE(info->getDeviceInfo().overrideDTO);
  // The service must take "5ms" as 5, the same reading the checker announces for this attribute in
  // its warning.
  EXPECT_EQ(5, info->getDeviceInfo().dtoValue);
  // Closes the connection first, so that the service is asked to stop with this client gone.
  client.reset();
  EXPECT_EQ(0, server.stop());
}

}  // namespace
}  // namespace tvke2e
