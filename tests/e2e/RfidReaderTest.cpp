// An RFID reader end to end: the real tarvikd loads the Tracient SDK
// stand-in from its own folder; tarvik-rfidsim places the simulated tags and
// unplugs the reader; `tarvik session` and a client read and write tags.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

#include "DevsimProcess.h"
#include "Events.h"
#include "TarvikRun.h"
#include "TarvikdTest.h"
#include "platform/ChildProcess.h"

using namespace tvke2e;

namespace {

const char* const kTag = "E2003412ABCD0001";

class RfidReader : public TarvikdTest {
 protected:
  std::string devices() const override {
    return R"(
  <device type="RFR" index="1">
    <settings sharable="true" bidirectional="true" input-event-encoding="HEX"/>
    <tracient-device name="TRACIENT1" reconnect="true">
      <read-options memoryBank="USER" blockAdress="0" dataLength="12" timeout="2000"
                    read-retries="2" maxblockSize="8" splitInBlocks="true"/>
      <tracient-memory-banks blockSize="4"/>
      <standard-memory-banks user="USER" epc="OTP"/>
      <write-options write-retries="3" maxblockSize="8" splitInBlocks="true" skipReadCheck="false"/>
      <power lowPowerLevel="10" highPowerLevel="27"/>
    </tracient-device>
  </device>
)";
  }
  platform::EnvironmentList environment() const override {
    return {{"TARVIK_RFIDSIM_SOCKET", socketPath()}, {"TARVIK_RFIDSIM_READERS", "TRACIENT1"}};
  }
  std::string socketPath() const {
    if (_socket.empty()) _socket = platform::MakeTempPath("tvk-rfidsim", false) + ".sock";
    return _socket;
  }
  // Whatever the SDK is doing, SIGTERM ends the service within 2 s.
  void TearDown() override {
    const auto start = std::chrono::steady_clock::now();
    TarvikdTest::TearDown();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_GT(2000, took.count()) << "the service took " << took.count() << " ms to stop";
    platform::RemoveTree(_socket);
  }

  // One command to the stand-in inside tarvikd, as a person gives it.
  std::string rfidsim(const std::string& command) {
    std::vector<std::string> args = {"--socket", socketPath()};
    std::string word;
    for (char c : command + " ") {
      if (c != ' ') {
        word += c;
      } else if (!word.empty()) {
        args.push_back(word);
        word.clear();
      }
    }
    int code = -1;
    std::string out, err;
    EXPECT_TRUE(platform::RunProgram(TVK_RFIDSIM_PATH, args, {}, "", 20000, &code, &out, &err)) << err;
    EXPECT_EQ(0, code) << command << ": " << out << err;
    return out;
  }
  CliRun tarvik(std::vector<std::string> args) {
    args.insert(args.begin(), {"--port", std::to_string(server.port())});
    return RunTarvik(args, "");
  }
  // A client with the device open, or null with a failure recorded.
  std::unique_ptr<TVK::Client> openDevice(const std::string& type, unsigned short index) {
    std::unique_ptr<TVK::Client> c = server.connect();
    if (!c) return c;
    TVK::ServerMessage reply;
    if (c->request(*TVK::QueryBuilder::Open(type, index), &reply) != TVK::Client::kOk || reply.isFailure()) {
      ADD_FAILURE() << "open of " << type << index << ": " << reply.describe() << " " << c->lastError();
      return nullptr;
    }
    return c;
  }
  // Sends a tag write without waiting for its reply.
  static bool sendWrite(TVK::Client* c, const std::string& data, int64_t responseMs) {
    TVK::WriteRequest w;
    w.data = data;
    w.responseTimeoutMs = responseMs;
    w.deliveryTimeoutMs = 20000;
    w.properties = {{"tagID", kTag}, {"memoryBank", "USER"}, {"blockAddress", "1"}};
    return c->send(*TVK::QueryBuilder::Write(w));
  }
  // Waits until the stand-in has counted `n` calls of `function`.
  bool waitForSdkCalls(const std::string& function, long n, unsigned long ms = 10000) {
    return WaitUntil([&] { return std::atol(rfidsim("count " + function).c_str()) >= n; },
                     std::chrono::steady_clock::now() + std::chrono::milliseconds(ms));
  }

