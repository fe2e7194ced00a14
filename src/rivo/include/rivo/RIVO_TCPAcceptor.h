#ifndef RIVO_TCPACCEPTOR_H
#define RIVO_TCPACCEPTOR_H

#include <memory>
#include <string>
#include <vector>

#include "rivo/RIVO_AcceptHandler.h"
#include "rivo/RIVO_AcceptPolicy.h"
#include "rivo/RIVO_ConnectionSettings.h"
#include "rivo/RIVO_Types.h"

class RIVO_IOReactor;
class RIVO_Listener;

// Listens on one TCP port and hands each accepted connection, as a
// RIVO_TCPSocket with the given settings, to its RIVO_AcceptHandler.
// Connections the policy refuses, and those beyond the reactor's bound, are
// closed at once and logged (once per address and minute), without a call.
// Where the system allows it, each loop of the reactor has a listening
// socket of its own on the port and keeps the connections it accepts, so that
// no connection moves between threads.
class RIVO_TCPAcceptor {
 public:
  // host null or empty: every IPv4 interface; otherwise one dotted IPv4
  // address. Port 0 asks the system for a free port (see getPort).
  explicit RIVO_TCPAcceptor(unsigned short port, const char* host = nullptr,
                            const RIVO_ConnectionSettings& settings = RIVO_ConnectionSettings(),
                            const RIVO_AcceptPolicy& policy = RIVO_AcceptPolicy());
  ~RIVO_TCPAcceptor();
  RIVO_TCPAcceptor(const RIVO_TCPAcceptor&) = delete;
  RIVO_TCPAcceptor& operator=(const RIVO_TCPAcceptor&) = delete;

  // Binds and listens on the reactor. A port in use gives the system's error
  // code (RIVO_Tools::GetErrStr says which). `beside`: an acceptor of the
  // same reactor, still open, that this one is to replace (then closed by the
  // caller); when it listens on the same port at another address, this one
  // shares the port with it rather than finding it in use, where the system
  // lets listening sockets share a port (platform::ListenerSharingOption),
  // and is refused with kRIVO_ErrPortNotShared where it does not.
  RIVOErr_t open(RIVO_IOReactor& reactor, const RIVO_TCPAcceptor* beside = nullptr);
  // Accepts connections from now on; the acceptor keeps the handler (a
  // shared_ptr) until it closes.
  RIVOErr_t startAccepting(const std::shared_ptr<RIVO_AcceptHandler>& handler);
  // Who is let in from the next accept on; connections already open are not
  // looked at (RIVO_IOReactor::closeConnectionsNotAllowed ends those the
  // policy no longer lets in). Called by the owner, as open and close are.
  void setPolicy(const RIVO_AcceptPolicy& policy);
  // Stops listening; no further calls to the handler. Harmless when repeated.
  // Connections already accepted stay open.
  void close();
  // For an acceptor that another, already listening, replaces: stops
  // listening as close does, but each socket first takes in (with the policy
  // it has then, and the same handler) the connections already waiting in
  // its queue, on its loop a moment later, so that a client that connected
  // just before is served rather than reset. The acceptor is closed at once
  // (isOpen is false); the handler may still be called for those.
  void closeAfterQueued();

  bool isOpen() const;
  // The port listened on (the system's choice when 0 was asked), 0 if not open.
  unsigned short getPort() const;
  // The host given at construction ("" for every interface).
  const std::string& getHost() const { return _host; }
  RIVO_Handle getHandle() const;
  const RIVO_ConnectionSettings& settings() const { return _settings; }

 private:
  unsigned short _port;
  std::string _host;
  RIVO_ConnectionSettings _settings;
  RIVO_AcceptPolicy _policy;
  std::vector<std::shared_ptr<RIVO_Listener>> _listeners;
};

#endif
