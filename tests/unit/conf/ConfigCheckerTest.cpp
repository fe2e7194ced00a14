// The configuration check: every shipped configuration passes, broken files
// fail with their line and column, and the device summary is printed.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ConfTestSupport.h"
#include "TVK/ConfigChecker.h"
#include "XmlFaults.h"
#include "platform/SerialPort.h"

using conftest::Document;
using conftest::TempDir;

namespace {

std::vector<std::string> ShippedConfigurations() {
  std::vector<std::string> files = {conftest::SourceDir() + "/conf/tarvik_conf.xml",
                                    conftest::SourceDir() + "/packaging/tarvik_conf.xml"};
  for (const auto& entry : std::filesystem::directory_iterator(conftest::SourceDir() + "/conf/examples")) {
    if (entry.path().extension() == ".xml") files.push_back(entry.path().string());
  }
  return files;
}

}  // namespace

TEST(ConfigChecker, EveryShippedConfigurationIsAccepted) {
  std::vector<std::string> files = ShippedConfigurations();
  // Two paths are fixed, so this asks for at least five examples. Without it, an emptied directory
  // would let the loop pass having checked almost nothing.
  EXPECT_GE(files.size(), 7u);
  for (const std::string& file : files) {
    std::ostringstream out;
    EXPECT_EQ(TVK::ConfigChecker::Run(file.c_str(), out), 0) << file << "\n" << out.str();
    EXPECT_EQ(out.str().find("error: "), std::string::npos) << file << "\n" << out.str();
    // The search text stops before the warning count: a shipped file may cause warnings, for
    // instance about a port the test machine lacks, but no errors.
    EXPECT_NE(out.str().find(file + ": accepted (0 error(s)"), std::string::npos) << out.str();
  }
}

TEST(ConfigChecker, SummaryListsEveryDeviceWithItsPort) {
  TempDir dir;
  // Each device has a different kind of port, or none, so that every wording of the summary's last
  // column appears. The baud rate of 115200 is there to draw a warning.
  const std::string file = dir.writeConfig(
      "c.xml", Document("<device type=\"BTP\" index=\"1\"><serial-port name=\"COM1\" baudrate=\"115200\"/></device>\n"
                        "<device type=\"PRT\" index=\"1\"><spooler name=\"tarvik-prt1\"/></device>\n"
                        "<device type=\"DCP\" index=\"1\"><parallel-port name=\"LPT1\"/></device>\n"
                        "<device type=\"KBD\" index=\"1\"/>\n"
                        "<device type=\"Kbd\" index=\"2\"/>\n"));
  std::ostringstream out;
  // No print server answers here: the queue is reported, the file accepted.
  conftest::ScopedEnv cups("CUPS_SERVER", (dir.path() + "/no-cups.sock").c_str());
  // Nor any serial port: COM1 is a name below this empty directory.
  conftest::ScopedEnv serial("TARVIK_SERIAL_DIR", dir.path().c_str());
  // The bad type is an error: the service would start without Kbd2, the check refuses.
  EXPECT_EQ(TVK::ConfigChecker::Run(file.c_str(), out), 1);
  // The whole output is compared, which fixes its order: messages from loading in document order,
  // then the checks of each device's port, then the summary and the verdict. The four warnings
  // counted are the baud rate, KBD1's missing port, the COM1 node and the queue. The node's path
  // comes from platform::SerialPortPath while TARVIK_SERIAL_DIR is still set, so it matches the
  // one Run looked for.
  EXPECT_EQ(out.str(),
            "warning: Port COM1: 115200 is not a standard baudrate value\n"
            "warning: KBD1 does not have a corresponding port.\n"
            "error: Bad device type Kbd\n"
            "warning: BTP1: serial port COM1 is the device node " + platform::SerialPortPath("COM1") +
            ", which does not exist; "
            "the device stays disconnected until it does\n"
            "warning: PRT1: spooler queue tarvik-prt1: the print server cannot be reached "
            "(server-error-service-unavailable: cannot connect to print server " + dir.path() + "/no-cups.sock: "
            "Host is down)\n"
            "Devices: 4\n"
            "  BTP1\tCOM1\tserial\n"
            "  PRT1\ttarvik-prt1\tspooler\n"
            "  DCP1\tLPT1\tparallel\n"
            "  KBD1\t-\tno port\n" +
                file + ": refused (1 error(s), 4 warning(s)); the service would start, without what the errors "
                       "name\n");
}

