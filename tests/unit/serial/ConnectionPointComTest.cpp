// Connection points and the poller against real pseudo-terminals, with a
// stand-in for the link driver as owner (OwnerFixture.h).
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>

#include "LogCapture.h"
#include "ModemLines.h"
#include "OwnerFixture.h"
#include "PtyPair.h"
#include "TVK/Configuration.h"
#include "TVK/Device.h"
#include "TVK/DeviceDriverInterface.h"
#include "TVK/Log.h"
#include "TVK/PhysicalPort.h"

extern "C" int ioctl(int fd, unsigned long request, ...);

// write() of this program, passed on to the next one (the C library's, or a
// sanitizer's in front of it) unless a test made writes to one terminal fail.
namespace {
std::atomic<dev_t> gFailWritesTo(0);
}

extern "C" __attribute__((visibility("default"))) ssize_t write(int fd, const void* data, size_t size) {
  typedef ssize_t (*Write)(int, const void*, size_t);
  static const Write next = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
  const dev_t failing = gFailWritesTo.load();
  struct stat st;
  if (failing != 0 && fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == failing) {
    errno = EIO;
    return -1;
  }
  return next(fd, data, size);
}

namespace {

using tvktest::PtyPair;
using tvktest::TestOwner;
using tvktest::WaitUntil;
using TVK::ConnectionPointCom;

const char* const kSettings =
    "BAUD=9600 DATA=8 PARITY=N STOP=1 to=off xon=off odsr=off octs=off dtr=on rts=on idsr=off";

struct PortFlags {
  bool reconnect = true;
  bool alwaysOnline = false;
  bool powerIsOnline = false;
  bool ctsOffOnWrite = false;
};

void AddSerialDevice(const char* type, unsigned short index, const char* port, PortFlags flags = PortFlags()) {
  TVK::Device* device = new TVK::Device(type, index);
  device->setPhysicalPort(new TVK::SerialPort(port, 9600, TVK::SerialPort::DATA_BITS_8, TVK::SerialPort::PARITY_N,
                                              TVK::SerialPort::STOP_BITS_1, TVK::SerialPort::Win32FlowControl(),
                                              flags.reconnect, true, flags.alwaysOnline, false,
                                              flags.ctsOffOnWrite, flags.powerIsOnline));
  TVK::Configuration::GetSingleton()->addDevice(device);
}

double ProcessCpuSeconds() {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

class ConnectionPointComTest : public ::testing::Test {
 protected:
  void SetUp() override { TVK::Configuration::GetSingleton()->clear(); }
  // After the devices are configured: the poller reads the configuration as
  // it starts, as in the service, where it is loaded before the drivers.
  void StartPoller() { TVK::Poll::CreateSingleton(); }
  void TearDown() override {
    ConnectionPointCom::Cleanup();
    TVK::Poll::DeleteSingleton();
    TVK::Configuration::GetSingleton()->clear();
  }
  // Errors, warnings and info: debug lines would flood the byte-heavy tests.
  tvktest::SubstringLogCapture log{{TVK::kLogError, TVK::kLogWarning, TVK::kLogInfo}};
};

TEST_F(ConnectionPointComTest, BytesFlowBothWaysAndAPtyWithoutLinesReadsOnline) {
  PtyPair pty("COM11");
  ASSERT_TRUE(pty.ok());
  AddSerialDevice("BTP", 1, "COM11");
  StartPoller();
  TestOwner owner("BTP1");
  TVK::Outcome_t outcome;
  ASSERT_TRUE(owner.open("COM11", kSettings, &outcome));
  EXPECT_EQ(TVK::OUTCOME_DONE, outcome);
  ASSERT_TRUE(WaitUntil([&] { return owner.statusCount() == 1; }));
  EXPECT_EQ(std::make_pair(true, true), owner.lastStatus());
  EXPECT_TRUE(log.has(TVK::kLogInfo, "COM11 is not shared between several devices"));

  std::string in = std::string("\x02") + "ABC\x03\r\n\x11\x13\xff" + std::string(1, '\0');
  ASSERT_TRUE(pty.writeAll(in));
  ASSERT_TRUE(WaitUntil([&] { return owner.receivedCount() == in.size(); }));
  EXPECT_EQ(in, owner.received());

  owner.send("PRINT\x0c");
  EXPECT_EQ("PRINT\x0c", pty.readSome(6));
  ASSERT_TRUE(WaitUntil([&] { return owner.writeCompletes() == 1; }));
  owner.sendControl("\x06");
  EXPECT_EQ("\x06", pty.readSome(1));

  // A byte nobody takes is dropped with a warning, and the next still flows.
  owner.refuseBytes(true);
  ASSERT_TRUE(pty.writeAll("\x07"));
  ASSERT_TRUE(WaitUntil([&] { return log.has(TVK::kLogWarning, "[COM11] Received character \\x{07} has been discarded."); }));
  owner.refuseBytes(false);
  ASSERT_TRUE(pty.writeAll("Z"));
  ASSERT_TRUE(WaitUntil([&] { return owner.receivedCount() == in.size() + 1; }));

  owner.close();
  EXPECT_EQ(TestOwner::kDeregistered, owner.state());
  EXPECT_TRUE(WaitUntil([&] { return !owner.connectionPoint()->isOpen(); }));
}

TEST_F(ConnectionPointComTest, TwoDevicesOnOnePortOpenItOnceAndHearTheLinesAgain) {
  PtyPair pty("COM12");
  ASSERT_TRUE(pty.ok());
  AddSerialDevice("BTP", 1, "COM12");
  AddSerialDevice("BCR", 1, "COM12");
  StartPoller();
  TestOwner printer("BTP1"), reader("BCR1");
  ASSERT_TRUE(printer.open("COM12", kSettings));
  ASSERT_TRUE(WaitUntil([&] { return printer.statusCount() == 1; }));
  const std::string other = "BAUD=19200 DATA=8 PARITY=N STOP=1 to=off xon=off odsr=off octs=off dtr=on rts=on idsr=off";
  ASSERT_TRUE(reader.open("COM12", other.c_str()));
  EXPECT_EQ(printer.connectionPoint(), reader.connectionPoint());
  // The second open re-reports the lines to every owner.
  ASSERT_TRUE(WaitUntil([&] { return printer.statusCount() == 2 && reader.statusCount() == 1; }));
  EXPECT_EQ(1, log.count(TVK::kLogInfo, "Mode command not supported for COM12"));  // opened once
  EXPECT_TRUE(log.has(TVK::kLogWarning, std::string("[COM12] Overwriting previous port parameters ") + kSettings +
                                            " with " + other +
                                            ". Make sure all devices configured on this port have the same port "
                                            "settings."));
  // An unshared port: the owner that took the last byte is asked first.
  ASSERT_TRUE(pty.writeAll("hello"));
  ASSERT_TRUE(WaitUntil([&] { return printer.receivedCount() == 5; }));
  EXPECT_EQ(0u, reader.receivedCount());
  // One owner leaving keeps the port open for the other.
  printer.close();
  ASSERT_TRUE(pty.writeAll("!"));
  ASSERT_TRUE(WaitUntil([&] { return reader.receivedCount() == 1; }));
  EXPECT_TRUE(reader.connectionPoint()->isOpen());
  reader.close();
  EXPECT_TRUE(WaitUntil([&] { return !reader.connectionPoint()->isOpen(); }));
}

// A driver may become closing at any moment of the poller's close step (its
// device manager closes it from a core thread). Once the port has let go of
// it, nothing on the port names it any more: the driver is freed right after.
struct LetGoCase {
  const char* name;
  bool leaverFirst;        // the owner that leaves takes the first owner slot
  bool leaverWrites;       // ... and is the port's current owner (its block waits for an answer)
  bool leaverReads;        // ... or its current reader (it took the last byte)
};
class LetGoTable : public ConnectionPointComTest, public ::testing::WithParamInterface<LetGoCase> {};

TEST_P(LetGoTable, AnOwnerThatLeavesIsNeverCalledAgain) {
  const LetGoCase& c = GetParam();
  PtyPair pty("COM22");
  ASSERT_TRUE(pty.ok());
  AddSerialDevice("BTP", 1, "COM22");
  AddSerialDevice("BCR", 1, "COM22");
  StartPoller();
  std::unique_ptr<TestOwner> leaver(new TestOwner("BTP1"));
  TestOwner stays("BCR1");
  TestOwner* order[2] = {leaver.get(), &stays};
  if (!c.leaverFirst) std::swap(order[0], order[1]);
  for (TestOwner* o : order) ASSERT_TRUE(o->open("COM22", kSettings));
  if (c.leaverWrites) {
    leaver->holdAfterWrite(true);
    leaver->send("BLOCK");
    EXPECT_EQ("BLOCK", pty.readSome(5));
    ASSERT_TRUE(WaitUntil([&] { return leaver->writeCompletes() == 1; }));
  }
  // The other one takes the last byte, unless the leaver is to.
  (c.leaverReads ? stays : *leaver).refuseBytes(true);
  ASSERT_TRUE(pty.writeAll("r"));
  ASSERT_TRUE(WaitUntil([&] { return (c.leaverReads ? leaver->receivedCount() : stays.receivedCount()) == 1; }));
  (c.leaverReads ? stays : *leaver).refuseBytes(false);

  // The leaver turns closing while the close step looks at the other owner;
  // armed from the poller's timer step, so that the next close step is a
  // whole one.
  stays.onPoller([&](ConnectionPointCom*) { stays.onClosedCheck([&] { leaver->beginClose(); }); });
  ASSERT_TRUE(WaitUntil([&] { return leaver->state() == TestOwner::kDeregistered; }));
  for (int pass = 0; pass < 2; ++pass) {
    std::atomic<bool> ran(false);
    stays.onPoller([&](ConnectionPointCom*) { ran = true; });
    ASSERT_TRUE(WaitUntil([&] { return ran.load(); }));
  }
  EXPECT_EQ(0, leaver->callsAfterDeregister()) << "the port still names the owner it let go of";
  // Freed at once, as the device manager frees its driver; then work on the
  // port for the one that stays (AddressSanitizer sees any use of the freed one).
  leaver.reset();
  stays.send("after");
  EXPECT_EQ("after", pty.readSome(5));
  ASSERT_TRUE(pty.writeAll("more"));
  EXPECT_TRUE(WaitUntil([&] { return stays.received().size() == (c.leaverReads ? 4u : 5u); })) << stays.received();
  stays.close();
}

INSTANTIATE_TEST_SUITE_P(Cases, LetGoTable,
                         ::testing::Values(LetGoCase{"CurrentOwner", true, true, false},
                                           LetGoCase{"CurrentReader", false, false, true}),
                         [](const ::testing::TestParamInfo<LetGoCase>& i) { return std::string(i.param.name); });

TEST_F(ConnectionPointComTest, AMissingPortOrARefusedSpeedFailsWithTheSystemsText) {
  PtyPair pty("COM14");
  ASSERT_TRUE(pty.ok());
  PortFlags noReconnect;
  noReconnect.reconnect = false;
  AddSerialDevice("BTP", 1, "COM13", noReconnect);
  AddSerialDevice("BTP", 2, "COM14", noReconnect);
  StartPoller();
  TestOwner missing("BTP1"), fast("BTP2");
  TVK::Outcome_t outcome;
  ASSERT_TRUE(missing.open("COM13", kSettings, &outcome));
  EXPECT_EQ(TVK::OUTCOME_FAILED, outcome);
  EXPECT_TRUE(log.has(TVK::kLogError, "[COM13] Cannot open port: [WIN32 ERROR # 2]No such file or directory"));
  ASSERT_TRUE(WaitUntil([&] { return missing.statusCount() == 1; }));
  EXPECT_EQ(std::make_pair(false, false), missing.lastStatus());  // reported switched off

  ASSERT_TRUE(fast.open("COM14",
                        "BAUD=5000000 DATA=8 PARITY=N STOP=1 to=off xon=off odsr=off octs=off dtr=on rts=on idsr=off",
                        &outcome));
  EXPECT_EQ(TVK::OUTCOME_FAILED, outcome);
  EXPECT_TRUE(log.has(TVK::kLogError, "[COM14] Cannot set the port configuration: [WIN32 ERROR # 22]Invalid argument"));
  ASSERT_TRUE(fast.open("COM14", "BAUD=fast", &outcome));
  EXPECT_TRUE(log.has(TVK::kLogError, "[COM14] Cannot create configuration from string BAUD=fast: [WIN32 ERROR # 22]"));
  // Settings without a counterpart are said once per port.
  ASSERT_TRUE(fast.open("COM14", "BAUD=9600 STOP=1.5 to=on rts=tg", &outcome));
  EXPECT_EQ(TVK::OUTCOME_DONE, outcome);
  fast.close();
  ASSERT_TRUE(fast.open("COM14", "BAUD=9600 STOP=1.5 to=on rts=tg", &outcome));
  EXPECT_EQ(1, log.count(TVK::kLogInfo, "[COM14] Settings with no counterpart on this system, kept but not applied: to=on rts=tg"));
  EXPECT_EQ(1, log.count(TVK::kLogInfo, "[COM14] STOP=1.5 has no counterpart on this system: 2 stop bits are used"));
}

TEST_F(ConnectionPointComTest, FullOwnerTableAndFullRegisterRefuseTheDriver) {
  StartPoller();
  std::vector<std::unique_ptr<TestOwner>> owners;
  for (int i = 0; i < ConnectionPointCom::kMaxOwners; ++i) {
    owners.emplace_back(new TestOwner("BTP" + std::to_string(i + 1)));
    EXPECT_NE(nullptr, ConnectionPointCom::factory(owners.back().get(), "COM20"));
  }
  TestOwner extra("BTP17");
  EXPECT_EQ(nullptr, ConnectionPointCom::factory(&extra, "COM20"));
  EXPECT_TRUE(log.has(TVK::kLogError, "[BTP17] Failed registering with the connection point of port COM20"));

  std::vector<std::unique_ptr<TestOwner>> others;
  for (int i = 1; i < ConnectionPointCom::kMaxPorts; ++i) {
    others.emplace_back(new TestOwner("BCR" + std::to_string(i)));
    EXPECT_NE(nullptr, ConnectionPointCom::factory(others.back().get(), ("COM" + std::to_string(100 + i)).c_str()));
  }
  // The whole name: COM100 is its own port, not COM10.
  TestOwner tenth("BCR99");
  EXPECT_EQ(nullptr, ConnectionPointCom::factory(&tenth, "COM100"));
  EXPECT_TRUE(log.has(TVK::kLogError, "[COM100] Cannot register port: maximum number of serial ports 32 reached."));
  EXPECT_TRUE(log.has(TVK::kLogError, "[BCR99] Failed instantiating a connection point for port COM100"));
  ConnectionPointCom::Cleanup();
  EXPECT_TRUE(ConnectionPointCom::PollAreAllClosed());
  for (auto& o : owners) EXPECT_EQ(TestOwner::kCreated, o->state());  // never opened: not closed by Cleanup
}

TEST_F(ConnectionPointComTest, WritesContinueAfterAPartialWriteAndCompleteOnce) {
  PtyPair pty("COM15");
  ASSERT_TRUE(pty.ok());
  AddSerialDevice("BTP", 1, "COM15");
  StartPoller();
  TestOwner owner("BTP1");
  ASSERT_TRUE(owner.open("COM15", kSettings));
  std::string big(200000, '\0');
  std::mt19937 rng(7);
  for (char& c : big) c = char(rng());
  owner.send(big);
  // The far side reads nothing for a while: the port takes a part only.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(0, owner.writeCompletes());
  EXPECT_EQ(big, pty.readSome(big.size()));
  ASSERT_TRUE(WaitUntil([&] { return owner.writeCompletes() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(1, owner.writeCompletes());

  // A purge drops the rest of the write in progress: it never completes.
  owner.send(big);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::atomic<bool> purged(false);
  owner.onPoller([&](ConnectionPointCom* cp) {
    cp->flushSerialSystemBuffer();
    owner.cancelWrite();  // as the driver does when it purges
    purged = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return purged.load(); }));
  std::string got = pty.readSome(big.size(), 300);
  EXPECT_LT(got.size(), big.size());
  EXPECT_EQ(1, owner.writeCompletes());
  owner.send("after");
  std::string rest = pty.readSome(5);
  EXPECT_EQ("after", rest);
}

// The port refuses the start of a write: as good as gone, so the owners hear
// that it is switched off (and it is reopened later, when allowed).
TEST_F(ConnectionPointComTest, AWriteThePortRefusesToStartSwitchesTheDeviceOff) {
  PtyPair pty("COM23");
  ASSERT_TRUE(pty.ok());
  AddSerialDevice("BTP", 1, "COM23");
  StartPoller();
  TestOwner owner("BTP1");
  ASSERT_TRUE(owner.open("COM23", kSettings));
  ASSERT_TRUE(WaitUntil([&] { return owner.statusCount() == 1; }));
  EXPECT_EQ(std::make_pair(true, true), owner.lastStatus());
  struct stat st;
  ASSERT_EQ(0, stat(pty.slavePath().c_str(), &st));
  gFailWritesTo = st.st_rdev;
  owner.send("PRINT");
  ASSERT_TRUE(WaitUntil([&] { return owner.statusCount() == 2; })) << log.dump();
  gFailWritesTo = 0;
  EXPECT_EQ(std::make_pair(false, false), owner.lastStatus());
  EXPECT_TRUE(log.has(TVK::kLogError, "COM23: Overlapped write failed ([WIN32 ERROR # 5]Input/output error)"))
      << log.dump();
  EXPECT_FALSE(owner.connectionPoint()->isOpen());
  EXPECT_EQ(0, owner.writeCompletes());
  EXPECT_EQ("", pty.readSome(5, 200));
}

TEST_F(ConnectionPointComTest, CtsFlowIsOffForControlBytesAndOnForData) {
  PtyPair pty("COM21");
  ASSERT_TRUE(pty.ok());
  PortFlags flags;
  flags.ctsOffOnWrite = true;
  AddSerialDevice("BTP", 1, "COM21", flags);
  StartPoller();
  TestOwner owner("BTP1");
  ASSERT_TRUE(owner.open("COM21", "BAUD=9600 octs=on"));
  auto ctsFlow = [&] {
    struct termios2 t;
    return ioctl(pty.master(), TCGETS2, &t) == 0 && (t.c_cflag & CRTSCTS) != 0;
  };
  EXPECT_TRUE(ctsFlow());
  owner.sendControl("\x06");
  EXPECT_EQ("\x06", pty.readSome(1));
  EXPECT_FALSE(ctsFlow());
  owner.send("data");
  EXPECT_EQ("data", pty.readSome(4));
  EXPECT_TRUE(ctsFlow());
}

TEST_F(ConnectionPointComTest, AMegabyteReachesTheOwnerOnceInOrderWhileTheCoreFetchesSlowly) {
  PtyPair pty("COM16");
  ASSERT_TRUE(pty.ok());
  AddSerialDevice("BCR", 1, "COM16");
  StartPoller();
  TestOwner owner("BCR1", 4096);
  ASSERT_TRUE(owner.open("COM16", kSettings));
  std::string data(1 << 20, '\0');
  std::mt19937 rng(11);
  for (char& c : data) c = char(rng());
  std::thread far([&] {
    std::mt19937 sizes(3);
    size_t done = 0;
    while (done < data.size()) {
      size_t n = std::min<size_t>(data.size() - done, 1 + sizes() % 3000);
      if (!pty.writeAll(data.substr(done, n))) return;
      done += n;
    }
  });
  // The core: the first message is left unfetched for a second, while bytes
  // keep arriving; the poller must sleep meanwhile.
  ASSERT_TRUE(WaitUntil([&] { return owner.receivedCount() >= 4096; }));
  const double cpu0 = ProcessCpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double deferredCpu = (ProcessCpuSeconds() - cpu0) /
                             std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(4096u, owner.receivedCount());
  EXPECT_LT(deferredCpu, 0.2) << "the poller spins while the port is deferred";
  while (owner.receivedCount() < data.size()) {
    if (!owner.fetch()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!WaitUntil([&] { return owner.receivedCount() % 4096 == 0 || owner.receivedCount() == data.size(); }, 10000))
      break;
  }
  far.join();
  ASSERT_EQ(data.size(), owner.receivedCount());
  EXPECT_TRUE(owner.received() == data) << "bytes lost, duplicated or reordered";
  EXPECT_TRUE(log.has(TVK::kLogInfo, "[COM16] Read operation completed but waiting for core layer to retrieve previous data"));
  printf("deferred poller CPU: %.2f %%\n", deferredCpu * 100);
}

TEST_F(ConnectionPointComTest, APollerWokenBeforeAnyPortExistsServesPortsOpenedLater) {
  // Only a spooler configured, and a wake-up from elsewhere before any port.
  TVK::Device* printer = new TVK::Device("LPR", 1);
  printer->setPhysicalPort(new TVK::SpoolerPort("office", false, 1, false, "", 10, false, "All"));
  TVK::Configuration::GetSingleton()->addDevice(printer);
  StartPoller();
  TVK::Poll::Wake();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(TVK::Poll::GetSingleton()->isRunning());
  PtyPair pty("COM17");
  ASSERT_TRUE(pty.ok());
  TestOwner owner("BTP1");
  ASSERT_TRUE(owner.open("COM17", kSettings));
  ASSERT_TRUE(pty.writeAll("late"));
  EXPECT_TRUE(WaitUntil([&] { return owner.received() == "late"; }));
  owner.send("ok");
  EXPECT_EQ("ok", pty.readSome(2));
  owner.close();
  // Shut down with the drivers layer: the register is emptied, the thread joined.
  TVK::DeviceDriverInterface::Cleanup();
  EXPECT_TRUE(ConnectionPointCom::PollAreAllClosed());
  EXPECT_TRUE(log.has(TVK::kLogInfo, "All the poll object are closed, running = false"));
  TVK::DeviceDriverInterface::Init();
  ASSERT_NE(nullptr, TVK::Poll::GetSingleton());
  EXPECT_TRUE(WaitUntil([] { return TVK::Poll::GetSingleton()->isRunning(); }));
}

// ---- Modem lines, through the ioctl interposer linked into this program ----

class ModemLinesTest : public ConnectionPointComTest {
 protected:
  static std::string Dir() { return getenv("TVK_MODEMLINES_DIR"); }
};

TEST_F(ModemLinesTest, LinesBecomeStatusByThePortsRules) {
  struct Row {
    const char* port;
    PortFlags flags;
    bool dsr, cts;
    std::pair<bool, bool> expected;
    bool contradiction;
  } rows[] = {
      {"COM31", {}, true, true, {true, true}, false},
      {"COM32", {}, true, false, {true, false}, false},
      {"COM33", {}, false, false, {false, false}, false},
      {"COM34", {}, false, true, {true, false}, true},
      {"COM35", {true, true, false}, false, false, {true, true}, false},
      {"COM36", {true, false, true}, true, false, {true, true}, false},
      {"COM37", {true, false, true}, false, true, {true, true}, true},
  };
  std::vector<std::unique_ptr<PtyPair>> ptys;
  std::vector<std::unique_ptr<TestOwner>> owners;
  unsigned short index = 1;
  for (const Row& row : rows) AddSerialDevice("BTP", index++, row.port, row.flags);
  StartPoller();
  index = 1;
  for (const Row& row : rows) {
    ptys.emplace_back(new PtyPair(row.port));
    ASSERT_TRUE(ptys.back()->ok());
    ASSERT_TRUE(modemlines::SetDeviceLines(Dir(), ptys.back()->link(), row.dsr, row.cts));
    owners.emplace_back(new TestOwner("BTP" + std::to_string(index++)));
    ASSERT_TRUE(owners.back()->open(row.port, kSettings));
  }
  for (size_t i = 0; i < owners.size(); ++i) {
    SCOPED_TRACE(rows[i].port);
    ASSERT_TRUE(WaitUntil([&] { return owners[i]->statusCount() >= 1; }));
    EXPECT_EQ(rows[i].expected, owners[i]->lastStatus());
    EXPECT_EQ(rows[i].contradiction,
              log.has(TVK::kLogWarning, std::string("[") + rows[i].port +
                                            "] Contradictive status: !DSR & CTS. Check device protocol settings. Will "
                                            "be reported as offline instead."));
    // dtr=on rts=on reached the lines.
    modemlines::Lines lines;
    ASSERT_TRUE(modemlines::GetLines(Dir(), ptys[i]->link(), &lines));
    EXPECT_TRUE(lines.dtr && lines.rts);
  }
}

TEST_F(ModemLinesTest, ALineChangeReachesTheOwnerPromptly) {
  PtyPair pty("COM38");
  ASSERT_TRUE(pty.ok());
  ASSERT_TRUE(modemlines::SetDeviceLines(Dir(), pty.link(), true, true));
  AddSerialDevice("BTP", 1, "COM38");
  StartPoller();
  TestOwner owner("BTP1");
  ASSERT_TRUE(owner.open("COM38", "BAUD=9600 dtr=off rts=off"));
  ASSERT_TRUE(WaitUntil([&] { return owner.statusCount() == 1; }));
  modemlines::Lines lines;
  ASSERT_TRUE(modemlines::GetLines(Dir(), pty.link(), &lines));
  EXPECT_FALSE(lines.dtr || lines.rts);
  std::vector<double> ms;
  bool dsr = true, cts = true;
  for (int i = 0; i < 6; ++i) {
    (i % 2 ? dsr : cts) = !(i % 2 ? dsr : cts);
    const size_t before = owner.statusCount();
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(modemlines::SetDeviceLines(Dir(), pty.link(), dsr, cts));
    // Generous: a missing wake-up would take the poller's 10 s sleep.
    ASSERT_TRUE(WaitUntil([&] { return owner.statusCount() > before; }, 3000));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    EXPECT_EQ(std::make_pair(dsr || cts, dsr && cts), owner.lastStatus());  // CTS alone counts as powered
  }
  std::sort(ms.begin(), ms.end());
  printf("line change to owner: median %.1f ms, worst %.1f ms\n", ms[ms.size() / 2], ms.back());
}

// ---- Unplug and reconnection (slow: the 12 s rhythm is the product's) ----

TEST_F(ConnectionPointComTest, AnUnpluggedPortIsSwitchedOffAndReopenedEveryTwelveSeconds) {
  std::unique_ptr<PtyPair> replug(new PtyPair("COM18"));
  PtyPair stays("COM19");
  ASSERT_TRUE(replug->ok() && stays.ok());
  PortFlags noReconnect;
  noReconnect.reconnect = false;
  AddSerialDevice("BTP", 1, "COM18");
  AddSerialDevice("BTP", 2, "COM19", noReconnect);
  StartPoller();
  TestOwner a("BTP1"), b("BTP2");
  ASSERT_TRUE(a.open("COM18", kSettings));
  ASSERT_TRUE(b.open("COM19", kSettings));
  ASSERT_TRUE(WaitUntil([&] { return a.statusCount() == 1 && b.statusCount() == 1; }));

  auto t0 = std::chrono::steady_clock::now();
  replug->unplug();
  replug->removeLink();  // so that no other pty can take the old name meanwhile
  stays.unplug();
  ASSERT_TRUE(WaitUntil([&] { return a.statusCount() == 2 && b.statusCount() == 2; }));
  EXPECT_EQ(std::make_pair(false, false), a.lastStatus());
  EXPECT_EQ(std::make_pair(false, false), b.lastStatus());
  EXPECT_TRUE(log.has(TVK::kLogError, "[COM18] Overlapped read failed: [WIN32 ERROR # 5]Input/output error"));
  // Idle until the attempt: the poller sleeps (this thread too, to measure it).
  const double cpu0 = ProcessCpuSeconds();
  auto idle0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const double cpu = (ProcessCpuSeconds() - cpu0) /
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - idle0).count();
  // The device is gone: the first attempt fails.
  ASSERT_TRUE(WaitUntil([&] { return log.count(TVK::kLogError, "[COM18] Cannot open port") >= 1; }, 20000));
  const double first = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(first, 11.5);
  replug.reset();
  replug.reset(new PtyPair("COM18"));  // a new device under the same name
  ASSERT_TRUE(replug->ok());
  ASSERT_TRUE(WaitUntil([&] { return a.lastStatus() == std::make_pair(true, true); }, 20000));
  const double second = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(second - first, 11.5);
  ASSERT_TRUE(replug->writeAll("back"));
  EXPECT_TRUE(WaitUntil([&] { return a.received() == "back"; }));
  EXPECT_EQ(1, a.connectionPoint()->reconnects().load()) << "one reopening, counted for the status endpoint";
  EXPECT_EQ(0, b.connectionPoint()->reconnects().load());
  // Reconnection disabled: no attempt at all.
  EXPECT_EQ(0, log.count(TVK::kLogError, "[COM19] Cannot open port"));
  EXPECT_EQ(2u, b.statusCount());
  EXPECT_LT(cpu, 0.02) << "the poller does not sleep while nothing happens";
  printf("reopen attempts at %.1f s and %.1f s; process CPU over 10 s idle %.3f %%\n", first, second, cpu * 100);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread: the environment is read by the poller.
  tvktest::SerialDir();
  char tmpl[] = "/tmp/tvk-modemlines-XXXXXX";
  platform::SetEnv("TVK_MODEMLINES_DIR", mkdtemp(tmpl));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
