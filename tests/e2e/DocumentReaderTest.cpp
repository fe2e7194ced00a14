// The document reader through the real tarvikd: the service loads our SDK
// stand-in from bin/V3-3-1 as it would load the vendor's, and the test plays
// the reader's user through the stand-in's control tool, tarvik-docsim.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Client.h"
#include "DevsimProcess.h"
#include "QueryBuilder.h"
#include "ServerMessage.h"
#include "TarvikRun.h"
#include "TarvikdTest.h"
#include "platform/ChildProcess.h"

using namespace TVK;
using namespace tvke2e;

namespace {

// OCR1 the code line (with checksums), CRD1 the swipe (a type that is not
// sensitive by itself), BCR1 the barcodes; all on one reader.
std::string ReaderDevices() {
  return R"(
  <device type="OCR" index="1">
    <settings sharable="true"/>
    <AT9000-device name="AT9000" reconnect="true">
      <codeline enable="true" useCheckSum="true"/>
    </AT9000-device>
  </device>
  <device type="CRD" index="1">
    <settings sharable="true"/>
    <AT9000-device name="AT9000" reconnect="true">
      <swipe enable="true" prefix="02" suffix="03" trackSeparator1="1C" trackSeparator2="1D"/>
    </AT9000-device>
  </device>
  <device type="BCR" index="1">
    <settings sharable="true"/>
    <AT9000-device name="AT9000" reconnect="true">
      <barcodes-handling enable="true">
        <pdf417 enable="true" pluginName="PDF417" suffix="0D"/>
        <qr enable="true" pluginName="QR" suffix="0D"/>
      </barcodes-handling>
    </AT9000-device>
  </device>
)";
}

const char* const kCodeLine = "P<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<";
const char* const kTrack2 = ";4000123412341234=2912?";

class DocumentReader : public TarvikdTest {
 protected:
  DocumentReader() : _socketDir(platform::MakeTempPath("tvk-docsim-", true)), _socket(_socketDir + "/docsim.sock") {}
  ~DocumentReader() override { platform::RemoveTree(_socketDir); }

  std::string devices() const override { return ReaderDevices(); }
  platform::EnvironmentList environment() const override {
    // ThreadSanitizer's own pause before a process ends (1 s by default) is
    // not the service's stop, which TearDown times.
    const char* tsan = std::getenv("TSAN_OPTIONS");
    const std::string options = std::string(tsan != nullptr && *tsan != '\0' ? std::string(tsan) + ":" : "") +
                                "atexit_sleep_ms=0";
    return {{"TARVIK_DOCSIM_SOCKET", _socket}, {"TSAN_OPTIONS", options}};
  }

  void SetUp() override {
    TarvikdTest::SetUp();
    if (HasFatalFailure()) return;
    // The last plug-in's line: the reader is set up and online (a device
    // that registers after that hears no status change, it asks at open).
    ASSERT_TRUE(server.waitForLog("Plugin UpcEan ", 20000)) << server.log();
  }

  // SIGTERM ends the service within 2 s, whatever the SDK's habits.
  void TearDown() override {
    if (!_started) return;
    const auto start = std::chrono::steady_clock::now();
    const int code = server.stop();
    const long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    _started = false;
    std::printf("tarvikd ended %ld ms after SIGTERM\n", ms);
    EXPECT_EQ(0, code) << "tarvikd output:\n" << server.output();
    EXPECT_LE(ms, 2000) << "tarvikd took " << ms << " ms from SIGTERM to its end";
  }

  // One control command through the person's tool; its answer line.
  std::string docsim(const std::vector<std::string>& words) {
    std::vector<std::string> args = {"--socket", _socket};
    args.insert(args.end(), words.begin(), words.end());
    int code = -1;
    std::string out, err;
    EXPECT_TRUE(platform::RunProgram(TVK_DOCSIM_PATH, args, {}, "", 20000, &code, &out, &err)) << err;
    EXPECT_EQ(0, code) << out << err;
    return out;
  }

