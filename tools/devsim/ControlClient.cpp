/*
 * Exchanges lines over a Unix domain stream socket: each command writes one line, then runs the
 * io_context itself until the reply is in or the time is up. connect has to succeed before the
 * first command. Socket and read buffer live in Impl, which keeps asio out of the header.
 */
#include "ControlClient.h"

#include <chrono>
#include <cstdio>

#include <asio.hpp>

namespace devsim {

struct ControlClient::Impl {
  asio::io_context io;
  asio::local::stream_protocol::socket socket{io};
  asio::streambuf buf;
};

ControlClient::ControlClient() : _impl(new Impl) {}
// Defined here because unique_ptr can only delete Impl where the type is complete.
ControlClient::~ControlClient() = default;

bool ControlClient::connect(const std::string& path, std::string* error) {
  asio::error_code ec;
  _impl->socket.connect(asio::local::stream_protocol::endpoint(path), ec);
  if (ec) {
    if (error) *error = path + ": " + ec.message();
    return false;
  }
  return true;
}

bool ControlClient::command(const std::string& line, std::string* reply, unsigned long timeoutMs) {
  asio::error_code ec;
  asio::write(_impl->socket, asio::buffer(line + "\n"), ec);
  if (ec) {
    *reply = "error sending: " + ec.message();
    return false;
  }
  // A reply is one line; a multi-line one continues with indented lines,
  // which are already in the buffer when its first line is.
  bool done = false;
  asio::error_code readError;
  asio::async_read_until(_impl->socket, _impl->buf, '\n', [&](const asio::error_code& e, size_t) {
    readError = e;
    done = true;
  });
  // An io_context that ran out of work stays stopped, and without restart the next run_for would
  // return at once.
  _impl->io.restart();
  _impl->io.run_for(std::chrono::milliseconds(timeoutMs));
  if (!done) {
    // The pending handler refers to locals of this call, so it is cancelled and run to its end
    // before they go out of scope.
    _impl->socket.cancel(ec);
    _impl->io.restart();
    _impl->io.run();
    *reply = "error no reply within " + std::to_string(timeoutMs) + " ms";
    return false;
  }
  if (readError) {
    *reply = "error reading: " + readError.message();
    return false;
  }
  std::string text(asio::buffers_begin(_impl->buf.data()), asio::buffers_end(_impl->buf.data()));
  const size_t end = text.find('\n');
  *reply = text.substr(0, end);
  _impl->buf.consume(end + 1);
  return true;
}

std::string QuoteWord(const std::string& word) {
  bool plain = !word.empty();
  for (char c : word) plain = plain && c > ' ' && c < 0x7F && c != '"' && c != '\'' && c != '\\' && c != '#';
  if (plain) return word;
  std::string q = "\"";
  // unsigned char keeps bytes from 0x80 up positive, so %02X prints two digits for them.
  for (unsigned char c : word) {
    if (c == '"' || c == '\\') {
      q += '\\';
      q += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      q += buf;
    } else {
      q += static_cast<char>(c);
    }
  }
  return q + "\"";
}

}  // namespace devsim
