// A private CUPS scheduler for tests, driven through scripts/cups-private.sh:
// start and stop it, add raw queues, make them fail or reject jobs, and read
// back the jobs their capture backend wrote, byte for byte.
#ifndef TVK_TESTS_PRIVATECUPS_H
#define TVK_TESTS_PRIVATECUPS_H

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tvktest {

struct CapturedJob {
  int id = 0;
  // 0, or K for the K-th later job the scheduler gave the same number.
  int again = 0;
  std::string title;
  std::string bytes;
};

class PrivateCups {
 public:
  // True when cupsd and the CUPS client tools are installed; otherwise
  // *why says what is missing.
  static bool Installed(std::string* why);

  // Works under a new directory below /tmp (a local socket path must stay
  // short), removed again by the destructor unless TVK_KEEP_CUPS_DIR is set.
  PrivateCups();
  ~PrivateCups();
  PrivateCups(const PrivateCups&) = delete;
  PrivateCups& operator=(const PrivateCups&) = delete;

  bool start();
  bool stop();
  // Stops the scheduler and starts it again having lost every job, as one
  // killed before it saved them: it gives their numbers out anew.
  bool restartWithoutJobs();
  bool isRunning();
  // Freezes the scheduler (SIGSTOP) and lets it go on (SIGCONT): a print
  // server that accepts connections and answers nothing.
  bool pause();
  bool resume();
  bool addQueue(const std::string& name);
  bool removeQueue(const std::string& name);
  bool failQueue(const std::string& name, bool fail);
  bool reject(const std::string& name);
  bool accept(const std::string& name);
  // A default of the queue, such as "job-hold-until-default=indefinite".
  bool setQueueOption(const std::string& name, const std::string& option);
  // The queue's jobs the scheduler has not finished (pending, held or
  // printing), or only those of them that hold a document; -1 when it
  // cannot tell.
  int unfinishedJobs(const std::string& name, bool withDocumentOnly = false);

  const std::string& dir() const { return _dir; }
  // The value for CUPS_SERVER.
  std::string server() const { return _dir + "/cups.sock"; }
  // Sets CUPS_SERVER for this process; call before any thread starts.
  void exportServer() const;

  // The jobs captured so far on the queue, by job id.
  std::vector<CapturedJob> jobs(const std::string& queue) const;
  // Waits (bounded) until the queue holds at least `count` captured jobs.
  bool waitForJobs(const std::string& queue, size_t count, std::vector<CapturedJob>* out,
                   int timeoutMs = 15000) const;
  // What the last script command printed, for failure messages.
  const std::string& lastOutput() const { return _lastOutput; }

 private:
  bool run(const std::string& args);

  std::string _dir;
  std::string _lastOutput;
};

// One private scheduler for a whole test program: started before the first
// test with CUPS_SERVER exported, stopped after the last. Tests call
// PrivateCupsEnvironment::SkipOrGet() in their SetUp.
class PrivateCupsEnvironment : public ::testing::Environment {
 public:
  // Queues added right after start.
  explicit PrivateCupsEnvironment(std::vector<std::string> queues) : _queues(std::move(queues)) {}
  void SetUp() override;
  void TearDown() override;

  // The running scheduler, or null when the test must be skipped (*why says
  // why) or failed (start-up failure, reported as a test failure).
  static PrivateCups* Get(std::string* why);

 private:
  std::vector<std::string> _queues;
};

// In a fixture's SetUp: skips the test with a clear message when CUPS is not
// installed, fails it when the scheduler did not start.
#define TVK_REQUIRE_PRIVATE_CUPS(var_)                                  \
  do {                                                                  \
    std::string tvkWhy_;                                                \
    var_ = ::tvktest::PrivateCupsEnvironment::Get(&tvkWhy_);            \
    if (var_ == nullptr) {                                              \
      if (::tvktest::PrivateCups::Installed(nullptr)) FAIL() << tvkWhy_; \
      GTEST_SKIP() << tvkWhy_;                                          \
    }                                                                   \
  } while (0)

}  // namespace tvktest

#endif
