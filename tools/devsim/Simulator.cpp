/*
 * Runs simulated devices behind pseudo-terminals, paces the bytes both ways and executes the text
 * commands that drive them. Bytes read from a port wait in rx until the line would have carried
 * them; pump then hands them to the devices, whose answers come back through the send hook into tx
 * and are written when due. pump also runs the devices' time-outs, answers waiting commands and
 * arms one timer for the next due moment, so whatever queues bytes or changes a device has to be
 * followed by pump. Everything runs on one asio loop without locks.
 */
#include "Simulator.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <ostream>
#include <sstream>

#include "ModemLines.h"
#include "platform/PseudoTerminal.h"

namespace devsim {

// Microseconds since the steady clock's own epoch. schedule turns such a value straight back into
// a steady_clock time point, so the clock and the unit must stay the same in both places.
uint64_t NowUs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// One serial port with the devices that share it. Callbacks and send hooks keep its address, so it
// is allocated on its own and does not move when further ports are added.
struct Simulator::Port {
  explicit Port(asio::io_context& io) : readBuf(4096), io(io) {}
  std::string name;  // COMn
  std::string link;  // serialDir/COMn
  std::vector<SimDevice*> devices;
  platform::PseudoTerminal* pty = nullptr;
  std::unique_ptr<asio::posix::stream_descriptor> sd;
  // Goes up on each successful plug and on each unplug. Callbacks remember the value they started
  // with and do nothing when it has changed, so a late one cannot act on a newer pty.
  unsigned generation = 0;
  bool plugged = false;
  bool writeBlocked = false;
  std::vector<uint8_t> readBuf;
  std::deque<PendingByte> rx, tx;
  // When each direction of the line becomes free again; Carried moves these forward.
  uint64_t rxLineUs = 0, txLineUs = 0;
  uint32_t baud = 0;  // 0: unpaced
  uint32_t bitsPerChar = 10;
  // When the last byte of our latest ACK was written; 0 when no turnaround is being measured.
  uint64_t ackWrittenUs = 0;
  std::vector<uint64_t> turnaroundsUs;
  bool dsr = true, cts = true;  // the device's modem lines, when the interposer gives them
  std::string slave;
  std::unique_ptr<asio::steady_timer> replugTimer;
  asio::io_context& io;
  // Time of one character, rounded up so that pacing is never faster than the line. At 9600 baud
  // and 10 bits: (10000000 + 9599) / 9600 = 1042 us. 0 means unpaced, which Carried tests for.
  uint64_t byteUs() const { return baud == 0 ? 0 : (1000000ull * bitsPerChar + baud - 1) / baud; }
};

namespace {

// Accepts plain decimal digits only, without sign or blanks. The limit of 12 characters keeps the
// sum from overflowing a 64-bit unsigned long; on failure *out is left as it was.
bool ParseUnsigned(const std::string& text, unsigned long* out) {
  if (text.empty() || text.size() > 12) return false;
  unsigned long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  *out = v;
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The cast to unsigned char matters: tolower and toupper are undefined for negative values, which
// a plain char above 0x7F can be.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Takes the element at the rounded position p * (n - 1), without interpolating. With 10 values and
// p = 0.99 that is 8.91 + 0.5, cut to index 9, the largest. The vector is passed by value, so
// sorting leaves the caller's in arrival order. An empty one gives 0.
uint64_t Percentile(std::vector<uint64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// When a byte handed to a line at `nowUs` has been carried over it: one
// character time after the line is free (at once when unpaced).
uint64_t Carried(uint64_t* lineUs, uint64_t nowUs, uint64_t byteUs) {
  // Bytes handed over together are spaced out by lineUs: with 1042 us per byte and an idle line,
  // two bytes at 5000 are carried at 6042 and 7084. Unpaced bytes leave lineUs untouched.
  if (byteUs == 0) return nowUs;
  *lineUs = std::max(*lineUs, nowUs) + byteUs;
  return *lineUs;
}

std::string WallTime() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  // Taken from the same clock reading as the seconds, so the two parts belong together; 7 ms
  // prints as .007.
  const long ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm tm = *std::localtime(&t);
  std::ostringstream os;
  os << std::put_time(&tm, "%H:%M:%S") << '.' << std::setw(3) << std::setfill('0') << ms;
  return os.str();
}

}  // namespace

// Splits a command line much as a shell does. Quoted and unquoted pieces that touch form one word,
// so a"b c"d gives the single word ab cd, and "" gives an empty word. On failure *error is set and
// *words holds the words finished before it.
bool SplitWords(const std::string& line, std::vector<std::string>* words, std::string* error) {
  words->clear();
  size_t i = 0;
  const size_t n = line.size();
  while (i < n) {
    while (i < n && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n')) ++i;
    if (i >= n) break;
    // Tested only where a word would begin, so a#b stays one word.
    if (line[i] == '#') break;  // a comment to the end of the line
    std::string word;
    while (i < n && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' && line[i] != '\n') {
      const char c = line[i];
      // Between single quotes nothing is an escape, not even a backslash, so such a piece cannot
      // contain a single quote.
      if (c == '\'') {
        const size_t end = line.find('\'', i + 1);
        if (end == std::string::npos) {
          *error = "unfinished '...'";
          return false;
        }
        word += line.substr(i + 1, end - i - 1);
        i = end + 1;
        continue;
      }
      const bool quoted = c == '"';
      if (quoted) ++i;
      // Takes one piece: up to the closing quote, or for unquoted text up to a blank or a quote.
      // The loop around it then looks at what stopped it. Escapes work in both kinds, so an
      // escaped blank does not end a word.
      while (i < n && (quoted ? line[i] != '"' : (line[i] != ' ' && line[i] != '\t' && line[i] != '\'' &&
                                                   line[i] != '"' && line[i] != '\r' && line[i] != '\n'))) {
        if (line[i] != '\\') {
          word += line[i++];
          continue;
        }
        if (i + 1 >= n) {
          *error = "a \\ at the end of the line";
          return false;
        }
        const char e = line[i + 1];
        i += 2;
        switch (e) {
          case 'n': word += '\n'; break;
          case 'r': word += '\r'; break;
          case 't': word += '\t'; break;
          case '0': word += '\0'; break;
          case '\\': word += '\\'; break;
          case '"': word += '"'; break;
          case '\'': word += '\''; break;
          case ' ': word += ' '; break;
          // Exactly two digits are used: \x413 gives the byte 0x41 followed by the character 3.
          case 'x': {
            const int h = i < n ? HexDigit(line[i]) : -1;
            const int l = i + 1 < n ? HexDigit(line[i + 1]) : -1;
            if (h < 0 || l < 0) {
              *error = "\\x needs two hex digits";
              return false;
            }
            word += static_cast<char>(h * 16 + l);
            i += 2;
            break;
          }
          default:
            *error = std::string("unknown escape \\") + e;
            return false;
        }
      }
      if (quoted) {
        if (i >= n) {
          *error = "unfinished \"...\"";
          return false;
        }
        ++i;
      }
    }
    // Reached for an empty quoted word too, since a word was begun; commands can therefore be
    // given empty data.
    words->push_back(word);
  }
  return true;
}

// Pairs hex digits into bytes; 0241 and 02:41 both give 02 41. Empty text succeeds with no bytes.
// On failure *out may already hold the bytes before the bad character.
bool ParseHex(const std::string& text, Bytes* out) {
  out->clear();
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == '\t' || c == ',') {
      // A separator may not split a byte: 0 2 is refused rather than read as 02.
      if (high >= 0) return false;
      continue;
    }
    const int d = HexDigit(c);
    if (d < 0) return false;
    if (high < 0) {
      high = d;
    } else {
      out->push_back(static_cast<uint8_t>(high * 16 + d));
      high = -1;
    }
  }
  // A digit left without its partner makes the whole text invalid.
  return high < 0;
}

Simulator::Simulator(asio::io_context& io, std::ostream& out, const SimulatorOptions& options)
    : _io(io), _out(out), _options(options), _timer(io) {}

Simulator::~Simulator() { stop(); }

// endl flushes, so each line of the record can be seen as soon as it is written.
void Simulator::say(const std::string& who, const std::string& line) {
  _out << WallTime() << " [" << who << "] " << line << std::endl;
}

// Creates the port with the first device that names it; later devices join that port. Device names
// are compared without regard to case, port names exactly. Nothing is opened until start.
bool Simulator::addDevice(const std::string& name, const std::string& portName, const LinkSettings& settings,
                          std::string* error) {
  if (deviceNamed(name) != nullptr) {
    *error = "device " + name + " is given twice";
    return false;
  }
  Port* port = nullptr;
  for (auto& p : _ports)
    if (p->name == portName) port = p.get();
  if (port == nullptr) {
    _ports.emplace_back(new Port(_io));
    port = _ports.back().get();
    port->name = portName;
    port->link = _options.serialDir + "/" + portName;
    // A baud rate in the options wins over the device's configured one, which is used only when
    // paceAtConfigured is set; otherwise the port is unpaced. On a shared port the first device's
    // settings decide both the speed and the bits per character.
    port->baud = _options.baud != 0 ? _options.baud : (_options.paceAtConfigured ? settings.baud : 0);
    port->bitsPerChar = settings.bitsPerChar;
  }
  SimDevice::Hooks hooks;
  hooks.send = [this, port](const Bytes& b, SimDevice::SendKind_t kind) { queueTx(*port, b, kind); };
  hooks.say = [this, name](const std::string& line) { say(name, line); };
  // Looks the device up by name when a message comes, because the hooks are needed to construct
  // the device and no pointer to it exists yet.
  hooks.message = [this, name](const ReceivedMessage& m) { onMessage(*deviceNamed(name), m); };
  _devices.emplace_back(new SimDevice(name, settings, hooks));
  port->devices.push_back(_devices.back().get());
  return true;
}

// Stops at the first port that cannot be plugged in; the ports before it stay plugged until stop.
bool Simulator::start(std::string* error) {
  for (auto& p : _ports) {
    if (!plug(*p, error)) return false;
  }
  return true;
}

// Can be called again, as happens when the destructor follows quit: ports already unplugged are
// passed over and cancelling an idle timer does nothing.
void Simulator::stop() {
  for (auto& p : _ports) {
    if (p->plugged) unplug(*p);
    if (p->replugTimer) p->replugTimer->cancel();
  }
  _timer.cancel();
  for (auto& w : _waiters)
    if (w->timer) w->timer->cancel();
}

// Gives the port a fresh pty. The slave's name can differ from one plug to the next while
// port.link keeps its path, so the link is what the host should open.
bool Simulator::plug(Port& port, std::string* error) {
  std::string why;
  if (!platform::PseudoTerminalOpen(&port.pty, &why)) {
    *error = port.name + ": cannot open a pseudo-terminal: " + why;
    return false;
  }
  const std::string slave = platform::PseudoTerminalSlaveName(port.pty);
  if (!platform::ReplaceSymbolicLink(slave, port.link, &why)) {
    platform::PseudoTerminalClose(port.pty);
    port.pty = nullptr;
    *error = port.name + ": cannot link " + port.link + ": " + why;
    return false;
  }
  // The descriptor wraps the pty's master without becoming its owner: unplug releases it before
  // PseudoTerminalClose.
  port.sd.reset(new asio::posix::stream_descriptor(_io, platform::PseudoTerminalMaster(port.pty)));
  asio::error_code ec;
  // Without this, write_some would wait for a host that does not read and hold up the whole loop;
  // flushTx relies on getting would_block instead.
  port.sd->non_blocking(true, ec);
  port.plugged = true;
  port.slave = slave;
  if (!writeModemLines(port, error)) return false;
  port.writeBlocked = false;
  ++port.generation;
  std::string names;
  for (SimDevice* d : port.devices) names += (names.empty() ? "" : ", ") + d->name();
  say(port.name, "plugged in: " + port.link + " -> " + slave + " (" + names + ")" +
                     (port.baud ? ", paced at " + std::to_string(port.baud) + " baud" : ""));
  startRead(port);
  return true;
}

// Takes the port away from the host and resets its devices. Does nothing when already unplugged.
void Simulator::unplug(Port& port) {
  if (!port.plugged) return;
  // Changed before the cancel, so that the aborted read and write waits find a different
  // generation when their handlers run.
  ++port.generation;
  asio::error_code ec;
  port.sd->cancel(ec);
  // release gives the handle up without closing it; the close belongs to PseudoTerminalClose
  // below.
  port.sd->release();
  port.sd.reset();
  if (!_options.modemLinesDir.empty()) modemlines::RemoveLines(_options.modemLinesDir, port.slave);
  platform::PseudoTerminalClose(port.pty);
  port.pty = nullptr;
  platform::RemoveFileIfPresent(port.link);
  port.plugged = false;
  // Bytes still on the line are lost with the cable. Clearing ackWrittenUs as well keeps the time
  // spent unplugged out of the turnaround figures.
  port.rx.clear();
  port.tx.clear();
  port.ackWrittenUs = 0;
  say(port.name, "unplugged: " + port.link + " removed");
  // Done after plugged is false, so anything a device tried to send from here would be logged by
  // queueTx and not queued.
  for (SimDevice* d : port.devices) d->resetLink("unplugged");
}

// Keeps one read outstanding: the handler starts the next one after onRead has consumed readBuf,
// which all reads of the port share.
void Simulator::startRead(Port& port) {
  const unsigned gen = port.generation;
  port.sd->async_read_some(asio::buffer(port.readBuf), [this, &port, gen](const asio::error_code& ec, size_t n) {
    if (gen != port.generation || !port.plugged) return;
    if (ec) {
      // The simulator holds the slave open itself, so this is not the host
      // going away; try again shortly rather than spin.
      say(port.name, "read failed: " + ec.message());
      // The handler holds the shared_ptr to its own timer; without that the timer would be
      // destroyed on return and the wait cancelled.
      auto retry = std::make_shared<asio::steady_timer>(_io, std::chrono::milliseconds(100));
      retry->async_wait([this, &port, gen, retry](const asio::error_code&) {
        if (gen == port.generation && port.plugged) startRead(port);
      });
      return;
    }
    onRead(port, port.readBuf.data(), n);
    startRead(port);
  });
}

// Stamps each byte with the time it was read and the time the line would have delivered it. At
// 1042 us per byte, a read of three bytes on an idle line falls due after 1042, 2084 and 3126 us.
void Simulator::onRead(Port& port, const uint8_t* data, size_t n) {
  const uint64_t now = NowUs();
  if (_options.showRaw) say(port.name, "<- " + Hex(Bytes(data, data + n)));
  const uint64_t byteUs = port.byteUs();
  for (size_t i = 0; i < n; ++i) {
    // The byte arrives once the line has carried it.
    port.rx.push_back(PendingByte{data[i], now, Carried(&port.rxLineUs, now, byteUs), false});
  }
  pump();
}

// Gives one byte, now due, to all devices of the port, then lets a single device act on the
// outcome. results[i] belongs to port.devices[i].
void Simulator::deliver(Port& port, const PendingByte& byte) {
  bool before = false;
  // Noted before parsing, so that below only the byte that opens a block, and not those inside it,
  // ends a turnaround measurement.
  for (SimDevice* d : port.devices) before = before || d->inBlock();
  std::vector<HostBlockReader::Result_t> results;
  // Each device parses each byte, even when another will answer, so that all readers stay in step
  // with the stream. The due time counts as the arrival.
  for (SimDevice* d : port.devices) results.push_back(d->parse(byte.b, byte.dueUs));

  bool after = false, anyBlock = false, anyControl = false, allStray = true;
  for (size_t i = 0; i < results.size(); ++i) {
    after = after || port.devices[i]->inBlock();
    anyBlock = anyBlock || results[i] == HostBlockReader::kBlock;
    anyControl = anyControl || results[i] == HostBlockReader::kControl;
    allStray = allStray && results[i] == HostBlockReader::kStray;
  }
  if (!before && (after || anyBlock) && port.ackWrittenUs != 0) {
    // The host's turnaround: our ACK written to the next block's first byte read.
    if (byte.readUs >= port.ackWrittenUs) port.turnaroundsUs.push_back(byte.readUs - port.ackWrittenUs);
    // One ACK gives at most one sample. If the block's first byte was read before the ACK was
    // written, the pair is dropped, since the subtraction would wrap around.
    port.ackWrittenUs = 0;
  }
  if (anyBlock) {
    // On a shared port one device answers a block: the first that finds it
    // right, else the first whose header matches, else the first.
    SimDevice* answer = nullptr;
    for (size_t i = 0; i < results.size() && !answer; ++i)
      if (results[i] == HostBlockReader::kBlock && port.devices[i]->block().ok) answer = port.devices[i];
    for (size_t i = 0; i < results.size() && !answer; ++i)
      if (results[i] == HostBlockReader::kBlock && port.devices[i]->block().problem.find("header") == std::string::npos)
        answer = port.devices[i];
    for (size_t i = 0; i < results.size() && !answer; ++i)
      if (results[i] == HostBlockReader::kBlock) answer = port.devices[i];
    // A copy, because block() refers to the reader's own storage, which the next parse may change.
    const HostBlock blk = answer->block();
    answer->handleBlock(blk, byte.dueUs);
  } else if (anyControl) {
    // An acknowledgement belongs to a device that is waiting for one; when none is, the first
    // device that took the byte as control gets it.
    SimDevice* target = nullptr;
    for (size_t i = 0; i < results.size() && !target; ++i)
      if (results[i] == HostBlockReader::kControl && port.devices[i]->awaitingAck()) target = port.devices[i];
    for (size_t i = 0; i < results.size() && !target; ++i)
      if (results[i] == HostBlockReader::kControl) target = port.devices[i];
    // A byte is treated as stray only when no device could use it, and it is then reported once,
    // by the first device, unless that one is silent.
    target->handleControl(byte.b, byte.dueUs);
  } else if (allStray && !port.devices.empty() && !port.devices[0]->silent()) {
    port.devices[0]->handleStray(byte.b);
  }
}

// Send hook of the port's devices. It only queues; the bytes go out when pump calls flushTx.
void Simulator::queueTx(Port& port, const Bytes& bytes, SimDevice::SendKind_t kind) {
  if (!port.plugged) {
    say(port.name, "not sent, unplugged: " + Hex(bytes));
    return;
  }
  if (_options.showRaw) say(port.name, "-> " + Hex(bytes));
  const uint64_t now = NowUs();
  const uint64_t byteUs = port.byteUs();
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Written when the line would have delivered it to the host.
    const bool endsAck = kind == SimDevice::kSendAck && i + 1 == bytes.size();
    // The read time is unused in this direction, hence 0. The last byte of an ACK is marked so
    // that flushTx can tell when the whole ACK has gone out.
    port.tx.push_back(PendingByte{bytes[i], 0, Carried(&port.txLineUs, now, byteUs), endsAck});
  }
}

