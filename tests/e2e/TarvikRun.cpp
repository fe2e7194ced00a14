/*
 * Runs the client for at most 60000 ms; a failed run marks the test but still returns what was
 * captured.
 */
#include "TarvikRun.h"

#include <gtest/gtest.h>

#include "TarvikdProcess.h"
#include "platform/Platform.h"

namespace tvke2e {

CliRun RunTarvik(const std::vector<std::string>& args, const std::string& input) {
  CliRun r;
  EXPECT_TRUE(platform::RunProgram(TarvikPath(), args, {}, input, 60000, &r.status, &r.out, &r.err))
      << "tarvik did not end: " << r.err;
  return r;
}

}  // namespace tvke2e
