#ifndef RIVO_SOCKADDR_H
#define RIVO_SOCKADDR_H

#include <cstdint>
#include <string>

// An IPv4 socket address: address and port.
class RIVO_SockAddr {
 public:
  RIVO_SockAddr() : _address(0), _port(0) {}
  RIVO_SockAddr(uint32_t address, uint16_t port) : _address(address), _port(port) {}

  // `address` in host byte order (127.0.0.1 is 0x7F000001).
  void set(uint32_t address, uint16_t port) {
    _address = address;
    _port = port;
  }
  // From dotted text ("a.b.c.d", each part 0..255); false leaves it unchanged.
  bool set(const std::string& dotted, uint16_t port);

  uint32_t getAddress() const { return _address; }
  uint16_t getPort() const { return _port; }
  // The address in dotted text form, such as "127.0.0.1".
  std::string getHostAddr() const;
  // "a.b.c.d:port".
  std::string toString() const;

  bool operator==(const RIVO_SockAddr& o) const { return _address == o._address && _port == o._port; }
  bool operator!=(const RIVO_SockAddr& o) const { return !(*this == o); }

 private:
  uint32_t _address;
  uint16_t _port;
};

#endif
