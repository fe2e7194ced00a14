// The log and configuration file replies when the file is longer than one
// reply can carry: a log whose cut falls inside a long line still fills the
// reply, and a configuration is refused rather than sent without its opening.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "TarvikdTest.h"

using namespace TVK;
using namespace tvke2e;

namespace {

const size_t kReplyCapacity = (409600u - 18u) / 2u;

class FileReplies : public TarvikdTest {};

class LargeConfiguration : public TarvikdTest {
 protected:
  // A comment makes the file larger than a reply; the devices are the usual.
  std::string devices() const override {
    return "  <!-- " + std::string(300 * 1024, 'c') + " -->\n" + StandardDevices();
  }
};

}  // namespace

TEST_F(FileReplies, LogCutInsideALongLineStillFillsTheReply) {
  {
    std::ofstream log(server.logPath(), std::ios::app | std::ios::binary);
    log << "start of a dump: " << std::string(300 * 1024, 'd') << "\n";
    log << "line after the dump\n";
  }
  ServerMessage m = ask(*QueryBuilder::LogFileData());
  ASSERT_EQ(kR_GetLogFileData, m.code()) << m.describe();
  EXPECT_EQ(0, m.reply->getErrorCode()) << m.reply->getErrorText();
  const std::string content = FileContent(m);
  EXPECT_LE(content.size(), kReplyCapacity);
  EXPECT_GT(content.size(), kReplyCapacity - 4096) << "the reply must carry close to what fits";
  EXPECT_EQ(0u, content.find("dddd")) << "the part starts inside the long line";
  EXPECT_NE(std::string::npos, content.find("line after the dump\n"));
}

TEST_F(LargeConfiguration, IsRefusedWithAClearErrorRatherThanSentCut) {
  ServerMessage m = ask(*QueryBuilder::ConfigFileData());
  ASSERT_EQ(kR_GetConfigFileData, m.code()) << m.describe();
  EXPECT_EQ(-1, m.reply->getErrorCode());
  EXPECT_EQ("Configuration file is too large to be sent", m.reply->getErrorText().str());
  EXPECT_EQ("", FileContent(m));
  EXPECT_TRUE(server.waitForLog("is larger than one reply can carry (204760 bytes): not sent"));
}