  // The next event of `code` on the client, skipping others.
  std::unique_ptr<TVK::Event> nextEvent(TVK::Client* c, int code, unsigned long ms = 10000) {
    for (;;) {
      TVK::ServerMessage m;
      if (c->receive(&m, ms) != TVK::Client::kOk) return nullptr;
      if (m.kind == TVK::ServerMessage::kEvent && m.code() == code) return std::move(m.event);
    }
  }

  mutable std::string _socket;
};

TEST_F(RfidReader, APresentedTagReachesTheSessionAsItsIdThenItsData) {
  rfidsim("wait TRACIENT1 subscribed 10000");
  platform::ChildProcess session;
  const std::string outPath = server.dir() + "/session.txt";
  std::string error;
  ASSERT_TRUE(session.start(TarvikPath(), {"--port", std::to_string(server.port()), "session", "RFR1", "wait", "3000"},
                            {}, "", outPath, &error))
      << error;
  // The session has the device open once the service logs it.
  ASSERT_TRUE(server.waitForLog("New OPEN request from"));
  rfidsim(std::string("tag present TRACIENT1 ") + kTag + " USER=48656C6C6F2C207461677321");
  int code = -1;
  ASSERT_TRUE(session.wait(30000, &code));
  const std::string out = ReadFile(outPath);
  EXPECT_EQ(0, code) << out;
  const size_t id = out.find(std::string("type=tagID encoding=HEX data=") + kTag);
  const size_t data = out.find("type=tagData encoding=HEX data=Hello, tags!");
  ASSERT_NE(std::string::npos, id) << out;
  ASSERT_NE(std::string::npos, data) << out;
  EXPECT_LT(id, data) << out;
}

TEST_F(RfidReader, AWriteWithPropertiesGetsItsOutcomeAsInputData) {
  rfidsim("wait TRACIENT1 subscribed 10000");
  // The tag must be in the field; its own report is read by the service
  // (its ID, then its data), before the write.
  rfidsim(std::string("tag present TRACIENT1 ") + kTag);
  ASSERT_TRUE(server.waitForLog("Received input data: length=", 10000, 2));
  const CliRun r = tarvik({"session", "RFR1", "write", "--hex", "546172766B2072656164", "--prop",
                           std::string("tagID=") + kTag, "--prop", "memoryBank=USER", "--prop", "blockAddress=1",
                           "--response", "5000", "wait", "1000"});
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.out.find("R_WriteDevice: ok (Write data sent to device successfully)")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("E_DeviceDataInput: length=10 type=tagData encoding=HEX data=Tarvk read"))
      << r.out;
  EXPECT_NE(std::string::npos, rfidsim(std::string("tag show TRACIENT1 ") + kTag).find("USER=00000000546172766B2072656164"));

  // A write the driver refuses (no tag named) fails at once.
  const CliRun bad = tarvik({"session", "RFR1", "write", "--hex", "00", "--prop", "memoryBank=USER", "--prop",
                             "blockAddress=0", "--response", "2000"});
  EXPECT_NE(std::string::npos, bad.out.find("Write request failed")) << bad.out;
  EXPECT_TRUE(server.waitForLog("Write failed: tagID has to be provided"));
}