  std::unique_ptr<Client> open(const std::string& type, unsigned short index) {
    std::unique_ptr<Client> c = server.connect();
    if (!c) return c;
    ServerMessage m;
    if (c->request(*QueryBuilder::Open(type, index), &m) != Client::kOk || m.kind != ServerMessage::kReply ||
        m.reply->getErrorCode() != 0) {
      ADD_FAILURE() << "open of " << type << index << " failed: " << m.describe();
      return nullptr;
    }
    return c;
  }

  // The next input data event's bytes (status events are skipped).
  static std::string nextInput(Client& c, unsigned long timeoutMs = 15000) {
    for (;;) {
      ServerMessage m;
      Client::Result_t r = c.receive(&m, timeoutMs);
      if (r != Client::kOk) {
        ADD_FAILURE() << "no input event: " << Client::ResultText(r);
        return "";
      }
      if (m.kind == ServerMessage::kEvent && m.code() == kE_DeviceDataInput) {
        const SmartBuffer& b = static_cast<const DeviceDataInputEvent&>(*m.event).getData();
        return std::string(b.getData(), b.getLength());
      }
    }
  }

  // The value of `key=` in the stand-in's status line.
  std::string simStatus(const std::string& key) {
    const std::string status = docsim({"status"});
    size_t at = status.find(" " + key + "=");
    if (at == std::string::npos) return "";
    at += key.size() + 2;
    return status.substr(at, status.find_first_of(" \n", at) - at);
  }

  // The next physical status event's text.
  static std::string nextStatus(Client& c, unsigned long timeoutMs = 20000) {
    for (;;) {
      ServerMessage m;
      if (c.receive(&m, timeoutMs) != Client::kOk) {
        ADD_FAILURE() << "no status event";
        return "";
      }
      if (m.kind == ServerMessage::kEvent && m.code() == kE_PhysicalStatusChange)
        return static_cast<const PhysicalStatusChangeEvent&>(*m.event).getStatusText();
    }
  }

  std::string _socketDir;
  std::string _socket;
};

}  // namespace

TEST_F(DocumentReader, DocumentItemsReachTheirDevicesInOrderOnceTheDocumentIsRemoved) {
  std::unique_ptr<Client> ocr = open("OCR", 1);
  std::unique_ptr<Client> bcr = open("BCR", 1);
  ASSERT_TRUE(ocr && bcr);

  docsim({"place", "barcode=qr:QR-DATA", "barcode=pdf417:M1ERIKSSON/ANNA", std::string("codeline=") + kCodeLine,
          "checksum=7"});
  docsim({"drain"});
  EXPECT_EQ(0u, server.countInLog("Received input data")) << "nothing is announced before the document is removed";

  docsim({"remove"});
  std::vector<std::string> barcodes = {nextInput(*bcr), nextInput(*bcr)};
  // Records an SDK sends after the removal are handed on as they come; the
  // slots' order (PDF417 before QR) holds for what came before it.
  if (simStatus("habits").find("late-data") != std::string::npos) std::sort(barcodes.begin(), barcodes.end());
  EXPECT_EQ(std::vector<std::string>({"M1ERIKSSON/ANNA\r", "QR-DATA\r"}), barcodes);
  EXPECT_EQ(kCodeLine, nextInput(*ocr));
}

TEST_F(DocumentReader, SwipeReachesTheClientAndTheLogShowsOnlyQuestionMarks) {
  std::unique_ptr<Client> crd = open("CRD", 1);
  ASSERT_TRUE(crd);
  docsim({"swipe", "track1=%B4000123412341234^ERIKSSON/ANNA^2912?", std::string("track2=") + kTrack2});
  EXPECT_EQ(std::string("\x02%B4000123412341234^ERIKSSON/ANNA^2912?\x1C") + kTrack2 + "\x1D\x03", nextInput(*crd));
  ASSERT_TRUE(server.waitForLog("Swipe data: T1: ?"));
  server.stop();
  EXPECT_EQ(std::string::npos, server.log().find("4000123412341234")) << "card data in the log";
  EXPECT_EQ(std::string::npos, server.log().find("ERIKSSON/ANNA"));
  EXPECT_NE(std::string::npos, server.log().find(std::string(std::string(kTrack2).size(), '?')));
}

