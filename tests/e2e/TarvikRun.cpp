/*
 * Runs the tarvik client as a child process, either to its end with the output collected, or as a
 * background watcher whose output file is read again at each poll.
 */
#include "TarvikRun.h"

#include <gtest/gtest.h>

#include "TarvikdProcess.h"
#include "platform/Platform.h"

namespace tvke2e {

CliRun RunTarvik(const std::vector<std::string>& args, const std::string& input, const platform::EnvironmentList& env) {
  CliRun r;
  // EXPECT lets the function go on, so the caller still gets a result after a run that did not
  // end.
  EXPECT_TRUE(platform::RunProgram(TarvikPath(), args, env, input, 60000, &r.status, &r.out, &r.err))
      << "tarvik did not end: " << r.err;
  return r;
}

bool TarvikWatch::start(const std::string& statusSocket, const std::string& outputPath, std::string* error) {
  _outputPath = outputPath;
  return _process.start(TarvikPath(), {"--socket", statusSocket, "watch"}, {}, "", outputPath, error);
}

bool TarvikWatch::saw(const std::string& text) const {
  return WaitUntil([&] { return output().find(text) != std::string::npos; },
                   std::chrono::steady_clock::now() + std::chrono::seconds(15));
}

std::string TarvikWatch::output() const { return ReadFile(_outputPath); }

}  // namespace tvke2e
