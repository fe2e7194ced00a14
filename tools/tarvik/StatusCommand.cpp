/*
 * Talks to the service over a local socket: one request word goes out, and JSON documents come
 * back, one to a line. RunStatusCommand() picks the path, connects, sends, and takes lines from
 * ReadLine(), which keeps surplus bytes for the next call. With the JSON option a line is passed
 * on unparsed; otherwise JsonReader turns it into a tree of Json values, and StatusTable(),
 * StatusMetrics() or WatchLine() renders it. The renderers rely on lenient lookups: an absent
 * field reads as null, not as an error.
 */
#include "StatusCommand.h"

#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "SessionRunner.h"
#include "platform/LocalSocket.h"
#include "platform/Platform.h"

namespace TVK {

namespace {

// Just enough JSON for the endpoint's documents: objects, arrays, strings,
// integers, true, false, null.
struct Json {
  // One struct serves for all kinds of value, and kind tells which member counts; the others keep
  // their defaults. A null therefore also reads as number 0.
  enum Kind_t { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  bool flag = false;
  long long number = 0;
  std::string text;
  std::vector<Json> items;
  std::map<std::string, Json> fields;

  // A missing key, or a lookup in something that is not an object, gives one shared null, so
  // lookups can be chained without tests: doc["service"]["version"] is null when there is no
  // service. A reference to a found field lives no longer than the tree.
  const Json& operator[](const std::string& key) const {
    static const Json none;
    auto it = fields.find(key);
    return it == fields.end() ? none : it->second;
  }
  // Numbers become decimal text; null, true, false, arrays and objects give an empty string.
  std::string str() const { return kind == kString ? text : kind == kNumber ? std::to_string(number) : ""; }
};

// A recursive-descent parser with one position, _i, that moves forward through the text. When
// value() or string() returns false the whole parse is given up. The reader keeps a reference to
// the text, which must outlive it.
class JsonReader {
 public:
  explicit JsonReader(const std::string& text) : _s(text), _i(0) {}
  bool read(Json* out, std::string* error) {
    // One value must fill the text, with nothing but white space after it, so "{} x" is refused.
    // On failure *out may hold the part read so far.
    if (!value(out, 0) || (skip(), _i != _s.size())) {
      *error = "the status endpoint's answer is not the expected JSON (at byte " + std::to_string(_i) + ")";
      return false;
    }
    return true;
  }

 private:
  void skip() {
    while (_i < _s.size() && (_s[_i] == ' ' || _s[_i] == '\n' || _s[_i] == '\r' || _s[_i] == '\t')) ++_i;
  }
  // Moves on only when the whole word matches, so several words can be tried from the same place.
  // What follows is the caller's matter: in "nullx" the x is refused there.
  bool literal(const char* word) {
    const std::string w(word);
    if (_s.compare(_i, w.size(), w) != 0) return false;
    _i += w.size();
    return true;
  }
  // Starts at the opening quote and leaves _i behind the closing one. Text is appended to *out,
  // which callers hand over empty. A text that ends before the closing quote gives false.
  bool string(std::string* out) {
    if (_i >= _s.size() || _s[_i] != '"') return false;
    ++_i;
    while (_i < _s.size() && _s[_i] != '"') {
      char c = _s[_i++];
      if (c == '\\') {
        if (_i >= _s.size()) return false;
        char e = _s[_i++];
        if (e == 'u') {
          if (_i + 4 > _s.size()) return false;
          // Four hex digits, of which the low byte is kept: 0009 gives 9, a tab.
          unsigned code = static_cast<unsigned>(std::stoul(_s.substr(_i, 4), nullptr, 16));
          _i += 4;
          // The endpoint escapes control characters only.
          *out += static_cast<char>(code & 0xFF);
        } else {
          *out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
        }
      } else {
        *out += c;
      }
    }
    if (_i >= _s.size()) return false;
    ++_i;
    return true;
  }
  bool value(Json* out, int depth) {
    // The outermost value has depth 0, so depth 16 is still read and the next level is refused.
    // This bounds the recursion.
    if (depth > 16) return false;
    skip();
    if (_i >= _s.size()) return false;
    const char c = _s[_i];
    if (c == '{') {
      out->kind = Json::kObject;
      ++_i;
      skip();
      // The empty object needs its own exit, because the loop below insists on a key. For the same
      // reason a comma just before the closing brace is refused.
      if (_i < _s.size() && _s[_i] == '}') return ++_i, true;
      for (;;) {
        skip();
        std::string key;
        if (!string(&key)) return false;
        skip();
        if (_i >= _s.size() || _s[_i++] != ':') return false;
        if (!value(&out->fields[key], depth + 1)) return false;
        skip();
        if (_i < _s.size() && _s[_i] == ',') {
          ++_i;
          continue;
        }
        return _i < _s.size() && _s[_i++] == '}';
      }
    }
    if (c == '[') {
      out->kind = Json::kArray;
      ++_i;
      skip();
      if (_i < _s.size() && _s[_i] == ']') return ++_i, true;
      for (;;) {
        // The element is added first and filled in place. The pointer stays valid during the
        // recursion, which adds to the element's own list and not to this one.
        out->items.emplace_back();
        if (!value(&out->items.back(), depth + 1)) return false;
        skip();
        if (_i < _s.size() && _s[_i] == ',') {
          ++_i;
          continue;
        }
        return _i < _s.size() && _s[_i++] == ']';
      }
    }
    if (c == '"') {
      out->kind = Json::kString;
      return string(&out->text);
    }
    if (literal("null")) return out->kind = Json::kNull, true;
    if (literal("true")) return out->kind = Json::kBool, out->flag = true, true;
    if (literal("false")) return out->kind = Json::kBool, out->flag = false, true;
    // Whole numbers with an optional minus. A fraction does not pass: of 1.5 the 1 is read, and
    // the caller then refuses the point.
    size_t end = _i;
    if (end < _s.size() && _s[end] == '-') ++end;
    while (end < _s.size() && _s[end] >= '0' && _s[end] <= '9') ++end;
    if (end == _i) return false;
    out->kind = Json::kNumber;
    out->number = std::stoll(_s.substr(_i, end - _i));
    _i = end;
    return true;
  }

