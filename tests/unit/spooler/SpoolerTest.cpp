// The platform spooler against a real, private CUPS scheduler.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <cups/cups.h>

#include "AnswerHoldingProxy.h"
#include "PrivateCups.h"
#include "platform/Spooler.h"

using namespace platform;
using tvktest::CapturedJob;
using tvktest::PrivateCups;

namespace {

// Both names are handed to the PrivateCups environment in main, so another queue would have to be
// added there too. Tests that reject or break a queue use kQueue, the one TearDown puts back in
// order.
const char* const kQueue = "TVKSPOOL1";
const char* const kOtherQueue = "TVKSPOOL2";

const int kNotFound = 0x0406;
const int kServiceUnavailable = 0x0502;
const int kNotAccepting = 0x0506;
const int kNotPossible = 0x0404;

std::string Describe(const SpoolerError& e) {
  return "kind " + std::to_string(e.kind) + ", code " + std::to_string(e.code) + ", text \"" +
         e.text + "\"";
}

class SpoolerTest : public ::testing::Test {
 protected:
  void SetUp() override { TVK_REQUIRE_PRIVATE_CUPS(_cups); }

  void TearDown() override {
    // gtest runs TearDown even after SetUp has failed or skipped, and then _cups can still be
    // null.
    if (_cups == nullptr) return;
    // Leave the scheduler as the next test expects it.
    if (!_cups->isRunning()) {
      // Restarting comes first, because the accept below needs a scheduler to talk to. A test that
      // stops the scheduler and then leaves through a failed ASSERT ends up here.
      EXPECT_TRUE(_cups->start()) << _cups->lastOutput();
    }
    EXPECT_TRUE(_cups->accept(kQueue)) << _cups->lastOutput();
    EXPECT_TRUE(_cups->failQueue(kQueue, false));
  }

  // ASSERT macros do not compile in a function that returns a value. A failure is therefore
  // recorded with EXPECT, and the caller has to stop on a null handle itself.
  SpoolerPrinter* open(const std::string& name = kQueue) {
    SpoolerPrinter* p = nullptr;
    SpoolerError e;
    EXPECT_TRUE(SpoolerOpenPrinter(name, kSpoolerAccessDefault, &p, &e)) << Describe(e);
    EXPECT_EQ(kSpoolerErrorNone, e.kind);
    return p;
  }

  // One whole job; false with *error at the first failed step, after ending
  // what was started.
  static bool print(SpoolerPrinter* p, const std::string& title,
                    const std::vector<std::string>& pieces, SpoolerError* error,
                    int* jobId = nullptr) {
    int id = 0;
    if (!SpoolerStartDocument(p, title, &id, error)) return false;
    if (jobId) *jobId = id;
    // Cleanup reports into its own error object; passing error instead could overwrite the reason
    // of the first failure.
    SpoolerError ignored;
    if (!SpoolerStartPage(p, error)) {
      SpoolerEndDocument(p, &ignored);
      return false;
    }
    // An empty list sends no data between StartPage and EndPage, which is how
    // EmptyDocumentIsRefusedAndCancelled builds its case.
    for (const std::string& piece : pieces) {
      size_t written = 0;
      if (!SpoolerWrite(p, piece.data(), piece.size(), &written, error)) {
        SpoolerEndPage(p, &ignored);
        SpoolerEndDocument(p, &ignored);
        return false;
      }
      EXPECT_EQ(piece.size(), written);
    }
    if (!SpoolerEndPage(p, error)) {
      SpoolerEndDocument(p, &ignored);
      return false;
    }
    return SpoolerEndDocument(p, error);
  }

  // Waits (bounded) until the queue holds `count` unfinished jobs.
  bool WaitUnfinished(const std::string& queue, int count) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (_cups->unfinishedJobs(queue) != count) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }

  // before must be read ahead of printing; a later count could already include the new job, and
  // the wait would ask for one too many. After a failed wait the list may be empty, hence the
  // callers' checks before back().
  std::vector<CapturedJob> waitForOneMore(const std::string& queue, size_t before) {
    std::vector<CapturedJob> jobs;
    EXPECT_TRUE(_cups->waitForJobs(queue, before + 1, &jobs))
        << "no job captured on " << queue << " (dir " << _cups->dir() << ")";
    return jobs;
  }

  // The newest job once one more than `before` was captured; an empty one
  // (and a failure) when none came.
  CapturedJob nextJob(const std::string& queue, size_t before) {
    std::vector<CapturedJob> jobs = waitForOneMore(queue, before);
    return jobs.empty() ? CapturedJob() : jobs.back();
  }

  // A handle on kQueue opened through `proxy`, which it keeps, watched by
  // `w`; null (and a failure) when it could not be opened.
  SpoolerPrinter* openThrough(const tvktest::AnswerHoldingProxy& proxy, SpoolerInterrupt* w) {
    SpoolerPrinter* p = nullptr;
    SpoolerError e;
    cupsSetServer(proxy.socketPath().c_str());
    const bool opened = SpoolerOpenPrinter(kQueue, kSpoolerAccessDefault, &p, &e, w);
    cupsSetServer(nullptr);
    EXPECT_TRUE(opened) << Describe(e);
    return p;
  }

