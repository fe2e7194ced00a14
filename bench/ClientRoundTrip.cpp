// The service against its floors, measured side by side in one run, each
// figure a ratio (tarvik / floor, the median of per-round ratios; rounds
// alternate the two sides so that drift in the machine's load falls on both):
//   - a one-shot device-list query's round trip, 1 client and 32 clients, with
//     each server held to the same cores (three by default);
//   - queries per second of 32 clients, and processor time per query, with
//     each server held to one core;
//   - idle private dirty memory of tarvikd on the default configuration
//     against a program that loads the same libraries and does nothing.
// The floor is a minimal C epoll server giving the same reply on the same
// framing (tvk_bench_floor); both are reached by the same lean client (plain
// blocking sockets, one thread per concurrent client). Then, for tarvikd
// alone: its memory through a burst of 1000 connections, and the local
// clients served while 1000 silent connections from remote addresses are open.
// Prints figures; asserts nothing.
//
//   tvk_bench_client [--seconds S] [--rounds R] [--server-cpus LIST] [--server-cpu N]
//                    [--log-level LEVEL] [--tarvikd PATH] [--floor PATH] [--loader PATH]
//
// Run the bench itself on other cores than the servers', for instance
//   taskset -c 4-11 build/bin/tvk_bench_client --server-cpus 0-2 --server-cpu 3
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
#include "platform/Platform.h"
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

  // `cpus` (a taskset list such as "0-2"), when not empty, holds the server to
  // those cores.
  bool start(const std::string& program, std::vector<std::string> args, const platform::EnvironmentList& env,
             const std::string& cpus, const std::string& output) {
    std::string path = program;
    if (!cpus.empty()) {
      args.insert(args.begin(), {"-c", cpus, program});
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
                  int devices, const std::string& cpus) {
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
                      cpus, dir + "/tarvikd-" + std::to_string(server.port) + ".out");
}

