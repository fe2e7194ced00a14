// Service behaviour checked through the real tarvikd: the log served when it
// is longer than one reply, the info line of each received query, a one-shot
// query followed by more queries on the same connection, the answer to an
// invalid query, and a service that runs out of descriptors.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TarvikdTest.h"
#include "platform/ChildProcess.h"
#include "platform/Platform.h"
#include "rivo/RIVO_ERPLv2.h"

using namespace TVK;
using namespace tvke2e;

namespace {

class ServiceReview : public TarvikdTest {};

// The message texts of the log lines that contain `marker`: what follows the
// "file:line " part of each line.
std::vector<std::string> MessagesWith(const std::string& log, const std::string& marker) {
  std::vector<std::string> out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(marker) == std::string::npos) continue;
    size_t at = line.find(".cpp:");
    if (at == std::string::npos) continue;
    at = line.find(' ', at);
    if (at != std::string::npos) out.push_back(line.substr(at + 1));
  }
  return out;
}

}  // namespace

TEST_F(ServiceReview, LongLogIsServedAsItsNewestWholeLinesInOneReply) {
  // Far more than one reply can carry: each data byte takes two on the wire.
  {
    std::ofstream log(server.logPath(), std::ios::app | std::ios::binary);
    for (int i = 0; i < 6000; ++i)
      log << "filler line " << i << " ..............................................\n";
    log << "last filler line\n";
  }
  ServerMessage m = ask(*QueryBuilder::LogFileData());
  ASSERT_EQ(ServerMessage::kReply, m.kind) << m.describe();
  ASSERT_EQ(kR_GetLogFileData, m.code());
  EXPECT_EQ(0, m.reply->getErrorCode()) << m.reply->getErrorText();
  const std::string content = FileContent(m);
  ASSERT_LE(content.size(), (409600u - 18u) / 2u);
  EXPECT_GT(content.size(), 200000u);
  EXPECT_NE(std::string::npos, content.find("last filler line\n"));
  EXPECT_EQ(std::string::npos, content.find("filler line 0 ")) << "the oldest lines are the ones left out";
  // The newest part of the file, from a line start.
  const std::string now = server.logText();
  const size_t at = now.find(content);
  ASSERT_NE(std::string::npos, at);
  EXPECT_TRUE(at > 0 && now[at - 1] == '\n');
  EXPECT_TRUE(server.waitForLog("is larger than one reply can carry: sending its last " +
                                std::to_string(content.size()) + " bytes"));
}

TEST_F(ServiceReview, ReceivedQueryLinesNameTheDeviceOfDetailsQueriesOnly) {
  ask(*QueryBuilder::DeviceInfo("PRT", 1));
  ask(*QueryBuilder::PRTDetails("PRT", 1));
  ask(*QueryBuilder::DeviceList());
  ASSERT_TRUE(server.waitForLog("Query [query:Q_GetDeviceList"));
  const std::string log = server.log();
  for (const char* name : {"Q_GetDeviceInfo", "Q_GetPRTDetails", "Q_GetDeviceList"}) {
    const std::vector<std::string> lines = MessagesWith(log, std::string("[query:") + name);
    ASSERT_FALSE(lines.empty()) << name;
    const std::string expected = std::string(name) == "Q_GetPRTDetails" ? "[PRT1] Query [query:" : "Query [query:";
    bool found = false;
    for (const std::string& line : lines)
      if (line.find("has been received from CLIENT#") != std::string::npos) {
        found = true;
        EXPECT_EQ(0u, line.find(expected + name)) << line;
      }
    EXPECT_TRUE(found) << name;
  }
}

TEST_F(ServiceReview, QueriesSentAfterAOneShotQueryAreNotCarriedOut) {
  std::unique_ptr<Client> c = server.connect();
  ASSERT_TRUE(c);
  // Both frames in one write: the open is already on its way when the
  // service ends the session after the device list.
  SmartBuffer list = QueryBuilder::DeviceList()->marshal();
  SmartBuffer open = QueryBuilder::Open("PRT", 1)->marshal();
  const std::string bytes = RIVO_ERPLv2::EncodeFrame(list.getData(), list.getLength()) +
                            RIVO_ERPLv2::EncodeFrame(open.getData(), open.getLength());
  ASSERT_TRUE(c->sendRawBytes(bytes)) << c->lastError();
  ServerMessage m;
  ASSERT_EQ(Client::kOk, c->receive(&m)) << c->lastError();
  ASSERT_EQ(ServerMessage::kReply, m.kind) << m.describe();
  EXPECT_EQ(kR_GetDeviceList, m.code());
  EXPECT_EQ(Client::kClosed, c->receive(&m)) << m.describe();
  ASSERT_TRUE(server.waitForLog("End of session"));
  // The open was dropped unread.
  EXPECT_EQ(0u, server.countInLog("Q_OpenDevice"));
  EXPECT_EQ(0u, server.countInLog("Opening device PRT1"));  // not "Opening device driver RFR1"
  // Another client is served as usual.
  m = ask(*QueryBuilder::DeviceList());
  EXPECT_EQ(kR_GetDeviceList, m.code());
}

