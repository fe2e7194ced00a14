// Bytes through a connection point and its poller on an unpaced pty whose far
// side echoes: bytes/s and poller CPU per byte, against the same traffic
// moved by a plain poll() loop over the platform layer alone (the floor of
// what the pty allows), in the same run; then the time from a write handed to
// the port to its first byte at the far side (p50/p99), and from a modem-line
// change to the owner; and the CPU an idle open port costs, without modem
// lines (a bare pty: the poller sleeps until woken) and with them (read every
// 40 ms). Prints figures; asserts nothing.
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ModemLines.h"
#include "OwnerFixture.h"
#include "PtyPair.h"
#include "TVK/Configuration.h"
#include "TVK/Device.h"
#include "TVK/PhysicalPort.h"
#include "platform/SerialPort.h"

using Clock = std::chrono::steady_clock;

namespace {

const size_t kTotal = 16u << 20;  // each way
const size_t kBlock = 4096;

double ThreadCpu() {
  struct rusage u;
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
double ProcessCpu() {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Echoes everything from the master back to it until `total` bytes went round.
void Echo(int master, size_t total, double* cpu) {
  std::vector<char> buf(65536);
  std::string pending;
  size_t echoed = 0;
  while (echoed < total) {
    struct pollfd p = {master, short(POLLIN | (pending.empty() ? 0 : POLLOUT)), 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    if (p.revents & POLLIN) {
      ssize_t n = ::read(master, buf.data(), buf.size());
      if (n > 0) pending.append(buf.data(), size_t(n));
    }
    if (!pending.empty()) {
      ssize_t n = ::write(master, pending.data(), pending.size());
      if (n > 0) {
        pending.erase(0, size_t(n));
        echoed += size_t(n);
      }
    }
  }
  *cpu = ThreadCpu();
}

// One device on `port` and a running poller, as the drivers layer has them.
void StartSerialLayer(const char* port) {
  TVK::Device* device = new TVK::Device("BTP", 1);
  device->setPhysicalPort(new TVK::SerialPort(port, 115200, TVK::SerialPort::DATA_BITS_8,
                                              TVK::SerialPort::PARITY_N, TVK::SerialPort::STOP_BITS_1,
                                              TVK::SerialPort::Win32FlowControl(), true, true, false, false, false,
                                              false));
  TVK::Configuration::GetSingleton()->addDevice(device);
  TVK::Poll::CreateSingleton();
}

void StopSerialLayer() {
  TVK::ConnectionPointCom::Cleanup();
  TVK::Poll::DeleteSingleton();
  TVK::Configuration::GetSingleton()->clear();
}

struct Figures {
  double seconds;
  double cpu;  // of the thread(s) moving the bytes on the port's side
};

Figures ThroughConnectionPoint() {
  tvktest::PtyPair pty("COM60");
  StartSerialLayer("COM60");
  tvktest::TestOwner owner("BTP1");
  owner.open("COM60", "BAUD=115200 DATA=8 PARITY=N STOP=1");
  double echoCpu = 0;
  const double main0 = ThreadCpu(), all0 = ProcessCpu();
  auto t0 = Clock::now();
  std::thread echo(Echo, pty.master(), kTotal, &echoCpu);
  std::string block(kBlock, 'x');
  for (size_t sent = 0; sent < kTotal; sent += kBlock) owner.send(block);
  tvktest::WaitUntil([&] { return owner.receivedCount() >= kTotal; }, 120000);
  echo.join();
  Figures f;
  f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  f.cpu = (ProcessCpu() - all0) - echoCpu - (ThreadCpu() - main0);
  owner.close();
  StopSerialLayer();
  return f;
}

// The floor: one thread, the platform calls only, no owners, no passes.
Figures PlainLoop() {
  tvktest::PtyPair pty("COM61");
  platform::SerialPort* port = nullptr;
  platform::SerialError error;
  platform::SerialOpen(pty.link(), &port, &error);
  platform::SerialSettings settings;
  settings.baud = 115200;
  platform::SerialConfigure(port, settings, &error);
  platform::SerialEvent* event = nullptr;
  platform::SerialEventCreate(&event, &error);
  double echoCpu = 0;
  std::thread echo(Echo, pty.master(), kTotal, &echoCpu);
  const double cpu0 = ThreadCpu();
  auto t0 = Clock::now();
  std::string block(kBlock, 'x');
  size_t sent = 0, got = 0, offset = 0;
  std::vector<char> buf(kBlock);
  while (got < kTotal) {
    platform::SerialWaitItem item;
    item.port = port;
    item.wantRead = true;
    item.wantWrite = sent < kTotal;
    platform::SerialWait(event, &item, 1, 5000, &error);
    if (item.readable) {
      long n = platform::SerialRead(port, buf.data(), buf.size(), &error);
      if (n > 0) got += size_t(n);
    }
    if (item.writable && sent < kTotal) {
      long n = platform::SerialWrite(port, block.data() + offset, kBlock - offset, &error);
      if (n > 0) {
        offset += size_t(n);
        if (offset == kBlock) offset = 0, sent += kBlock;
      }
    }
  }
  Figures f;
  f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  f.cpu = ThreadCpu() - cpu0;
  echo.join();
  platform::SerialEventDestroy(event, &error);
  platform::SerialClose(port, &error);
  return f;
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * v.size()))];
}

void Latencies() {
  tvktest::PtyPair pty("COM62");
  const std::string dir = getenv("TVK_MODEMLINES_DIR");
  modemlines::SetDeviceLines(dir, pty.link(), true, true);
  StartSerialLayer("COM62");
  tvktest::TestOwner owner("BTP1");
  owner.open("COM62", "BAUD=9600");
  tvktest::WaitUntil([&] { return owner.statusCount() == 1; });
  std::vector<double> write, lines;
  char c;
  for (int i = 0; i < 1000; ++i) {
    auto t0 = Clock::now();
    owner.send("w");
    struct pollfd p = {pty.master(), POLLIN, 0};
    ::poll(&p, 1, 5000);
    write.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    (void)::read(pty.master(), &c, 1);
    tvktest::WaitUntil([&] { return owner.writeCompletes() == i + 1; });
    // Spread the samples over the poller's sleep rather than right after a pass.
    std::this_thread::sleep_for(std::chrono::microseconds(200 + (i * 37) % 3000));
  }
  for (int i = 0; i < 60; ++i) {
    const size_t before = owner.statusCount();
    auto t0 = Clock::now();
    modemlines::SetDeviceLines(dir, pty.link(), true, i % 2 == 0 ? false : true);
    tvktest::WaitUntil([&] { return owner.statusCount() > before; }, 5000);
    lines.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(i % 7 * 3));
  }
  printf("write handed to the port -> first byte at the far side: p50 %.0f us, p99 %.0f us (%zu writes)\n",
         Percentile(write, 0.5), Percentile(write, 0.99), write.size());
  printf("modem-line change -> owner's status update: p50 %.1f ms, p99 %.1f ms, max %.1f ms (%zu changes; "
         "sampled every %u ms)\n",
         Percentile(lines, 0.5), Percentile(lines, 0.99), Percentile(lines, 1.0), lines.size(),
         TVK::ConnectionPointCom::kLineSampleInterval);
  owner.close();
  StopSerialLayer();
}

