// The simulator process: the ports (one pseudo-terminal each, linked as
// $TARVIK_SERIAL_DIR/COMn), the devices on them, line pacing, and the
// commands that drive it all, from the control socket, a script or the
// terminal.
//
// Threads: everything runs on the one thread that runs the io_context; the
// terminal reader thread only posts lines to it. No locks.
#ifndef TVK_DEVSIM_SIMULATOR_H
#define TVK_DEVSIM_SIMULATOR_H

#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <asio.hpp>

#include "SimDevice.h"

namespace platform {
struct PseudoTerminal;
}

namespace devsim {

// Splits a command line into words: blanks separate, '...' and "..." quote,
// and inside "..." (or a bare word) \n \r \t \\ \" \xHH are escapes. False
// with a reason on an unfinished quote or a bad escape.
bool SplitWords(const std::string& line, std::vector<std::string>* words, std::string* error);
// Hex digits with optional blanks or ':' between bytes.
bool ParseHex(const std::string& text, Bytes* out);

struct SimulatorOptions {
  std::string serialDir;      // where COMn links are made
  std::string modemLinesDir;  // state directory of the modem-line interposer ("" = none)
  uint32_t baud = 0;          // 0: unpaced; otherwise pace every port at this rate
  bool paceAtConfigured = false;
  bool showRaw = false;
};

class Simulator {
 public:
  typedef std::function<void(const std::string&)> Reply_t;

  Simulator(asio::io_context& io, std::ostream& out, const SimulatorOptions& options);
  ~Simulator();

  // Adds a device on its configured port (a port already used by an earlier
  // device is shared). False with a reason.
  bool addDevice(const std::string& name, const std::string& portName, const LinkSettings& settings,
                 std::string* error);
  // Opens every port and makes its link. False with a reason.
  bool start(std::string* error);
  // Unplugs everything and removes the links.
  void stop();

  // Runs one command line; `reply` gets exactly one line ("ok ..." or
  // "error ..."), at once or later (waits, sleeps).
  void execute(const std::string& line, Reply_t reply);
  static const char* Help();

  // Runs lines one after the other, each once the previous one has replied;
  // each line's reply goes to the function given with it (which may keep the
  // queue's owner alive until then).
  class LineQueue {
   public:
    explicit LineQueue(Simulator& sim) : _sim(sim) {}
    void push(const std::string& line, Reply_t out);
   private:
    void next();
    Simulator& _sim;
    std::deque<std::pair<std::string, Reply_t> > _lines;
    bool _busy = false;
  };

 private:
  struct Port;
  struct PendingByte {
    uint8_t b;
    uint64_t readUs;
    uint64_t dueUs;
    bool endsAck;
  };
  struct MessageWaiter {
    SimDevice* device;
    size_t after;  // the number of messages already read
    std::unique_ptr<asio::steady_timer> timer;
    Reply_t reply;
  };

  SimDevice* deviceNamed(const std::string& name) const;
  Port* portOf(const SimDevice* device) const;
  bool plug(Port& port, std::string* error);
  void unplug(Port& port);
  void startRead(Port& port);
  void onRead(Port& port, const uint8_t* data, size_t n);
  void deliver(Port& port, const PendingByte& byte);
  void queueTx(Port& port, const Bytes& bytes, SimDevice::SendKind_t kind);
  void flushTx(Port& port, uint64_t nowUs);
  void pump();
  void schedule(uint64_t atUs);
  void onMessage(SimDevice& device, const ReceivedMessage& message);
  void answerWaiters(SimDevice& device);
  bool writeModemLines(Port& port, std::string* error);
  void say(const std::string& who, const std::string& line);
  std::string messageLine(const ReceivedMessage& m) const;
  std::string stats(const SimDevice& device) const;

  asio::io_context& _io;
  std::ostream& _out;
  SimulatorOptions _options;
  std::vector<std::unique_ptr<Port> > _ports;
  std::vector<std::unique_ptr<SimDevice> > _devices;
  std::map<const SimDevice*, size_t> _read;  // messages already handed to wait-message
  std::vector<std::unique_ptr<MessageWaiter> > _waiters;
  asio::steady_timer _timer;
  uint64_t _timerAt = 0;
};

uint64_t NowUs();

}  // namespace devsim

#endif
