// The information queries through the real tarvikd: each answered as
// configured, and each ending its session.
#include <gtest/gtest.h>

#include <cstring>

#include "TarvikdTest.h"

using namespace TVK;
using namespace tvke2e;

namespace {

// Adds nothing to its base: server, ask() and the configuration that the expected values mirror
// come from TarvikdTest, so a change to that configuration has to be followed here.
class InfoQueries : public TarvikdTest {};

// Every transactionKey attribute value replaced by as many '?' (the test
// files write it as transactionKey="...").
std::string MaskedKeys(const std::string& xml) {
  // The opening quote is part of the searched text, so a single-quoted value or one with spaces
  // around the equals sign is not matched.
  static const std::string kKey = "transactionKey=\"";
  std::string out = xml;
  // Each search resumes at the closing quote of the value just masked, so the loop moves forward
  // on every pass and ends when no further attribute is found.
  for (size_t pos = out.find(kKey); pos != std::string::npos; pos = out.find(kKey, pos)) {
    pos += kKey.size();
    size_t end = out.find('"', pos);
    // A value with no closing quote has no known end; it is left as it is and the scan stops.
    if (end == std::string::npos) break;
    out.replace(pos, end - pos, end - pos, '?');
    pos = end;
  }
  return out;
}

}  // namespace

TEST_F(InfoQueries, DeviceListInConfigurationOrderThenTheSessionEnds) {
  // Connects by hand instead of through ask(), because the test needs the connection itself
  // afterwards to see it closed.
  std::unique_ptr<Client> c = server.connect();
  ASSERT_TRUE(c);
  ServerMessage m;
  ASSERT_EQ(Client::kOk, c->request(*QueryBuilder::DeviceList(), &m)) << c->lastError();
  ASSERT_EQ(ServerMessage::kReply, m.kind) << m.describe();
  EXPECT_EQ(kR_GetDeviceList, m.code());
  EXPECT_EQ(12, m.reply->getVersion());
  EXPECT_EQ(0, m.reply->getErrorCode());
  EXPECT_EQ("OK", m.reply->getErrorText().str());
  // The cast gives null when the reply decoded to another class, so the assertion below checks the
  // type before the list is read.
  const auto* list = dynamic_cast<const GetDeviceListReply*>(m.reply.get());
  ASSERT_NE(nullptr, list);
  std::vector<std::string> names;
  // Type and index are joined into one word, PRT and 1 giving PRT1, so a single comparison covers
  // both.
  for (const DeviceListEntry& d : list->getDevices()) names.push_back(d.type.str() + std::to_string(d.index));
  // Comparing whole vectors catches a missing, extra or moved device. The expected order is
  // neither alphabetical (BGR2 would lead) nor by index (RFR1 would precede BGR2), so a sorted
  // list fails.
  EXPECT_EQ((std::vector<std::string>{"PRT1", "BGR2", "RFR1"}), names);
  // The client does not hang up here: the wait succeeds only if the service closes its side within
  // ten seconds.
  EXPECT_TRUE(c->waitClosed(10000)) << "the service keeps the connection after a one-shot query";
  EXPECT_TRUE(server.waitForLog("Retrieving device list"));
  EXPECT_TRUE(server.waitForLog("End of session"));
}

