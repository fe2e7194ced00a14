// The serial link driver on a real pseudo-terminal through the real
// connection point and poller thread: the test plays the device on the
// master side, byte for byte.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "DeviceDriver.h"
#include "ModemLines.h"
#include "LogCapture.h"
#include "TVK/Configuration.h"
#include "TVK/Device.h"
#include "TVK/DeviceDriverInterface.h"
#include "platform/ChildProcess.h"
#include "platform/Platform.h"

namespace {

// The counters are atomic because the callbacks can come from the poller's thread while the test
// thread reads them. They say only that something happened; the status, the write result and the
// input are then fetched from the driver.
class WaitingListener : public TVK::DeviceListenerInterface {
 public:
  void onStatusChange() override { ++statusChanges; }
  void onWriteComplete() override { ++writeCompletes; }
  void onInputData() override { ++inputs; }
  std::atomic<int> statusChanges{0};
  std::atomic<int> writeCompletes{0};
  std::atomic<int> inputs{0};
};

// Polls `done` every 5 ms, so the default allows 2000 checks. Only the sleeps are counted, so the
// real wait can be somewhat longer than `ms`. Most tests wait on a listener count and then ask the
// driver for the details.
bool WaitFor(const std::function<bool()>& done, int ms = 10000) {
  for (int waited = 0; waited < ms; waited += 5) {
    if (done()) return true;
    platform::SleepMs(5);
  }
  // One more look after the last sleep, so that a condition met during that sleep still counts.
  return done();
}

// Appends the XOR of all bytes given, STX and the end character included. For 02 41 42 03 (STX, A,
// B, ETX) the running value is 02, 43, 01, 02, so 02 is appended.
std::string Lrc(std::string block) {
  unsigned char lrc = 0;
  for (unsigned char c : block) lrc ^= c;
  return block + static_cast<char>(lrc);
}

// A device on COM1 at 9600 baud, with its protocol's attributes and elements
// (a status threshold of 2 ms besides).
std::string OnCom1(const std::string& type, int index, const std::string& protocolAttributes,
                   const std::string& elements) {
  // Both protocol arguments are pasted in as ready XML: the attributes go inside the opening
  // protocol tag, the elements between the tags. Nothing is escaped here.
  return "<device type=\"" + type + "\" index=\"" + std::to_string(index) +
         "\">\n  <serial-port name=\"COM1\" baudrate=\"9600\" data-bits=\"8\" parity=\"N\" stop-bits=\"1\" "
         "reconnect=\"true\"/>\n  <protocol status-change-threshold=\"2\" " +
         protocolAttributes + ">" + elements + "</protocol>\n</device>\n";
}

// The values are hexadecimal byte codes, as in every element of this kind below.
const char* const kStx = "<stx enable=\"true\" value=\"02\"/>";
const char* const kEtx = "<etx enable=\"true\" value=\"03\"/>";
const char* const kLrc = "<checksum enable=\"true\" type=\"LRC\"/>";

// SetUp builds a configuration from devices(), then creates one driver and one listener per
// device, in the order of the configuration. The drivers are left closed: each test opens the ones
// it needs. A derived fixture changes the scenario by overriding devices() alone.
class PtyLinkTest : public ::testing::Test {
 protected:
  // When an assertion fails in here, the test body is skipped but TearDown still runs, so TearDown
  // has to cope with a half-built fixture.
  void SetUp() override {
    _dir = platform::MakeTempPath("tvk-seriallink", true);
    platform::SetEnv("TARVIK_SERIAL_DIR", _dir.c_str());
    // O_NOCTTY keeps the terminal from becoming the test process's controlling terminal, and
    // O_NONBLOCK keeps a read or write on the master from hanging the test.
    _master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(_master, 0);
    ASSERT_EQ(0, grantpt(_master));
    ASSERT_EQ(0, unlockpt(_master));
    // ptsname returns a pointer to storage that a later call may overwrite, so the name is copied
    // into a string.
    _tty = ptsname(_master);
    // COM1 becomes a link to the slave side in the temporary directory. No other port name gets a
    // link, so a device configured on COM9 finds nothing there.
    ASSERT_EQ(0, symlink(_tty.c_str(), (_dir + "/COM1").c_str()));
    // The device's DSR and CTS, through the ioctl interposer linked first.
    platform::SetEnv("TVK_MODEMLINES_DIR", _dir.c_str());
    // Both lines are up before any driver opens, which is why the first status the tests see is
    // ONLINE.
    ASSERT_TRUE(modemlines::SetDeviceLines(_dir, _tty, true, true));
    const std::string conf = _dir + "/tarvik_conf.xml";
    // The schema is copied next to the configuration because the configuration names it by a
    // relative location.
    std::ifstream grammar(TVK_SOURCE_DIR "/conf/tarvik_conf.xsd");
    std::ofstream(_dir + "/tarvik_conf.xsd") << grammar.rdbuf();
    std::ofstream(conf) << R"(<?xml version="1.0" encoding="UTF-8"?>
<configuration xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
               xsi:noNamespaceSchemaLocation="tarvik_conf.xsd" tcp-port="9100" workstationID="WS">
)" << devices() << "</configuration>\n";
    ASSERT_TRUE(TVK::Configuration::GetSingleton()->load(toolbox::OString(conf.c_str()))) << _log.dump();
    TVK::DeviceDriverInterface::Init();
    for (const TVK::Device* device : TVK::Configuration::GetSingleton()->getDeviceList()) {
      // The listener has to exist before its driver, which is given the bare pointer.
      _listeners.emplace_back(new WaitingListener);
      _drivers.push_back(TVK::DeviceDriverInterface::CreateInstance(device, _listeners.back().get()));
      // Makes sure the factory returned the real serial link driver for this device and not some
      // other implementation of the interface.
      ASSERT_NE(nullptr, dynamic_cast<TVK::DeviceDriver*>(_drivers.back()));
    }
    _driver = _drivers.front();
  }

