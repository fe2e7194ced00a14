// The platform serial port against real pseudo-terminals: the settings string
// to termios, what a pty keeps of it, port names, raw bytes, errors.
#include <gtest/gtest.h>

#include "PtyPair.h"
#include "platform/SerialPort.h"
#include "platform/posix/SerialTermios.h"

// Declared by hand because struct termios2 comes from the kernel's headers, whose terminal types
// clash with those of the C library's <sys/ioctl.h> and <termios.h>.
extern "C" int ioctl(int fd, unsigned long request, ...);

namespace {

using platform::SerialError;
using platform::SerialSettings;

// One settings string with what SerialComputeTermios must make of it. Flag fields hold the value
// left after masking c_cflag, so they compare directly.
struct TermiosRow {
  const char* settings;
  // BOTHER where the rate has no B constant of its own, as with 14400, 28800 and 250000; the rate
  // then stands only in the speed fields.
  unsigned int cbaud;    // CBAUD bits expected
  uint32_t speed;        // c_ospeed
  unsigned int csize;
  unsigned int parity;   // PARENB | PARODD | CMSPAR
  bool twoStop;
  bool rtscts;
  bool xonxoff;
};

TEST(SerialTermios, SettingsStringsBecomeTheTermiosValues) {
  // STOP=1.5 and STOP=2 both expect CSTOPB, as termios has a single stop-bit flag. CRTSCTS is
  // expected from octs=on alone (fourth row) and from rts=hs alone (fifth row). Mark and space
  // parity differ only in PARODD.
  const TermiosRow rows[] = {
      {"BAUD=9600 DATA=8 PARITY=N STOP=1 to=off xon=off odsr=off octs=off dtr=off rts=off idsr=off", B9600, 9600,
       CS8, 0, false, false, false},
      {"BAUD=14400 DATA=7 PARITY=E STOP=1 to=off xon=off odsr=off octs=off dtr=on rts=on idsr=off", BOTHER, 14400,
       CS7, PARENB, false, false, false},
      {"BAUD=28800 DATA=7 PARITY=O STOP=2 to=off xon=off odsr=off octs=off dtr=on rts=on idsr=off", BOTHER, 28800,
       CS7, PARENB | PARODD, true, false, false},
      {"BAUD=115200 DATA=8 PARITY=M STOP=1.5 to=off xon=off odsr=off octs=on dtr=on rts=on idsr=off", B115200,
       115200, CS8, PARENB | PARODD | CMSPAR, true, true, false},
      {"BAUD=1200 DATA=5 PARITY=S STOP=1 to=off xon=on odsr=off octs=off dtr=on rts=hs idsr=off", B1200, 1200, CS5,
       PARENB | CMSPAR, false, true, true},
      {"BAUD=250000 DATA=6 PARITY=N STOP=2 to=on xon=off odsr=on octs=off dtr=hs rts=tg idsr=on", BOTHER, 250000,
       CS6, 0, true, false, false},
  };
  for (const TermiosRow& row : rows) {
    SCOPED_TRACE(row.settings);
    SerialSettings s;
    SerialError error;
    ASSERT_TRUE(platform::SerialParseSettings(row.settings, &s, &error)) << error.text;
    struct termios2 t = {};
    // Starts with the cooked-mode flags set, so that the raw checks below prove they were cleared.
    // From an all-zero struct they would pass even if nothing had been done.
    t.c_iflag = ICRNL | IXANY | ISTRIP;
    t.c_oflag = OPOST;
    t.c_lflag = ICANON | ECHO | ISIG | IEXTEN;
    ASSERT_TRUE(platform::SerialComputeTermios(s, &t, &error));
    EXPECT_EQ(row.cbaud, t.c_cflag & CBAUD);
    EXPECT_EQ(0u, (t.c_cflag >> IBSHIFT) & CBAUD);  // input speed = output speed
    EXPECT_EQ(row.speed, t.c_ospeed);
    EXPECT_EQ(row.speed, t.c_ispeed);
    EXPECT_EQ(row.csize, t.c_cflag & CSIZE);
    EXPECT_EQ(row.parity, t.c_cflag & (PARENB | PARODD | CMSPAR));
    EXPECT_EQ(row.twoStop, (t.c_cflag & CSTOPB) != 0);
    EXPECT_EQ(row.rtscts, (t.c_cflag & CRTSCTS) != 0);
    EXPECT_EQ(row.xonxoff, (t.c_iflag & (IXON | IXOFF)) == (IXON | IXOFF));
    EXPECT_EQ(0u, t.c_iflag & (ICRNL | IXANY | ISTRIP));  // raw
    EXPECT_EQ(0u, t.c_oflag & OPOST);
    EXPECT_EQ(0u, t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN));
    EXPECT_EQ(CREAD | CLOCAL, t.c_cflag & (CREAD | CLOCAL));
    // With VMIN and VTIME both 0 a read returns at once with whatever has arrived, even nothing.
    EXPECT_EQ(0, t.c_cc[VMIN]);
    EXPECT_EQ(0, t.c_cc[VTIME]);
  }
}

