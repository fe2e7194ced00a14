// The files served to clients: masking of transaction keys, text-mode line
// ends, and the cut of a file too long for one reply.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "ClientFileReader.h"
#include "platform/ChildProcess.h"

using TVK::ClientFileReader;

namespace {

class ClientFileReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _dir = platform::MakeTempPath("tvk-filereader-", true);
    ASSERT_FALSE(_dir.empty());
  }
  void TearDown() override { platform::RemoveTree(_dir); }

  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = _dir + "/" + name;
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    EXPECT_TRUE(out.good());
    return path;
  }

  std::string _dir;
};

std::string Masked(std::string xml) {
  ClientFileReader::MaskSecrets(&xml);
  return xml;
}

TEST(ClientFileReaderMask, AttributeFormsAreMaskedByteForByte) {
  struct Row {
    const char* in;
    const char* out;
  };
  const std::vector<Row> rows = {
      {R"(<w transactionKey="1A,2B,3C"/>)", R"(<w transactionKey="????????"/>)"},
      {R"(<w transactionKey='1A,2B'/>)", R"(<w transactionKey='?????'/>)"},
      {R"(<w transactionKey = "1A" a="b"/>)", R"(<w transactionKey = "??" a="b"/>)"},
      {"<w\ttransactionKey\n=\t'1A'/>", "<w\ttransactionKey\n=\t'?\?'/>"},
      // The other quote belongs to the value.
      {R"(<w transactionKey="a'b"/>)", R"(<w transactionKey="???"/>)"},
      {R"(<w transactionKey=''/>)", R"(<w transactionKey=''/>)"},
      // Names that only contain the attribute's name, and mentions without a value.
      {R"(<w mytransactionKey="1A"/>)", R"(<w mytransactionKey="1A"/>)"},
      {R"(<w transactionKeyType="DEFAULT"/>)", R"(<w transactionKeyType="DEFAULT"/>)"},
      {"<!-- transactionKey is set below -->", "<!-- transactionKey is set below -->"},
      // Every occurrence, and the attributes next to a key are left alone.
      {R"(<a transactionKey="11"/><b keyType="X" transactionKey='2222' n="1"/>)",
       R"(<a transactionKey="??"/><b keyType="X" transactionKey='????' n="1"/>)"},
      // A file cut inside a value: the rest of it is masked.
      {R"(<w transactionKey="1A,2)", R"(<w transactionKey="????)"},
      {"transactionKey=\"1A\"", "transactionKey=\"??\""},
  };
  for (const Row& row : rows) {
    const std::string out = Masked(row.in);
    EXPECT_EQ(row.out, out) << row.in;
    EXPECT_EQ(std::string(row.in).size(), out.size()) << row.in;
  }
}

TEST_F(ClientFileReaderTest, TextModeTurnsCarriageReturnLineFeedIntoLineFeed) {
  const std::string file = "a\r\nb\r\n\r\nc\rd\r\r\ne\n\r";
  std::string text;
  ASSERT_EQ(ClientFileReader::kOk, ClientFileReader::ReadText(write("log", file), 1000, &text));
  EXPECT_EQ("a\nb\n\nc\rd\r\ne\n\r", text);
  EXPECT_LT(text.size(), file.size());

  ASSERT_EQ(ClientFileReader::kOk, ClientFileReader::ReadText(write("empty", ""), 1000, &text));
  EXPECT_EQ("", text);
}

TEST_F(ClientFileReaderTest, ConfigurationIsServedWithItsKeysMasked) {
  const std::string file = "<r>\r\n <w transactionKey=\"1A,2B\"\r\n    keyType=\"DEFAULT\"/>\r\n</r>\r\n";
  std::string text;
  ASSERT_EQ(ClientFileReader::kOk,
            ClientFileReader::ReadText(write("conf.xml", file), 1000, &text, ClientFileReader::kConfiguration));
  EXPECT_EQ("<r>\n <w transactionKey=\"?????\"\n    keyType=\"DEFAULT\"/>\n</r>\n", text);
  // Plain text is served as it is.
  ASSERT_EQ(ClientFileReader::kOk, ClientFileReader::ReadText(write("log", file), 1000, &text));
  EXPECT_NE(std::string::npos, text.find("1A,2B"));
}

TEST(ClientFileReaderCut, NewestWholeLinesThatFit) {
  struct Row {
    const char* in;
    size_t max;
    const char* out;
    bool cut;
  };
  const std::vector<Row> rows = {
      {"ab\ncd\n", 6, "ab\ncd\n", false},
      // The cut falls on a line start: that line is kept.
      {"ab\ncd\nef\n", 6, "cd\nef\n", true},
      {"ab\ncd\nef\n", 5, "ef\n", true},
      {"ab\ncd\nef", 4, "ef", true},
      // No line start leaves anything: the last bytes as they are.
      {"abcdefgh\n", 4, "fgh\n", true},
      {"abcdefgh", 3, "fgh", true},
      {"abc", 0, "", true},
  };
  for (const Row& row : rows) {
    std::string text = row.in;
    EXPECT_EQ(row.cut, ClientFileReader::KeepNewest(&text, row.max)) << row.in << " / " << row.max;
    EXPECT_EQ(row.out, text) << row.in << " / " << row.max;
  }
}

TEST(ClientFileReaderCut, ACutInsideALongLineStartsMidLine) {
  const size_t near = ClientFileReader::kNearLineStart;
  // A long line of 'x', its line end `skip` bytes after the cut, then 'y's.
  struct Row {
    size_t skip;
    size_t max;
    bool midLine;
  } rows[] = {
      {10, 200000, false},          // the line start is near: whole lines
      {near, 200000, false},
      {near + 1, 200000, true},     // farther: the last bytes as they are
      {199000, 200000, true},       // the next line start would leave almost nothing
      {20, 40, false},              // small replies: within half of what fits
      {21, 40, true},
  };
  for (const Row& row : rows) {
    const size_t tail = row.max - row.skip;
    std::string text = std::string(row.max, 'x') + "\n" + std::string(tail, 'y');
    ASSERT_TRUE(ClientFileReader::KeepNewest(&text, row.max));
    EXPECT_EQ(row.midLine, text[0] == 'x') << row.skip << " / " << row.max;
    EXPECT_EQ(row.midLine ? row.max : tail, text.size()) << row.skip << " / " << row.max;
  }
}

// A long file is read from near its end only; what is kept must be what a
// read of the whole file would keep, wherever the CR LF pairs fall.
TEST_F(ClientFileReaderTest, LongLogKeepsTheSameNewestPartAsAWholeRead) {
  for (size_t lead = 0; lead < 4; ++lead) {
    for (size_t max : {size_t(40), size_t(41), size_t(57)}) {
      std::string file(lead, 'x');
      for (int i = 0; i < 60; ++i) file += "line " + std::to_string(i) + (i % 3 == 0 ? "\n" : "\r\n");
      std::string whole;
      for (size_t i = 0; i < file.size(); ++i)
        if (!(file[i] == '\r' && i + 1 < file.size() && file[i + 1] == '\n')) whole.push_back(file[i]);
      ClientFileReader::KeepNewest(&whole, max);

      std::string text;
      ASSERT_EQ(ClientFileReader::kTruncated, ClientFileReader::ReadText(write("log", file), max, &text));
      EXPECT_EQ(whole, text) << "lead " << lead << ", max " << max;
      EXPECT_LE(text.size(), max);
      EXPECT_EQ("line 59\r\n", file.substr(file.size() - 9));
      EXPECT_EQ("line 59\n", text.substr(text.size() - 8));
    }
  }
}

TEST_F(ClientFileReaderTest, ConfigurationCutKeepsNoPartOfAKey) {
  // A key whose value runs over two lines, the second of which would start
  // the part that fits if the cut came before the masking.
  std::string file = "<r>\n";
  for (int i = 0; i < 50; ++i) file += "<!-- filler " + std::to_string(i) + " -->\n";
  file += "<w transactionKey=\"1A,2B,\n3C,4D,5E\"/>\n</r>\n";
  const size_t max = std::string("3C,4D,5E\"/>\n</r>\n").size() + 3;
  std::string text;
  ASSERT_EQ(ClientFileReader::kTruncated,
            ClientFileReader::ReadText(write("conf.xml", file), max, &text, ClientFileReader::kConfiguration));
  EXPECT_EQ(std::string::npos, text.find("3C,4D,5E")) << text;
  // The value's line end is masked too: the kept part starts inside the
  // masked value, which shows no byte of the key.
  EXPECT_EQ(std::string("???????????\"/>\n</r>\n"), text);
}

TEST_F(ClientFileReaderTest, MissingFileOrDirectoryCannotBeRead) {
  std::string text = "stale";
  EXPECT_EQ(ClientFileReader::kCannotOpen, ClientFileReader::ReadText(_dir + "/none", 100, &text));
  EXPECT_EQ("", text);
  EXPECT_EQ(ClientFileReader::kCannotOpen, ClientFileReader::ReadText(_dir, 100, &text));
  EXPECT_EQ(ClientFileReader::kCannotOpen,
            ClientFileReader::ReadText(_dir, 100, &text, ClientFileReader::kConfiguration));
}

}  // namespace