  // With a max-block-size of 8, the longer messages are split into blocks. ETB (17) ends every
  // block but the last, ETX (03) ends the last one.
  virtual std::string devices() const {
    return R"(
  <device type="BTP" index="1">
    <serial-port name="COM1" baudrate="9600" data-bits="8" parity="N" stop-bits="1" reconnect="true"/>
    <protocol max-block-size="8" status-change-threshold="2" max-num-retries="3" ack-nak-timeout="3000">
      <stx enable="true" value="02"/>
      <etx enable="true" value="03"/>
      <etb enable="true" value="17"/>
      <ack enable="true" value="06"/>
      <nak enable="true" value="15"/>
      <checksum enable="true" type="LRC"/>
    </protocol>
  </device>
)";
  }

  // The order matters: drivers are closed and deleted first, while their listeners and the
  // configured devices they were created from still exist. Only then do the driver layer and the
  // configuration go.
  void TearDown() override {
    for (TVK::DeviceDriverInterface* driver : _drivers) {
      driver->close();
      TVK::DeviceDriverInterface::DeleteInstance(driver);
    }
    TVK::DeviceDriverInterface::Cleanup();
    TVK::Configuration::DeleteSingleton();
    // The descriptor is -1 when posix_openpt failed or when a test has already closed the master
    // itself.
    if (_master >= 0) ::close(_master);
    platform::RemoveTree(_dir);
    platform::UnsetEnv("TARVIK_SERIAL_DIR");
    platform::UnsetEnv("TVK_MODEMLINES_DIR");
  }

  // Reads `n` bytes the driver wrote, or what came within the time.
  std::string deviceReads(size_t n, int ms = 10000) {
    std::string out;
    char buf[256];
    while (out.size() < n) {
      struct pollfd p = {_master, POLLIN, 0};
      // The time limit applies to each wait for more bytes, not to the whole read. When it runs
      // out, the shorter string is returned and the caller's comparison fails and shows it.
      if (::poll(&p, 1, ms) <= 0) break;
      // Takes no more than is still missing, so bytes beyond `n` stay in the terminal for the next
      // call.
      ssize_t got = ::read(_master, buf, std::min(sizeof buf, n - out.size()));
      if (got > 0) out.append(buf, size_t(got));
    }
    return out;
  }
  void deviceWrites(const std::string& bytes) {
    // The master does not block, so a write may be cut short; the count check catches that. A
    // failed ASSERT leaves only this helper, and the test goes on.
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::write(_master, bytes.data(), bytes.size()));
  }

  std::string _dir;
  std::string _tty;
  int _master = -1;
  // Held by pointer because the atomics make a listener impossible to move, and because the
  // drivers keep the address while the vector grows.
  std::vector<std::unique_ptr<WaitingListener>> _listeners;
  std::vector<TVK::DeviceDriverInterface*> _drivers;
  // The first device's.
  TVK::DeviceDriverInterface* _driver = nullptr;
  // Valid only after SetUp has created at least one device's listener.
  WaitingListener& _listener() { return *_listeners.front(); }
  tvktest::SubstringLogCapture _log{std::vector<int>{TVK::kLogError, TVK::kLogWarning, TVK::kLogInfo}};
};

