// The command line of `tarvik`: global options, the command, and the
// commands of a device session (from the arguments or from input lines).
#ifndef TVK_TARVIK_COMMANDLINE_H
#define TVK_TARVIK_COMMANDLINE_H

#include <cstdint>
#include <string>
#include <vector>

#include "DeviceName.h"
#include "QueryBuilder.h"

namespace TVK {

// The port of the shipped default configuration.
const unsigned short kDefaultTarvikPort = 9100;
const unsigned long kDefaultTimeoutMs = 10000;

struct CliOptions {
  std::string host = "127.0.0.1";
  unsigned short port = kDefaultTarvikPort;
  bool json = false;
  // status: the Prometheus text form instead of the table.
  bool metrics = false;
  // status, watch: the service's status endpoint; empty: TARVIK_STATUS_SOCKET,
  // else the runtime directory's status.sock.
  std::string socket;
  // Bound of the connection, of every wait for a reply, and of the final wait
  // for outstanding replies of a session.
  unsigned long timeoutMs = kDefaultTimeoutMs;
  // list, info, log, config, wsid, logpath, prt, session, status, watch, help, version
  std::string command;
  DeviceName device;
  // Session commands given on the command line, unparsed.
  std::vector<std::string> sessionWords;
};

struct SessionCommand {
  enum Kind_t { kLock, kUnlock, kWrite, kFlush, kClose, kWait };
  enum DataSource_t { kFromFile, kFromStdin, kFromHex };

  Kind_t kind = kUnlock;
  // lock
  int64_t lockTimeoutMs = 10000;
  bool preemptive = false;
  // write: the request; its data is read from the source when the command runs
  DataSource_t source = kFromFile;
  std::string file;
  WriteRequest write;
  // --wait-complete: wait for the end-of-write event after the reply.
  bool waitComplete = false;
  // flush
  int mask = 0;
  // wait
  unsigned long waitMs = 0;
  // The command as written, for messages.
  std::string text;
};

enum CliParse_t { kCliOk = 0, kCliHelp, kCliVersion, kCliError };

// Parses argv. On kCliError *error says why.
CliParse_t ParseCommandLine(int argc, const char* const* argv, CliOptions* options, std::string* error);

// Parses session commands from words. A word ";" (or a ';' inside a word,
// which splits it) ends a command; without one a command ends when its
// arguments are complete and the next word names a command. Appends to *out.
bool ParseSessionCommands(const std::vector<std::string>& words, std::vector<SessionCommand>* out,
                          std::string* error);

// Splits one input line into words: blanks separate, '...' and "..." group,
// a backslash outside single quotes takes the next character as it is, and
// '#' at the start of a word comments out the rest of the line.
bool SplitCommandLine(const std::string& line, std::vector<std::string>* words, std::string* error);

// Hex digits, optionally separated by blanks or ':', into bytes.
bool ParseHexBytes(const std::string& hex, std::string* bytes, std::string* error);

// The text of `tarvik --help`.
std::string UsageText();

}  // namespace TVK

#endif
