// Port records: name rules, the text and number conversions, spooler rights.
#include <gtest/gtest.h>

#include "TVK/PhysicalPort.h"

using TVK::PhysicalPort;
using TVK::SerialPort;
using TVK::SpoolerPort;
using Flow = TVK::SerialPort::Win32FlowControl;

// A name is valid with the exact capital prefix followed by a number from 1 to 255. The prefix
// alone, a sign or a letter in place of the number is refused.
TEST(PortNames, SerialParallelAndSpooler) {
  struct Row {
    const char* name;
    bool serial;
    bool parallel;
  };
  const Row rows[] = {{"COM1", true, false},   {"COM255", true, false}, {"COM0", false, false},
                      {"COM256", false, false}, {"COM", false, false},   {"com1", false, false},
                      {"COM-1", false, false}, {"COMx", false, false},  {"LPT1", false, true},
                      {"LPT255", false, true}, {"LPT0", false, false},  {"LPT256", false, false},
                      {"lpt1", false, false},  {"", false, false}};
  // Each name goes through both checks, so a COM name must also fail as a parallel port and an LPT
  // name as a serial one.
  for (const Row& row : rows) {
    EXPECT_EQ(PhysicalPort::ValidSerialPortName(row.name), row.serial) << row.name;
    EXPECT_EQ(PhysicalPort::ValidParallelPortName(row.name), row.parallel) << row.name;
  }
  EXPECT_EQ(PhysicalPort::kTVK_SerialPortPrefix.str(), "COM");
  EXPECT_EQ(PhysicalPort::kTVK_ParallelPortPrefix.str(), "LPT");

  // Spooler names are free text: only the empty one is refused, and even a single blank passes.
  EXPECT_FALSE(PhysicalPort::ValidSpoolerPortName(""));
  for (const char* name : {"tarvik-prt1", "Front desk printer", " ", "x"})
    EXPECT_TRUE(PhysicalPort::ValidSpoolerPortName(name)) << "'" << name << "'";
}

TEST(SerialPortConversions, TextAndNumbers) {
  // The data bits constants equal the number of bits, so 7 converts to 7. Numbers outside 5 to 8
  // give -1, which is why the result is compared as an int.
  for (int bits = 5; bits <= 8; ++bits)
    EXPECT_EQ(SerialPort::IntToDataBits(static_cast<unsigned char>(bits)), bits);
  for (int bad : {0, 4, 9, 255}) EXPECT_EQ(SerialPort::IntToDataBits(static_cast<unsigned char>(bad)), -1) << bad;

  struct ParityRow {
    const char* text;
    int value;
    const char* printed;
  };
  // Parity is one capital letter, numbered 0 to 4 in this order. The printed form is for reading
  // only: it cannot be fed back, since even "None" is refused as input.
  const ParityRow parities[] = {{"N", 0, "[N]one"}, {"O", 1, "[O]dd"}, {"E", 2, "[E]ven"},
                                {"M", 3, "[M]ark"}, {"S", 4, "[S]pace"}};
  for (const ParityRow& row : parities) {
    EXPECT_EQ(SerialPort::StringToParity(row.text), row.value);
    EXPECT_EQ(SerialPort::ParityToString(static_cast<SerialPort::Parity_t>(row.value)).str(), row.printed);
  }
  for (const char* bad : {"n", "None", "", "X"}) EXPECT_EQ(SerialPort::StringToParity(bad), -1) << bad;
  // The casts produce values that no text converts to, in order to reach the fallback, which
  // prints the number instead of failing.
  EXPECT_EQ(SerialPort::ParityToString(static_cast<SerialPort::Parity_t>(7)).str(), "BAD VALUE 7");
  EXPECT_EQ(SerialPort::ParityToString(SerialPort::BAD_PARITY).str(), "BAD VALUE -1");

  // The results are codes and not counts of bits: one stop bit is 0, one and a half is 1, two is
  // 2. Only these exact spellings count, so "1.0" is refused although it equals 1.
  EXPECT_EQ(SerialPort::StringToStopBits("1"), 0);
  EXPECT_EQ(SerialPort::StringToStopBits("1.5"), 1);
  EXPECT_EQ(SerialPort::StringToStopBits("2"), 2);
  for (const char* bad : {"1,5", "3", "", "1.0"}) EXPECT_EQ(SerialPort::StringToStopBits(bad), -1) << bad;
  EXPECT_EQ(SerialPort::StopBitsToString(SerialPort::STOP_BITS_1).str(), "[1] bits");
  EXPECT_EQ(SerialPort::StopBitsToString(SerialPort::STOP_BITS_1_5).str(), "[1.5] bits");
  EXPECT_EQ(SerialPort::StopBitsToString(SerialPort::STOP_BITS_2).str(), "[2] bits");
  EXPECT_EQ(SerialPort::StopBitsToString(static_cast<SerialPort::StopBits_t>(5)).str(), "BAD VALUE 5");
}

