/*
 * Runs a throwaway CUPS scheduler for tests by handing shell commands to a helper script. The
 * control methods build a subcommand with quoted arguments and pass it to run(), which reports
 * success by exit status and keeps the printed output for lastOutput(). Captured jobs take another
 * path: jobs() reads them straight from files below the private directory, and waitForJobs() polls
 * it. The environment class owns one shared instance, set up before the tests and handed out by
 * Get(), with a reason text kept for when there is none.
 */
#include "PrivateCups.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "platform/Platform.h"

#ifndef TVK_CUPS_PRIVATE_SCRIPT
#error "TVK_CUPS_PRIVATE_SCRIPT must name scripts/cups-private.sh"
#endif

namespace fs = std::filesystem;

namespace tvktest {

namespace {

// Arguments are test-chosen, but quote them anyway so a path with a quote
// cannot turn into a second command.
std::string Quote(const std::string& s) {
  // Inside single quotes the shell treats every character literally, so only the quote itself
  // needs care: it closes the string, adds an escaped quote and opens it again. For example, a'b
  // becomes 'a'\''b'.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream os;
  os << in.rdbuf();
  return os.str();
}

PrivateCups* gCups = nullptr;
std::string gWhy;

}  // namespace

bool PrivateCups::Installed(std::string* why) {
  const char* const tools[] = {"cupsd", "lpadmin", "lpstat", "cupsenable", "cupsaccept",
                               "cupsreject"};
  for (const char* tool : tools) {
    // The sbin directories are appended because an ordinary user's PATH often lacks them; run()
    // extends PATH the same way, so both look in the same places.
    std::string cmd = std::string("PATH=\"$PATH:/usr/sbin:/sbin\" command -v ") + tool +
                      " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      if (why)
        *why = std::string("CUPS is not installed (") + tool +
               " missing): apt-get install cups-daemon cups-client";
      return false;
    }
  }
  return true;
}

PrivateCups::PrivateCups() {
  std::random_device rd;
  static std::atomic<int> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::ostringstream name;
    name << "/tmp/tvk-cups-" << platform::ProcessId() << "-" << counter++ << "-" << (rd() % 100000);
    std::error_code ec;
    // create_directory returns false for a directory that already exists, so a name is taken only
    // if this call made it. If all 100 attempts fail, _dir stays empty and run() refuses every
    // command.
    if (fs::create_directory(name.str(), ec)) {
      _dir = name.str();
      fs::permissions(_dir, fs::perms::owner_all, fs::perm_options::replace, ec);
      break;
    }
  }
}

PrivateCups::~PrivateCups() {
  // The scheduler has to stop before its directory is removed, since it works in there.
  stop();
  if (!_dir.empty() && !platform::GetEnv("TVK_KEEP_CUPS_DIR", nullptr)) {
    std::error_code ec;
    fs::remove_all(_dir, ec);
  }
}

// Expects args to be quoted already, as it goes into the command line unchanged. Each call
// replaces _lastOutput, so read it before the next command.
bool PrivateCups::run(const std::string& args) {
  if (_dir.empty()) {
    _lastOutput = "no directory for the private scheduler";
    return false;
  }
  // The shell opens this file before the script starts, so the directory must exist by then.
  std::string out = _dir + "/.script-output";
  std::string cmd = std::string("PATH=\"$PATH:/usr/sbin:/sbin\" ") + Quote(TVK_CUPS_PRIVATE_SCRIPT) +
                    " " + args + " >" + Quote(out) + " 2>&1";
  int rc = std::system(cmd.c_str());
  _lastOutput = ReadFile(out);
  return rc == 0;
}

// With this process as owner: a test that crashes leaves no scheduler behind.
bool PrivateCups::start() {
  return run("start " + Quote(_dir) + " " + std::to_string(platform::ProcessId()));
}
bool PrivateCups::stop() { return run("stop " + Quote(_dir)); }