TEST_F(DocumentReader, LostReaderGoesSwitchedOffAndIsRecovered) {
  std::unique_ptr<Client> ocr = open("OCR", 1);
  ASSERT_TRUE(ocr);
  docsim({"lost"});
  EXPECT_EQ("SWITCHED-OFF", nextStatus(*ocr));
  ASSERT_TRUE(server.waitForLog("Calling _f_MMMReader_Reset"));
  docsim({"back"});
  EXPECT_EQ("ONLINE", nextStatus(*ocr));
  // And it reads again.
  docsim({"place", "codeline=AFTER", "checksum=3", "remove"});
  EXPECT_EQ("AFTER", nextInput(*ocr));
}

TEST_F(DocumentReader, ServiceStopsPromptlyWhileTheSdkIsMidCallback) {
  docsim({"burst", "500"});
  ASSERT_TRUE(server.waitForLog("Following event is not supported: 42", 10000, 3));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(0, server.stop(20000)) << "tarvikd hung in its shutdown\n" << server.output();
  const long ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  RecordProperty("stop_ms", static_cast<int>(ms));
  std::printf("tarvikd stopped %ld ms after SIGTERM, mid-callback\n", ms);
  EXPECT_TRUE(server.log().find("Following event is not supported: 2") != std::string::npos)
      << "the SDK's last event arrives during its shutdown; log in " << server.logPath();
}

TEST_F(DocumentReader, PassportCodeLineWithTheCommandLineClient) {
  // As the README shows: a session that waits for input, and the reader's user.
  CliRun run;
  std::thread client([&] {
    run = RunTarvik({"--port", std::to_string(server.port()), "session", "OCR1", "wait", "3000"}, "");
  });
  ASSERT_TRUE(server.waitForLog("[OCR1] New OPEN request from"));
  docsim({"place", std::string("codeline=") + kCodeLine, "checksum=7", "remove"});
  client.join();
  EXPECT_EQ(0, run.status) << run.out << run.err;
  EXPECT_NE(std::string::npos, run.out.find(std::string("data=") + kCodeLine)) << run.out;
}

namespace {

// The reader's devices as the shipped configuration has them (OCR1, MSR1,
// BCR1): the README's example runs on exactly these.
class ShippedDocumentReader : public DocumentReader {
 protected:
  std::string devices() const override {
    const std::string shipped = ReadFile(TVK_SHIPPED_CONF);
    const size_t begin = shipped.find("<device type=\"OCR\"");
    const size_t end = shipped.rfind("</device>");
    if (begin == std::string::npos || end == std::string::npos || end < begin) return std::string();
    return shipped.substr(begin, end + 9 - begin);
  }
};

}  // namespace

TEST_F(ShippedDocumentReader, TheReadmeSwipeOnMsr1WithTheCommandLineClient) {
  CliRun run;
  std::thread client([&] {
    run = RunTarvik({"--port", std::to_string(server.port()), "session", "MSR1", "wait", "3000"}, "");
  });
  ASSERT_TRUE(server.waitForLog("[MSR1] New OPEN request from"));
  docsim({"swipe", "track1=%B4000123412341234^ERIKSSON/ANNA^2912?", "track2=;4000123412341234=2912?"});
  client.join();
  EXPECT_EQ(0, run.status) << run.out << run.err;
  EXPECT_NE(std::string::npos,
            run.out.find("event 22 E_DeviceDataInput: length=65 type= encoding= data=\\x{02}%B4000123412341234^"
                         "ERIKSSON/ANNA^2912?\\x{1C};4000123412341234=2912?\\x{1C}\\x{03}"))
      << run.out;
  server.stop();
  EXPECT_EQ(std::string::npos, server.log().find("4000123412341234")) << "card data in the log";
}

