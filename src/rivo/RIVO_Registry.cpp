/*
 * Keeps a reactor's acceptors and connections in an intrusive list, with totals and per-address
 * counts, all under one mutex. add links a member at the head and remove takes it out by its id,
 * undoing what add counted. takeReclaimable only marks the connection it picks, which stays linked
 * and counted until its own remove. closeAll empties the list for good: add then refuses
 * newcomers, and a late remove changes nothing.
 */
#include "RIVO_Registry.h"

uint64_t RIVO_Registry::add(const std::weak_ptr<RIVO_ReactorMember>& member, bool isConnection,
                            uint32_t peerAddress, bool trusted) {
  std::shared_ptr<RIVO_ReactorMember> m = member.lock();
  if (!m) return 0;
  std::lock_guard<std::mutex> lk(_m);
  // A member already registered also gets 0 and keeps its place, since linking it twice would
  // break the list.
  if (_closed || m->_registered) return 0;
  m->_registered = true;
  m->_self = member;
  m->_isConnection = isConnection;
  m->_trusted = trusted;
  m->_reclaiming = false;
  m->_peerAddress = peerAddress;
  m->_prevMember = nullptr;
  m->_nextMember = _first;
  if (_first != nullptr) _first->_prevMember = m.get();
  _first = m.get();
  if (isConnection) {
    ++_connections;
    if (!trusted) ++_perAddress[peerAddress];
  }
  return reinterpret_cast<uintptr_t>(m.get());
}

void RIVO_Registry::unlinkLocked(RIVO_ReactorMember* m) {
  if (m->_prevMember != nullptr) {
    m->_prevMember->_nextMember = m->_nextMember;
  } else {
    _first = m->_nextMember;
  }
  if (m->_nextMember != nullptr) m->_nextMember->_prevMember = m->_prevMember;
  m->_prevMember = m->_nextMember = nullptr;
  m->_registered = false;
}

void RIVO_Registry::remove(uint64_t id) {
  // The id is the member itself; called by its owner, possibly from the
  // member's destructor (the weak reference has expired by then).
  RIVO_ReactorMember* m = reinterpret_cast<RIVO_ReactorMember*>(static_cast<uintptr_t>(id));
  if (m == nullptr) return;
  std::lock_guard<std::mutex> lk(_m);
  // After closeAll the counts are already zero, so a late remove must stop here or the unsigned
  // totals would wrap.
  if (!m->_registered) return;
  unlinkLocked(m);
  if (m->_isConnection) {
    --_connections;
    if (m->_reclaiming) --_reclaiming;
    if (!m->_trusted) {
      auto count = _perAddress.find(m->_peerAddress);
      // An address leaves the map with its last connection: from 2 the count drops to 1 and stays,
      // from 1 it drops to 0 and is erased.
      if (count != _perAddress.end() && --count->second == 0) _perAddress.erase(count);
    }
  }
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
  std::chrono::steady_clock::time_point oldest;
  for (RIVO_ReactorMember* e = _first; e != nullptr; e = e->_nextMember) {
    if (!e->_isConnection || e->_trusted || e->_reclaiming) continue;
    std::shared_ptr<RIVO_ReactorMember> member = e->_self.lock();
    std::chrono::steady_clock::time_point since;
    if (!member || !member->reclaimCandidate(&since)) {
      if (member) seen.push_back(std::move(member));
      continue;
    }
    // oldest means nothing until there is a victim, hence the order of the tests. With idle times
    // starting at 30, 10 and 20, the first is taken, the second replaces it and the third goes to
    // seen.
    if (!victim || since < oldest) {
      oldest = since;
      if (victim) seen.push_back(std::move(victim));
      victim = std::move(member);
    } else {
      seen.push_back(std::move(member));
    }
  }
  if (victim) {
    victim->_reclaiming = true;
    ++_reclaiming;
  }
  return victim;
}

size_t RIVO_Registry::connectionCount(uint32_t peerAddress) const {
  std::lock_guard<std::mutex> lk(_m);
  auto it = _perAddress.find(peerAddress);
  return it == _perAddress.end() ? 0 : it->second;
}

std::vector<std::shared_ptr<RIVO_ReactorMember>> RIVO_Registry::connectionsNotAllowed(const RIVO_AcceptPolicy& policy) {
  std::vector<std::shared_ptr<RIVO_ReactorMember>> found;
  std::lock_guard<std::mutex> lk(_m);
  for (RIVO_ReactorMember* e = _first; e != nullptr; e = e->_nextMember) {
    // Nothing is marked here, so a second call returns the same connections again until they have
    // left the registry.
    if (!e->_isConnection || e->_trusted || e->_reclaiming || policy.isAllowed(e->_peerAddress)) continue;
    if (auto member = e->_self.lock()) found.push_back(std::move(member));
  }
  return found;
}

std::vector<std::shared_ptr<RIVO_ReactorMember>> RIVO_Registry::closeAll() {
  std::vector<std::shared_ptr<RIVO_ReactorMember>> alive;
  std::lock_guard<std::mutex> lk(_m);
  _closed = true;
  while (RIVO_ReactorMember* e = _first) {
    if (auto member = e->_self.lock()) alive.push_back(std::move(member));
    // Unlinking moves _first on, which ends the loop. A member whose weak reference has expired is
    // unlinked too, though not returned.
    unlinkLocked(e);
  }
  _connections = 0;
  _reclaiming = 0;
  _perAddress.clear();
  return alive;
}
