/*
 * Runs tarvik-devsim as a child process and talks to it in text lines over its control socket. The
 * constructor fixes the paths in a fresh temporary directory, start() writes the configuration
 * there, launches the child and connects the client, and the other calls then send commands
 * through that client. Replies are lines of key=value words, which Field() and stats() take apart.
 * A command therefore needs a start() that returned true.
 */
#include "DevsimProcess.h"

#include <gtest/gtest.h>

#include <sstream>

#include "TarvikdProcess.h"
#include "platform/Platform.h"

namespace tvke2e {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The value of `key=` in a reply line; for hex= everything to the end.
std::string Field(const std::string& line, const std::string& key) {
  // The leading space makes the key match a whole word: "us" is not found inside " first_us=5".
  const std::string k = " " + key + "=";
  const size_t at = line.find(k);
  if (at == std::string::npos) return std::string();
  const size_t from = at + k.size();
  // The hex bytes are themselves separated by spaces, so this field has to be the last on the
  // line.
  if (key == "hex") return line.substr(from);
  const size_t end = line.find(' ', from);
  return line.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

}  // namespace

std::string SerialDeviceXml(const std::string& type, int index, const std::string& port, const std::string& settings,
                            const std::string& protocol, unsigned baud) {
  return "<device type=\"" + type + "\" index=\"" + std::to_string(index) + "\">\n  <settings " + settings +
         "/>\n  <serial-port name=\"" + port + "\" baudrate=\"" + std::to_string(baud) +
         "\" data-bits=\"8\" parity=\"N\" stop-bits=\"1\" reconnect=\"true\"/>\n  " + protocol + "\n</device>\n";
}

// "A\n" becomes "--hex 41 0A"; empty data becomes a pair of quotes.
std::string SimData(const std::string& bytes) {
  std::string hex = "--hex";
  static const char digits[] = "0123456789ABCDEF";
  if (bytes.empty()) return "\"\"";
  // Unsigned, so that a byte above 7F does not give a negative index into the digits.
  for (unsigned char c : bytes) {
    hex += ' ';
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

DevsimProcess::DevsimProcess() {
  _dir = platform::MakeTempPath("tvk-devsim-", true);
  _serialDir = _dir + "/serial";
  _control = _dir + "/control.sock";
}

DevsimProcess::~DevsimProcess() {
  // The child has its output file and socket in this directory, so it ends before the tree is
  // removed.
  stop();
  std::string keep;
  if (!platform::GetEnv("TVK_KEEP_E2E_DIR", &keep) || keep.empty()) platform::RemoveTree(_dir);
}

void DevsimProcess::stop() {
  if (_process.isRunning()) {
    _process.terminate();
    if (!_process.wait(5000, nullptr)) {
      _process.kill();
      _process.wait(5000, nullptr);
    }
  }
}

std::string DevsimProcess::output() const { return ReadFile(_dir + "/devsim.out"); }

bool DevsimProcess::start(const std::string& devicesXml, const std::vector<std::string>& devices, std::string* error,
                          const std::vector<std::string>& extraArgs) {
  const std::string config = _dir + "/tarvik_conf.xml";
  WriteFile(_dir + "/tarvik_conf.xsd", ReadFile(TVK_SCHEMA_PATH));
  // The simulator reads only the devices; the TCP port is the service's business.
  WriteFile(config, ConfigurationXml(9, "E2E-WS-01", devicesXml));
  std::vector<std::string> args = {"--config", config, "--serial-dir", _serialDir, "--control", _control, "--raw"};
  for (const std::string& d : devices) {
    args.push_back("--device");
    args.push_back(d);
  }
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  if (!_process.start(TVK_DEVSIM_PATH, args, platform::EnvironmentList(), std::string(), _dir + "/devsim.out", error))
    return false;
  // Up to 200 tries 25 ms apart, about 5 s of sleep. A child that has already ended stops the wait
  // at once, with its output as the reason.
  for (int i = 0; i < 200; ++i) {
    if (!_process.isRunning()) {
      *error = "tarvik-devsim ended: " + output();
      return false;
    }
    std::string why;
    if (_client.connect(_control, &why)) return true;
    platform::SleepMs(25);
  }
  *error = "tarvik-devsim did not open its control socket: " + output();
  return false;
}

std::string DevsimProcess::command(const std::string& line, unsigned long timeoutMs) {
  std::string reply;
  _client.command(line, &reply, timeoutMs);
  return reply;
}

void DevsimProcess::mustDo(const std::string& line) {
  const std::string reply = command(line);
  // An empty reply fails here too, and the test goes on after the failure.
  EXPECT_EQ(0u, reply.compare(0, 2, "ok")) << line << " -> " << reply;
}

SimMessage DevsimProcess::waitMessage(const std::string& device, unsigned long timeoutMs) {
  SimMessage m;
  // The client waits 5 s longer than the simulator, so the simulator's own timeout reply can still
  // arrive.
  m.reply = command(device + " wait-message " + std::to_string(timeoutMs), timeoutMs + 5000);
  if (m.reply.compare(0, 10, "ok message") != 0) return m;
  m.ok = true;
  m.blocks = static_cast<unsigned>(std::stoul(Field(m.reply, "blocks")));
  m.firstUs = std::stoull(Field(m.reply, "first_us"));
  m.lastUs = std::stoull(Field(m.reply, "last_us"));
  const std::string hex = Field(m.reply, "hex");
  // Each byte takes three characters, two digits and a space: "41 0A" is read at i = 0 and i = 3.
  for (size_t i = 0; i + 1 < hex.size(); i += 3) m.data += static_cast<char>(HexValue(hex[i]) * 16 + HexValue(hex[i + 1]));
  return m;
}

std::map<std::string, std::string> DevsimProcess::stats(const std::string& device) {
  std::map<std::string, std::string> out;
  std::istringstream words(command(device + " stats"));
  for (std::string w; words >> w;) {
    const size_t eq = w.find('=');
    if (eq != std::string::npos) out[w.substr(0, eq)] = w.substr(eq + 1);
  }
  return out;
}

bool DevsimProcess::waitStat(const std::string& device, const std::string& key, const std::string& value,
                             unsigned long timeoutMs) {
  // The counter is read before the time is checked, so a timeout of 0 still reads it once. Only
  // the sleeps are counted, not the time the commands take.
  for (unsigned long waited = 0;; waited += 20) {
    if (stats(device)[key] == value) return true;
    if (waited >= timeoutMs) return false;
    platform::SleepMs(20);
  }
}

}  // namespace tvke2e