// ---- The SDK's habits, through the service ----------------------------------------

// A reset that restarts the SDK's threads while its thread is inside a
// callback: the service goes on answering, the reader comes back, and the
// service stops at once.
TEST_F(DocumentReader, AResetThatRestartsTheSdkThreadsDuringCallbacksLeavesTheServiceAnswering) {
  docsim({"habit", "restart-threads", "on"});
  docsim({"error", "17", "Paper jam"});
  docsim({"burst", "1000"});
  ASSERT_TRUE(server.waitForLog("Calling _f_MMMReader_Reset", 15000));
  std::unique_ptr<Client> ocr = open("OCR", 1);
  ASSERT_TRUE(ocr) << "no answer to an open while the reader resets";
  ASSERT_TRUE(server.waitForLog("SDK settings have been updated successfully", 20000, 2)) << server.log();
  docsim({"place", std::string("codeline=") + kCodeLine, "checksum=7", "remove"});
  EXPECT_EQ(kCodeLine, nextInput(*ocr));
}

// SIGTERM while the reader's reset hangs inside the SDK: the service ends
// within 2 s all the same (TearDown), leaving the SDK to its thread.
TEST_F(DocumentReader, TheServiceStopsWhileAnSdkResetHangs) {
  docsim({"hang", "MMMReader_Reset"});
  docsim({"error", "17", "Paper jam"});
  ASSERT_TRUE(server.waitForLog("Calling _f_MMMReader_Reset", 15000));
  ASSERT_EQ("MMMReader_Reset", simStatus("busy"));
}

// Code lines come with their own document, whichever order the SDK gives
// the checksum and the removal in.
TEST_F(DocumentReader, EachPassportGivesItsOwnCodeLineWhenTheChecksumComesAfterTheRemoval) {
  docsim({"habit", "late-checksum", "on"});
  std::unique_ptr<Client> ocr = open("OCR", 1);
  ASSERT_TRUE(ocr);
  for (const char* name : {"P<UTOERIKSSON<<ANNA<<<<<<<<", "P<UTOLINDQVIST<<OLOF<<<<<<<"}) {
    docsim({"place", std::string("codeline=") + name, "checksum=7", "remove"});
    EXPECT_EQ(name, nextInput(*ocr, 5000));
  }
}

TEST_F(DocumentReader, AShortSwipeRecordSaysWhichTracksItLeftOut) {
  std::unique_ptr<Client> crd = open("CRD", 1);
  ASSERT_TRUE(crd);
  docsim({"swipe", "track1=%B4000123412341234^ERIKSSON/ANNA^2912?", std::string("track2=") + kTrack2, "length=1030"});
  EXPECT_EQ("\x02%B4000123412341234^ERIKSSON/ANNA^2912?\x1C\x1D\x03", nextInput(*crd));
  EXPECT_TRUE(server.waitForLog(
      "Swipe record of 1030 bytes, not 3072: track 2 is cut after 6 bytes, left out; track 3 is not in it"));
}

namespace {

// The passenger's data that must not reach the log, and how long each is.
const char* const kPassCode = "M1ERIKSSON/ANNA EABC123 FRAJFKLH 0400";
const char* const kOtherCodeLine = "P<UTOLINDQVIST<<OLOF<<<<<<<<<<<<<<<<<<<<<<";

// The log as a client fetches it, with `tarvik log`.
std::string FetchedLog(unsigned short port) {
  const CliRun run = RunTarvik({"--port", std::to_string(port), "log"}, "");
  EXPECT_EQ(0, run.status) << run.err;
  return run.out;
}

}  // namespace

