/*
 * Pins the exact text in which a serial protocol's settings are reported, together with the state
 * behind that text. Whole-object checks capture the log while the settings are printed and compare
 * the info lines in order, starting from one shared table of default lines. Smaller checks stream
 * a single building block into a string, so its form can be tested without the log. The remaining
 * checks cover what text cannot show alone: checksum names converted both ways, empty lists being
 * assigned, and copies staying independent of their source. A protocol object is built inside the
 * test or table row that uses it, so no setting carries over.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "TVK/DeviceProtocol.h"

using TVK::SerialProtocol;
using tvktest::LogCapture;

namespace {

// Goes through the type's stream operator. T is deduced from the static type of the argument, so a
// caller can choose a base class form by casting first.
template <typename T>
std::string printed(const T& value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

// The position of a line matters: the filled test replaces entries by index, with the title at 0,
// STX at 1 and the power-off line at 37. A line inserted here shifts the indexes after it, and
// those must be changed too.
const std::vector<std::string> kFreshLines = {
    "Serial Protocol:",
    "\t- STX=N/A",
    "\t- ETX=N/A",
    "\t- InSTX=N/A",
    "\t- InETX=N/A",
    "\t- ETB=N/A",
    "\t- SOM=N/A",
    "\t- EOM=N/A",
    "\t- CAN=N/A",
    "\t- ENQ=N/A",
    "\t- SOD=N/A",
    "\t- EOD=N/A",
    "\t- DLE=N/A",
    "\t- ACK=N/A & NAK=N/A",
    "\t- SEQ=N/A",
    "\t- Added-Data-Prefix=N/A",
    "\t- Added-Data-Suffix=N/A",
    "\t- DigitalFilter=N/A",
    "\t- Device is sharing serial port = No",
    "\t- Device sharing is waiting for reply = No",
    "\t- ObjectID Oriented Write Header= ",
    "\t- ObjectID Oriented Write Suffix= ",
    "\t- ObjectID Oriented Write Separator= ",
    "\t- Memory zone oriented write= No",
    "\t- ObjectID oriented write= No",
    "\t- Single generic write supported= No",
    "\t- EMBH=Disabled synchronization = Disabled",
    "\t- Outgoing-Block-Header=N/A",
    "\t- Incoming-Block-Header=N/A",
    "\t- Outgoing-End-Block-Trailer=N/A",
    "\t- Outgoing-Middle-Block-Trailer=N/A",
    "\t- Incoming-Block-Trailer=N/A",
    "\t- Middle-Flag=N/A",
    "\t- Max block size = 0",
    "\t- Status change threshold = 0",
    "\t- Received timeout = 0ms",
    "\t- Checksum=N/A",
    "\t- Delays the print cancellation on power off = No",
};

TEST(SerialProtocol, FreshProtocolPrintsEveryLineWithDefaults) {
  LogCapture log;
  SerialProtocol p;
  p.printSettings();
  EXPECT_EQ(log.texts(TVK::kLogInfo), kFreshLines);
  EXPECT_TRUE(log.texts(TVK::kLogWarning).empty());

  // These defaults do not appear in the lines above, because an unset filter, sequence number or
  // checksum prints only N/A. They show up once the block is filled, for instance as Stability =
  // 1.
  EXPECT_EQ(p.getDigitalFilter().getStability(), 1u);
  EXPECT_TRUE(p.getSeqNumber().getSynchReceive());
  EXPECT_EQ(p.getChecksum().getType(), SerialProtocol::Checksum::kChecksumInvalid);
}

// Sets a spread of fields and leaves the others alone, so a setter that touched a neighbouring
// field would show up as a changed default line.
TEST(SerialProtocol, FilledProtocolPrintsEveryLine) {
  LogCapture log;
  SerialProtocol p;
  p.getSTX().setValue({0x02});
  p.getETX().setValue({0x03, 0x0D});
  p.getDLE().setValue(0x10);
  p.getDLE().setEscapeList({0x02, 0x03, 0x10});
  p.getAckNak().getACK().setValue(0x06);
  p.getAckNak().setTimeout(500);
  p.getAckNak().setMaxRetries(3);
  p.getAckNak().setAckWaitBeforeNextSend(20);
  p.getSeqNumber().setValue(0x30);
  p.getSeqNumber().setModulo(10);
  p.getDigitalFilter().setActivation(true);
  p.getDigitalFilter().setDetectChange(true);
  p.getDigitalFilter().setDataLength(12);
  p.getDigitalFilter().setPrefix({0x1B});
  p.setIsSharingSerialPort(true);
  p.setObjectIDOrientedWriteHeader("HDR");
  p.getEMBH().setEnabled(true);
  p.getMiddleFlag().setValue(0x4D);
  p.setMaxBlockSize(256);
  p.setReceivedTimeout(1500);
  // The five flags follow the order of the printed text: LRC skips STX, LRC skips DLE, DRC skips
  // STX, DRC skips DLE, CRC16 skips DLE. Only the last is true here, so only the last prints Yes.
  p.getChecksum().init(SerialProtocol::Checksum::kChecksumXMODEM_CRC16, false, false, false, false, true);
  p.setDelayCancelPrintOnPowerOff(true);
  // Drops what was logged up to here, so the comparison sees the lines of printSettings alone.
  log.clear();
  p.printSettings();

  std::vector<std::string> expected = kFreshLines;
  expected[1] = "\t- STX=02";
  expected[2] = "\t- ETX=03,0D";
  expected[12] = "\t- DLE=10 & Escape-list=02,03,10";
  // ACK alone is enough to bring out the time-out, retry and wait values; NAK still prints as N/A.
  expected[13] = "\t- ACK=06 & NAK=N/A & timeout=500 & max-retries=3 & wait before ack =20ms";
  // The value is printed in hexadecimal and the modulo in decimal: 0x30 gives 30, while 10 stays
  // 10. The Yes comes from the default, as synch receive is not set in this test.
  expected[14] = "\t- SEQ=30 % 10 & synch receive= Yes";
  // Activation brings out the details although the filter has no byte of its own, hence N/A
  // followed by values. Stability is the default 1, and an empty suffix leaves nothing after the
  // equals sign.
  expected[17] =
      "\t- DigitalFilter=N/A & Detect only changes = Yes & Data length = 12 & Stability = 1 & Prefix = 1B"
      " & Suffix = ";
  expected[18] = "\t- Device is sharing serial port = Yes";
  expected[20] = "\t- ObjectID Oriented Write Header= HDR";
  expected[26] = "\t- EMBH=Enabled synchronization = Disabled";
  expected[32] = "\t- Middle-Flag=4D";
  expected[33] = "\t- Max block size = 256";
  expected[35] = "\t- Received timeout = 1500ms";
  expected[36] =
      "\t- Checksum=XMODEM-CRC16 (LRC skips STX?=No/LRC skips DLE?=No/DRC skips STX?=No/DRC skips DLE?=No"
      "/CRC16 skips DLE?=Yes)";
  expected[37] = "\t- Delays the print cancellation on power off = Yes";
  EXPECT_EQ(log.texts(TVK::kLogInfo), expected);
}

// One row of the table: act changes the protocol it is given and returns the text to compare, and
// what identifies the row when the comparison fails.
struct FormCase {
  const char* what;
  std::function<std::string(SerialProtocol&)> act;
  const char* expected;
};

// Covers the forms the full listing does not reach, mainly which field has to be set before the
// optional details of a block are printed.
TEST(SerialProtocol, PrintedFormsOfBuildingBlocks) {
  const std::vector<FormCase> cases = {
      {"ETB set", [](SerialProtocol& p) { p.getETB().setValue(0x17); return printed(p.getETB()); }, "ETB=17"},
      {"ETB zero value still enabled",
       [](SerialProtocol& p) { p.getETB().setValue(0x00); return printed(p.getETB()); }, "ETB=00"},
      {"STX two bytes",
       [](SerialProtocol& p) { p.getSTX().setValue({0x1B, 0x40}); return printed(p.getSTX()); }, "STX=1B,40"},
      {"checksum LRC+DRC",
       [](SerialProtocol& p) {
         // The cast takes the number straight from the enumeration; 3 is LRC+DRC, as the table in
         // ChecksumTypeTexts also expects.
         p.getChecksum().init(static_cast<SerialProtocol::ChecksumType_t>(3), true, false, false, false, false);
         return printed(p.getChecksum());
       },
       "Checksum=LRC+DRC (LRC skips STX?=Yes/LRC skips DLE?=No/DRC skips STX?=No/DRC skips DLE?=No"
       "/CRC16 skips DLE?=No)"},
      {"checksum with the type of an unknown text",
       [](SerialProtocol& p) {
         // An unknown text converts to -1. init keeps that value, so it is printed as BAD VALUE -1
         // and not as N/A, and the skip flags are still listed.
         p.getChecksum().init(SerialProtocol::Checksum::StringToChecksumType("CRC"), false, true, false, true,
                              false);
         return printed(p.getChecksum());
       },
       "Checksum=BAD VALUE -1 (LRC skips STX?=No/LRC skips DLE?=Yes/DRC skips STX?=No/DRC skips DLE?=Yes"
       "/CRC16 skips DLE?=No)"},
      {"sequence number",
       [](SerialProtocol& p) {
         p.getSeqNumber().setValue(0x31);
         p.getSeqNumber().setModulo(10);
         p.getSeqNumber().setSynchReceive(true);
         return printed(p.getSeqNumber());
       },
       "SEQ=31 % 10 & synch receive= Yes"},
      {"sequence modulo without value stays N/A",
       [](SerialProtocol& p) { p.getSeqNumber().setModulo(10); return printed(p.getSeqNumber()); }, "SEQ=N/A"},
      {"digital filter switched on keeps its own byte N/A",
       [](SerialProtocol& p) {
         p.getDigitalFilter().setActivation(true);
         p.getDigitalFilter().setStability(3);
         p.getDigitalFilter().setPrefix({0x02});
         p.getDigitalFilter().setSuffix({0x0D, 0x0A});
         return printed(p.getDigitalFilter());
       },
       "DigitalFilter=N/A & Detect only changes = No & Data length = 0 & Stability = 3 & Prefix = 02"
       " & Suffix = 0D,0A"},
      {"NAK alone brings the retry settings",
       [](SerialProtocol& p) {
         // Mirror of the ACK case in the filled test: either of the two bytes brings out the retry
         // settings, with those not set shown as 0.
         p.getAckNak().getNAK().setValue(0x15);
         p.getAckNak().setMaxRetries(2);
         return printed(p.getAckNak());
       },
       "ACK=N/A & NAK=15 & timeout=0 & max-retries=2 & wait before ack =0ms"},
      {"escape list without DLE byte is not printed",
       [](SerialProtocol& p) { p.getDLE().setEscapeList({0x10}); return printed(p.getDLE()); }, "DLE=N/A"},
      {"EMBH synchronisation alone",
       [](SerialProtocol& p) { p.getEMBH().setSynchMode(true); return printed(p.getEMBH()); },
       "EMBH=Disabled synchronization = Enabled"},
      {"plain control flag form",
       [](SerialProtocol& p) {
         p.getEMBH().setEnabled(true);
         // The cast makes printed deduce the base type, which selects the plain flag output.
         // Without it the text would go on with the synchronization part.
         return printed(static_cast<const SerialProtocol::ControlFlag&>(p.getEMBH()));
       },
       "EMBH=Enabled"},
  };
  for (const FormCase& c : cases) {
    // A new protocol for each row, so the order of the rows does not matter.
    SerialProtocol p;
    EXPECT_EQ(c.act(p), c.expected) << c.what;
  }
}

TEST(SerialProtocol, ChecksumTypeTexts) {
  // Matching is exact: lower case, a trailing space, a mere beginning of a longer name and the
  // empty text all give -1.
  const std::vector<std::pair<const char*, int>> rows = {
      {"LRC", 0},       {"DRC", 1},       {"CRC16", 2}, {"LRC+DRC", 3}, {"LRC+CRC16", 4}, {"DRC+CRC16", 5},
      {"XMODEM-CRC16", 6}, {"CRC", -1},  {"lrc", -1},  {"", -1},      {"LRC ", -1},
  };
  for (const auto& row : rows) {
    SerialProtocol::ChecksumType_t t = SerialProtocol::Checksum::StringToChecksumType(row.first);
    EXPECT_EQ(static_cast<int>(t), row.second) << row.first;
    // Only known types are converted back; -1 stands for several texts and cannot return to the
    // one it came from.
    if (row.second >= 0) {
      EXPECT_EQ(SerialProtocol::Checksum::ChecksumTypeToString(t), row.first);
    }
  }
  // 7 is the first number after the last known type, 6, and is reported with its value.
  EXPECT_EQ(SerialProtocol::Checksum::ChecksumTypeToString(static_cast<SerialProtocol::ChecksumType_t>(7)),
            "BAD VALUE 7");
}

// Assigning an empty list is tolerated but logged, and it does not switch the field on or off.
TEST(SerialProtocol, EmptyListWarnsAndKeepsEnabledState) {
  LogCapture log;
  SerialProtocol p;
  p.getSTX().setValue({});
  EXPECT_FALSE(p.getSTX().isEnabled());
  // The warning quotes the field as it was before the assignment: N/A here, and ETX=03 below,
  // although the bytes are gone by the time the log is read.
  EXPECT_EQ(log.texts(TVK::kLogWarning), std::vector<std::string>{"Assigned empty list to STX=N/A"});

  // An enabled list emptied later stays enabled, with no bytes.
  log.clear();
  p.getETX().setValue({0x03});
  p.getETX().setValue({});
  EXPECT_TRUE(p.getETX().isEnabled());
  EXPECT_TRUE(p.getETX().getValue().empty());
  EXPECT_EQ(log.texts(TVK::kLogWarning), std::vector<std::string>{"Assigned empty list to ETX=03"});
}

TEST(SerialProtocol, CopyCopiesEveryFieldListsIncluded) {
  SerialProtocol p;
  p.getSTX().setValue({0x02, 0x05});
  p.getDLE().setValue(0x10);
  p.getDLE().setEscapeList({0x10, 0x02});
  p.getDigitalFilter().setSuffix({0x0D});
  p.getEMBH().setSynchMode(true);
  p.setObjectIDOrientedWriteSeparator(";");

  // The source is changed only after the copy is made. If the two shared their lists, the 0x7F and
  // the emptied escape list would appear in q.
  SerialProtocol q(p);
  p.getSTX().setValue({0x7F});
  p.getDLE().setEscapeList({});
  EXPECT_EQ(q.getSTX().getValue(), (SerialProtocol::ByteList{0x02, 0x05}));
  EXPECT_EQ(q.getDLE().getEscapeList(), (SerialProtocol::ByteList{0x10, 0x02}));
  EXPECT_EQ(q.getDigitalFilter().getSuffix(), SerialProtocol::ByteList{0x0D});
  EXPECT_TRUE(q.getEMBH().getSynchMode());
  EXPECT_EQ(q.getObjectIDOrientedWriteSeparator(), ";");
  // The printed name is part of the copied state too, not just the bytes.
  EXPECT_EQ(printed(q.getSTX()), "STX=02,05");
}

}  // namespace