  // Raises `w` once the scheduler has taken the next request whose answer
  // `proxy` holds back: once it answered (the answer lost on the way), or,
  // when `frozen`, as soon as the frozen scheduler was given it, which is
  // let go only once the caller has closed its connection. The thread to
  // join.
  std::thread cutWhenTaken(tvktest::AnswerHoldingProxy& proxy, SpoolerInterrupt* w, bool frozen) {
    if (frozen) {
      EXPECT_TRUE(_cups->pause()) << _cups->lastOutput();
    }
    const int requests = proxy.heldRequests();
    const int answers = proxy.heldAnswers();
    const int gone = proxy.clientsGone();
    return std::thread([this, &proxy, w, frozen, requests, answers, gone] {
      if (frozen) {
        EXPECT_TRUE(proxy.waitForHeldRequests(requests + 1, 15000));
        SpoolerInterruptRaise(w);
        EXPECT_TRUE(proxy.waitForClientsGone(gone + 1, 15000));
        EXPECT_TRUE(_cups->resume()) << _cups->lastOutput();
      } else {
        EXPECT_TRUE(proxy.waitForHeldAnswers(answers + 1, 15000));
        SpoolerInterruptRaise(w);
      }
    });
  }

  PrivateCups* _cups = nullptr;
};

TEST_F(SpoolerTest, AJobNumberMetAgainNeverOverwritesACapture) {
  // As after a killed scheduler: the captures of the next numbers exist.
  SpoolerPrinter* p = open();
  ASSERT_NE(nullptr, p);
  SpoolerError e;
  int first = 0;
  ASSERT_TRUE(print(p, "first", {"first"}, &e, &first)) << Describe(e);
  const std::string qdir = _cups->dir() + "/jobs/" + kQueue + "/";
  for (int id = first + 1; id <= first + 20; ++id) {
    std::ofstream(qdir + std::to_string(id) + ".title") << "earlier";
    std::ofstream(qdir + std::to_string(id) + ".bin") << "earlier capture";
  }
  int second = 0;
  ASSERT_TRUE(print(p, "second", {"second"}, &e, &second)) << Describe(e);
  ASSERT_LE(second, first + 20);
  EXPECT_TRUE(SpoolerClosePrinter(p, &e));
  std::vector<CapturedJob> jobs;
  for (int i = 0; i < 500; ++i) {
    jobs = _cups->jobs(kQueue);
    bool found = false;
    for (const CapturedJob& j : jobs) found = found || (j.id == second && j.again == 1);
    if (found) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  int earlier = 0, again = 0;
  for (const CapturedJob& j : jobs) {
    if (j.id != second) continue;
    if (j.again == 0) {
      EXPECT_EQ("earlier capture", j.bytes) << "a capture was overwritten";
      ++earlier;
    } else {
      EXPECT_EQ("second", j.bytes);
      EXPECT_EQ("second", j.title);
      ++again;
    }
  }
  EXPECT_EQ(1, earlier);
  EXPECT_EQ(1, again);
}

TEST_F(SpoolerTest, EveryByteValueArrivesUnchangedWithTheTitle) {
  // The explicit length keeps the leading zero byte, at which a plain C string would end. The
  // total is 4 + 256 + 6 = 266 bytes, which the print call below cuts into 3, 200 and 63.
  std::string data("\x00\x0C\x1B\xFF", 4);
  for (int i = 0; i < 256; ++i) data += static_cast<char>(i);
  data += std::string("\r\n\x04\x1A\x11\x13", 6);
  size_t before = _cups->jobs(kQueue).size();

  SpoolerPrinter* p = open();
  ASSERT_NE(nullptr, p);
  SpoolerError e;
  int jobId = 0;
  // Three writes make one document, in order.
  ASSERT_TRUE(print(p, "TARVIK print job #42 : boarding pass",
                    {data.substr(0, 3), data.substr(3, 200), data.substr(203)}, &e, &jobId))
      << Describe(e);
  EXPECT_GT(jobId, 0);
  EXPECT_TRUE(SpoolerClosePrinter(p, &e)) << Describe(e);

  std::vector<CapturedJob> jobs = waitForOneMore(kQueue, before);
  ASSERT_FALSE(jobs.empty());
  EXPECT_EQ(jobId, jobs.back().id);
  EXPECT_EQ(data, jobs.back().bytes);
  EXPECT_EQ("TARVIK print job #42 : boarding pass", jobs.back().title);
}

// Control characters and bytes that are not valid UTF-8 become one '?' per byte, so the three
// bytes of an encoded surrogate give three. Valid multi-byte text passes. The limit is 255 bytes,
// not characters: 254 letters plus a two-byte character would make 256, so the whole character
// goes and 254 remain.
TEST_F(SpoolerTest, TitlesAreSentAsValidIppNames) {
  struct Case {
    std::string given;
    std::string sent;
  } cases[] = {
      {"TARVIK print job", "TARVIK print job"},
      {"Z\xC3\xBCrich \xE2\x9C\x88 gate 12", "Z\xC3\xBCrich \xE2\x9C\x88 gate 12"},
      {std::string("tab\there\nnul\x00!", 14), "tab?here?nul?!"},
      {"bad \xFF\xC3 utf8 \xED\xA0\x80", "bad ?? utf8 ???"},
      {std::string(300, 'x'), std::string(255, 'x')},
      // Cut before a character that would not fit whole.
      {std::string(254, 'y') + "\xC3\xA9", std::string(254, 'y')},
  };
  SpoolerPrinter* p = open();
  ASSERT_NE(nullptr, p);
  for (const Case& c : cases) {
    size_t before = _cups->jobs(kQueue).size();
    SpoolerError e;
    int jobId = 0;
    ASSERT_TRUE(print(p, c.given, {"t"}, &e, &jobId)) << Describe(e);
    std::vector<CapturedJob> jobs = waitForOneMore(kQueue, before);
    ASSERT_FALSE(jobs.empty());
    EXPECT_EQ(jobId, jobs.back().id);
    EXPECT_EQ(c.sent, jobs.back().title);
  }
  SpoolerError e;
  EXPECT_TRUE(SpoolerClosePrinter(p, &e));
}

TEST_F(SpoolerTest, UnknownOrImpossibleNamesAreInvalidPrinterNames) {
  // The list mixes a well-formed but missing queue with names CUPS does not allow, such as those
  // with blanks or '/', or with 128 characters, one more than its limit of 127. All must give the
  // same kind and code.
  const std::string names[] = {"NO_SUCH_QUEUE", "", "with blank", "a/b", "../admin", "q?x",
                               "a#b", std::string(128, 'n')};
  for (const std::string& name : names) {
    // A non-null start value proves that a failed open clears the pointer; starting from nullptr,
    // the check below would pass even if nothing were written.
    SpoolerPrinter* p = reinterpret_cast<SpoolerPrinter*>(1);
    SpoolerError e;
    EXPECT_FALSE(SpoolerOpenPrinter(name, kSpoolerAccessUse, &p, &e)) << name;
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(kSpoolerErrorInvalidPrinterName, e.kind) << name << ": " << Describe(e);
    EXPECT_EQ(kNotFound, e.code) << name;
    EXPECT_FALSE(e.text.empty());
    EXPECT_EQ(std::string::npos, e.text.find('\n'));
  }
  SpoolerError e;
  SpoolerPrinter* p = nullptr;
  EXPECT_FALSE(SpoolerOpenPrinter("NO_SUCH_QUEUE", kSpoolerAccessDefault, &p, &e));
  EXPECT_NE(std::string::npos, e.text.find("client-error-not-found")) << e.text;
  // Queue names are case-insensitive in CUPS.
  p = open("tvkspool1");
  ASSERT_NE(nullptr, p);
  EXPECT_TRUE(SpoolerClosePrinter(p, &e));
}

TEST_F(SpoolerTest, ServerDownIsUnreachableNotAnUnknownPrinter) {
  ASSERT_TRUE(_cups->stop()) << _cups->lastOutput();
  // A missing queue must give the same answer as a real one, because without a scheduler nobody
  // can tell whether the name exists.
  for (const char* name : {kQueue, "NO_SUCH_QUEUE"}) {
    SpoolerPrinter* p = nullptr;
    SpoolerError e;
    EXPECT_FALSE(SpoolerOpenPrinter(name, kSpoolerAccessDefault, &p, &e));
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(kSpoolerErrorServerUnreachable, e.kind) << Describe(e);
    EXPECT_EQ(kServiceUnavailable, e.code);
    EXPECT_NE(std::string::npos, e.text.find(_cups->server())) << e.text;
  }
  ASSERT_TRUE(_cups->start()) << _cups->lastOutput();
  SpoolerPrinter* p = open();
  ASSERT_NE(nullptr, p);
  SpoolerError e;
  EXPECT_TRUE(SpoolerClosePrinter(p, &e));
}

TEST_F(SpoolerTest, RejectingQueueFailsOpenAndJobsAsNotAccepting) {
  // A handle taken while the queue accepted, then the queue turns jobs away.
  SpoolerPrinter* held = open();
  ASSERT_NE(nullptr, held);
  ASSERT_TRUE(_cups->reject(kQueue)) << _cups->lastOutput();

  SpoolerPrinter* p = nullptr;
  SpoolerError e;
  EXPECT_FALSE(SpoolerOpenPrinter(kQueue, kSpoolerAccessDefault, &p, &e));
  EXPECT_EQ(nullptr, p);
  EXPECT_EQ(kSpoolerErrorNotAcceptingJobs, e.kind) << Describe(e);
  EXPECT_EQ(kNotAccepting, e.code);

  // Read before the refused attempt: the exact before + 1 further down then proves that the
  // refused document left nothing in the queue and the accepted one arrived once.
  size_t before = _cups->jobs(kQueue).size();
  int jobId = -1;
  EXPECT_FALSE(SpoolerStartDocument(held, "refused", &jobId, &e));
  EXPECT_EQ(0, jobId);
  EXPECT_EQ(kSpoolerErrorNotAcceptingJobs, e.kind) << Describe(e);
  EXPECT_EQ(kNotAccepting, e.code);

  ASSERT_TRUE(_cups->accept(kQueue)) << _cups->lastOutput();
  // The held handle is used again without reopening, so the refusal must not have left it half
  // inside a document.
  ASSERT_TRUE(print(held, "accepted again", {"ok"}, &e)) << Describe(e);
  std::vector<CapturedJob> jobs = waitForOneMore(kQueue, before);
  ASSERT_EQ(before + 1, jobs.size());
  EXPECT_EQ("ok", jobs.back().bytes);
  EXPECT_TRUE(SpoolerClosePrinter(held, &e));
}

TEST_F(SpoolerTest, HeldHandleFailsWhileServerIsDownAndRecoversAfter) {
  SpoolerPrinter* p = open();
  ASSERT_NE(nullptr, p);
  size_t before = _cups->jobs(kQueue).size();

  ASSERT_TRUE(_cups->stop()) << _cups->lastOutput();
  SpoolerError e;
  EXPECT_FALSE(print(p, "while down", {"lost"}, &e));
  EXPECT_EQ(kSpoolerErrorServerUnreachable, e.kind) << Describe(e);

  // A restart in between is also survived (the old connection is dead).
  ASSERT_TRUE(_cups->start()) << _cups->lastOutput();
  ASSERT_TRUE(print(p, "after restart", {"back"}, &e)) << Describe(e);
  ASSERT_TRUE(_cups->stop());
  ASSERT_TRUE(_cups->start());
  ASSERT_TRUE(print(p, "after second restart", {"again"}, &e)) << Describe(e);

  std::vector<CapturedJob> jobs;
  // The exact size shows that the job tried while the scheduler was down was not delivered later.
  // With before at 4, "back" must sit at index 4 and "again" at index 5.
  ASSERT_TRUE(_cups->waitForJobs(kQueue, before + 2, &jobs));
  ASSERT_EQ(before + 2, jobs.size());
  EXPECT_EQ("back", jobs[before].bytes);
  EXPECT_EQ("again", jobs[before + 1].bytes);
  EXPECT_TRUE(SpoolerClosePrinter(p, &e));
}

// The check of an idle handle says what an open would say now, and the
// handle prints again once the check passes.
TEST_F(SpoolerTest, CheckFindsARefusingQueueADeletedPrinterAndAServerGone) {
  const std::string doomed = "TVKSPOOLGONE";
  ASSERT_TRUE(_cups->addQueue(doomed)) << _cups->lastOutput();
  SpoolerPrinter* p = open();
  SpoolerPrinter* q = open(doomed);
  ASSERT_NE(nullptr, p);
  ASSERT_NE(nullptr, q);
  SpoolerError e;
  EXPECT_TRUE(SpoolerCheckPrinter(p, &e)) << Describe(e);

  ASSERT_TRUE(_cups->reject(kQueue)) << _cups->lastOutput();
  EXPECT_FALSE(SpoolerCheckPrinter(p, &e));
  EXPECT_EQ(kSpoolerErrorNotAcceptingJobs, e.kind) << Describe(e);
  ASSERT_TRUE(_cups->accept(kQueue)) << _cups->lastOutput();
  EXPECT_TRUE(SpoolerCheckPrinter(p, &e)) << Describe(e);

  ASSERT_TRUE(_cups->removeQueue(doomed)) << _cups->lastOutput();
  EXPECT_FALSE(SpoolerCheckPrinter(q, &e));
  EXPECT_EQ(kSpoolerErrorInvalidPrinterName, e.kind) << Describe(e);
  EXPECT_EQ(kNotFound, e.code) << Describe(e);
  EXPECT_TRUE(SpoolerClosePrinter(q, &e)) << Describe(e);

  ASSERT_TRUE(_cups->stop()) << _cups->lastOutput();
  EXPECT_FALSE(SpoolerCheckPrinter(p, &e));
  EXPECT_EQ(kSpoolerErrorServerUnreachable, e.kind) << Describe(e);
  // Back after a restart: the dead connection is made again.
  ASSERT_TRUE(_cups->start()) << _cups->lastOutput();
  EXPECT_TRUE(SpoolerCheckPrinter(p, &e)) << Describe(e);
  const size_t before = _cups->jobs(kQueue).size();
  ASSERT_TRUE(print(p, "checked", {"checked"}, &e)) << Describe(e);
  EXPECT_EQ("checked", nextJob(kQueue, before).bytes);

  // Not in the middle of a job.
  ASSERT_TRUE(SpoolerStartDocument(p, "busy", nullptr, &e)) << Describe(e);
  EXPECT_FALSE(SpoolerCheckPrinter(p, &e));
  EXPECT_EQ(kNotPossible, e.code) << Describe(e);
  EXPECT_TRUE(SpoolerEndDocument(p, &e)) << Describe(e);
  EXPECT_FALSE(SpoolerCheckPrinter(nullptr, &e));
  EXPECT_TRUE(SpoolerClosePrinter(p, &e));
}

// The spooler holds a job until EndDocument releases it: a job withdrawn at
// any step before that never prints, not even once its document was
// accepted, and leaves nothing held in the queue.
TEST_F(SpoolerTest, AJobPrintsOnlyOnceReleasedAndAWithdrawnOneNever) {
  SpoolerPrinter* p = open();
  ASSERT_NE(nullptr, p);
  const size_t before = _cups->jobs(kQueue).size();
  SpoolerError e;
  size_t written = 0;
  const char* const steps[] = {"created", "page started", "written", "document accepted"};
  for (int reached = 0; reached < 4; ++reached) {
    SCOPED_TRACE(steps[reached]);
    ASSERT_TRUE(SpoolerStartDocument(p, "withdrawn", nullptr, &e)) << Describe(e);
    if (reached >= 1) {
      ASSERT_TRUE(SpoolerStartPage(p, &e)) << Describe(e);
    }
    if (reached >= 2) {
      ASSERT_TRUE(SpoolerWrite(p, "WITHDRAWN", 9, &written, &e)) << Describe(e);
    }
    if (reached >= 3) {
      ASSERT_TRUE(SpoolerEndPage(p, &e)) << Describe(e);
    }
    EXPECT_TRUE(SpoolerAbortDocument(p, &e)) << Describe(e);
  }
  EXPECT_FALSE(SpoolerAbortDocument(p, &e)) << "no job under way";
  EXPECT_EQ(kNotPossible, e.code) << Describe(e);

  // Accepted but not released: it waits.
  ASSERT_TRUE(SpoolerStartDocument(p, "released", nullptr, &e)) << Describe(e);
  ASSERT_TRUE(SpoolerStartPage(p, &e)) << Describe(e);
  ASSERT_TRUE(SpoolerWrite(p, "RELEASED", 8, &written, &e)) << Describe(e);
  ASSERT_TRUE(SpoolerEndPage(p, &e)) << Describe(e);
  EXPECT_FALSE(_cups->waitForJobs(kQueue, before + 1, nullptr, 1000)) << "printed before its release";
  EXPECT_EQ(1, _cups->unfinishedJobs(kQueue));
  ASSERT_TRUE(SpoolerEndDocument(p, &e)) << Describe(e);
  std::vector<CapturedJob> jobs = waitForOneMore(kQueue, before);
  ASSERT_EQ(before + 1, jobs.size());
  EXPECT_EQ("RELEASED", jobs.back().bytes);
  EXPECT_TRUE(WaitUnfinished(kQueue, 0)) << "withdrawn jobs left in the queue";
  EXPECT_TRUE(SpoolerClosePrinter(p, &e));
}

// A job cut short while the server is away (frozen, or stopped and started
// again): its cancel waits for the server, which cancels it as soon as it
// answers again. It never prints, and the handle prints the next job.
TEST_F(SpoolerTest, AJobCutShortWhileTheServerIsAwayIsCancelledOnceItAnswers) {
  for (bool frozen : {true, false}) {
    SCOPED_TRACE(frozen ? "frozen" : "stopped");
    SpoolerInterrupt* w = SpoolerInterruptNew();
    SpoolerPrinter* p = nullptr;
    SpoolerError e;
    ASSERT_TRUE(SpoolerOpenPrinter(kQueue, kSpoolerAccessDefault, &p, &e, w)) << Describe(e);
    const size_t before = _cups->jobs(kQueue).size();
    size_t written = 0;
    ASSERT_TRUE(SpoolerStartDocument(p, "cut short", nullptr, &e)) << Describe(e);
    ASSERT_TRUE(SpoolerStartPage(p, &e)) << Describe(e);
    ASSERT_TRUE(SpoolerWrite(p, "CUT SHORT", 9, &written, &e)) << Describe(e);
    ASSERT_TRUE(SpoolerEndPage(p, &e)) << Describe(e);
    ASSERT_TRUE(frozen ? _cups->pause() : _cups->stop()) << _cups->lastOutput();
    SpoolerInterruptRaise(w);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(SpoolerAbortDocument(p, &e)) << Describe(e);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2)) << "the cancel is not waited for";
    SpoolerInterruptClear(w);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(frozen ? _cups->resume() : _cups->start()) << _cups->lastOutput();
    EXPECT_TRUE(WaitUnfinished(kQueue, 0)) << "the held job was not cancelled";
    EXPECT_FALSE(_cups->waitForJobs(kQueue, before + 1, nullptr, 500)) << "the withdrawn job printed";

    ASSERT_TRUE(print(p, "after", {"AFTER"}, &e)) << Describe(e);
    EXPECT_EQ("AFTER", nextJob(kQueue, before).bytes);
    EXPECT_TRUE(SpoolerClosePrinter(p, &e));
    SpoolerInterruptDelete(w);
  }
}