TEST_F(PtyLinkTest, PrintsAMultiBlockMessageAndReceivesAScan) {
  ASSERT_TRUE(_driver->open());
  ASSERT_TRUE(WaitFor([&] { return _listener().statusChanges > 0; })) << _log.dump();
  ASSERT_EQ(TVK::DeviceListenerInterface::ONLINE, _driver->getDeviceStatus());

  TVK::SmartBuffer data("Hello!!");
  TVK::Properties props;
  // Returning true only means that the message was taken. The blocks go out afterwards, and the
  // result comes with onWriteComplete and getWriteStatus.
  ASSERT_TRUE(_driver->write(data, 30000, "1", "pass", props));
  // 8-byte blocks: stx, four data bytes, ETB or ETX, LRC (one byte of escape room).
  const std::string first = Lrc(std::string("\x02Hell\x17"));
  EXPECT_EQ(first, deviceReads(first.size()));
  deviceWrites("\x15");  // NAK: the same block again
  EXPECT_EQ(first, deviceReads(first.size()));
  deviceWrites("\x06");
  const std::string last = Lrc(std::string("\x02o!!\x03"));
  EXPECT_EQ(last, deviceReads(last.size()));
  // The last block is on the wire but not yet acknowledged, so the write must not count as
  // complete.
  EXPECT_EQ(0, _listener().writeCompletes.load());
  deviceWrites("\x06");
  ASSERT_TRUE(WaitFor([&] { return _listener().writeCompletes > 0; }));
  EXPECT_TRUE(_driver->getWriteStatus());

  // The literal is split because a hex escape takes every hex digit that follows it: \x024711
  // would be read as a single, overlong character. The same holds below before A, B and F.
  deviceWrites(Lrc(std::string("\x02" "4711\x03")));
  EXPECT_EQ("\x06", deviceReads(1));
  ASSERT_TRUE(WaitFor([&] { return _listener().inputs > 0; }));
  TVK::SmartBuffer scan = _driver->read();
  EXPECT_EQ("4711", std::string(scan.getData(), scan.getLength()));

  // While the core has not fetched a message, the next one waits in the port.
  deviceWrites(Lrc(std::string("\x02" "A\x03")));
  ASSERT_TRUE(WaitFor([&] { return _listener().inputs > 1; }));
  deviceWrites(Lrc(std::string("\x02" "B\x03")));
  // This is the ACK for A. It was sent before B could be handled, so it is the first byte waiting
  // here.
  EXPECT_EQ("\x06", deviceReads(1));
  // Gives B time to be delivered wrongly. The count must still be 2: one for 4711 and one for A.
  platform::SleepMs(100);
  EXPECT_EQ(2, _listener().inputs.load());
  TVK::SmartBuffer a = _driver->read();
  EXPECT_EQ("A", std::string(a.getData(), a.getLength()));
  // Fetching A is what lets the port go on to B, so the third input can arrive only now.
  ASSERT_TRUE(WaitFor([&] { return _listener().inputs > 2; }));
  TVK::SmartBuffer b = _driver->read();
  EXPECT_EQ("B", std::string(b.getData(), b.getLength()));
  EXPECT_FALSE(_log.count("Core layer underrun")) << _log.dump();
}

