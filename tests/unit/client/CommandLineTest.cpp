// Parsing of tarvik's command line and session commands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CommandLine.h"
#include "DeviceName.h"

using namespace TVK;

namespace {

// The pointers in argv borrow from `words`, which is held by value and so outlives the call. Slot
// 0 is filled with the program name, as main() would receive it: {"list"} goes in as argc 2, and
// an empty list still as argc 1.
CliParse_t Parse(std::vector<std::string> words, CliOptions* o, std::string* error) {
  std::vector<const char*> argv;
  argv.push_back("tarvik");
  for (const std::string& w : words) argv.push_back(w.c_str());
  return ParseCommandLine(static_cast<int>(argv.size()), argv.data(), o, error);
}

// For input that must parse. ASSERT_TRUE cannot be used in a function that returns a value, so
// after a failure the test runs on with whatever `out` holds; callers therefore assert the size
// before they index the result.
std::vector<SessionCommand> Commands(const std::vector<std::string>& words) {
  std::vector<SessionCommand> out;
  std::string error;
  EXPECT_TRUE(ParseSessionCommands(words, &out, &error)) << error;
  return out;
}

}  // namespace

TEST(DeviceName, SplitsTypeAndIndex) {
  struct Row {
    const char* text;
    bool ok;
    const char* type;
    unsigned index;
  };
  // An index runs up to 65535, the largest 16-bit value, and 65536 is refused instead of wrapping
  // to 0. A name is letters followed by digits with nothing between or after them, so "PR1T",
  // "PRT-1" and "PRT 1" all fail. The type and index columns of a refused row are fillers that the
  // loop does not compare.
  const Row rows[] = {
      {"PRT1", true, "PRT", 1},     {"btp12", true, "BTP", 12},  {"ATB0", true, "ATB", 0},
      {"MSR65535", true, "MSR", 65535}, {"MSR65536", false, "", 0}, {"PRT", false, "", 0},
      {"12", false, "", 0},         {"", false, "", 0},          {"PR1T", false, "", 0},
      {"PRT-1", false, "", 0},      {"PRT 1", false, "", 0},
  };
  for (const Row& r : rows) {
    DeviceName d;
    std::string error;
    ASSERT_EQ(r.ok, DeviceName::Parse(r.text, &d, &error)) << r.text;
    if (r.ok) {
      EXPECT_EQ(r.type, d.type) << r.text;
      EXPECT_EQ(r.index, d.index) << r.text;
      // The expected text is built from the columns, not from r.text, because str() gives the
      // upper-case form: "btp12" comes back as "BTP12".
      EXPECT_EQ(std::string(r.type) + std::to_string(r.index), d.str());
    } else {
      EXPECT_FALSE(error.empty()) << r.text;
    }
  }
}

TEST(CommandLine, OptionsAndCommands) {
  CliOptions o;
  std::string error;
  ASSERT_EQ(kCliOk, Parse({"list"}, &o, &error)) << error;
  EXPECT_EQ("list", o.command);
  EXPECT_EQ("127.0.0.1", o.host);
  EXPECT_EQ(kDefaultTarvikPort, o.port);
  EXPECT_FALSE(o.json);

  // Each parse gets new options, so a value left from the parse before cannot satisfy the checks
  // that follow.
  o = CliOptions();
  // Every global option here differs from its default, and the device is given in lower case, so
  // "prt2" has to arrive as type PRT and index 2.
  ASSERT_EQ(kCliOk, Parse({"--host", "10.1.2.3", "--port", "9200", "--json", "--timeout", "500", "info", "prt2"},
                          &o, &error))
      << error;
  EXPECT_EQ("info", o.command);
  EXPECT_EQ("10.1.2.3", o.host);
  EXPECT_EQ(9200, o.port);
  EXPECT_TRUE(o.json);
  EXPECT_EQ(500u, o.timeoutMs);
  EXPECT_EQ("PRT", o.device.type);
  EXPECT_EQ(2, o.device.index);

  // One-shot commands also take options after their arguments.
  o = CliOptions();
  ASSERT_EQ(kCliOk, Parse({"wsid", "--json"}, &o, &error)) << error;
  EXPECT_TRUE(o.json);

  // Everything after the session's device belongs to its commands, options
  // that look global included.
  o = CliOptions();
  // The two --json words are told apart by position: the first stands before the command, the
  // second behind the device BTP1, and only the second may turn up in sessionWords.
  ASSERT_EQ(kCliOk, Parse({"--json", "session", "BTP1", "lock", "--preempt", "--json"}, &o, &error)) << error;
  EXPECT_EQ("session", o.command);
  EXPECT_EQ((std::vector<std::string>{"lock", "--preempt", "--json"}), o.sessionWords);

  // Help and version have results of their own, so a caller can tell them both from a command to
  // run and from an error.
  EXPECT_EQ(kCliHelp, Parse({"--help"}, &o, &error));
  EXPECT_EQ(kCliHelp, Parse({"help"}, &o, &error));
  EXPECT_EQ(kCliVersion, Parse({"--version"}, &o, &error));
}