// A release the server takes without answering: EndDocument cannot say that
// the job will not print, and says so; it does print. The server takes it
// either before the caller gives up (its answer lost) or only afterwards
// (frozen until the caller has cut the connection).
TEST_F(SpoolerTest, AReleaseLeftUnansweredLeavesTheOutcomeUnknown) {
  tvktest::AnswerHoldingProxy proxy(_cups->dir() + "/hold.sock", _cups->server());
  std::string why;
  ASSERT_TRUE(proxy.start(&why)) << why;
  SpoolerInterrupt* w = SpoolerInterruptNew();
  SpoolerPrinter* p = openThrough(proxy, w);
  ASSERT_NE(nullptr, p);
  SpoolerError e;
  for (bool frozen : {false, true}) {
    SCOPED_TRACE(frozen ? "taken after the caller gave up" : "answer lost");
    const size_t before = _cups->jobs(kQueue).size();
    size_t written = 0;
    ASSERT_TRUE(SpoolerStartDocument(p, "unanswered", nullptr, &e)) << Describe(e);
    ASSERT_TRUE(SpoolerStartPage(p, &e)) << Describe(e);
    ASSERT_TRUE(SpoolerWrite(p, "UNANSWERED", 10, &written, &e)) << Describe(e);
    ASSERT_TRUE(SpoolerEndPage(p, &e)) << Describe(e);
    proxy.holdAnswersTo(IPP_OP_RELEASE_JOB);
    std::thread cutter = cutWhenTaken(proxy, w, frozen);
    EXPECT_FALSE(SpoolerEndDocument(p, &e));
    cutter.join();
    EXPECT_EQ(kSpoolerErrorOutcomeUnknown, e.kind) << Describe(e);
    EXPECT_NE(std::string::npos, e.text.find("did not answer the release of job")) << Describe(e);
    EXPECT_EQ("UNANSWERED", nextJob(kQueue, before).bytes) << "the server had taken the release";

    proxy.releaseAnswers();
    SpoolerInterruptClear(w);
    // The connection is made again once, by the handle: one that libcups
    // made behind its back would escape the interrupt and the no-progress
    // guard of every later call.
    const int connections = proxy.connections();
    ASSERT_TRUE(print(p, "answered", {"ANSWERED"}, &e)) << Describe(e);
    EXPECT_EQ(connections + 1, proxy.connections());
    EXPECT_EQ("ANSWERED", nextJob(kQueue, before + 1).bytes);
  }
  EXPECT_TRUE(SpoolerClosePrinter(p, &e));
  SpoolerInterruptDelete(w);
}