TEST_F(InfoQueries, DeviceInformationFoundAndNotFound) {
  ServerMessage m = ask(*QueryBuilder::DeviceInfo("BGR", 2));
  ASSERT_EQ(ServerMessage::kReply, m.kind) << m.describe();
  ASSERT_EQ(kR_GetDeviceInfo, m.code());
  EXPECT_EQ(0, m.reply->getErrorCode());
  const auto* info = dynamic_cast<const GetDeviceInfoReply*>(m.reply.get());
  ASSERT_NE(nullptr, info);
  ASSERT_TRUE(info->hasDeviceInfo());
  // A reference into the reply held by m, to be used only until m is assigned the next answer.
  const DeviceInfo& d = info->getDeviceInfo();
  EXPECT_EQ("BGR", d.type.str());
  EXPECT_EQ(2, d.index);
  EXPECT_EQ("Acme", d.brand.str());
  EXPECT_EQ("Gate reader", d.model.str());
  EXPECT_EQ("raw", d.mode.str());
  EXPECT_EQ("2.1", d.firmwareVersion.str());
  EXPECT_EQ("2024-03-01", d.firmwareReleaseDate.str());
  EXPECT_EQ("SITA_QS", d.capability.str());
  EXPECT_TRUE(d.bidirectional);
  EXPECT_EQ("CP", d.aeaCommandPrefix.str());
  EXPECT_EQ("RP", d.aeaReplyPrefix.str());
  EXPECT_EQ("PRT1", d.associatedDevices.str());
  EXPECT_EQ(0u, d.baudrate);
  EXPECT_EQ("IE", d.inputEventPrefix.str());
  // A parallel port: no RFID write layout, single generic write.
  EXPECT_EQ("", d.rfidObjectWriteHeader.str());
  EXPECT_EQ("", d.rfidObjectWriteSuffix.str());
  EXPECT_EQ("", d.rfidObjectWriteSeparator.str());
  EXPECT_FALSE(d.rfidMemoryZoneOriented);
  EXPECT_FALSE(d.rfidObjectIDOriented);
  EXPECT_TRUE(d.rfidSingleGenericWriteSupported);
  // pe-dto 0 overrides, pe-rto 750 overrides.
  EXPECT_TRUE(d.overrideDTO);
  // The flag above is what tells a configured override of 0 from no override at all; the value
  // alone could not.
  EXPECT_EQ(0, d.dtoValue);
  EXPECT_TRUE(d.overrideRTO);
  EXPECT_EQ(750, d.rtoValue);
  EXPECT_EQ(250u, d.initDelay);

  m = ask(*QueryBuilder::DeviceInfo("PRT", 1));
  ASSERT_EQ(ServerMessage::kReply, m.kind) << m.describe();
  // The earlier pointer belonged to the previous reply, so it is taken again after each new
  // answer.
  info = dynamic_cast<const GetDeviceInfoReply*>(m.reply.get());
  // The null test comes first, so a reply of another class fails the assertion instead of being
  // dereferenced.
  ASSERT_TRUE(info && info->hasDeviceInfo());
  EXPECT_EQ("Generic", info->getDeviceInfo().brand.str());
  EXPECT_EQ("N/A", info->getDeviceInfo().mode.str());
  EXPECT_EQ("N/A", info->getDeviceInfo().firmwareVersion.str());

  m = ask(*QueryBuilder::DeviceInfo("RFR", 1));
  info = dynamic_cast<const GetDeviceInfoReply*>(m.reply.get());
  ASSERT_TRUE(info && info->hasDeviceInfo()) << m.describe();
  EXPECT_TRUE(info->getDeviceInfo().rfidMemoryZoneOriented);
  EXPECT_FALSE(info->getDeviceInfo().rfidObjectIDOriented);
  EXPECT_FALSE(info->getDeviceInfo().rfidSingleGenericWriteSupported);

  // Unknown type, unknown index of a known type: the header only.
  for (const auto& dev : std::vector<std::pair<std::string, unsigned short> >{{"XYZ", 9}, {"PRT", 2}}) {
    m = ask(*QueryBuilder::DeviceInfo(dev.first, dev.second));
    ASSERT_EQ(ServerMessage::kReply, m.kind) << m.describe();
    EXPECT_EQ(kR_GetDeviceInfo, m.code());
    EXPECT_EQ(-2, m.reply->getErrorCode()) << dev.first << dev.second;
    EXPECT_EQ("No such device", m.reply->getErrorText().str());
    info = dynamic_cast<const GetDeviceInfoReply*>(m.reply.get());
    ASSERT_NE(nullptr, info);
    // The flag shows that no details were decoded; the size check after it, 26 bytes in total,
    // shows that none were sent either.
    EXPECT_FALSE(info->hasDeviceInfo());
    // code, version, error code, error text "No such device": nothing after.
    EXPECT_EQ(2u + 2u + 4u + 4u + 14u, m.content.size());
  }
}

TEST_F(InfoQueries, LogFileIsServedFromItsStart) {
  ServerMessage m = ask(*QueryBuilder::LogFileData());
  ASSERT_EQ(ServerMessage::kReply, m.kind) << m.describe();
  ASSERT_EQ(kR_GetLogFileData, m.code());
  EXPECT_EQ(0, m.reply->getErrorCode()) << m.reply->getErrorText();
  const std::string content = FileContent(m);
  // An empty content would pass the prefix comparison at the end without proving anything.
  ASSERT_FALSE(content.empty());
  EXPECT_NE(std::string::npos, content.find("TARVIK is listening on TCP port " + std::to_string(server.port())));
  // A small log travels whole: what came is the file as it was then.
  const std::string now = server.logText();
  // The service may log more between its answer and this read, so the file can be longer than the
  // content but not shorter.
  ASSERT_GE(now.size(), content.size());
  EXPECT_EQ(now.substr(0, content.size()), content);
}

