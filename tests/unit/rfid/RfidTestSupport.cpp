#include "RfidTestSupport.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "TVK/Properties.h"
#include "platform/Platform.h"

namespace tvkrfid {

const char* const kSdkDir = "TARVIK_SDK_DIR";

void RecordingListener::onStatusChange() {
  std::lock_guard<std::mutex> g(_m);
  ++statusChanges;
  _cv.notify_all();
}
void RecordingListener::onWriteComplete() {
  std::lock_guard<std::mutex> g(_m);
  ++writeCompletes;
  _cv.notify_all();
}
void RecordingListener::onInputData() {
  std::lock_guard<std::mutex> g(_m);
  ++inputs;
  _cv.notify_all();
}
// Counts are cumulative, so a notification that came before the call still satisfies it. Pass one
// of this listener's own counters: the predicate rereads it under _m, which guards no other
// variable.
bool RecordingListener::waitFor(const int& counter, int n, unsigned long ms) {
  std::unique_lock<std::mutex> lk(_m);
  return _cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return counter >= n; });
}
void RecordingListener::reset() {
  std::lock_guard<std::mutex> g(_m);
  statusChanges = writeCompletes = inputs = 0;
}
int RecordingListener::get(const int& counter) {
  std::lock_guard<std::mutex> g(_m);
  return counter;
}

// With these sizes a 20-byte write at block 2 goes out as 8, 8 and 4 bytes at blocks 2, 4 and 6.
void DefaultPort(TVK::TracientPort* p) {
  p->setReadMemoryBank("USER");
  p->setReadBlockAddress(0);
  p->setReadDataSize(16);
  p->setReadTimeOut(5000);
  p->setReadRetries(2);
  p->setReadSplitInBlocks(true);
  p->setReadMaxBlockSize(8);
  p->setMemoryBlockSize(4);
  p->setUserMemorySize(16);
  p->setOtpMemoryStartBlock(16);
  p->setOtpMemorySize(8);
  p->setStandardUserAssociatedMemoryBank("USER");
  p->setStandardEPCAssociatedMemoryBank("OTP");
  p->setNumberOfWriteRetries(3);
  p->setWriteSplitInBlocks(true);
  p->setWriteMaxBlockSize(8);
  p->setLowPowerLevel(10);
  p->setHighPowerLevel(27);
  p->setDisplayLeds(true);
}

void RfidTest::SetUp() {
  platform::SetEnv(kSdkDir, TVK_STANDIN_DIR);
  const std::string path =
      std::string(TVK_STANDIN_DIR) + "/" + platform::LibraryFileName(TVK::ConnectionPointTracient::kSdkLibraryName);
  std::string error;
  ASSERT_TRUE(platform::LibraryOpen(path, &_standin, &error)) << error;
  void* control = platform::LibrarySymbol(_standin, "TracientSim_Control");
  ASSERT_NE(nullptr, control);
  // Copies the pointer's bytes because C++ does not guarantee a cast from an object pointer to a
  // function pointer.
  std::memcpy(&_control, &control, sizeof control);
  sim("reset");
  TVK::ConnectionPointTracient::Init();
}

void RfidTest::TearDown() {
  // Cleanup comes first so that the count below covers the calls it makes; that count still needs
  // the library loaded.
  TVK::ConnectionPointTracient::Cleanup();
  // A handle is never used once it is closed (a real SDK has freed it).
  EXPECT_EQ(0, count("StaleHandle"));
  // Pointers returned by device() dangle from here on.
  _devices.clear();
  platform::LibraryClose(_standin);
  platform::SetEnv(kSdkDir, TVK_STANDIN_DIR);
}

std::string RfidTest::sim(const std::string& command, bool expectOk) {
  // GoogleTest runs TearDown even after a failed SetUp, so this can be reached without a control
  // function.
  if (_control == nullptr) return "ERR no stand-in";
  // The buffer starts zeroed, so an unwritten reply reads as an empty string.
  std::vector<char> reply(1 << 20);
  const int rc = _control(command.c_str(), reply.data(), reply.size());
  if (expectOk) {
    EXPECT_EQ(0, rc) << command << ": " << reply.data();
  }
  return reply.data();
}

