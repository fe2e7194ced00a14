// The document reader through the real tarvikd: the service loads our SDK
// stand-in from bin/V3-3-1 as it would load the vendor's, and the test plays
// the reader's user through the stand-in's control tool, tarvik-docsim.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Client.h"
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
  platform::EnvironmentList environment() const override { return {{"TARVIK_DOCSIM_SOCKET", _socket}}; }

  void SetUp() override {
    TarvikdTest::SetUp();
    if (HasFatalFailure()) return;
    // The last plug-in's line: the reader is set up and online (a device
    // that registers after that hears no status change, it asks at open).
    ASSERT_TRUE(server.waitForLog("Plugin UpcEan ")) << server.log();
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
  ASSERT_TRUE(server.waitForLog("Received codeline Data: "));
  EXPECT_EQ(0u, server.countInLog("Received input data")) << "nothing is announced before the document is removed";

  docsim({"remove"});
  EXPECT_EQ("M1ERIKSSON/ANNA\r", nextInput(*bcr));
  EXPECT_EQ("QR-DATA\r", nextInput(*bcr));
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
