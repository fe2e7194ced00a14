/*
 * Ties a print test to a CUPS scheduler: SetUp runs first and stores the scheduler that
 * startServer and jobsOnQueue fall back on when given none.
 */
#include "SpoolerDeviceTest.h"

namespace tvke2e {

std::string SpoolerDeviceXml(unsigned short index, const std::string& queue, const std::string& settings,
                             const std::string& spooler) {
  // Nothing is escaped here, so the arguments must already be valid XML attribute text.
  return "  <device type=\"PRT\" index=\"" + std::to_string(index) + "\">\n    <settings " + settings +
         "/>\n    <spooler name=\"" + queue + "\" " + spooler + "/>\n  </device>\n";
}

void SpoolerDeviceTest::SetUp() {
  static int sTests = 0;
  // In the first test uniqueQueue("e2e-raw") gives "e2e-raw-1".
  _queueSuffix = "-" + std::to_string(++sTests);
  TVK_REQUIRE_PRIVATE_CUPS(_cups);
}

void SpoolerDeviceTest::startServer(const std::string& devicesXml, const std::vector<std::string>& queues,
                                    tvktest::PrivateCups* cups) {
  if (cups == nullptr) cups = _cups;
  ASSERT_NE(nullptr, cups);
  // Queues must exist before tarvikd opens its printers at start. A failed ASSERT leaves only this
  // function, so the caller has to check HasFatalFailure.
  for (const std::string& q : queues) ASSERT_TRUE(cups->addQueue(q)) << cups->lastOutput();
  startService(devicesXml, {{"CUPS_SERVER", cups->server()}});
}

std::string SpoolerDeviceTest::uniqueQueue(const std::string& base) const { return base + _queueSuffix; }

std::vector<tvktest::CapturedJob> SpoolerDeviceTest::jobsOnQueue(const std::string& queue, size_t count,
                                                                 tvktest::PrivateCups* cups) {
  if (cups == nullptr) cups = _cups;
  std::vector<tvktest::CapturedJob> jobs;
  // EXPECT does not stop the test, so the list returned may be short: check its size before
  // indexing.
  EXPECT_TRUE(cups->waitForJobs(queue, count, &jobs)) << "queue " << queue << " holds " << jobs.size()
                                                      << " jobs, expected " << count;
  return jobs;
}

}  // namespace tvke2e
