// Inside the platform layer: what each backend gives the child-process code
// the backends share (ChildProcess.cpp).
#ifndef TVK_PLATFORM_CHILDPROCESSSPAWN_H
#define TVK_PLATFORM_CHILDPROCESSSPAWN_H

#include <string>
#include <vector>

#include "ChildProcess.h"

namespace platform {
namespace spawn {

// Starts `program` with its standard input read from `stdinFile` and its
// output and error appended to `stdoutFile` and `stderrFile` (the null
// device for an empty name; the two may be one file). The child starts with
// no blocked signals and the default handling of the stop signals. The
// process id, or -1 with *error when the program cannot be started (a
// program that cannot run is reported here, not as a child that ends).
int Start(const std::string& program, const std::vector<std::string>& args, const EnvironmentList& env,
          const std::string& stdinFile, const std::string& stdoutFile, const std::string& stderrFile,
          std::string* error);

enum WaitResult_t { kEnded, kRunning, kUnknown };
// Waits up to timeoutMs for the process to end. kEnded once it has ended and
// been reaped, with *exitCode its exit status (128 + the signal number when
// a signal ended it); kUnknown when no such child is left to wait for.
WaitResult_t Wait(int pid, unsigned long timeoutMs, int* exitCode);

// Ends the process at once; true when it was told.
bool Kill(int pid);

}  // namespace spawn
}  // namespace platform

#endif
