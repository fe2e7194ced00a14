// The end-to-end tests that need working devices: a private CUPS scheduler
// with the queues of their spooler printers, for the whole program.
#include <gtest/gtest.h>

#include "PrivateCups.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new tvktest::PrivateCupsEnvironment({"e2e-local", "e2e-session"}));
  return RUN_ALL_TESTS();
}
