// Service behaviour checked through the real tarvikd.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "TarvikdTest.h"

using namespace TVK;
using namespace tvke2e;

namespace {

class ServiceReview : public TarvikdTest {};

std::string Content(const ServerMessage& m) {
  const auto* f = dynamic_cast<const FileDataReply*>(m.reply.get());
  if (f == nullptr || f->getData().getData() == nullptr) return std::string();
  return std::string(f->getData().getData(), f->getData().getLength());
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
  const std::string content = Content(m);
  ASSERT_LE(content.size(), (409600u - 18u) / 2u);
  EXPECT_GT(content.size(), 200000u);
  EXPECT_NE(std::string::npos, content.find("last filler line\n"));
  EXPECT_EQ(std::string::npos, content.find("filler line 0 ")) << "the oldest lines are the ones left out";
  // The newest part of the file, from a line start.
  const std::string now = server.log();
  const size_t at = now.find(content);
  ASSERT_NE(std::string::npos, at);
  EXPECT_TRUE(at > 0 && now[at - 1] == '\n');
  EXPECT_TRUE(server.waitForLog("is larger than one reply can carry: sending its last " +
                                std::to_string(content.size()) + " bytes"));
}
