// Time from a client's write request to the driver's write call, with 32
// clients on 8 devices and a worker loop like the service's: each request
// signals the worker, so the 250 ms round time-out must never be on the path.
// Prints p50, p99 and the maximum; asserts nothing.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "DeviceManager.h"
#include "RecordingClientSession.h"
#include "ScriptedDriver.h"
#include "TVK/Configuration.h"
#include "TVK/Device.h"
#include "TVK/PhysicalPort.h"
#include "TraceRegistration.h"
#include "tracer/Trace.h"

using devmgrtest::Recorder;
using devmgrtest::Reply;
using devmgrtest::ScriptedDriver;
using Clock = std::chrono::steady_clock;

namespace {

const int kDevices = 8;
const int kClients = 32;

struct Waiter {
  std::mutex m;
  std::condition_variable cv;
  int acks = 0;
};

struct Result {
  std::vector<double> micros;
  int timedOutRounds = 0;
  int rounds = 0;
};

// Formats every log line and drops it, as a log file at debug level would
// cost the worker without the disk.
class DiscardingLog : public tracer::TraceHandler {
 public:
  void write(const tracer::TraceRecord&) override {}

 private:
  tvktest::TraceRegistration _registration{this};
};

int64_t Nanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// One run: every client writes `perClient` times, waiting for each answer
// and then pausing up to `thinkMicros`.
Result Run(int perClient, int thinkMicros) {
  std::vector<TVK::DeviceManager*> managers;
  for (int i = 0; i < kDevices; ++i) {
    TVK::Device* d = new TVK::Device("BTP", static_cast<unsigned short>(i + 1));
    d->setPhysicalPort(new TVK::ParallelPort("LPT1"));
    d->setSharable(true);
    TVK::Configuration::GetSingleton()->addDevice(d);
    managers.push_back(new TVK::DeviceManager(d));
  }

  // Request time and driver-call time of each write, by client and number.
  std::vector<std::vector<std::atomic<int64_t>>> requested(kClients), written(kClients);
  for (int c = 0; c < kClients; ++c) {
    requested[c] = std::vector<std::atomic<int64_t>>(perClient);
    written[c] = std::vector<std::atomic<int64_t>>(perClient);
  }
  for (TVK::DeviceManager* m : managers) {
    ScriptedDriver* driver = ScriptedDriver::For(m->getDevice()->getName().str());
    // Like the spooler driver: the job is done inside write, and the end is
    // announced from there.
    driver->setOnWrite([&written](ScriptedDriver& self) {
      int64_t now = Nanos(Clock::now());
      ScriptedDriver::WriteCall call = self.lastWrite();
      int client = std::atoi(call.jobId.c_str());
      int n = std::atoi(call.jobName.c_str());
      written[client][n] = now;
      self.reportWriteComplete(true);
    });
  }

  std::vector<TVK::ClientSession*> sessions;
  std::map<uint64_t, int> clientOf;
  std::vector<Waiter> waiters(kClients);
  for (int c = 0; c < kClients; ++c) {
    TVK::ClientSession* s = devmgrtest::NewSession();
    managers[c % kDevices]->open(s, true);
    sessions.push_back(s);
    clientOf[s->getId()] = c;
  }
  Recorder::SetKeep(false);
  Recorder::SetHook([&](const Reply& r) {
    if (r.kind != Reply::WRITE_ACK) return;
    Waiter& w = waiters[clientOf.at(r.session)];
    std::lock_guard<std::mutex> g(w.m);
    ++w.acks;
    w.cv.notify_one();
  });

  Result result;
  std::atomic<bool> stop(false);
  std::thread worker([&] {
    bool forward = true;
    while (!stop.load()) {
      if (forward) {
        for (auto it = managers.begin(); it != managers.end(); ++it) (*it)->processPendingWork();
      } else {
        for (auto it = managers.rbegin(); it != managers.rend(); ++it) (*it)->processPendingWork();
      }
      forward = !forward;
      ++result.rounds;
      if (TVK::DeviceManager::_coreCondition.wait(toolbox::TimeValue(0, 250000), false) != 0)
        ++result.timedOutRounds;
    }
  });

  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      std::mt19937 rng(c);
      TVK::DeviceManager* m = managers[c % kDevices];
      for (int n = 0; n < perClient; ++n) {
        TVK::SmartBuffer data("BOARDING PASS");
        TVK::Properties none;
        requested[c][n] = Nanos(Clock::now());
        m->write(sessions[c], data, 60000, 2000, std::to_string(c).c_str(), std::to_string(n).c_str(), false, none);
        Waiter& w = waiters[c];
        std::unique_lock<std::mutex> lk(w.m);
        w.cv.wait(lk, [&] { return w.acks > n; });
        lk.unlock();
        if (thinkMicros > 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % thinkMicros));
      }
    });
  }
  for (std::thread& t : clients) t.join();
  stop = true;
  TVK::DeviceManager::_coreCondition.signal();
  worker.join();
  Recorder::SetHook(nullptr);
  Recorder::SetKeep(true);

  for (int c = 0; c < kClients; ++c)
    for (int n = 0; n < perClient; ++n)
      result.micros.push_back((written[c][n].load() - requested[c][n].load()) / 1000.0);
  for (TVK::DeviceManager* m : managers) delete m;
  for (TVK::ClientSession* s : sessions) devmgrtest::DeleteSession(s);
  TVK::Configuration::GetSingleton()->clear();
  return result;
}

void Print(const char* name, Result r) {
  std::sort(r.micros.begin(), r.micros.end());
  auto at = [&](double q) { return r.micros[static_cast<size_t>(q * (r.micros.size() - 1))]; };
  std::printf("%-38s writes=%zu  p50=%8.1f us  p99=%8.1f us  max=%8.1f us  rounds=%d (ended by the 250 ms time-out: %d)\n",
              name, r.micros.size(), at(0.50), at(0.99), r.micros.back(), r.rounds, r.timedOutRounds);
}

}  // namespace

int main(int argc, char** argv) {
  int perClient = argc > 1 ? std::atoi(argv[1]) : 300;
  if (perClient <= 0) perClient = 300;
  ScriptedDriver::Install();
  std::printf("write request to driver write call, %d clients on %d devices, %d writes per client\n", kClients,
              kDevices, perClient);
  Print("back to back", Run(perClient, 0));
  Print("with up to 2 ms between writes", Run(perClient, 2000));
  {
    DiscardingLog log;
    Print("back to back, logging at debug", Run(perClient, 0));
    Print("up to 2 ms between, logging at debug", Run(perClient, 2000));
  }
  return 0;
}
