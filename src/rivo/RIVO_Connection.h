// The working part of one accepted connection: framed reads, the bounded
// outgoing queue, time-outs and the orderly end. RIVO_TCPSocket is its face.
#ifndef RIVO_CONNECTION_H
#define RIVO_CONNECTION_H

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "RIVO_Loop.h"
#include "RIVO_Registry.h"
#include "rivo/RIVO_ConnectionSettings.h"
#include "rivo/RIVO_EventHandler.h"
#include "rivo/RIVO_FrameReader.h"
#include "rivo/RIVO_SockAddr.h"
#include "rivo/RIVO_Types.h"

// A connection lives on the loop that accepted it: its reads, time limits and
// end run on that loop's thread. send and close may come from any thread;
// what they start on the loop is posted there.
class RIVO_Connection : public RIVO_ReactorMember,
                        public RIVO_DeadlineOwner,
                        public std::enable_shared_from_this<RIVO_Connection> {
 public:
  RIVO_Connection(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer, RIVO_Loop& loop,
                  const RIVO_ConnectionSettings& settings, std::shared_ptr<RIVO_Registry> registry);
  ~RIVO_Connection() override;

  // Joins the registry; false when the reactor is already closed. A trusted
  // peer's connection is never reclaimed.
  bool attach(bool trusted);
  // The acceptor's call that handed the connection over has returned (on the
  // loop's thread): a connection opened in it reads now.
  void acceptDone();

  RIVOErr_t open(const std::shared_ptr<RIVO_EventHandler>& handler);
  RIVOErr_t send(const char* data, size_t length);
  void close();
  void reactorClose() override;
  bool reclaimCandidate(std::chrono::steady_clock::time_point* idleSince) const override;
  void reclaim() override;
  void revoke() override;
  void setReclaimable(bool reclaimable) { _reclaimable = reclaimable; }

  bool isOpen() const;
  size_t queuedBytes() const;
  const RIVO_SockAddr& peer() const { return _peer; }
  // Asked of the system on first use only: few callers want it.
  const RIVO_SockAddr& local() const;
  RIVO_Handle handle() const { return _handle; }
  const RIVO_ConnectionSettings& settings() const { return _settings; }

 private:
  enum State_t {
    kAccepted,   // not yet opened: nothing read
    kOpen,       // reading and delivering messages
    kDraining,   // ending: writing what is queued, discarding input
    kLingering,  // everything written, our side shut down: waiting for the peer's end
    kClosed
  };
  typedef std::unique_lock<std::mutex> Lock;
  class Section;
  friend class Section;

  // Input is read while open, and while ending, to be dropped.
  bool wantsInputLocked() const;
  void startReadLocked();
  void onReadable(const asio::error_code& ec);
  void onRead(const asio::error_code& ec, const char* data, size_t n);
  void startWriteLocked();
  void onWrite(const asio::error_code& ec, size_t n);

  // Time limits. The read deadline is the first-message limit, then that of
  // a started frame; the write deadline the send time-out, then the linger.
  // Armed and cancelled on the loop's thread: from another thread the
  // request is posted there.
  void armLocked(RIVO_Deadline& deadline, const toolbox::TimeValue& after);
  void cancelLocked(RIVO_Deadline& deadline);
  // While a deadline is armed the connection holds itself, so that its loop
  // never points at a connection that is gone.
  void holdWhileArmedLocked();
  void onDeadline(RIVO_Deadline* deadline) override;
  void onDeadlineDropped(RIVO_Deadline* deadline) override;

  // Asks for the one handleClose call, unless the owner has closed.
  void notifyLocked(RIVOErr_t reason);
  // Runs the pending handleClose if no handleInput is running; releases `lk`.
  void deliverClose(Lock& lk);
  // handleClose must not run on the caller's thread (it holds its own locks).
  void postDeliverLocked();
  // Ends it at once on its loop (nothing more is written), the owner told
  // `reason`; unless it is ending already.
  void endNow(RIVOErr_t reason);
  void beginCloseLocked();
  void lingerLocked();
  void finishLocked();

  mutable std::mutex _m;
  const RIVO_ConnectionSettings _settings;
  const size_t _queueBound;
  std::shared_ptr<RIVO_Registry> _registry;
  uint64_t _registryId;
  asio::any_io_executor _executor;
  RIVO_Loop& _loop;
  std::unique_ptr<asio::ip::tcp::socket> _socket;
  RIVO_Deadline _readDeadline;   // the peer's obligations to send
  RIVO_Deadline _writeDeadline;  // sending and lingering
  std::shared_ptr<RIVO_Connection> _hold;  // set while a deadline is armed
  std::shared_ptr<RIVO_Connection> _holdToRelease;
  const std::chrono::steady_clock::time_point _acceptedAt;
  RIVO_SockAddr _peer;
  mutable RIVO_SockAddr _local;
  mutable bool _localKnown;
  RIVO_Handle _handle;

  State_t _state;
  std::shared_ptr<RIVO_EventHandler> _handler;
  std::shared_ptr<RIVO_EventHandler> _toRelease;  // dropped once the lock is let go
  RIVO_FrameReader _reader;
  // Reads go through a buffer of the reading thread, so an idle connection
  // holds no read buffer; only a partial frame costs memory.
  bool _reading;
  bool _spoken;  // a whole message has arrived
  bool _frameTimed;  // the read deadline runs for the frame being received
  bool _acceptPending;  // still in the acceptor's hands (acceptDone)
  bool _firstReadDue;   // opened meanwhile: acceptDone reads
  bool _cancelPosted;   // the loop is asked to drop the deadlines
  bool _lingerDue;      // closed inside handleInput: the end follows its return
  bool _peerEnded;
  bool _inCallback;
  bool _notifyPending;
  bool _notified;
  bool _ownerClosed;
  bool _reactorGone;
  RIVOErr_t _notifyReason;
  // Read without the lock when room is reclaimed (RIVO_Registry).
  std::atomic<bool> _reclaimable;
  std::atomic<bool> _live;  // open or not yet opened: not ending
  std::atomic<std::chrono::steady_clock::rep> _idleSince;  // accept, then each whole message

  // Frames (or what is left of one) the system has not taken yet; the first
  // is being written. A list, because an empty deque still costs an
  // allocation per connection, and most connections never queue.
  std::list<std::string> _queue;
  size_t _headOffset;              // bytes of the first frame already written
  size_t _queuedBytes;
  bool _writing;
};

#endif
