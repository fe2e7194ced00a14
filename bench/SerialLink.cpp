// Serial link figures against a real tarvikd and tarvik-devsim on
// pseudo-terminals. Prints figures; asserts nothing.
//
//   throughput  a 64 KB print cut into ACKed, checksummed blocks, the
//               simulator pacing the line at 115200 baud: bytes/s as a share
//               of the line rate, and tarvikd's turnaround (our ACK written
//               to its next block's first byte read), p50 / p99
//   latency     client write to the first byte at the simulator, 32 clients
//               on 8 serial devices, p50 / p99: under a light load (each
//               client pauses 5 to 25 ms between writes) and in a closed loop
//               (each writes again as soon as its last write has ended on the
//               device)
//   ser2net     the same raw write through tarvikd and through ser2net on
//               identical ptys, in the same run, from the same plain client
//               (one blocking socket, the writes sent from the measuring
//               thread), in rounds that alternate the two: TCP send -> first
//               byte at the device, p50 / p99, and the processor time each
//               server spends per 64-byte write sent 1 ms apart; each ratio
//               the median of the per-round ratios (ser2net must be
//               installed: scripts/bench-serial.sh does it)
//
//   tvk_bench_serial_link [throughput|latency|ser2net|all] [--size BYTES]
//                    [--block BYTES] [--writes N] [--log-level LEVEL]
//                    [--rounds R] [--paced N] [--server-cpus LIST]
//
// --server-cpus holds tarvikd (and ser2net) to those processors; run the
// bench itself, and with it the simulator, on others, for instance
//   taskset -c 4-8 build/bin/tvk_bench_serial_link ser2net --server-cpus 2
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "Client.h"
#include "DevsimProcess.h"
#include "QueryBuilder.h"
#include "TarvikdProcess.h"
#include "rivo/RIVO_ERPLv2.h"
#include "platform/ChildProcess.h"
#include "platform/Platform.h"

using namespace TVK;
using namespace tvke2e;

