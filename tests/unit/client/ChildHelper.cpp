// The child the child-process tests start, the same program on every system:
//   child-helper echo CODE   reads a line, prints "got LINE" on standard
//                            output and $TVK_X on standard error, exits CODE
//   child-helper wait-stop   prints "started", then waits for a stop
//                            request and exits 128 + its signal number
//   child-helper sleep MS    sleeps MS milliseconds
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "platform/Platform.h"

int main(int argc, char** argv) {
  platform::UseBinaryStandardStreams();
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "echo" && argc > 2) {
    std::string line;
    std::getline(std::cin, line);
    std::cout << "got " << line << "\n" << std::flush;
    std::string x;
    platform::GetEnv("TVK_X", &x);
    std::cerr << x << "\n" << std::flush;
    return std::atoi(argv[2]);
  }
  if (mode == "wait-stop") {
    platform::BlockStopSignals();
    std::cout << "started\n" << std::flush;
    for (;;) {
      const int signal = platform::WaitStopSignal(1000);
      if (signal != 0 && !platform::IsReopenSignal(signal)) return 128 + signal;
    }
  }
  if (mode == "sleep" && argc > 2) {
    platform::SleepMs(std::strtoul(argv[2], nullptr, 10));
    return 0;
  }
  std::fprintf(stderr, "usage: child-helper echo CODE | wait-stop | sleep MS\n");
  return 2;
}