// A write the service gave up at its response time-out goes on in the
// reader. Another client's write waits until it has ended and is answered
// with its own outcome, not with the first one's (and left unwritten).
TEST_F(RfidReader, AWriteAfterATimedOutOneWaitsForItAndGetsItsOwnOutcome) {
  rfidsim("wait TRACIENT1 subscribed 10000");
  rfidsim(std::string("tag present TRACIENT1 ") + kTag);
  rfidsim("slow WriteTag_UserMemory 1500");
  std::unique_ptr<TVK::Client> first = openDevice("RFR", 1);
  std::unique_ptr<TVK::Client> second = openDevice("RFR", 1);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(sendWrite(first.get(), "OLD!", 300));
  ASSERT_TRUE(server.waitForLog("Writing data in [USER] zone for tagID "));
  ASSERT_TRUE(sendWrite(second.get(), "NEW!", 10000));

  std::string answer;
  bool acknowledged = false;
  for (;;) {
    TVK::ServerMessage m;
    if (second->receive(&m, 15000) != TVK::Client::kOk) break;
    if (m.kind == TVK::ServerMessage::kReply && m.code() == TVK::kR_WriteDevice) {
      EXPECT_FALSE(m.isFailure()) << m.describe();
      acknowledged = true;
    } else if (m.kind == TVK::ServerMessage::kEvent && m.code() == TVK::kE_DeviceDataInput) {
      const TVK::SmartBuffer& data = static_cast<TVK::DeviceDataInputEvent*>(m.event.get())->getData();
      answer.assign(data.getData(), data.getLength());
      break;
    }
  }
  EXPECT_TRUE(acknowledged);
  EXPECT_EQ("NEW!", answer) << "the second write was answered with another outcome";
  EXPECT_NE(std::string::npos, rfidsim(std::string("tag show TRACIENT1 ") + kTag).find("USER=000000004E455721"));
}

// With an SDK that keeps a handle until it is closed, a reader whose old
// handle were left open could not be opened again.
TEST_F(RfidReader, AnUnpluggedReaderIsSwitchedOffAndOnlineAgainWhenItIsBack) {
  rfidsim("habit strict-handles on");
  rfidsim("wait TRACIENT1 subscribed 10000");
  std::unique_ptr<TVK::Client> c = openDevice("RFR", 1);
  ASSERT_TRUE(c);

  for (int unplug = 1; unplug <= 3; ++unplug) {
    SCOPED_TRACE(unplug);
    rfidsim("unplug TRACIENT1");
    std::unique_ptr<TVK::Event> off = nextEvent(c.get(), TVK::kE_PhysicalStatusChange);
    ASSERT_TRUE(off);
    EXPECT_EQ("SWITCHED-OFF", static_cast<TVK::PhysicalStatusChangeEvent*>(off.get())->getStatusText());

    rfidsim("plug TRACIENT1");
    // The reader is tried again every 2 s.
    std::unique_ptr<TVK::Event> on = nextEvent(c.get(), TVK::kE_PhysicalStatusChange, 8000);
    ASSERT_TRUE(on);
    EXPECT_EQ("ONLINE", static_cast<TVK::PhysicalStatusChangeEvent*>(on.get())->getStatusText());
    EXPECT_EQ(std::to_string(unplug) + "\nOK\n", rfidsim("count Close")) << "each lost handle is closed";
  }

  // And it reads tags again.
  rfidsim(std::string("tag present TRACIENT1 ") + kTag + " USER=0102030405060708090A0B0C");
  std::unique_ptr<TVK::Event> in = nextEvent(c.get(), TVK::kE_DeviceDataInput);
  ASSERT_TRUE(in);
  EXPECT_EQ("tagID", static_cast<TVK::DeviceDataInputEvent*>(in.get())->getDataType().str());
}

}  // namespace

