// `tarvik status` and `tarvik watch`: the service's local status endpoint,
// as a table, as the service's JSON, or in the Prometheus text format.
#ifndef TVK_TARVIK_STATUSCOMMAND_H
#define TVK_TARVIK_STATUSCOMMAND_H

#include <ostream>
#include <string>

#include "CommandLine.h"

namespace TVK {

// Runs status or watch; returns the exit status (SessionRunner.h).
int RunStatusCommand(const CliOptions& options, std::ostream& out, std::ostream& err);

// The renderings of one status document (the service's JSON); false when it
// cannot be read, with the reason in *error.
bool StatusTable(const std::string& json, std::string* text, std::string* error);
bool StatusMetrics(const std::string& json, std::string* text, std::string* error);
// One watch line for people.
bool WatchLine(const std::string& json, std::string* text, std::string* error);

}  // namespace TVK

#endif