TEST(SerialTermios, WhatHasNoCounterpartIsListedNotApplied) {
  SerialSettings s;
  SerialError error;
  ASSERT_TRUE(platform::SerialParseSettings(
      "BAUD=9600 DATA=8 PARITY=N STOP=1.5 to=on xon=off odsr=on octs=off dtr=hs rts=tg idsr=on", &s, &error));
  // The vector comparison also fixes the order. STOP=1.5 is not listed, though it ends up as the
  // two-stop-bit flag.
  EXPECT_EQ((std::vector<std::string>{"to=on", "odsr=on", "dtr=hs", "rts=tg", "idsr=on"}),
            platform::SerialUnappliedSettings(s));
  // octs=on and rts=hs both map to CRTSCTS, dtr=off is not reported either, and keys left out of
  // the string are no error.
  ASSERT_TRUE(platform::SerialParseSettings("BAUD=9600 octs=on rts=hs dtr=off", &s, &error));
  EXPECT_TRUE(platform::SerialUnappliedSettings(s).empty());
}

TEST(SerialTermios, BadSettingsAreRefusedWithTheReason) {
  // Covers malformed and negative numbers, values out of range, unknown words, an unknown key and
  // a key without a value. dtr=tg is refused although rts=tg is valid.
  const char* bad[] = {"BAUD=96x0", "DATA=9", "PARITY=X", "STOP=3", "xon=maybe", "dtr=tg", "rts=up", "FOO=1",
                       "BAUD", "BAUD=-1"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    SerialSettings s;
    SerialError error;
    EXPECT_FALSE(platform::SerialParseSettings(text, &s, &error));
    EXPECT_NE(std::string::npos, error.text.find(text));
  }
  SerialSettings s;
  // Set directly, past the parser, so SerialComputeTermios must refuse it itself. In termios a
  // zero speed (B0) means hang up, not a rate.
  s.baud = 0;
  struct termios2 t = {};
  SerialError error;
  EXPECT_FALSE(platform::SerialComputeTermios(s, &t, &error));
  EXPECT_EQ(EINVAL, error.code);
}