// Process CPU per second while one open port has nothing to do, the poller
// alone awake.
double IdleCpuMsPerSecond(const char* port, bool lines) {
  tvktest::PtyPair pty(port);
  const std::string dir = getenv("TVK_MODEMLINES_DIR");
  if (lines) modemlines::SetDeviceLines(dir, pty.link(), true, true);
  StartSerialLayer(port);
  tvktest::TestOwner owner("BTP1");
  owner.open(port, "BAUD=9600");
  tvktest::WaitUntil([&] { return owner.statusCount() == 1; });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double cpu0 = ProcessCpu();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const double ms = (ProcessCpu() - cpu0) * 1e3 / std::chrono::duration<double>(Clock::now() - t0).count();
  owner.close();
  StopSerialLayer();
  if (lines) modemlines::RemoveLines(dir, pty.link());
  return ms;
}

}  // namespace

int main() {
  tvktest::SerialDir();
  char tmpl[] = "/tmp/tvk-modemlines-XXXXXX";
  platform::SetEnv("TVK_MODEMLINES_DIR", mkdtemp(tmpl));
  Figures plain = PlainLoop();
  Figures cp = ThroughConnectionPoint();
  const double bytes = 2.0 * kTotal;  // written and read
  printf("unpaced pty, far side echoing, %zu MB each way\n", kTotal >> 20);
  printf("  connection point + poller: %6.1f MB/s, %6.1f ns CPU per byte\n", bytes / cp.seconds / 1e6,
         cp.cpu / bytes * 1e9);
  printf("  plain poll() loop (floor): %6.1f MB/s, %6.1f ns CPU per byte\n", bytes / plain.seconds / 1e6,
         plain.cpu / bytes * 1e9);
  printf("  ratio connection point / plain loop: throughput %.2f, CPU per byte %.2f\n", plain.seconds / cp.seconds,
         cp.cpu / plain.cpu);
  Latencies();
  printf("idle open port, process CPU per second: %.2f ms without modem lines, %.2f ms with modem lines (read every "
         "%u ms)\n",
         IdleCpuMsPerSecond("COM63", false), IdleCpuMsPerSecond("COM64", true),
         TVK::ConnectionPointCom::kLineSampleInterval);
  return 0;
}
