// GoogleTest fixture for end-to-end tests that use devices through client
// sessions: tarvikd started by the test itself (so one test can try several
// configurations), and helpers that read the replies and events of a client
// in the order the service sent them. Whatever plays the devices (a print
// server, a device simulator) is the derived fixture's.
#ifndef TVK_E2E_DEVICECLIENTTEST_H
#define TVK_E2E_DEVICECLIENTTEST_H

#include <memory>
#include <string>
#include <vector>

#include "TarvikRun.h"
#include "TarvikdTest.h"

namespace tvke2e {

class DeviceClientTest : public TarvikdTest {
 protected:
  // Starts no server: each test (or derived SetUp) calls startService.
  void SetUp() override {}

  // Starts tarvikd on the devices with `env`.
  void startService(const std::string& devicesXml, const platform::EnvironmentList& env);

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
};

}  // namespace tvke2e

#endif