TEST(ConfigChecker, BrokenFilesAreRefusedWithLineAndColumn) {
  TempDir dir;
  const std::string file = dir.writeConfig(
      "bad.xml", Document("<device type=\"BTP\" index=\"1\">\n  <settings sharabel=\"true\"/>\n</device>\n"));
  std::ostringstream out;
  EXPECT_NE(TVK::ConfigChecker::Run(file.c_str(), out), 0);
  // The search text ends at "col=", leaving the column open; the test of single faults below
  // checks exact columns.
  EXPECT_NE(out.str().find("error: Configuration file (Ln=5,col="), std::string::npos) << out.str();
  // The load's closing line sums up what is shown already; the verdict says it.
  EXPECT_EQ(out.str().find("Failed to load configuration file"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find(file + ": refused (1 error(s), 1 warning(s))\n"), std::string::npos) << out.str();

  std::ostringstream missing;
  EXPECT_NE(TVK::ConfigChecker::Run("/nonexistent.xml", missing), 0);
  EXPECT_NE(missing.str().find("error: Configuration file /nonexistent.xml does not exit!"), std::string::npos);

  // A directory is no file either (and the XML parser is never handed one).
  std::ostringstream directory;
  EXPECT_NE(TVK::ConfigChecker::Run(dir.path().c_str(), directory), 0);
  EXPECT_NE(directory.str().find("error: Configuration file " + dir.path() + " does not exit!"), std::string::npos)
      << directory.str();
}

TEST(ConfigChecker, WithoutAFileChecksWhatTheServiceWouldLoad) {
  TempDir dir;
  const std::string file = dir.writeConfig("svc.xml", Document("<device type=\"BTP\" index=\"1\"/>\n"));
  std::string old;
  // The old value is kept by hand and put back at the end, since a leftover setting would change
  // what later tests in this process load. The checks in between are EXPECTs, which do not leave
  // the function, so the restoring code is still reached when one fails.
  const bool wasSet = platform::GetEnv("TARVIK_CONF_FILE", &old);
  platform::SetEnv("TARVIK_CONF_FILE", file.c_str());
  std::ostringstream out;
  // With no file name, Run takes the path from TARVIK_CONF_FILE. The search text below joins the
  // last device line to the verdict, which shows that the path found there is also the one
  // reported.
  EXPECT_EQ(TVK::ConfigChecker::Run(nullptr, out), 0);
  EXPECT_NE(out.str().find("  BTP1\t-\tno port\n" + file + ": accepted"), std::string::npos) << out.str();
  if (wasSet)
    platform::SetEnv("TARVIK_CONF_FILE", old.c_str());
  else
    platform::UnsetEnv("TARVIK_CONF_FILE");
}

TEST(ConfigChecker, WarnsOfABlockSizeThatLeavesNoRoomForData) {
  TempDir dir;
  // The two devices sit on either side of the limit. With STX, ETX and an LRC checksum enabled, a
  // block size of 4 draws the warning and 5 does not.
  const std::string file = dir.writeConfig(
      "c.xml", Document("<device type=\"BTP\" index=\"1\"><serial-port name=\"COM1\" baudrate=\"9600\"/>"
                        "<protocol max-block-size=\"4\"><stx enable=\"true\" value=\"02\"/>"
                        "<etx enable=\"true\" value=\"03\"/><checksum enable=\"true\" type=\"LRC\"/>"
                        "</protocol></device>\n"
                        "<device type=\"BTP\" index=\"2\"><serial-port name=\"COM2\" baudrate=\"9600\"/>"
                        "<protocol max-block-size=\"5\"><stx enable=\"true\" value=\"02\"/>"
                        "<etx enable=\"true\" value=\"03\"/><checksum enable=\"true\" type=\"LRC\"/>"
                        "</protocol></device>\n"));
  std::ostringstream out;
  // The warning alone does not refuse the file.
  EXPECT_EQ(TVK::ConfigChecker::Run(file.c_str(), out), 0) << out.str();
  EXPECT_NE(out.str().find("warning: [BTP1] max-block-size 4 leaves no room for data"), std::string::npos)
      << out.str();
  // The brackets matter: BTP2 without them appears in the device summary anyway, while "[BTP2]"
  // would come from a block size warning.
  EXPECT_EQ(out.str().find("[BTP2]"), std::string::npos) << out.str();
}

// One fault, one report: the XML library's echoes of a misspelt name (each of
// its attributes, the end of the enclosing element) and the protocol
// elements a port-less device ignores are not reported again, and a name
// one slip away from a known one is suggested.
TEST(ConfigChecker, EachFaultIsReportedOnceWithTheNearestKnownName) {
  // Both pieces are correct as they stand. Each row damages the port in one place, so that every
  // further line in the output is a consequence of that single fault.
  const char* const kPort = "<serial-port name=\"COM1\" baudrate=\"9600\" data-bits=\"8\" parity=\"N\" "
                            "stop-bits=\"1\" reconnect=\"true\"/>";
  const char* const kProtocol = "<protocol max-num-retries=\"3\"><stx enable=\"true\" value=\"02\"/>"
                                "<etx enable=\"true\" value=\"03\"/><ack enable=\"true\" value=\"06\"/>"
                                "<nak enable=\"true\" value=\"15\"/></protocol>";
  struct Row {
    std::string what;
    std::string device;
    std::vector<std::string> lines;  // every diagnostic, in order
    std::string verdict;
  };
  const std::string port(kPort), protocol(kProtocol);
  // Works on a copy and changes the first match only. `from` must occur in the text: otherwise
  // find() gives npos and std::string::replace throws std::out_of_range.
  auto replace = [](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };
  const Row rows[] = {
      {"element typo", replace(port, "serial-port", "serail-port") + protocol,
       {"error: Configuration file (Ln=5,col=99): no declaration found for element 'serail-port'; did you mean "
        "'serial-port'?",
        "warning: Ignoring protocol options for device BTP1", "warning: BTP1 does not have a corresponding port."},
       "refused (1 error(s), 2 warning(s))"},
      {"attribute typo", replace(port, "baudrate", "baudrat") + protocol,
       {"error: Configuration file (Ln=5,col=98): attribute 'baudrat' is not declared for element 'serial-port'; "
        "did you mean 'baudrate'?"},
       "refused (1 error(s), 0 warning(s))"},
      {"attribute in other case", replace(port, "reconnect", "Reconnect") + protocol,
       {"error: Configuration file (Ln=5,col=99): attribute 'Reconnect' is not declared for element 'serial-port'; "
        "did you mean 'reconnect'?"},
       "refused (1 error(s), 0 warning(s))"},
      {"no near name", replace(port, "reconnect", "colour") + protocol,
       {"error: Configuration file (Ln=5,col=96): attribute 'colour' is not declared for element 'serial-port'"},
       "refused (1 error(s), 0 warning(s))"},
      {"bad port name", replace(port, "COM1", "COM0") + protocol,
       {"error: Bad serial port name COM0", "warning: Ignoring protocol options for device BTP1",
        "warning: BTP1 does not have a corresponding port."},
       "refused (1 error(s), 2 warning(s)); the service would start, without what the errors name"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    const std::string file = dir.writeConfig("c.xml", Document("<device type=\"BTP\" index=\"1\">\n" + row.device +
                                                               "</device>\n"));
    // Points the lookup of serial ports at the temporary directory, which has no COM1, so a real
    // port on the test machine cannot affect the result.
    conftest::ScopedEnv serial("TARVIK_SERIAL_DIR", dir.path().c_str());
    std::ostringstream out, diagnostics;
    // The diagnostics go to a stream of their own, so they can be compared exactly while `out` is
    // searched for the verdict.
    EXPECT_EQ(TVK::ConfigChecker::Run(file.c_str(), out, diagnostics), 1);
    std::string expected;
    for (const std::string& line : row.lines) expected += line + "\n";
    // A port that loads also gets its missing device node reported: not this test's business.
    std::string shown = diagnostics.str();
    const size_t node = shown.find("warning: BTP1: serial port COM1 is the device node");
    // Removes the one line from its start up to and including its newline, hence the + 1; the
    // lines around it stay as they were.
    if (node != std::string::npos) shown.erase(node, shown.find('\n', node) + 1 - node);
    EXPECT_EQ(shown, expected);
    // The first ')' is the one in "error(s)", so the text searched for is "refused (1 error(s)".
    // The warning count comes after it and can be one higher than the row says when the missing
    // device node was reported too.
    EXPECT_NE(out.str().find(file + ": " + row.verdict.substr(0, row.verdict.find(')') + 1)), std::string::npos)
        << out.str();
  }
}

TEST(ConfigChecker, NearestNameIsOneSlipAway) {
  const std::set<std::string> names = {"baudrate", "data-bits", "parity", "serial-port", "stx", "etx", "settings"};
  // The slips covered are a missing character, two neighbours swapped, a different case and one
  // wrong letter. "serial_prot" still finds its name although the separator differs as well. "stz"
  // and "ztx" are each one letter from a single candidate and two from the other. An empty result
  // means no suggestion: "baud" is four letters short, and "parity" is already a known name.
  const struct {
    const char* word;
    const char* nearest;
  } rows[] = {
      {"baudrat", "baudrate"},   {"buadrate", "baudrate"}, {"Parity", "parity"},     {"serialport", "serial-port"},
      {"serial_prot", "serial-port"}, {"setings", "settings"}, {"stz", "stx"},       {"ztx", "etx"},
      {"colour", ""},             {"xyz", ""},              {"baud", ""},            {"parity", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(TVK::XmlFaults::Nearest(row.word, names), row.nearest) << row.word;
}

TEST(ConfigChecker, StrictRefusesWarningsToo) {
  TempDir dir;
  // The keyboard without a port is the one source of a warning. The same file is then checked
  // twice, so the strict argument alone accounts for the different results.
  const std::string file =
      dir.writeConfig("c.xml", Document("<device type=\"DCP\" index=\"1\"><parallel-port name=\"LPT1\"/></device>\n"
                                        "<device type=\"KBD\" index=\"1\"/>\n"));
  std::ostringstream lenient, lenientDiagnostics, strict, strictDiagnostics;
  // Without the fourth argument the check is lenient, and a file with warnings but no errors is
  // accepted.
  EXPECT_EQ(TVK::ConfigChecker::Run(file.c_str(), lenient, lenientDiagnostics), 0);
  EXPECT_NE(lenient.str().find(file + ": accepted (0 error(s), 1 warning(s))\n"), std::string::npos) << lenient.str();
  EXPECT_EQ(TVK::ConfigChecker::Run(file.c_str(), strict, strictDiagnostics, true), 1);
  // The error count stays 0 because strictness does not turn warnings into errors; the verdict
  // therefore has to name --strict as the reason for the refusal.
  EXPECT_NE(strict.str().find(file + ": refused (0 error(s), 1 warning(s)); --strict counts warnings as faults\n"),
            std::string::npos)
      << strict.str();
}
