// GoogleTest fixture for end-to-end tests on spooler printers: a private
// CUPS scheduler with the test's queues, and the jobs it captured.
#ifndef TVK_E2E_SPOOLERDEVICETEST_H
#define TVK_E2E_SPOOLERDEVICETEST_H

#include <memory>
#include <string>
#include <vector>

#include "PrivateCups.h"
#include "DeviceClientTest.h"

namespace tvke2e {

// A <device> element of type PRT on a spooler port. `settings` and `spooler`
// are extra attributes of the <settings> and <spooler> elements.
std::string SpoolerDeviceXml(unsigned short index, const std::string& queue, const std::string& settings,
                             const std::string& spooler);

class SpoolerDeviceTest : public DeviceClientTest {
 protected:
  // Gets the program's private scheduler (skips when CUPS is missing) but
  // starts no server: each test calls startServer.
  void SetUp() override;

  // Adds the queues (if missing) and starts tarvikd on the devices, with
  // CUPS_SERVER naming `cups` (the program's scheduler when null).
  void startServer(const std::string& devicesXml, const std::vector<std::string>& queues,
                   tvktest::PrivateCups* cups = nullptr);

  // A queue name of this test alone: `base` and a number counted over the
  // program, as the scheduler keeps the jobs of earlier tests (and of
  // earlier repetitions of the same test).
  std::string uniqueQueue(const std::string& base) const;

  // The jobs captured on the queue once it holds `count` (fails otherwise).
  std::vector<tvktest::CapturedJob> jobsOnQueue(const std::string& queue, size_t count,
                                                tvktest::PrivateCups* cups = nullptr);

  tvktest::PrivateCups* _cups = nullptr;
  std::string _queueSuffix;
};

}  // namespace tvke2e

#endif
