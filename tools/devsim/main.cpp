// tarvik-devsim: plays serial devices of a Tarvik configuration on
// pseudo-terminals, so that tarvikd talks to them as to real ones. See
// README.md beside this file.
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "ControlClient.h"
#include "LinkSettings.h"
#include "Simulator.h"
#include "TVK/Configuration.h"
#include "TVK/Device.h"
#include "TVK/PhysicalPort.h"
#include "platform/Platform.h"

namespace {

// The caller picks the stream: stdout when help was asked for, stderr after a mistake on the
// command line. The command list comes from the simulator's own Help() through the closing %s.
void Usage(FILE* out) {
  std::fprintf(out,
               "Usage: tarvik-devsim --config FILE --device NAME [--device NAME...] [OPTIONS]\n"
               "       tarvik-devsim --control PATH COMMAND [ARGS...]\n"
               "\n"
               "Plays each named serial device of the configuration on a pseudo-terminal linked\n"
               "as $TARVIK_SERIAL_DIR/COMn (COMn: the device's configured port; devices on the\n"
               "same port share one pty). The device acknowledges, checks and decodes what the\n"
               "service sends with its configured protocol and prints it; it sends messages and\n"
               "misbehaves on command.\n"
               "\n"
               "Options:\n"
               "  --config FILE        the service's configuration file\n"
               "  --device NAME        a device to play (BTP1); repeatable\n"
               "  --serial-dir DIR     where the COMn links go (default $TARVIK_SERIAL_DIR)\n"
               "  --control PATH       a Unix socket taking commands, one line each, one reply\n"
               "                       line each (created once the ports are up)\n"
               "  --script FILE        commands run at start, one after the other\n"
               "  --pace               pace every port at its configured baud rate\n"
               "  --baud N             pace every port at N baud\n"
               "  --block-size N       data bytes per block of the messages the devices send\n"
               "  --modem-lines DIR    state directory of the modem-line interposer (the service's\n"
               "                       TVK_MODEMLINES_DIR): the ports get DSR and CTS, on at start,\n"
               "                       switched by the dsr and cts commands\n"
               "  --raw                print every byte read and written\n"
               "  -h, --help           this text and the commands\n"
               "Commands are also read from standard input. The second form sends one command\n"
               "to a running simulator and prints its reply (exit status 0 for \"ok\").\n\n%s",
               devsim::Simulator::Help());
}

// Splits a name into leading letters and a decimal index: "btp01" gives "BTP" and 1. Both parts
// must be there and nothing may follow the digits. The outputs are written only on success.
bool SplitName(const std::string& name, std::string* type, unsigned short* index) {
  size_t i = 0;
  while (i < name.size() && std::isalpha(static_cast<unsigned char>(name[i]))) ++i;
  // At most five characters may follow the letters, so v stays at or below 99999 and cannot
  // overflow. The check against 65535 then makes the cast to unsigned short lossless: "BTP70000"
  // is refused rather than wrapped to 4464.
  if (i == 0 || i == name.size() || name.size() - i > 5) return false;
  unsigned long v = 0;
  for (size_t j = i; j < name.size(); ++j) {
    if (!std::isdigit(static_cast<unsigned char>(name[j]))) return false;
    v = v * 10 + static_cast<unsigned long>(name[j] - '0');
  }
  if (v > 65535) return false;
  *type = name.substr(0, i);
  for (char& c : *type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  *index = static_cast<unsigned short>(v);
  return true;
}

// One client of the control socket: its lines run one after the other.
class ControlSession : public std::enable_shared_from_this<ControlSession> {
 public:
  // Must be owned by a shared_ptr before start() is called, since read() uses shared_from_this().
  // After that the pending read and the queued replies keep it alive, and it is destroyed when the
  // last of them lets go.
  ControlSession(asio::local::stream_protocol::socket socket, devsim::Simulator& sim)
      : _socket(std::move(socket)), _queue(sim) {}
  void start() { read(); }

 private:
  void read() {
    auto self = shared_from_this();
    // The read may bring in more than one line. n counts up to and including the first newline, so
    // just that much is taken and consumed, and the rest stays in _buf for the next read().
    asio::async_read_until(_socket, _buf, '\n', [self](const asio::error_code& ec, size_t n) {
      // End of file lands here too. No new read is started, so the session lives on only through
      // replies still owed, and the socket closes with it.
      if (ec) return;
      std::string line(asio::buffers_begin(self->_buf.data()), asio::buffers_begin(self->_buf.data()) + n);
      self->_buf.consume(n);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      if (line.size() > 1 << 20) return;  // no command is that long
      // The reply holds the session, so that it outlives the connection's
      // reading side (a client may send and shut its side at once).
      self->_queue.push(line, [self](const std::string& answer) { self->send(answer); });
      // The next line is read without waiting for the reply to this one; the order of execution is
      // kept by _queue, not by the reading.
      self->read();
    });
  }
  void send(const std::string& answer) {
    // Multi-line answers (help) keep one reply line: the rest follows indented.
    std::string out = answer;
    // Indents what follows each inner newline by two blanks, so a client can tell a continuation
    // from a new reply: "a\nb" goes out as "a\n  b\n". A newline at the very end gets no indent
    // after it and is not doubled.
    for (size_t p = out.find('\n'); p != std::string::npos && p + 1 < out.size(); p = out.find('\n', p + 1))
      out.insert(p + 1, "  ");
    if (out.empty() || out.back() != '\n') out += '\n';
    asio::error_code ec;
    // A blocking write on the io_context thread, so replies cannot interleave. The error is
    // dropped because a client that has hung up needs no answer; without ec the call would throw
    // out of io.run().
    asio::write(_socket, asio::buffer(out), ec);
  }

  asio::local::stream_protocol::socket _socket;
  devsim::Simulator::LineQueue _queue;
  asio::streambuf _buf;
};

// Takes one connection and then calls itself again for the next. The handler keeps references, so
// acceptor and sim must outlive the io_context's run. Closing the acceptor completes the wait with
// an error, which ends the chain.
void Accept(asio::local::stream_protocol::acceptor& acceptor, devsim::Simulator& sim) {
  acceptor.async_accept([&acceptor, &sim](const asio::error_code& ec, asio::local::stream_protocol::socket socket) {
    if (ec) return;
    std::make_shared<ControlSession>(std::move(socket), sim)->start();
    Accept(acceptor, sim);
  });
}

// Client mode: one command to a running simulator, its reply printed.
int Tell(const std::string& path, const std::vector<std::string>& words) {
  std::string line;
  // The shell has already split and unquoted the words, so each is quoted again before they are
  // joined into one line; otherwise an argument containing blanks would arrive as several words.
  for (const std::string& w : words) line += (line.empty() ? "" : " ") + devsim::QuoteWord(w);
  try {
    asio::io_context io;
    asio::local::stream_protocol::socket socket(io);
    socket.connect(asio::local::stream_protocol::endpoint(path));
    asio::write(socket, asio::buffer(line + "\n"));
    // The simulator closes the connection once it has answered the last line.
    socket.shutdown(asio::socket_base::shutdown_send);
    asio::streambuf buf;
    asio::error_code ec;
    // Reads until the simulator closes the connection, so a reply of several lines arrives whole.
    // That normal end is reported as an end-of-file error, hence the overload with ec instead of
    // the throwing one.
    asio::read(socket, buf, ec);
    const std::string reply(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
    std::printf("%s", reply.c_str());
    // Exit status: 0 for a reply starting with "ok", 1 for another or an empty reply, 3 when
    // connecting or sending fails.
    return reply.compare(0, 2, "ok") == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarvik-devsim: %s: %s\n", path.c_str(), e.what());
    return 3;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string configFile, control, script;
  std::vector<std::string> names, tell;
  devsim::SimulatorOptions options;
  unsigned long blockSize = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the argument after the current option and moves i past it, so the loop does not look
    // at it again. Exits with status 2 if there is none.
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "tarvik-devsim: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      *out = argv[++i];
    };
    std::string v;
    if (a == "-h" || a == "--help") {
      Usage(stdout);
      return 0;
    } else if (a == "--config") {
      value(&configFile);
    } else if (a == "--device") {
      value(&v);
      names.push_back(v);
    } else if (a == "--serial-dir") {
      value(&options.serialDir);
    } else if (a == "--control") {
      value(&control);
    } else if (a == "--script") {
      value(&script);
    } else if (a == "--pace") {
      options.paceAtConfigured = true;
    } else if (a == "--baud" || a == "--block-size") {
      value(&v);
      char* end = nullptr;
      const unsigned long n = std::strtoul(v.c_str(), &end, 10);
      // end must have reached the terminating null, so "96x" is refused. strtoul accepts a minus
      // sign and wraps the value round, and the upper limit catches that: "-1" becomes a huge
      // number.
      if (v.empty() || *end != '\0' || n > 100000000ul) {
        std::fprintf(stderr, "tarvik-devsim: %s needs a number\n", a.c_str());
        return 2;
      }
      if (a == "--baud") options.baud = static_cast<uint32_t>(n);
      else blockSize = n;
    } else if (a == "--modem-lines") {
      value(&options.modemLinesDir);
    } else if (a == "--raw") {
      options.showRaw = true;
    } else if (!a.empty() && a[0] != '-') {
      tell.push_back(a);
    } else {
      std::fprintf(stderr, "tarvik-devsim: unknown option '%s'\n", a.c_str());
      Usage(stderr);
      return 2;
    }
  }
  // Bare words select client mode, which needs the socket path and no configuration. It returns
  // before the configuration is loaded or a port is opened.
  if (!tell.empty()) {
    if (control.empty() || !configFile.empty()) {
      std::fprintf(stderr, "tarvik-devsim: a command is given with --control PATH alone\n");
      return 2;
    }
    return Tell(control, tell);
  }
  if (configFile.empty() || names.empty()) {
    Usage(stderr);
    return 2;
  }
  // The command line wins, as the environment is consulted only when the option was not given.
  // This lookup may fail without harm, since an empty directory means no modem lines, whereas the
  // serial directory below is required.
  if (options.modemLinesDir.empty()) platform::GetEnv("TVK_MODEMLINES_DIR", &options.modemLinesDir);
  if (options.serialDir.empty() && !platform::GetEnv("TARVIK_SERIAL_DIR", &options.serialDir)) {
    std::fprintf(stderr, "tarvik-devsim: set TARVIK_SERIAL_DIR or give --serial-dir\n");
    return 2;
  }
  if (platform::MakeDirectory(options.serialDir) != platform::kMakeDirOk) {
    std::fprintf(stderr, "tarvik-devsim: cannot create %s\n", options.serialDir.c_str());
    return 1;
  }

  TVK::Configuration* conf = TVK::Configuration::GetSingleton();
  if (!conf->load(toolbox::OString(configFile.c_str()))) {
    std::fprintf(stderr, "tarvik-devsim: %s does not load; tarvikd --check-config %s tells why\n",
                 configFile.c_str(), configFile.c_str());
    return 1;
  }

  asio::io_context io;
  devsim::Simulator sim(io, std::cout, options);
  for (const std::string& name : names) {
    std::string type, error;
    unsigned short index = 0;
    if (!SplitName(name, &type, &index)) {
      std::fprintf(stderr, "tarvik-devsim: '%s' is not a device name (letters, then the index: BTP1)\n", name.c_str());
      return 2;
    }
    const TVK::Device* device = conf->lookupDevice(toolbox::OString(type.c_str()), index);
    if (device == nullptr) {
      std::fprintf(stderr, "tarvik-devsim: %s is not configured in %s\n", name.c_str(), configFile.c_str());
      return 1;
    }
    devsim::LinkSettings settings;
    // The order matters: addDevice runs only once settings has been filled from the configuration.
    // Whichever of the two fails leaves its reason in error.
    if (!devsim::FromConfiguration(*device, &settings, &error) ||
        !sim.addDevice(device->getName().str(), device->getPhysicalPort()->getName().str(), settings, &error)) {
      std::fprintf(stderr, "tarvik-devsim: %s\n", error.c_str());
      return 1;
    }
    std::printf("%s: %s on %s\n", device->getName().str().c_str(), device->getType().str().c_str(),
                device->getPhysicalPort()->getName().str().c_str());
  }
  std::string error;
  if (!sim.start(&error)) {
    std::fprintf(stderr, "tarvik-devsim: %s\n", error.c_str());
    return 1;
  }
  // 0 means the option was not given (or was given as 0), and then no command is sent. The setting
  // goes through the ordinary block-size command, once per device and ahead of the script.
  if (blockSize != 0) {
    for (const std::string& name : names) sim.execute(name + " block-size " + std::to_string(blockSize), [](const std::string&) {});
  }

  std::unique_ptr<asio::local::stream_protocol::acceptor> acceptor;
  if (!control.empty()) {
    std::error_code fsError;
    // A socket file left by an earlier run would make the bind fail with "address in use". A
    // missing file is no error here.
    std::filesystem::remove(control, fsError);
    try {
      acceptor.reset(new asio::local::stream_protocol::acceptor(io, asio::local::stream_protocol::endpoint(control)));
      // Commands make the device misbehave: the owner alone may give them.
      std::filesystem::permissions(control, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                   fsError);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tarvik-devsim: control socket %s: %s\n", control.c_str(), e.what());
      sim.stop();
      return 1;
    }
    Accept(*acceptor, sim);
  }

  auto print = [](const std::string& answer) { std::cout << answer << std::endl; };
  devsim::Simulator::LineQueue scriptQueue(sim);
  if (!script.empty()) {
    std::ifstream in(script);
    if (!in) {
      std::fprintf(stderr, "tarvik-devsim: cannot read %s\n", script.c_str());
      // The ports are already up at this point, so leaving early has to take the links down first.
      sim.stop();
      return 1;
    }
    for (std::string line; std::getline(in, line);) scriptQueue.push(line, print);
  }

  devsim::Simulator::LineQueue terminalQueue(sim);
  // This thread touches neither the simulator nor the queue: it posts a copy of each line, and the
  // push happens on the io_context thread. End of input ends the thread but not the simulator.
  std::thread terminal([&io, &terminalQueue, print]() {
    for (std::string line; std::getline(std::cin, line);) {
      asio::post(io, [&terminalQueue, line, print]() { terminalQueue.push(line, print); });
    }
  });
  terminal.detach();

  asio::signal_set signals(io, SIGINT, SIGTERM);
  // asio runs this handler from io.run(), not in signal context, so ordinary calls are allowed.
  // The pending wait also gives run() work to do, so it does not return while the simulator is
  // idle.
  signals.async_wait([&](const asio::error_code& ec, int) {
    if (ec) return;
    sim.stop();
    if (acceptor) acceptor->close();
    io.stop();
  });
  // Printed once the ports and the control socket exist, and flushed by endl, so a program reading
  // this output through a pipe can wait for it.
  std::cout << "ready" << (control.empty() ? "" : "; control socket " + control) << std::endl;
  io.run();
  sim.stop();
  if (!control.empty()) {
    std::error_code fsError;
    std::filesystem::remove(control, fsError);
  }
  // The terminal thread may still be blocked reading standard input: end
  // here rather than destroy what it refers to.
  std::cout.flush();
  // _Exit runs no destructors and flushes no streams, which is why the links, the socket file and
  // the output are dealt with explicitly above.
  std::_Exit(0);
}