TEST(CommandLine, BadUsageIsRefusedWithAReason) {
  // The empty row leaves just the program name in argv. Ports 0 and 65536 lie directly outside the
  // accepted range, "PRT" is a device without an index, and a last "--port" has no value to take.
  const std::vector<std::vector<std::string> > bad = {
      {},
      {"frobnicate"},
      {"info"},
      {"info", "PRT"},
      {"list", "extra"},
      {"--port", "0", "list"},
      {"--port", "65536", "list"},
      {"--port", "x", "list"},
      {"--port"},
      {"--timeout", "-1", "list"},
      {"--host", "", "list"},
      {"--bogus", "list"},
      {"session"},
  };
  for (const auto& words : bad) {
    CliOptions o;
    std::string error;
    // words[0] does not exist for the empty row, so the failure message needs a substitute there.
    EXPECT_EQ(kCliError, Parse(words, &o, &error)) << (words.empty() ? std::string("(none)") : words[0]);
    EXPECT_FALSE(error.empty());
  }
}

TEST(SessionCommands, SuccessiveWordsAndSeparators) {
  // Without separators a command ends once its arguments are complete.
  std::vector<SessionCommand> c = Commands({"lock", "5000", "write", "pass.txt", "--job", "7", "Boarding", "unlock",
                                            "flush", "3", "wait", "20", "close"});
  // Thirteen words make six commands. --job takes two words, the id 7 and the name Boarding, so
  // the `unlock` after them begins the third command.
  ASSERT_EQ(6u, c.size());
  EXPECT_EQ(SessionCommand::kLock, c[0].kind);
  EXPECT_EQ(5000, c[0].lockTimeoutMs);
  EXPECT_FALSE(c[0].preemptive);
  EXPECT_EQ(SessionCommand::kWrite, c[1].kind);
  EXPECT_EQ(SessionCommand::kFromFile, c[1].source);
  EXPECT_EQ("pass.txt", c[1].file);
  EXPECT_EQ("7", c[1].write.jobId);
  EXPECT_EQ("Boarding", c[1].write.jobName);
  EXPECT_EQ(SessionCommand::kUnlock, c[2].kind);
  EXPECT_EQ(SessionCommand::kFlush, c[3].kind);
  EXPECT_EQ(3, c[3].mask);
  EXPECT_EQ(SessionCommand::kWait, c[4].kind);
  EXPECT_EQ(20u, c[4].waitMs);
  EXPECT_EQ(SessionCommand::kClose, c[5].kind);

  // ';' as a word, glued to a word, or inside one.
  c = Commands({"lock;", "write", "--hex", "1B40", ";", "unlock;close"});
  // "lock;" gives one command and "unlock;close" two, which with the write in between makes four.
  ASSERT_EQ(4u, c.size());
  EXPECT_EQ(SessionCommand::kLock, c[0].kind);
  // A lock without a number waits 10000 ms.
  EXPECT_EQ(10000, c[0].lockTimeoutMs);
  EXPECT_EQ(SessionCommand::kFromHex, c[1].source);
  EXPECT_EQ(std::string("\x1B\x40"), c[1].write.data);
  EXPECT_EQ(SessionCommand::kUnlock, c[2].kind);
  EXPECT_EQ(SessionCommand::kClose, c[3].kind);

  // An empty argument is a value, not nothing.
  c = Commands({"write", "f", "--job", "", "Bag tag", "unlock"});
  // --job takes its two words by position. If the empty id were dropped, "Bag tag" would become
  // the id and `unlock` the name, and one command would remain instead of two.
  ASSERT_EQ(2u, c.size());
  EXPECT_EQ("", c[0].write.jobId);
  EXPECT_EQ("Bag tag", c[0].write.jobName);
  EXPECT_EQ(SessionCommand::kUnlock, c[1].kind);

  // A file named like a command is a file when it stands where the data goes.
  c = Commands({"write", "unlock", "unlock"});
  // The first `unlock` fills the data argument that write still lacks; the second finds write
  // complete and starts a command.
  ASSERT_EQ(2u, c.size());
  EXPECT_EQ("unlock", c[0].file);
  EXPECT_EQ(SessionCommand::kUnlock, c[1].kind);
}

