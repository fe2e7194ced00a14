// The RFID driver tests: the real driver and connection point over the SDK
// stand-in, which the driver loads itself by absolute path. The test opens
// the same library (the loader hands out the one copy) only to reach the
// stand-in's control function.
#ifndef TVK_TESTS_RFID_RFIDTESTSUPPORT_H
#define TVK_TESTS_RFID_RFIDTESTSUPPORT_H

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "TVK/Device.h"
#include "TVK/DeviceListenerInterface.h"
#include "TVK/TracientPort.h"
#include "platform/DynamicLibrary.h"
#include "rfid/ConnectionPointTracient.h"
#include "rfid/DeviceTracientDriver.h"

namespace tvkrfid {

// Records the driver's notifications, as the core's listener would.
class RecordingListener : public TVK::DeviceListenerInterface {
 public:
  void onStatusChange() override;
  void onWriteComplete() override;
  void onInputData() override;
  // Waits until `counter` (one of the three below) reaches `n`.
  bool waitFor(const int& counter, int n, unsigned long ms = 10000);
  int get(const int& counter);
  void reset();

  int statusChanges = 0;
  int writeCompletes = 0;
  int inputs = 0;

 private:
  std::mutex _m;
  std::condition_variable _cv;
};

// One piece of input as the core takes it: type, then data.
struct Input {
  std::string type;
  std::string data;
};

// The default port of the tests: reader TRACIENT1, data scan off (reads in
// blocks of 8 over memory blocks of 4), user bank "USER", EPC bank "OTP",
// power levels 10 and 27, 16 bytes read from block 0, generous time-outs.
void DefaultPort(TVK::TracientPort* port);

// The variable the driver finds the SDK's folder in.
extern const char* const kSdkDir;

// Closes, then deletes, as the core does.
struct DriverDeleter {
  void operator()(TVK::DeviceTracientDriver* d) const {
    d->close();
    TVK::DeviceDriverInterface::DeleteInstance(d);
  }
};
typedef std::unique_ptr<TVK::DeviceTracientDriver, DriverDeleter> DriverPtr;

class RfidTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A control command to the stand-in; its reply. expectOk records a
  // failure when the reply is not OK.
  std::string sim(const std::string& command, bool expectOk = true);
  long count(const std::string& function);
  // Waits until the stand-in has counted `n` calls of `function`.
  bool waitForCalls(const std::string& function, long n, unsigned long ms = 10000);
  // Waits until a log line at `level` contains `text`.
  bool waitForLog(int level, const std::string& text, unsigned long ms = 10000);
  std::vector<std::string> calls(const std::string& function);

  // A device RFR<index> on port `portName`, DefaultPort then `adjust`.
  TVK::Device* device(const std::string& portName = "TRACIENT1",
                      const std::function<void(TVK::TracientPort*)>& adjust = nullptr, bool reconnect = false);
  // A driver for the device, opened.
  DriverPtr openDriver(TVK::Device* d, RecordingListener* listener);
  // Destroys the connection points (their drivers gone) and starts afresh,
  // as between two runs of the service.
  void renewConnectionPoints();
  // Takes one input as the core does after onInputData.
  Input take(TVK::DeviceTracientDriver* driver);
  // Waits for the `n`th input notification and takes it.
  Input next(TVK::DeviceTracientDriver* driver, RecordingListener* listener, int n);
  // Writes as the core does: write mutex, then write with the properties.
  bool write(TVK::DeviceTracientDriver* driver, const std::string& bytes, const std::string& tagId,
             const std::string& bank, const std::string& blockAddress, uint32_t timeout = 10000);

  tvktest::SubstringLogCapture log;
  std::vector<std::unique_ptr<TVK::Device>> _devices;
  platform::Library* _standin = nullptr;
  int (*_control)(const char*, char*, size_t) = nullptr;
  bool _cleaned = false;
};

// The bytes of a hex text.
std::string Bytes(const std::string& hex);
std::string HexOf(const std::string& bytes);

}  // namespace tvkrfid

#endif
