// A server on the framework for tests: it records what each connection
// receives and how it ends, and answers as each test tells it.
#ifndef TVK_TESTS_RIVO_TESTSERVER_H
#define TVK_TESTS_RIVO_TESTSERVER_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rivo/RIVO_AcceptHandler.h"
#include "rivo/RIVO_EventHandler.h"
#include "rivo/RIVO_IOReactor.h"
#include "rivo/RIVO_TCPAcceptor.h"
#include "rivo/RIVO_TCPSocket.h"

namespace rivotest {

// Runs a RIVO reactor and acceptor inside the test process and keeps one Connection for each
// socket accepted without error. The accept, input and close callbacks write into the shared
// Events under its mutex and then wake waiting tests, which read the same lists through Server's
// locked accessors. A message is recorded first and then handed to the InputAction, which sends
// any reply and picks handleInput's result. A test constructs a Server, calls start(), connects to
// port(), waits for what it expects and lets the destructor shut down.
struct Connection;
// What the server does with a message; returns handleInput's result.
typedef std::function<bool(Connection&, RIVO_Message&)> InputAction;

struct Events {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::shared_ptr<Connection>> connections;
  bool acceptorClosed = false;

  // Waits (generously) until pred() holds under the lock.
  template <typename Pred>
  bool waitFor(Pred pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lk(m);
    // The predicate runs with m held, so it must read the lists directly: a call to a Server
    // accessor, which locks m again, would deadlock. False means the limit passed with the
    // predicate still false.
    return cv.wait_for(lk, limit, pred);
  }
  void notify() { cv.notify_all(); }
};

// The server's side of one connection, as a client session would hold it.
struct Connection : public RIVO_EventHandler {
  Connection(Events& events, size_t index, std::shared_ptr<RIVO_TCPSocket> socket, InputAction action)
      : events(events), index(index), socket(std::move(socket)), action(std::move(action)) {}

  bool handleInput(RIVO_Message& message) override {
    {
      std::lock_guard<std::mutex> lk(events.m);
      received.push_back(message.bytes());
      ++inputCalls;
    }
    // A waiting test can wake here, before the action has run, so a recorded message does not yet
    // mean that a reply was sent.
    events.notify();
    bool keep = action ? action(*this, message) : true;
    return keep;
  }
  void handleClose(RIVOErr_t reason) override {
    {
      std::lock_guard<std::mutex> lk(events.m);
      closeReasons.push_back(reason);
    }
    events.notify();
  }

  Events& events;
  const size_t index;
  std::shared_ptr<RIVO_TCPSocket> socket;
  InputAction action;
  // Guarded by events.m.
  std::vector<std::string> received;
  std::vector<RIVOErr_t> closeReasons;
  int inputCalls = 0;
};

inline bool Echo(Connection& c, RIVO_Message& m) {
  c.socket->send(m);
  return true;
}

// Echoes, and from the first message on the connection holds something (as a
// session with a device open does): it is never closed to make room.
inline bool EchoAndHold(Connection& c, RIVO_Message& m) {
  c.socket->setReclaimable(false);
  return Echo(c, m);
}

struct Acceptor : public RIVO_AcceptHandler {
  Acceptor(Events& events, InputAction action) : events(events), action(std::move(action)) {}
  bool handleAccept(RIVOErr_t result, const std::shared_ptr<RIVO_TCPSocket>& socket) override {
    if (result != kRIVO_Ok) return true;
    std::shared_ptr<Connection> connection;
    {
      std::lock_guard<std::mutex> lk(events.m);
      // The index is the list size before the push, so the first connection gets 0 and index
      // equals its place in the list. One lock covers both steps, so two accepts cannot take the
      // same index.
      connection = std::make_shared<Connection>(events, events.connections.size(), socket, action);
      events.connections.push_back(connection);
    }
    // Opened after the lock is released: handleInput and handleClose take events.m themselves, and
    // the mutex is not recursive.
    connection->socket->open(connection);
    events.notify();
    return keep;
  }
  void handleAcceptorClose() override {
    {
      std::lock_guard<std::mutex> lk(events.m);
      events.acceptorClosed = true;
    }
    events.notify();
  }
  Events& events;
  InputAction action;
  bool keep = true;
};

// Reactor, acceptor (on 127.0.0.1 at a port the system picks, unless told
// otherwise) and the recorded events.
struct Server {
  explicit Server(InputAction action = Echo, RIVO_ConnectionSettings settings = RIVO_ConnectionSettings(),
                  unsigned ownThreads = 3, unsigned long maxConnections = 1000,
                  const RIVO_AcceptPolicy& policy = RIVO_AcceptPolicy(), unsigned short port = 0,
                  const char* host = "127.0.0.1")
      : reactor(maxConnections, toolbox::TimeValue(30, 0), ownThreads),
        acceptor(port, host, settings, policy),
        handler(std::make_shared<Acceptor>(events, std::move(action))) {}

  // Separate from the constructor so a test can change the handler first.
  bool start() {
    // The chain stops at the first step that does not return kRIVO_Ok, so accepting starts only on
    // an open acceptor and an initialized reactor.
    return acceptor.open(reactor) == kRIVO_Ok && reactor.initialize() == kRIVO_Ok &&
           acceptor.startAccepting(handler) == kRIVO_Ok;
  }
  unsigned short port() const { return acceptor.getPort(); }

  size_t connectionCount() {
    std::lock_guard<std::mutex> lk(events.m);
    return events.connections.size();
  }
  std::shared_ptr<Connection> connection(size_t i) {
    std::lock_guard<std::mutex> lk(events.m);
    return i < events.connections.size() ? events.connections[i] : nullptr;
  }
  bool waitConnections(size_t n) {
    return events.waitFor([&] { return events.connections.size() >= n; });
  }
  bool waitClosed(size_t i) {
    return events.waitFor([&] { return i < events.connections.size() && !events.connections[i]->closeReasons.empty(); });
  }
  std::vector<RIVOErr_t> closeReasons(size_t i) {
    std::lock_guard<std::mutex> lk(events.m);
    // Needs an i that is already in the list, for example after waitClosed(i) returned true.
    return events.connections[i]->closeReasons;
  }

  void shutdown() {
    reactor.stop();
    reactor.wait();
    acceptor.close();
    reactor.close();
  }
  ~Server() {
    shutdown();
    std::vector<std::shared_ptr<Connection>> doomed;
    {
      std::lock_guard<std::mutex> lk(events.m);
      // The swap moves the connections out under the lock, but they are released when doomed goes
      // out of scope, with the mutex free and events, reactor and acceptor still alive.
      doomed.swap(events.connections);
    }
  }

  // Declared first, so it is built before the handler that refers to it and destroyed after it.
  Events events;
  RIVO_IOReactor reactor;
  RIVO_TCPAcceptor acceptor;
  std::shared_ptr<Acceptor> handler;
};

}  // namespace rivotest

#endif
