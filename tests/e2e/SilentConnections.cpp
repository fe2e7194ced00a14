#include "SilentConnections.h"

#include <asio.hpp>
#include <chrono>
#include <thread>
#include <vector>

namespace tvke2e {

struct SilentConnections::Impl {
  asio::io_context io;
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> sockets;
  std::vector<bool> closed;
};

SilentConnections::SilentConnections() : _impl(new Impl()) {}
SilentConnections::~SilentConnections() {}

size_t SilentConnections::open(unsigned short port, const std::string& source, size_t count) {
  asio::error_code ec;
  const asio::ip::address_v4 from = asio::ip::make_address_v4(source, ec);
  if (ec) return 0;
  const asio::ip::tcp::endpoint to(asio::ip::address_v4::loopback(), port);
  size_t opened = 0;
  for (size_t i = 0; i < count; ++i) {
    std::unique_ptr<asio::ip::tcp::socket> socket(new asio::ip::tcp::socket(_impl->io));
    socket->open(asio::ip::tcp::v4(), ec);
    if (!ec) socket->bind(asio::ip::tcp::endpoint(from, 0), ec);
    if (!ec) socket->connect(to, ec);
    if (!ec) socket->non_blocking(true, ec);
    if (ec) continue;
    _impl->sockets.push_back(std::move(socket));
    _impl->closed.push_back(false);
    ++opened;
  }
  return opened;
}

size_t SilentConnections::size() const { return _impl->sockets.size(); }

size_t SilentConnections::countClosed() {
  size_t n = 0;
  char byte;
  for (size_t i = 0; i < _impl->sockets.size(); ++i) {
    if (!_impl->closed[i]) {
      asio::error_code ec;
      _impl->sockets[i]->read_some(asio::buffer(&byte, 1), ec);
      // The service sends nothing to a silent connection: anything but
      // "nothing yet" means it is gone.
      if (ec != asio::error::would_block && ec != asio::error::try_again) _impl->closed[i] = true;
    }
    if (_impl->closed[i]) ++n;
  }
  return n;
}

bool SilentConnections::waitClosed(size_t n, unsigned long timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (countClosed() >= n) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace tvke2e