TEST_F(PtyLinkTest, DsrDropDuringAWriteFailsItAndIsReported) {
  ASSERT_TRUE(_driver->open());
  ASSERT_TRUE(WaitFor([&] { return _listener().statusChanges > 0; })) << _log.dump();
  ASSERT_EQ(TVK::DeviceListenerInterface::ONLINE, _driver->getDeviceStatus());
  TVK::SmartBuffer data("AB");
  TVK::Properties props;
  ASSERT_TRUE(_driver->write(data, 30000, "1", "pass", props));
  const std::string block = Lrc(std::string("\x02" "AB\x03"));
  EXPECT_EQ(block, deviceReads(block.size()));
  // The device is switched off while the block waits for its ACK.
  ASSERT_TRUE(modemlines::SetDeviceLines(_dir, _tty, false, false));
  // WaitFor gives up after about 10 s while the write was allowed 30 s, so a completion seen here
  // does not come from that time-out.
  ASSERT_TRUE(WaitFor([&] { return _listener().writeCompletes > 0; })) << _log.dump();
  EXPECT_FALSE(_driver->getWriteStatus());
  ASSERT_TRUE(WaitFor([&] { return _listener().statusChanges > 1; }));
  EXPECT_EQ(TVK::DeviceListenerInterface::SWITCHED_OFF, _driver->getDeviceStatus());
  // The first flag up with the second down is reported as OFFLINE; both down was SWITCHED_OFF, and
  // both up at the start was ONLINE.
  ASSERT_TRUE(modemlines::SetDeviceLines(_dir, _tty, true, false));
  ASSERT_TRUE(WaitFor([&] { return _listener().statusChanges > 2; }));
  EXPECT_EQ(TVK::DeviceListenerInterface::OFFLINE, _driver->getDeviceStatus());
}

TEST_F(PtyLinkTest, UnpluggedDeviceIsReportedSwitchedOff) {
  ASSERT_TRUE(_driver->open());
  ASSERT_TRUE(WaitFor([&] { return _listener().statusChanges > 0; }));
  EXPECT_EQ(TVK::DeviceListenerInterface::ONLINE, _driver->getDeviceStatus());
  ::close(_master);
  // Keeps TearDown from closing the same number again, which by then could belong to another open
  // file.
  _master = -1;
  ASSERT_TRUE(WaitFor([&] { return _listener().statusChanges > 1; })) << _log.dump();
  EXPECT_EQ(TVK::DeviceListenerInterface::SWITCHED_OFF, _driver->getDeviceStatus());
}

// A printer and a reader sharing COM1, and a device whose port does not exist.
class SharedPtyLinkTest : public PtyLinkTest {
 protected:
  // The incoming header values 50 and 52 are the letters P and R, so a block beginning with P is
  // meant for the BTP and one with R for the BCR. The ATB sits on COM9, which has no link in the
  // serial directory.
  std::string devices() const override {
    const char* protocol = R"(
      <stx enable="true" value="02"/>
      <etx enable="true" value="03"/>
      <ack enable="true" value="06"/>
      <nak enable="true" value="15"/>
      <checksum enable="true" type="LRC"/>)";
    return std::string(R"(
  <device type="BTP" index="1">
    <serial-port name="COM1" baudrate="9600" data-bits="8" parity="N" stop-bits="1" reconnect="true"/>
    <protocol status-change-threshold="2" max-num-retries="3" ack-nak-timeout="3000" shareSerialPort="true">)") +
           protocol + R"(
      <incoming-block-header enable="true" value="50"/>
    </protocol>
  </device>
  <device type="BCR" index="1">
    <serial-port name="COM1" baudrate="9600" data-bits="8" parity="N" stop-bits="1" reconnect="true"/>
    <protocol status-change-threshold="2" shareSerialPort="true">)" +
           protocol + R"(
      <incoming-block-header enable="true" value="52"/>
    </protocol>
  </device>
  <device type="ATB" index="1">
    <serial-port name="COM9" baudrate="9600" data-bits="8" parity="N" stop-bits="1" reconnect="true"/>
    <protocol status-change-threshold="2"/>
  </device>
)";
  }
};

