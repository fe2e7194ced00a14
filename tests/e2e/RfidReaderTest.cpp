// An RFID reader end to end: the real tarvikd loads the Tracient SDK
// stand-in from its own folder; tarvik-rfidsim places the simulated tags and
// unplugs the reader; `tarvik session` and a client read and write tags.
#include <gtest/gtest.h>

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
  void TearDown() override {
    TarvikdTest::TearDown();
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
  // The tag must be in the field; its own report is not read by anyone.
  rfidsim(std::string("tag present TRACIENT1 ") + kTag);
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
  std::unique_ptr<TVK::Client> first = server.connect();
  std::unique_ptr<TVK::Client> second = server.connect();
  ASSERT_TRUE(first && second);
  for (TVK::Client* c : {first.get(), second.get()}) {
    TVK::ServerMessage reply;
    ASSERT_EQ(TVK::Client::kOk, c->request(*TVK::QueryBuilder::Open("RFR", 1), &reply));
    ASSERT_FALSE(reply.isFailure()) << reply.describe();
  }
  auto write = [](TVK::Client* c, const std::string& data, int64_t responseMs) {
    TVK::WriteRequest w;
    w.data = data;
    w.responseTimeoutMs = responseMs;
    w.deliveryTimeoutMs = 20000;
    w.properties = {{"tagID", kTag}, {"memoryBank", "USER"}, {"blockAddress", "1"}};
    return c->send(*TVK::QueryBuilder::Write(w));
  };
  ASSERT_TRUE(write(first.get(), "OLD!", 300));
  ASSERT_TRUE(server.waitForLog("Writing data in [USER] zone for tagID "));
  ASSERT_TRUE(write(second.get(), "NEW!", 10000));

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

TEST_F(RfidReader, AnUnpluggedReaderIsSwitchedOffAndOnlineAgainWhenItIsBack) {
  rfidsim("wait TRACIENT1 subscribed 10000");
  std::unique_ptr<TVK::Client> c = server.connect();
  ASSERT_TRUE(c);
  TVK::ServerMessage reply;
  ASSERT_EQ(TVK::Client::kOk, c->request(*TVK::QueryBuilder::Open("RFR", 1), &reply));
  ASSERT_FALSE(reply.isFailure()) << reply.describe();

  rfidsim("unplug TRACIENT1");
  std::unique_ptr<TVK::Event> off = nextEvent(c.get(), TVK::kE_PhysicalStatusChange);
  ASSERT_TRUE(off);
  EXPECT_EQ("SWITCHED-OFF", static_cast<TVK::PhysicalStatusChangeEvent*>(off.get())->getStatusText());

  rfidsim("plug TRACIENT1");
  // The reader is tried again every 2 s.
  std::unique_ptr<TVK::Event> on = nextEvent(c.get(), TVK::kE_PhysicalStatusChange, 8000);
  ASSERT_TRUE(on);
  EXPECT_EQ("ONLINE", static_cast<TVK::PhysicalStatusChangeEvent*>(on.get())->getStatusText());

  // And it reads tags again.
  rfidsim(std::string("tag present TRACIENT1 ") + kTag + " USER=0102030405060708090A0B0C");
  std::unique_ptr<TVK::Event> in = nextEvent(c.get(), TVK::kE_DeviceDataInput);
  ASSERT_TRUE(in);
  EXPECT_EQ("tagID", static_cast<TVK::DeviceDataInputEvent*>(in.get())->getDataType().str());
}

}  // namespace
