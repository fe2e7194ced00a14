// Serial printers and readers end to end: the real tarvikd opens COMn in a
// serial directory where tarvik-devsim plays the devices on pseudo-terminals
// with their configured link protocols, and clients use them over TCP.
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DevsimProcess.h"
#include "ModemLines.h"
#include "QueryBuilder.h"
#include "TarvikRun.h"
#include "TarvikdTest.h"
#include "platform/Platform.h"
#include "platform/PseudoTerminal.h"

using namespace TVK;
using namespace tvke2e;

namespace {

// STX/ETX with ACK and NAK: the frame every device here starts from.
const char* const kAckNak =
    "<stx enable=\"true\" value=\"02\"/><etx enable=\"true\" value=\"03\"/>"
    "<ack enable=\"true\" value=\"06\"/><nak enable=\"true\" value=\"15\"/>";

std::string Lrc() {
  return "<checksum enable=\"true\" type=\"LRC\" lrc-skip-stx=\"true\" lrc-skip-dle=\"false\" drc-skip-stx=\"false\" "
         "drc-skip-dle=\"false\" crc16-skip-dle=\"false\"/>";
}

std::string Document(size_t n, bool binary) {
  std::string d;
  for (size_t i = 0; i < n; ++i) {
    d += binary ? static_cast<char>((i * 7) & 0xFF) : static_cast<char>('A' + i % 26);
    if (!binary && i % 40 == 39) d += '\n';
  }
  return d;
}

class SerialDeviceTest : public TarvikdTest {
 protected:
  virtual std::vector<std::string> simulated() const = 0;

  virtual std::vector<std::string> simulatorArgs() const { return std::vector<std::string>(); }

  // Between the simulator's start and the service's: a test's own ports.
  virtual void beforeService() {}

  void SetUp() override {
    std::string error;
    ASSERT_TRUE(sim.start(devices(), simulated(), &error, simulatorArgs())) << error;
    beforeService();
    if (HasFatalFailure()) return;
    TarvikdTest::SetUp();
  }
  void TearDown() override {
    TarvikdTest::TearDown();
    if (HasFailure()) std::cerr << "--- simulator output\n" << sim.output() << "\n";
  }
  platform::EnvironmentList environment() const override {
    return platform::EnvironmentList{{"TARVIK_SERIAL_DIR", sim.serialDir()}};
  }

  std::unique_ptr<Client> open(const std::string& type, unsigned short index) {
    std::unique_ptr<Client> c = server.connect();
    if (!c) return c;
    ServerMessage m;
    if (c->request(*QueryBuilder::Open(type, index), &m) != Client::kOk || m.isFailure()) {
      ADD_FAILURE() << "open of " << type << index << " failed: " << m.describe() << " " << c->lastError();
      return nullptr;
    }
    return c;
  }

  // Writes and expects the service's acceptance.
  void write(Client& c, const std::string& data) {
    WriteRequest w;
    w.data = data;
    w.deliveryTimeoutMs = 20000;
    w.responseTimeoutMs = 20000;
    ServerMessage m;
    ASSERT_EQ(Client::kOk, c.request(*QueryBuilder::Write(w), &m, 30000)) << c.lastError();
    ASSERT_EQ(kR_WriteDevice, m.code()) << m.describe();
    EXPECT_EQ(0, m.reply->getErrorCode()) << m.describe();
  }

  // The next event with this code; others before it are skipped.
  ServerMessage event(Client& c, int code, unsigned long timeoutMs = 15000) {
    ServerMessage m;
    for (;;) {
      ServerMessage next;
      const Client::Result_t r = c.receive(&next, timeoutMs);
      if (r != Client::kOk) {
        ADD_FAILURE() << "no event " << code << ": " << Client::ResultText(r);
        return m;
      }
      if (next.kind == ServerMessage::kEvent && next.code() == code) return next;
    }
  }

  // `tarvik session DEV write FILE --wait-complete`, as a user runs it.
  CliRun writeAndWait(const std::string& device, const std::string& data) {
    const std::string file = server.dir() + "/document.bin";
    WriteFile(file, data);
    return RunTarvik({"--port", std::to_string(server.port()), "session", device, "write", file, "--response", "20000",
                      "--wait-complete"},
                     std::string());
  }

  static std::string DataOf(const ServerMessage& m) {
    if (m.kind != ServerMessage::kEvent || m.code() != kE_DeviceDataInput) return "<no data event>";
    const SmartBuffer& b = static_cast<const DeviceDataInputEvent&>(*m.event).getData();
    return std::string(b.getData(), b.getLength());
  }