namespace {

uint64_t NowUs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

struct Options {
  size_t size = 64 * 1024;
  unsigned block = 1024;
  unsigned writes = 50;  // per client
  std::string logLevel = "INFO";
  unsigned rounds = 3;
  unsigned paced = 2000;  // 64-byte writes 1 ms apart, per side and round
  std::string serverCpus;  // a taskset list; empty: not held
};

std::string Device(const std::string& type, int index, const std::string& port, unsigned baud,
                   const std::string& settings, const std::string& protocol) {
  return "<device type=\"" + type + "\" index=\"" + std::to_string(index) + "\"><settings " + settings +
         "/><serial-port name=\"" + port + "\" baudrate=\"" + std::to_string(baud) +
         "\" data-bits=\"8\" parity=\"N\" stop-bits=\"1\" reconnect=\"true\"/>" + protocol + "</device>\n";
}

std::string FramedProtocol(unsigned block) {
  return "<protocol max-block-size=\"" + std::to_string(block) +
         "\" max-num-retries=\"3\" ack-nak-timeout=\"2000\">"
         "<stx enable=\"true\" value=\"02\"/><etx enable=\"true\" value=\"03\"/><etb enable=\"true\" value=\"17\"/>"
         "<ack enable=\"true\" value=\"06\"/><nak enable=\"true\" value=\"15\"/>"
         "<seq-number enable=\"true\" offset=\"30\" modulo=\"10\" synch-receive=\"true\"/>"
         "<checksum enable=\"true\" type=\"LRC\" lrc-skip-stx=\"true\" lrc-skip-dle=\"false\" drc-skip-stx=\"false\" "
         "drc-skip-dle=\"false\" crc16-skip-dle=\"false\"/></protocol>";
}

bool StartBoth(DevsimProcess& sim, TarvikdProcess& server, const std::string& devices,
               const std::vector<std::string>& names, const std::vector<std::string>& simArgs, const Options& o) {
  std::string error;
  if (!sim.start(devices, names, &error, simArgs)) {
    std::fprintf(stderr, "simulator: %s\n", error.c_str());
    return false;
  }
  server.setCpus(o.serverCpus);
  if (!server.start(devices, &error, {{"TARVIK_SERIAL_DIR", sim.serialDir()}, {"TARVIK_LOG_LEVEL", o.logLevel}})) {
    std::fprintf(stderr, "tarvikd: %s\n", error.c_str());
    return false;
  }
  return true;
}

std::unique_ptr<Client> OpenDevice(TarvikdProcess& server, const std::string& type, unsigned short index) {
  std::unique_ptr<Client> c = server.connect();
  ServerMessage m;
  if (!c || c->request(*QueryBuilder::Open(type, index), &m) != Client::kOk || m.isFailure()) {
    std::fprintf(stderr, "cannot open %s%u\n", type.c_str(), index);
    return nullptr;
  }
  return c;
}

bool Write(Client& c, const std::string& data) {
  WriteRequest w;
  w.data = data;
  w.deliveryTimeoutMs = 60000;
  w.responseTimeoutMs = 60000;
  ServerMessage m;
  return c.request(*QueryBuilder::Write(w), &m, 60000) == Client::kOk && !m.isFailure();
}

void Throughput(const Options& o) {
  const unsigned baud = 115200;
  DevsimProcess sim;
  TarvikdProcess server;
  const std::string devices =
      Device("BTP", 1, "COM1", baud, "sharable=\"false\" bidirectional=\"false\" max-print-duration=\"120000\"",
             FramedProtocol(o.block));
  if (!StartBoth(sim, server, devices, {"BTP1"}, {"--pace"}, o)) return;
  std::unique_ptr<Client> c = OpenDevice(server, "BTP", 1);
  if (!c) return;
  std::string doc;
  std::mt19937 rng(7);
  for (size_t i = 0; i < o.size; ++i) doc += static_cast<char>(0x20 + rng() % 0x5F);
  const double lineRate = baud / 10.0;  // 8N1: ten bits a byte
  std::printf("throughput: %zu bytes in blocks of %u bytes at %u baud (line rate %.0f bytes/s)\n", o.size, o.block,
              baud, lineRate);
  for (int run = 0; run < 2; ++run) {
    sim.command("BTP1 clear");
    const uint64_t t0 = NowUs();
    if (!Write(*c, doc)) {
      std::fprintf(stderr, "write refused\n");
      return;
    }
    const SimMessage m = sim.waitMessage("BTP1", 120000);
    if (!m.ok || m.data != doc) {
      std::fprintf(stderr, "print did not arrive whole: %s\n", m.reply.substr(0, 200).c_str());
      return;
    }
    // From the first byte's arrival to the last's: the span the line was busy with this print.
    const double seconds = static_cast<double>(m.lastUs - m.firstUs) / 1e6 + 10.0 / baud;
    const double rate = static_cast<double>(doc.size()) / seconds;
    std::map<std::string, std::string> st = sim.stats("BTP1");
    std::printf("  run %d: %u blocks, %.2f s, %.0f data bytes/s = %.1f %% of the line rate (goal >= 95 %%); "
                "write to last byte %.2f s\n",
                run + 1, m.blocks, seconds, rate, 100.0 * rate / lineRate, static_cast<double>(m.lastUs - t0) / 1e6);
    std::printf("         tarvikd turnaround (ACK written -> next block's first byte read): p50 %s us, p99 %s us over "
                "%s blocks\n",
                st["turnaround_p50_us"].c_str(), st["turnaround_p99_us"].c_str(), st["turnarounds"].c_str());
  }
}

// Collects the first-byte times of the messages of one device.
void Collect(const std::string& control, const std::string& device, size_t count, std::map<std::string, uint64_t>* out,
             std::mutex* lock) {
  devsim::ControlClient cc;
  std::string error;
  if (!cc.connect(control, &error)) return;
  for (size_t i = 0; i < count; ++i) {
    std::string reply;
    if (!cc.command(device + " wait-message 20000", &reply, 25000) || reply.compare(0, 10, "ok message") != 0) return;
    const size_t f = reply.find(" first_us=");
    const size_t h = reply.find(" hex=");
    if (f == std::string::npos || h == std::string::npos) return;
    const uint64_t first = std::strtoull(reply.c_str() + f + 10, nullptr, 10);
    std::string text;
    for (size_t p = h + 5; p + 1 < reply.size(); p += 3) text += static_cast<char>(std::stoi(reply.substr(p, 2), nullptr, 16));
    std::lock_guard<std::mutex> g(*lock);
    (*out)[text] = first;
  }
}

struct Latencies {
  std::vector<double> us;
};

// Clients each writing `writes` tagged messages to their device: a few ms
// apart, or (closedLoop) each as soon as the last has ended on the device.
Latencies RunClients(TarvikdProcess& server, DevsimProcess& sim, const std::string& type, unsigned devices,
                     unsigned clientsPerDevice, unsigned writes, bool closedLoop) {
  std::map<std::string, uint64_t> firstByte, sent;
  std::mutex lock;
  std::vector<std::thread> threads;
  for (unsigned d = 1; d <= devices; ++d)
    threads.emplace_back(Collect, sim.controlPath(), type + std::to_string(d), static_cast<size_t>(clientsPerDevice) * writes,
                         &firstByte, &lock);
  std::vector<std::unique_ptr<Client> > clients;
  for (unsigned d = 1; d <= devices; ++d)
    for (unsigned k = 0; k < clientsPerDevice; ++k) clients.push_back(OpenDevice(server, type, static_cast<unsigned short>(d)));
  std::atomic<int> failures(0);
  std::vector<std::thread> writers;
  for (size_t i = 0; i < clients.size(); ++i) {
    writers.emplace_back([&, i]() {
      if (!clients[i]) {
        ++failures;
        return;
      }
      std::mt19937 rng(static_cast<unsigned>(i));
      for (unsigned n = 0; n < writes; ++n) {
        char tag[32];
        std::snprintf(tag, sizeof tag, "C%02zu-%04u", i, n);
        WriteRequest w;
        w.data = tag;
        if (closedLoop) w.properties.push_back(std::make_pair("notify-write-complete", "1"));
        ServerMessage m;
        const uint64_t t = NowUs();
        {
          std::lock_guard<std::mutex> g(lock);
          sent[tag] = t;
        }
        if (clients[i]->request(*QueryBuilder::Write(w), &m, 20000) != Client::kOk || m.isFailure()) {
          ++failures;
        } else if (closedLoop) {
          while (clients[i]->receive(&m, 20000) == Client::kOk) {
            if (m.kind == ServerMessage::kEvent && m.code() == kE_WriteComplete) break;
          }
        }
        if (!closedLoop) std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 20));
      }
    });
  }
  for (std::thread& t : writers) t.join();
  for (std::thread& t : threads) t.join();
  Latencies l;
  for (const auto& kv : sent) {
    auto f = firstByte.find(kv.first);
    if (f != firstByte.end() && f->second >= kv.second) l.us.push_back(static_cast<double>(f->second - kv.second));
  }
  if (failures.load() != 0 || l.us.size() != sent.size())
    std::printf("  (%d failed writes; %zu of %zu writes seen at the simulator)\n", failures.load(), l.us.size(),
                sent.size());
  return l;
}

