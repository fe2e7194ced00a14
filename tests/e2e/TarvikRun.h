// One run of the tarvik command-line client by an end-to-end test.
#ifndef TVK_E2E_TARVIKRUN_H
#define TVK_E2E_TARVIKRUN_H

#include <string>
#include <vector>

#include "platform/ChildProcess.h"

namespace tvke2e {

// What the client gave: its exit status and everything it printed.
struct CliRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs tarvik with `args`, `input` on its standard input (and `env` on top of
// this process's environment), for at most a minute; a run that does not
// end within that is recorded as a failure.
CliRun RunTarvik(const std::vector<std::string>& args, const std::string& input,
                 const platform::EnvironmentList& env = platform::EnvironmentList());

// `tarvik watch` on a status endpoint, running beside the test, its output
// in a file.
class TarvikWatch {
 public:
  // False, with *error, when the client could not be started.
  bool start(const std::string& statusSocket, const std::string& outputPath, std::string* error);
  // Waits up to 15 s for `text` in what the watcher printed.
  bool saw(const std::string& text) const;
  std::string output() const;
  platform::ChildProcess& process() { return _process; }

 private:
  platform::ChildProcess _process;
  std::string _outputPath;
};

}  // namespace tvke2e

#endif
