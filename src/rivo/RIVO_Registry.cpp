#include "RIVO_Registry.h"

uint64_t RIVO_Registry::add(const std::weak_ptr<RIVO_ReactorMember>& member, bool isConnection,
                            uint32_t peerAddress, bool trusted) {
  std::lock_guard<std::mutex> lk(_m);
  if (_closed) return 0;
  uint64_t id = _nextId++;
  _members[id] = Entry{member, isConnection, peerAddress, trusted, false};
  if (isConnection) {
    ++_connections;
    ++_perAddress[peerAddress];
  }
  return id;
}

void RIVO_Registry::remove(uint64_t id) {
  std::lock_guard<std::mutex> lk(_m);
  auto it = _members.find(id);
  if (it == _members.end()) return;
  if (it->second.isConnection) {
    --_connections;
    if (it->second.reclaiming) --_reclaiming;
    auto count = _perAddress.find(it->second.peerAddress);
    if (count != _perAddress.end() && --count->second == 0) _perAddress.erase(count);
  }
  _members.erase(it);
}

size_t RIVO_Registry::connectionCount() const {
  std::lock_guard<std::mutex> lk(_m);
  return _connections;
}

size_t RIVO_Registry::remainingCount() const {
  std::lock_guard<std::mutex> lk(_m);
  return _connections - _reclaiming;
}

std::shared_ptr<RIVO_ReactorMember> RIVO_Registry::takeReclaimable() {
  // The members looked at are let go only after the lock: the last reference
  // to one may be ours by then, and its destructor leaves the registry.
  std::vector<std::shared_ptr<RIVO_ReactorMember>> seen;
  std::shared_ptr<RIVO_ReactorMember> victim;
  std::lock_guard<std::mutex> lk(_m);
  // A walk of the table, only when it is nearly full; the candidates answer
  // from atomics, so no member's lock is taken under the registry's.
  seen.reserve(_connections);
  Entry* chosen = nullptr;
  std::chrono::steady_clock::time_point oldest;
  for (auto& entry : _members) {
    Entry& e = entry.second;
    if (!e.isConnection || e.trusted || e.reclaiming) continue;
    std::shared_ptr<RIVO_ReactorMember> member = e.member.lock();
    std::chrono::steady_clock::time_point since;
    if (!member || !member->reclaimCandidate(&since)) {
      if (member) seen.push_back(std::move(member));
      continue;
    }
    if (chosen == nullptr || since < oldest) {
      chosen = &e;
      oldest = since;
      if (victim) seen.push_back(std::move(victim));
      victim = std::move(member);
    } else {
      seen.push_back(std::move(member));
    }
  }
  if (chosen != nullptr) {
    chosen->reclaiming = true;
    ++_reclaiming;
  }
  return victim;
}

size_t RIVO_Registry::connectionCount(uint32_t peerAddress) const {
  std::lock_guard<std::mutex> lk(_m);
  auto it = _perAddress.find(peerAddress);
  return it == _perAddress.end() ? 0 : it->second;
}

std::vector<std::shared_ptr<RIVO_ReactorMember>> RIVO_Registry::closeAll() {
  std::vector<std::shared_ptr<RIVO_ReactorMember>> alive;
  std::lock_guard<std::mutex> lk(_m);
  _closed = true;
  for (auto& entry : _members) {
    if (auto member = entry.second.member.lock()) alive.push_back(std::move(member));
  }
  _members.clear();
  _connections = 0;
  _reclaiming = 0;
  _perAddress.clear();
  return alive;
}
