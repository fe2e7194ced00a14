// The configuration check: every shipped configuration passes, broken files
// fail with their line and column, and the device summary is printed.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "ConfTestSupport.h"
#include "TVK/ConfigChecker.h"

using conftest::Document;
using conftest::TempDir;

namespace {

std::vector<std::string> ShippedConfigurations() {
  std::vector<std::string> files = {conftest::SourceDir() + "/conf/tarvik_conf.xml"};
  for (const auto& entry : std::filesystem::directory_iterator(conftest::SourceDir() + "/conf/examples")) {
    if (entry.path().extension() == ".xml") files.push_back(entry.path().string());
  }
  return files;
}

}  // namespace

TEST(ConfigChecker, EveryShippedConfigurationIsAccepted) {
  std::vector<std::string> files = ShippedConfigurations();
  EXPECT_GE(files.size(), 7u);
  for (const std::string& file : files) {
    std::ostringstream out;
    EXPECT_EQ(TVK::ConfigChecker::Run(file.c_str(), out), 0) << file << "\n" << out.str();
    EXPECT_EQ(out.str().find("error: "), std::string::npos) << file << "\n" << out.str();
    EXPECT_NE(out.str().find(file + ": accepted (0 error(s)"), std::string::npos) << out.str();
  }
}

TEST(ConfigChecker, SummaryListsEveryDeviceWithItsPort) {
  TempDir dir;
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
  EXPECT_EQ(TVK::ConfigChecker::Run(file.c_str(), out), 0);
  EXPECT_EQ(out.str(),
            "warning: Port COM1: 115200 is not a standard baudrate value\n"
            "warning: KBD1 does not have a corresponding port.\n"
            "error: Bad device type Kbd\n"
            "warning: BTP1: serial port COM1 is the device node " + dir.path() + "/COM1, which does not exist; "
            "the device stays disconnected until it does\n"
            "warning: PRT1: spooler queue tarvik-prt1: the print server cannot be reached "
            "(server-error-service-unavailable: cannot connect to print server " + dir.path() + "/no-cups.sock: "
            "Host is down)\n"
            "Devices: 4\n"
            "  BTP1\tCOM1\tserial\n"
            "  PRT1\ttarvik-prt1\tspooler\n"
            "  DCP1\tLPT1\tparallel\n"
            "  KBD1\t-\tno port\n" +
                file + ": accepted (1 error(s), 4 warning(s))\n");
}

TEST(ConfigChecker, BrokenFilesAreRefusedWithLineAndColumn) {
  TempDir dir;
  const std::string file = dir.writeConfig(
      "bad.xml", Document("<device type=\"BTP\" index=\"1\">\n  <settings sharabel=\"true\"/>\n</device>\n"));
  std::ostringstream out;
  EXPECT_NE(TVK::ConfigChecker::Run(file.c_str(), out), 0);
  EXPECT_NE(out.str().find("error: Configuration file (Ln=5,col="), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("error: Failed to load configuration file because of one or many errors above."),
            std::string::npos);
  EXPECT_NE(out.str().find(file + ": refused"), std::string::npos) << out.str();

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
  const bool wasSet = platform::GetEnv("TARVIK_CONF_FILE", &old);
  platform::SetEnv("TARVIK_CONF_FILE", file.c_str());
  std::ostringstream out;
  EXPECT_EQ(TVK::ConfigChecker::Run(nullptr, out), 0);
  EXPECT_NE(out.str().find("  BTP1\t-\tno port\n" + file + ": accepted"), std::string::npos) << out.str();
  if (wasSet)
    platform::SetEnv("TARVIK_CONF_FILE", old.c_str());
  else
    platform::UnsetEnv("TARVIK_CONF_FILE");
}

TEST(ConfigChecker, WarnsOfABlockSizeThatLeavesNoRoomForData) {
  TempDir dir;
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
  EXPECT_EQ(TVK::ConfigChecker::Run(file.c_str(), out), 0) << out.str();
  EXPECT_NE(out.str().find("warning: [BTP1] max-block-size 4 leaves no room for data"), std::string::npos)
      << out.str();
  EXPECT_EQ(out.str().find("[BTP2]"), std::string::npos) << out.str();
}
