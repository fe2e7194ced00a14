// The working part of a RIVO_TCPAcceptor.
#ifndef RIVO_LISTENER_H
#define RIVO_LISTENER_H

#include <asio.hpp>
#include <cstdint>
#include <memory>
#include <mutex>

#include "RIVO_Registry.h"
#include "rivo/RIVO_AcceptHandler.h"
#include "rivo/RIVO_AcceptPolicy.h"
#include "rivo/RIVO_AddressReport.h"
#include "rivo/RIVO_ConnectionSettings.h"
#include "rivo/RIVO_Types.h"

class RIVO_ReactorCore;

class RIVO_Listener : public RIVO_ReactorMember, public std::enable_shared_from_this<RIVO_Listener> {
 public:
  RIVO_Listener(RIVO_ReactorCore& core, const RIVO_ConnectionSettings& settings, const RIVO_AcceptPolicy& policy);
  ~RIVO_Listener() override;

  RIVOErr_t open(uint32_t address, uint16_t port);
  RIVOErr_t start(const std::shared_ptr<RIVO_AcceptHandler>& handler);
  void close();
  void reactorClose() override;

  bool isOpen() const;
  uint16_t port() const;
  RIVO_Handle handle() const;

 private:
  enum State_t { kIdle, kListening, kAccepting, kClosed };
  typedef std::unique_lock<std::mutex> Lock;

  void acceptLocked();
  void onAccept(const asio::error_code& ec, asio::ip::tcp::socket socket);
  void retryLater(Lock& lk);
  // Null when the peer may come in (room made for it if need be), else why
  // it may not.
  const char* admitLocked(uint32_t peer);
  void closeLocked();

  mutable std::mutex _m;
  const RIVO_ConnectionSettings _settings;
  const unsigned long _maxConnections;
  const RIVO_AcceptPolicy _policy;
  RIVO_AddressReport _refusals;
  std::shared_ptr<RIVO_Registry> _registry;
  uint64_t _registryId;
  std::unique_ptr<asio::ip::tcp::acceptor> _acceptor;
  std::unique_ptr<asio::steady_timer> _retry;
  State_t _state;
  uint16_t _port;
  RIVO_Handle _handle;
  std::shared_ptr<RIVO_AcceptHandler> _handler;
};

#endif
