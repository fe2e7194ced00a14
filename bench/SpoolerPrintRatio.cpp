// Time to print a 100 KB document through a real tarvikd against the same
// job printed by a plain libcups program (bench/CupsDirectPrint.c: libcups's
// own job calls, none of the project's code), interleaved in one run on one
// private CUPS scheduler. Both ways of holding the printer are measured:
// opened once and held (one connection kept), and opened for each job (a
// connection per job). Each side is timed from the moment the application
// asks for the print:
//   acked    until it knows the scheduler has the whole job to print (direct:
//            cupsFinishDocument has returned; tarvikd: the write's reply,
//            which comes once the job is released to print);
//   printed  until the printer's backend has captured every byte.
// Prints figures; asserts nothing.
//
//   tvk_bench_spooler [--jobs N] [--size BYTES] [--log-level LEVEL]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Client.h"
#include "CupsDirectPrint.h"
#include "PrivateCups.h"
#include "QueryBuilder.h"
#include "TarvikdProcess.h"

using namespace TVK;
using Clock = std::chrono::steady_clock;

namespace {

// Times in milliseconds for one way of printing. Both are counted from the same start, so printed
// includes acked; a job adds to both vectors or, if it fails, to neither.
struct Samples {
  std::vector<double> acked;    // until the write is acknowledged / the job is ended
  std::vector<double> printed;  // until the backend holds the whole job
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Works on a copy, so the samples keep their order. For an even count it takes the upper of the
// two middle values: index 2 of 4.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Nearest rank on a sorted copy: with 25 samples, p = 0.9 gives 21.6 + 0.5, cut to index 22.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

// Opens at the end, so the position is the size. A file that cannot be opened gives -1, which
// never equals a document's size, so the watcher simply keeps polling.
long FileSize(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  return in ? static_cast<long>(in.tellg()) : -1;
}

// The scheduler numbers jobs across all its queues, and nothing else
// prints here: a job through tarvikd is the one after the last.
class JobWatcher {
 public:
  // Keeps a reference only: the scheduler object must outlive the watcher.
  JobWatcher(const tvktest::PrivateCups& cups) : _cups(cups) {}
  // Waits (bounded) until job `id` of the queue is captured with `size`
  // bytes. False on time-out.
  bool waitFor(const std::string& queue, int id, size_t size) {
    const std::string path = _cups.dir() + "/jobs/" + queue + "/" + std::to_string(id) + ".bin";
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < end) {
      // Compares for the exact size, so a capture still being written does not count as printed.
      // The contents are not compared here; main does that once at the end. The polling pause of
      // 200 us limits how finely the printed time is resolved.
      if (FileSize(path) == static_cast<long>(size)) return true;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
  }