// A Create-Job the server takes without its answer coming back leaves a
// held job whose number the handle never learns: it is found by the uuid it
// was created with and cancelled once the server answers, so nothing of it
// stays in the queue. The server takes it either before the caller gives
// up (its answer lost) or only afterwards (frozen until then).
TEST_F(SpoolerTest, AJobCreatedWithoutAnAnswerIsFoundAndCancelled) {
  tvktest::AnswerHoldingProxy proxy(_cups->dir() + "/hold.sock", _cups->server());
  std::string why;
  ASSERT_TRUE(proxy.start(&why)) << why;
  SpoolerInterrupt* w = SpoolerInterruptNew();
  SpoolerPrinter* p = openThrough(proxy, w);
  ASSERT_NE(nullptr, p);
  SpoolerError e;
  ASSERT_TRUE(WaitUnfinished(kQueue, 0));
  for (bool frozen : {false, true}) {
    SCOPED_TRACE(frozen ? "taken after the caller gave up" : "answer lost");
    const size_t before = _cups->jobs(kQueue).size();
    proxy.holdAnswersTo(IPP_OP_CREATE_JOB);
    const int answers = proxy.heldAnswers();
    std::thread cutter = cutWhenTaken(proxy, w, frozen);
    int jobId = -1;
    EXPECT_FALSE(SpoolerStartDocument(p, "unanswered", &jobId, &e));
    cutter.join();
    EXPECT_EQ(kSpoolerErrorInterrupted, e.kind) << Describe(e);
    EXPECT_EQ(0, jobId);
    EXPECT_TRUE(proxy.waitForHeldAnswers(answers + 1, 15000)) << "the server made the job";
    EXPECT_TRUE(WaitUnfinished(kQueue, 0)) << "the job of the unanswered Create-Job stays held";

    proxy.releaseAnswers();
    SpoolerInterruptClear(w);
    ASSERT_TRUE(print(p, "after", {"AFTER"}, &e)) << Describe(e);
    EXPECT_EQ("AFTER", nextJob(kQueue, before).bytes);
  }
  EXPECT_TRUE(SpoolerClosePrinter(p, &e));
  SpoolerInterruptDelete(w);
}

