// Client round trips against a real tarvikd and against the floor (a minimal
// epoll server giving a canned reply on the same framing), measured in one
// run and printed as ratios; then queries per second with each server held to
// one core; the service's memory through a burst of 1000 connections; and
// how many local clients are served while 1000 silent connections from
// remote addresses are open. Prints figures; asserts nothing.
//
//   tvk_bench_client [--seconds S] [--rounds R] [--server-cpu N] [--log-level LEVEL]
//                    [--tarvikd PATH] [--floor PATH]
//
// The clients are lean: plain blocking sockets, no thread, resolver or
// background reader per connection; one thread per concurrent client. Run the
// bench itself off the server's core for the one-core figures, for instance
//   taskset -c 1-7 build/bin/tvk_bench_client --server-cpu 0
#include <asio.hpp>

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

#include "QueryBuilder.h"
#include "TVK/SmartBuffer.h"
#include "platform/ChildProcess.h"
#include "rivo/RIVO_ERPLv2.h"

using namespace TVK;
using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

namespace {

const tcp::endpoint Loopback(unsigned short port) { return tcp::endpoint(asio::ip::address_v4::loopback(), port); }

// One exchange as a one-shot client does it: connect, send the query frame,
// read the reply frame. The reply's content into *reply when given.
bool RoundTrip(asio::io_context& io, unsigned short port, const std::string& queryFrame,
               std::string* reply = nullptr) {
  asio::error_code ec;
  tcp::socket s(io);
  s.connect(Loopback(port), ec);
  if (ec) return false;
  s.set_option(tcp::no_delay(true), ec);
  asio::write(s, asio::buffer(queryFrame), ec);
  if (ec) return false;
  unsigned char header[RIVO_ERPLv2::kHeaderSize];
  asio::read(s, asio::buffer(header), ec);
  if (ec || header[0] != RIVO_ERPLv2::kMarker) return false;
  std::string content(RIVO_ERPLv2::DecodeLength(header), '\0');
  if (!content.empty()) asio::read(s, asio::buffer(&content[0], content.size()), ec);
  if (ec) return false;
  if (reply) reply->swap(content);
  return true;
}

bool Listening(unsigned short port) {
  asio::io_context io;
  tcp::socket s(io);
  asio::error_code ec;
  s.connect(Loopback(port), ec);
  return !ec;
}

struct Server {
  platform::ChildProcess process;
  std::string name;
  unsigned short port = 0;

  ~Server() {
    if (process.isRunning()) {
      process.terminate();
      if (!process.wait(20000, nullptr)) process.kill();
    }
  }

