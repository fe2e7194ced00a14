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

#include "rivo/RIVO_AcceptPolicy.h"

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
  // Closes it at once because its peer is no longer let in (on its own
  // thread, a moment later); its owner is told.
  virtual void revoke() {}

 private:
  // The registry's bookkeeping, under its lock: members are linked in a list,
  // so that joining and leaving cost no allocation.
  friend class RIVO_Registry;
  RIVO_ReactorMember* _prevMember = nullptr;
  RIVO_ReactorMember* _nextMember = nullptr;
  std::weak_ptr<RIVO_ReactorMember> _self;
  bool _registered = false;
  bool _isConnection = false;
  bool _trusted = false;
  bool _reclaiming = false;
  uint32_t _peerAddress = 0;
};

class RIVO_Registry {
 public:
  // 0 when the reactor is closed (nothing may join it any more), else the
  // member's id for remove. A connection also counts against its peer's
  // address, unless the peer is trusted (no bound applies to it).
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
  // The connections of untrusted peers whose address `policy` does not let
  // in, but those already on their way out to make room. The caller ends
  // them.
  std::vector<std::shared_ptr<RIVO_ReactorMember>> connectionsNotAllowed(const RIVO_AcceptPolicy& policy);
  // Marks the registry closed and returns the members still alive.
  std::vector<std::shared_ptr<RIVO_ReactorMember>> closeAll();

 private:
  void unlinkLocked(RIVO_ReactorMember* member);

  mutable std::mutex _m;
  RIVO_ReactorMember* _first = nullptr;
  size_t _connections = 0;
  size_t _reclaiming = 0;
  std::map<uint32_t, size_t> _perAddress;  // untrusted addresses with connections open
  bool _closed = false;
};

#endif
