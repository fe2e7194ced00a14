// `tarvik session` on a spooler printer of a private CUPS scheduler: the
// commands from the arguments and from standard input, every reply and event
// printed, the job reaching the printer.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "PrivateCupsTarvikdTest.h"
#include "TarvikRun.h"

using namespace tvke2e;

namespace {

const char kQueue[] = "e2e-session";

class TarvikSession : public PrivateCupsTarvikdTest {
 protected:
  void SetUp() override {
    PrivateCupsTarvikdTest::SetUp();
    if (_cups == nullptr || HasFatalFailure()) return;
    // Until the device managers and the spooler driver are built, an open
    // answers "No such device" or "Device not configured correctly".
    CliRun probe = tarvik({"session", "PRT4", "close"});
    if (probe.out.find("error -2 (No such device)") != std::string::npos ||
        probe.out.find("error -1 (Device not configured correctly)") != std::string::npos)
      GTEST_SKIP() << "no spooler driver behind the device yet: " << probe.out;
  }
  std::string devices() const override {
    return std::string(R"(
  <device type="PRT" index="4">
    <settings sharable="true" remote-access="true" keep-lock-timeout="0"/>
    <spooler name=")") + kQueue + R"(" open-close-at-printing="true" rights="Use"/>
  </device>
)";
  }
  CliRun tarvik(std::vector<std::string> args, const std::string& input = std::string()) {
    args.insert(args.begin(), {"--port", std::to_string(server.port()), "--timeout", "5000"});
    return RunTarvik(args, input);
  }
};

bool Has(const std::string& out, const std::string& line) { return out.find(line + "\n") != std::string::npos; }

}  // namespace

TEST_F(TarvikSession, CommandsFromArgumentsPrintEveryReplyAndEvent) {
  const size_t before = _cups->jobs(kQueue).size();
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

  std::vector<tvktest::CapturedJob> jobs;
  ASSERT_TRUE(_cups->waitForJobs(kQueue, before + 1, &jobs));
  EXPECT_EQ("Hello", jobs.back().bytes);
}

TEST_F(TarvikSession, CommandsFromStandardInputAsJson) {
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

TEST_F(TarvikSession, WriteFromAFileAndFromStandardInput) {
  const std::string file = server.dir() + "/ticket.txt";
  ASSERT_TRUE(WriteFile(file, std::string("BP\x00\x1B\xFF", 5)));
  const size_t before = _cups->jobs(kQueue).size();
  CliRun r = tarvik({"session", "PRT4", "write", file, "write", "-", "--prop", "copies=1"}, "from stdin");
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_EQ(2u, CountOccurrences(r.out, "reply 18 R_WriteDevice: ok")) << r.out;
  std::vector<tvktest::CapturedJob> jobs;
  ASSERT_TRUE(_cups->waitForJobs(kQueue, before + 2, &jobs));
  ASSERT_EQ(before + 2, jobs.size());
  EXPECT_EQ(std::string("BP\x00\x1B\xFF", 5), jobs[jobs.size() - 2].bytes);
  EXPECT_EQ("from stdin", jobs.back().bytes);

  r = tarvik({"session", "PRT4", "write", server.dir() + "/missing.bin"});
  EXPECT_EQ(2, r.status);
  EXPECT_NE(std::string::npos, r.err.find("cannot read")) << r.err;
}

// The largest time-outs the command line takes: the client's own waits for
// the replies stay within what its clock can count.
TEST_F(TarvikSession, LargestTimeOutsStillWaitForTheReplies) {
  CliRun r = tarvik({"session", "PRT4", "lock", "9223372036854775807", "write", "--hex", "4F4B", "--delivery",
                     "9223372036854775807", "unlock"});
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "reply 16 R_LockDevice: ok (Lock acquired successfully)")) << r.out;
  EXPECT_TRUE(Has(r.out, "reply 18 R_WriteDevice: ok (Write data sent to device successfully)")) << r.out;
  EXPECT_TRUE(Has(r.out, "reply 17 R_UnlockDevice: ok (OK)")) << r.out;
}

TEST_F(TarvikSession, AServiceThatGoesAwayEndsTheSessionWithStatus3) {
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
TEST_F(TarvikSession, WaitCompleteReportsTheEndOfTheWriteOnTheDevice) {
  const size_t before = _cups->jobs(kQueue).size();
  CliRun r = tarvik({"session", "PRT4", "write", "--hex", "4F4B", "--job", "J9", "Pass", "--wait-complete", ";", "write",
                     "--hex", "4F4B"});
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "event 23 E_WriteComplete: job=J9 outcome=DONE")) << r.out;
  EXPECT_EQ(1u, CountOccurrences(r.out, "E_WriteComplete")) << r.out;
  EXPECT_LT(r.out.find("R_WriteDevice"), r.out.find("E_WriteComplete"));
  std::vector<tvktest::CapturedJob> jobs;
  ASSERT_TRUE(_cups->waitForJobs(kQueue, before + 2, &jobs));

  r = tarvik({"--json", "session", "PRT4", "write", "--hex", "41", "--wait-complete"});
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.out.find("{\"type\":\"event\",\"code\":23,\"name\":\"E_WriteComplete\",\"version\":12,"
                                          "\"jobId\":\"\",\"outcome\":0,\"outcomeText\":\"DONE\"}"))
      << r.out;
}
