#include "RIVO_Registry.h"

uint64_t RIVO_Registry::add(const std::weak_ptr<RIVO_ReactorMember>& member, bool isConnection,
                            uint32_t peerAddress) {
  std::lock_guard<std::mutex> lk(_m);
  if (_closed) return 0;
  uint64_t id = _nextId++;
  _members[id] = Entry{member, isConnection, peerAddress};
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
    auto count = _perAddress.find(it->second.peerAddress);
    if (count != _perAddress.end() && --count->second == 0) _perAddress.erase(count);
  }
  _members.erase(it);
}

size_t RIVO_Registry::connectionCount() const {
  std::lock_guard<std::mutex> lk(_m);
  return _connections;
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
  _perAddress.clear();
  return alive;
}