// Checks at least once, even with ms 0. With ms 25 it checks at 0, 10, 20 and 30, then gives up;
// only the sleeps are counted, so the real wait can be longer.
bool RfidTest::waitForLog(int level, const std::string& text, unsigned long ms) {
  for (unsigned long waited = 0;; waited += 10) {
    if (log.has(level, text)) return true;
    if (waited >= ms) return false;
    platform::SleepMs(10);
  }
}

// A reply that does not start with a number, such as an error text, counts as 0.
long RfidTest::count(const std::string& function) { return std::atol(sim("count " + function).c_str()); }

// To wait for a new call, pass the earlier count plus one.
bool RfidTest::waitForCalls(const std::string& function, long n, unsigned long ms) {
  for (unsigned long waited = 0;; waited += 10) {
    if (count(function) >= n) return true;
    if (waited >= ms) return false;
    platform::SleepMs(10);
  }
}

std::vector<std::string> RfidTest::calls(const std::string& function) {
  std::istringstream is(sim("calls " + function));
  std::vector<std::string> out;
  std::string line;
  while (std::getline(is, line))
    if (line != "OK") out.push_back(line);
  return out;
}

TVK::Device* RfidTest::device(const std::string& portName, const std::function<void(TVK::TracientPort*)>& adjust,
                              bool reconnect) {
  // Numbers follow the vector's size, so entries must stay until TearDown or numbers would repeat.
  _devices.emplace_back(new TVK::Device("RFR", static_cast<unsigned short>(_devices.size() + 1)));
  TVK::TracientPort* port = new TVK::TracientPort(portName.c_str(), reconnect);
  DefaultPort(port);
  // Runs after the defaults so that a test's settings win.
  if (adjust) adjust(port);
  _devices.back()->setPhysicalPort(port);
  return _devices.back().get();
}

DriverPtr RfidTest::openDriver(TVK::Device* d, RecordingListener* listener) {
  DriverPtr driver(new TVK::DeviceTracientDriver(d, listener));
  // A fatal assertion cannot be used in a function that returns a value, so an unopened driver is
  // returned too. The listener must outlive the driver.
  EXPECT_TRUE(driver->open());
  return driver;
}

void RfidTest::renewConnectionPoints() {
  TVK::ConnectionPointTracient::Cleanup();
  TVK::ConnectionPointTracient::Init();
}

Input RfidTest::take(TVK::DeviceTracientDriver* driver) {
  Input in;
  in.type = driver->getDataType();
  TVK::SmartBuffer b = driver->read();
  // The explicit length keeps zero bytes, as in the outcome 00FF00.
  if (b.getData() != nullptr) in.data.assign(b.getData(), b.getLength());
  return in;
}

// The number n sets only how long to wait, not which input is returned, so take inputs in order.
Input RfidTest::next(TVK::DeviceTracientDriver* driver, RecordingListener* listener, int n) {
  if (!listener->waitFor(listener->inputs, n)) {
    ADD_FAILURE() << "no input " << n << "; log:\n" << log.dump();
    return Input();
  }
  return take(driver);
}

bool RfidTest::write(TVK::DeviceTracientDriver* driver, const std::string& bytes, const std::string& tagId,
                     const std::string& bank, const std::string& blockAddress, uint32_t timeout) {
  if (!driver->acquireWriteMutex()) return false;
  TVK::Properties props;
  if (!tagId.empty()) props.addProperty("tagID", tagId);
  if (!bank.empty()) props.addProperty("memoryBank", bank);
  // Added even when empty, unlike the two above, so a test for an absent address must build its
  // own properties.
  props.addProperty("blockAddress", blockAddress);
  TVK::SmartBuffer data(bytes);
  const bool ok = driver->write(data, timeout, "", "", props);
  // After an accepted write the mutex stays held until the outcome is taken.
  if (!ok) driver->releaseWriteMutex();
  return ok;
}

std::string Bytes(const std::string& hex) {
  std::string out;
  // An odd last digit is dropped: "ABC" gives the single byte AB.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

std::string HexOf(const std::string& bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes above 7F do not give a negative index: A1 gives indexes 10 and 1.
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
  }
  return out;
}

}  // namespace tvkrfid