void Latency(const Options& o) {
  DevsimProcess sim;
  TarvikdProcess server;
  std::string devices;
  std::vector<std::string> names;
  for (int d = 1; d <= 8; ++d) {
    devices += Device("BTP", d, "COM" + std::to_string(d), 115200, "sharable=\"true\" bidirectional=\"false\"",
                      FramedProtocol(0));
    names.push_back("BTP" + std::to_string(d));
  }
  if (!StartBoth(sim, server, devices, names, {}, o)) return;
  std::printf("latency: client write -> first byte at the simulator, 32 clients on 8 devices\n");
  for (bool closedLoop : {false, true}) {
    const uint64_t t0 = NowUs();
    const Latencies l = RunClients(server, sim, "BTP", 8, 4, o.writes, closedLoop);
    const double seconds = static_cast<double>(NowUs() - t0) / 1e6;
    std::printf("  %-34s %zu writes (%.0f/s): p50 %.3f ms, p99 %.3f ms%s\n",
                closedLoop ? "closed loop (next on end of write):" : "light load (5 to 25 ms apart):", l.us.size(),
                static_cast<double>(l.us.size()) / seconds, Percentile(l.us, 0.5) / 1000,
                Percentile(l.us, 0.99) / 1000, closedLoop ? "" : " (goal p50 < 1 ms, p99 < 5 ms)");
  }
}