  const std::string& _s;
  size_t _i;
};

// For fields that may be absent or null. The number 0 becomes the text "0" and is shown as such.
std::string OrDash(const Json& v) {
  std::string s = v.str();
  return s.empty() ? "-" : s;
}

// Text that fills its column still gets one space, so neighbours do not run together. With width
// 8, "COM1" gets four spaces; an eight-letter name gets one and shifts the rest of its row by one.
std::string Pad(const std::string& s, size_t width) { return s.size() >= width ? s + " " : s + std::string(width - s.size(), ' '); }

// Prometheus label values: backslash, double quote and line end escaped.
std::string Label(const std::string& s) {
  std::string out;
  for (char c : s) {
    // The character itself is added further down, behind its backslash. A line end is replaced as
    // a whole, hence the continue.
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

// Local time of a wall-clock reading in ms, "YYYY-MM-DD HH:MM:SS".
std::string LocalTimeText(long long ms) {
  struct tm local;
  // Starts empty, so a reading that cannot be converted gives an empty string.
  char text[32] = "";
  if (platform::LocalTime(static_cast<int64_t>(ms / 1000), &local))
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// "since 2027-01-02 07:14:53: [COM1] Cannot open port: ...", with the time
// it came last when it came again; "-" when none.
std::string LastErrorText(const Json& device) {
  const Json& error = device["last_error"];
  if (error.kind != Json::kObject) return "-";
  std::string text = "since " + LocalTimeText(error["since_ms"].number);
  // With a count of 3 the result reads "since A (3 times, last B): text", with 1 just "since A:
  // text".
  if (error["count"].number > 1)
    text += " (" + error["count"].str() + " times, last " + LocalTimeText(error["last_ms"].number) + ")";
  return text + ": " + error["text"].str();
}

// --socket, else TARVIK_STATUS_SOCKET, each read as the service reads the
// variable (a bare name is a file of the runtime directory).
std::string SocketPath(const CliOptions& o) {
  if (!o.socket.empty()) {
    if (o.socket.find('/') != std::string::npos) return o.socket;
    return platform::ServiceRuntimeDirectory() + "/" + o.socket;
  }
  const std::string path = platform::StatusSocketPath();
  return path.empty() ? platform::ServiceRuntimeDirectory() + "/status.sock" : path;
}

// One line of the endpoint (up to its newline), or false.
bool ReadLine(platform::LocalSocket* s, std::string* pending, std::string* line, unsigned long timeoutMs) {
  char buffer[4096];
  for (;;) {
    // Looked for before anything is received, because one receive may have brought several lines.
    // With "a\nb\nc" pending, two calls return a and b at once, and the third waits for the rest
    // of c.
    size_t nl = pending->find('\n');
    if (nl != std::string::npos) {
      *line = pending->substr(0, nl);
      pending->erase(0, nl + 1);
      return true;
    }
    long n = platform::LocalReceive(s, buffer, sizeof buffer, timeoutMs);
    // Zero and negative results all end the read, whatever the cause. The time-out is given to
    // each receive anew, so a line that comes in pieces may take longer in all.
    if (n <= 0) return false;
    pending->append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

// *text is set at the end, so a document that cannot be parsed leaves it untouched.
bool StatusTable(const std::string& json, std::string* text, std::string* error) {
  Json doc;
  if (!JsonReader(json).read(&doc, error)) return false;
  const Json& service = doc["service"];
  std::ostringstream os;
  os << "tarvikd " << service["version"].str() << ": up " << service["uptime_s"].str() << " s, "
     << service["clients"].str() << " client(s), TCP port " << service["tcp_port"].str() << "\n";
  // The last error is the last column: it is as long as it is.
  const size_t widths[] = {8, 14, 9, 13, 9, 12, 6, 7, 7, 7, 10, 6, 8, 11, 0};
  // Widths, headers and the cells below are matched by index, and the loops count by widths: a new
  // column needs an entry in all three, at the same place.
  const char* headers[] = {"DEVICE", "PORT",   "TYPE",   "STATUS", "SESSIONS", "LOCK",       "LOCKQ",     "WRITEQ",
                           "DONE",   "FAILED", "BYTES", "NAKS",   "RETRIES",  "RECONNECTS", "LAST ERROR"};
  const size_t columns = sizeof widths / sizeof widths[0];
  std::string line;
  for (size_t i = 0; i < columns; ++i) line += Pad(headers[i], widths[i]);
  // Cuts the padding behind the last word: in "AB  " the last non-blank is at 1, so two characters
  // are kept.
  os << line.substr(0, line.find_last_not_of(' ') + 1) << "\n";
  for (const Json& d : doc["devices"].items) {
    const std::string cells[] = {d["name"].str(),         OrDash(d["port"]),          OrDash(d["port_type"]),
                                 d["status"].str(),       d["sessions"].str(),        OrDash(d["lock_holder"]),
                                 d["queued_locks"].str(), d["queued_writes"].str(),   d["writes_done"].str(),
                                 d["writes_failed"].str(), d["bytes_written"].str(), OrDash(d["naks"]),
                                 OrDash(d["retries"]),    OrDash(d["reconnects"]),    LastErrorText(d)};
    line.clear();
    for (size_t i = 0; i < columns; ++i) line += Pad(cells[i], widths[i]);
    os << line.substr(0, line.find_last_not_of(' ') + 1) << "\n";
  }
  *text = os.str();
  return true;
}

// The text format wants the samples of one metric together under its HELP and TYPE lines. That is
// why the device list is walked anew for each metric.
bool StatusMetrics(const std::string& json, std::string* text, std::string* error) {
  Json doc;
  if (!JsonReader(json).read(&doc, error)) return false;
  const Json& service = doc["service"];
  std::ostringstream os;
  auto family = [&](const char* name, const char* type, const char* help) {
    os << "# HELP " << name << " " << help << "\n# TYPE " << name << " " << type << "\n";
  };
  family("tarvik_uptime_seconds", "gauge", "Seconds since the service started.");
  os << "tarvik_uptime_seconds " << service["uptime_s"].str() << "\n";
  family("tarvik_clients", "gauge", "Client connections open now.");
  os << "tarvik_clients " << service["clients"].str() << "\n";
  // Metrics that are plain numbers of a device are described as data, with field as the key looked
  // up in the device object. Those that need a computed value have their own loops above.
  struct Series {
    const char* name;
    const char* type;
    const char* help;
    const char* field;
  };
  const Series series[] = {
      {"tarvik_device_sessions", "gauge", "Sessions that have the device open.", "sessions"},
      {"tarvik_device_queued_locks", "gauge", "Lock requests waiting.", "queued_locks"},
      {"tarvik_device_queued_writes", "gauge", "Writes waiting or running.", "queued_writes"},
      {"tarvik_device_writes_done_total", "counter", "Writes answered as done.", "writes_done"},
      {"tarvik_device_writes_failed_total", "counter", "Writes answered with an error.", "writes_failed"},
      {"tarvik_device_written_bytes_total", "counter", "Bytes of the writes done.", "bytes_written"},
      {"tarvik_device_naks_total", "counter", "Negative acknowledgements from the device.", "naks"},
      {"tarvik_device_retries_total", "counter", "Blocks or requests sent again.", "retries"},
      {"tarvik_device_reconnects_total", "counter", "Times the link was made again.", "reconnects"},
  };
  const std::vector<Json>& devices = doc["devices"].items;
  family("tarvik_device_status", "gauge", "1 for the device's physical status, 0 for the others.");
  for (const Json& d : devices) {
    // An OFFLINE device gives 0, 1, 0, 0, so a change of status shows as one series falling and
    // another rising. A status outside this list gives four zeros.
    for (const char* status : {"ONLINE", "OFFLINE", "SWITCHED-OFF", "DISCONNECTED"}) {
      os << "tarvik_device_status{device=\"" << Label(d["name"].str()) << "\",status=\"" << status << "\"} "
         << (d["status"].str() == status ? 1 : 0) << "\n";
    }
  }
  family("tarvik_device_last_error_since_seconds", "gauge",
         "Since when (Unix time) the device's last error, in the label error, stands; devices without one are left "
         "out.");
  for (const Json& d : devices) {
    const Json& error = d["last_error"];
    if (error.kind != Json::kObject) continue;
    // Integer division turns milliseconds into whole seconds: 5999 gives 5.
    os << "tarvik_device_last_error_since_seconds{device=\"" << Label(d["name"].str()) << "\",error=\""
       << Label(error["text"].str()) << "\"} " << error["since_ms"].number / 1000 << "\n";
  }
  family("tarvik_device_locked", "gauge", "1 while a session holds the device's lock.");
  for (const Json& d : devices)
    os << "tarvik_device_locked{device=\"" << Label(d["name"].str()) << "\"} "
       << (d["lock_holder"].kind == Json::kString ? 1 : 0) << "\n";
  for (const Series& s : series) {
    bool any = false;
    // A first pass over the devices, so that no heading is written without samples. The second
    // pass skips a device whose own field is not a number, so devices may differ in what they
    // report.
    for (const Json& d : devices) any = any || d[s.field].kind == Json::kNumber;
    // A counter no driver keeps is left out rather than shown as 0.
    if (!any) continue;
    family(s.name, s.type, s.help);
    for (const Json& d : devices) {
      if (d[s.field].kind != Json::kNumber) continue;
      os << s.name << "{device=\"" << Label(d["name"].str()) << "\"} " << d[s.field].str() << "\n";
    }
  }
  *text = os.str();
  return true;
}

// Two shapes of line are told apart: one whose event is "watching" and whose devices field is a
// count, and the rest, which carry one device object.
bool WatchLine(const std::string& json, std::string* text, std::string* error) {
  Json line;
  if (!JsonReader(json).read(&line, error)) return false;
  if (line["event"].str() == "watching") {
    *text = "watching " + line["devices"].str() + " device(s)";
    return true;
  }
  const Json& d = line["device"];
  struct tm local;
  char when[16] = "";
  // The eight characters and the final zero fit in the buffer. If the time cannot be converted,
  // the line starts with a blank.
  if (platform::LocalTime(static_cast<int64_t>(line["time_ms"].number / 1000), &local)) {
    std::strftime(when, sizeof when, "%H:%M:%S", &local);
  }
  *text = std::string(when) + " " + d["name"].str() + " " + line["event"].str() + ": " + d["status"].str() +
          ", lock " + (d["lock_holder"].kind == Json::kString ? d["lock_holder"].str() : std::string("free")) +
          ", " + d["sessions"].str() + " session(s), " + d["queued_locks"].str() + " lock(s) and " +
          d["queued_writes"].str() + " write(s) queued";
  return true;
}

int RunStatusCommand(const CliOptions& o, std::ostream& out, std::ostream& err) {
  const std::string path = SocketPath(o);
  platform::LocalSocket* s = nullptr;
  std::string error;
  if (!platform::LocalConnect(path, &s, &error)) {
    err << "tarvik: " << error << " (is tarvikd running, with its status endpoint there? --socket names another)"
        << std::endl;
    return kExitConnection;
  }
  // Closes the socket on all the returns below; the return above comes before there is one to
  // close.
  std::unique_ptr<platform::LocalSocket, void (*)(platform::LocalSocket*)> guard(s, &platform::LocalClose);
  const bool watch = o.command == "watch";
  if (!platform::LocalSend(s, watch ? "watch\n" : "status\n", o.timeoutMs)) {
    err << "tarvik: cannot send to " << path << std::endl;
    return kExitConnection;
  }
  std::string pending, line;
  if (!watch) {
    if (!ReadLine(s, &pending, &line, o.timeoutMs)) {
      err << "tarvik: no answer from " << path << " in time" << std::endl;
      return kExitConnection;
    }
    std::string text;
    // Passed on as received, so the exit status says nothing about the content.
    if (o.json) {
      out << line << std::endl;
      return kExitOk;
    }
    if (!(o.metrics ? StatusMetrics(line, &text, &error) : StatusTable(line, &text, &error))) {
      err << "tarvik: " << error << std::endl;
      return kExitReplyError;
    }
    out << text << std::flush;
    return kExitOk;
  }
  // Follows the stream until the service closes it (or the user stops us).
  while (ReadLine(s, &pending, &line, 24UL * 3600 * 1000)) {
    std::string text;
    if (o.json) {
      out << line << std::endl;
    } else if (WatchLine(line, &text, &error)) {
      out << text << std::endl;
    } else {
      // A line that cannot be read is reported and the watch goes on with the next.
      err << "tarvik: " << error << std::endl;
    }
  }
  err << "tarvik: the status stream of " << path << " ended" << std::endl;
  // A watch has no end of its own, so leaving the loop counts as a lost connection.
  return kExitConnection;
}

}  // namespace TVK
