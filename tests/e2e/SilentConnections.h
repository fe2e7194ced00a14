// Many plain TCP connections to tarvikd at once, from chosen 127.0.0.x
// addresses, without a thread or a client object each: what a flood of idle
// or trickling connections looks like to the service. One thread uses it.
#ifndef TVK_E2E_SILENTCONNECTIONS_H
#define TVK_E2E_SILENTCONNECTIONS_H

#include <cstddef>
#include <memory>
#include <string>

namespace tvke2e {

class SilentConnections {
 public:
  SilentConnections();
  ~SilentConnections();

  // Opens `count` connections to 127.0.0.1:port from `source`; returns how
  // many the system connected (the service may still close them at once).
  size_t open(unsigned short port, const std::string& source, size_t count);
  size_t size() const;
  // Writes the same bytes on every connection not known to be closed (a few
  // bytes: what the system does not take at once is dropped); returns on how
  // many they all went.
  size_t sendToAll(const std::string& bytes);
  // How many of them the service has closed so far. What it sent is read and
  // dropped.
  size_t countClosed();
  // How many have received something from the service (closed or not).
  size_t countAnswered();
  // Waits up to timeoutMs until at least `n` are closed.
  bool waitClosed(size_t n, unsigned long timeoutMs);

 private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
};

}  // namespace tvke2e

#endif
