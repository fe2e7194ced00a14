// Stand-in for the service's --check-config option: runs the check on the
// file given (or the service's own file) and exits with its status.
#include <iostream>

#include "TVK/ConfigChecker.h"

int main(int argc, char** argv) { return TVK::ConfigChecker::Run(argc > 1 ? argv[1] : nullptr, std::cout); }
