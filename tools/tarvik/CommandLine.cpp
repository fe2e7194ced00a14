/*
 * Turns the program's arguments, two environment variables and lines of session text into option
 * and command structures, and holds the help text. ParseCommandLine fills the options and, for a
 * session, sets aside the words after the device name without reading them. Such words, or those
 * SplitCommandLine cuts from a line of text, have the form ParseSessionCommands expects, which
 * first isolates each ';' and then builds one SessionCommand per command. The parsers keep no
 * state between calls; they report bad input through their return value and, where the caller
 * passes a non-null error string, a message in it.
 */
#include "CommandLine.h"

#include <cerrno>
#include <cstdlib>

#include "platform/Platform.h"

namespace TVK {

namespace {

// Accepts an optional sign and then decimal digits only: blanks, a lone sign or trailing letters
// make it fail. *value is written only on success, so callers can pass a field that already holds
// its default. The magnitude may not exceed INT64_MAX for either sign, so INT64_MIN itself is
// refused.
bool ParseInt64(const std::string& text, int64_t* value) {
  if (text.empty()) return false;
  size_t i = 0;
  bool negative = false;
  if (text[0] == '-' || text[0] == '+') {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return false;
  uint64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // Tested before multiplying, so v * 10 + digit can never pass INT64_MAX. With v =
    // 922337203685477580 a digit 7 still fits, as (INT64_MAX - 7) / 10 equals v, while a digit 8
    // gives a limit one lower and is refused.
    if (v > (static_cast<uint64_t>(INT64_MAX) - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *value = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  return true;
}

// Both bounds are inclusive, and *value keeps its old content when the text is not a number or is
// out of range.
bool ParseBounded(const std::string& text, int64_t lo, int64_t hi, int64_t* value) {
  int64_t v;
  if (!ParseInt64(text, &v) || v < lo || v > hi) return false;
  *value = v;
  return true;
}

// These words end the argument list of the command before them, so a new session command has to be
// added here as well as in ParseSessionCommands. A name missing here is reported as unknown; one
// without its own branch there would be parsed as a write.
bool IsCommandName(const std::string& w) {
  return w == "lock" || w == "unlock" || w == "write" || w == "flush" || w == "close" || w == "wait";
}

// Words of the session arguments with every ';' made a word of its own.
std::vector<std::string> SplitSeparators(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  for (const std::string& w : words) {
    // An empty argument is a value (an empty job identifier, say); dropping
    // it would shift every later argument into the wrong place.
    if (w.empty()) {
      out.push_back(w);
      continue;
    }
    std::string piece;
    // The split ignores where the ';' stands: "lock;write" becomes "lock", ";", "write", and a ';'
    // inside a file name or property value cuts that word too. Empty pieces around a ';' are
    // dropped, so ";;" gives just two separators.
    for (char c : w) {
      if (c == ';') {
        if (!piece.empty()) out.push_back(piece);
        piece.clear();
        out.push_back(";");
      } else {
        piece += c;
      }
    }
    if (!piece.empty()) out.push_back(piece);
  }
  return out;
}

// Gives 0 to 15, or -1 for any other character. ParseHexBytes relies on the -1 to reject bad input
// before it combines digits.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Works in two passes: the first drops separators and checks each digit, the second pairs them up.
// Blanks, tabs and colons may stand anywhere, even inside a byte, so "1 B:40" reads as 1B40. Text
// without digits succeeds with zero bytes. *bytes is replaced only on success.
bool ParseHexBytes(const std::string& hex, std::string* bytes, std::string* error) {
  std::string digits;
  for (char c : hex) {
    if (c == ' ' || c == '\t' || c == ':') continue;
    if (HexValue(c) < 0) {
      if (error) *error = "'" + hex + "' is not hexadecimal";
      return false;
    }
    digits += c;
  }
  if (digits.size() % 2 != 0) {
    if (error) *error = "'" + hex + "' has an odd number of hex digits";
    return false;
  }
  std::string out;
  // The high digit comes first: "1B" gives 1 * 16 + 11 = 27. The even count checked above keeps i
  // + 1 inside the string.
  for (size_t i = 0; i < digits.size(); i += 2)
    out += static_cast<char>(HexValue(digits[i]) * 16 + HexValue(digits[i + 1]));
  *bytes = out;
  return true;
}

// A single pass in which i always points at the next unread word. Finished commands are appended
// to *out, which is not cleared first; when a later command is wrong, the earlier ones stay in it,
// so the result has to be checked before *out is used.
bool ParseSessionCommands(const std::vector<std::string>& input, std::vector<SessionCommand>* out,
                          std::string* error) {
  const std::vector<std::string> words = SplitSeparators(input);
  size_t i = 0;
  // Returns false so that an error can be reported and the parse ended in one return statement.
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  while (i < words.size()) {
    const std::string name = words[i];
    // Leading, repeated and trailing separators are skipped here and produce no command.
    if (name == ";") {
      ++i;
      continue;
    }
    if (!IsCommandName(name)) return fail("unknown session command '" + name + "'");
    SessionCommand cmd;
    cmd.text = name;
    ++i;
    // Arguments run to the next ';' or, once complete, to the next command name.
    auto atEnd = [&]() { return i >= words.size() || words[i] == ";"; };
    // Consumes one word and adds it to cmd.text, which thus ends up as the command with its
    // arguments joined by single blanks, quotes not restored. It does no bounds check: callers
    // test atEnd or needArgs first.
    auto take = [&]() {
      cmd.text += " " + words[i];
      return words[i++];
    };
    if (name == "lock") {
      cmd.kind = SessionCommand::kLock;
      bool haveTimeout = false;
      while (!atEnd()) {
        if (words[i] == "--preempt") {
          take();
          cmd.preemptive = true;
        } else if (!haveTimeout && ParseInt64(words[i], &cmd.lockTimeoutMs)) {
          take();
          haveTimeout = true;
        } else if (IsCommandName(words[i])) {
          break;
        } else {
          return fail("lock: unexpected '" + words[i] + "' (lock [MS] [--preempt])");
        }
      }
    } else if (name == "unlock" || name == "close") {
      cmd.kind = name == "unlock" ? SessionCommand::kUnlock : SessionCommand::kClose;
      // The next word must be a separator or a new command, so a stray argument is reported here
      // under the name of the command it follows.
      if (!atEnd() && !IsCommandName(words[i])) return fail(name + " takes no argument, got '" + words[i] + "'");
    } else if (name == "flush" || name == "wait") {
      if (atEnd()) return fail(name + " needs " + (name == "flush" ? "a MASK" : "a time in ms"));
      const std::string arg = take();
      int64_t v;
      if (name == "flush") {
        cmd.kind = SessionCommand::kFlush;
        char* end = nullptr;
        // strtoul signals overflow only through errno and does not reset it, so an old error would
        // otherwise reject a good mask. Base 0 also admits hexadecimal and octal, so 0x3 is read
        // as 3.
        errno = 0;
        unsigned long m = std::strtoul(arg.c_str(), &end, 0);
        // The masks the help lists; the service would take any byte.
        if (arg.empty() || arg[0] == '-' || *end != '\0' || errno != 0 || m < 1 || m > 3)
          return fail("flush: bad MASK '" + arg + "' (1 writes, 2 locks, 3 both)");
        cmd.mask = static_cast<int>(m);
      } else {
        cmd.kind = SessionCommand::kWait;
        // The upper bound is 24 hours, 86400000 ms, which fits an unsigned long even where that
        // type has 32 bits.
        if (!ParseBounded(arg, 0, 24LL * 3600 * 1000, &v)) return fail("wait: bad time '" + arg + "'");
        cmd.waitMs = static_cast<unsigned long>(v);
      }
      if (!atEnd() && !IsCommandName(words[i])) return fail(name + ": unexpected '" + words[i] + "'");
    } else {  // write
      cmd.kind = SessionCommand::kWrite;
      bool haveSource = false;
      bool haveResponse = false;
      while (!atEnd()) {
        // The reference stays on the option word after take() moves i, because words is const and
        // never reallocated; the messages below depend on that.
        const std::string& w = words[i];
        // True when n more words follow the current one before a ';' or the end. Command names
        // count as values here, so "--job 7 lock" names the job "lock". An empty word counts too.
        auto needArgs = [&](size_t n) {
          for (size_t k = 1; k <= n; ++k)
            if (i + k >= words.size() || words[i + k] == ";") return false;
          return true;
        };
        int64_t v;
        if (w == "--hex") {
          if (haveSource) return fail("write: more than one data source");
          if (!needArgs(1)) return fail("write: --hex needs HEX");
          take();
          std::string why;
          if (!ParseHexBytes(take(), &cmd.write.data, &why)) return fail("write: " + why);
          cmd.source = SessionCommand::kFromHex;
          haveSource = true;
        } else if (w == "--job") {
          if (!needArgs(2)) return fail("write: --job needs ID and NAME");
          take();
          // Two separate statements fix the order, identifier first and name second.
          cmd.write.jobId = take();
          cmd.write.jobName = take();
        } else if (w == "--delivery" || w == "--response") {
          if (!needArgs(1)) return fail("write: " + w + " needs MS");
          const bool delivery = w == "--delivery";
          take();
          if (!ParseInt64(take(), &v)) return fail("write: bad " + w + " time");
          if (delivery) {
            cmd.write.deliveryTimeoutMs = v;
          } else {
            cmd.write.responseTimeoutMs = v;
            haveResponse = true;
          }
        } else if (w == "--expect-response") {
          take();
          cmd.write.expectResponse = true;
        } else if (w == "--wait-complete") {
          take();
          // The flag is tested before it is set, so repeating the option adds the property only
          // once.
          if (!cmd.waitComplete) cmd.write.properties.push_back(std::make_pair("notify-write-complete", "1"));
          cmd.waitComplete = true;
        } else if (w == "--prop") {
          if (!needArgs(1)) return fail("write: --prop needs KEY=VALUE");
          take();
          const std::string kv = take();
          size_t eq = kv.find('=');
          // The first '=' divides the word: "A=B=C" gives key "A" and value "B=C". An empty value
          // is allowed, an empty key is not.
          if (eq == std::string::npos || eq == 0) return fail("write: --prop wants KEY=VALUE, got '" + kv + "'");
          cmd.write.properties.push_back(std::make_pair(kv.substr(0, eq), kv.substr(eq + 1)));
        } else if (w == "--query-version") {
          if (!needArgs(1)) return fail("write: --query-version needs N");
          take();
          if (!ParseBounded(take(), 0, 127, &v)) return fail("write: bad --query-version");
          cmd.write.version = static_cast<int>(v);
        } else if (w.size() > 2 && w.compare(0, 2, "--") == 0) {
          return fail("write: unknown option '" + w + "'");
        } else if (!haveSource) {
          cmd.source = w == "-" ? SessionCommand::kFromStdin : SessionCommand::kFromFile;
          cmd.file = take();
          haveSource = true;
        } else if (IsCommandName(w)) {
          break;
        } else {
          return fail("write: unexpected '" + w + "'");
        }
      }
      if (!haveSource) return fail("write needs FILE, - or --hex HEX");
      // Done after the loop so that option order does not matter. "--delivery 5000" alone sets
      // both times to 5000, while "--response 2000 --delivery 5000" keeps 2000 for the response.
      if (!haveResponse) cmd.write.responseTimeoutMs = cmd.write.deliveryTimeoutMs;
    }
    out->push_back(cmd);
  }
  return true;
}

// Splits one line much as a shell does, without expansions. Quoted and bare pieces that touch form
// one word: ab'c d'e gives "abc de". *words is replaced on success and left alone on an
// unterminated quote; a blank or comment line succeeds with no words.
bool SplitCommandLine(const std::string& line, std::vector<std::string>* words, std::string* error) {
  std::vector<std::string> out;
  std::string word;
  // Tells an empty quoted word from no word at all: '' sets it without adding a character, so an
  // empty argument is still pushed.
  bool inWord = false;
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (inWord) out.push_back(word);
      word.clear();
      inWord = false;
      ++i;
    } else if (c == '#' && !inWord) {
      break;
    } else if (c == '\'' || c == '"') {
      const char quote = c;
      inWord = true;
      ++i;
      bool closed = false;
      while (i < line.size()) {
        char d = line[i++];
        if (d == quote) {
          closed = true;
          break;
        }
        // Inside double quotes a backslash makes the next character literal, including the quote
        // itself. Inside single quotes it is kept as it is.
        if (d == '\\' && quote == '"' && i < line.size()) d = line[i++];
        word += d;
      }
      if (!closed) {
        if (error) *error = std::string("unterminated ") + quote + " quote";
        return false;
      }
    } else if (c == '\\') {
      inWord = true;
      if (i + 1 < line.size()) word += line[i + 1];
      // On a backslash at the end of the line this steps one past the end, which simply stops the
      // loop; the backslash itself is dropped.
      i += 2;
    } else {
      inWord = true;
      word += c;
      ++i;
    }
  }
  if (inWord) out.push_back(word);
  words->swap(out);
  return true;
}

// Options are read in one pass, then the command and its argument count are checked. Fields of *o
// are set along the way, so after kCliError, kCliHelp or kCliVersion they may be partly filled.
CliParse_t ParseCommandLine(int argc, const char* const* argv, CliOptions* o, std::string* error) {
  std::vector<std::string> positional;
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return kCliError;
  };
  // The environment first, so that the options win over it.
  std::string value;
  // A variable that is set but empty counts as unset and leaves the default in place.
  if (platform::GetEnv("TARVIK_HOST", &value) && !value.empty()) o->host = value;
  if (platform::GetEnv("TARVIK_PORT", &value) && !value.empty()) {
    int64_t port;
    if (!ParseBounded(value, 1, 65535, &port)) return fail("TARVIK_PORT: '" + value + "' is not a port number");
    o->port = static_cast<unsigned short>(port);
  }
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    // Once the session's device is named, the rest belongs to its commands.
    if (!positional.empty() && positional[0] == "session" && positional.size() >= 2) break;
    int64_t v;
    if (a == "-h" || a == "--help") return kCliHelp;
    if (a == "--version") return kCliVersion;
    if (a == "--json") {
      o->json = true;
    } else if (a == "--metrics") {
      o->metrics = true;
    } else if (a == "--socket") {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') return fail("--socket needs a path");
      o->socket = argv[++i];
    } else if (a == "--host" || a == "--port" || a == "--timeout") {
      if (i + 1 >= argc) return fail(a + " needs a value");
      const std::string value = argv[++i];
      if (a == "--host") {
        if (value.empty()) return fail("--host needs a value");
        o->host = value;
      } else if (a == "--port") {
        if (!ParseBounded(value, 1, 65535, &v)) return fail("--port: '" + value + "' is not a port number");
        o->port = static_cast<unsigned short>(v);
      } else {
        if (!ParseBounded(value, 1, 24LL * 3600 * 1000, &v)) return fail("--timeout: bad time '" + value + "'");
        o->timeoutMs = static_cast<unsigned long>(v);
      }
    } else if (a.size() > 1 && a[0] == '-') {
      return fail("unknown option '" + a + "'");
    } else {
      positional.push_back(a);
    }
  }
  // Continues from where the loop above stopped. For other commands i has already reached argc and
  // nothing is added.
  for (; i < argc; ++i) o->sessionWords.push_back(argv[i]);