// Code lines and barcodes are personal data: one '?' per byte in every line
// of the log, the one a client fetches included; the clients get them whole.
TEST_F(DocumentReader, CodeLinesAndBarcodesStayOutOfTheLog) {
  std::unique_ptr<Client> ocr = open("OCR", 1);
  std::unique_ptr<Client> bcr = open("BCR", 1);
  ASSERT_TRUE(ocr && bcr);
  // An invalid checksum, a second code line for one document, a repeated barcode.
  docsim({"place", std::string("codeline=") + kOtherCodeLine, "checksum=0", "remove"});
  docsim({"place", std::string("barcode=pdf417:") + kPassCode, std::string("barcode=pdf417:") + kPassCode,
          std::string("codeline=") + kCodeLine, "checksum=7", "remove"});
  EXPECT_EQ(std::string(kPassCode) + "\r", nextInput(*bcr));
  EXPECT_EQ(kCodeLine, nextInput(*ocr));
  // A second code line while the first waits for its checksum.
  docsim({"place", std::string("codeline=") + kOtherCodeLine, "remove"});
  docsim({"data", "1", "5000" /* "P" */});
  docsim({"data", "2", "07000000"});
  EXPECT_EQ(kOtherCodeLine, nextInput(*ocr));
  ASSERT_TRUE(server.waitForLog("[OCR1] Received input data: length=" + std::to_string(std::string(kCodeLine).size()) +
                                ", data=" + std::string(std::string(kCodeLine).size(), '?')));
  ASSERT_TRUE(server.waitForLog("[BCR1] Received input data: length=" + std::to_string(std::string(kPassCode).size() + 1) +
                                ", data=" + std::string(std::string(kPassCode).size() + 1, '?')));
  EXPECT_TRUE(server.waitForLog("Checksum is invalid, discarding following data: " +
                                std::string(std::string(kOtherCodeLine).size(), '?')));
  EXPECT_TRUE(server.waitForLog("CodeLine data have already been read, discarding following data: ?"));
  const std::string fetched = FetchedLog(server.port());
  for (const std::string& log : {server.log(), fetched}) {
    EXPECT_EQ(std::string::npos, log.find("ERIKSSON")) << "a passenger's name in the log";
    EXPECT_EQ(std::string::npos, log.find("LINDQVIST"));
    EXPECT_EQ(std::string::npos, log.find("EABC123"));
  }
  EXPECT_NE(std::string::npos, fetched.find("[BCR1] Received input data: length=38, data=?")) << fetched;
}

namespace {

// OCR1 shows its code lines in clear for a diagnosis; BCR1 does not.
class DocumentReaderInClear : public DocumentReader {
 protected:
  std::string devices() const override {
    std::string xml = ReaderDevices();
    const std::string ocrPort = "<AT9000-device name=\"AT9000\" reconnect=\"true\">\n      <codeline";
    const size_t at = xml.find(ocrPort);
    if (at != std::string::npos)
      xml.replace(at, ocrPort.size(),
                  "<AT9000-device name=\"AT9000\" reconnect=\"true\" logDataInClear=\"true\">\n      <codeline");
    return xml;
  }
};

}  // namespace