// Writes the bytes that are due, in order, in chunks of at most 4096. A short write is normal:
// only the written bytes leave the queue and the loop tries the rest again.
void Simulator::flushTx(Port& port, uint64_t nowUs) {
  if (!port.plugged || port.writeBlocked) return;
  while (!port.tx.empty() && port.tx.front().dueUs <= nowUs) {
    uint8_t chunk[4096];
    size_t n = 0;
    // Stops at the first byte not yet due, even if a later one is, which can happen after the baud
    // rate was changed. Order counts for more than the due time.
    while (n < sizeof chunk && n < port.tx.size() && port.tx[n].dueUs <= nowUs) {
      chunk[n] = port.tx[n].b;
      ++n;
    }
    asio::error_code ec;
    const size_t written = port.sd->write_some(asio::buffer(chunk, n), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      // The host is not reading: wait until the pty takes bytes again.
      port.writeBlocked = true;
      const unsigned gen = port.generation;
      port.sd->async_wait(asio::posix::descriptor_base::wait_write, [this, &port, gen](const asio::error_code& e) {
        // After an unplug this wait belongs to a pty that is gone; writeBlocked was set afresh by
        // any later plug.
        if (gen != port.generation) return;
        port.writeBlocked = false;
        if (!e) pump();
      });
      return;
    }
    if (ec) {
      say(port.name, "write failed: " + ec.message() + "; " + std::to_string(port.tx.size()) + " bytes dropped");
      port.tx.clear();
      return;
    }
    bool ackWritten = false;
    for (size_t i = 0; i < written; ++i) ackWritten = ackWritten || port.tx[i].endsAck;
    port.tx.erase(port.tx.begin(), port.tx.begin() + static_cast<long>(written));
    // The clock is read after the write, so the host's turnaround does not include our own delay.
    if (ackWritten) port.ackWrittenUs = NowUs();
  }
}