// DTR and RTS share the words on, off and hs with the same codes, but tg exists for RTS alone, so
// the same text gives 3 there and -1 for DTR.
TEST(SerialPortConversions, FlowControl) {
  struct Row {
    const char* text;
    int dtr;
    int rts;
  };
  const Row rows[] = {{"on", 0, 0}, {"off", 1, 1}, {"hs", 2, 2}, {"tg", -1, 3}, {"ON", -1, -1}, {"", -1, -1}};
  for (const Row& row : rows) {
    EXPECT_EQ(Flow::StringToWin32Dtr(row.text), row.dtr) << row.text;
    EXPECT_EQ(Flow::StringToWin32Rts(row.text), row.rts) << row.text;
  }
  EXPECT_EQ(Flow::Win32DtrToString(Flow::DTR_HS).str(), "hs");
  EXPECT_EQ(Flow::Win32RtsToString(Flow::RTS_TG).str(), "tg");
  EXPECT_EQ(Flow::Win32DtrToString(Flow::BAD_DTR).str(), "BAD VALUE -1");
  // 4 is one above the code of tg, the highest RTS value in the table.
  EXPECT_EQ(Flow::Win32RtsToString(static_cast<Flow::Rts_t>(4)).str(), "BAD VALUE 4");
}

// Membership is exact, so 9601 fails although it is close to a listed speed. 115200 is outside the
// set too, which is what causes the parser's warning for that speed.
TEST(SerialPortConversions, StandardBaudrates) {
  for (unsigned long speed : {300ul, 600ul, 1200ul, 1800ul, 2400ul, 3600ul, 4800ul, 7200ul, 9600ul, 14400ul,
                              19200ul, 28800ul, 38400ul, 57600ul})
    EXPECT_TRUE(SerialPort::IsStandardBaudrate(speed)) << speed;
  for (unsigned long speed : {0ul, 110ul, 115200ul, 230400ul, 9601ul})
    EXPECT_FALSE(SerialPort::IsStandardBaudrate(speed)) << speed;
}

// The constructor takes six neighbouring bools, and the compiler would accept them in any order.
// Each pattern sets a single flag, so two swapped arguments make one getter true that should be
// false and another false that should be true.
TEST(SerialPortRecord, ConstructorStoresTheFlagsInTheirOrder) {
  // reconnect, modeSupported, alwaysOnline, purgeActivated, ctsOffOnWrite, powerIsOnlineStatus
  const bool patterns[6][6] = {{1, 0, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0}, {0, 0, 1, 0, 0, 0},
                               {0, 0, 0, 1, 0, 0}, {0, 0, 0, 0, 1, 0}, {0, 0, 0, 0, 0, 1}};
  for (const auto& f : patterns) {
    SerialPort p("COM1", 9600, SerialPort::DATA_BITS_8, SerialPort::PARITY_N, SerialPort::STOP_BITS_1,
                 Flow(), f[0], f[1], f[2], f[3], f[4], f[5]);
    EXPECT_EQ(p.isReconnectEnabled(), f[0]);
    EXPECT_EQ(p.isModeSupported(), f[1]);
    EXPECT_EQ(p.isAlwaysOnline(), f[2]);
    EXPECT_EQ(p.isPurgeActivated(), f[3]);
    EXPECT_EQ(p.isCTSOffOnWrite(), f[4]);
    EXPECT_EQ(p.isPowerOnlineStatus(), f[5]);
  }
  SerialPort p("COM2", 4800, SerialPort::DATA_BITS_7, SerialPort::PARITY_O, SerialPort::STOP_BITS_2,
               Flow(true, true, false, true, false, Flow::DTR_OFF, Flow::RTS_HS), false, false, false, false,
               false, false);
  // The copy must carry the name and type of the base record as well as the nested flow control,
  // and not only the plain serial fields.
  SerialPort copy(p);
  EXPECT_EQ(copy.getName().str(), "COM2");
  EXPECT_EQ(copy.getType(), PhysicalPort::SERIAL_PORT);
  EXPECT_EQ(copy.getBaudrate(), 4800u);
  EXPECT_EQ(copy.getParity(), SerialPort::PARITY_O);
  EXPECT_TRUE(copy.getFlowControl().getXon());
  EXPECT_TRUE(copy.getFlowControl().getIdsr());
  EXPECT_EQ(copy.getFlowControl().getDtr(), Flow::DTR_OFF);
  EXPECT_EQ(copy.getFlowControl().getRts(), Flow::RTS_HS);
}

TEST(SpoolerPortRecord, RightsAndFields) {
  struct Row {
    const char* text;
    int rights;
  };
  // Unknown text, a different case and the empty string all give 0, and the port is constructed
  // nevertheless. Whoever needs valid rights has to check for 0.
  const Row rows[] = {{"Admin", 1}, {"Use", 2}, {"All", 3}, {"Guest", 0}, {"admin", 0}, {"", 0}};
  for (const Row& row : rows) {
    SpoolerPort p("q", false, 0, false, "", 0, false, row.text);
    EXPECT_EQ(p.getOpenRights(), row.rights) << row.text;
  }
  // Arguments in order: name, form feed, open retries, print from client, font name, font size,
  // open for each print, rights.
  SpoolerPort p("tarvik-prt1", true, 5, true, "Courier", 12, true, "All");
  EXPECT_EQ(p.getType(), PhysicalPort::SPOOLER_PORT);
  EXPECT_TRUE(p.isAppendFormFeed());
  EXPECT_EQ(p.getNumberOfOpenRetries(), 5u);
  EXPECT_TRUE(p.isPrintFromClient());
  EXPECT_EQ(p.getFontName().str(), "Courier");
  EXPECT_EQ(p.getFontSize(), 12u);
  EXPECT_TRUE(p.isOpenForEachPrint());
  EXPECT_EQ(SpoolerPort::FORM_FEED_BYTE_VALUE, 0x0C);
  TVK::ParallelPort lpt("LPT2");
  EXPECT_EQ(lpt.getType(), PhysicalPort::PARALLEL_PORT);
}
