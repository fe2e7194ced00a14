// The Win32 serial port under Wine against real pseudo-terminals (FarSideWin.h):
// the settings string to the DCB, bytes both ways through the overlapped reads
// and writes, the wait over the ports' events, modem lines through the
// interposer preloaded into Wine, and an unplugged device.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "FarSideWin.h"
#include "platform/SerialPort.h"
#include "platform/win/SerialDcb.h"

namespace {

using platform::SerialError;
using platform::SerialSettings;
using tvktest::FarSide;

struct DcbRow {
  const char* settings;
  DWORD baud;
  BYTE byteSize, parity, stopBits;
  bool outCts, outDsr, inDsr, xon;
  DWORD dtr, rts;
};

TEST(SerialDcb, SettingsStringsBecomeTheDcbValues) {
  const DcbRow rows[] = {
      {"BAUD=9600 DATA=8 PARITY=N STOP=1 to=off xon=off odsr=off octs=off dtr=off rts=off idsr=off", 9600, 8,
       NOPARITY, ONESTOPBIT, false, false, false, false, DTR_CONTROL_DISABLE, RTS_CONTROL_DISABLE},
      {"BAUD=14400 DATA=7 PARITY=E STOP=2 to=off xon=on odsr=off octs=on dtr=on rts=hs idsr=off", 14400, 7,
       EVENPARITY, TWOSTOPBITS, true, false, false, true, DTR_CONTROL_ENABLE, RTS_CONTROL_HANDSHAKE},
      {"BAUD=115200 DATA=5 PARITY=M STOP=1.5 to=on xon=off odsr=on octs=off dtr=hs rts=tg idsr=on", 115200, 5,
       MARKPARITY, ONE5STOPBITS, false, true, true, false, DTR_CONTROL_HANDSHAKE, RTS_CONTROL_TOGGLE},
      {"BAUD=250000 DATA=6 PARITY=O", 250000, 6, ODDPARITY, ONESTOPBIT, false, false, false, false,
       DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE},
      {"PARITY=S", 9600, 8, SPACEPARITY, ONESTOPBIT, false, false, false, false, DTR_CONTROL_ENABLE,
       RTS_CONTROL_ENABLE},
  };
  for (const DcbRow& row : rows) {
    SCOPED_TRACE(row.settings);
    SerialSettings s;
    SerialError error;
    ASSERT_TRUE(platform::SerialParseSettings(row.settings, &s, &error)) << error.text;
    // What a previous user may have left on the port goes.
    DCB dcb = {};
    dcb.fAbortOnError = TRUE;
    dcb.fNull = TRUE;
    dcb.fErrorChar = TRUE;
    dcb.EofChar = 0x1A;
    ASSERT_TRUE(platform::SerialComputeDcb(s, &dcb, &error));
    EXPECT_EQ(sizeof dcb, dcb.DCBlength);
    EXPECT_EQ(row.baud, dcb.BaudRate);
    EXPECT_EQ(row.byteSize, dcb.ByteSize);
    EXPECT_EQ(row.parity, dcb.Parity);
    EXPECT_EQ(row.parity != NOPARITY, dcb.fParity != 0);
    EXPECT_EQ(row.stopBits, dcb.StopBits);
    EXPECT_EQ(row.outCts, dcb.fOutxCtsFlow != 0);
    EXPECT_EQ(row.outDsr, dcb.fOutxDsrFlow != 0);
    EXPECT_EQ(row.inDsr, dcb.fDsrSensitivity != 0);
    EXPECT_EQ(row.xon, dcb.fOutX != 0);
    EXPECT_EQ(row.xon, dcb.fInX != 0);
    EXPECT_EQ(row.dtr, dcb.fDtrControl);
    EXPECT_EQ(row.rts, dcb.fRtsControl);
    EXPECT_TRUE(dcb.fBinary);
    EXPECT_FALSE(dcb.fAbortOnError || dcb.fNull || dcb.fErrorChar);
    EXPECT_EQ(0, dcb.EofChar);
  }
  // Only the time-out setting has no counterpart here; 1.5 stop bits is one.
  SerialSettings s;
  SerialError error;
  ASSERT_TRUE(platform::SerialParseSettings("STOP=1.5 to=on odsr=on dtr=hs rts=tg idsr=on", &s, &error));
  EXPECT_EQ(std::vector<std::string>{"to=on"}, platform::SerialUnappliedSettings(s));
  EXPECT_TRUE(platform::SerialSettingsNotes(s).empty());
  s.baud = 0;
  DCB dcb = {};
  EXPECT_FALSE(platform::SerialComputeDcb(s, &dcb, &error));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, error.code);
  EXPECT_FALSE(platform::SerialParseSettings("DATA=9", &s, &error));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, error.code);
  EXPECT_EQ("\\\\.\\COM100", platform::SerialPortPath("COM100"));
}