// One round of the simulation. The order matters: received bytes first, then time-outs, then
// output, then waiting commands, and last the next wake-up.
void Simulator::pump() {
  uint64_t now = NowUs();
  for (auto& p : _ports) {
    while (!p->rx.empty() && p->rx.front().dueUs <= now) {
      const PendingByte b = p->rx.front();
      p->rx.pop_front();
      deliver(*p, b);
    }
  }
  // Runs after the received bytes, so an acknowledgement that is due by now counts before the
  // time-out for it is judged.
  for (auto& d : _devices) d->tick(now);
  // Read again because devices queued answers after the first reading. Unpaced bytes are due at
  // the moment they were queued, so the older time would leave them for another round.
  now = NowUs();
  for (auto& p : _ports) flushTx(*p, now);

  // Waiters whose condition now holds.
  for (size_t i = 0; i < _waiters.size();) {
    MessageWaiter& w = *_waiters[i];
    if (w.device->messages().size() > w.after) {
      // after is the number of messages already read, and so also the index of the next one: with
      // after = 2, the third message answers the waiter and the read count becomes 3.
      const ReceivedMessage& m = w.device->messages()[w.after];
      _read[w.device] = std::max(_read[w.device], w.after + 1);
      // Copied because erase destroys the waiter that w refers to. The waiter is removed before
      // its reply runs, and i stays put since the next waiter has moved into its place.
      Reply_t reply = w.reply;
      if (w.timer) w.timer->cancel();
      _waiters.erase(_waiters.begin() + static_cast<long>(i));
      reply("ok " + messageLine(m));
      continue;
    }
    ++i;
  }

  uint64_t next = 0;
  auto consider = [&next](uint64_t t) {
    // 0 stands for nothing due, as in nextDeadline, and must not win as the smallest value.
    if (t != 0 && (next == 0 || t < next)) next = t;
  };
  for (auto& p : _ports) {
    if (!p->rx.empty()) consider(p->rx.front().dueUs);
    // A blocked port is left out: its bytes are overdue, so the timer would fire again and again
    // without being able to write. The wait in flushTx calls pump instead.
    if (!p->tx.empty() && !p->writeBlocked) consider(p->tx.front().dueUs);
  }
  for (auto& d : _devices) consider(d->nextDeadline());
  schedule(next);
}