// One blocking TCP socket, written from the calling thread: the client both
// sides of the ser2net comparison use.
class PlainClient {
 public:
  bool connect(unsigned short port) {
    asio::error_code ec;
    for (int i = 0; i < 50; ++i) {
      _socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
      if (!ec) break;
      _socket.close();
      platform::SleepMs(100);
    }
    if (ec) {
      std::fprintf(stderr, "no connection on port %u: %s\n", port, ec.message().c_str());
      return false;
    }
    _socket.set_option(asio::ip::tcp::no_delay(true));
    return true;
  }
  bool send(const std::string& bytes) {
    asio::error_code ec;
    asio::write(_socket, asio::buffer(bytes), ec);
    return !ec;
  }
  // One framed message from tarvikd.
  bool receive(ServerMessage* m) {
    unsigned char header[RIVO_ERPLv2::kHeaderSize];
    asio::error_code ec;
    asio::read(_socket, asio::buffer(header), ec);
    if (ec) return false;
    std::string content(RIVO_ERPLv2::DecodeLength(header), '\0');
    asio::read(_socket, asio::buffer(&content[0], content.size()), ec);
    if (ec) return false;
    *m = ServerMessage::Decode(content.data(), content.size());
    return true;
  }
  // A query framed as tarvikd reads it.
  static std::string Frame(const Query& q) {
    SmartBuffer b = q.marshal();
    return RIVO_ERPLv2::EncodeFrame(b.getData() ? b.getData() : "", b.getLength());
  }

 private:
  asio::io_context _io;
  asio::ip::tcp::socket _socket{_io};
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One side of the ser2net comparison: a plain connection to the server, and
// the device it writes to. tarvikd takes each write as a framed write query
// and answers it; ser2net takes the bytes themselves.
struct RawSide {
  const char* name;
  PlainClient client;
  bool framed;
  std::string device;
  int pid;

