// The simulator's command reader: words, quotes and escapes, hex data, and
// the refusals of malformed lines (they come from a person or a socket).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Simulator.h"

using namespace devsim;

TEST(DevsimCommandWords, SplitsQuotesAndEscapes) {
  struct Row {
    const char* line;
    std::vector<std::string> words;
  };
  // The literals pass through two readers. C++ turns "\\x02" into the four characters \x02, and
  // SplitWords must turn those into one byte. The NUL row is built with std::string(1, '\0')
  // because a plain literal would end at that byte and compare as empty.
  const Row rows[] = {
      {"scan 123", {"scan", "123"}},
      {"  send\t\"a b\"  ", {"send", "a b"}},
      {"send \"ST;\\x02\\r\\n\\\"\"", {"send", std::string("ST;\x02\r\n\"")}},
      {"send 'C:\\raw \"x\"'", {"send", "C:\\raw \"x\""}},
      {"send a\\ b", {"send", "a b"}},
      {"nak 2 # two of them", {"nak", "2"}},
      {"send \"\\x00\"", {"send", std::string(1, '\0')}},
      {"", {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    std::vector<std::string> words;
    std::string error;
    ASSERT_TRUE(SplitWords(r.line, &words, &error)) << error;
    EXPECT_EQ(r.words, words);
  }
  // In order: two quotes never closed, \x with one hex digit, an unknown escape, and a backslash
  // with nothing after it.
  for (const char* bad : {"send \"open", "send 'open", "send \\x4", "send \\q", "send abc\\"}) {
    SCOPED_TRACE(bad);
    std::vector<std::string> words;
    std::string error;
    EXPECT_FALSE(SplitWords(bad, &words, &error));
    EXPECT_FALSE(error.empty());
  }
}

TEST(DevsimCommandWords, HexData) {
  Bytes b;
  ASSERT_TRUE(ParseHex("02 41:42,03", &b));
  EXPECT_EQ((Bytes{0x02, 0x41, 0x42, 0x03}), b);
  // Same b as before: the four earlier bytes must be replaced, not added to.
  ASSERT_TRUE(ParseHex("ff00", &b));
  EXPECT_EQ((Bytes{0xFF, 0x00}), b);
  // Digits pair up within a run: "0 2" is two halves, not 02.
  for (const char* bad : {"0", "0 2", "zz", "123"}) EXPECT_FALSE(ParseHex(bad, &b)) << bad;
}
