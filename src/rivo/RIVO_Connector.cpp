/*
 * Blocking client calls that forward to a RIVO_ConnectorCore, turning each relative time-out into
 * an absolute deadline. The core exists from connect until close or a failed attempt; without one,
 * transfers return kRIVO_ErrNotOpen and the address getters return default addresses.
 */
#include "rivo/RIVO_Connector.h"

#include "RIVO_ConnectorCore.h"

namespace {
RIVO_ConnectorCore::Clock::time_point DeadlineAfter(const toolbox::TimeValue& timeout) {
  int64_t us = timeout.totalMicroseconds();
  // A negative time-out counts as zero, giving a deadline of now.
  return RIVO_ConnectorCore::Clock::now() + std::chrono::microseconds(us > 0 ? us : 0);
}
}  // namespace

RIVO_Connector::RIVO_Connector(size_t maxMessageSize) : _maxMessageSize(maxMessageSize) {}

RIVO_Connector::~RIVO_Connector() { close(); }

RIVOErr_t RIVO_Connector::connect(const std::string& host, unsigned short port, const toolbox::TimeValue& timeout,
                                  const std::string& bindAddress) {
  close();
  // A new core for each attempt, because a core refuses connect once an attempt has completed.
  _core = std::make_shared<RIVO_ConnectorCore>(_maxMessageSize);
  RIVOErr_t rc = _core->connect(host, port, DeadlineAfter(timeout), bindAddress);
  if (rc != kRIVO_Ok) _core.reset();
  return rc;
}

RIVOErr_t RIVO_Connector::send(const char* data, size_t length, const toolbox::TimeValue& timeout) {
  if (!_core) return kRIVO_ErrNotOpen;
  if (length > _maxMessageSize) return kRIVO_ErrMessageTooLarge;
  return _core->write(RIVO_ERPLv2::EncodeFrame(data, length), DeadlineAfter(timeout));
}

RIVOErr_t RIVO_Connector::sendRaw(const char* data, size_t length, const toolbox::TimeValue& timeout) {
  if (!_core) return kRIVO_ErrNotOpen;
  // Sent as given, without EncodeFrame or the size check in send. Null data becomes zero bytes
  // whatever length says.
  return _core->write(std::string(data ? data : "", data ? length : 0), DeadlineAfter(timeout));
}

RIVOErr_t RIVO_Connector::receive(RIVO_Message& message, const toolbox::TimeValue& timeout) {
  if (!_core) return kRIVO_ErrNotOpen;
  return _core->receive(message, DeadlineAfter(timeout));
}

void RIVO_Connector::close() {
  if (_core) {
    _core->close();
    _core.reset();
  }
}

bool RIVO_Connector::isConnected() const { return _core && _core->isConnected(); }

RIVO_SockAddr RIVO_Connector::getLocalAddr() const { return _core ? _core->local() : RIVO_SockAddr(); }

RIVO_SockAddr RIVO_Connector::getPeerAddr() const { return _core ? _core->peer() : RIVO_SockAddr(); }