// Makes sure pump runs at atUs or earlier; 0 asks for nothing.
void Simulator::schedule(uint64_t atUs) {
  if (atUs == 0) return;
  // The last test is needed because an entry already in the past may not serve as the next
  // wake-up; the timer is then set anew.
  if (_timerAt != 0 && _timerAt <= atUs && _timerAt > NowUs()) return;  // an earlier wake-up is set
  _timerAt = atUs;
  // Setting a new expiry cancels the earlier wait. Its handler is called with an error and returns
  // without touching _timerAt, which by then describes the new wait.
  _timer.expires_at(std::chrono::steady_clock::time_point(std::chrono::microseconds(atUs)));
  _timer.async_wait([this](const asio::error_code& ec) {
    if (ec) return;
    _timerAt = 0;
    pump();
  });
}

void Simulator::onMessage(SimDevice& device, const ReceivedMessage& m) {
  say(device.name(), "message " + std::to_string(m.index) + " (" + std::to_string(m.data.size()) + " bytes, " +
                         std::to_string(m.blocks) + " block" + (m.blocks == 1 ? "" : "s") + "): " + Printable(m.data));
}

// The times are steady clock microseconds, so they can be subtracted from each other but are not
// times of day. The data is in hex, which keeps the answer on one line whatever the message
// contains.
std::string Simulator::messageLine(const ReceivedMessage& m) const {
  std::ostringstream os;
  os << "message " << m.index << " blocks=" << m.blocks << " length=" << m.data.size() << " first_us=" << m.firstByteUs
     << " last_us=" << m.lastByteUs << " hex=" << Hex(m.data);
  return os.str();
}