 private:
  const tvktest::PrivateCups& _cups;
};

// Highest job number over all the given queues, or 0 if there is none. main needs it once; after
// that Direct and Through carry the number forward.
int LastJobId(const tvktest::PrivateCups& cups, const std::vector<std::string>& queues) {
  int last = 0;
  for (const std::string& q : queues)
    for (const tvktest::CapturedJob& j : cups.jobs(q)) last = std::max(last, j.id);
  return last;
}

bool Direct(CupsDirect* direct, const std::string& queue, const std::string& doc, JobWatcher& watcher, int* lastId,
            Samples* s) {
  const auto t0 = Clock::now();
  const int id = cups_direct_print(direct, "TARVIK print job #1 : bench", doc.data(), doc.size());
  const auto t1 = Clock::now();
  if (id == 0) {
    std::fprintf(stderr, "direct job on %s failed: %s\n", queue.c_str(), cups_direct_error());
    return false;
  }
  if (!watcher.waitFor(queue, id, doc.size())) {
    std::fprintf(stderr, "direct job %d on %s not captured\n", id, queue.c_str());
    return false;
  }
  const auto t2 = Clock::now();
  *lastId = id;
  s->acked.push_back(Ms(t1 - t0));
  s->printed.push_back(Ms(t2 - t0));
  return true;
}

// Prints the same document through tarvikd. The reply is not asked for a spooler job number, so it
// is predicted from *lastId, which must be the newest job on the scheduler when this is called.
bool Through(Client& c, const std::string& queue, const std::string& doc, JobWatcher& watcher, int* lastId,
             Samples* s) {
  const int id = *lastId + 1;
  WriteRequest w;
  w.data = doc;
  w.jobId = "1";
  w.jobName = "bench";
  w.deliveryTimeoutMs = 30000;
  w.responseTimeoutMs = 30000;
  const auto t0 = Clock::now();
  ServerMessage reply;
  // Three separate conditions: the exchange worked, the answer is one to a write, and it carries
  // no error code. The order matters, as the reply is only looked into after a successful request.
  if (c.request(*QueryBuilder::Write(w), &reply, 30000) != Client::kOk || reply.code() != kR_WriteDevice ||
      reply.reply->getErrorCode() != 0) {
    std::fprintf(stderr, "write through tarvikd on %s failed: %s %s\n", queue.c_str(), reply.describe().c_str(),
                 c.lastError().c_str());
    return false;
  }
  const auto t1 = Clock::now();
  if (!watcher.waitFor(queue, id, doc.size())) {
    std::fprintf(stderr, "tarvikd job %d on %s not captured\n", id, queue.c_str());
    return false;
  }
  const auto t2 = Clock::now();
  *lastId = id;
  s->acked.push_back(Ms(t1 - t0));
  s->printed.push_back(Ms(t2 - t0));
  return true;
}

// Prints two rows, each with median and 90th percentile for both ways. The ratio is the tarvikd
// median over the direct one, so 12 ms against 10 ms gives 1.200; a direct median of 0 prints 0
// instead of dividing.
void Report(const char* mode, const Samples& direct, const Samples& through) {
  std::printf("%-22s %-8s %9.2f %9.2f %9.2f %9.2f   %6.3f\n", mode, "acked", Median(direct.acked),
              Percentile(direct.acked, 0.9), Median(through.acked), Percentile(through.acked, 0.9),
              Median(direct.acked) > 0 ? Median(through.acked) / Median(direct.acked) : 0.0);
  std::printf("%-22s %-8s %9.2f %9.2f %9.2f %9.2f   %6.3f\n", "", "printed", Median(direct.printed),
              Percentile(direct.printed, 0.9), Median(through.printed), Percentile(through.printed, 0.9),
              Median(direct.printed) > 0 ? Median(through.printed) / Median(direct.printed) : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  int jobs = 25;
  size_t size = 100 * 1024;
  std::string level = "INFO";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--jobs" && i + 1 < argc) {
      jobs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--size" && i + 1 < argc) {
      size = static_cast<size_t>(std::max(1, std::atoi(argv[++i])));
    } else if (a == "--log-level" && i + 1 < argc) {
      level = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--jobs N] [--size BYTES] [--log-level LEVEL]\n", argv[0]);
      return 2;
    }
  }