  if (positional.empty()) return fail("no command given");
  const std::string& cmd = positional[0];
  o->command = cmd;
  // The number of positional words including the command itself: 1 for commands without a device,
  // 2 for those that need one.
  size_t wanted;
  if (cmd == "list" || cmd == "log" || cmd == "config" || cmd == "wsid" || cmd == "logpath" || cmd == "status" ||
      cmd == "watch") {
    wanted = 1;
  } else if (cmd == "info" || cmd == "prt" || cmd == "session") {
    wanted = 2;
  } else if (cmd == "help") {
    return kCliHelp;
  } else {
    return fail("unknown command '" + cmd + "'");
  }
  // Checked only now because --metrics may come before or after the command word.
  if (o->metrics && cmd != "status") return fail("--metrics goes with status only");
  if (positional.size() < wanted) return fail(cmd + " needs a device name (for example PRT1)");
  if (positional.size() > wanted) return fail(cmd + ": unexpected argument '" + positional[wanted] + "'");
  if (wanted == 2) {
    std::string why;
    // The device name is validated here, so a malformed one ends as a usage error carrying the
    // parser's own reason.
    if (!DeviceName::Parse(positional[1], &o->device, &why)) return fail(why);
  }
  return kCliOk;
}

// The limits, option names and defaults quoted in this text are not derived from the parsers
// above, so a change there, such as to the flush masks 1 to 3, has to be repeated here by hand.
std::string UsageText() {
  return "Usage: tarvik [OPTIONS] COMMAND [ARGS]\n"
         "\n"
         "Talks to the Tarvik peripheral manager (tarvikd) over TCP.\n"
         "\n"
         "Commands:\n"
         "  list                 the configured devices, one name per line\n"
         "  info DEV             the description of device DEV\n"
         "  log                  the service's log file\n"
         "  config               the service's configuration file (secrets masked by the service)\n"
         "  wsid                 the workstation identifier\n"
         "  logpath              the full path of the service's log file\n"
         "  prt DEV              the print settings of spooler printer DEV\n"
         "  session DEV [CMD...] opens DEV, runs the session commands given as arguments or, when\n"
         "                       there are none, read from standard input, then closes DEV\n"
         "  status               every device with its status, sessions, lock and counters, from\n"
         "                       the service's local status endpoint (no device is opened);\n"
         "                       --json: the service's document; --metrics: Prometheus text\n"
         "  watch                one line per status or lock change, until interrupted\n"
         "\n"
         "Session commands:\n"
         "  lock [MS] [--preempt]   asks for the device lock, to be granted within MS ms\n"
         "                          (default 10000); --preempt takes it from its holder at once\n"
         "  unlock                  releases the lock and cancels a pending lock request\n"
         "  write SOURCE [OPTION...] writes data to the device; SOURCE is FILE, - (standard input,\n"
         "                          only when the commands are arguments) or --hex HEX (hex\n"
         "                          digits, blanks or ':' allowed between bytes)\n"
         "      --job ID NAME         job identifier and job name\n"
         "      --delivery MS         how long the request may wait to be started (default 10000)\n"
         "      --response MS         how long the device may take (default: the delivery time)\n"
         "      --expect-response     the write completes only when the device has answered\n"
         "      --wait-complete       also waits until the write has ended on the device and\n"
         "                            prints how (event 23); a write that did not get\n"
         "                            through makes the exit status 1\n"
         "      --prop KEY=VALUE      a property for the driver (repeatable)\n"
         "      --query-version N     protocol version of the write query (default 7)\n"
         "  flush MASK              cancels pending requests: 1 writes, 2 locks, 3 both\n"
         "  close                   closes the device; the service then ends the session\n"
         "  wait MS                 pauses, printing whatever arrives meanwhile\n"
         "\n"
         "  As arguments, commands follow each other as words; a ';' word (quoted for the shell:\n"
         "  \\; or ';') may separate them, and any ';' ends a command:\n"
         "      tarvik session BTP1 lock 5000 write pass.txt --job 7 Boarding unlock\n"
         "      tarvik session BTP1 lock \\; write --hex 1B40 \\; unlock\n"
         "  On standard input: the same words, any number of commands per line, with '...' and\n"
         "  \"...\" quoting and '#' comments; a bad line is reported and skipped.\n"
         "  Every reply and event is printed as it arrives. Each command waits for its reply\n"
         "  (lock and write: up to their own time-out plus --timeout; others: --timeout) before\n"
         "  the next one is sent. After the last command the device is closed (unless a close\n"
         "  was given) and outstanding replies are awaited up to --timeout.\n"
         "\n"
         "Options (before the command):\n"
         "  --host HOST     address of the service (default: $TARVIK_HOST, else 127.0.0.1)\n"
         "  --port PORT     TCP port of the service (default: $TARVIK_PORT, else 9100)\n"
         "  --json          print each reply and event as one JSON object per line; byte fields\n"
         "                  (\"data\") are text when they are valid UTF-8, otherwise one code\n"
         "                  point U+0000..U+00FF per byte with \"dataIsLatin1\": true\n"
         "  --timeout MS    bound of the connection and of each wait for a reply (default 10000)\n"
         "  --socket PATH   status endpoint of status and watch (default: $TARVIK_STATUS_SOCKET,\n"
         "                  else /run/tarvik/status.sock)\n"
         "  -h, --help      this text\n"
         "  --version       the version of the protocol spoken\n"
         "\n"
         "DEV is a device name: the type's letters then the decimal index, e.g. BTP1 or prt2\n"
         "(letters are upper-cased).\n"
         "\n"
         "Exit status: 0 success; 1 a reply carried an error (its code and text are printed) or\n"
         "the service refused the message; 2 bad usage; 3 no connection, connection lost, or no\n"
         "reply in time.\n";
}

}  // namespace TVK