  static int StatusOf(const ServerMessage& m) {
    if (m.kind != ServerMessage::kEvent || m.code() != kE_PhysicalStatusChange) return -100;
    return static_cast<const PhysicalStatusChangeEvent&>(*m.event).getStatus();
  }

  // Nothing arrives on the connection for a while.
  static ::testing::AssertionResult Quiet(Client& c, unsigned long ms = 700) {
    ServerMessage m;
    const Client::Result_t r = c.receive(&m, ms);
    if (r == Client::kTimedOut) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "unexpected " << m.describe();
  }

  DevsimProcess sim;
};

// ---- Printing -----------------------------------------------------------------

class SerialPrint : public SerialDeviceTest {
 protected:
  std::string devices() const override {
    const std::string settings = "sharable=\"false\" bidirectional=\"false\" max-print-duration=\"30000\"";
    // BTP1: sequence numbers, ETB between blocks, DLE stuffing, LRC.
    return SerialDeviceXml("BTP", 1, "COM1", settings,
                           "<protocol max-block-size=\"40\" max-num-retries=\"3\" ack-nak-timeout=\"500\">" +
                               std::string(kAckNak) +
                               "<etb enable=\"true\" value=\"17\"/>"
                               "<dle enable=\"true\" value=\"10\" escape-list=\"02,03,10\"/>"
                               "<seq-number enable=\"true\" offset=\"30\" modulo=\"10\" synch-receive=\"true\"/>" +
                               Lrc() + "</protocol>") +
           // BTP2: EMBH multi-block headers, block header and trailers, middle flag, CRC16.
           SerialDeviceXml("BTP", 2, "COM2", settings,
                           "<protocol max-block-size=\"48\" max-num-retries=\"3\" ack-nak-timeout=\"1000\">" +
                               std::string(kAckNak) +
                               "<embh enable=\"true\" synchronization=\"false\"/>"
                               "<middle-flag enable=\"true\" value=\"4D\"/>"
                               "<outgoing-block-header enable=\"true\" value=\"1B,42\"/>"
                               "<outgoing-middle-block-trailer enable=\"true\" value=\"1B,4D\"/>"
                               "<outgoing-end-block-trailer enable=\"true\" value=\"1B,45\"/>"
                               "<checksum enable=\"true\" type=\"CRC16\" lrc-skip-stx=\"false\" "
                               "lrc-skip-dle=\"false\" drc-skip-stx=\"false\" drc-skip-dle=\"false\" "
                               "crc16-skip-dle=\"false\"/></protocol>") +
           // BTP3: start and end of message, LRC and DRC, ETX between blocks (no ETB).
           SerialDeviceXml("BTP", 3, "COM3", settings,
                           "<protocol max-block-size=\"32\" max-num-retries=\"3\" ack-nak-timeout=\"1000\">" +
                               std::string(kAckNak) +
                               "<som enable=\"true\" value=\"01\"/><eom enable=\"true\" value=\"04\"/>"
                               "<etb enable=\"true\" value=\"17\"/>"
                               "<checksum enable=\"true\" type=\"XMODEM-CRC16\" lrc-skip-stx=\"false\" "
                               "lrc-skip-dle=\"false\" drc-skip-stx=\"false\" drc-skip-dle=\"false\" "
                               "crc16-skip-dle=\"false\"/></protocol>");
  }
  std::vector<std::string> simulated() const override { return {"BTP1", "BTP2", "BTP3"}; }
};

TEST_F(SerialPrint, MultiBlockPrintArrivesWholeOnEachProtocol) {
  struct Case {
    unsigned short index;
    std::string document;
  };
  const Case cases[] = {{1, Document(300, true)}, {2, Document(400, false)}, {3, Document(250, false)}};
  for (const Case& c : cases) {
    const std::string name = "BTP" + std::to_string(c.index);
    SCOPED_TRACE(name);
    std::unique_ptr<Client> client = open("BTP", c.index);
    ASSERT_TRUE(client);
    write(*client, c.document);
    const SimMessage m = sim.waitMessage(name);
    ASSERT_TRUE(m.ok) << m.reply;
    EXPECT_EQ(c.document, m.data);
    EXPECT_GT(m.blocks, 4u);
    std::map<std::string, std::string> st = sim.stats(name);
    EXPECT_EQ("0", st["blocks_bad"]);
    EXPECT_EQ("0", st["seq_errors"]);
    EXPECT_EQ("0", st["embh_errors"]);
    EXPECT_EQ("0", st["repeats"]);
    EXPECT_EQ(std::to_string(m.blocks), st["blocks_good"]);
  }
  EXPECT_TRUE(server.waitForLog("[BTP2] Command has been sent to physical device successfully."));
}

TEST_F(SerialPrint, NakAndLostAcknowledgementAreRepairedByRetransmission) {
  std::unique_ptr<Client> client = open("BTP", 1);
  ASSERT_TRUE(client);
  // Two NAKs for the first block: its third transmission goes through.
  sim.mustDo("BTP1 nak 2");
  const std::string first = Document(100, false);
  write(*client, first);
  SimMessage m = sim.waitMessage("BTP1");
  ASSERT_TRUE(m.ok) << m.reply;
  EXPECT_EQ(first, m.data);
  EXPECT_EQ("2", sim.stats("BTP1")["naks_sent"]);
  EXPECT_TRUE(server.waitForLog("[BTP1] <nak> received for attempt #2. Retrying"));

  // An ACK lost on the line: the block comes again after the time-out, is
  // acknowledged as a repeat and delivered once.
  sim.mustDo("BTP1 lose-ack 1");
  const std::string second = Document(30, false);
  write(*client, second);
  m = sim.waitMessage("BTP1");
  ASSERT_TRUE(m.ok) << m.reply;
  EXPECT_EQ(second, m.data);
  EXPECT_TRUE(server.waitForLog("[BTP1] <ack> timed out for attempt #1. Retrying"));
  EXPECT_TRUE(sim.waitStat("BTP1", "repeats", "1")) << sim.command("BTP1 stats");
  EXPECT_EQ("error timeout: no message", sim.command("BTP1 wait-message 300"));

  // The operator sees them in the status: two NAKs, three blocks sent again,
  // the port never reopened.
  const CliRun status = RunTarvik({"--socket", server.statusSocket(), "status", "--json"}, "");
  ASSERT_EQ(0, status.status) << status.err;
  const size_t at = status.out.find("{\"name\":\"BTP1\"");
  ASSERT_NE(std::string::npos, at) << status.out;
  const std::string btp1 = status.out.substr(at, status.out.find('}', at) - at);
  EXPECT_NE(std::string::npos, btp1.find("\"naks\":2,\"retries\":3,\"reconnects\":0")) << btp1;
}

TEST_F(SerialPrint, TheCommandLineWaitsUntilTheDeviceHasAcknowledgedEveryBlock) {
  const std::string doc = Document(200, false);
  const CliRun run = writeAndWait("BTP2", doc);
  EXPECT_EQ(0, run.status) << run.out << run.err;
  EXPECT_NE(std::string::npos, run.out.find("event 23")) << run.out;
  EXPECT_NE(std::string::npos, run.out.find("DONE")) << run.out;
  const SimMessage m = sim.waitMessage("BTP2");
  EXPECT_EQ(doc, m.data) << m.reply;
  // The device had acknowledged every block before the command line heard of the end.
  EXPECT_EQ("1", sim.stats("BTP2")["messages"]);
}

// ---- A paced line ----------------------------------------------------------------

// The simulator carries every byte at 115 200 baud in both directions (start,
// eight data bits and a stop bit each), as the printer's line would.
class SerialPacedPrint : public SerialDeviceTest {
 protected:
  std::string devices() const override {
    return SerialDeviceXml("BTP", 1, "COM1", "sharable=\"false\" bidirectional=\"false\" max-print-duration=\"60000\"",
                           "<protocol max-block-size=\"200\" max-num-retries=\"3\" ack-nak-timeout=\"1000\">" +
                               std::string(kAckNak) +
                               "<etb enable=\"true\" value=\"17\"/>"
                               "<dle enable=\"true\" value=\"10\" escape-list=\"02,03,06,10,15,17\"/>"
                               "<seq-number enable=\"true\" offset=\"30\" modulo=\"10\" synch-receive=\"true\"/>" +
                               Lrc() + "</protocol>",
                           115200);
  }
  std::vector<std::string> simulated() const override { return {"BTP1"}; }
  std::vector<std::string> simulatorArgs() const override { return {"--pace"}; }
};

TEST_F(SerialPacedPrint, APrintOfEveryByteValueAt115200BaudArrivesByteForByte) {
  std::unique_ptr<Client> client = open("BTP", 1);
  ASSERT_TRUE(client);
  // Every byte value, the framing and stuffed ones among them, in 16 KiB.
  std::string doc;
  for (size_t i = 0; i < 16384; ++i) doc += static_cast<char>(i < 256 ? i : (i * 131 + i / 256) & 0xFF);
  write(*client, doc);
  const SimMessage m = sim.waitMessage("BTP1", 60000);
  ASSERT_TRUE(m.ok) << m.reply.substr(0, 200);
  EXPECT_EQ(doc, m.data);
  EXPECT_GT(m.blocks, 80u);
  std::map<std::string, std::string> st = sim.stats("BTP1");
  EXPECT_EQ("0", st["blocks_bad"]);
  EXPECT_EQ("0", st["seq_errors"]);
  EXPECT_EQ("0", st["repeats"]);
  EXPECT_EQ(std::to_string(m.blocks), st["blocks_good"]);
}

// ---- Reading --------------------------------------------------------------------

class SerialScan : public SerialDeviceTest {
 protected:
  std::string devices() const override {
    return SerialDeviceXml("BGR", 1, "COM1", "sharable=\"true\" bidirectional=\"false\"",
                           "<protocol max-num-retries=\"3\" ack-nak-timeout=\"1000\">" + std::string(kAckNak) + Lrc() +
                               "<add-incoming-data-prefix enable=\"true\" value=\"5B,3C\"/>"
                               "<add-incoming-data-suffix enable=\"true\" value=\"3E,5D\"/></protocol>") +
           // MSR: a device type whose data is sensitive.
           SerialDeviceXml("MSR", 1, "COM2", "sharable=\"false\" bidirectional=\"false\"",
                           "<protocol>" + std::string(kAckNak) + Lrc() + "</protocol>");
  }
  std::vector<std::string> simulated() const override { return {"BGR1", "MSR1"}; }
};

TEST_F(SerialScan, AScanReachesTheLockHolderWithThePrefixAndSuffix) {
  std::unique_ptr<Client> holder = open("BGR", 1);
  std::unique_ptr<Client> other = open("BGR", 1);
  ASSERT_TRUE(holder && other);
  ServerMessage m;
  ASSERT_EQ(Client::kOk, holder->request(*QueryBuilder::Lock(10000, false), &m));
  ASSERT_EQ(0, m.reply->getErrorCode()) << m.describe();
  event(*holder, kE_LockStatusChange);

  sim.mustDo("BGR1 scan M1DOE/JOHN");
  EXPECT_EQ("[<M1DOE/JOHN>]", DataOf(event(*holder, kE_DeviceDataInput)));
  EXPECT_TRUE(Quiet(*other));
  // The reader's block was acknowledged; a corrupted one is refused and
  // comes through on its retransmission.
  sim.mustDo("BGR1 bad-checksum 1");
  sim.mustDo("BGR1 scan 0123456789");
  EXPECT_EQ("[<0123456789>]", DataOf(event(*holder, kE_DeviceDataInput)));
  sim.mustDo("BGR1 wait-idle 5000");
  std::map<std::string, std::string> st = sim.stats("BGR1");
  EXPECT_EQ("2", st["sent_messages"]);
  EXPECT_EQ("1", st["host_naks"]);
  EXPECT_EQ("0", st["failed_messages"]);
  EXPECT_TRUE(server.waitForLog("[BGR1] LRC mismatch: received "));
}

// What a broken or babbling reader sends (bytes outside any frame, a block
// cut off half way) reaches nobody, and the next good scan comes through.
TEST_F(SerialScan, GarbageAndACutBlockFromTheReaderAreDroppedAndTheNextScanComesThrough) {
  std::unique_ptr<Client> client = open("BGR", 1);
  ASSERT_TRUE(client);
  ServerMessage m;
  ASSERT_EQ(Client::kOk, client->request(*QueryBuilder::Lock(10000, false), &m));
  event(*client, kE_LockStatusChange);

  sim.mustDo("BGR1 raw --hex 00 FF 7F 41 42 43 0D 0A");
  sim.mustDo("BGR1 partial CUTSHORT");
  // Whether the cut block ends with the line's silence or runs into the next
  // block (then refused and sent again), the scan arrives whole, once.
  sim.mustDo("BGR1 scan AFTER");
  EXPECT_EQ("[<AFTER>]", DataOf(event(*client, kE_DeviceDataInput)));
  EXPECT_TRUE(Quiet(*client)) << "nothing else reached the client";
  sim.mustDo("BGR1 wait-idle 5000");
  EXPECT_EQ("0", sim.stats("BGR1")["failed_messages"]);
}

TEST_F(SerialScan, ASensitiveReadersDataNeverReachesTheLog) {
  std::unique_ptr<Client> client = open("MSR", 1);
  ASSERT_TRUE(client);
  const std::string secret = "%B4111111111111111^DOE/JOHN^2512?";
  sim.mustDo("MSR1 scan " + SimData(secret));
  EXPECT_EQ(secret, DataOf(event(*client, kE_DeviceDataInput)));
  // Masked where it is logged: one '?' per byte.
  EXPECT_TRUE(server.waitForLog("[MSR1] Received input data: length=" + std::to_string(secret.size())));
  EXPECT_TRUE(server.waitForLog(std::string(secret.size(), '?')));
  const std::string log = server.log();
  EXPECT_EQ(std::string::npos, log.find("4111111111111111"));
  EXPECT_EQ(std::string::npos, log.find("DOE/JOHN"));
}

// ---- Status, unplug and replug -------------------------------------------------

class SerialUnplug : public SerialDeviceTest {
 protected:
  std::string devices() const override {
    return SerialDeviceXml("BTP", 1, "COM1", "sharable=\"false\" bidirectional=\"false\"",
                           "<protocol max-num-retries=\"3\" ack-nak-timeout=\"1000\">" + std::string(kAckNak) + Lrc() +
                               "</protocol>");
  }
  std::vector<std::string> simulated() const override { return {"BTP1"}; }
};

TEST_F(SerialUnplug, UnplugIsSwitchedOffAndReplugReconnects) {
  std::unique_ptr<Client> client = open("BTP", 1);
  ASSERT_TRUE(client);
  write(*client, "before");
  EXPECT_EQ("before", sim.waitMessage("BTP1").data);
  // An operator's `tarvik watch` sees both changes too.
  TarvikWatch watch;
  std::string error;
  ASSERT_TRUE(watch.start(server.statusSocket(), server.dir() + "/watch.out", &error)) << error;
  ASSERT_TRUE(watch.saw("watching 1 device(s)")) << watch.output();

  sim.mustDo("BTP1 unplug");
  EXPECT_EQ(2, StatusOf(event(*client, kE_PhysicalStatusChange)));  // SWITCHED-OFF
  EXPECT_TRUE(watch.saw(" BTP1 status: SWITCHED-OFF, lock free, 1 session(s)")) << watch.output();
  sim.mustDo("BTP1 replug");
  // The port is tried again every 12 s.
  EXPECT_EQ(0, StatusOf(event(*client, kE_PhysicalStatusChange, 30000)));  // ONLINE
  EXPECT_TRUE(watch.saw(" BTP1 status: ONLINE, lock free, 1 session(s)")) << watch.output();
  watch.process().terminate();
  watch.process().wait(5000, nullptr);
  write(*client, "after");
  const SimMessage m = sim.waitMessage("BTP1");
  EXPECT_EQ("after", m.data) << m.reply;
  EXPECT_EQ("0", sim.stats("BTP1")["seq_errors"]);
}

// ---- Modem lines -------------------------------------------------------------------

// The service runs with the ioctl interposer, which gives the simulator's
// ptys DSR and CTS from state files that the simulator writes.
class SerialModemLines : public SerialDeviceTest {
 protected:
  SerialModemLines() : _linesDir(platform::MakeTempPath("tvk-lines-", true)) {}
  ~SerialModemLines() override { platform::RemoveTree(_linesDir); }
  std::string devices() const override {
    return SerialDeviceXml("BTP", 1, "COM1", "sharable=\"false\" bidirectional=\"false\"",
                           "<protocol max-num-retries=\"3\" ack-nak-timeout=\"1000\">" + std::string(kAckNak) + Lrc() +
                               "<seq-number enable=\"true\" offset=\"30\" modulo=\"10\" synch-receive=\"true\"/>"
                               "</protocol>");
  }
  std::vector<std::string> simulated() const override { return {"BTP1"}; }
  std::vector<std::string> simulatorArgs() const override { return {"--modem-lines", _linesDir}; }
  platform::EnvironmentList environment() const override {
    platform::EnvironmentList env = SerialDeviceTest::environment();
    env.push_back({"TVK_MODEMLINES_DIR", _linesDir});
    env.push_back({"LD_PRELOAD", modemlines::PreloadValue(TVK_MODEMLINES_PATH)});
    return env;
  }
  std::string _linesDir;
};

TEST_F(SerialModemLines, PowerAndReadinessFollowTheLines) {
  std::unique_ptr<Client> client = open("BTP", 1);
  ASSERT_TRUE(client);
  // Powered (CTS) but not ready (no DSR): OFFLINE, with the warning. (Before
  // any write: an OFFLINE within a write's deadline is held back.)
  sim.mustDo("BTP1 dsr off");
  EXPECT_EQ(1, StatusOf(event(*client, kE_PhysicalStatusChange)));
  EXPECT_TRUE(server.waitForLog("[COM1] Contradictive status: !DSR & CTS."));
  sim.mustDo("BTP1 dsr on");
  EXPECT_EQ(0, StatusOf(event(*client, kE_PhysicalStatusChange)));
  write(*client, "one");
  EXPECT_EQ("one", sim.waitMessage("BTP1").data);

  sim.mustDo("BTP1 power off");
  EXPECT_EQ(2, StatusOf(event(*client, kE_PhysicalStatusChange)));  // SWITCHED-OFF
  sim.mustDo("BTP1 power on");
  EXPECT_EQ(0, StatusOf(event(*client, kE_PhysicalStatusChange)));  // ONLINE
  // The numbering starts again after the power cycle, on both sides.
  write(*client, "two");
  const SimMessage m = sim.waitMessage("BTP1");
  EXPECT_EQ("two", m.data) << m.reply;
  EXPECT_EQ("0", sim.stats("BTP1")["seq_errors"]);
}

TEST_F(SerialModemLines, AWriteCutByAPowerOffEndsAbortedForTheCommandLine) {
  // The printer takes nothing in: the write waits for its first ACK when the
  // printer is switched off.
  sim.mustDo("BTP1 silence on");
  CliRun run;
  std::thread writer([&] { run = writeAndWait("BTP1", "NEVER PRINTED"); });
  EXPECT_TRUE(server.waitForLog("<ack> timed out for attempt #1"));
  sim.mustDo("BTP1 power off");
  writer.join();
  EXPECT_EQ(1, run.status) << run.out << run.err;
  EXPECT_NE(std::string::npos, run.out.find("event 23")) << run.out;
  EXPECT_NE(std::string::npos, run.out.find("ABORTED-POWER-OFF")) << run.out;
  EXPECT_EQ("0", sim.stats("BTP1")["messages"]);
}

// ---- Two devices on one port ---------------------------------------------------

class SerialSharedPort : public SerialDeviceTest {
 protected:
  std::string devices() const override {
    const std::string common = "<stx enable=\"true\" value=\"02\"/><etx enable=\"true\" value=\"03\"/>"
                               "<etx_in enable=\"true\" value=\"03\"/><ack enable=\"true\" value=\"06\"/>"
                               "<nak enable=\"true\" value=\"15\"/>";
    const std::string protocol = "<protocol shareSerialPort=\"true\" max-num-retries=\"3\" ack-nak-timeout=\"1000\">";
    // Their replies tell the two apart by their start: 02 42 the printer, 02 41 the reader.
    return SerialDeviceXml("BTP", 1, "COM4", "sharable=\"false\" bidirectional=\"false\"",
                           protocol + common + "<stx_in enable=\"true\" value=\"02,42\"/></protocol>") +
           SerialDeviceXml("BGR", 1, "COM4", "sharable=\"false\" bidirectional=\"false\"",
                           protocol + common + "<stx_in enable=\"true\" value=\"02,41\"/></protocol>");
  }
  std::vector<std::string> simulated() const override { return {"BTP1", "BGR1"}; }
};

TEST_F(SerialSharedPort, APrinterAndAReaderOnOnePort) {
  std::unique_ptr<Client> printer = open("BTP", 1);
  std::unique_ptr<Client> reader = open("BGR", 1);
  ASSERT_TRUE(printer && reader);
  EXPECT_TRUE(server.waitForLog("COM4 is shared between several devices"));
  write(*printer, "PASS FOR DOE/JOHN");
  const SimMessage m = sim.waitMessage("BTP1");
  EXPECT_EQ("PASS FOR DOE/JOHN", m.data) << m.reply;

  sim.mustDo("BGR1 scan 998877");
  EXPECT_EQ("998877", DataOf(event(*reader, kE_DeviceDataInput)));
  EXPECT_TRUE(Quiet(*printer));
  // And the printer again, after the reader's traffic.
  write(*printer, "SECOND PASS");
  EXPECT_EQ("SECOND PASS", sim.waitMessage("BTP1").data);
}

// ---- A device that answers ------------------------------------------------------

class SerialBidirectional : public SerialDeviceTest {
 protected:
  std::string devices() const override {
    return SerialDeviceXml("BTP", 1, "COM1",
                           "sharable=\"true\" bidirectional=\"true\" capability=\"BTP,SITA_QS\" "
                           "max-print-duration=\"10000\"",
                           "<protocol max-num-retries=\"3\" ack-nak-timeout=\"1000\">" + std::string(kAckNak) + Lrc() +
                               "</protocol>");
  }
  std::vector<std::string> simulated() const override { return {"BTP1"}; }
};

TEST_F(SerialBidirectional, TheReplyGoesToTheWriterAndAStatusAnswerToEveryClient) {
  std::unique_ptr<Client> writer = open("BTP", 1);
  std::unique_ptr<Client> other = open("BTP", 1);
  ASSERT_TRUE(writer && other);
  sim.mustDo("BTP1 reply PV PVOK 0042");
  write(*writer, "PV");
  EXPECT_EQ("PV", sim.waitMessage("BTP1").data);
  EXPECT_EQ("PVOK 0042", DataOf(event(*writer, kE_DeviceDataInput)));
  EXPECT_TRUE(Quiet(*other));

  sim.mustDo("BTP1 status ST;PAPER LOW");
  EXPECT_EQ("ST;PAPER LOW", DataOf(event(*writer, kE_DeviceDataInput)));
  EXPECT_EQ("ST;PAPER LOW", DataOf(event(*other, kE_DeviceDataInput)));
  EXPECT_TRUE(server.waitForLog("[BTP1] Multicast logical status info to all clients, if any."));
}

// ---- A noisy line ------------------------------------------------------------------

// What a broken reader puts on its line, at about 1 MB/s: far more than a
// real line carries, and more than a warning per byte can keep up with.
struct NoiseCase {
  const char* name;
  bool endlessFrame;  // a block start, then bytes that never end it; else bytes outside any frame
};

// The printer BTP1 on COM1 (simulated) beside the reader BGR1 on COM2, whose
// far side is this test's pty. The service logs at its own level (INFO) into
// files of 256 KiB, as an installation would.
class SerialNoisyLine : public SerialDeviceTest, public ::testing::WithParamInterface<NoiseCase> {
 protected:
  std::string devices() const override {
    return SerialDeviceXml("BTP", 1, "COM1", "sharable=\"false\" bidirectional=\"false\" max-print-duration=\"30000\"",
                           "<protocol max-num-retries=\"3\" ack-nak-timeout=\"1000\">" + std::string(kAckNak) + Lrc() +
                               "</protocol>") +
           SerialDeviceXml("BGR", 1, "COM2", "sharable=\"false\" bidirectional=\"false\"",
                           "<protocol>" + std::string(kAckNak) + Lrc() + "</protocol>");
  }
  std::vector<std::string> simulated() const override { return {"BTP1"}; }
  platform::EnvironmentList environment() const override {
    platform::EnvironmentList env = SerialDeviceTest::environment();
    env.push_back({"TARVIK_LOG_LEVEL", "INFO"});
    env.push_back({"TARVIK_LOG_SIZE", "262144"});
    return env;
  }
  void beforeService() override {
    std::string error;
    ASSERT_TRUE(platform::PseudoTerminalOpen(&_noisy, &error)) << error;
    ASSERT_TRUE(platform::ReplaceSymbolicLink(platform::PseudoTerminalSlaveName(_noisy), sim.serialDir() + "/COM2",
                                              &error))
        << error;
  }
  void TearDown() override {
    stopNoise();
    SerialDeviceTest::TearDown();
    if (_noisy != nullptr) platform::PseudoTerminalClose(_noisy);
  }