// A server that lost its jobs (killed, then started again) gives their
// numbers out anew. A handle's job is released, cancelled, or cancelled in
// the background only once the server shows the number is still that job,
// so another's job given the same number neither prints before its own
// release nor is lost.
TEST_F(SpoolerTest, ANumberGivenOutAgainIsNeverTakenForOurJob) {
  enum Step_t { kRelease, kCancel, kCancelLater };
  const char* const steps[] = {"released", "cancelled", "cancelled in the background"};
  for (Step_t step : {kRelease, kCancel, kCancelLater}) {
    SCOPED_TRACE(steps[step]);
    // A scheduler of its own, numbering its jobs from the start.
    PrivateCups cups;
    ASSERT_TRUE(cups.start()) << cups.lastOutput();
    ASSERT_TRUE(cups.addQueue(kQueue)) << cups.lastOutput();
    tvktest::AnswerHoldingProxy proxy(cups.dir() + "/hold.sock", cups.server());
    std::string why;
    ASSERT_TRUE(proxy.start(&why)) << why;
    SpoolerInterrupt* w = SpoolerInterruptNew();
    SpoolerPrinter* ours = nullptr;
    SpoolerPrinter* theirs = nullptr;
    SpoolerError e;
    cupsSetServer(proxy.socketPath().c_str());
    ASSERT_TRUE(SpoolerOpenPrinter(kQueue, kSpoolerAccessDefault, &ours, &e, w)) << Describe(e);
    cupsSetServer(cups.server().c_str());
    ASSERT_TRUE(SpoolerOpenPrinter(kQueue, kSpoolerAccessDefault, &theirs, &e)) << Describe(e);
    cupsSetServer(nullptr);
    size_t written = 0;
    int ourJob = 0;
    ASSERT_TRUE(SpoolerStartDocument(ours, "ours", &ourJob, &e)) << Describe(e);
    ASSERT_TRUE(SpoolerStartPage(ours, &e)) << Describe(e);
    ASSERT_TRUE(SpoolerWrite(ours, "OURS", 4, &written, &e)) << Describe(e);
    ASSERT_TRUE(SpoolerEndPage(ours, &e)) << Describe(e);
    if (step == kCancelLater) {
      // Withdrawn while the server cannot be reached: the cancel waits.
      proxy.setDown(true);
      SpoolerInterruptRaise(w);
      EXPECT_TRUE(SpoolerAbortDocument(ours, &e)) << Describe(e);
      SpoolerInterruptClear(w);
    }
    ASSERT_TRUE(cups.restartWithoutJobs()) << cups.lastOutput();
    int theirJob = 0;
    ASSERT_TRUE(SpoolerStartDocument(theirs, "theirs", &theirJob, &e)) << Describe(e);
    ASSERT_TRUE(SpoolerStartPage(theirs, &e)) << Describe(e);
    ASSERT_TRUE(SpoolerWrite(theirs, "THEIRS", 6, &written, &e)) << Describe(e);
    ASSERT_TRUE(SpoolerEndPage(theirs, &e)) << Describe(e);
    ASSERT_EQ(ourJob, theirJob) << "the server gave the number out again";

    switch (step) {
      case kRelease:
        EXPECT_FALSE(SpoolerEndDocument(ours, &e));
        EXPECT_NE(std::string::npos, e.text.find("no longer has job")) << Describe(e);
        EXPECT_FALSE(cups.waitForJobs(kQueue, 1, nullptr, 1000)) << "their job printed before its release";
        break;
      case kCancel:
        EXPECT_TRUE(SpoolerAbortDocument(ours, &e)) << Describe(e);
        break;
      case kCancelLater: {
        // The canceller's next try, once the server can be reached again.
        const int gone = proxy.clientsGone();
        proxy.setDown(false);
        EXPECT_TRUE(proxy.waitForClientsGone(gone + 1, 30000)) << "the pending cancel was never tried again";
        break;
      }
    }
    EXPECT_TRUE(SpoolerEndDocument(theirs, &e)) << "their job was taken for ours: " << Describe(e);
    std::vector<CapturedJob> jobs;
    EXPECT_TRUE(cups.waitForJobs(kQueue, 1, &jobs));
    ASSERT_EQ(1u, jobs.size());
    EXPECT_EQ("THEIRS", jobs[0].bytes);
    EXPECT_TRUE(SpoolerClosePrinter(ours, &e)) << Describe(e);
    EXPECT_TRUE(SpoolerClosePrinter(theirs, &e)) << Describe(e);
    SpoolerInterruptDelete(w);
  }
}

