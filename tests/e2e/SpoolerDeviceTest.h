// GoogleTest fixture for end-to-end tests on spooler printers: a private
// CUPS scheduler with the test's queues, tarvikd started by the test itself
// (so one test can try several configurations), and helpers that read the
// replies and events of a client in the order the service sent them.
#ifndef TVK_E2E_SPOOLERDEVICETEST_H
#define TVK_E2E_SPOOLERDEVICETEST_H

#include <memory>
#include <string>
#include <vector>

#include "PrivateCups.h"
#include "TarvikRun.h"
#include "TarvikdTest.h"

namespace tvke2e {

// A <device> element of type PRT on a spooler port. `settings` and `spooler`
// are extra attributes of the <settings> and <spooler> elements.
std::string SpoolerDeviceXml(unsigned short index, const std::string& queue, const std::string& settings,
                             const std::string& spooler);

class SpoolerDeviceTest : public TarvikdTest {
 protected:
  // Gets the program's private scheduler (skips when CUPS is missing) but
  // starts no server: each test calls startServer.
  void SetUp() override;

  // Adds the queues (if missing) and starts tarvikd on the devices, with
  // CUPS_SERVER naming `cups` (the program's scheduler when null).
  void startServer(const std::string& devicesXml, const std::vector<std::string>& queues,
                   tvktest::PrivateCups* cups = nullptr);

  // The `tarvik` command line client against the server.
  CliRun tarvik(std::vector<std::string> args, const std::string& input = std::string());

  // The next message on the connection; a failed or timed-out receive is
  // recorded and gives an empty message.
  TVK::ServerMessage next(TVK::Client& client, unsigned long timeoutMs = 15000);
  // The next message is the reply `code` with this error code and text.
  ::testing::AssertionResult isReply(const TVK::ServerMessage& m, int code, int error, const std::string& text);
  // The next message is a lock status event (0 acquired, 1 released).
  ::testing::AssertionResult isLockEvent(const TVK::ServerMessage& m, int status);

  // A connected client that has opened PRT<index> successfully.
  std::unique_ptr<TVK::Client> openClient(unsigned short index, const std::string& sourceAddress = std::string());

  // The session name ("CLIENT#n") the service gave to this connection, read
  // from its "New session from" log line.
  std::string sessionName(const TVK::Client& client);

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
