// A stand-in for the serial link driver as an owner of a connection point:
// it takes every byte offered, sends what the test queues, records what the
// connection point tells it, and plays the core's side of input deferral
// (every `messageSize` bytes it announces input and takes no more bytes until
// the test fetches).
#ifndef TVK_TESTS_SERIAL_OWNERFIXTURE_H
#define TVK_TESTS_SERIAL_OWNERFIXTURE_H

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "serial/ConnectionPointCom.h"
#include "serial/Poll.h"

namespace tvktest {

// Polls `done` every 2 ms for up to timeoutMs; true when it became true.
inline bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class TestOwner : public TVK::ConnectionPointOwner {
 public:
  enum State { kCreated, kOpen, kClosing, kDeregistered };

  explicit TestOwner(const std::string& name, size_t messageSize = 0) : _name(name), _messageSize(messageSize) {}
  ~TestOwner() {
    if (_cp != nullptr && _state != kDeregistered) _cp->removeOwner(this);
  }

  // The driver's open: factory, settings, open, all with the owner's lock held.
  bool open(const char* port, const char* settings, TVK::Outcome_t* outcome = nullptr) {
    std::lock_guard<std::recursive_mutex> g(_lock);
    _cp = TVK::ConnectionPointCom::factory(this, port);
    if (_cp == nullptr) return false;
    if (settings != nullptr) _cp->setConfig(settings);
    _state = kOpen;
    TVK::Outcome_t o = _cp->open();
    if (outcome) *outcome = o;
    TVK::Poll::Wake();
    return true;
  }
  // The driver's close: mark closing, wake the poller, wait for deregistration.
  void close() override {
    if (!beginClose()) return;
    WaitUntil([this] { return state() == kDeregistered; }, 5000);
  }
  // The first half of close(), which any thread may run: closing, not waited for.
  bool beginClose() {
    {
      std::lock_guard<std::recursive_mutex> g(_lock);
      if (_state != kOpen) return false;
      _state = kClosing;
    }
    TVK::Poll::Wake();
    return true;
  }
  void send(const std::string& bytes) {
    {
      std::lock_guard<std::recursive_mutex> g(_lock);
      _out.push_back(bytes);
    }
    TVK::Poll::Wake();
  }
  void sendControl(const std::string& bytes) {
    {
      std::lock_guard<std::recursive_mutex> g(_lock);
      _ctrl.push_back(bytes);
    }
    TVK::Poll::Wake();
  }
  // The core's fetch of announced input: true when there was some.
  bool fetch() {
    std::lock_guard<std::recursive_mutex> g(_lock);
    if (!_announced) return false;
    _announced = false;
    ++_fetches;
    _cp->notifyReadFromCoreLayer();
    return true;
  }
  // Run on the poller inside the next isClosed() (once): lets a test act at
  // that exact point of the close pass.
  void onClosedCheck(std::function<void()> work) { locked([&] { return _closedCheck = std::move(work), 0; }); }
  // Run on the poller inside scheduledWork (once).
  void onPoller(std::function<void(TVK::ConnectionPointCom*)> work) {
    {
      std::lock_guard<std::recursive_mutex> g(_lock);
      _work = std::move(work);
    }
    TVK::Poll::Wake();
  }

  State state() const { return locked([this] { return _state; }); }
  std::string received() const { return locked([this] { return _rx; }); }
  size_t receivedCount() const { return locked([this] { return _rx.size(); }); }
  std::vector<std::pair<bool, bool>> statuses() const { return locked([this] { return _statuses; }); }
  std::pair<bool, bool> lastStatus() const {
    return locked([this] { return _statuses.empty() ? std::make_pair(false, false) : _statuses.back(); });
  }
  size_t statusCount() const { return locked([this] { return _statuses.size(); }); }
  int writeCompletes() const { return locked([this] { return _writeCompletes; }); }
  TVK::ConnectionPointCom* connectionPoint() const { return _cp; }
  void cancelWrite() { locked([&] { return _busy = false; }); }
  void refuseBytes(bool refuse) { locked([&] { return _refuse = refuse; }); }
  // Keep being the port's current owner after a write completes, as a driver
  // waiting for the device's acknowledgement does.
  void holdAfterWrite(bool hold) { locked([&] { return _holdAfterWrite = hold; }); }
  // Calls the port made after deregister(), which the contract rules out.
  int callsAfterDeregister() const { return locked([this] { return _callsAfterDeregister; }); }

  // ---- ConnectionPointOwner ----
  void statusUpdate(bool power, bool online) override {
    std::lock_guard<std::recursive_mutex> g(_lock);
    called();
    _statuses.emplace_back(power, online);
  }
  bool parseReceived(char byte, bool) override {
    std::lock_guard<std::recursive_mutex> g(_lock);
    called();
    if (_state != kOpen || _refuse) return false;
    _rx += byte;
    if (_messageSize != 0 && _rx.size() % _messageSize == 0) {
      _cp->setDataRetrieveByCoreLayer(false);
      _announced = true;
    }
    return true;
  }
  uint32_t ctrlToSend(unsigned char** bytes) override { return handOut(&_ctrl, bytes); }
  uint32_t dataToSend(unsigned char** bytes) override { return handOut(&_out, bytes); }
  uint32_t getAckWaitBeforeNextSend() override { return locked([this] { return called(), 0u; }); }
  void writeComplete() override {
    std::lock_guard<std::recursive_mutex> g(_lock);
    called();
    _busy = false;
    ++_writeCompletes;
    if (!_holdAfterWrite) _cp->resetOwner(this);
  }
  bool scheduledWork() override {
    std::function<void(TVK::ConnectionPointCom*)> work;
    {
      std::lock_guard<std::recursive_mutex> g(_lock);
      called();
      work.swap(_work);
    }
    if (!work) return false;
    work(_cp);
    return true;
  }
  bool isPollRequired(TVK::SmartTimestamp&) override { return locked([this] { return called(), false; }); }
  bool isBlockReceivedTimeoutActivated() override { return locked([this] { return called(), false; }); }
  bool isCurrentBlockReceived() override { return locked([this] { return called(), false; }); }
  void handleCompleteBlock() override { locked([this] { return called(), 0; }); }
  bool isOpened() override { return state() == kOpen; }
  bool isClosed() override {
    std::function<void()> work;
    {
      std::lock_guard<std::recursive_mutex> g(_lock);
      called();
      work.swap(_closedCheck);
    }
    if (work) work();
    return state() == kClosing;
  }
  void deregister() override {
    std::lock_guard<std::recursive_mutex> g(_lock);
    called();
    _state = kDeregistered;
  }
  std::string getName() const override { return _name; }

 private:
  // The next block of `queue`, kept until its write completes.
  uint32_t handOut(std::deque<std::string>* queue, unsigned char** bytes) {
    std::lock_guard<std::recursive_mutex> g(_lock);
    called();
    if (_busy || queue->empty()) return 0;
    _block = queue->front();
    queue->pop_front();
    _busy = true;
    *bytes = reinterpret_cast<unsigned char*>(&_block[0]);
    return static_cast<uint32_t>(_block.size());
  }
  // Lock held.
  void called() {
    if (_state == kDeregistered) ++_callsAfterDeregister;
  }
  template <class F>
  auto locked(F f) const -> decltype(f()) {
    std::lock_guard<std::recursive_mutex> g(_lock);
    return f();
  }

  mutable std::recursive_mutex _lock;
  const std::string _name;
  const size_t _messageSize;
  TVK::ConnectionPointCom* _cp = nullptr;
  State _state = kCreated;
  std::string _rx;
  std::vector<std::pair<bool, bool>> _statuses;
  std::deque<std::string> _out;
  std::deque<std::string> _ctrl;
  std::string _block;
  bool _busy = false;
  bool _announced = false;
  bool _refuse = false;
  bool _holdAfterWrite = false;
  int _callsAfterDeregister = 0;
  std::function<void()> _closedCheck;
  int _fetches = 0;
  int _writeCompletes = 0;
  std::function<void(TVK::ConnectionPointCom*)> _work;
};

}  // namespace tvktest

#endif