bool StartFloor(Server& server, const std::string& floor, const std::string& replyFile, const std::string& cpus,
                const std::string& dir) {
  server.name = "floor";
  server.port = platform::FreeLoopbackTcpPort();
  return server.start(floor, {std::to_string(server.port), replyFile}, {}, cpus,
                      dir + "/floor-" + std::to_string(server.port) + ".out");
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// tarvikd on the shipped configuration (on a free port), with what that needs
// left out as a workstation without the devices would have it: no serial
// ports, no print server; the SDK stand-ins beside tarvikd are loaded.
bool StartDefaultTarvikd(Server& server, const std::string& tarvikd, const std::string& dir) {
  server.name = "tarvik";
  server.port = platform::FreeLoopbackTcpPort();
  platform::MakeDirectory(dir);
  const std::string conf = dir + "/default/tarvik_conf.xml";
  std::string xml = ReadAll(TVK_DEFAULT_CONF_PATH);
  const std::string from = "tcp-port=\"9100\"";
  const size_t at = xml.find(from);
  if (at == std::string::npos) {
    std::fprintf(stderr, "no tcp-port=\"9100\" in %s\n", TVK_DEFAULT_CONF_PATH);
    return false;
  }
  xml.replace(at, from.size(), "tcp-port=\"" + std::to_string(server.port) + "\"");
  platform::MakeDirectory(dir + "/default");
  platform::MakeDirectory(dir + "/default/serial");
  std::ofstream(conf) << xml;
  std::ofstream(dir + "/default/tarvik_conf.xsd", std::ios::binary) << ReadAll(TVK_SCHEMA_PATH);
  return server.start(tarvikd, {"--config", conf},
                      {{"TARVIK_LOG_DIR", dir + "/default/log"},
                       {"TARVIK_SERIAL_DIR", dir + "/default/serial"},
                       {"TARVIK_STATUS_SOCKET", dir + "/default/status.sock"},
                       {"CUPS_SERVER", dir + "/default/no-print-server.sock"}},
                      "", dir + "/default/tarvikd.out");
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Run {
  double p50us = 0;
  double perSecond = 0;
  double cpuUsPerQuery = 0;  // the server's processor time per query served
  long failures = 0;
};

// `clients` threads doing round trips back to back for `seconds` against the
// server (whose processor time is counted when its pid is given).
Run Measure(unsigned short port, const std::string& queryFrame, int clients, double seconds, int pid = -1) {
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
  const double cpuBefore = pid > 0 ? platform::ProcessCpuMs(pid) : -1;
  const auto start = Clock::now();
  go = true;
  for (std::thread& th : threads) th.join();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpuAfter = pid > 0 ? platform::ProcessCpuMs(pid) : -1;
  std::vector<double> all;
  for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
  Run run;
  run.p50us = Median(all);
  run.perSecond = static_cast<double>(all.size()) / wall;
  run.failures = failures.load();
  if (cpuBefore >= 0 && cpuAfter >= 0 && !all.empty())
    run.cpuUsPerQuery = (cpuAfter - cpuBefore) * 1000.0 / static_cast<double>(all.size());
  return run;
}

enum Figure_t { kLatency, kThroughput, kCpuPerQuery };

struct Comparison {
  std::vector<double> tarvik, floor, ratios;
  long failures = 0;
};

void Print(const std::string& what, const Comparison& c, Figure_t figure) {
  const char* unit = figure == kLatency ? "us" : figure == kThroughput ? "/s" : "us";
  std::printf("%-52s %10.1f %-2s %9.1f %-2s %7.2f %8ld   rounds:", what.c_str(), Median(c.tarvik), unit,
              Median(c.floor), unit, Median(c.ratios), c.failures);
  for (double r : c.ratios) std::printf(" %.2f", r);
  std::printf("\n");
}

// Rounds that alternate the two servers, so drift in the machine's load falls
// on both; the ratio is the median of the per-round ratios. The throughput
// runs also give the processor time per query.
void Compare(const std::string& what, Server& tarvik, Server& floor, const std::string& queryFrame, int clients,
             double seconds, int rounds, bool throughput) {
  Comparison main, cpu;
  for (int r = 0; r < rounds; ++r) {
    Run a = Measure(tarvik.port, queryFrame, clients, seconds, throughput ? tarvik.process.pid() : -1);
    Run b = Measure(floor.port, queryFrame, clients, seconds, throughput ? floor.process.pid() : -1);
    main.failures += a.failures + b.failures;
    const double x = throughput ? a.perSecond : a.p50us, y = throughput ? b.perSecond : b.p50us;
    main.tarvik.push_back(x);
    main.floor.push_back(y);
    if (y > 0) main.ratios.push_back(x / y);
    if (throughput) {
      cpu.tarvik.push_back(a.cpuUsPerQuery);
      cpu.floor.push_back(b.cpuUsPerQuery);
      if (b.cpuUsPerQuery > 0) cpu.ratios.push_back(a.cpuUsPerQuery / b.cpuUsPerQuery);
    }
  }
  Print(what, main, throughput ? kThroughput : kLatency);
  if (throughput) Print("processor time per query at saturation (same runs)", cpu, kCpuPerQuery);
}

// Idle private dirty memory of tarvikd on the shipped configuration against
// a program that has loaded the same libraries and does nothing. One pair per
// round, the services started together: idle means past the start and a
// quiet period of the reactor (30 s), after which it hands back what the
// start freed.
void CompareIdleMemory(const std::string& tarvikd, const std::string& loader, const std::string& dir, int rounds) {
  Comparison c;
  std::vector<std::unique_ptr<Server>> services;
  for (int r = 0; r < rounds; ++r) {
    services.emplace_back(new Server());
    if (!StartDefaultTarvikd(*services.back(), tarvikd, dir + "/default-" + std::to_string(r))) return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(35));
  for (int r = 0; r < rounds; ++r) {
    Server& tarvik = *services[r];
    const long service = platform::PrivateDirtyKb(tarvik.process.pid());
    std::vector<std::string> libraries = platform::MappedLibraries(tarvik.process.pid());
    platform::ChildProcess reference;
    std::string error;
    const std::string out = dir + "/loader-" + std::to_string(r) + ".out";
    if (!reference.start(loader, libraries, {{"TARVIK_LOG_DIR", dir + "/loader-log"}}, "", out, &error)) {
      std::fprintf(stderr, "cannot start %s: %s\n", loader.c_str(), error.c_str());
      return;
    }
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < end && ReadAll(out).find("ready") == std::string::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long alone = platform::PrivateDirtyKb(reference.pid());
    reference.terminate();
    if (!reference.wait(5000, nullptr)) reference.kill();
    if (service <= 0 || alone <= 0) {
      std::fprintf(stderr, "private dirty memory not readable\n");
      return;
    }
    c.tarvik.push_back(static_cast<double>(service));
    c.floor.push_back(static_cast<double>(alone));
    c.ratios.push_back(static_cast<double>(service) / static_cast<double>(alone));
  }
  std::printf("%-52s %10.0f KiB %7.0f KiB %7.2f %8s   rounds:", "idle private dirty memory, default configuration",
              Median(c.tarvik), Median(c.floor), Median(c.ratios), "-");
  for (double r : c.ratios) std::printf(" %.2f", r);
  std::printf("\n");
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
  int rounds = 3;
  std::string cpus = "0-2";
  int cpu = 3;
  std::string level = "INFO";
  std::string tarvikd = TVK_TARVIKD_PATH;
  std::string floorPath = TVK_FLOOR_PATH;
  std::string loader = TVK_LOADER_PATH;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--seconds") seconds = std::atof(argv[i + 1]);
    else if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    else if (a == "--server-cpus") cpus = argv[i + 1];
    else if (a == "--server-cpu") cpu = std::atoi(argv[i + 1]);
    else if (a == "--log-level") level = argv[i + 1];
    else if (a == "--tarvikd") tarvikd = argv[i + 1];
    else if (a == "--floor") floorPath = argv[i + 1];
    else if (a == "--loader") loader = argv[i + 1];
  }
  const std::string dir = platform::MakeTempPath("tvk-bench-", true);
  if (dir.empty()) return 1;
  const int kDevices = 8;
  int status = 0;
  {
    Server tarvik, floor;
    if (!StartTarvikd(tarvik, tarvikd, dir, level, kDevices, cpus)) return 1;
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
    if (!StartFloor(floor, floorPath, replyFile, cpus, dir)) return 1;

    std::printf("tarvikd pid %d, %d devices, TARVIK_LOG_LEVEL=%s; device-list query (%zu-byte reply), "
                "%d rounds of %.1f s per figure, median of per-round ratios\n",
                tarvik.process.pid(), kDevices, level.c_str(), reply.size(), rounds, seconds);
    std::printf("%-52s %13s %12s %7s %8s\n", "figure", "tarvik", "floor", "ratio", "failures");
    Compare("query round trip p50, 1 client, servers on cores " + cpus, tarvik, floor, queryFrame, 1, seconds,
            rounds, false);
    Compare("query round trip p50, 32 clients, servers on cores " + cpus, tarvik, floor, queryFrame, 32, seconds,
            rounds, false);
    {
      Server tarvik1, floor1;
      if (StartTarvikd(tarvik1, tarvikd, dir, level, kDevices, std::to_string(cpu)) &&
          StartFloor(floor1, floorPath, replyFile, std::to_string(cpu), dir)) {
        Compare("queries/s, 32 clients, servers on core " + std::to_string(cpu), tarvik1, floor1, queryFrame, 32,
                seconds, rounds, true);
      } else {
        status = 1;
      }
    }
    CompareIdleMemory(tarvikd, loader, dir, rounds);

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
