// Round trips of a device-list query against a real tarvikd on loopback,
// with 1, 8 and 32 concurrent clients, and the server's memory with 200 idle
// connections. Prints figures; asserts nothing.
//
//   tvk_bench_client [--seconds S] [--log-level LEVEL] [--tarvikd PATH]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Client.h"
#include "QueryBuilder.h"
#include "platform/ChildProcess.h"

using namespace TVK;
using Clock = std::chrono::steady_clock;

namespace {

// Owns one tarvikd process and the temporary directory that holds its schema, configuration, log
// and output. start() must return true before port can be used. The destructor ends the process on
// every way out of main, a failed start included.
struct Server {
  platform::ChildProcess process;
  std::string dir;
  unsigned short port = 0;

  // Asks the process to end and kills it if it is still there after 20 s. The directory goes last,
  // because the process has its configuration, log and output in it.
  ~Server() {
    if (process.isRunning()) {
      process.terminate();
      if (!process.wait(20000, nullptr)) process.kill();
    }
    if (!dir.empty()) platform::RemoveTree(dir);
  }

  bool start(const std::string& tarvikd, const std::string& level, int devices) {
    dir = platform::MakeTempPath("tvk-bench-", true);
    if (dir.empty()) return false;
    {
      // The inner block closes both streams, so the schema is completely on disk before tarvikd is
      // started. The configuration names it by a relative path, hence the copy beside it.
      std::ifstream in(TVK_SCHEMA_PATH, std::ios::binary);
      std::ofstream out(dir + "/tarvik_conf.xsd", std::ios::binary);
      out << in.rdbuf();
    }
    // A port found free can be taken by another process before tarvikd binds it. If tarvikd exits
    // early, the next attempt writes a new configuration with a new port, up to five times.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port = platform::FreeLoopbackTcpPort();
      std::ostringstream xml;
      xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
          << "<configuration xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
          << "xsi:noNamespaceSchemaLocation=\"tarvik_conf.xsd\" tcp-port=\"" << port
          << "\" workstationID=\"BENCH\">\n";
      // Parallel devices have no driver: the list is served from the
      // configuration alone.
      for (int i = 1; i <= devices; ++i)
        xml << "  <device type=\"LPT\" index=\"" << i << "\"><parallel-port name=\"LPT" << i
            << "\"/></device>\n";
      xml << "</configuration>\n";
      // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
      // file before the process is started on it.
      std::ofstream(dir + "/tarvik_conf.xml") << xml.str();
      std::string error;
      if (!process.start(tarvikd, {"--config", dir + "/tarvik_conf.xml"},
                         {{"TARVIK_LOG_DIR", dir + "/log"}, {"TARVIK_LOG_LEVEL", level}}, "", dir + "/out", &error)) {
        // Failing to launch the program does not depend on the port, so this returns at once
        // instead of using up the other attempts.
        std::fprintf(stderr, "cannot start %s: %s\n", tarvikd.c_str(), error.c_str());
        return false;
      }
      const auto end = Clock::now() + std::chrono::seconds(20);
      // Ready means that a connection is accepted. The loop also stops as soon as the process has
      // exited, so a failed bind does not cost the full 20 s.
      while (Clock::now() < end && process.isRunning()) {
        Client probe;
        if (probe.connect("127.0.0.1", port, 200)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      // Still running but not accepting after 20 s: another port would not help. The process is
      // left to the destructor.
      if (process.isRunning()) return false;
      process.wait(1000, nullptr);
    }
    return false;
  }
};

// Nearest-rank percentile. With 100 values, p = 0.99 gives 98.01 + 0.5, cut to index 98. The
// vector is reordered in place but keeps the same values, so further calls on it stay correct; an
// empty one gives 0.
double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  std::nth_element(v.begin(), v.begin() + static_cast<long>(i), v.end());
  return v[i];
}

// One round trip as a client does it: connect, ask, read the reply (the
// service then ends the session). Microseconds, or -1 on failure.
double RoundTrip(unsigned short port, double* connectUs = nullptr) {
  const auto t0 = Clock::now();
  Client c;
  if (!c.connect("127.0.0.1", port, 5000)) return -1;
  // Set once the connection stands, even if the query then fails, so the caller must look at the
  // return value before using it.
  if (connectUs) *connectUs = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  ServerMessage reply;
  if (c.request(*QueryBuilder::DeviceList(), &reply, 5000) != Client::kOk || reply.code() != kR_GetDeviceList)
    return -1;
  // Taken before c goes out of scope, so tearing down the client is not part of the figure.
  const auto t1 = Clock::now();
  return std::chrono::duration<double, std::micro>(t1 - t0).count();
}

// Runs one row of the table. A client stops at the deadline or after maxPerClient successful
// trips, whichever comes first; main passes 6000 / clients, which is 6000, 750 and 187.
void RunLevel(unsigned short port, int clients, double seconds, size_t maxPerClient) {
  // One vector per client, sized before the threads start. Each thread appends only to its own, so
  // no lock is needed, and the results are read only after the joins.
  std::vector<std::vector<double> > samples(static_cast<size_t>(clients));
  std::vector<std::vector<double> > connects(static_cast<size_t>(clients));
  std::atomic<long> failures(0);
  std::atomic<bool> go(false);
  std::vector<std::thread> threads;
  // The clock starts before the threads are created, so their creation counts towards both the
  // deadline and the wall time.
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      std::vector<double>& mine = samples[static_cast<size_t>(t)];
      while (Clock::now() < end && mine.size() < maxPerClient) {
        double connectUs = 0;
        double us = RoundTrip(port, &connectUs);
        if (us < 0) {
          ++failures;
        } else {
          mine.push_back(us);
          connects[static_cast<size_t>(t)].push_back(connectUs);
        }
      }
    });
  }
  // Releases the threads together, so the first clients do not run against a server that the later
  // ones have not reached yet.
  go = true;
  for (std::thread& th : threads) th.join();
  // The rate uses measured time, not the requested seconds: the cap can end a level early, and a
  // trip begun before the deadline may finish after it. 6000 trips in 0.5 s count as 12000 per
  // second.
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all, allConnects;
  for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
  for (auto& s : connects) allConnects.insert(allConnects.end(), s.begin(), s.end());
  const size_t n = all.size();
  double p50 = Percentile(all, 0.50), p99 = Percentile(all, 0.99);
  double max = all.empty() ? 0 : *std::max_element(all.begin(), all.end());
  std::printf("%7d %9zu %9ld %12.0f %10.0f %10.0f %10.0f %12.0f\n", clients, n, failures.load(),
              static_cast<double>(n) / wall, p50, p99, max, Percentile(allConnects, 0.50));
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 2.0;
  std::string level = "INFO";
  std::string tarvikd = TVK_TARVIKD_PATH;
  // Options are read in pairs. An unknown name is skipped together with its value, and a last
  // argument without a partner is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--seconds") seconds = std::atof(argv[i + 1]);
    else if (a == "--log-level") level = argv[i + 1];
    else if (a == "--tarvikd") tarvikd = argv[i + 1];
  }
  const int kDevices = 8;
  Server server;
  if (!server.start(tarvikd, level, kDevices)) {
    std::fprintf(stderr, "tarvikd did not start\n");
    return 1;
  }
  std::printf("tarvikd pid %d on 127.0.0.1:%u, %d devices, TARVIK_LOG_LEVEL=%s, %.1f s per level\n",
              server.process.pid(), server.port, kDevices, level.c_str(), seconds);
  std::printf("Device-list round trip (connect, query, reply; the service closes after one-shot queries)\n");
  std::printf("%7s %9s %9s %12s %10s %10s %10s %12s\n", "clients", "requests", "failures", "req/s", "p50 us",
              "p99 us", "max us", "connect p50");
  // Each round trip leaves a socket in TIME_WAIT on the client side: the
  // count per level is bounded so the ephemeral ports last.
  for (int clients : {1, 8, 32}) RunLevel(server.port, clients, seconds, 6000 / static_cast<size_t>(clients));

  const int kIdle = 200;
  // Gives the server time to finish the sessions of the last level before the baseline is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long before = platform::ResidentMemoryKb(server.process.pid());
  std::vector<std::unique_ptr<Client> > idle;
  // A failed connection ends the loop but not the run: the figures below divide by the number
  // actually held, not by kIdle.
  for (int i = 0; i < kIdle; ++i) {
    std::unique_ptr<Client> c(new Client());
    if (!c->connect("127.0.0.1", server.port, 5000)) {
      std::fprintf(stderr, "idle connection %d failed: %s\n", i, c->lastError().c_str());
      break;
    }
    idle.push_back(std::move(c));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Read while the vector still holds the clients. A rise from 10000 to 12000 KiB with 200
  // connections prints as +10.0 KiB each.
  const long with = platform::ResidentMemoryKb(server.process.pid());
  double us = RoundTrip(server.port);
  std::printf("Server memory (VmRSS): %ld KiB before, %ld KiB with %zu idle connections (%+.1f KiB each)\n", before,
              with, idle.size(), idle.empty() ? 0.0 : static_cast<double>(with - before) / static_cast<double>(idle.size()));
  std::printf("Device-list round trip with the idle connections open: %.0f us\n", us);
  idle.clear();
  return 0;
}