bool PrivateCups::restartWithoutJobs() {
  // The files are deleted only once the scheduler is down; if it cannot be stopped, they are left
  // untouched.
  if (!stop()) return false;
  // The scheduler's jobs: control (cN) and document (dN-M) files in its
  // spool, and the cache that keeps the next job number.
  std::error_code ec;
  // With the error code, a missing spool directory gives an empty loop instead of an exception.
  for (const fs::directory_entry& entry : fs::directory_iterator(fs::path(_dir) / "spool", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 1 && (name[0] == 'c' || name[0] == 'd') && std::isdigit(static_cast<unsigned char>(name[1])))
      fs::remove(entry.path(), ec);
  }
  fs::remove(fs::path(_dir) / "cache" / "job.cache", ec);
  fs::remove(fs::path(_dir) / "cache" / "job.cache.O", ec);
  return start();
}
bool PrivateCups::isRunning() { return run("status " + Quote(_dir)); }
bool PrivateCups::pause() { return run("pause " + Quote(_dir)); }
bool PrivateCups::resume() { return run("resume " + Quote(_dir)); }
bool PrivateCups::addQueue(const std::string& name) {
  return run("add-queue " + Quote(_dir) + " " + Quote(name));
}
bool PrivateCups::removeQueue(const std::string& name) {
  return run("remove-queue " + Quote(_dir) + " " + Quote(name));
}
bool PrivateCups::failQueue(const std::string& name, bool fail) {
  return run("fail-queue " + Quote(_dir) + " " + Quote(name) + (fail ? " on" : " off"));
}
bool PrivateCups::reject(const std::string& name) {
  return run("reject " + Quote(_dir) + " " + Quote(name));
}
bool PrivateCups::accept(const std::string& name) {
  return run("accept " + Quote(_dir) + " " + Quote(name));
}

bool PrivateCups::setQueueOption(const std::string& name, const std::string& option) {
  return run("set-option " + Quote(_dir) + " " + Quote(name) + " " + Quote(option));
}
int PrivateCups::unfinishedJobs(const std::string& name, bool withDocumentOnly) {
  if (!run("unfinished " + Quote(_dir) + " " + Quote(name) + (withDocumentOnly ? " with-document" : "")))
    return -1;
  return std::atoi(_lastOutput.c_str());
}

void PrivateCups::exportServer() const { platform::SetEnv("CUPS_SERVER", server().c_str()); }

std::vector<CapturedJob> PrivateCups::jobs(const std::string& queue) const {
  std::vector<CapturedJob> result;
  std::error_code ec;
  fs::path qdir = fs::path(_dir) / "jobs" / queue;
  for (const fs::directory_entry& entry : fs::directory_iterator(qdir, ec)) {
    const fs::path& p = entry.path();
    if (p.extension() != ".bin") continue;
    // "N" or, for a job number met again, "N-K".
    std::string stem = p.stem().string();
    // "12-3" gives id 12 and again 3; plain "12" has no dash, so substr takes the whole stem and
    // again is 0.
    const size_t dash = stem.find('-');
    const std::string number = stem.substr(0, dash);
    const std::string again = dash == std::string::npos ? "0" : stem.substr(dash + 1);
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) continue;
    if (again.empty() || again.find_first_not_of("0123456789") != std::string::npos) continue;
    CapturedJob job;
    job.id = std::atoi(number.c_str());
    job.again = std::atoi(again.c_str());
    job.bytes = ReadFile(p);
    // A missing title file reads as an empty title.
    job.title = ReadFile(qdir / (stem + ".title"));
    result.push_back(job);
  }
  // Directory order is unspecified, and comparing numbers puts job 9 before job 10.
  std::sort(result.begin(), result.end(), [](const CapturedJob& a, const CapturedJob& b) {
    return a.id != b.id ? a.id < b.id : a.again < b.again;
  });
  return result;
}

bool PrivateCups::waitForJobs(const std::string& queue, size_t count, std::vector<CapturedJob>* out,
                              int timeoutMs) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    std::vector<CapturedJob> found = jobs(queue);
    // The deadline is checked after reading, so even a zero timeout looks once. On a timeout, out
    // still receives the jobs found so far.
    if (found.size() >= count || std::chrono::steady_clock::now() >= deadline) {
      bool ok = found.size() >= count;
      if (out) *out = std::move(found);
      return ok;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void PrivateCupsEnvironment::SetUp() {
  if (!PrivateCups::Installed(&gWhy)) return;
  gCups = new PrivateCups();
  if (!gCups->start()) {
    // The message copies lastOutput() before the delete destroys the string it refers to.
    gWhy = "the private CUPS scheduler did not start: " + gCups->lastOutput();
    delete gCups;
    gCups = nullptr;
    return;
  }
  for (const std::string& q : _queues) {
    // One failed queue gives up the whole scheduler, so Get() never returns a partly set up one;
    // the delete also stops it.
    if (!gCups->addQueue(q)) {
      gWhy = "cannot add queue " + q + ": " + gCups->lastOutput();
      delete gCups;
      gCups = nullptr;
      return;
    }
  }
  gCups->exportServer();
}

void PrivateCupsEnvironment::TearDown() {
  delete gCups;
  gCups = nullptr;
}

PrivateCups* PrivateCupsEnvironment::Get(std::string* why) {
  // An empty gWhy with no instance means that SetUp() recorded no failure, as when the environment
  // was never registered.
  if (gCups == nullptr && why) *why = gWhy.empty() ? "no private CUPS environment registered" : gWhy;
  return gCups;
}

}  // namespace tvktest
