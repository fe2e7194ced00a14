// The example configurations of the protocol and reader elements load cleanly
// and hold what they say.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ConfTestSupport.h"
#include "TVK/AT9000Port.h"
#include "TVK/Device.h"
#include "TVK/DeviceProtocol.h"
#include "TVK/TracientPort.h"

using conftest::LogCapture;
using conftest::SourceDir;
using conftest::TestConfiguration;
using TVK::AT9000Port;
using TVK::SerialProtocol;
using TVK::TracientPort;
// Loads three XML example configurations and checks that each is valid, logs no error or warning,
// and gives its devices the expected settings. A log capture is opened before the load, so the
// messages of the load itself can be compared. Each test then casts a protocol or port to its
// concrete class, reads its getters, and checks that the lines the record prints about itself were
// already logged during the load. The document reader test also merges three ports into one.
typedef std::vector<unsigned char> Bytes;

namespace {

// Loads one example by file name while it is constructed, so a LogCapture has to be declared
// before it to see the load. The device pointers are copied from the list that config gives out,
// and config is kept beside them for as long as they are used.
struct Example {
  explicit Example(const char* name) {
    valid = config.load((SourceDir() + "/conf/examples/" + name).c_str());
    for (TVK::Device* d : config.getDeviceList()) devices.push_back(d);
  }
  TestConfiguration config;
  bool valid = false;
  std::vector<TVK::Device*> devices;
};

// gtest evaluates the streamed message only when the check fails, so front() is reached only when
// there is a line to show. The first complaint then appears in the test output.
void ExpectNoComplaint(const LogCapture& log) {
  EXPECT_TRUE(log.texts(TVK::kLogError).empty()) << log.texts(TVK::kLogError).front();
  EXPECT_TRUE(log.texts(TVK::kLogWarning).empty()) << log.texts(TVK::kLogWarning).front();
}

// Every line the record prints of itself is in the load's log.
template <typename Record>
void ExpectPrintedWhole(const LogCapture& loadLog, const Record& record) {
  // Taken first: the load's capture also sees the lines printed below.
  const std::vector<std::string> loaded = loadLog.texts(TVK::kLogInfo);
  std::vector<std::string> own;
  {
    // The inner capture starts empty and so separates the lines of this one call from everything
    // logged by the load. They are copied to own because the capture ends with the block.
    LogCapture log;
    record.printSettings();
    own = log.texts(TVK::kLogInfo);
  }
  // Without this check, a record that prints nothing would pass, since the loop below would have
  // no lines to compare.
  ASSERT_FALSE(own.empty());
  for (const std::string& line : own) {
    // Lines must match in full, but their order and number of occurrences are not compared.
    EXPECT_NE(std::find(loaded.begin(), loaded.end(), line), loaded.end()) << line;
  }
}

TEST(Examples, SerialPrinterWithAFramedProtocol) {
  LogCapture log;
  Example e("serial-printer-framed-protocol.xml");
  ASSERT_TRUE(e.valid);
  ASSERT_EQ(e.devices.size(), 1u);
  ExpectNoComplaint(log);
  const SerialProtocol* p = dynamic_cast<const SerialProtocol*>(e.devices[0]->getProtocol());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->getSTX().getValue(), Bytes{0x02});
  // The extra parentheses keep the commas of the list from being read as separate macro arguments;
  // a one-byte list such as the STX above does not need them.
  EXPECT_EQ(p->getDLE().getEscapeList(), (Bytes{0x02, 0x03, 0x10}));
  EXPECT_EQ(p->getAckNak().getMaxRetries(), 3u);
  EXPECT_TRUE(p->getEMBH().isEnabled());
  EXPECT_EQ(p->getChecksum().getType(), SerialProtocol::Checksum::kChecksumLRC);
  EXPECT_TRUE(p->getDigitalFilter().getActivation());
  EXPECT_FALSE(p->getSOM().isEnabled());

  // The whole description reaches the log at info level when the device is added.
  for (const char* line : {"Serial Protocol:", "\t- STX=02", "\t- DLE=10 & Escape-list=02,03,10",
                           "\t- ACK=06 & NAK=15 & timeout=1000 & max-retries=3 & wait before ack =50ms",
                           "\t- SEQ=30 % 10 & synch receive= Yes", "\t- EMBH=Enabled synchronization = Disabled",
                           "\t- Outgoing-Block-Header=1B,42", "\t- Middle-Flag=4D", "\t- Max block size = 200",
                           "\t- Received timeout = 5000ms",
                           "\t- Checksum=LRC (LRC skips STX?=Yes/LRC skips DLE?=No/DRC skips STX?=No/DRC skips "
                           "DLE?=No/CRC16 skips DLE?=No)",
                           "\t- DigitalFilter=N/A & Detect only changes = Yes & Data length = 8 & Stability = 2 & "
                           "Prefix = 1B & Suffix = 0D"}) {
    // Neighbouring string literals in the list join into one, so the checksum and digital filter
    // entries are each compared as a single log line.
    EXPECT_TRUE(log.hasExact(TVK::kLogInfo, line)) << line;
  }
  ExpectPrintedWhole(log, *p);
}