TEST(SessionCommands, LockAndWriteOptions) {
  std::vector<SessionCommand> c = Commands({"lock", "--preempt", "-1", "lock", "0", "--preempt"});
  // "-1" is read as the time-out although it begins with a dash, and --preempt may stand on either
  // side of the number. An explicit 0 must stay 0 and not turn into the default of 10000.
  ASSERT_EQ(2u, c.size());
  EXPECT_TRUE(c[0].preemptive);
  EXPECT_EQ(-1, c[0].lockTimeoutMs);
  EXPECT_TRUE(c[1].preemptive);
  EXPECT_EQ(0, c[1].lockTimeoutMs);

  c = Commands({"write", "-", "--delivery", "3000", "--expect-response", "--prop", "copies=2", "--prop",
                "tray=a=b", "--query-version", "5"});
  ASSERT_EQ(1u, c.size());
  const WriteRequest& w = c[0].write;
  EXPECT_EQ(SessionCommand::kFromStdin, c[0].source);
  EXPECT_EQ(3000, w.deliveryTimeoutMs);
  // The response time-out follows the delivery time-out unless given.
  EXPECT_EQ(3000, w.responseTimeoutMs);
  EXPECT_TRUE(w.expectResponse);
  ASSERT_EQ(2u, w.properties.size());
  EXPECT_EQ("copies", w.properties[0].first);
  EXPECT_EQ("2", w.properties[0].second);
  EXPECT_EQ("tray", w.properties[1].first);
  // A property is split at its first '=', so "tray=a=b" keeps the second one in the value.
  EXPECT_EQ("a=b", w.properties[1].second);
  EXPECT_EQ(5, w.version);

  // The options come before the file name here, and --response before --delivery: the later
  // delivery value of 50 must not overwrite the 200 that was given explicitly.
  c = Commands({"write", "--response", "200", "--delivery", "50", "f.bin"});
  ASSERT_EQ(1u, c.size());
  EXPECT_EQ(50, c[0].write.deliveryTimeoutMs);
  EXPECT_EQ(200, c[0].write.responseTimeoutMs);
  EXPECT_EQ(7, c[0].write.version);
  EXPECT_FALSE(c[0].write.expectResponse);

  c = Commands({"flush", "0x2"});
  ASSERT_EQ(1u, c.size());
  // The mask may be written in hexadecimal as well as in decimal.
  EXPECT_EQ(2, c[0].mask);
}