  // `cpu` >= 0 holds the server to that core (through taskset).
  bool start(const std::string& program, std::vector<std::string> args, const platform::EnvironmentList& env,
             int cpu, const std::string& output) {
    std::string path = program;
    if (cpu >= 0) {
      args.insert(args.begin(), {"-c", std::to_string(cpu), program});
      path = "/usr/bin/taskset";
    }
    std::string error;
    if (!process.start(path, args, env, "", output, &error)) {
      std::fprintf(stderr, "cannot start %s: %s\n", program.c_str(), error.c_str());
      return false;
    }
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < end && process.isRunning()) {
      if (Listening(port)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::fprintf(stderr, "%s did not listen on port %u\n", program.c_str(), port);
    return false;
  }
};

// The service's pid: that of taskset's child is the same process (taskset
// execs the program).
bool StartTarvikd(Server& server, const std::string& tarvikd, const std::string& dir, const std::string& level,
                  int devices, int cpu) {
  server.name = "tarvik";
  server.port = platform::FreeLoopbackTcpPort();
  {
    std::ifstream in(TVK_SCHEMA_PATH, std::ios::binary);
    std::ofstream out(dir + "/tarvik_conf.xsd", std::ios::binary);
    out << in.rdbuf();
  }
  std::ostringstream xml;
  xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<configuration xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
      << "xsi:noNamespaceSchemaLocation=\"tarvik_conf.xsd\" tcp-port=\"" << server.port
      << "\" workstationID=\"BENCH\">\n";
  // Parallel devices have no driver: the list is served from the
  // configuration alone.
  for (int i = 1; i <= devices; ++i)
    xml << "  <device type=\"LPT\" index=\"" << i << "\"><parallel-port name=\"LPT" << i << "\"/></device>\n";
  xml << "</configuration>\n";
  const std::string conf = dir + "/tarvik_conf_" + std::to_string(server.port) + ".xml";
  std::ofstream(conf) << xml.str();
  return server.start(tarvikd, {"--config", conf},
                      {{"TARVIK_LOG_DIR", dir + "/log-" + std::to_string(server.port)}, {"TARVIK_LOG_LEVEL", level}},
                      cpu, dir + "/tarvikd-" + std::to_string(server.port) + ".out");
}

bool StartFloor(Server& server, const std::string& floor, const std::string& replyFile, int cpu,
                const std::string& dir) {
  server.name = "floor";
  server.port = platform::FreeLoopbackTcpPort();
  return server.start(floor, {std::to_string(server.port), replyFile}, {}, cpu, dir + "/floor.out");
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Run {
  double p50us = 0;
  double perSecond = 0;
  long failures = 0;
};

// `clients` threads doing round trips back to back for `seconds`.
Run Measure(unsigned short port, const std::string& queryFrame, int clients, double seconds) {
  std::vector<std::vector<double>> samples(static_cast<size_t>(clients));
  std::atomic<long> failures(0);
  std::atomic<bool> go(false);
  std::vector<std::thread> threads;
  const auto length = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&, t] {
      asio::io_context io;
      while (!go.load()) std::this_thread::yield();
      const auto end = Clock::now() + length;
      std::vector<double>& mine = samples[static_cast<size_t>(t)];
      for (auto t0 = Clock::now(); t0 < end; t0 = Clock::now()) {
        if (RoundTrip(io, port, queryFrame)) {
          mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        } else {
          ++failures;
        }
      }
    });
  }
  const auto start = Clock::now();
  go = true;
  for (std::thread& th : threads) th.join();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
  Run run;
  run.p50us = Median(all);
  run.perSecond = static_cast<double>(all.size()) / wall;
  run.failures = failures.load();
  return run;
}

// Rounds that alternate the two servers, so drift in the machine's load falls
// on both; the ratio is the median of the per-round ratios.
void Compare(const char* what, Server& tarvik, Server& floor, const std::string& queryFrame, int clients,
             double seconds, int rounds, bool throughput) {
  std::vector<double> ratios, tv, fv;
  long failures = 0;
  for (int r = 0; r < rounds; ++r) {
    Run a = Measure(tarvik.port, queryFrame, clients, seconds);
    Run b = Measure(floor.port, queryFrame, clients, seconds);
    failures += a.failures + b.failures;
    const double x = throughput ? a.perSecond : a.p50us, y = throughput ? b.perSecond : b.p50us;
    tv.push_back(x);
    fv.push_back(y);
    if (y > 0) ratios.push_back(x / y);
  }
  if (throughput) {
    std::printf("%-44s %10.0f/s %10.0f/s %8.2f %8ld\n", what, Median(tv), Median(fv), Median(ratios), failures);
  } else {
    std::printf("%-44s %10.0f us %9.0f us %8.2f %8ld\n", what, Median(tv), Median(fv), Median(ratios), failures);
  }
}

// Plain connections held open without a word, from one source address each
// batch.
struct Silent {
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> sockets;
  size_t open(unsigned short port, const std::string& source, size_t count) {
    asio::error_code ec;
    const asio::ip::address_v4 from = asio::ip::make_address_v4(source, ec);
    size_t n = 0;
    for (size_t i = 0; i < count && !ec; ++i) {
      std::unique_ptr<tcp::socket> s(new tcp::socket(io));
      s->open(tcp::v4(), ec);
      if (!ec) s->bind(tcp::endpoint(from, 0), ec);
      if (!ec) s->connect(Loopback(port), ec);
      if (ec) break;
      sockets.push_back(std::move(s));
      ++n;
    }
    return n;
  }
};

}  // namespace

