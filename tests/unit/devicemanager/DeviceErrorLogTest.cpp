// Which log lines become a device's last error in the status: the lines the
// drivers really write when a port, an SDK library or a print server fails.
#include <gtest/gtest.h>

#include "DeviceErrorLog.h"
#include "TVK/Log.h"

using TVK::DeviceErrorLog;
using TVK::kLogError;
using TVK::kLogWarning;

namespace {

TEST(DeviceErrorLog, NamesAreWordsOfTheirOwn) {
  const struct {
    const char* text;
    const char* name;
    bool mentions;
  } rows[] = {
      {"[COM1] Cannot open port: No such file or directory", "COM1", true},
      {"[COM10] Cannot open port", "COM1", false},
      {"Error while opening tarvik-prt1: Host is down", "tarvik-prt1", true},
      {"Error while opening tarvik-prt10: Host is down", "tarvik-prt1", false},
      {"Error while opening my-tarvik-prt1: Host is down", "tarvik-prt1", false},
      // The text names the port with no blank after it.
      {"Cannot open device TRACIENT1because of a DLL load problem", "TRACIENT1", true},
      {"AT9000 API logging cannot be activated", "AT9000", true},
      {"AT9000X API", "AT9000", true},
      {"the AT9000s", "AT900", false},
      {"anything", "", false},
  };
  for (const auto& row : rows) EXPECT_EQ(DeviceErrorLog::Mentions(row.text, row.name), row.mentions) << row.text;
}

struct Seen {
  bool any;
  DeviceErrorLog::LastError_t error;
};

Seen LastOf(const DeviceErrorLog& log, const char* device) {
  Seen s;
  s.any = log.lastError(device, &s.error);
  return s;
}

TEST(DeviceErrorLog, APortsTroubleIsKeptOverTheDevicesConsequence) {
  DeviceErrorLog log({{"BTP1", "COM1"}, {"ATB1", "COM1"}, {"BGR1", "COM2"}, {"RFR1", "TRACIENT1"},
                      {"OCR1", "AT9000"}, {"MSR1", "AT9000"}, {"PRT1", "tarvik-prt1"}});
  // A serial port that cannot open: its devices both read the port's error.
  log.note(kLogError, "[COM1] Cannot open port: No such file or directory (/dev/ttyS0)", 1000);
  log.note(kLogError, "[BTP1] Cannot open a connection point for COM1", 1001);
  log.note(kLogError, "[ATB1] Cannot open a connection point for COM1", 1001);
  // An SDK library missing: a warning about the port, then the device's error.
  log.note(kLogWarning, "Cannot open device TRACIENT1because of a DLL load problem (/sdk/lib.so: missing)", 1000);
  log.note(kLogError, "[RFR1] Cannot open a connection point for TRACIENT1", 1002);
  // A line about one device that names a shared port is about that device alone.
  log.note(kLogWarning, "Cannot open device AT9000 because of a DLL load problem (x)", 1000);
  log.note(kLogError, "[OCR1] Cannot open a connection point for AT9000", 1001);
  // A warning about a printer that is not an error leaves it clean.
  log.note(kLogWarning, "Error while opening tarvik-prt1: Host is down- Try to re-open in  1 sec", 1000);

  for (const char* device : {"BTP1", "ATB1"}) {
    Seen s = LastOf(log, device);
    ASSERT_TRUE(s.any) << device;
    EXPECT_EQ(s.error.text, "[COM1] Cannot open port: No such file or directory (/dev/ttyS0)") << device;
    EXPECT_EQ(s.error.sinceMs, 1000) << device;
    EXPECT_EQ(s.error.count, 1u) << device;
  }
  EXPECT_EQ(LastOf(log, "RFR1").error.text,
            "Cannot open device TRACIENT1because of a DLL load problem (/sdk/lib.so: missing)");
  EXPECT_EQ(LastOf(log, "OCR1").error.text, "Cannot open device AT9000 because of a DLL load problem (x)");
  EXPECT_FALSE(LastOf(log, "MSR1").any);
  EXPECT_FALSE(LastOf(log, "BGR1").any);
  EXPECT_FALSE(LastOf(log, "PRT1").any);

  // The print server's final error, once the retries are over.
  log.note(kLogError, "Error while opening tarvik-prt1: Host is down", 4000);
  EXPECT_EQ(LastOf(log, "PRT1").error.text, "Error while opening tarvik-prt1: Host is down");
}

TEST(DeviceErrorLog, TheSameErrorAgainKeepsItsSinceAndAnOldCauseIsNotOne) {
  DeviceErrorLog log(DeviceErrorLog::DeviceNames{{"BTP1", "COM1"}});
  log.note(kLogError, "[COM1] Cannot open port: Permission denied (/dev/ttyS0)", 1000);
  log.note(kLogError, "[BTP1] Cannot open a connection point for COM1", 1000);
  // Tried again 12 s later, and again.
  for (int64_t at : {13000, 25000}) {
    log.note(kLogError, "[COM1] Cannot open port: Permission denied (/dev/ttyS0)", at);
    log.note(kLogError, "[BTP1] Cannot open a connection point for COM1", at + 1);
  }
  DeviceErrorLog::LastError_t e;
  ASSERT_TRUE(log.lastError("BTP1", &e));
  EXPECT_EQ(e.sinceMs, 1000);
  EXPECT_EQ(e.lastMs, 25000);
  EXPECT_EQ(e.count, 3u);

  // Long after the port's last line, a write fails: that is its own error.
  log.note(kLogError, "[BTP1] Write request failed", 60000);
  ASSERT_TRUE(log.lastError("BTP1", &e));
  EXPECT_EQ(e.text, "[BTP1] Write request failed");
  EXPECT_EQ(e.sinceMs, 60000);
  EXPECT_EQ(e.count, 1u);

  // A configuration reloaded with the device on another port forgets it; one on the same port keeps it.
  log.follow({{"BTP1", "COM1"}, {"BGR1", "COM2"}});
  EXPECT_TRUE(log.lastError("BTP1", &e));
  log.follow({{"BTP1", "COM3"}});
  EXPECT_FALSE(log.lastError("BTP1", &e));
}

}  // namespace
