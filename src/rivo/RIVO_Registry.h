// What a reactor must tear down when it closes: its acceptors and connections.
#ifndef RIVO_REGISTRY_H
#define RIVO_REGISTRY_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

// Something that lives on a reactor and must let go of it when it closes.
class RIVO_ReactorMember {
 public:
  virtual ~RIVO_ReactorMember() {}
  // Closes at once, without callbacks, and releases everything that refers to
  // the reactor. Called with no reactor thread running.
  virtual void reactorClose() = 0;
  // Whether the member may be closed to make room for a newcomer, and if so
  // since when it has been idle. Any thread; takes no lock of the member's.
  virtual bool reclaimCandidate(std::chrono::steady_clock::time_point* idleSince) const {
    (void)idleSince;
    return false;
  }
  // Closes it to make room (on its own thread, a moment later); its owner is
  // told.
  virtual void reclaim() {}
};

class RIVO_Registry {
 public:
  // 0 when the reactor is closed (nothing may join it any more). A
  // connection also counts against its peer's address.
  uint64_t add(const std::weak_ptr<RIVO_ReactorMember>& member, bool isConnection, uint32_t peerAddress = 0,
               bool trusted = false);
  void remove(uint64_t id);
  size_t connectionCount() const;
  // Connections open and not on their way out through takeReclaimable.
  size_t remainingCount() const;
  // The untrusted connection idle the longest among those that may be
  // reclaimed, marked so that it is not taken twice; null when there is none.
  // The caller reclaims it.
  std::shared_ptr<RIVO_ReactorMember> takeReclaimable();
  // Connections open from one peer address.
  size_t connectionCount(uint32_t peerAddress) const;
  // Marks the registry closed and returns the members still alive.
  std::vector<std::shared_ptr<RIVO_ReactorMember>> closeAll();

 private:
  struct Entry {
    std::weak_ptr<RIVO_ReactorMember> member;
    bool isConnection;
    uint32_t peerAddress;
    bool trusted;
    bool reclaiming;
  };
  mutable std::mutex _m;
  std::map<uint64_t, Entry> _members;
  uint64_t _nextId = 1;
  size_t _connections = 0;
  size_t _reclaiming = 0;
  std::map<uint32_t, size_t> _perAddress;  // only addresses with connections open
  bool _closed = false;
};

#endif
