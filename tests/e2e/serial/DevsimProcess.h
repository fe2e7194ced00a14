// The device simulator run by an end-to-end test: its own configuration
// file (the same devices as the service's), its pseudo-terminals linked in a
// private serial directory, and its control socket.
#ifndef TVK_E2E_DEVSIMPROCESS_H
#define TVK_E2E_DEVSIMPROCESS_H

#include <map>
#include <string>
#include <vector>

#include "ControlClient.h"
#include "platform/ChildProcess.h"

namespace tvke2e {

// A message the simulated device decoded, from a wait-message reply.
struct SimMessage {
  bool ok = false;
  std::string reply;  // the whole reply line
  std::string data;   // the message's bytes
  unsigned blocks = 0;
  unsigned long long firstUs = 0, lastUs = 0;
};

class DevsimProcess {
 public:
  DevsimProcess();
  // Stops the simulator and removes its directory (unless TVK_KEEP_E2E_DIR is set).
  ~DevsimProcess();

  // Writes the configuration, starts tarvik-devsim on the named devices and
  // waits until its control socket answers.
  bool start(const std::string& devicesXml, const std::vector<std::string>& devices, std::string* error,
             const std::vector<std::string>& extraArgs = std::vector<std::string>());
  void stop();

  // The directory to give tarvikd as TARVIK_SERIAL_DIR.
  const std::string& serialDir() const { return _serialDir; }
  const std::string& controlPath() const { return _control; }
  // What the simulator printed.
  std::string output() const;

  // One command; its reply line ("ok ..." / "error ..."), "" on no reply.
  std::string command(const std::string& line, unsigned long timeoutMs = 30000);
  // The command must answer "ok"; a failure is recorded.
  void mustDo(const std::string& line);
  // The next message the device (or the first device) received.
  SimMessage waitMessage(const std::string& device, unsigned long timeoutMs = 15000);
  // The counters of `stats` by name.
  std::map<std::string, std::string> stats(const std::string& device);
  // Waits until the counter `key` of `stats` reads `value`; true when it did.
  bool waitStat(const std::string& device, const std::string& key, const std::string& value,
                unsigned long timeoutMs = 10000);

 private:
  platform::ChildProcess _process;
  devsim::ControlClient _client;
  std::string _dir, _serialDir, _control;
};

// A <device> element on a serial port (that reconnects), its <settings>
// attributes and link <protocol> element given whole.
std::string SerialDeviceXml(const std::string& type, int index, const std::string& port, const std::string& settings,
                            const std::string& protocol, unsigned baud = 38400);

// The quoted form of data for a simulator command (any bytes).
std::string SimData(const std::string& bytes);

}  // namespace tvke2e

#endif