TEST_F(SharedPtyLinkTest, EachBlockGoesToTheDeviceWhoseHeaderItCarries) {
  for (TVK::DeviceDriverInterface* driver : _drivers) ASSERT_TRUE(driver->open()) << "even without its port";
  EXPECT_TRUE(_log.count("[ATB1] Cannot open a connection point for COM9")) << _log.dump();
  ASSERT_TRUE(WaitFor([&] { return _listeners[0]->statusChanges > 0 && _listeners[1]->statusChanges > 0; }));
  EXPECT_TRUE(_drivers[0]->isSharingSerialPort());
  EXPECT_TRUE(_drivers[1]->isSharingSerialPort());
  EXPECT_FALSE(_drivers[2]->isSharingSerialPort());

  // R selects the reader. The header is taken off before delivery, so read() returns 4711 and not
  // R4711.
  deviceWrites(Lrc(std::string("\x02" "R4711\x03")));
  EXPECT_EQ("\x06", deviceReads(1));
  ASSERT_TRUE(WaitFor([&] { return _listeners[1]->inputs > 0; }));
  TVK::SmartBuffer scan = _drivers[1]->read();
  EXPECT_EQ("4711", std::string(scan.getData(), scan.getLength()));
  deviceWrites(Lrc(std::string("\x02" "POK\x03")));
  EXPECT_EQ("\x06", deviceReads(1));
  ASSERT_TRUE(WaitFor([&] { return _listeners[0]->inputs > 0; }));
  TVK::SmartBuffer answer = _drivers[0]->read();
  EXPECT_EQ("OK", std::string(answer.getData(), answer.getLength()));
  // Still the one scan from before: the printer's block must not have reached the reader as well.
  EXPECT_EQ(1, _listeners[1]->inputs.load());
  EXPECT_FALSE(_log.count("does not match")) << "a foreign block is not an error on a shared port";

  TVK::SmartBuffer data("BP");
  TVK::Properties props;
  ASSERT_TRUE(_drivers[0]->write(data, 30000, "", "", props));
  // The header belongs to incoming blocks only, so the outgoing block holds just the data between
  // STX and ETX. Its P is ordinary text here.
  const std::string block = Lrc(std::string("\x02" "BP\x03"));
  EXPECT_EQ(block, deviceReads(block.size()));
  deviceWrites("\x06");
  ASSERT_TRUE(WaitFor([&] { return _listeners[0]->writeCompletes > 0; }));
  EXPECT_TRUE(_drivers[0]->getWriteStatus());

  // The missing port: switched off once the threshold has passed.
  ASSERT_TRUE(WaitFor([&] { return _listeners[2]->statusChanges > 0; })) << _log.dump();
  EXPECT_EQ(TVK::DeviceListenerInterface::SWITCHED_OFF, _drivers[2]->getDeviceStatus());
}

// A reader framed by silence (STX, no ETX, 50 ms) that also acknowledges
// writes: what is left of a byte that started no block is no reason for the
// poller to wake.
class SilencePtyLinkTest : public PtyLinkTest {
 protected:
  // With no ETX and no checksum configured, only 50 ms without a further byte tells the driver
  // that a block is complete.
  std::string devices() const override {
    return OnCom1("BCR", 1, "receive-timeout=\"50\" max-num-retries=\"3\" ack-nak-timeout=\"3000\"",
                  std::string(kStx) + "<ack enable=\"true\" value=\"06\"/><nak enable=\"true\" value=\"15\"/>");
  }
  struct Idle {
    int wakeUps;
    double cpuMs;
  };
  // User plus system time of the whole process, in milliseconds. The figure is only printed; the
  // assertions use the wake-up counts.
  static double CpuMs() {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
  }
  // Counts the poller's wake-ups (its debug line) while it lives. Final, and
  // registered by its last member: the poller may log into it at once.
  class WakeUps final : public tracer::TraceHandler {
   public:
    void write(const tracer::TraceRecord& r) override {
      if (r.text.find("Poll event has been notified") != std::string::npos) ++count;
    }
    bool synchronous() const override { return true; }
    std::atomic<int> count{0};

