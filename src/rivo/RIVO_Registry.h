// What a reactor must tear down when it closes: its acceptors and connections.
#ifndef RIVO_REGISTRY_H
#define RIVO_REGISTRY_H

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
};

class RIVO_Registry {
 public:
  // 0 when the reactor is closed (nothing may join it any more). A
  // connection also counts against its peer's address.
  uint64_t add(const std::weak_ptr<RIVO_ReactorMember>& member, bool isConnection, uint32_t peerAddress = 0);
  void remove(uint64_t id);
  size_t connectionCount() const;
  // Connections open from one peer address.
  size_t connectionCount(uint32_t peerAddress) const;
  // Marks the registry closed and returns the members still alive.
  std::vector<std::shared_ptr<RIVO_ReactorMember>> closeAll();

 private:
  struct Entry {
    std::weak_ptr<RIVO_ReactorMember> member;
    bool isConnection;
    uint32_t peerAddress;
  };
  mutable std::mutex _m;
  std::map<uint64_t, Entry> _members;
  uint64_t _nextId = 1;
  size_t _connections = 0;
  std::map<uint32_t, size_t> _perAddress;  // only addresses with connections open
  bool _closed = false;
};

#endif
