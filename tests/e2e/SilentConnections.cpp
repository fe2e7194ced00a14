/*
 * Opens TCP connections to a loopback port from a chosen source address and tracks which of them
 * the peer has answered or closed. open() adds one place per connection to three parallel vectors.
 * Both flags change only in countClosed(), which does the reading, so countAnswered() and
 * waitClosed() go through it.
 */
#include "SilentConnections.h"

#include <asio.hpp>
#include <chrono>
#include <thread>
#include <vector>

namespace tvke2e {

struct SilentConnections::Impl {
  // Declared before the sockets so that it is destroyed after them: they refer to it until they
  // close.
  asio::io_context io;
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> sockets;
  std::vector<bool> closed;
  std::vector<bool> answered;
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
    // Port 0 lets the system pick a free source port, so one address can carry many connections.
    if (!ec) socket->bind(asio::ip::tcp::endpoint(from, 0), ec);
    if (!ec) socket->connect(to, ec);
    // Set only after connect(), which therefore waits for its result, while later reads return at
    // once when nothing has come.
    if (!ec) socket->non_blocking(true, ec);
    // A failed attempt is dropped and the next one tried, so the result can be below `count`.
    if (ec) continue;
    _impl->sockets.push_back(std::move(socket));
    _impl->closed.push_back(false);
    _impl->answered.push_back(false);
    ++opened;
  }
  return opened;
}

size_t SilentConnections::size() const { return _impl->sockets.size(); }

size_t SilentConnections::sendToAll(const std::string& bytes) {
  size_t n = 0;
  for (size_t i = 0; i < _impl->sockets.size(); ++i) {
    if (_impl->closed[i]) continue;
    asio::error_code ec;
    // A partial write is not counted, although some of its bytes went out.
    if (_impl->sockets[i]->write_some(asio::buffer(bytes), ec) == bytes.size() && !ec) ++n;
  }
  return n;
}

size_t SilentConnections::countClosed() {
  size_t n = 0;
  char buffer[4096];
  for (size_t i = 0; i < _impl->sockets.size(); ++i) {
    // Reads until nothing is pending, because a close shows only after the data before it: a reply
    // followed by a close sets both flags in one call.
    while (!_impl->closed[i]) {
      asio::error_code ec;
      size_t got = _impl->sockets[i]->read_some(asio::buffer(buffer), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      // Anything but data or "nothing yet" means the service closed it.
      if (ec) {
        _impl->closed[i] = true;
      } else if (got > 0) {
        _impl->answered[i] = true;
      }
    }
    if (_impl->closed[i]) ++n;
  }
  return n;
}

size_t SilentConnections::countAnswered() {
  countClosed();
  size_t n = 0;
  for (bool a : _impl->answered)
    if (a) ++n;
  return n;
}

bool SilentConnections::waitClosed(size_t n, unsigned long timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Checked before the deadline, so even a timeout of 0 gets one look.
    if (countClosed() >= n) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace tvke2e