// A port opened and configured as the connection point does, with the wait's event.
class SerialPortWin : public ::testing::Test {
 protected:
  // Null settings: opened only, as a port with no settings string is.
  void open(const std::string& name, const char* settings = "BAUD=115200 DATA=8 PARITY=N STOP=1") {
    SerialError error;
    ASSERT_TRUE(platform::SerialOpen(platform::SerialPortPath(name), &port, &error))
        << error.step << ": " << error.code << " " << error.text;
    SerialSettings s;
    if (settings != nullptr) {
      ASSERT_TRUE(platform::SerialParseSettings(settings, &s, &error));
      ASSERT_TRUE(platform::SerialConfigure(port, s, &error)) << error.code << " " << error.text;
    }
    ASSERT_TRUE(platform::SerialEventCreate(&event, &error));
  }
  void TearDown() override {
    SerialError error;
    EXPECT_TRUE(platform::SerialClose(port, &error)) << error.text;
    platform::SerialEventDestroy(event, &error);
  }
  // One wait as the poller makes it.
  int wait(platform::SerialWaitItem* item, uint32_t ms) {
    SerialError error;
    item->port = port;
    return platform::SerialWait(event, item, 1, ms, &error);
  }
  // Reads `count` bytes, each read after a wait: a wait that lasts its whole
  // time-out while bytes are there is a lost wake-up.
  std::string readThroughWaits(size_t count, int* lostWakes) {
    const uint32_t timeoutMs = 10000;
    std::string got;
    char buf[4096];
    while (got.size() < count) {
      platform::SerialWaitItem item;
      item.wantRead = true;
      const DWORD start = GetTickCount();
      if (wait(&item, timeoutMs) < 0) break;
      if (GetTickCount() - start >= timeoutMs - 100 || !(item.readable || item.hangup)) {
        ++*lostWakes;
        break;
      }
      SerialError error;
      const long n = platform::SerialRead(port, buf, sizeof buf, &error);
      if (n < 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

  platform::SerialPort* port = nullptr;
  platform::SerialEvent* event = nullptr;
};

TEST_F(SerialPortWin, EveryByteValueBothWaysAndBurstsInOrderWithoutALostWakeUp) {
  FarSide device("COM201");
  ASSERT_TRUE(device.ok()) << device.error();
  open("COM201");
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  ASSERT_TRUE(device.writeAll(all));
  int lost = 0;
  EXPECT_EQ(all, readThroughWaits(all.size(), &lost));
  EXPECT_EQ(0, lost);

  // Bursts of every size with pauses between them: each wakes the wait.
  std::mt19937 rng(11);
  std::string sent;
  for (int burst = 0; burst < 60; ++burst) {
    std::string chunk(1 + rng() % (burst % 3 == 0 ? 5000 : 40), '\0');
    for (char& c : chunk) c = static_cast<char>(rng());
    ASSERT_TRUE(device.writeAll(chunk));
    sent += chunk;
    std::string got = readThroughWaits(chunk.size(), &lost);
    ASSERT_EQ(chunk.size(), got.size()) << "burst " << burst << ", lost wake-ups " << lost;
    EXPECT_EQ(chunk, got);
  }

  // Writes: taken a piece at a time, the next piece once the wait says the
  // port is writable again.
  std::string out;
  for (size_t i = 0; i < 100000; ++i) out += static_cast<char>((i * 7) & 0xFF);
  size_t taken = 0;
  SerialError error;
  while (taken < out.size()) {
    const long n = platform::SerialWrite(port, out.data() + taken, out.size() - taken, &error);
    ASSERT_GE(n, 0) << error.text;
    taken += static_cast<size_t>(n);
    if (taken == out.size()) break;
    platform::SerialWaitItem item;
    item.wantWrite = true;
    ASSERT_GE(wait(&item, 10000), 0);
    ASSERT_TRUE(item.writable || n > 0) << "the write in flight never ended";
  }
  EXPECT_EQ(out, device.readSome(out.size(), 10000));
  platform::SerialWaitItem done;
  done.wantWrite = true;
  EXPECT_EQ(0, wait(&done, 10000));
  ASSERT_TRUE(done.writable);
  // A purge with nothing or a write in flight leaves the port working.
  ASSERT_EQ(4096, platform::SerialWrite(port, out.data(), out.size(), &error));
  EXPECT_TRUE(platform::SerialPurgeOutput(port, &error));
  platform::SerialWaitItem item;
  item.wantWrite = true;
  EXPECT_EQ(0, wait(&item, 5000));
  EXPECT_TRUE(item.writable && !item.hangup);
  device.readSome(4096, 500);  // what left before the purge
  EXPECT_EQ(3, platform::SerialWrite(port, "end", 3, &error));
  EXPECT_EQ("end", device.readSome(3));
}

TEST_F(SerialPortWin, UnplugIsAHangUpThenTheSameErrorForEveryCall) {
  FarSide device("COM202");
  ASSERT_TRUE(device.ok()) << device.error();
  open("COM202");
  platform::SerialWaitItem item;
  item.wantRead = true;
  EXPECT_EQ(0, wait(&item, 10));
  EXPECT_FALSE(item.readable || item.hangup);
  // (What a pty still holds when its master closes goes with it: the kernel
  // flushes it at the hang-up. The bytes are read before the unplug.)
  ASSERT_TRUE(device.writeAll("LAST"));
  int lost = 0;
  EXPECT_EQ("LAST", readThroughWaits(4, &lost));
  device.unplug();
  EXPECT_EQ(0, wait(&item, 5000));
  EXPECT_TRUE(item.hangup);
  char c;
  SerialError error;
  EXPECT_EQ(-1, platform::SerialRead(port, &c, 1, &error));
  const int code = error.code;
  EXPECT_NE(0, code);  // Wine: ERROR_BROKEN_PIPE
  EXPECT_EQ(-1, platform::SerialWrite(port, "x", 1, &error));
  EXPECT_EQ(code, error.code);
  // A wait with the event signalled says so, and resets it.
  EXPECT_TRUE(platform::SerialEventSignal(event, &error));
  EXPECT_TRUE(platform::SerialEventSignal(event, &error));
  EXPECT_EQ(1, platform::SerialWait(event, nullptr, 0, 5000, &error));
  EXPECT_EQ(0, platform::SerialWait(event, nullptr, 0, 0, &error));
}

TEST_F(SerialPortWin, LinesFromTheInterposerWakeTheWaitAndDtrRtsReachTheDevice) {
  FarSide device("COM203");
  ASSERT_TRUE(device.ok()) << device.error();
  // Without a state file the pty has no lines: it reads as on, and nothing
  // is waited for. (Opened only: no failed call before sets an error code.)
  open("COM203", nullptr);
  SerialError error;
  platform::SerialModemLines lines;
  ASSERT_TRUE(platform::SerialGetModemLines(port, &lines, &error)) << error.text;
  EXPECT_FALSE(lines.present);
  EXPECT_TRUE(lines.dsr && lines.cts);
  ASSERT_TRUE(platform::SerialClose(port, &error));
  port = nullptr;
  platform::SerialEventDestroy(event, &error);
  event = nullptr;

  ASSERT_TRUE(device.setLines(true, false)) << "TVK_MODEMLINES_DIR is not set";
  open("COM203", "BAUD=9600 dtr=on rts=off");
  ASSERT_TRUE(platform::SerialGetModemLines(port, &lines, &error)) << error.text;
  ASSERT_TRUE(lines.present) << "the modem-line interposer is not loaded into Wine";
  EXPECT_TRUE(lines.signalled);
  EXPECT_TRUE(lines.dsr);
  EXPECT_FALSE(lines.cts);
  // EscapeCommFunction's DTR and RTS, as the device sees them.
  const std::string nearSide = device.lines();
  EXPECT_NE(std::string::npos, nearSide.find("DTR")) << nearSide;
  EXPECT_EQ(std::string::npos, nearSide.find("RTS")) << nearSide;

  struct {
    bool dsr, cts;
  } changes[] = {{false, true}, {true, true}, {false, false}, {true, false}};
  platform::SerialWaitItem item;
  item.wantRead = true;
  EXPECT_EQ(0, wait(&item, 2000));  // the first wait counts as a change: the lines are read after it
  for (const auto& change : changes) {
    ASSERT_TRUE(platform::SerialGetModemLines(port, &lines, &error));
    ASSERT_TRUE(device.setLines(change.dsr, change.cts));
    item = platform::SerialWaitItem();
    item.wantRead = true;
    EXPECT_EQ(0, wait(&item, 5000));
    EXPECT_TRUE(item.linesChanged) << "no wake-up for dsr=" << change.dsr << " cts=" << change.cts;
    ASSERT_TRUE(platform::SerialGetModemLines(port, &lines, &error));
    EXPECT_EQ(change.dsr, lines.dsr);
    EXPECT_EQ(change.cts, lines.cts);
  }
  // Quiet lines do not wake it.
  item = platform::SerialWaitItem();
  item.wantRead = true;
  EXPECT_EQ(0, wait(&item, 200));
  EXPECT_FALSE(item.linesChanged || item.readable || item.hangup);
}

TEST_F(SerialPortWin, AClosedPortLetsGoOfItsPendingOperations) {
  FarSide device("COM204");
  ASSERT_TRUE(device.ok()) << device.error();
  for (int round = 0; round < 20; ++round) {
    open("COM204");
    platform::SerialWaitItem item;
    item.wantRead = true;
    EXPECT_EQ(0, wait(&item, 1));  // the read is pending now
    SerialError error;
    ASSERT_TRUE(platform::SerialClose(port, &error)) << error.text;
    port = nullptr;
    platform::SerialEventDestroy(event, &error);
    event = nullptr;
  }
  // The port still serves the next user.
  open("COM204");
  ASSERT_TRUE(device.writeAll("again"));
  int lost = 0;
  EXPECT_EQ("again", readThroughWaits(5, &lost));
}

TEST(SerialPortWinOpen, AMissingPortFailsWithTheStepThatFailed) {
  // Nothing is linked as COM250. Windows refuses the open itself
  // (ERROR_FILE_NOT_FOUND); Wine opens a stand-in whose first serial call
  // fails (ERROR_INVALID_FUNCTION), which the log names as that step.
  platform::SerialPort* port = nullptr;
  SerialError error;
  EXPECT_FALSE(platform::SerialOpen(platform::SerialPortPath("COM250"), &port, &error));
  EXPECT_EQ(nullptr, port);
  const bool windows = error.code == ERROR_FILE_NOT_FOUND && error.step.empty();
  const bool wine = error.code == ERROR_INVALID_FUNCTION && error.step == "Cannot set the comm timeouts";
  EXPECT_TRUE(windows || wine) << error.step << ": " << error.code << " " << error.text;
}

}  // namespace