int main(int argc, char** argv) {
  double seconds = 1.0;
  int rounds = 5;
  int cpu = 0;
  std::string level = "INFO";
  std::string tarvikd = TVK_TARVIKD_PATH;
  std::string floorPath = TVK_FLOOR_PATH;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--seconds") seconds = std::atof(argv[i + 1]);
    else if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    else if (a == "--server-cpu") cpu = std::atoi(argv[i + 1]);
    else if (a == "--log-level") level = argv[i + 1];
    else if (a == "--tarvikd") tarvikd = argv[i + 1];
    else if (a == "--floor") floorPath = argv[i + 1];
  }
  const std::string dir = platform::MakeTempPath("tvk-bench-", true);
  if (dir.empty()) return 1;
  const int kDevices = 8;
  int status = 0;
  {
    Server tarvik, floor;
    if (!StartTarvikd(tarvik, tarvikd, dir, level, kDevices, -1)) return 1;
    // The floor answers with the very bytes tarvikd answers with.
    const SmartBuffer query = QueryBuilder::DeviceList()->marshal();
    const std::string queryFrame = RIVO_ERPLv2::EncodeFrame(query.getData(), query.getLength());
    std::string reply;
    asio::io_context io;
    if (!RoundTrip(io, tarvik.port, queryFrame, &reply)) {
      std::fprintf(stderr, "no device list reply from tarvikd\n");
      return 1;
    }
    const std::string replyFile = dir + "/reply.bin";
    std::ofstream(replyFile, std::ios::binary) << reply;
    if (!StartFloor(floor, floorPath, replyFile, -1, dir)) return 1;

    std::printf("tarvikd pid %d, %d devices, TARVIK_LOG_LEVEL=%s; device-list query (%zu-byte reply), "
                "%d rounds of %.1f s per figure, median of per-round ratios\n",
                tarvik.process.pid(), kDevices, level.c_str(), reply.size(), rounds, seconds);
    std::printf("%-44s %13s %12s %8s %8s\n", "figure", "tarvik", "floor", "ratio", "failures");
    Compare("round trip p50, 1 client", tarvik, floor, queryFrame, 1, seconds, rounds, false);
    Compare("round trip p50, 32 clients", tarvik, floor, queryFrame, 32, seconds, rounds, false);
    {
      Server tarvik1, floor1;
      if (StartTarvikd(tarvik1, tarvikd, dir, level, kDevices, cpu) &&
          StartFloor(floor1, floorPath, replyFile, cpu, dir)) {
        Compare(("queries/s, 32 clients, server on core " + std::to_string(cpu)).c_str(), tarvik1, floor1,
                queryFrame, 32, seconds, rounds, true);
      } else {
        status = 1;
      }
    }

    // Memory through a burst: 1000 connections opened and closed (from this
    // workstation, which no per-address bound applies to).
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long before = platform::ResidentMemoryKb(tarvik.process.pid());
    long with = 0;
    {
      Silent burst;
      size_t n = burst.open(tarvik.port, "127.0.0.1", 1000);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      with = platform::ResidentMemoryKb(tarvik.process.pid());
      std::printf("Service memory (VmRSS): %ld KiB before, %ld KiB with %zu connections open (%+.1f KiB each), ",
                  before, with, n, n ? static_cast<double>(with - before) / static_cast<double>(n) : 0.0);
    }
    // The service lingers up to 2 s for a peer's end after its own close.
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    const long after = platform::ResidentMemoryKb(tarvik.process.pid());
    std::printf("%ld KiB after they closed (%+ld KiB)\n", after, after - before);

    // A flood of silent connections from 20 remote addresses, 50 each: how
    // many one-shot local clients get their reply meanwhile.
    {
      Silent flood;
      size_t n = 0;
      for (int a = 2; a <= 21; ++a) n += flood.open(tarvik.port, "127.0.0." + std::to_string(a), 50);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      Run during = Measure(tarvik.port, queryFrame, 1, 2.0);
      std::printf("During a flood of %zu silent connections: %.0f local clients served per second, %ld refused "
                  "or failed in 2 s\n",
                  n, during.perSecond, during.failures);
    }
  }
  platform::RemoveTree(dir);
  return status;
}