   private:
    // Members are destroyed in reverse order, so the registration goes first and `count` is still
    // there until it has gone.
    tvktest::TraceRegistration _registration{this, std::vector<int>{TVK::kLogDebug}};
  };
  // The poller's wake-ups and the process's CPU over one idle second, once
  // what came before has settled.
  Idle idleSecond() {
    // Longer than the 50 ms of silence that ends a block, so leftovers of the previous step do not
    // fall into the measured second.
    platform::SleepMs(200);
    WakeUps wakeUps;
    const double cpu0 = CpuMs();
    platform::SleepMs(1000);
    // The count is read while the handler still lives; braces evaluate their items from left to
    // right, so the CPU time is taken right after it.
    return Idle{wakeUps.count.load(), CpuMs() - cpu0};
  }
};

TEST_F(SilencePtyLinkTest, ThePollerSleepsAfterAnAckOrAStrayByteAsBeforeIt) {
  ASSERT_TRUE(_driver->open());
  ASSERT_TRUE(WaitFor([&] { return _listener().statusChanges > 0; })) << _log.dump();
  ASSERT_EQ(TVK::DeviceListenerInterface::ONLINE, _driver->getDeviceStatus());
  // This baseline makes the later limits relative to the machine the test runs on. Sampling every
  // 40 ms gives about 1000 / 40 = 25 wake-ups.
  const Idle before = idleSecond();  // the lines are sampled every 40 ms
  deviceWrites("\x02" "4711");  // a scan, ended by silence
  ASSERT_TRUE(WaitFor([&] { return _listener().inputs > 0; })) << _log.dump();
  TVK::SmartBuffer scan = _driver->read();
  EXPECT_EQ("4711", std::string(scan.getData(), scan.getLength()));
  EXPECT_EQ("\x06", deviceReads(1));
  const Idle afterScan = idleSecond();
  TVK::SmartBuffer data("X");
  TVK::Properties props;
  ASSERT_TRUE(_driver->write(data, 30000, "1", "x", props));
  // Just two bytes, as this protocol has neither ETX nor checksum to append.
  EXPECT_EQ("\x02X", deviceReads(2));
  deviceWrites("\x06");  // the device's ACK: a byte that starts no block
  ASSERT_TRUE(WaitFor([&] { return _listener().writeCompletes > 0; })) << _log.dump();
  const Idle afterAck = idleSecond();
  deviceWrites("\r");  // a stray byte outside any block
  // The log line is the only visible sign that the byte was handled, so the idle second starts
  // after it.
  ASSERT_TRUE(WaitFor([&] { return _log.count("[COM1] Received character \\x{0D} has been discarded.") > 0; }));
  const Idle afterStray = idleSecond();
  std::printf("poller wake-ups / process CPU ms per idle second: before %d / %.1f, after a scan %d / %.1f, after an "
              "ACK %d / %.1f, after a stray byte %d / %.1f\n",
              before.wakeUps, before.cpuMs, afterScan.wakeUps, afterScan.cpuMs, afterAck.wakeUps, afterAck.cpuMs,
              afterStray.wakeUps, afterStray.cpuMs);
  // Generous: the same port idles at about 25 wake-ups a second; a poller
  // that wakes every millisecond makes hundreds.
  const int bound = 2 * before.wakeUps + 20;
  EXPECT_LE(afterScan.wakeUps, bound);
  EXPECT_LE(afterAck.wakeUps, bound);
  EXPECT_LE(afterStray.wakeUps, bound);
}

// A card reader's bytes that no block takes are still card data.
class SensitivePtyLinkTest : public PtyLinkTest {
 protected:
  std::string devices() const override {
    return OnCom1("MSR", 1, "", std::string(kStx) + kEtx + kLrc);
  }
};

