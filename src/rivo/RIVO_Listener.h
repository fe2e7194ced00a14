// The working part of a RIVO_TCPAcceptor: one listening socket on one loop.
// An acceptor has one per loop, all on one port, when the system can spread
// connections over several sockets; a connection then lives on the loop that
// accepted it from accept to close.
#ifndef RIVO_LISTENER_H
#define RIVO_LISTENER_H

#include <asio.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "RIVO_Registry.h"
#include "rivo/RIVO_AcceptHandler.h"
#include "rivo/RIVO_AcceptPolicy.h"
#include "rivo/RIVO_AddressReport.h"
#include "rivo/RIVO_ConnectionSettings.h"
#include "rivo/RIVO_Types.h"

class RIVO_Listener;
class RIVO_Loop;
class RIVO_ReactorCore;

// What the listeners of one acceptor share: the handler, the refusal report,
// and the end when the handler gives up.
class RIVO_ListenerGroup {
 public:
  RIVO_ListenerGroup(const std::shared_ptr<RIVO_AcceptHandler>& handler) : handler(handler) {}
  // The handler returned false on one listener: all close, and the handler
  // hears of it once.
  void giveUp();
  void add(const std::shared_ptr<RIVO_Listener>& listener);

  const std::shared_ptr<RIVO_AcceptHandler> handler;
  RIVO_AddressReport refusals;

 private:
  std::mutex _m;
  std::vector<std::weak_ptr<RIVO_Listener>> _listeners;
  bool _givenUp = false;
};

class RIVO_Listener : public RIVO_ReactorMember, public std::enable_shared_from_this<RIVO_Listener> {
 public:
  RIVO_Listener(RIVO_ReactorCore& core, RIVO_Loop& loop, const RIVO_ConnectionSettings& settings,
                const RIVO_AcceptPolicy& policy);
  ~RIVO_Listener() override;

  // shareOption: the option (level, name) that puts the socket in a group
  // of listeners on one port, or none (level < 0).
  RIVOErr_t open(uint32_t address, uint16_t port, int shareLevel = -1, int shareName = -1);
  RIVOErr_t start(const std::shared_ptr<RIVO_ListenerGroup>& group);
  // Who is let in from the next accept on.
  void setPolicy(const RIVO_AcceptPolicy& policy);
  void close();
  // Stops listening once the connections already waiting in the socket's
  // queue (connected by the system, not yet accepted) have been taken in,
  // on the listener's loop a moment later; later ones are refused by the
  // system. For a listener that another, already listening, replaces: a
  // client that connected just before the change is served, not reset.
  void closeAfterQueued();
  void reactorClose() override;

  bool isOpen() const;
  uint16_t port() const;
  RIVO_Handle handle() const;

 private:
  // Only kIdle can be opened and only kListening can be started. kClosed is final, so listening
  // again takes a new object.
  enum State_t { kIdle, kListening, kAccepting, kClosed };
  typedef std::unique_lock<std::mutex> Lock;

  void acceptLocked();
  void onAccept(const asio::error_code& ec, asio::ip::tcp::socket socket);
  // Admits or refuses one accepted socket; an admitted one goes to the
  // handler with the lock let go. False when the listener stops taking
  // connections (the handler gave up, it closed meanwhile, the reactor is
  // closing); the lock may then be let go.
  bool handOverLocked(Lock& lk, asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer);
  void takeQueuedAndClose();
  void retryLater(Lock& lk);
  // Null when the peer may come in (room made for it if need be), else why
  // it may not.
  const char* admitLocked(uint32_t peer);
  void closeLocked();

  mutable std::mutex _m;
  RIVO_Loop& _loop;
  const RIVO_ConnectionSettings _settings;
  const unsigned long _maxConnections;
  RIVO_AcceptPolicy _policy;  // under _m
  std::shared_ptr<RIVO_Registry> _registry;
  uint64_t _registryId;
  std::unique_ptr<asio::ip::tcp::acceptor> _acceptor;
  std::unique_ptr<asio::steady_timer> _retry;
  // Filled by the accept itself with the peer's address.
  asio::ip::tcp::endpoint _peer;
  State_t _state;
  // Closed by closeAfterQueued: the accept pending then still hands its
  // connection over, and only then lets the handler go.
  bool _tookQueued;
  uint16_t _port;
  RIVO_Handle _handle;
  std::shared_ptr<RIVO_ListenerGroup> _group;
};

#endif