TEST(SerialPortPath, ComNamesMapToTheSerialDirectoryOrTtyS) {
  std::string saved;
  // Saved because SerialDir() sets the variable only once per process; a value lost here would not
  // be set again for later tests.
  const bool had = platform::GetEnv("TARVIK_SERIAL_DIR", &saved);
  platform::UnsetEnv("TARVIK_SERIAL_DIR");
  EXPECT_EQ("/dev/ttyS0", platform::SerialPortPath("COM1"));
  // The number is read whole and lowered by one: COM10 gives ttyS9.
  EXPECT_EQ("/dev/ttyS9", platform::SerialPortPath("COM10"));
  EXPECT_EQ("/dev/ttyS99", platform::SerialPortPath("COM100"));
  EXPECT_EQ("/dev/ttyS254", platform::SerialPortPath("COM255"));
  // The trailing slash must not be doubled in the resulting path.
  platform::SetEnv("TARVIK_SERIAL_DIR", "/run/tarvik/ports/");
  EXPECT_EQ("/run/tarvik/ports/COM3", platform::SerialPortPath("COM3"));
  // The whole name: COM100 is not COM10.
  EXPECT_EQ("/run/tarvik/ports/COM100", platform::SerialPortPath("COM100"));
  // The checks above are EXPECT, not ASSERT, so a failed one still reaches this restore.
  if (had) platform::SetEnv("TARVIK_SERIAL_DIR", saved.c_str());
  else platform::UnsetEnv("TARVIK_SERIAL_DIR");
}

TEST(SerialPort, APtyKeepsSpeedStopBitsAndFlowButForcesEightBitsNoParity) {
  tvktest::PtyPair pty("COM201");
  ASSERT_TRUE(pty.ok());
  platform::SerialPort* port = nullptr;
  SerialError error;
  ASSERT_TRUE(platform::SerialOpen(pty.link(), &port, &error)) << error.text;
  SerialSettings s;
  ASSERT_TRUE(platform::SerialParseSettings(
      "BAUD=28800 DATA=7 PARITY=E STOP=2 to=off xon=on odsr=off octs=on dtr=on rts=on idsr=off", &s, &error));
  // Must succeed although the pty will not keep the seven data bits and even parity asked for.
  ASSERT_TRUE(platform::SerialConfigure(port, s, &error)) << error.text;
  struct termios2 back;
  ASSERT_EQ(0, ioctl(pty.master(), TCGETS2, &back));  // the master reads the slave's settings
  EXPECT_EQ(28800u, back.c_ospeed);
  EXPECT_TRUE(back.c_cflag & CSTOPB);
  EXPECT_TRUE(back.c_cflag & CRTSCTS);
  EXPECT_EQ(unsigned(IXON | IXOFF), back.c_iflag & (IXON | IXOFF));
  EXPECT_EQ(unsigned(CS8), back.c_cflag & CSIZE);
  EXPECT_EQ(0u, back.c_cflag & PARENB);
  EXPECT_EQ(0u, back.c_lflag & (ICANON | ECHO | ISIG));
  // Turns off only CTS flow control; the speed read back afterwards must still be 28800.
  ASSERT_TRUE(platform::SerialSetCtsFlow(port, false, &error));
  ASSERT_EQ(0, ioctl(pty.master(), TCGETS2, &back));
  EXPECT_FALSE(back.c_cflag & CRTSCTS);
  EXPECT_EQ(28800u, back.c_ospeed);

  // No modem lines on a pty: DSR and CTS read as on.
  platform::SerialModemLines lines;
  // The call succeeds without modem lines; only `present` tells the caller that the two values are
  // assumed.
  ASSERT_TRUE(platform::SerialGetModemLines(port, &lines, &error));
  EXPECT_FALSE(lines.present);
  EXPECT_TRUE(lines.dsr);
  EXPECT_TRUE(lines.cts);

  // A speed beyond any line's.
  s.baud = 5000000;
  // Only the speed differs from the settings accepted above, so it alone causes the refusal.
  EXPECT_FALSE(platform::SerialConfigure(port, s, &error));
  EXPECT_EQ(EINVAL, error.code);
  EXPECT_TRUE(platform::SerialClose(port, &error));
}