TEST_F(SensitivePtyLinkTest, TrackDataOutsideABlockOrInABadOneNeverReachesTheLog) {
  ASSERT_TRUE(_driver->open());
  ASSERT_TRUE(WaitFor([&] { return _listener().statusChanges > 0; })) << _log.dump();
  deviceWrites(";4111111111111111=2512?");  // a track without its STX
  // The track has 23 characters. The first gets its own log line and the remaining 22 are summed
  // up in this one.
  ASSERT_TRUE(WaitFor([&] { return _log.count("[COM1] ... 22 more characters discarded") > 0; })) << _log.dump();
  // The character is shown as a question mark for this device, whereas the BCR test above sees the
  // code of its stray byte.
  EXPECT_TRUE(_log.has(TVK::kLogWarning, "[COM1] Received character ? has been discarded.")) << _log.dump();
  // The right checksum would be 04; the X (58) forces the mismatch.
  deviceWrites("\x02" "4111111111111111\x03" "X");  // a block whose checksum is wrong
  ASSERT_TRUE(WaitFor([&] { return _log.count("[MSR1] LRC mismatch: received ? while expecting ?.") > 0; }))
      << _log.dump();
  // Bytes are handled in order, so once this good block has been delivered, everything before it
  // has been dealt with and the log can be searched.
  deviceWrites(Lrc("\x02" "OK\x03"));
  ASSERT_TRUE(WaitFor([&] { return _listener().inputs > 0; })) << _log.dump();
  // Covers the error, warning and info lines that _log captures. 4111 would betray the card
  // number, 2512 the rest of the track.
  for (const std::string& line : _log.all()) {
    EXPECT_EQ(std::string::npos, line.find("4111")) << line;
    EXPECT_EQ(std::string::npos, line.find("2512")) << line;
  }
}

// A reader framed by silence on a port it shares with a printer.
class SharedSilencePtyLinkTest : public PtyLinkTest {
 protected:
  std::string devices() const override {
    const std::string shared = "shareSerialPort=\"true\"";
    return OnCom1("BTP", 1, shared, std::string(kStx) + kEtx + "<incoming-block-header enable=\"true\" value=\"50\"/>") +
           OnCom1("BCR", 1, shared + " receive-timeout=\"50\"",
                  std::string(kStx) + "<incoming-block-header enable=\"true\" value=\"52\"/>");
  }
};

TEST_F(SharedSilencePtyLinkTest, SilenceEndsTheReadersBlock) {
  for (TVK::DeviceDriverInterface* driver : _drivers) ASSERT_TRUE(driver->open());
  ASSERT_TRUE(WaitFor([&] { return _listeners[0]->statusChanges > 0 && _listeners[1]->statusChanges > 0; }));
  // The second scan shows that the port still listens after silence has ended a block.
  for (const std::string scan : {"4711", "0815"}) {
    deviceWrites("\x02R" + scan);
    ASSERT_TRUE(WaitFor([&] { return _listeners[1]->inputs > 0; }, 3000)) << "not delivered: " << scan;
    TVK::SmartBuffer got = _drivers[1]->read();
    EXPECT_EQ(scan, std::string(got.getData(), got.getLength()));
    // Set back so that the next round waits for its own scan. The current one has been fetched
    // already, so no count is lost.
    _listeners[1]->inputs = 0;
  }
  EXPECT_EQ(0, _listeners[0]->inputs.load());
}

// Two devices on one port (not shared), with the same framing.
class TwoOnOnePortPtyLinkTest : public PtyLinkTest, public ::testing::WithParamInterface<bool> {
 protected:
  // Neither protocol has a header or shareSerialPort, so nothing in a block tells which of the two
  // devices it is for.
  std::string devices() const override {
    const std::string protocol = std::string(kStx) + kEtx + "<ack enable=\"true\" value=\"06\"/>" + kLrc;
    return OnCom1("BTP", 1, "", protocol) + OnCom1("BCR", 1, "", protocol);
  }
};