TEST_F(ServiceReview, InvalidQueryAnswerIsLoggedAsSentThenTheSessionEnds) {
  std::unique_ptr<Client> c = server.connect();
  ASSERT_TRUE(c);
  const std::string bad("\x0A|\x0C|");
  ASSERT_TRUE(c->sendMessage(bad)) << c->lastError();
  ServerMessage m;
  ASSERT_EQ(Client::kOk, c->receive(&m)) << c->lastError();
  ASSERT_EQ(ServerMessage::kInvalidQueryAnswer, m.kind) << m.describe();
  EXPECT_TRUE(c->waitClosed());
  const std::string answer = InvalidQueryAnswer(bad.data(), bad.size());
  EXPECT_TRUE(server.waitForLog("Ignoring invalid query:" + EscapedForm(bad.data(), bad.size())));
  EXPECT_TRUE(server.waitForLog("Sending message to CLIENT#"));
  EXPECT_TRUE(server.waitForLog(": length=" + std::to_string(answer.size()) + ", data=" + answer));
  EXPECT_TRUE(server.waitForLog("Remote client is unreachable (probably crashed): cleaning..."));
}

namespace {

// tarvikd started through a shell that gives it few file descriptors, so a
// test can make its accepts fail.
class FewDescriptors : public TarvikdTest {
 protected:
  void SetUp() override {
    // Windows has no per-process limit of descriptors to set: sockets are
    // bounded by memory alone.
    if (OnWindows()) GTEST_SKIP() << "no descriptor limit on Windows";
    _wrapperDir = platform::MakeTempPath("tvk-fewfds-", true);
    ASSERT_FALSE(_wrapperDir.empty());
    const std::string wrapper = _wrapperDir + "/tarvikd";
    ASSERT_TRUE(WriteFile(wrapper, "#!/bin/sh\nulimit -n 64 || exit 99\nexec \"" + TarvikdPath() + "\" \"$@\"\n"));
    int code = -1;
    std::string out, err;
    ASSERT_TRUE(platform::RunProgram("/bin/chmod", {"755", wrapper}, {}, "", 10000, &code, &out, &err));
    ASSERT_EQ(0, code) << err;
    std::string previous;
    const bool hadPrevious = platform::GetEnv("TVK_TARVIKD", &previous);
    platform::SetEnv("TVK_TARVIKD", wrapper.c_str());
    TarvikdTest::SetUp();
    if (hadPrevious)
      platform::SetEnv("TVK_TARVIKD", previous.c_str());
    else
      platform::UnsetEnv("TVK_TARVIKD");
  }
  void TearDown() override {
    TarvikdTest::TearDown();
    if (!_wrapperDir.empty()) platform::RemoveTree(_wrapperDir);
  }

  std::string _wrapperDir;
};

}  // namespace

TEST_F(FewDescriptors, AcceptFailuresDoNotEndTheService) {
  // More idle connections than the service has descriptors for: its accepts
  // fail while they stay open.
  std::vector<std::unique_ptr<Client>> flood;
  for (int i = 0; i < 80; ++i) {
    std::unique_ptr<Client> c(new Client());
    if (!c->connect("127.0.0.1", server.port(), 2000)) break;
    flood.push_back(std::move(c));
  }
  ASSERT_TRUE(server.waitForLog("Can not accept connection (error ")) << flood.size() << " connections";
  flood.clear();
  // Once they are gone the service accepts and serves again.
  ServerMessage m = ask(*QueryBuilder::DeviceList());
  ASSERT_EQ(ServerMessage::kReply, m.kind) << m.describe();
  EXPECT_EQ(kR_GetDeviceList, m.code());
  EXPECT_EQ(0u, server.countInLog("Server socket listening port"));
}
