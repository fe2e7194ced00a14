// tarvik: the command-line client of the Tarvik peripheral manager.
#include <iostream>
#include <memory>

#include "Client.h"
#include "CommandLine.h"
#include "MessagePrinter.h"
#include "MessageCodes.h"
#include "QueryBuilder.h"
#include "SessionRunner.h"
#include "StatusCommand.h"
#include "platform/Platform.h"

using namespace TVK;

namespace {

// A command not named before the last return becomes a PRTDetails query, so a new one-shot command
// must be added above it. session, status and watch are dealt with in main() and do not come here.
std::unique_ptr<Query> OneShotQuery(const CliOptions& o) {
  const std::string& c = o.command;
  if (c == "list") return QueryBuilder::DeviceList();
  if (c == "info") return QueryBuilder::DeviceInfo(o.device.type, o.device.index);
  if (c == "log") return QueryBuilder::LogFileData();
  if (c == "config") return QueryBuilder::ConfigFileData();
  if (c == "wsid") return QueryBuilder::WorkstationID();
  if (c == "logpath") return QueryBuilder::LogFileLocation();
  return QueryBuilder::PRTDetails(o.device.type, o.device.index);
}

// Status 3 means that no reply came; 1 means that one came but was a failure or did not match the
// query.
int RunOneShot(Client& client, const CliOptions& o) {
  std::unique_ptr<Query> q = OneShotQuery(o);
  ServerMessage reply;
  Client::Result_t r = client.request(*q, &reply, o.timeoutMs);
  if (r != Client::kOk) {
    std::cerr << "tarvik: no reply to " << q->getName() << ": " << client.lastError() << std::endl;
    return kExitConnection;
  }
  const bool expected = reply.kind == ServerMessage::kReply && reply.code() == ReplyCodeFor(q->getCode());
  // In JSON mode failures go to standard output too, and the exit status tells them apart.
  if (o.json) {
    std::cout << MessagePrinter::ToJson(reply) << std::endl;
  } else if (expected && !reply.isFailure()) {
    // Flushed without adding a line end, so a printed file gains no byte here.
    std::cout << MessagePrinter::ResultText(reply) << std::flush;
  } else {
    std::cerr << "tarvik: " << MessagePrinter::FailureText(reply) << std::endl;
  }
  return expected && !reply.isFailure() ? kExitOk : kExitReplyError;
}

}  // namespace

// Local work comes first: the command line and the session words are parsed, and status and watch
// leave for their own socket, before a TCP connection is made.
int main(int argc, char** argv) {
  std::ios::sync_with_stdio(true);
  // Data written from standard input and files printed (the log, the
  // configuration) pass byte for byte.
  platform::UseBinaryStandardStreams();
  CliOptions options;
  std::string error;
  switch (ParseCommandLine(argc, argv, &options, &error)) {
    case kCliHelp:
      std::cout << UsageText();
      return kExitOk;
    case kCliVersion:
      std::cout << "tarvik " << kServerVersionText << std::endl;
      return kExitOk;
    case kCliError:
      std::cerr << "tarvik: " << error << "\n(tarvik --help tells the usage)" << std::endl;
      return kExitUsage;
    case kCliOk:
      break;
  }

  // The local status endpoint, not the TCP service.
  if (options.command == "status" || options.command == "watch") return RunStatusCommand(options, std::cout, std::cerr);

  std::vector<SessionCommand> commands;
  // A session without words takes its commands from standard input, so there is nothing to parse
  // yet.
  if (options.command == "session" && !options.sessionWords.empty() &&
      !ParseSessionCommands(options.sessionWords, &commands, &error)) {
    std::cerr << "tarvik: " << error << "\n(tarvik --help tells the usage)" << std::endl;
    return kExitUsage;
  }

  Client client;
  if (!client.connect(options.host, options.port, options.timeoutMs)) {
    std::cerr << "tarvik: cannot connect to " << options.host << ":" << options.port << ": " << client.lastError()
              << std::endl;
    return kExitConnection;
  }
  if (options.command != "session") return RunOneShot(client, options);

  // Declared after client and so destroyed before it, which matters because the reader thread uses
  // client until it is joined. std::cin serves as data for "write -" and, without session words,
  // as the source of commands; run() refuses "write -" in that case.
  SessionRunner runner(client, options, std::cout, std::cerr, std::cin);
  return runner.run(commands, options.sessionWords.empty() ? &std::cin : nullptr);
}
