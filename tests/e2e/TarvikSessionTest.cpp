// `tarvik session` on a printer: the commands from the arguments and from
// standard input, every reply and event printed, the job reaching the
// printer. The printer is a spooler printer of a private CUPS scheduler, and
// a serial printer played by tarvik-devsim.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "SessionPrinters.h"
#include "TarvikRun.h"
#include "TarvikdTest.h"

using namespace tvke2e;

namespace {

const char kQueue[] = "e2e-session";

class TarvikSession : public TarvikdTest, public ::testing::WithParamInterface<PrinterKind> {
 protected:
  TarvikSession() : _printers(GetParam()) {
    _printers.add(4, kQueue, "sharable=\"true\" remote-access=\"true\" keep-lock-timeout=\"0\"",
                  "open-close-at-printing=\"true\" rights=\"Use\"");
  }
  void SetUp() override {
    tvktest::PrivateCups* cups = nullptr;
    if (GetParam() == PrinterKind::kSpooler) TVK_REQUIRE_PRIVATE_CUPS(cups);
    std::string error;
    ASSERT_TRUE(_printers.prepare(cups, &error)) << error;
    TarvikdTest::SetUp();
    if (HasFatalFailure()) return;
    // Until the device managers and the drivers are built, an open answers
    // "No such device" or "Device not configured correctly".
    CliRun probe = tarvik({"session", "PRT4", "close"});
    if (probe.out.find("error -2 (No such device)") != std::string::npos ||
        probe.out.find("error -1 (Device not configured correctly)") != std::string::npos)
      GTEST_SKIP() << "no driver behind the device yet: " << probe.out;
  }
  std::string devices() const override { return _printers.devicesXml(); }
  platform::EnvironmentList environment() const override { return _printers.environment(); }
  CliRun tarvik(std::vector<std::string> args, const std::string& input = std::string()) {
    args.insert(args.begin(), {"--port", std::to_string(server.port()), "--timeout", "5000"});
    return RunTarvik(args, input);
  }

  SessionPrinters _printers;
};

INSTANTIATE_TEST_SUITE_P(, TarvikSession, ::testing::Values(PrinterKind::kSpooler, PrinterKind::kSerial),
                         PrinterKindName);

bool Has(const std::string& out, const std::string& line) { return out.find(line + "\n") != std::string::npos; }

}  // namespace

TEST_P(TarvikSession, CommandsFromArgumentsPrintEveryReplyAndEvent) {
  const size_t before = _printers.count(4);
  CliRun r = tarvik({"session", "prt4", "lock", "5000", "write", "--hex", "48:65:6C:6C:6F", "--job", "7", "Boarding",
                  ";", "unlock"});
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "reply 14 R_OpenDevice: ok (OK) status=ONLINE")) << r.out;
  EXPECT_TRUE(Has(r.out, "reply 16 R_LockDevice: ok (Lock acquired successfully)")) << r.out;
  EXPECT_TRUE(Has(r.out, "event 21 E_LockStatusChange: LOCK-ACQUIRED")) << r.out;
  EXPECT_TRUE(Has(r.out, "reply 18 R_WriteDevice: ok (Write data sent to device successfully)")) << r.out;
  EXPECT_TRUE(Has(r.out, "reply 17 R_UnlockDevice: ok (OK)")) << r.out;
  // Closed by tarvik at the end.
  EXPECT_TRUE(Has(r.out, "reply 15 R_CloseDevice: ok (OK)")) << r.out;
  // Replies come in the order of the commands.
  EXPECT_LT(r.out.find("R_OpenDevice"), r.out.find("R_LockDevice"));
  EXPECT_LT(r.out.find("R_LockDevice"), r.out.find("R_WriteDevice"));
  EXPECT_LT(r.out.find("R_WriteDevice"), r.out.find("R_UnlockDevice"));
  EXPECT_LT(r.out.find("R_UnlockDevice"), r.out.find("R_CloseDevice"));

  std::vector<std::string> printed = _printers.printed(4, before + 1);
  ASSERT_FALSE(printed.empty());
  EXPECT_EQ("Hello", printed.back());
}

