// A client of the simulator's control socket: one command line out, its one
// reply line back. Used by `tarvik-devsim --control PATH COMMAND`, the
// end-to-end tests and the benchmarks. One thread at a time.
#ifndef TVK_DEVSIM_CONTROLCLIENT_H
#define TVK_DEVSIM_CONTROLCLIENT_H

#include <memory>
#include <string>

namespace devsim {

class ControlClient {
 public:
  ControlClient();
  ~ControlClient();
  // False with a reason when nothing listens on `path`.
  bool connect(const std::string& path, std::string* error);
  // Sends `line` and waits up to timeoutMs for the reply line ("ok ..." or
  // "error ..."); a multi-line reply comes back whole. False with a reason
  // when the connection fails or the time runs out.
  bool command(const std::string& line, std::string* reply, unsigned long timeoutMs = 30000);

 private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
};

// Quotes a word so that the simulator's command reader gives it back whole.
std::string QuoteWord(const std::string& word);

}  // namespace devsim

#endif