// A driver closed while the core has not fetched its input: the port does
// not wait for that fetch any more, whether it stays open for another device
// or the driver opens it again.
TEST_P(TwoOnOnePortPtyLinkTest, ADriverClosedWithInputUnfetchedLeavesThePortListening) {
  // True: the reader keeps the port open while the printer closes. False: the printer is alone,
  // and opens the port again after closing it.
  const bool otherOpen = GetParam();
  TVK::DeviceDriverInterface* printer = _drivers[0];
  TVK::DeviceDriverInterface* reader = _drivers[1];
  ASSERT_TRUE(printer->open());
  if (otherOpen) {
    ASSERT_TRUE(reader->open());
  }
  ASSERT_TRUE(WaitFor([&] { return _listeners[0]->statusChanges > 0; }));
  deviceWrites(Lrc("\x02" "FIRST\x03"));
  EXPECT_EQ("\x06", deviceReads(1));
  // With both drivers open the test still expects the input at the printer, the one opened first.
  ASSERT_TRUE(WaitFor([&] { return _listeners[0]->inputs > 0; }));
  printer->close();  // never fetched
  if (!otherOpen) {
    ASSERT_TRUE(printer->open());
  }
  TVK::DeviceDriverInterface* listening = otherOpen ? reader : printer;
  WaitingListener& heard = otherOpen ? *_listeners[1] : *_listeners[0];
  // A reopened printer has already counted FIRST, so the wait below compares with this number and
  // not with zero.
  const int before = heard.inputs.load();
  deviceWrites(Lrc("\x02" "NEXT\x03"));
  EXPECT_EQ("\x06", deviceReads(1)) << _log.dump();
  ASSERT_TRUE(WaitFor([&] { return heard.inputs > before; }, 3000)) << "the port is deaf: " << _log.dump();
  TVK::SmartBuffer next = listening->read();
  EXPECT_EQ("NEXT", std::string(next.getData(), next.getLength()));
}

INSTANTIATE_TEST_SUITE_P(Cases, TwoOnOnePortPtyLinkTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           // The names replace the plain parameter index in the test's name;
                           // googletest accepts only letters, digits and underscores in them.
                           return std::string(i.param ? "PortStaysOpenForAnother" : "OpenedAgain");
                         });

// Seventeen devices on one port: the owner table holds sixteen.
class CrowdedPortPtyLinkTest : public PtyLinkTest {
 protected:
  std::string devices() const override {
    std::string out;
    // Indexes run from 1 to 17, so the driver at position 16, the last, logs as BTP17.
    for (int i = 1; i <= 17; ++i) out += OnCom1("BTP", i, "", std::string(kStx) + kEtx);
    return out;
  }
};

TEST_F(CrowdedPortPtyLinkTest, TheSeventeenthDriverIsRefusedAndTheOthersWork) {
  // Opens all but the last driver. Writing i + 1 on the left avoids subtracting from an unsigned
  // size, which would wrap around for an empty list.
  for (size_t i = 0; i + 1 < _drivers.size(); ++i) ASSERT_TRUE(_drivers[i]->open()) << i;
  EXPECT_FALSE(_drivers.back()->open());
  EXPECT_TRUE(_log.has(TVK::kLogError, "[BTP17] Failed registering with the connection point of port COM1"));
  EXPECT_TRUE(_log.has(TVK::kLogError, "[BTP17] Cannot create a connection point for COM1"));
  TVK::SmartBuffer data("OK");
  TVK::Properties props;
  ASSERT_TRUE(WaitFor([&] { return _listeners[0]->statusChanges > 0; }));
  EXPECT_EQ(TVK::DeviceListenerInterface::ONLINE, _drivers[0]->getDeviceStatus());
  ASSERT_TRUE(_drivers[0]->write(data, 30000, "", "", props));
  // No checksum is configured, so the block is four bytes: STX, O, K, ETX.
  EXPECT_EQ("\x02OK\x03", deviceReads(4));
  TVK::SmartBuffer refused("NO");
  EXPECT_FALSE(_drivers.back()->write(refused, 30000, "", "", props)) << "not open";
}

}  // namespace