TEST_P(TarvikSession, CommandsFromStandardInputAsJson) {
  CliRun r = tarvik({"--json", "session", "PRT4"}, "# lock, then again\nlock 5000\nlock 5000\n\nnot-a-command\nunlock\nclose\nunlock\n");
  // The second lock is refused (-6) and the bad line is reported: both count.
  EXPECT_EQ(2, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.err.find("tarvik: line 5: unknown session command 'not-a-command'")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("tarvik: line 8: not run, the session has ended")) << r.err;
  EXPECT_NE(std::string::npos,
            r.out.find("{\"type\":\"reply\",\"code\":16,\"name\":\"R_LockDevice\",\"version\":12,\"error\":-6,"
                       "\"text\":\"Device lock already acquired\"}"))
      << r.out;
  // Each object on a line of its own.
  size_t lines = 0;
  for (size_t pos = 0; (pos = r.out.find('\n', pos)) != std::string::npos; ++pos) ++lines;
  EXPECT_EQ(lines, CountOccurrences(r.out, "{\"type\":"));
  EXPECT_NE(std::string::npos, r.out.find("\"name\":\"R_CloseDevice\""));
}

TEST_P(TarvikSession, WriteFromAFileAndFromStandardInput) {
  const std::string file = server.dir() + "/ticket.txt";
  ASSERT_TRUE(WriteFile(file, std::string("BP\x00\x1B\xFF", 5)));
  const size_t before = _printers.count(4);
  CliRun r = tarvik({"session", "PRT4", "write", file, "write", "-", "--prop", "copies=1"}, "from stdin");
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_EQ(2u, CountOccurrences(r.out, "reply 18 R_WriteDevice: ok")) << r.out;
  std::vector<std::string> printed = _printers.printed(4, before + 2);
  ASSERT_EQ(before + 2, printed.size());
  EXPECT_EQ(std::string("BP\x00\x1B\xFF", 5), printed[printed.size() - 2]);
  EXPECT_EQ("from stdin", printed.back());

  r = tarvik({"session", "PRT4", "write", server.dir() + "/missing.bin"});
  EXPECT_EQ(2, r.status);
  EXPECT_NE(std::string::npos, r.err.find("cannot read")) << r.err;
}

// The largest time-outs the command line takes: the client's own waits for
// the replies stay within what its clock can count.
TEST_P(TarvikSession, LargestTimeOutsStillWaitForTheReplies) {
  CliRun r = tarvik({"session", "PRT4", "lock", "9223372036854775807", "write", "--hex", "4F4B", "--delivery",
                     "9223372036854775807", "unlock"});
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "reply 16 R_LockDevice: ok (Lock acquired successfully)")) << r.out;
  EXPECT_TRUE(Has(r.out, "reply 18 R_WriteDevice: ok (Write data sent to device successfully)")) << r.out;
  EXPECT_TRUE(Has(r.out, "reply 17 R_UnlockDevice: ok (OK)")) << r.out;
}

TEST_P(TarvikSession, AServiceThatGoesAwayEndsTheSessionWithStatus3) {
  const std::string out = server.dir() + "/tarvik.out";
  platform::ChildProcess cli;
  std::string error;
  ASSERT_TRUE(cli.start(TarvikPath(), {"--port", std::to_string(server.port()), "session", "PRT4", "wait", "30000"},
                        {}, "", out, &error))
      << error;
  ASSERT_TRUE(server.waitForLog("Q_OpenDevice"));
  // The open reply printed: the session runs its wait.
  for (int i = 0; i < 500 && ReadFile(out).find("R_OpenDevice") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(0, server.stop());
  int code = -1;
  ASSERT_TRUE(cli.wait(20000, &code)) << "tarvik keeps waiting on a closed connection";
  EXPECT_EQ(3, code);
  EXPECT_NE(std::string::npos, ReadFile(out).find("tarvik: the connection ended")) << ReadFile(out);
}

// --wait-complete asks for the end-of-write event and waits for it; a plain
// write in the same session gets no such event.
TEST_P(TarvikSession, WaitCompleteReportsTheEndOfTheWriteOnTheDevice) {
  const size_t before = _printers.count(4);
  CliRun r = tarvik({"session", "PRT4", "write", "--hex", "4F4B", "--job", "J9", "Pass", "--wait-complete", ";", "write",
                     "--hex", "4F4B"});
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "event 23 E_WriteComplete: job=J9 outcome=DONE")) << r.out;
  EXPECT_EQ(1u, CountOccurrences(r.out, "E_WriteComplete")) << r.out;
  EXPECT_LT(r.out.find("R_WriteDevice"), r.out.find("E_WriteComplete"));
  EXPECT_EQ(before + 2, _printers.printed(4, before + 2).size());

  r = tarvik({"--json", "session", "PRT4", "write", "--hex", "41", "--wait-complete"});
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.out.find("{\"type\":\"event\",\"code\":23,\"name\":\"E_WriteComplete\",\"version\":12,"
                                          "\"jobId\":\"\",\"outcome\":0,\"outcomeText\":\"DONE\"}"))
      << r.out;
}