// A queue whose own default holds jobs keeps holding ours once released.
TEST_F(SpoolerTest, AQueueThatHoldsItsJobsKeepsHoldingThem) {
  const std::string queue = "TVKSPOOLHOLD";
  ASSERT_TRUE(_cups->addQueue(queue)) << _cups->lastOutput();
  ASSERT_TRUE(_cups->setQueueOption(queue, "job-hold-until-default=indefinite")) << _cups->lastOutput();
  SpoolerPrinter* p = open(queue);
  ASSERT_NE(nullptr, p);
  SpoolerError e;
  EXPECT_TRUE(print(p, "held by the queue", {"HELD"}, &e)) << Describe(e);
  EXPECT_FALSE(_cups->waitForJobs(queue, 1, nullptr, 1500)) << "printed against the queue's hold";
  EXPECT_EQ(1, _cups->unfinishedJobs(queue));
  EXPECT_TRUE(SpoolerClosePrinter(p, &e));
  EXPECT_TRUE(_cups->removeQueue(queue)) << _cups->lastOutput();
}

// A server that stops answering (here: stopped with SIGSTOP) fails the call
// after 30 s without progress instead of blocking the printer's thread for
// good; the handle prints again once the server is back.
TEST_F(SpoolerTest, AServerThatStopsAnsweringFailsTheCallAfterThirtySeconds) {
  SpoolerPrinter* p = open();
  ASSERT_NE(nullptr, p);
  const size_t before = _cups->jobs(kQueue).size();
  ASSERT_TRUE(_cups->pause()) << _cups->lastOutput();
  std::promise<SpoolerError> outcome;
  std::future<SpoolerError> ended = outcome.get_future();
  const auto start = std::chrono::steady_clock::now();
  std::thread caller([&] {
    SpoolerError e;
    EXPECT_FALSE(print(p, "to a hung server", {"never"}, &e));
    outcome.set_value(e);
  });
  // Well past the limit: a call still blocked then has no time-out at all.
  const bool endedInTime = ended.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(_cups->resume()) << _cups->lastOutput();
  caller.join();
  ASSERT_TRUE(endedInTime) << "the call waited on the stopped server for more than 60 s";
  const SpoolerError cut = ended.get();
  EXPECT_EQ(kSpoolerErrorInterrupted, cut.kind) << Describe(cut);
  EXPECT_NE(std::string::npos, cut.text.find("the print server made no progress for 30 s")) << Describe(cut);
  EXPECT_GE(waited, std::chrono::seconds(29)) << "given up before the limit";

  SpoolerError e;
  ASSERT_TRUE(print(p, "after the hang", {"back"}, &e)) << Describe(e);
  const std::vector<CapturedJob> jobs = waitForOneMore(kQueue, before);
  ASSERT_FALSE(jobs.empty());
  EXPECT_EQ("back", jobs.back().bytes);
  EXPECT_TRUE(SpoolerClosePrinter(p, &e));
}