TEST_F(DocumentReaderInClear, ADeviceSetToLogInClearShowsItsOwnDataAndTheCheckWarns) {
  std::unique_ptr<Client> ocr = open("OCR", 1);
  std::unique_ptr<Client> bcr = open("BCR", 1);
  ASSERT_TRUE(ocr && bcr);
  docsim({"place", std::string("barcode=pdf417:") + kPassCode, std::string("codeline=") + kCodeLine, "checksum=7",
          "remove"});
  EXPECT_EQ(std::string(kPassCode) + "\r", nextInput(*bcr));
  EXPECT_EQ(kCodeLine, nextInput(*ocr));
  EXPECT_TRUE(server.waitForLog(std::string("[OCR1] Received input data: length=44, data=") + kCodeLine));
  EXPECT_TRUE(server.waitForLog("[OCR1] logDataInClear is set: code lines and barcodes of this device appear in "
                                "clear in the log"));
  EXPECT_EQ(std::string::npos, server.log().find("EABC123")) << "BCR1's barcodes stay out of the log";

  int code = -1;
  std::string out, err;
  ASSERT_TRUE(platform::RunProgram(TarvikdPath(), {"--check-config", server.configPath()}, {}, "", 20000, &code, &out,
                                   &err));
  EXPECT_NE(std::string::npos,
            (out + err).find("warning: OCR1: logDataInClear is on: its code lines and barcodes appear in clear in the "
                             "log (which clients can fetch); switch it off once the diagnosis is done"))
      << out << err;
  EXPECT_EQ(std::string::npos, (out + err).find("BCR1: logDataInClear")) << out << err;
}

namespace {

// The reader beside a serial barcode reader, BGR1, played by tarvik-devsim.
const char* const kSerialScanner = R"(
  <device type="BGR" index="1">
    <settings sharable="true" bidirectional="false"/>
    <serial-port name="COM1" baudrate="38400" data-bits="8" parity="N" stop-bits="1" reconnect="true"/>
    <protocol><stx enable="true" value="02"/><etx enable="true" value="03"/><ack enable="true" value="06"/><nak enable="true" value="15"/></protocol>
  </device>
)";

class DocumentReaderBesideAScanner : public DocumentReader {
 protected:
  std::string devices() const override { return ReaderDevices() + kSerialScanner; }
  platform::EnvironmentList environment() const override {
    platform::EnvironmentList env = DocumentReader::environment();
    env.push_back({"TARVIK_SERIAL_DIR", sim.serialDir()});
    return env;
  }
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(sim.start(kSerialScanner, {"BGR1"}, &error)) << error;
    DocumentReader::SetUp();
  }
  // Microseconds from the scan to its event on `client`.
  long scanUs(Client& client, const std::string& text) {
    const auto start = std::chrono::steady_clock::now();
    sim.mustDo("BGR1 scan " + text);
    const std::string got = nextInput(client, 10000);
    EXPECT_EQ(text, got);
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
  }

  DevsimProcess sim;
};

}  // namespace

// A slow SDK call costs its own reader only: a scan on another device is
// delivered while the document reader's reset is still under way.
TEST_F(DocumentReaderBesideAScanner, AScanOnAnotherDeviceIsNotDelayedByASlowSdkCall) {
  std::unique_ptr<Client> bgr = open("BGR", 1);
  std::unique_ptr<Client> ocr = open("OCR", 1);
  ASSERT_TRUE(bgr && ocr);
  const long quiet = scanUs(*bgr, "M1QUIET");
  docsim({"slow", "6000", "MMMReader_Reset"});
  docsim({"error", "17", "Paper jam"});
  ASSERT_TRUE(server.waitForLog("Calling _f_MMMReader_Reset", 15000));
  ASSERT_NE(std::string::npos, simStatus("busy").find("MMMReader_Reset"));
  const long during = scanUs(*bgr, "M1DURING");
  EXPECT_NE(std::string::npos, simStatus("busy").find("MMMReader_Reset"))
      << "the scan waited for the reset to end (" << during / 1000 << " ms)";
  EXPECT_LT(during, 2000000) << "the scan took " << during / 1000 << " ms";
  std::printf("scan to event: %.1f ms quiet, %.1f ms during a 6 s SDK reset\n", quiet / 1000.0, during / 1000.0);
  RecordProperty("scan_us_quiet", static_cast<int>(quiet));
  RecordProperty("scan_us_during_slow_reset", static_cast<int>(during));
  // And the reader comes back once the reset is over.
  docsim({"slow", "0"});
  std::string status;
  while (status != "ONLINE" && !HasFailure()) status = nextStatus(*ocr);
}