namespace {

// The SDK's notification thread, holding the SDK's own lock, reports a tag
// while the Tracient thread reads another one's data in two calls.
TEST_F(RfidReader, ATagReportedUnderTheSdksLockDuringAReadLeavesTheServiceWhole) {
  rfidsim("habit locked-callbacks on");
  rfidsim("wait TRACIENT1 subscribed 10000");
  std::unique_ptr<TVK::Client> c = openDevice("RFR", 1);
  ASSERT_TRUE(c);
  rfidsim("slow ReadTag_UserMemory 300");
  rfidsim(std::string("tag present TRACIENT1 ") + kTag + " USER=48656C6C6F2C207461677321");
  ASSERT_TRUE(waitForSdkCalls("ReadTag_UserMemory", 1));
  rfidsim("tag present TRACIENT1 E2009999");
  std::unique_ptr<TVK::Event> id = nextEvent(c.get(), TVK::kE_DeviceDataInput);
  ASSERT_TRUE(id) << "no tag";
  std::unique_ptr<TVK::Event> data = nextEvent(c.get(), TVK::kE_DeviceDataInput);
  ASSERT_TRUE(data);
  const TVK::SmartBuffer& bytes = static_cast<TVK::DeviceDataInputEvent*>(data.get())->getData();
  EXPECT_EQ("Hello, tags!", std::string(bytes.getData(), bytes.getLength()));
  EXPECT_TRUE(server.waitForLog("Data for tagID E2009999 is discarded because of on-going read"));
  rfidsim("slow ReadTag_UserMemory 0");
}

// An RFID reader whose SDK takes seconds over every call, beside a serial
// barcode reader played by tarvik-devsim.
class RfidBesideSerial : public RfidReader {
 protected:
  std::string devices() const override {
    return RfidReader::devices() + R"(
  <device type="BGR" index="1">
    <settings sharable="true" bidirectional="false"/>
    <serial-port name="COM1" baudrate="38400" data-bits="8" parity="N" stop-bits="1" reconnect="true"/>
    <protocol max-num-retries="3" ack-nak-timeout="1000">
      <stx enable="true" value="02"/><etx enable="true" value="03"/>
      <ack enable="true" value="06"/><nak enable="true" value="15"/>
    </protocol>
  </device>
)";
  }
  platform::EnvironmentList environment() const override {
    platform::EnvironmentList env = RfidReader::environment();
    env.push_back({"TARVIK_SERIAL_DIR", devsim.serialDir()});
    return env;
  }
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(devsim.start(devices(), {"BGR1"}, &error)) << error;
    RfidReader::SetUp();
  }
  // Milliseconds from the scan to its arrival at `client`; -1 if it never came.
  long scanTakes(TVK::Client* client, const std::string& code) {
    const auto start = std::chrono::steady_clock::now();
    devsim.mustDo("BGR1 scan " + code);
    std::unique_ptr<TVK::Event> e = nextEvent(client, TVK::kE_DeviceDataInput, 15000);
    if (!e) return -1;
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  }

  DevsimProcess devsim;
};

TEST_F(RfidBesideSerial, ASlowRfidSdkDelaysNoScanOfAnotherDevice) {
  rfidsim("wait TRACIENT1 subscribed 10000");
  // The tag to write; its own report is read (its ID, then its data) before
  // anyone has the reader open.
  rfidsim(std::string("tag present TRACIENT1 ") + kTag);
  ASSERT_TRUE(server.waitForLog("Received input data: length=", 10000, 2));
  std::unique_ptr<TVK::Client> scanner = openDevice("BGR", 1);
  std::unique_ptr<TVK::Client> writer = openDevice("RFR", 1);
  ASSERT_TRUE(scanner && writer);
  TVK::ServerMessage m;
  ASSERT_EQ(TVK::Client::kOk, scanner->request(*TVK::QueryBuilder::Lock(20000, false), &m));
  const long quiet = scanTakes(scanner.get(), "QUIET");

  // Each SDK call now takes the 2.5 s of the SDK's own reply time-out. The
  // write starts by taking the reader's notifications off.
  rfidsim("habit slow 2500");
  ASSERT_TRUE(sendWrite(writer.get(), "SLOW", 60000));
  ASSERT_TRUE(waitForSdkCalls("UnsubscribeNotifications", 1));
  const long slow = scanTakes(scanner.get(), "DURING");
  std::cout << "scan on BGR1: " << quiet << " ms, " << slow << " ms while the RFID SDK is slow\n";
  EXPECT_LE(0, slow);
  EXPECT_GT(1000, slow) << "the scan waited for the RFID reader's SDK";

  // The write ends before the service is stopped, so that the stop is not
  // measured against a call of 2.5 s.
  rfidsim("habit slow 0");
  std::unique_ptr<TVK::Event> outcome = nextEvent(writer.get(), TVK::kE_DeviceDataInput, 30000);
  ASSERT_TRUE(outcome);
  const TVK::SmartBuffer& bytes = static_cast<TVK::DeviceDataInputEvent*>(outcome.get())->getData();
  EXPECT_EQ("SLOW", std::string(bytes.getData(), bytes.getLength()));
}

}  // namespace
