#include "DeviceClientTest.h"

#include <chrono>

#include "QueryBuilder.h"
#include "ServerMessage.h"

using namespace TVK;

namespace tvke2e {

void DeviceClientTest::startService(const std::string& devicesXml, const platform::EnvironmentList& env) {
  std::string error;
  ASSERT_TRUE(server.start(devicesXml, &error, env)) << error;
  _started = true;
}

CliRun DeviceClientTest::tarvik(std::vector<std::string> args, const std::string& input) {
  args.insert(args.begin(), {"--port", std::to_string(server.port()), "--timeout", "10000"});
  return RunTarvik(args, input);
}

ServerMessage DeviceClientTest::next(Client& client, unsigned long timeoutMs) {
  ServerMessage m;
  Client::Result_t r = client.receive(&m, timeoutMs);
  if (r != Client::kOk) ADD_FAILURE() << "no message: " << Client::ResultText(r) << " " << client.lastError();
  return m;
}

::testing::AssertionResult DeviceClientTest::isReply(const ServerMessage& m, int code, int error,
                                                     const std::string& text) {
  if (m.kind != ServerMessage::kReply || !m.reply)
    return ::testing::AssertionFailure() << "expected reply " << code << ", got " << m.describe();
  if (m.code() != code || m.reply->getErrorCode() != error || m.reply->getErrorText().str() != text)
    return ::testing::AssertionFailure() << "expected reply " << code << " with " << error << " \"" << text
                                         << "\", got " << m.describe() << " (code " << m.code() << ", error "
                                         << m.reply->getErrorCode() << " \"" << m.reply->getErrorText() << "\")";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult DeviceClientTest::isLockEvent(const ServerMessage& m, int status) {
  if (m.kind != ServerMessage::kEvent || !m.event || m.code() != kE_LockStatusChange)
    return ::testing::AssertionFailure() << "expected lock status event, got " << m.describe();
  const int got = static_cast<const LockStatusChangeEvent&>(*m.event).getStatus();
  if (got != status)
    return ::testing::AssertionFailure() << "expected lock status " << status << ", got " << m.describe();
  return ::testing::AssertionSuccess();
}

std::unique_ptr<Client> DeviceClientTest::openClient(unsigned short index, const std::string& sourceAddress) {
  std::unique_ptr<Client> c = server.connect(sourceAddress);
  if (!c) return c;
  ServerMessage m;
  if (c->request(*QueryBuilder::Open("PRT", index), &m) != Client::kOk) {
    ADD_FAILURE() << "no open reply: " << c->lastError();
    return nullptr;
  }
  if (!isReply(m, kR_OpenDevice, 0, "OK")) {
    ADD_FAILURE() << "open of PRT" << index << " refused: " << m.describe();
    return nullptr;
  }
  return c;
}

std::string DeviceClientTest::sessionName(const Client& client) {
  std::string address = client.localAddress();
  const size_t colon = address.find(':');
  if (colon != std::string::npos) address.erase(colon);
  const std::string tail = "] New session from: ip=" + address + ", port=" + std::to_string(client.localPort()) + "\n";
  // Read as text: the log's lines end in CR LF on Windows.
  std::string log;
  if (!WaitUntil([&] { return (log = server.logText()).find(tail) != std::string::npos; },
                 std::chrono::steady_clock::now() + std::chrono::seconds(10))) {
    ADD_FAILURE() << "no session line ending in: " << tail;
    return std::string();
  }
  const size_t end = log.find(tail);
  const size_t begin = log.rfind("[CLIENT#", end);
  if (begin == std::string::npos) return std::string();
  return log.substr(begin + 1, end - begin - 1);
}

}  // namespace tvke2e