  std::string why;
  if (!tvktest::PrivateCups::Installed(&why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  tvktest::PrivateCups cups;
  const std::vector<std::string> queues = {"bench-held", "bench-each"};
  if (!cups.start() || !cups.addQueue(queues[0]) || !cups.addQueue(queues[1])) {
    std::fprintf(stderr, "private CUPS scheduler: %s\n", cups.lastOutput().c_str());
    return 1;
  }
  // The direct jobs go to the same scheduler as tarvikd's.
  cups.exportServer();

  tvke2e::TarvikdProcess server;
  // The printers open on their drivers' threads after the port opens; the
  // opens below are retried until they have.
  server.setWaitForPrinterOpens(false);
  const std::string devices =
      "  <device type=\"PRT\" index=\"1\"><settings sharable=\"true\"/>"
      "<spooler name=\"bench-held\" open-close-at-printing=\"false\"/></device>\n"
      "  <device type=\"PRT\" index=\"2\"><settings sharable=\"true\"/>"
      "<spooler name=\"bench-each\" open-close-at-printing=\"true\"/></device>\n";
  std::string error;
  if (!server.start(devices, &error, {{"CUPS_SERVER", cups.server()}, {"TARVIK_LOG_LEVEL", level}})) {
    std::fprintf(stderr, "tarvikd: %s\n", error.c_str());
    return 1;
  }
  Client held, each;
  auto openPrinter = [&server](Client& c, unsigned short index) {
    if (!c.connect("127.0.0.1", server.port(), 5000)) return false;
    const auto end = Clock::now() + std::chrono::seconds(20);
    for (;;) {
      ServerMessage m;
      if (c.request(*QueryBuilder::Open("PRT", index), &m) != Client::kOk) return false;
      if (m.reply->getErrorCode() == 0) return true;
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  if (!openPrinter(held, 1) || !openPrinter(each, 2)) {
    std::fprintf(stderr, "cannot open the printers through tarvikd\n");
    return 1;
  }

  std::string doc(size, '\0');
  std::mt19937 rng(7);
  for (char& c : doc) c = static_cast<char>(rng() & 0xFF);

  JobWatcher watcher(cups);
  CupsDirect* directHeld = cups_direct_open(queues[0].c_str(), 1);
  CupsDirect* directEach = cups_direct_open(queues[1].c_str(), 0);
  if (directHeld == nullptr || directEach == nullptr) {
    std::fprintf(stderr, "direct: cannot connect to the scheduler: %s\n", cups_direct_error());
    return 1;
  }
  Samples directHeldS, throughHeldS, directEachS, throughEachS;
  const int warmup = 2;
  int lastId = LastJobId(cups, queues);
  // tarvikd's processor time over its jobs (between them it idles at no cost).
  const double cpuBefore = platform::ProcessCpuMs(server.pid());
  for (int round = 0; round < warmup + jobs; ++round) {
    Samples scratch[4];
    const bool keep = round >= warmup;
    // Interleaved, so drift of the machine touches all four alike.
    if (!Direct(directHeld, queues[0], doc, watcher, &lastId, keep ? &directHeldS : &scratch[0])) return 1;
    if (!Through(held, queues[0], doc, watcher, &lastId, keep ? &throughHeldS : &scratch[1])) return 1;
    if (!Direct(directEach, queues[1], doc, watcher, &lastId, keep ? &directEachS : &scratch[2])) return 1;
    if (!Through(each, queues[1], doc, watcher, &lastId, keep ? &throughEachS : &scratch[3])) return 1;
  }
  const double cpuPerPrint = (platform::ProcessCpuMs(server.pid()) - cpuBefore) / (2.0 * (warmup + jobs));
  cups_direct_close(directHeld);
  cups_direct_close(directEach);
  // The bytes are the document's, whichever way they came.
  std::vector<tvktest::CapturedJob> captured = cups.jobs(queues[1]);
  const bool identical = !captured.empty() && captured.back().bytes == doc;

  std::printf("Printing a %zu-byte document, %d jobs per way (after %d warm-up), tarvikd log level %s\n", size, jobs,
              warmup, level.c_str());
  std::printf("direct: a plain libcups program (bench/CupsDirectPrint.c); acked: until the application knows the\n"
              "scheduler has the whole job to print (direct: cupsFinishDocument returned; tarvikd: the write's reply)\n");
  std::printf("%-22s %-8s %9s %9s %9s %9s   %6s\n", "printer", "until", "direct", "p90", "tarvikd", "p90",
              "ratio");
  std::printf("%-22s %-8s %9s %9s %9s %9s   %6s\n", "", "", "ms(p50)", "ms", "ms(p50)", "ms", "t/d");
  Report("held open", directHeldS, throughHeldS);
  Report("opened for each job", directEachS, throughEachS);
  std::printf("tarvikd processor time per print: %.2f ms (compare runs at --log-level INFO and WARNING)\n",
              cpuPerPrint);
  std::printf("last captured job identical to the document: %s\n", identical ? "yes" : "NO");
  held.disconnect();
  each.disconnect();
  server.stop();
  return identical ? 0 : 1;
}
