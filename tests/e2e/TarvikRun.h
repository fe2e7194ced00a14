// One run of the tarvik command-line client by an end-to-end test.
#ifndef TVK_E2E_TARVIKRUN_H
#define TVK_E2E_TARVIKRUN_H

#include <string>
#include <vector>

namespace tvke2e {

// What the client gave: its exit status and everything it printed.
struct CliRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs tarvik with `args`, `input` on its standard input, for at most a
// minute; a run that does not end within that is recorded as a failure.
CliRun RunTarvik(const std::vector<std::string>& args, const std::string& input);

}  // namespace tvke2e

#endif