  // About 1 MB/s on COM2 until stopNoise(); what the service sends back
  // (NAKs of a frame cut at its limit) is read and dropped.
  void startNoise(bool endlessFrame) {
    _noise = std::thread([this, endlessFrame] {
      const int fd = platform::PseudoTerminalMaster(_noisy);
      std::string chunk(4096, '\0');
      unsigned x = 12345;
      bool first = true;
      char sink[4096];
      while (!_stop.load()) {
        for (char& c : chunk) {
          x = x * 1103515245u + 12345u;
          c = static_cast<char>(x >> 16);
          // Outside a frame nothing may start one; inside, nothing may end it.
          if (c == (endlessFrame ? '\x03' : '\x02')) c = 'x';
        }
        if (first && endlessFrame) chunk[0] = '\x02';
        first = false;
        const ssize_t n = ::write(fd, chunk.data(), chunk.size());
        if (n > 0) _noiseBytes += static_cast<size_t>(n);
        while (::read(fd, sink, sizeof sink) > 0) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
      }
    });
  }
  void stopNoise() {
    _stop = true;
    if (_noise.joinable()) _noise.join();
  }

  // The median of `n` prints on BTP1, each from the request to its
  // end-of-write event, in milliseconds; a print not ended within 10 s ends
  // the measure.
  double medianWriteMs(Client& c, int n) {
    std::vector<double> ms;
    for (int i = 0; i < n; ++i) {
      WriteRequest w;
      w.data = "BOARDING PASS " + std::to_string(i);
      w.deliveryTimeoutMs = 20000;
      w.responseTimeoutMs = 20000;
      w.properties.push_back(std::make_pair("notify-write-complete", "1"));
      const auto t0 = std::chrono::steady_clock::now();
      ServerMessage m;
      if (c.request(*QueryBuilder::Write(w), &m, 30000) != Client::kOk || m.code() != kR_WriteDevice) {
        ADD_FAILURE() << "write refused: " << m.describe() << " " << c.lastError();
        return 1e9;
      }
      if (event(c, kE_WriteComplete, 10000).kind != ServerMessage::kEvent) return 1e9;
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      EXPECT_EQ(w.data, sim.waitMessage("BTP1").data);
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
  }

  // Every file of the log, the rolled ones too.
  std::string wholeLog() const {
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(server.logDir())) all += ReadFile(entry.path());
    return all;
  }