// One line of key=value pairs. The turnaround figures and the baud rate belong to the port, so
// devices sharing a port report the same ones; without samples the percentiles are 0.
std::string Simulator::stats(const SimDevice& d) const {
  const DeviceCounters& c = d.counters();
  std::ostringstream os;
  os << "device=" << d.name() << " messages=" << d.messages().size() << " blocks_good=" << c.blocksGood
     << " blocks_bad=" << c.blocksBad << " repeats=" << c.repeats << " seq_errors=" << c.seqErrors
     << " embh_errors=" << c.embhErrors << " acks_sent=" << c.acksSent << " naks_sent=" << c.naksSent
     << " acks_withheld=" << c.acksWithheld << " stray_bytes=" << c.strayBytes << " partial_blocks=" << c.partialBlocks
     << " host_acks=" << c.hostAcks << " host_naks=" << c.hostNaks << " unexpected_control=" << c.unexpectedControl
     << " enq_answered=" << c.enqAnswered << " resets=" << c.resets << " sent_messages=" << c.messagesSent
     << " failed_messages=" << c.messagesFailed << " sent_blocks=" << c.blocksSent
     << " retransmissions=" << c.retransmissions << " idle=" << (d.idle() ? 1 : 0);
  const Port* p = portOf(&d);
  if (p != nullptr) {
    os << " turnarounds=" << p->turnaroundsUs.size() << " turnaround_p50_us=" << Percentile(p->turnaroundsUs, 0.5)
       << " turnaround_p99_us=" << Percentile(p->turnaroundsUs, 0.99) << " baud=" << p->baud;
  }
  return os.str();
}