TEST(SessionCommands, BadCommandsAreRefused) {
  // "ABC" has an odd number of digits and "GG" none that are hexadecimal. Hex data plus a file
  // name would give one write two sources. In the --job row with ';', the separator ends the
  // command, so "x" cannot serve as the missing job name. A flush mask of 0 or of 4 and above is
  // refused, while 2 and 3 are accepted in the tests above.
  const std::vector<std::vector<std::string> > bad = {
      {"open", "PRT1"},
      {"lock", "soon"},
      {"lock", "5", "6"},
      {"unlock", "now"},
      {"write"},
      {"write", "--hex"},
      {"write", "--hex", "ABC"},
      {"write", "--hex", "GG"},
      {"write", "a", "b"},
      {"write", "--hex", "41", "f.bin"},
      {"write", "f", "--job", "1"},
      {"write", "f", "--job", "1", ";", "x"},
      {"write", "f", "--delivery"},
      {"write", "f", "--delivery", "x"},
      {"write", "f", "--prop", "novalue"},
      {"write", "f", "--prop", "=v"},
      {"write", "f", "--colour"},
      {"flush"},
      {"flush", "256"},
      {"flush", "0"},
      {"flush", "4"},
      {"flush", "255"},
      {"flush", "-1"},
      {"flush", "two"},
      {"wait"},
      {"wait", "-5"},
      {"close", "now"},
  };
  for (const auto& words : bad) {
    std::vector<SessionCommand> out;
    std::string error;
    std::string joined;
    for (const auto& w : words) joined += w + " ";
    EXPECT_FALSE(ParseSessionCommands(words, &out, &error)) << joined;
    EXPECT_FALSE(error.empty()) << joined;
  }
}

TEST(SessionCommands, InputLinesSplitIntoWords) {
  struct Row {
    const char* line;
    std::vector<std::string> words;
  };
  // A backslash escapes the next character outside quotes and inside double quotes, but is an
  // ordinary character inside single quotes. '#' opens a comment only at the start of a word, so
  // "x#y" stays whole. A pair of quotes with nothing inside is one empty word, whereas an empty
  // line has no words. The trailing \r of a CRLF line is dropped.
  const Row rows[] = {
      {"lock 5000", {"lock", "5000"}},
      {"  write 'my file.txt'  --job 1 \"Bag tag\" ", {"write", "my file.txt", "--job", "1", "Bag tag"}},
      {"write a\\ b", {"write", "a b"}},
      {"write \"q\\\"uote\"", {"write", "q\"uote"}},
      {"write 'back\\slash'", {"write", "back\\slash"}},
      {"# a comment", {}},
      {"unlock # and the rest", {"unlock"}},
      {"write x#y", {"write", "x#y"}},
      {"''", {""}},
      {"", {}},
      {"flush 3\r", {"flush", "3"}},
  };
  for (const Row& r : rows) {
    std::vector<std::string> words;
    std::string error;
    ASSERT_TRUE(SplitCommandLine(r.line, &words, &error)) << r.line;
    EXPECT_EQ(r.words, words) << r.line;
  }
  std::vector<std::string> words;
  std::string error;
  EXPECT_FALSE(SplitCommandLine("write 'open", &words, &error));
  EXPECT_FALSE(SplitCommandLine("write \"open", &words, &error));
}

TEST(SessionCommands, HexBytes) {
  std::string bytes, error;
  ASSERT_TRUE(ParseHexBytes("00ff 7F:0a", &bytes, &error));
  // The explicit length is needed because the first byte is NUL: built from the bare literal, the
  // string would be empty. Spaces and colons may separate the pairs, and digits may be in either
  // case.
  EXPECT_EQ(std::string("\x00\xFF\x7F\x0A", 4), bytes);
  // Digits must come in pairs, and the 0x prefix that a flush mask may carry is refused here.
  EXPECT_FALSE(ParseHexBytes("0", &bytes, &error));
  EXPECT_FALSE(ParseHexBytes("0x41", &bytes, &error));
}