TEST_F(SpoolerTest, EmptyDocumentIsRefusedAndCancelled) {
  SpoolerPrinter* p = open();
  ASSERT_NE(nullptr, p);
  size_t before = _cups->jobs(kQueue).size();
  SpoolerError e;
  EXPECT_FALSE(print(p, "empty", {}, &e));
  EXPECT_EQ(0x0400, e.code) << Describe(e);
  // The handle is usable for the next job, and only that one prints.
  ASSERT_TRUE(print(p, "next", {"N"}, &e)) << Describe(e);
  std::vector<CapturedJob> jobs = waitForOneMore(kQueue, before);
  ASSERT_EQ(before + 1, jobs.size());
  EXPECT_EQ("N", jobs.back().bytes);
  EXPECT_TRUE(SpoolerClosePrinter(p, &e));
}

TEST_F(SpoolerTest, AbandonedDocumentPrintsNothing) {
  size_t before = _cups->jobs(kQueue).size();
  SpoolerError e;
  size_t written = 0;

  // Ended without EndPage: the half-sent document is dropped, the job cancelled.
  SpoolerPrinter* p = open();
  ASSERT_NE(nullptr, p);
  ASSERT_TRUE(SpoolerStartDocument(p, "abandoned", nullptr, &e)) << Describe(e);
  ASSERT_TRUE(SpoolerStartPage(p, &e)) << Describe(e);
  ASSERT_TRUE(SpoolerWrite(p, "PART", 4, &written, &e));
  // Returns true although the data is thrown away: giving up a document this way counts as a
  // normal way out, not an error.
  EXPECT_TRUE(SpoolerEndDocument(p, &e)) << Describe(e);
  // Closed in the middle of a document: the same.
  ASSERT_TRUE(SpoolerStartDocument(p, "closed", nullptr, &e)) << Describe(e);
  ASSERT_TRUE(SpoolerStartPage(p, &e)) << Describe(e);
  ASSERT_TRUE(SpoolerWrite(p, "HALF", 4, &written, &e));
  EXPECT_TRUE(SpoolerClosePrinter(p, &e)) << Describe(e);

  p = open();
  ASSERT_NE(nullptr, p);
  ASSERT_TRUE(print(p, "whole", {"WHOLE"}, &e)) << Describe(e);
  std::vector<CapturedJob> jobs = waitForOneMore(kQueue, before);
  // Exactly one more job: neither PART nor HALF may turn up, alone or in front of WHOLE.
  ASSERT_EQ(before + 1, jobs.size());
  EXPECT_EQ("WHOLE", jobs.back().bytes);
  EXPECT_TRUE(SpoolerClosePrinter(p, &e));
}

