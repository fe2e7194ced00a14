/*
 * Runs a real server process around each test and gives the test a way to query it. SetUp starts
 * the process with the text from devices(), TearDown stops it and checks its exit code, and ask()
 * opens a connection of its own for each query. The _started flag ties the two ends together.
 */
#include "TarvikdTest.h"

namespace tvke2e {

const char* const kTransactionKey = "1A,2B,3C,4D,5E,6F,70,81";

std::string StandardDevices() {
  // The first raw literal ends just after the opening quote of transactionKey and the second
  // begins with the closing quote, so the key lands between them. The std::string around the first
  // makes + join text.
  return std::string(R"(
  <device type="PRT" index="1">
    <hardware-info brand="Generic" model="Laser A4"/>
    <settings sharable="true" remote-access="true" keep-lock-timeout="30000" max-print-duration="60000"/>
    <spooler name="e2e-prt1" append-form-feed="false" retry-open="0" print-from-client="true"
             font-name="Courier New" font-size="10" open-close-at-printing="true" rights="Use"/>
  </device>
  <device type="BGR" index="2" associated-devices="PRT1" pe-dto="0" pe-rto="750">
    <hardware-info brand="Acme" model="Gate reader"/>
    <firmware-info version="2.1" release-date="2024-03-01" mode="raw"/>
    <settings sharable="false" bidirectional="true" remote-access="false" capability="SITA_QS"
              aea-command-prefix="CP" aea-reply-prefix="RP" input-event-prefix="IE" init-delay="250"/>
    <parallel-port name="LPT1"/>
  </device>
  <device type="RFR" index="1">
    <hardware-info brand="Tracient" model="USB reader"/>
    <settings sharable="true" bidirectional="true" input-event-encoding="HEX"/>
    <tracient-device name="TRACIENT1" reconnect="false">
      <read-options memoryBank="USER" blockAdress="0" dataLength="64" timeout="2000"
                    read-retries="2" maxblockSize="32" splitInBlocks="false"
                    muteMiddleBlock="true" noLedsMiddleBlock="true" updateEPCTagID="true"/>
      <write-options write-retries="3" transactionKey=")") +
         kTransactionKey + R"(" keyType="DEFAULT"
                     keyForRead="false" keyForWrite="true" maxblockSize="32" splitInBlocks="true"
                     muteMiddleBlock="true" noLedsMiddleBlock="true" skipReadCheck="false"/>
    </tracient-device>
  </device>
)";
}

std::string FileContent(const TVK::ServerMessage& m) {
  const auto* f = dynamic_cast<const TVK::FileDataReply*>(m.reply.get());
  if (f == nullptr || f->getData().getData() == nullptr) return std::string();
  // The explicit length keeps zero bytes inside the file content.
  return std::string(f->getData().getData(), f->getData().getLength());
}

void TarvikdTest::SetUp() {
  std::string error;
  // On failure this returns before _started is set. GoogleTest still calls TearDown, which then
  // has no server to stop.
  ASSERT_TRUE(server.start(devices(), &error, environment())) << error;
  _started = true;
}

void TarvikdTest::TearDown() {
  if (!_started) return;
  const int code = server.stop();
  EXPECT_EQ(0, code) << "tarvikd output:\n" << server.output();
}

TVK::ServerMessage TarvikdTest::ask(const TVK::Query& query) {
  TVK::ServerMessage reply;
  std::unique_ptr<TVK::Client> c = server.connect();
  if (!c) return reply;
  // EXPECT, because ASSERT cannot be used in a function that returns a value.
  TVK::Client::Result_t r = c->request(query, &reply, 10000);
  EXPECT_EQ(TVK::Client::kOk, r) << query.getName() << ": " << c->lastError();
  return reply;
}

}  // namespace tvke2e
