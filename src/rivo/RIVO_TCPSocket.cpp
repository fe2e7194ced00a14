/*
 * Forwards each call to the RIVO_Connection it shares, and keeps no other state. The connection
 * must not be null, since no method checks it, the destructor included.
 */
#include "rivo/RIVO_TCPSocket.h"

#include "RIVO_Connection.h"

RIVO_TCPSocket::RIVO_TCPSocket(std::shared_ptr<RIVO_Connection> connection)
    : _connection(std::move(connection)) {}

// Others may still share the connection, so letting go of the pointer need not end it; the
// explicit close does. After an earlier close() this is a second call.
RIVO_TCPSocket::~RIVO_TCPSocket() { _connection->close(); }

RIVOErr_t RIVO_TCPSocket::open(const std::shared_ptr<RIVO_EventHandler>& handler) {
  return _connection->open(handler);
}

RIVOErr_t RIVO_TCPSocket::send(const char* data, size_t length) { return _connection->send(data, length); }

void RIVO_TCPSocket::close() { _connection->close(); }

void RIVO_TCPSocket::setReclaimable(bool reclaimable) { _connection->setReclaimable(reclaimable); }

bool RIVO_TCPSocket::isOpen() const { return _connection->isOpen(); }

const RIVO_SockAddr& RIVO_TCPSocket::getPeerAddr() const { return _connection->peer(); }

const RIVO_SockAddr& RIVO_TCPSocket::getLocalAddr() const { return _connection->local(); }

RIVO_Handle RIVO_TCPSocket::getHandle() const { return _connection->handle(); }

size_t RIVO_TCPSocket::queuedBytes() const { return _connection->queuedBytes(); }

const RIVO_ConnectionSettings& RIVO_TCPSocket::settings() const { return _connection->settings(); }