TEST_F(SpoolerTest, CallsOutOfOrderFailAndChangeNothing) {
  SpoolerError e;
  // Starts at 7 so that the 0 expected after the failed write must have come from the call.
  size_t written = 7;
  EXPECT_FALSE(SpoolerClosePrinter(nullptr, &e));
  EXPECT_EQ(kSpoolerErrorOther, e.kind);
  EXPECT_FALSE(SpoolerWrite(nullptr, "x", 1, &written, &e));
  EXPECT_EQ(0u, written);
  EXPECT_FALSE(SpoolerOpenPrinter(kQueue, kSpoolerAccessDefault, nullptr, &e));

  SpoolerPrinter* p = open();
  ASSERT_NE(nullptr, p);
  EXPECT_FALSE(SpoolerStartPage(p, &e));
  EXPECT_EQ(kNotPossible, e.code);
  EXPECT_FALSE(SpoolerWrite(p, "x", 1, &written, &e));
  EXPECT_FALSE(SpoolerEndPage(p, &e));
  EXPECT_FALSE(SpoolerEndDocument(p, &e));
  EXPECT_EQ(kSpoolerErrorOther, e.kind);
  ASSERT_TRUE(SpoolerStartDocument(p, "order", nullptr, &e));
  // A second start inside an open document is refused and the first keeps its title, which the
  // comparison with "order" at the end confirms.
  EXPECT_FALSE(SpoolerStartDocument(p, "second", nullptr, &e));
  EXPECT_EQ(kNotPossible, e.code);
  EXPECT_FALSE(SpoolerWrite(p, "x", 1, &written, &e));
  // The job started first still completes normally.
  size_t before = _cups->jobs(kQueue).size();
  ASSERT_TRUE(SpoolerStartPage(p, &e)) << Describe(e);
  ASSERT_TRUE(SpoolerWrite(p, "in order", 8, &written, &e));
  ASSERT_TRUE(SpoolerEndPage(p, &e)) << Describe(e);
  ASSERT_TRUE(SpoolerEndDocument(p, &e)) << Describe(e);
  std::vector<CapturedJob> jobs = waitForOneMore(kQueue, before);
  ASSERT_FALSE(jobs.empty());
  EXPECT_EQ("in order", jobs.back().bytes);
  EXPECT_EQ("order", jobs.back().title);
  EXPECT_TRUE(SpoolerClosePrinter(p, &e));
}

TEST_F(SpoolerTest, FailingDeviceLosesTheJobButNotTheQueue) {
  size_t before = _cups->jobs(kQueue).size();
  ASSERT_TRUE(_cups->failQueue(kQueue, true));
  SpoolerPrinter* p = open();
  ASSERT_NE(nullptr, p);
  SpoolerError e;
  // The spooler takes the job; the device fails it later.
  EXPECT_TRUE(print(p, "to a broken device", {"lost"}, &e)) << Describe(e);
  ASSERT_TRUE(_cups->failQueue(kQueue, false));
  EXPECT_TRUE(print(p, "device fixed", {"fine"}, &e)) << Describe(e);
  std::vector<CapturedJob> jobs = waitForOneMore(kQueue, before);
  // An exact count: the job sent to the broken device must be gone for good, not printed once the
  // device works again.
  ASSERT_EQ(before + 1, jobs.size());
  EXPECT_EQ("fine", jobs.back().bytes);
  EXPECT_TRUE(SpoolerClosePrinter(p, &e));
}

// libcups keeps server and errors per thread: handles opened on one thread
// print from others, two at a time.
TEST_F(SpoolerTest, HandlesWorkFromOtherThreads) {
  size_t before1 = _cups->jobs(kQueue).size();
  size_t before2 = _cups->jobs(kOtherQueue).size();
  SpoolerPrinter* p1 = open(kQueue);
  SpoolerPrinter* p2 = open(kOtherQueue);
  ASSERT_NE(nullptr, p1);
  ASSERT_NE(nullptr, p2);
  const int kJobs = 5;
  bool ok1 = true, ok2 = true;
  std::string err1, err2;
  // print is static, so the lambda needs no this. Each thread writes to its own flag and string,
  // which the test reads after join, so no lock is needed. A failed round does not end the loop,
  // and err keeps the latest message.
  auto worker = [kJobs](SpoolerPrinter* p, const std::string& tag, bool* ok, std::string* err) {
    for (int i = 0; i < kJobs; ++i) {
      SpoolerError e;
      if (!print(p, tag + std::to_string(i), {tag, std::to_string(i)}, &e)) {
        *ok = false;
        *err = Describe(e);
      }
    }
  };
  std::thread t1(worker, p1, "one-", &ok1, &err1);
  std::thread t2(worker, p2, "two-", &ok2, &err2);
  t1.join();
  t2.join();
  EXPECT_TRUE(ok1) << err1;
  EXPECT_TRUE(ok2) << err2;
  std::vector<CapturedJob> jobs1, jobs2;
  ASSERT_TRUE(_cups->waitForJobs(kQueue, before1 + kJobs, &jobs1));
  ASSERT_TRUE(_cups->waitForJobs(kOtherQueue, before2 + kJobs, &jobs2));
  // Each queue is fed by one thread, so its jobs keep their order and can be checked by index. Tag
  // and number are sent as two writes and must join up to the title, "one-0" for the first job.
  for (int i = 0; i < kJobs; ++i) {
    EXPECT_EQ("one-" + std::to_string(i), jobs1[before1 + i].bytes);
    EXPECT_EQ("one-" + std::to_string(i), jobs1[before1 + i].title);
    EXPECT_EQ("two-" + std::to_string(i), jobs2[before2 + i].bytes);
  }
  SpoolerError e;
  // Closing runs on a third thread that has neither opened nor used the handles. It borrows p1, p2
  // and e by reference, so it must be joined before the test returns.
  std::thread closer([&] {
    EXPECT_TRUE(SpoolerClosePrinter(p1, &e));
    EXPECT_TRUE(SpoolerClosePrinter(p2, &e));
  });
  closer.join();
}

}  // namespace

// The environment must be registered before RUN_ALL_TESTS, which sets it up ahead of the first
// test and tears it down after the last. gtest takes ownership of the object, so it must not be
// deleted here.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(
      new tvktest::PrivateCupsEnvironment({kQueue, kOtherQueue}));
  return RUN_ALL_TESTS();
}
