// The working part of a RIVO_Connector: one event-loop thread does all socket
// work; the blocking calls wait on a condition for its results.
#ifndef RIVO_CONNECTORCORE_H
#define RIVO_CONNECTORCORE_H

#include <asio.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rivo/RIVO_FrameReader.h"
#include "rivo/RIVO_Message.h"
#include "rivo/RIVO_SockAddr.h"
#include "rivo/RIVO_Types.h"

// Joins blocking callers to a single loop thread through state guarded by _m. Its handlers hold
// shared_from_this, so the object must be owned by a shared_ptr and stays alive while operations
// are outstanding; close ends them and breaks that hold. An object serves one connection: connect
// first, then write and receive, then close.
class RIVO_ConnectorCore : public std::enable_shared_from_this<RIVO_ConnectorCore> {
 public:
  typedef std::chrono::steady_clock Clock;

  explicit RIVO_ConnectorCore(size_t maxMessageSize);
  ~RIVO_ConnectorCore();

  RIVOErr_t connect(const std::string& host, unsigned short port, Clock::time_point deadline,
                    const std::string& bindAddress);
  // Returns once the bytes are written in full; a time-out closes the connection.
  RIVOErr_t write(std::string bytes, Clock::time_point deadline);
  // A time-out here leaves the connection usable.
  RIVOErr_t receive(RIVO_Message& message, Clock::time_point deadline);
  void close();

  bool isConnected() const;
  RIVO_SockAddr local() const;
  RIVO_SockAddr peer() const;
  size_t maxMessageSize() const { return _maxMessageSize; }

 private:
  typedef std::unique_lock<std::mutex> Lock;

  void startLoop();
  // The rest runs on the loop thread.
  void onResolved(const asio::error_code& ec, asio::ip::tcp::resolver::results_type results,
                  std::string bindAddress);
  void onConnected(const asio::error_code& ec);
  void startRead();
  void onRead(const asio::error_code& ec, size_t n);
  void startWrite();
  void onWrite(const asio::error_code& ec, size_t n);
  // Expects _m to be held, unlike closeSocket, which locks it.
  void endLocked(RIVOErr_t reason);
  void closeSocket();

  const size_t _maxMessageSize;
  // Inbox size above which reading pauses.
  const size_t _inboxBound;
  asio::io_context _io;
  // Keeps the loop running while no operation is outstanding.
  asio::executor_work_guard<asio::io_context::executor_type> _work;
  asio::ip::tcp::socket _socket;
  asio::ip::tcp::resolver _resolver;
  std::thread _thread;
  std::mutex _lifeMutex;  // serialises close

  mutable std::mutex _m;
  std::condition_variable _cv;
  // Connection.
  bool _connectDone;
  RIVOErr_t _connectResult;
  bool _connected;
  // Not cleared once set.
  bool _ended;
  RIVOErr_t _endReason;
  RIVO_SockAddr _local;
  RIVO_SockAddr _peer;
  // Input.
  RIVO_FrameReader _reader;
  std::vector<char> _readBuffer;
  std::deque<RIVO_Message> _inbox;
  // Sum of the message sizes in _inbox.
  size_t _inboxBytes;
  bool _readPaused;
  // Output: writes carry increasing numbers; _written is the last one done.
  std::deque<std::pair<uint64_t, std::string>> _outbox;
  uint64_t _nextWrite;
  uint64_t _written;
  bool _writing;
};

#endif