TEST_F(InfoQueries, ConfigurationFileWithTheTransactionKeyMasked) {
  ServerMessage m = ask(*QueryBuilder::ConfigFileData());
  ASSERT_EQ(ServerMessage::kReply, m.kind) << m.describe();
  ASSERT_EQ(kR_GetConfigFileData, m.code());
  EXPECT_EQ(0, m.reply->getErrorCode()) << m.reply->getErrorText();
  const std::string content = FileContent(m);
  const std::string file = ReadFile(server.configPath());
  // Proves the key really is in the file; without it, the check that the content lacks the key
  // could pass for nothing.
  ASSERT_NE(std::string::npos, file.find(kTransactionKey));
  EXPECT_EQ(std::string::npos, content.find(kTransactionKey)) << "the key travels in clear";
  // Equality with the masked file also shows that everything outside the key values arrives
  // unchanged.
  EXPECT_EQ(MaskedKeys(file), content);
  // Counts the question marks from the key itself, without relying on MaskedKeys: the mask is as
  // long as the key.
  EXPECT_NE(std::string::npos, content.find("transactionKey=\"" + std::string(std::strlen(kTransactionKey), '?') + "\""));
  // Nor does the key reach the log.
  EXPECT_EQ(0u, server.countInLog(kTransactionKey));
}

TEST_F(InfoQueries, WorkstationIdAndLogLocation) {
  ServerMessage m = ask(*QueryBuilder::WorkstationID());
  ASSERT_EQ(ServerMessage::kReply, m.kind) << m.describe();
  EXPECT_EQ(kR_GetWorkstationID, m.code());
  // The reply class has no name for this code, so the generic text with the number is the expected
  // result.
  EXPECT_EQ("Unknown reply code 40", m.reply->getName().str());
  const auto* wsid = dynamic_cast<const GetWorkstationIDReply*>(m.reply.get());
  ASSERT_NE(nullptr, wsid);
  EXPECT_EQ("E2E-WS-01", wsid->getWorkstationID().str());

  m = ask(*QueryBuilder::LogFileLocation());
  ASSERT_EQ(ServerMessage::kReply, m.kind) << m.describe();
  EXPECT_EQ(kR_GetLogFileLocation, m.code());
  const auto* path = dynamic_cast<const GetLogFileLocationReply*>(m.reply.get());
  ASSERT_NE(nullptr, path);
  EXPECT_EQ(server.logPath(), path->getLogFileLocation().str());
}

TEST_F(InfoQueries, PrintSettingsOfSpoolerPrintersOnly) {
  ServerMessage m = ask(*QueryBuilder::PRTDetails("PRT", 1));
  ASSERT_EQ(ServerMessage::kReply, m.kind) << m.describe();
  EXPECT_EQ(kR_GetPRTDetails, m.code());
  EXPECT_EQ(0, m.reply->getErrorCode());
  const auto* prt = dynamic_cast<const GetPRTDetailsReply*>(m.reply.get());
  ASSERT_NE(nullptr, prt);
  EXPECT_TRUE(prt->isPrintFromClient());
  EXPECT_EQ("e2e-prt1", prt->getPrinterName().str());
  EXPECT_EQ("Courier New", prt->getFontName().str());
  EXPECT_EQ(10u, prt->getFontSize());

  // Not a spooler printer, or not configured: empty details, no error.
  for (const auto& dev : std::vector<std::pair<std::string, unsigned short> >{{"BGR", 2}, {"XYZ", 1}}) {
    m = ask(*QueryBuilder::PRTDetails(dev.first, dev.second));
    ASSERT_EQ(ServerMessage::kReply, m.kind) << m.describe();
    // Unlike the device information query, which answers -2 for a device it does not know, this
    // one reports success, so a client has to look at the print-from-client flag.
    EXPECT_EQ(0, m.reply->getErrorCode());
    prt = dynamic_cast<const GetPRTDetailsReply*>(m.reply.get());
    ASSERT_NE(nullptr, prt);
    EXPECT_FALSE(prt->isPrintFromClient());
    EXPECT_EQ("", prt->getPrinterName().str());
    EXPECT_EQ("", prt->getFontName().str());
    EXPECT_EQ(0u, prt->getFontSize());
  }
  // The device asked for is logged even when it is not configured.
  EXPECT_TRUE(server.waitForLog("Retrieving details for XYZ1"));
}
