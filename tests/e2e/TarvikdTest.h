// GoogleTest fixture: one real tarvikd per test, on the standard test
// configuration unless a test class gives its own devices.
#ifndef TVK_E2E_TARVIKDTEST_H
#define TVK_E2E_TARVIKDTEST_H

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Client.h"
#include "QueryBuilder.h"
#include "ServerMessage.h"
#include "TarvikdProcess.h"

namespace tvke2e {

// The transaction key of the standard configuration's RFID reader.
extern const char* const kTransactionKey;

// PRT1: spooler printer (print-from-client, Courier New 10), sharable and
// remotely accessible. BGR2: parallel port, local only, with every
// descriptive field set. RFR1: Tracient RFID reader with a transaction key.
std::string StandardDevices();

// The file a log or configuration file reply carries ("" for any other message).
std::string FileContent(const TVK::ServerMessage& m);

class TarvikdTest : public ::testing::Test {
 protected:
  virtual std::string devices() const { return StandardDevices(); }
  virtual platform::EnvironmentList environment() const { return platform::EnvironmentList(); }

  void SetUp() override;
  // Stops the server with SIGTERM and expects a clean exit (0).
  void TearDown() override;

  // One query on a fresh connection and its reply (the service then ends
  // the session). A failure to get one is recorded.
  TVK::ServerMessage ask(const TVK::Query& query);

  TarvikdProcess server;
  bool _started = false;
};

}  // namespace tvke2e

#endif