  platform::PseudoTerminal* _noisy = nullptr;
  std::thread _noise;
  std::atomic<bool> _stop{false};
  std::atomic<size_t> _noiseBytes{0};
};

TEST_P(SerialNoisyLine, CostsTheOtherPortNothingAndLeavesTheLogItsHistory) {
  std::unique_ptr<Client> printer = open("BTP", 1);
  std::unique_ptr<Client> reader = open("BGR", 1);
  ASSERT_TRUE(printer && reader);
  medianWriteMs(*printer, 1);  // the first print opens the way
  const double quiet = medianWriteMs(*printer, 7);
  const std::string firstLine = server.log().substr(0, server.log().find('\n'));
  ASSERT_FALSE(firstLine.empty());

  startNoise(GetParam().endlessFrame);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double noisy = medianWriteMs(*printer, 7);
  stopNoise();
  std::printf("print on COM1, request to end-of-write event: median %.1f ms quiet, %.1f ms with %zu bytes of noise on "
              "COM2\n",
              quiet, noisy, _noiseBytes.load());
  // Generous for a loaded machine: twice the quiet figure, and never less
  // than 20 ms; before, a noisy line made it most of a second.
  EXPECT_LE(noisy, 2 * std::max(quiet, 10.0));

  // The reader still reads once its line is clean again: the end of a frame
  // left open (with its checksum byte), then a good one.
  const std::string frame = "SCAN\x03";
  char lrc = 0;
  for (char c : frame) lrc ^= c;
  const std::string bytes = std::string("\x03X\x02") + frame + lrc;
  const int fd = platform::PseudoTerminalMaster(_noisy);
  for (size_t done = 0; done < bytes.size();) {  // the line may still be full of noise
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else {
      ASSERT_TRUE(n < 0 && errno == EAGAIN) << strerror(errno);
      struct pollfd p = {fd, POLLOUT, 0};
      ASSERT_EQ(1, ::poll(&p, 1, 10000)) << "the service no longer reads COM2";
    }
  }
  EXPECT_EQ("SCAN", DataOf(event(*reader, kE_DeviceDataInput)));

  const std::string log = wholeLog();
  EXPECT_NE(std::string::npos, log.find(firstLine)) << "the lines written before the noise are gone";
  if (!GetParam().endlessFrame) {
    // One burst: a line for its first byte, then its count once a second.
    EXPECT_LE(CountOccurrences(log, "[COM2] Received character "), 3u);
    EXPECT_NE(std::string::npos, log.find(" more characters discarded")) << "no count of the burst";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SerialNoisyLine,
                         ::testing::Values(NoiseCase{"OutsideAnyFrame", false}, NoiseCase{"EndlessFrame", true}),
                         [](const ::testing::TestParamInfo<NoiseCase>& i) { return std::string(i.param.name); });

}  // namespace