TEST(Examples, RfidReader) {
  LogCapture log;
  Example e("rfid-reader.xml");
  ASSERT_TRUE(e.valid);
  ASSERT_EQ(e.devices.size(), 1u);
  ExpectNoComplaint(log);
  const TracientPort* p = dynamic_cast<const TracientPort*>(e.devices[0]->getPhysicalPort());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->getAirInterface(), TracientPort::AIR_INTERFACE_ISO15693);
  EXPECT_EQ(p->getOtpMemoryStartBlock(), 28u);
  EXPECT_EQ(p->getTransactionKey().size(), 8u);
  EXPECT_EQ(p->getReadMode(), "BURST");
  ExpectPrintedWhole(log, *p);
  EXPECT_TRUE(log.hasExact(TVK::kLogInfo, "\t\t - AutoRead Pause Delay: 1000ms"));
  EXPECT_TRUE(log.hasExact(TVK::kLogInfo, "\t- Protocol = not configured!"));
  EXPECT_FALSE(log.has(TVK::kLogInfo, "00,00,00"));
}

TEST(Examples, OneDocumentReaderForThreeDevices) {
  LogCapture log;
  Example e("document-reader-shared.xml");
  ASSERT_TRUE(e.valid);
  ASSERT_EQ(e.devices.size(), 3u);
  ExpectNoComplaint(log);
  std::vector<const AT9000Port*> ports;
  for (TVK::Device* d : e.devices) {
    // The cast gives null for any other kind of port, and the assertion that follows stops the
    // test before ports is used with a null entry.
    ports.push_back(dynamic_cast<const AT9000Port*>(d->getPhysicalPort()));
    ASSERT_NE(ports.back(), nullptr) << d->getName();
    EXPECT_EQ(ports.back()->getName(), "AT9000");
  }
  EXPECT_TRUE(e.devices[0]->hasSensitiveData());
  // The three devices share the port name but each has just one of the MSR, OCR and LSR flags set.
  // The order in the file matters here, because the merge below picks its sources by index.
  EXPECT_TRUE(ports[0]->getIsMSR() && !ports[0]->getIsOCR() && !ports[0]->getIsLSR());
  EXPECT_TRUE(ports[1]->getIsOCR() && !ports[1]->getIsMSR() && !ports[1]->getIsLSR());
  EXPECT_TRUE(ports[2]->getIsLSR() && !ports[2]->getIsMSR() && !ports[2]->getIsOCR());
  EXPECT_EQ(ports[0]->getSwipeHardwareDeviceType(), "MSDT_MAGTEK_MSR");
  EXPECT_TRUE(ports[1]->getUseCheckSumForCodeLine());
  EXPECT_TRUE(ports[2]->getCode128Settings().isEnabled());

  // Merged as the document reader driver does it.
  AT9000Port merged("AT9000", true);
  // The setters take non-const pointers, hence the casts. Each call takes its settings from the
  // one port with the matching flag, and the checks below need the results of all three calls
  // together in merged.
  merged.setLSRProperties(const_cast<AT9000Port*>(ports[2]));
  merged.setMSRProperties(const_cast<AT9000Port*>(ports[0]));
  merged.setOCRProperties(const_cast<AT9000Port*>(ports[1]));
  EXPECT_TRUE(merged.getActivateBarcodes() && merged.getEnableSwipe() && merged.getActivateCodeLine());
  EXPECT_EQ(merged.getSwipePrefixValue(), Bytes{0x02});
  EXPECT_EQ(merged.getPDF417Settings().getPrefixValue(), (Bytes{0x5D, 0x4C}));

  for (const AT9000Port* port : ports) ExpectPrintedWhole(log, *port);
  for (const char* line : {"\t Swipe hardware device type = MSDT_MAGTEK_MSR", "\t CodeLine checksums activated = Yes",
                           "\t Code128 Plugin Code128[Activated]= Prefix[empty] - Suffix[0D]"}) {
    EXPECT_TRUE(log.hasExact(TVK::kLogInfo, line)) << line;
  }
}

}  // namespace
