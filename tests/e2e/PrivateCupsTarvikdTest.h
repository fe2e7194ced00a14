// GoogleTest fixture: one real tarvikd per test whose spooler printers use
// the program's private CUPS scheduler. SetUp skips the test when CUPS is not
// installed, fails it when the scheduler did not start, and otherwise starts
// the service with CUPS_SERVER naming the scheduler.
#ifndef TVK_E2E_PRIVATECUPSTARVIKDTEST_H
#define TVK_E2E_PRIVATECUPSTARVIKDTEST_H

#include <string>

#include "PrivateCups.h"
#include "TarvikdTest.h"

namespace tvke2e {

class PrivateCupsTarvikdTest : public TarvikdTest {
 protected:
  // A derived SetUp calls this first and returns at once when _cups is null.
  void SetUp() override {
    TVK_REQUIRE_PRIVATE_CUPS(_cups);
    TarvikdTest::SetUp();
  }
  platform::EnvironmentList environment() const override { return {{"CUPS_SERVER", _cups->server()}}; }

  tvktest::PrivateCups* _cups = nullptr;
};

}  // namespace tvke2e

#endif