SimDevice* Simulator::deviceNamed(const std::string& name) const {
  for (auto& d : _devices)
    if (Upper(d->name()) == Upper(name)) return d.get();
  return nullptr;
}

// Returns null for a null device, which execute relies on when no device was added.
Simulator::Port* Simulator::portOf(const SimDevice* device) const {
  for (auto& p : _ports)
    for (SimDevice* d : p->devices)
      if (d == device) return p.get();
  return nullptr;
}

// The lines are kept under the slave's name, so plug has to write them again for each new pty.
// With no directory, or while unplugged, this succeeds without writing; dsr and cts keep their
// values for the next plug.
bool Simulator::writeModemLines(Port& port, std::string* error) {
  if (_options.modemLinesDir.empty() || !port.plugged) return true;
  if (!modemlines::SetDeviceLines(_options.modemLinesDir, port.slave, port.dsr, port.cts, false, false, error)) {
    *error = port.name + ": cannot set the modem lines: " + *error;
    return false;
  }
  return true;
}

// The commands are matched one by one in execute, so a change there needs its line here.
const char* Simulator::Help() {
  return "Commands (a device name first picks the device on a shared run: BGR1 scan 123):\n"
         "  send DATA | scan DATA | status DATA   frame DATA as the device does and send it\n"
         "  raw DATA                 send DATA as it is, unframed (garbage)\n"
         "  partial DATA             send the first half of DATA's framed block, then nothing\n"
         "  enq                      send the device's ENQ byte\n"
         "  bad-checksum [N]         the next N blocks sent carry a wrong checksum (default 1)\n"
         "  lose-ack [N]             take the next N good blocks without acknowledging them\n"
         "  nak [N]                  answer the next N good blocks with NAK\n"
         "  silence on|off           ignore everything the host sends / listen again\n"
         "  block-size N             data bytes per block of messages sent (0: one block)\n"
         "  reply PREFIX DATA        answer every message that begins with PREFIX with DATA\n"
         "  no-replies               forget the reply rules\n"
         "  unplug [MS]              close the pty and remove the link; replug after MS\n"
         "  replug                   a new pty under the same link\n"
         "  dsr on|off, cts on|off   the device's modem lines (needs --modem-lines DIR)\n"
         "  power on|off             both lines: the device switched on or off\n"
         "  baud N                   pace the port at N baud (0: as fast as the pty goes)\n"
         "  wait-message [MS]        the next message not yet read (default 10000 ms)\n"
         "  message N                message N again\n"
         "  stats                    counters and the host's turnaround\n"
         "  wait-idle [MS]           until everything sent has been acknowledged\n"
         "  clear                    forget the messages and counters\n"
         "  sleep MS                 pause (in scripts)\n"
         "  help, quit\n"
         "DATA: a word (\"...\" with \\r \\n \\t \\xHH escapes, '...' taken as is), several words\n"
         "joined by blanks, or --hex HEX (e.g. --hex 02 41 03).\n"
         "Each command answers one line: \"ok ...\" or \"error ...\".\n";
}