TEST(SerialPort, RawModeCarriesEveryByteValueBothWays) {
  tvktest::PtyPair pty("COM202");
  ASSERT_TRUE(pty.ok());
  platform::SerialPort* port = nullptr;
  SerialError error;
  ASSERT_TRUE(platform::SerialOpen(pty.link(), &port, &error)) << error.text;
  SerialSettings s;
  // Must come before the first byte: the line discipline applies its settings as input arrives,
  // and cooked mode would act on values such as 3, 13 or 17.
  ASSERT_TRUE(platform::SerialConfigure(port, s, &error));
  std::string all;
  for (int i = 0; i < 256; ++i) all += char(i);
  ASSERT_TRUE(pty.writeAll(all));
  std::string got;
  char buf[512];
  // A read may bring only part of the data, and 0 means nothing yet. With 2 ms after each empty
  // read, 500 tries bound the wait to about a second.
  for (int tries = 0; got.size() < all.size() && tries < 500; ++tries) {
    long n = platform::SerialRead(port, buf, sizeof buf, &error);
    ASSERT_GE(n, 0);
    got.append(buf, size_t(n));
    if (n == 0) platform::SleepMs(2);
  }
  EXPECT_EQ(all, got);
  ASSERT_EQ(long(all.size()), platform::SerialWrite(port, all.data(), all.size(), &error));
  // Stops after 5 s without data, so lost bytes show as a mismatch instead of a hang.
  EXPECT_EQ(all, pty.readSome(all.size()));
  EXPECT_TRUE(platform::SerialPurgeOutput(port, &error));
  platform::SerialClose(port, &error);
}

TEST(SerialPort, UnplugIsAHangUpThenAnIoError) {
  tvktest::PtyPair pty("COM203");
  ASSERT_TRUE(pty.ok());
  platform::SerialPort* port = nullptr;
  SerialError error;
  ASSERT_TRUE(platform::SerialOpen(pty.link(), &port, &error));
  platform::SerialEvent* event = nullptr;
  ASSERT_TRUE(platform::SerialEventCreate(&event, &error));
  platform::SerialWaitItem item;
  item.port = port;
  item.wantRead = true;
  // The return value tells of the event, not the port: 0 here is a plain timeout, and 0 after the
  // unplug comes with item.hangup set.
  EXPECT_EQ(0, platform::SerialWait(event, &item, 1, 10, &error));
  EXPECT_FALSE(item.readable || item.hangup);
  pty.unplug();
  EXPECT_EQ(0, platform::SerialWait(event, &item, 1, 5000, &error));
  EXPECT_TRUE(item.hangup);
  char c;
  // A hang-up must be an error, since a result of 0 already means that no bytes are waiting.
  EXPECT_EQ(-1, platform::SerialRead(port, &c, 1, &error));
  EXPECT_EQ(EIO, error.code);
  EXPECT_EQ(-1, platform::SerialWrite(port, "x", 1, &error));
  EXPECT_EQ(EIO, error.code);
  // The event: several signals are one wake-up, and the wait resets it.
  EXPECT_TRUE(platform::SerialEventSignal(event, &error));
  EXPECT_TRUE(platform::SerialEventSignal(event, &error));
  // Without items the wait is on the event alone. The next call, with timeout 0, finds the signal
  // already used up.
  EXPECT_EQ(1, platform::SerialWait(event, nullptr, 0, 5000, &error));
  EXPECT_EQ(0, platform::SerialWait(event, nullptr, 0, 0, &error));
  platform::SerialEventDestroy(event, &error);
  platform::SerialClose(port, &error);
}

TEST(SerialPort, AMissingPortFailsWithTheSystemsText) {
  platform::SerialPort* port = nullptr;
  SerialError error;
  // SerialDir() exists, so ENOENT is about the missing link itself.
  EXPECT_FALSE(platform::SerialOpen(tvktest::SerialDir() + "/COM250", &port, &error));
  EXPECT_EQ(nullptr, port);
  EXPECT_EQ(ENOENT, error.code);
  // Compared whole: the text carries no path or other prefix.
  EXPECT_EQ("No such file or directory", error.text);
}

}  // namespace