  bool send(const std::string& data) {
    if (!framed) return client.send(data);
    WriteRequest w;
    w.data = data;
    return client.send(PlainClient::Frame(*QueryBuilder::Write(w)));
  }
  bool answered() {
    ServerMessage m;
    return !framed || (client.receive(&m) && !m.isFailure());
  }
};

// TCP send -> first byte at the device, one write at a time.
std::vector<double> FirstByteLatencies(RawSide& side, DevsimProcess& sim, unsigned writes, unsigned round) {
  std::vector<double> us;
  for (unsigned n = 0; n < writes; ++n) {
    char tag[32];
    std::snprintf(tag, sizeof tag, "%c%u-%04u", side.name[0], round, n);
    const uint64_t t = NowUs();
    if (!side.send(tag)) break;
    const SimMessage s = sim.waitMessage(side.device, 5000);
    if (s.ok && s.data == tag) us.push_back(static_cast<double>(s.firstUs - t));
    if (!side.answered()) break;
  }
  return us;
}

// The server's processor time per 64-byte write, the writes sent 1 ms apart
// and counted until the device has every byte; 0 when not all arrived.
double CpuPerWriteUs(RawSide& side, DevsimProcess& sim, unsigned writes) {
  const auto period = std::chrono::milliseconds(1);
  const double before = platform::ProcessCpuMs(side.pid);
  const auto start = std::chrono::steady_clock::now();
  size_t sent = 0;
  for (unsigned n = 0; n < writes; ++n) {
    std::this_thread::sleep_until(start + n * period);
    char data[65];
    std::snprintf(data, sizeof data, "%-63u\n", n);
    if (!side.send(data) || !side.answered()) break;
    sent += 64;
  }
  size_t arrived = 0;
  while (arrived < sent) {
    const SimMessage s = sim.waitMessage(side.device, 5000);
    if (!s.ok) break;
    arrived += s.data.size();
  }
  const double after = platform::ProcessCpuMs(side.pid);
  if (arrived != sent || sent != writes * 64u || before < 0 || after < 0) {
    std::printf("  (%s: %zu of %u bytes reached the device)\n", side.name, arrived, writes * 64u);
    return 0;
  }
  return (after - before) * 1000.0 / writes;
}

// The raw write through tarvikd and through ser2net on identical ptys.
void Ser2net(const Options& o) {
  const char* const kSer2net = "/usr/sbin/ser2net";
  if (!platform::IsAccessible(kSer2net)) {
    std::printf("ser2net: not installed (scripts/bench-serial.sh installs it); skipped\n");
    return;
  }
  DevsimProcess sim;
  TarvikdProcess server;
  // No framing, no acknowledgement: the data goes out as it is, and the
  // simulator ends a message after 20 ms of silence.
  const std::string raw = "<protocol receive-timeout=\"20\"/>";
  const std::string devices = Device("RAW", 1, "COM1", 115200, "sharable=\"false\" bidirectional=\"false\"", raw) +
                              Device("RAW", 2, "COM2", 115200, "sharable=\"false\" bidirectional=\"false\"", raw);
  // tarvikd drives COM1 only; COM2 is for ser2net.
  std::string error;
  if (!sim.start(devices, {"RAW1", "RAW2"}, &error)) {
    std::fprintf(stderr, "simulator: %s\n", error.c_str());
    return;
  }
  server.setCpus(o.serverCpus);
  if (!server.start(Device("RAW", 1, "COM1", 115200, "sharable=\"false\" bidirectional=\"false\"", raw), &error,
                    {{"TARVIK_SERIAL_DIR", sim.serialDir()}, {"TARVIK_LOG_LEVEL", o.logLevel}})) {
    std::fprintf(stderr, "tarvikd: %s\n", error.c_str());
    return;
  }
  const unsigned short port = platform::FreeLoopbackTcpPort();
  const std::string conf = server.dir() + "/ser2net.yaml";
  WriteFile(conf, "connection: &bench\n  accepter: tcp,127.0.0.1," + std::to_string(port) +
                      "\n  connector: serialdev," + sim.serialDir() + "/COM2,115200n81,local\n");
  platform::ChildProcess ser2net;
  std::vector<std::string> args = {"-n", "-d", "-c", conf};
  if (!o.serverCpus.empty()) args.insert(args.begin(), {"-c", o.serverCpus, kSer2net});
  if (!ser2net.start(o.serverCpus.empty() ? kSer2net : "/usr/bin/taskset", args, platform::EnvironmentList(),
                     std::string(), server.dir() + "/ser2net.out", &error)) {
    std::fprintf(stderr, "ser2net: %s\n", error.c_str());
    return;
  }
  platform::SleepMs(500);

  RawSide tarvik{"tarvikd", {}, true, "RAW1", server.pid()};
  RawSide peer{"ser2net", {}, false, "RAW2", ser2net.pid()};
  {
    ServerMessage m;
    if (!tarvik.client.connect(server.port()) ||
        !tarvik.client.send(PlainClient::Frame(*QueryBuilder::Open("RAW", 1))) || !tarvik.client.receive(&m) ||
        m.isFailure()) {
      std::fprintf(stderr, "tarvikd: cannot open RAW1\n");
      return;
    }
  }
  if (!peer.client.connect(port)) return;
  platform::SleepMs(200);

  const unsigned writes = std::max(o.writes * 4, 100u);
  const unsigned paced = o.paced;
  std::printf("ser2net: the same raw write from the same plain client, %u rounds alternating the two%s%s\n", o.rounds,
              o.serverCpus.empty() ? "" : ", servers on cores ", o.serverCpus.c_str());
  std::vector<double> p50[2], p99[2], cpu[2], latencyRatios, cpuRatios;
  for (unsigned r = 0; r < o.rounds; ++r) {
    RawSide* sides[2] = {&tarvik, &peer};
    for (int i = 0; i < 2; ++i) {
      const std::vector<double> l = FirstByteLatencies(*sides[i], sim, writes, r);
      if (l.size() != writes) std::printf("  (%s: %zu of %u writes seen)\n", sides[i]->name, l.size(), writes);
      p50[i].push_back(Percentile(l, 0.5));
      p99[i].push_back(Percentile(l, 0.99));
    }
    for (int i = 0; i < 2; ++i) cpu[i].push_back(CpuPerWriteUs(*sides[i], sim, paced));
    if (p50[1].back() > 0) latencyRatios.push_back(p50[0].back() / p50[1].back());
    if (cpu[0].back() > 0 && cpu[1].back() > 0) cpuRatios.push_back(cpu[0].back() / cpu[1].back());
  }
  ser2net.terminate();
  ser2net.wait(3000, nullptr);
  auto rounds = [](const std::vector<double>& v) {
    std::string text;
    char one[32];
    for (double x : v) {
      std::snprintf(one, sizeof one, " %.2f", x);
      text += one;
    }
    return text;
  };
  std::printf("  TCP send -> first byte at the device, %u writes a round (median of rounds):\n", writes);
  for (int i = 0; i < 2; ++i)
    std::printf("    %-8s p50 %.3f ms, p99 %.3f ms\n", i == 0 ? "tarvikd" : "ser2net", Median(p50[i]) / 1000,
                Median(p99[i]) / 1000);
  std::printf("  latency ratio tarvikd / ser2net (p50): %.2f   rounds:%s\n", Median(latencyRatios),
              rounds(latencyRatios).c_str());
  std::printf("  processor time per 64-byte write, %u writes 1 ms apart: tarvikd %.1f us, ser2net %.1f us\n", paced,
              Median(cpu[0]), Median(cpu[1]));
  std::printf("  processor time ratio tarvikd / ser2net: %.2f   rounds:%s\n", Median(cpuRatios),
              rounds(cpuRatios).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::string part = "all";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--size" && i + 1 < argc) {
      o.size = std::strtoul(argv[++i], nullptr, 10);
    } else if (a == "--block" && i + 1 < argc) {
      o.block = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (a == "--writes" && i + 1 < argc) {
      o.writes = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (a == "--log-level" && i + 1 < argc) {
      o.logLevel = argv[++i];
    } else if (a == "--paced" && i + 1 < argc) {
      o.paced = std::max(1u, static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10)));
    } else if (a == "--rounds" && i + 1 < argc) {
      o.rounds = std::max(1u, static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10)));
    } else if (a == "--server-cpus" && i + 1 < argc) {
      o.serverCpus = argv[++i];
    } else if (a == "throughput" || a == "latency" || a == "ser2net" || a == "all") {
      part = a;
    } else {
      std::fprintf(stderr,
                   "usage: %s [throughput|latency|ser2net|all] [--size BYTES] [--block BYTES] [--writes N] "
                   "[--log-level LEVEL] [--rounds R] [--paced N] [--server-cpus LIST]\n",
                   argv[0]);
      return 2;
    }
  }
  if (part == "throughput" || part == "all") Throughput(o);
  if (part == "latency" || part == "all") Latency(o);
  if (part == "ser2net" || part == "all") Ser2net(o);
  return 0;
}