// Runs one command. Most answer before returning; sleep, wait-message and wait-idle keep reply and
// answer from a timer or from pump.
void Simulator::execute(const std::string& line, Reply_t reply) {
  std::vector<std::string> w;
  std::string error;
  if (!SplitWords(line, &w, &error)) return reply("error " + error);
  if (w.empty()) return reply("ok");
  SimDevice* dev = _devices.empty() ? nullptr : _devices.front().get();
  // The first word is tried as a device name before it is tried as a command. Without a name the
  // first device added is meant.
  if (SimDevice* named = deviceNamed(w[0])) {
    dev = named;
    w.erase(w.begin());
    if (w.empty()) return reply("error a command must follow the device name");
  }
  const std::string cmd = Lower(w[0]);
  Port* port = portOf(dev);
  // A missing word gives the default and counts as success; commands that insist on their number
  // also check w.size().
  auto number = [&](size_t i, unsigned long dflt, unsigned long* out) {
    if (w.size() <= i) {
      *out = dflt;
      return true;
    }
    return ParseUnsigned(w[i], out);
  };
  // Collects the data words from position from onwards; false when there are none or the hex is
  // invalid.
  auto data = [&](size_t from, Bytes* out) {
    if (w.size() <= from) return false;
    if (w[from] == "--hex") {
      std::string hex;
      // The words are joined without blanks, so --hex 02 41 03 is parsed as 024103 and gives three
      // bytes.
      for (size_t i = from + 1; i < w.size(); ++i) hex += w[i];
      return !hex.empty() && ParseHex(hex, out);
    }
    std::string text;
    // One blank between words, however many were typed: scan a   b sends a b. Quotes keep the
    // original spacing.
    for (size_t i = from; i < w.size(); ++i) text += (i > from ? " " : "") + w[i];
    out->assign(text.begin(), text.end());
    return true;
  };
  unsigned long n = 0;
  Bytes bytes;

  if (cmd == "help") return reply("ok see the list below\n" + std::string(Help()));
  if (cmd == "quit") {
    // Answered first, because nothing queued on the loop runs once it has been stopped.
    reply("ok bye");
    stop();
    _io.stop();
    return;
  }
  if (cmd == "sleep") {
    if (!number(1, 0, &n)) return reply("error sleep MS");
    auto t = std::make_shared<asio::steady_timer>(_io, std::chrono::milliseconds(n));
    t->async_wait([t, reply](const asio::error_code&) { reply("ok"); });
    return;
  }
  // help, quit and sleep work without a device. From here on dev is set, and so is port, since
  // addDevice puts each device on a port.
  if (dev == nullptr) return reply("error no device");
  const uint64_t now = NowUs();

  // The three names do the same thing; the word only shows up in the error text.
  if (cmd == "send" || cmd == "scan" || cmd == "status") {
    if (!data(1, &bytes)) return reply("error " + cmd + " DATA");
    dev->sendMessage(bytes, now);
  } else if (cmd == "raw") {
    if (!data(1, &bytes)) return reply("error raw DATA");
    dev->sendRaw(bytes);
  } else if (cmd == "partial") {
    if (!data(1, &bytes)) return reply("error partial DATA");
    dev->sendPartial(bytes);
  } else if (cmd == "enq") {
    dev->sendEnq();
  } else if (cmd == "bad-checksum" || cmd == "lose-ack" || cmd == "nak") {
    if (!number(1, 1, &n)) return reply("error " + cmd + " [N]");
    if (cmd == "bad-checksum") dev->corruptNextChecksums(static_cast<unsigned>(n));
    if (cmd == "lose-ack") dev->withholdNextAcks(static_cast<unsigned>(n));
    if (cmd == "nak") dev->nakNextBlocks(static_cast<unsigned>(n));
  } else if (cmd == "silence") {
    if (w.size() != 2 || (Lower(w[1]) != "on" && Lower(w[1]) != "off")) return reply("error silence on|off");
    dev->setSilent(Lower(w[1]) == "on");
    // The device missed what the host sent while it was silent, so its link state is started
    // afresh rather than resumed.
    if (!dev->silent()) dev->resetLink("listening again");
    say(dev->name(), dev->silent() ? "silent: everything from the host is ignored" : "listening again");
  } else if (cmd == "block-size") {
    if (!number(1, 0, &n) || w.size() != 2) return reply("error block-size N");
    dev->setBlockSize(n);
  } else if (cmd == "reply") {
    Bytes reply2;
    if (w.size() < 3 || !data(2, &reply2)) return reply("error reply PREFIX DATA");
    dev->addReply(Bytes(w[1].begin(), w[1].end()), reply2);
  } else if (cmd == "no-replies") {
    dev->clearReplies();
  } else if (cmd == "unplug") {
    if (!number(1, 0, &n)) return reply("error unplug [MS]");
    unplug(*port);
    if (n > 0) {
      // Replacing the timer destroys an earlier one and so cancels its pending replug. With no MS,
      // or 0, this command sets no replug of its own.
      port->replugTimer.reset(new asio::steady_timer(_io, std::chrono::milliseconds(n)));
      port->replugTimer->async_wait([this, port](const asio::error_code& ec) {
        std::string why;
        // A replug command may have come first, hence the check. The unplug command was answered
        // long before, so a failure can only go to the record.
        if (!ec && !port->plugged && !plug(*port, &why)) say(port->name, why);
      });
    }
  } else if (cmd == "replug") {
    if (port->plugged) return reply("error " + port->name + " is plugged in");
    if (!plug(*port, &error)) return reply("error " + error);
  } else if (cmd == "dsr" || cmd == "cts" || cmd == "power") {
    if (_options.modemLinesDir.empty()) return reply("error no modem lines: start with --modem-lines DIR");
    if (w.size() != 2 || (Lower(w[1]) != "on" && Lower(w[1]) != "off")) return reply("error " + cmd + " on|off");
    const bool on = Lower(w[1]) == "on";
    // Written as exclusions so that power passes both tests and switches both lines, while dsr and
    // cts each pass one.
    if (cmd != "cts") port->dsr = on;
    if (cmd != "dsr") port->cts = on;
    if (!writeModemLines(*port, &error)) return reply("error " + error);
    say(port->name, std::string("DSR ") + (port->dsr ? "on" : "off") + ", CTS " + (port->cts ? "on" : "off"));
    // Both lines down is a device switched off: it forgets its link state,
    // and the service starts its numbering again.
    if (!port->dsr && !port->cts)
      for (SimDevice* d : port->devices) d->resetLink("switched off (DSR and CTS off)");
  } else if (cmd == "baud") {
    if (!number(1, 0, &n) || w.size() != 2) return reply("error baud N");
    // Applies to bytes queued from now on; those already queued keep their due times.
    port->baud = static_cast<uint32_t>(n);
  } else if (cmd == "wait-message") {
    if (!number(1, 10000, &n)) return reply("error wait-message [MS]");
    std::unique_ptr<MessageWaiter> waiter(new MessageWaiter);
    waiter->device = dev;
    // Starts at the first message not yet handed out by wait-message, so repeated calls walk
    // through the messages in order, including those that came before the call.
    waiter->after = _read[dev];
    waiter->reply = reply;
    MessageWaiter* raw = waiter.get();
    waiter->timer.reset(new asio::steady_timer(_io, std::chrono::milliseconds(n)));
    waiter->timer->async_wait([this, raw](const asio::error_code& ec) {
      if (ec) return;
      // raw is only compared until it is found in _waiters: pump may have answered and destroyed
      // the waiter while this handler was already on its way.
      for (size_t i = 0; i < _waiters.size(); ++i) {
        if (_waiters[i].get() != raw) continue;
        Reply_t r = raw->reply;
        _waiters.erase(_waiters.begin() + static_cast<long>(i));
        r("error timeout: no message");
        return;
      }
    });
    _waiters.push_back(std::move(waiter));
    // Answers at once when an unread message is already there.
    pump();
    return;
  } else if (cmd == "message") {
    // Messages are counted from 1. Asking for one this way does not change what wait-message
    // returns next.
    if (w.size() != 2 || !number(1, 0, &n) || n == 0 || n > dev->messages().size())
      return reply("error message N (1.." + std::to_string(dev->messages().size()) + ")");
    return reply("ok " + messageLine(dev->messages()[n - 1]));
  } else if (cmd == "stats") {
    return reply("ok " + stats(*dev));
  } else if (cmd == "wait-idle") {
    if (!number(1, 10000, &n)) return reply("error wait-idle [MS]");
    // n is in milliseconds, the clock in microseconds.
    const uint64_t until = now + n * 1000;
    auto check = std::make_shared<std::function<void()> >();
    auto t = std::make_shared<asio::steady_timer>(_io);
    *check = [this, dev, until, reply, check, t]() {
      if (dev->idle()) {
        reply("ok idle");
        *check = nullptr;
        return;
      }
      if (NowUs() >= until) {
        reply("error timeout: still sending");
        *check = nullptr;
        return;
      }
      // Polls every 2 ms; the sending itself goes on through pump between the checks.
      t->expires_after(std::chrono::milliseconds(2));
      t->async_wait([check](const asio::error_code&) {
        if (*check) (*check)();
      });
    };
    (*check)();
    return;
  } else if (cmd == "clear") {
    dev->clearRecord();
    // The read count has to go back with the record, or wait-message would skip as many new
    // messages as had been read before.
    _read[dev] = 0;
    if (port) port->turnaroundsUs.clear();
  } else {
    return reply("error unknown command '" + w[0] + "' (help lists them)");
  }
  // Sends what the command queued and sets the timer for what it started, before the answer goes
  // out; bytes already due have then been offered to the pty.
  pump();
  reply("ok");
}

// Runs lines strictly one after another: a line waits until the one before it has answered, even
// when that takes a timer. A script can therefore rely on sleep and the wait commands.
void Simulator::LineQueue::push(const std::string& line, Reply_t out) {
  _lines.push_back(std::make_pair(line, std::move(out)));
  if (!_busy) next();
}

// _busy stays true between an answer and the posted call, so a line pushed in that gap is queued
// and does not overtake.
void Simulator::LineQueue::next() {
  if (_lines.empty()) {
    _busy = false;
    return;
  }
  _busy = true;
  std::pair<std::string, Reply_t> item = std::move(_lines.front());
  _lines.pop_front();
  Reply_t out = std::move(item.second);
  // The callback keeps this, so the queue must outlive its running command. Posting the next step
  // keeps a long run of instant commands from nesting ever deeper, and lets pump finish its round
  // before another command changes the waiters.
  _sim.execute(item.first, [this, out](const std::string& answer) {
    out(answer);
    // Later, not inside the command that answered.
    asio::post(_sim._io, [this, out]() { next(); });
  });
}

}  // namespace devsim
