#ifndef RIVO_ACCEPTPOLICY_H
#define RIVO_ACCEPTPOLICY_H

#include <cstdint>
#include <vector>

// An IPv4 network (a.b.c.d/n). A single address is the network of prefix 32.
struct RIVO_AddressRange {
  uint32_t network;  // host byte order
  unsigned prefix;   // 0..32

  bool contains(uint32_t address) const {
    const uint32_t mask = prefix == 0 ? 0 : prefix >= 32 ? 0xFFFFFFFFu : 0xFFFFFFFFu << (32 - prefix);
    return (address & mask) == (network & mask);
  }
};

// Who an acceptor lets in, checked on each connection before anything of it
// is read. A refused connection is closed at once.
struct RIVO_AcceptPolicy {
  // Untrusted peers must fall in one of these; empty lets everyone in.
  std::vector<RIVO_AddressRange> allowed;
  // Addresses exempt from the list and the per-address bound (this
  // workstation's own), in host byte order.
  std::vector<uint32_t> trusted;
  // Most connections at once from one untrusted address; 0: no bound.
  unsigned long maxPerAddress = 64;
  // How far trusted peers may go beyond the reactor's connection bound, so
  // that connections from elsewhere cannot lock this workstation's own
  // clients out.
  unsigned long trustedReserve = 64;
  // When the table is nearly full, a newcomer is let in by closing the
  // untrusted connection that has been idle the longest (no whole message
  // received for the longest time) and holds nothing
  // (RIVO_TCPSocket::setReclaimable), rather than being refused: connections
  // that only hold slots cannot lock new clients out.
  bool reclaimIdle = true;

  bool isTrusted(uint32_t address) const;
  bool isAllowed(uint32_t address) const;
};

#endif
