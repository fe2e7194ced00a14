/*
 * Drives the RFID port and the document reader port directly through setters, with no XML, and
 * reads the results back through getters, stream output and the log. LogCapture collects what the
 * ports write, so where it is opened or cleared decides which messages a check sees. Printed
 * settings are compared line by line, which makes label text, spacing and order part of what is
 * tested. FullPort supplies one configured reader that the merge and print tests share; the flags
 * that select a reader's function are kept apart from the settings of that function.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "TVK/AT9000Port.h"
#include "TVK/TracientPort.h"

using TVK::AT9000Port;
using TVK::PhysicalPort;
using TVK::TracientPort;
using tvktest::LogCapture;
typedef std::vector<unsigned char> Bytes;
typedef std::vector<std::string> Lines;

namespace {

// Goes through the type's own stream operator, so a check on the returned text tests that
// operator.
template <typename T>
std::string printed(const T& value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

TEST(TracientPort, AirInterfaceNamesBothWays) {
  // The position in this list is the numeric value, for example ISO15693 at 3, EPC at 7 and NFC at
  // 9. Inserting a name in the middle would shift all later values.
  const std::vector<const char*> names = {"NONE",     "ISO14443-A", "ISO14443-B", "ISO15693",    "ISO18000",
                                          "ISO18092", "ISO21481",   "EPC",        "Proprietary", "NFC"};
  LogCapture log;
  for (size_t v = 0; v < names.size(); ++v) {
    EXPECT_EQ(TracientPort::getAirInterfaceType(names[v]), v) << names[v];
    EXPECT_EQ(TracientPort::getAirInterfaceString(static_cast<unsigned char>(v)), names[v]);
  }
  // Checked before the failing lookups below, because the capture keeps adding messages and would
  // no longer be empty afterwards.
  EXPECT_TRUE(log.texts(TVK::kLogWarning).empty());

  EXPECT_EQ(TracientPort::getAirInterfaceType("iso15693"), 0);
  EXPECT_EQ(TracientPort::getAirInterfaceType(""), 0);
  // 10 is the first value past the ten names. This direction answers "Unknown", whereas an unknown
  // name in the other direction becomes 0, which is NONE.
  EXPECT_EQ(TracientPort::getAirInterfaceString(10), "Unknown");
  // The value must be written as a number: streamed as an unsigned char, 10 would come out as a
  // line feed. The warnings are compared in call order, and the one for the empty name has two
  // spaces.
  EXPECT_EQ(log.texts(TVK::kLogWarning),
            (Lines{"Air interface type iso15693 is unknown, using NONE as default",
                   "Air interface type  is unknown, using NONE as default", "Air interface type 10 is unknown"}));
}

TEST(TracientPort, PrintsEverySettingAndNeverTheKey) {
  TracientPort port("TRF-READER-1", true);
  EXPECT_EQ(port.getType(), PhysicalPort::TRACIENT_PORT);
  port.setAirInterface(TracientPort::AIR_INTERFACE_ISO15693);
  port.setAirInterfaceSubType(2);
  port.setReadBlockAddress(4);
  // 200 is above the signed byte range and still has to print as 200.
  port.setReadDataSize(200);
  port.setReadMemoryBank("USER");
  port.setReadTimeOut(1000);
  port.setReadRetries(3);
  port.setReadSplitInBlocks(true);
  port.setUpdateEPCTagID(true);
  port.setLowPowerLevel(10);
  port.setHighPowerLevel(30);
  port.setMemoryBlockSize(4);
  port.setUserMemoryStartBlock(0);
  port.setUserMemorySize(28);
  // The banks sit next to each other: the user bank covers blocks 0 to 27, so the OTP bank starts
  // at 28.
  port.setOtpMemoryStartBlock(28);
  port.setOtpMemorySize(2);
  port.setStandardUserAssociatedMemoryBank("USER");
  port.setStandardEPCAssociatedMemoryBank("EPC");
  port.setNumberOfWriteRetries(2);
  // None of the expected lines contains these bytes. As the whole output is compared, an extra
  // line showing the key would fail the test, even though the key type and its usage flags are
  // printed.
  port.setTransactionKey({0xA5, 0x5A, 0xC3, 0x3C});
  port.setTransactionKeyType("AES");
  port.setUseTransactionKeyForWrite(true);
  port.setAsynchTagReportMode("single");
  port.setAutoPowerOffDelay(300);
  port.setLongPressTime(1500);
  port.setReadMode("burst");
  port.setReadInterval(250);
  port.setBurstTimeout(2000);
  port.setAutoReadPauseDelay(50);

  // Opened after the setters so that the capture holds only what printSettings writes.
  LogCapture log;
  port.printSettings();
  // Settings not touched above appear as 0 or No, which also fixes their defaults. The double
  // spaces before some equals signs are part of the expected text, and the delays carry units:
  // seconds for power off, milliseconds for the rest.
  const Lines expected = {
      "TracientPort TRF-READER-1:",
      "\t Auto reconnect = Yes",
      "\t Air Interface = ISO15693",
      "\t Air Interface sub type = 2",
      "\t Read Block Address = 4",
      "\t Read Data Size = 200",
      "\t Read Memory Bank = USER",
      "\t Read timeout = 1000",
      "\t Read retries = 3",
      "\t Read max block size = 0",
      "\t Read split in blocks = Yes",
      "\t Read mute middle blocks = No",
      "\t Read no leds middle blocks  = No",
      "\t Update EPC tagID  = Yes",
      "\t Use of alternative tagID for EPC read check  = No",
      "\t Low Level Power = 10",
      "\t High Level Power = 30",
      "\t Tag Population = 0",
      "\t Memory Bank Block size = 4",
      "\t User Memory Bank",
      "\t\t - Start block = 0",
      "\t\t - Size = 28",
      "\t Manufacturer Memory Bank",
      "\t\t - Start block = 0",
      "\t\t - Size = 0",
      "\t Protection Memory Bank",
      "\t\t - Start block = 0",
      "\t\t - Size = 0",
      "\t OTP Memory Bank",
      "\t\t - Start block = 28",
      "\t\t - Size = 2",
      "\t ReadOnly Memory Bank",
      "\t\t - Start block = 0",
      "\t\t - Size = 0",
      "\t Standard Memory banks",
      "\t\t - User memory bank assigned with Tracient memory bank USER",
      "\t\t - EPC memory bank assigned with Tracient memory bank EPC",
      "\t Tracient device settings:",
      "\t\t - Number of write retries: 2",
      "\t\t - Write max block size = 0",
      "\t\t - Write split in blocks = No",
      "\t\t - Write mute middle blocks = No",
      "\t\t - Write no leds middle blocks  = No",
      "\t\t - Skip Read check  = No",
      "\t\t - Transaction Key Type: AES",
      "\t\t - Use Transaction Key (Read): No",
      "\t\t - Use Transaction Key (Write): Yes",
      "\t\t - Reverse tag data direction: No",
      "\t\t - Asynch report tag mode: single",
      "\t\t - Stay On When Unplugged: No",
      "\t\t - AutoPower Off: No",
      "\t\t - AutoPower Off Delay: 300sec",
      "\t\t - Disable Bluetooth: No",
      "\t\t - Mute: No",
      "\t\t - Display Leds: No",
      "\t\t - Long Press Time: 1500ms",
      "\t\t - Read Mode: burst",
      "\t\t - Read Interval: 250ms",
      "\t\t - Burst timeout: 2000ms",
      "\t\t - AutoRead Pause Delay: 50ms",
  };
  // Uses all the captured lines and not those of one level, so a line written at another level
  // would also break the comparison.
  EXPECT_EQ(log.all(), expected);
}

// Checks that each port holds its own key bytes and that setting or assigning a key leaves nothing
// of the previous one.
TEST(TracientPort, KeyTravelsWithCopiesAndIsReplacedWhole) {
  TracientPort port("R", false);
  EXPECT_TRUE(port.getTransactionKey().empty());
  port.setTransactionKey({1, 2, 3, 4, 5, 6, 7, 8});
  TracientPort copy(port);
  // Going from eight bytes to one shows that a shorter key does not keep the tail of the old one.
  // The copy made just before must still hold all eight, so the two ports cannot share storage.
  port.setTransactionKey({9});
  EXPECT_EQ(port.getTransactionKey(), Bytes{9});
  EXPECT_EQ(copy.getTransactionKey(), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  // Assignment over a port that already has a longer key must replace it as well, a different path
  // from the copy constructor used above.
  copy = port;
  EXPECT_EQ(copy.getTransactionKey(), Bytes{9});
  // An empty list is the way to clear the key and leaves it as it was on a new port.
  port.setTransactionKey({});
  EXPECT_TRUE(port.getTransactionKey().empty());
  EXPECT_FALSE(port.getReconnect());
}

TEST(AT9000Port, NewPortHasNoFunctionAndSaysSo) {
  AT9000Port port("AT9000", true);
  EXPECT_EQ(port.getType(), PhysicalPort::AT9000_PORT);
  EXPECT_FALSE(port.getIsMSR());
  EXPECT_FALSE(port.getIsOCR());
  EXPECT_FALSE(port.getIsLSR());
  // The numbers are fixed when the port is built and do not follow the order of this table: Code
  // 128 is 9 and Code 93 is 8. The pointers refer to objects inside port, so they are valid only
  // as long as it is.
  const std::vector<std::pair<const AT9000Port::AT9000PluginSettings*, uint32_t>> types = {
      {&port.getPDF417Settings(), 0},   {&port.getAztecSettings(), 1},  {&port.getQrSettings(), 2},
      {&port.getDataMatrixSettings(), 3}, {&port.getInd2o5Settings(), 4}, {&port.getInt2o5Settings(), 5},
      {&port.getIata2o5Settings(), 6},  {&port.getCode39Settings(), 7}, {&port.getCode128Settings(), 9},
      {&port.getCode93Settings(), 8},   {&port.getUpcEanSettings(), 10},
  };
  for (const auto& t : types) EXPECT_EQ(t.first->getPluginType(), t.second);

  LogCapture log;
  port.printSettings();
  // With none of the three function flags set, a closing line takes the place of a settings group.
  // Despite its wording it is logged at info level, which is why it is found here.
  EXPECT_EQ(log.texts(TVK::kLogInfo), (Lines{"AT9000Port AT9000:", "\t Auto reconnect = Yes",
                                             "\t Enable API logging = No", "\t Log level = 0",
                                             "\tWARNING: no device type for AT9000"}));
}

TEST(AT9000Port, PluginSettingsForm) {
  AT9000Port::AT9000PluginSettings s(7);
  EXPECT_FALSE(s.isPrefixEnabled());
  EXPECT_FALSE(s.isSuffixEnabled());
  // An unset name prints as nothing, which leaves the space before the bracket.
  EXPECT_EQ(printed(s), "Plugin [Deactivated]= Prefix[empty] - Suffix[empty]");
  s.setPlugInName("Code39");
  s.setIsEnabled(true);
  // Storing bytes is enough to make the suffix count as enabled. They print as two-digit
  // upper-case hexadecimal joined by commas, so 0x0D and 0x0A become 0D,0A.
  s.setSuffixValue({0x0D, 0x0A});
  EXPECT_FALSE(s.isPrefixEnabled());
  EXPECT_TRUE(s.isSuffixEnabled());
  EXPECT_EQ(printed(s), "Plugin Code39[Activated]= Prefix[empty] - Suffix[0D,0A]");
}

// A document reader port configured for all three functions.
AT9000Port FullPort() {
  // Fills the settings of all three groups but does not call setIsMSR, setIsOCR or setIsLSR; the
  // print test raises those flags itself to choose a group.
  AT9000Port p("AT9000", false);
  p.setActivateCodeLine(true);
  p.setUseCehckSumForCodeLine(true);
  p.setEnableSwipe(true);
  p.setSwipePrefixValue({0x02});
  p.setSwipeSuffixValue({0x03});
  p.setSwipeTrackSeparator1({0x1C});
  p.setSwipeHardwareDeviceType("MSR-USB");
  p.setSwipeConnectionBaudRate(9600);
  p.setSwipeConnectionParity("N");
  p.setSwipeProtocolName("std");
  p.setSwipeProtocolUseCC(true);
  p.setActivateBarcodes(true);
  // The getter returns a reference into the port, so these calls change p itself.
  p.getCode128Settings().setIsEnabled(true);
  p.getCode128Settings().setPlugInName("Code128");
  p.getCode128Settings().setPrefixValue({0x5D});
  // QR gets a name but is not enabled, which lets the merge test show that disabled plugins are
  // copied too.
  p.getQrSettings().setPlugInName("QR");
  return p;
}

// One row per reader function: merge calls the setter under test, flag reads the function flag it
// should raise, copied tells whether the settings arrived, and nullMessage is the log line
// expected for a null source.
struct MergeCase {
  const char* what;
  std::function<void(AT9000Port&, AT9000Port*)> merge;
  std::function<bool(const AT9000Port&)> flag;
  std::function<bool(const AT9000Port&)> copied;
  const char* nullMessage;
};

TEST(AT9000Port, MergeTakesOneFunctionFromTheOtherPort) {
  const std::vector<MergeCase> cases = {
      {"OCR", [](AT9000Port& p, AT9000Port* o) { p.setOCRProperties(o); },
       [](const AT9000Port& p) { return p.getIsOCR(); },
       [](const AT9000Port& p) { return p.getActivateCodeLine() && p.getUseCheckSumForCodeLine(); },
       "Cannot set OCR properties for AT9000 as parameter is NULL"},
      {"MSR", [](AT9000Port& p, AT9000Port* o) { p.setMSRProperties(o); },
       [](const AT9000Port& p) { return p.getIsMSR(); },
       [](const AT9000Port& p) {
         // Takes fields from each part of the swipe group (framing bytes, hardware, connection and
         // protocol), so a part left out of the merge is noticed.
         return p.getEnableSwipe() && p.getSwipePrefixValue() == Bytes{0x02} && p.getSwipeSuffixValue() == Bytes{0x03} &&
                p.getSwipeTrackSeparator1() == Bytes{0x1C} && p.getSwipeHardwareDeviceType() == "MSR-USB" &&
                p.getSwipeConnectionBaudRate() == 9600 && p.getSwipeConnectionParity() == "N" &&
                p.getSwipeProtocolName() == "std" && p.getSwipeProtocolUseBCC();
       },
       "Cannot set MSR properties for AT9000 as parameter is NULL"},
      {"LSR", [](AT9000Port& p, AT9000Port* o) { p.setLSRProperties(o); },
       [](const AT9000Port& p) { return p.getIsLSR(); },
       [](const AT9000Port& p) {
         const AT9000Port::AT9000PluginSettings& c = p.getCode128Settings();
         // The type numbers must still be 9 and 2 after the merge, so copying a plugin must not
         // mix up which symbology it stands for.
         return p.getActivateBarcodes() && c.isEnabled() && c.getPluginName() == "Code128" &&
                c.getPrefixValue() == Bytes{0x5D} && c.getPluginType() == 9 &&
                p.getQrSettings().getPluginName() == "QR" && p.getQrSettings().getPluginType() == 2;
       },
       "Cannot set LSR properties for AT9000 as parameter is NULL"},
  };
  for (const MergeCase& c : cases) {
    // Both ports are new for each case, so nothing merged by an earlier row can satisfy a later
    // one.
    AT9000Port source = FullPort();
    AT9000Port target("AT9000", false);
    c.merge(target, &source);
    // The merge raises the flag on the target itself; FullPort never set it on the source.
    EXPECT_TRUE(c.flag(target)) << c.what;
    EXPECT_TRUE(c.copied(target)) << c.what;
    // Only this function's settings move.
    EXPECT_EQ(target.getActivateCodeLine(), c.what == std::string("OCR")) << c.what;
    // FullPort has all three groups active, so a merge that copied too much would turn on more
    // than one of these. One side is made a std::string so that text and not pointers is compared.
    EXPECT_EQ(target.getEnableSwipe(), c.what == std::string("MSR")) << c.what;
    EXPECT_EQ(target.getActivateBarcodes(), c.what == std::string("LSR")) << c.what;

    LogCapture log;
    // The target already has the function from the first merge, so this shows that a null source
    // actively clears the flag and does not just leave the port alone.
    c.merge(target, nullptr);
    EXPECT_FALSE(c.flag(target)) << c.what;
    // The null case is reported at debug level and must produce exactly one message there.
    EXPECT_EQ(log.texts(TVK::kLogDebug), Lines{c.nullMessage});
  }
}

TEST(AT9000Port, PrintsOneFunctionGroupBarcodesFirst) {
  // All three flags are raised, yet only the barcode group is printed: barcodes come before swipe,
  // and swipe before the code line.
  AT9000Port lsr = FullPort();
  lsr.setIsLSR(true);
  lsr.setIsMSR(true);
  lsr.setIsOCR(true);
  LogCapture log;
  lsr.printSettings();
  // The first four plugin lines have no label of their own, so only position tells them apart,
  // with QR third. Code 128 is listed before Code 93, against their type numbers.
  EXPECT_EQ(log.texts(TVK::kLogInfo),
            (Lines{"AT9000Port AT9000:", "\t Auto reconnect = No", "\t Enable API logging = No", "\t Log level = 0",
                   "\t Barcodes activated = Yes", "\t List of plugins",
                   "\t Plugin [Deactivated]= Prefix[empty] - Suffix[empty]",
                   "\t Plugin [Deactivated]= Prefix[empty] - Suffix[empty]",
                   "\t Plugin QR[Deactivated]= Prefix[empty] - Suffix[empty]",
                   "\t Plugin [Deactivated]= Prefix[empty] - Suffix[empty]",
                   "\t Ind2of5 Plugin [Deactivated]= Prefix[empty] - Suffix[empty]",
                   "\t Int2of5 Plugin [Deactivated]= Prefix[empty] - Suffix[empty]",
                   "\t Iata2of5 Plugin [Deactivated]= Prefix[empty] - Suffix[empty]",
                   "\t Code39 Plugin [Deactivated]= Prefix[empty] - Suffix[empty]",
                   "\t Code128 Plugin Code128[Activated]= Prefix[5D] - Suffix[empty]",
                   "\t Code93 Plugin [Deactivated]= Prefix[empty] - Suffix[empty]",
                   "\t UpcEan Plugin [Deactivated]= Prefix[empty] - Suffix[empty]"}));

  // Here the barcode flag stays down, so swipe is chosen over the code line although both are
  // raised.
  AT9000Port msr = FullPort();
  msr.setIsMSR(true);
  msr.setIsOCR(true);
  // The capture is reused, so the lines of the previous port must be dropped before the next
  // print.
  log.clear();
  msr.printSettings();
  // Missing bytes and missing text print differently: an unset separator shows the word "empty",
  // while an unset string shows nothing and leaves a trailing space after the equals sign.
  EXPECT_EQ(log.texts(TVK::kLogInfo),
            (Lines{"AT9000Port AT9000:",
                   "\t Auto reconnect = No",
                   "\t Enable API logging = No",
                   "\t Log level = 0",
                   "\t Swipe activated = Yes",
                   "\t Swipe prefix = 02",
                   "\t Swipe suffix = 03",
                   "\t Swipe track separator1 = 1C",
                   "\t Swipe track separator2 = empty",
                   "\t Swipe hardware device type = MSR-USB",
                   "\t Swipe hardware connection type = ",
                   "\t Swipe hardware reboot on connection failure = No",
                   "\t Swipe hardware reboot attempts = 0",
                   "\t Swipe hardware reboot wait timeout = 0",
                   "\t Swipe hardware recover wait timeout = 0",
                   "\t Swipe hardware auto detect USB = No",
                   "\t Swipe connection baud rate = 9600",
                   "\t Swipe connection byte size = 0",
                   "\t Swipe connection parity = N",
                   "\t Swipe connection port number = 0",
                   "\t Swipe connection stop bits = ",
                   "\t Swipe protocol name = std",
                   "\t Swipe protocol command timeout = 0",
                   "\t Swipe protocol use BCC = Yes",
                   "\t Swipe protocol auto send enable device = No"}));

  // The code line group is printed only when its flag is the one left, even though the swipe and
  // barcode settings of this port are filled in.
  AT9000Port ocr = FullPort();
  ocr.setIsOCR(true);
  log.clear();
  ocr.printSettings();
  EXPECT_EQ(log.texts(TVK::kLogInfo),
            (Lines{"AT9000Port AT9000:", "\t Auto reconnect = No", "\t Enable API logging = No", "\t Log level = 0",
                   "\t CodeLine activated = Yes", "\t CodeLine checksums activated = Yes"}));
}

}  // namespace
