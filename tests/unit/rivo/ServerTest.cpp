// The framework over real loopback connections: framing end to end, bad
// input, clients that stall, ordering, and shutdown with connections open.
#include <gtest/gtest.h>

#include <asio/error.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TestServer.h"
#include "platform/ChildProcess.h"
#include "platform/Network.h"
#include "rivo/RIVO_Connector.h"
#include "rivo/RIVO_ERPLv2.h"
#include "rivo/RIVO_AddressReport.h"
#include "rivo/RIVO_Tools.h"

using rivotest::Connection;
using rivotest::Server;
using toolbox::TimeValue;

namespace {

const TimeValue kWait(20, 0);  // generous: only failures ever wait this long

// Repeatable content, so sender and receiver can each compute it from size and seed. Adding i >> 8
// makes neighbouring blocks of 256 bytes differ: with seed 0, byte 0 is 0 and byte 256 is 1.
// Without it all blocks would be equal, and a lost or swapped one of that size could go unnoticed.
std::string Bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
  return s;
}

// Reads until the stream ends; returns the reason (messages before it are skipped).
RIVOErr_t ReceiveUntilEnd(RIVO_Connector& client) {
  RIVO_Message m;
  for (;;) {
    RIVOErr_t rc = client.receive(m, kWait);
    if (rc != kRIVO_Ok) return rc;
  }
}

// One message out and one back, with nothing else pending, so the reply can only belong to this
// request. A failed ASSERT leaves this helper but not the test that called it.
void RoundTrip(RIVO_Connector& client, const std::string& content) {
  ASSERT_EQ(client.send(content.data(), content.size(), kWait), kRIVO_Ok);
  RIVO_Message reply;
  ASSERT_EQ(client.receive(reply, kWait), kRIVO_Ok);
  ASSERT_EQ(reply.bytes(), content);
}

// One connection serves all sizes in turn, so a byte too many or too few in one message would
// spoil the framing of the next.
TEST(Server, EchoesMessagesOfEverySizeWhole) {
  Server server;
  ASSERT_TRUE(server.start());
  RIVO_Connector client;
  ASSERT_EQ(client.connect("127.0.0.1", server.port(), kWait), kRIVO_Ok);
  for (size_t size : {size_t(0), size_t(1), size_t(2), size_t(1000), size_t(65536), size_t(200001),
                      RIVO_ERPLv2::kMaxMessageSize}) {
    SCOPED_TRACE(size);
    RoundTrip(client, Bytes(size, static_cast<unsigned>(size)));
  }
  // Larger than the maximum: refused before anything is sent; the connection goes on.
  std::string tooBig(RIVO_ERPLv2::kMaxMessageSize + 1, 'x');
  EXPECT_EQ(client.send(tooBig.data(), tooBig.size(), kWait), kRIVO_ErrMessageTooLarge);
  RoundTrip(client, "still here");
  std::shared_ptr<Connection> c = server.connection(0);
  ASSERT_TRUE(c);
  // The server side obeys the same limit, and refusing the message leaves the connection open
  // there too.
  EXPECT_EQ(c->socket->send(tooBig.data(), tooBig.size()), kRIVO_ErrMessageTooLarge);
  RoundTrip(client, "and here");
}

TEST(Server, GivesThePeerAddressOfEachConnection) {
  Server server;
  ASSERT_TRUE(server.start());
  RIVO_Connector plain;
  ASSERT_EQ(plain.connect("127.0.0.1", server.port(), kWait), kRIVO_Ok);
  RIVO_Connector other;
  // A second loopback source address lets the server tell the two clients apart by host and not
  // only by port.
  ASSERT_EQ(other.connect("localhost", server.port(), kWait, "127.0.0.10"), kRIVO_Ok);
  // A client's connect can return before the server has registered the connection, so wait before
  // asking for it by index.
  ASSERT_TRUE(server.waitConnections(2));
  for (size_t i = 0; i < 2; ++i) {
    const RIVO_SockAddr& peer = server.connection(i)->socket->getPeerAddr();
    // The order of acceptance is not assumed: the peer address decides which client to compare
    // with. The sort below serves the same purpose.
    RIVO_Connector& client = peer.getHostAddr() == "127.0.0.1" ? plain : other;
    EXPECT_EQ(peer.getPort(), client.getLocalAddr().getPort());
    EXPECT_EQ(peer.getHostAddr(), client.getLocalAddr().getHostAddr());
  }
  std::vector<std::string> hosts = {server.connection(0)->socket->getPeerAddr().getHostAddr(),
                                    server.connection(1)->socket->getPeerAddr().getHostAddr()};
  std::sort(hosts.begin(), hosts.end());
  EXPECT_EQ(hosts, (std::vector<std::string>{"127.0.0.1", "127.0.0.10"}));
}

// The bytes a client sends, and the reason the server must give when it closes that connection.
struct BadInputCase {
  const char* name;
  std::string bytes;
  RIVOErr_t reason;
};

TEST(Server, DropsAConnectionWhoseFramingIsBadAndServesTheOthers) {
  // The explicit 8 keeps the zero bytes that a plain C string would stop at. 00 06 40 01 is 6 *
  // 65536 + 16385 = 409601.
  std::string oversize("\xEB\x02\x00\x00\x00\x06\x40\x01", 8);  // 409601 announced
  std::string huge("\xEB\x02\x00\x00\xFF\xFF\xFF\xFF", 8);
  const std::vector<BadInputCase> cases = {
      {"oversize header", oversize, kRIVO_ErrFrameTooLarge},
      {"4 GiB header", huge, kRIVO_ErrFrameTooLarge},
      {"text instead of frames", "GET / HTTP/1.0\r\n\r\n", kRIVO_ErrBadFrameHeader},
      {"an unframed query", std::string("\x00|\x07|", 4), kRIVO_ErrBadFrameHeader},
      {"valid frame, then garbage", RIVO_ERPLv2::EncodeFrame("ok", 2) + "garbage", kRIVO_ErrBadFrameHeader},
  };
  Server server;
  ASSERT_TRUE(server.start());
  // Connected first, so it is connection 0 and the bad client of case i is connection i + 1.
  RIVO_Connector bystander;
  ASSERT_EQ(bystander.connect("127.0.0.1", server.port(), kWait), kRIVO_Ok);
  RoundTrip(bystander, "before");
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    RIVO_Connector bad;
    ASSERT_EQ(bad.connect("127.0.0.1", server.port(), kWait), kRIVO_Ok);
    // Followed by more bytes than a reader would ever need to decide.
    std::string stream = cases[i].bytes + std::string(64 * 1024, '\0');
    // The result is not checked, as the server may drop the connection while the client is still
    // writing.
    bad.sendRaw(stream.data(), stream.size(), kWait);
    ASSERT_TRUE(server.waitClosed(i + 1));
    // Comparing the whole list also proves that the close was reported once.
    EXPECT_EQ(server.closeReasons(i + 1), std::vector<RIVOErr_t>{cases[i].reason});
    // The server dropped the connection: the client sees the end (after any echo).
    EXPECT_EQ(ReceiveUntilEnd(bad), kRIVO_ErrConnectionDown);
    // Other clients must be served right after each drop, not only at the end.
    RoundTrip(bystander, cases[i].name);
  }
  // The valid frame before the garbage was still delivered.
  std::shared_ptr<Connection> last = server.connection(cases.size());
  // The loop threads write the received messages, so the list is read under the events lock.
  std::lock_guard<std::mutex> lk(server.events.m);
  EXPECT_EQ(last->received, std::vector<std::string>{"ok"});
}

TEST(Server, AClientStoppedMidFrameHoldsNeitherTheThreadNorOthers) {
  // One loop thread in all: a blocking read would stall every client.
  Server server(rivotest::Echo, RIVO_ConnectionSettings(), 1);
  ASSERT_TRUE(server.start());
  std::string content = Bytes(100000, 3);
  std::string frame = RIVO_ERPLv2::EncodeFrame(content.data(), content.size());
  RIVO_Connector stalled;
  ASSERT_EQ(stalled.connect("127.0.0.1", server.port(), kWait), kRIVO_Ok);
  // Half of 100008 bytes is 50004, which stops this client in the middle of the content. The next
  // one stops after 5 bytes, inside the header, to cover both reading states.
  ASSERT_EQ(stalled.sendRaw(frame.data(), frame.size() / 2, kWait), kRIVO_Ok);
  RIVO_Connector headerOnly;
  ASSERT_EQ(headerOnly.connect("127.0.0.1", server.port(), kWait), kRIVO_Ok);
  ASSERT_EQ(headerOnly.sendRaw(frame.data(), 5, kWait), kRIVO_Ok);

  for (int round = 0; round < 3; ++round) {
    // Made anew in each round, so accepting connections is tested as well as serving them while
    // the two stalled clients wait.
    RIVO_Connector other;
    ASSERT_EQ(other.connect("127.0.0.1", server.port(), kWait), kRIVO_Ok);
    for (int i = 0; i < 20; ++i) RoundTrip(other, Bytes(1 + i * 100, i));
  }
  // The stalled client's half frame waited for it, and completes whole.
  ASSERT_EQ(stalled.sendRaw(frame.data() + frame.size() / 2, frame.size() - frame.size() / 2, kWait), kRIVO_Ok);
  RIVO_Message reply;
  ASSERT_EQ(stalled.receive(reply, kWait), kRIVO_Ok);
  EXPECT_EQ(reply.bytes(), content);
  ASSERT_EQ(headerOnly.sendRaw(frame.data() + 5, frame.size() - 5, kWait), kRIVO_Ok);
  ASSERT_EQ(headerOnly.receive(reply, kWait), kRIVO_Ok);
  EXPECT_EQ(reply.bytes(), content);
  // The two stalled clients were never dropped (the others closed themselves).
  EXPECT_TRUE(server.closeReasons(0).empty());
  EXPECT_TRUE(server.closeReasons(1).empty());
}

// A client that stops reading while the server sends a lot, from a thread of
// its own as the device managers do: send never blocks, the client is dropped
// once (by the queue bound or the time-out), and another client is unaffected.
struct StalledReaderCase {
  const char* name;
  size_t maxQueuedBytes;
  TimeValue sendTimeout;
  RIVOErr_t reason;
};

TEST(Server, DropsAClientThatStopsReadingOnceAndOnlyIt) {
  const std::vector<StalledReaderCase> cases = {
      {"queue bound", 1024 * 1024, TimeValue(600, 0), kRIVO_ErrQueueFull},
      {"send time-out", 512 * 1024 * 1024, TimeValue(0, 300000), kRIVO_ErrSendTimeout},
  };
  for (const StalledReaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    RIVO_ConnectionSettings settings;
    settings.maxQueuedBytes = c.maxQueuedBytes;
    settings.sendTimeout = c.sendTimeout;
    Server server(rivotest::Echo, settings);
    ASSERT_TRUE(server.start());
    RIVO_Connector stalled;  // reads in the background only up to its own bound, then stops
    ASSERT_EQ(stalled.connect("127.0.0.1", server.port(), kWait), kRIVO_Ok);
    RoundTrip(stalled, "hello");
    RIVO_Connector healthy;
    ASSERT_EQ(healthy.connect("127.0.0.1", server.port(), kWait), kRIVO_Ok);
    RoundTrip(healthy, "hello");
    // Holding the shared pointer keeps the connection object usable after the server has dropped
    // it, which the checks at the end need.
    std::shared_ptr<Connection> victim = server.connection(0);
    ASSERT_TRUE(victim);

    std::string chunk = Bytes(64 * 1024, 1);
    size_t sent = 0;
    RIVOErr_t rc = kRIVO_Ok;
    // Far more than every buffer on the way can hold; stops at the first refusal.
    while (sent < 600 && (rc = victim->socket->send(chunk.data(), chunk.size())) == kRIVO_Ok) {
      ++sent;
      // The healthy client gets its echo while the other's queue is growing, not only before and
      // after.
      if (sent % 50 == 0) RoundTrip(healthy, "meanwhile");
    }
    // The queue bound is met inside send, so the caller gets that very error. The time-out strikes
    // independently of the caller, who either finishes all sends before it or finds the socket no
    // longer open.
    if (c.reason == kRIVO_ErrQueueFull) {
      EXPECT_EQ(rc, kRIVO_ErrQueueFull);
    } else {
      EXPECT_TRUE(rc == kRIVO_Ok || rc == kRIVO_ErrNotOpen) << RIVO_Tools::GetErrStr(rc);
    }
    ASSERT_TRUE(server.waitClosed(0));
    // Once dropped, the socket refuses further data instead of queueing it.
    EXPECT_EQ(victim->socket->send("x", 1), kRIVO_ErrNotOpen);
    RoundTrip(healthy, "after");  // also gives a second close call time to show
    EXPECT_EQ(server.closeReasons(0), std::vector<RIVOErr_t>{c.reason});
    EXPECT_TRUE(server.closeReasons(1).empty());
    // The data that could not be delivered must be released with the connection, even though the
    // object itself is still held here.
    EXPECT_EQ(victim->socket->queuedBytes(), 0u);
  }
}

// Each loop listens on the port and keeps what it accepts: every call for a
// connection comes on one thread, and the connections are spread over the
// loops.
TEST(Server, AConnectionLivesOnOneLoopAndTheLoopsShareTheConnections) {
  std::mutex m;
  std::map<size_t, std::set<std::thread::id>> threadsOf;
  Server server([&](Connection& c, RIVO_Message& msg) {
    {
      std::lock_guard<std::mutex> lk(m);
      threadsOf[c.index].insert(std::this_thread::get_id());
    }
    return rivotest::Echo(c, msg);
  }, RIVO_ConnectionSettings(), 2);
  ASSERT_TRUE(server.start());
  const size_t kConnections = 40;
  for (size_t i = 0; i < kConnections; ++i) {
    RIVO_Connector client;
    ASSERT_EQ(client.connect("127.0.0.1", server.port(), kWait), kRIVO_Ok);
    for (int q = 0; q < 3; ++q) RoundTrip(client, "q" + std::to_string(q));
  }
  std::lock_guard<std::mutex> lk(m);
  ASSERT_EQ(threadsOf.size(), kConnections);
  std::set<std::thread::id> all;
  for (const auto& entry : threadsOf) {
    EXPECT_EQ(entry.second.size(), 1u) << "connection " << entry.first;
    all.insert(entry.second.begin(), entry.second.end());
  }
  // Where the system cannot share a port between listening sockets (Windows)
  // one loop accepts, and keeps, every connection.
  int level = 0, name = 0;
  EXPECT_EQ(all.size(), platform::ListenerSharingOption(&level, &name) ? 2u : 1u) << "both loops serve";
}

TEST(Server, KeepsOrderAndContentUnderConcurrentSenders) {
  // The handler accepts input without answering, so the client receives nothing but the messages
  // of the sender threads.
  Server server([](Connection&, RIVO_Message&) { return true; });
  ASSERT_TRUE(server.start());
  RIVO_Connector client;
  ASSERT_EQ(client.connect("127.0.0.1", server.port(), kWait), kRIVO_Ok);
  ASSERT_EQ(client.send("go", 2, kWait), kRIVO_Ok);
  ASSERT_TRUE(server.waitConnections(1));
  std::shared_ptr<Connection> c = server.connection(0);
  const int kThreads = 4;
  const int kPerThread = 400;
  std::vector<std::thread> senders;
  std::atomic<int> failures(0);
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes t while the threads are
    // running; the rest is shared by reference.
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // The message names its origin and carries content derived from it: thread 2, number 5
        // sends "2:5:" and 185 bytes with seed 2005. The receiver can therefore check it without
        // any shared record. The varying sizes, below 3000, would expose parts of two messages
        // being mixed.
        std::string m = std::to_string(t) + ":" + std::to_string(i) + ":" + Bytes((i * 37) % 3000, t * 1000 + i);
        if (c->socket->send(m.data(), m.size()) != kRIVO_Ok) ++failures;
      }
    });
  }
  // Holds the number expected next from each thread. Order is required only within a thread; how
  // the threads interleave is left open.
  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kPerThread; ++n) {
    RIVO_Message m;
    ASSERT_EQ(client.receive(m, kWait), kRIVO_Ok) << "message " << n;
    const std::string& s = m.bytes();
    size_t a = s.find(':');
    // The content may contain colons too, but the first two always belong to the prefix.
    size_t b = s.find(':', a + 1);
    ASSERT_NE(b, std::string::npos);
    int t = std::stoi(s.substr(0, a));
    int i = std::stoi(s.substr(a + 1, b - a - 1));
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
    EXPECT_EQ(s.substr(b + 1), Bytes((i * 37) % 3000, t * 1000 + i));
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(failures.load(), 0);
}

// Closing must not cut off replies that were accepted earlier, whichever side of the handler asks
// for the close.
TEST(Server, AReplyQueuedBeforeTheEndIsDeliveredWhole) {
  // handleInput answers and returns false (an invalid query, a one-shot
  // query); or the owner answers and closes at once.
  std::string big = Bytes(RIVO_ERPLv2::kMaxMessageSize, 9);
  for (bool ownerCloses : {false, true}) {
    SCOPED_TRACE(ownerCloses ? "owner closes" : "handler returns false");
    Server server([&](Connection& c, RIVO_Message&) {
      c.socket->send("first", 5);
      // A reply of the largest size is unlikely to be written in one go, so most of it may still
      // be queued when the close is requested.
      c.socket->send(big.data(), big.size());
      if (ownerCloses) {
        c.socket->close();
        return true;
      }
      return false;
    });
    ASSERT_TRUE(server.start());
    RIVO_Connector client;
    ASSERT_EQ(client.connect("127.0.0.1", server.port(), kWait), kRIVO_Ok);
    // More input behind the query, unread by the server when it closes.
    std::string pipelined = RIVO_ERPLv2::EncodeFrame("q", 1) + RIVO_ERPLv2::EncodeFrame("pipelined", 9);
    ASSERT_EQ(client.sendRaw(pipelined.data(), pipelined.size(), kWait), kRIVO_Ok);
    RIVO_Message m;
    ASSERT_EQ(client.receive(m, kWait), kRIVO_Ok);
    EXPECT_EQ(m.bytes(), "first");
    ASSERT_EQ(client.receive(m, kWait), kRIVO_Ok);
    EXPECT_EQ(m.bytes(), big);
    // The end follows directly after the big reply, with no further message in between.
    EXPECT_EQ(client.receive(m, kWait), kRIVO_ErrConnectionDown);
    if (ownerCloses) {
      RIVO_Connector probe;  // the close callback must not come after close()
      // A complete exchange on a second connection gives a late callback for the first one time to
      // appear.
      ASSERT_EQ(probe.connect("127.0.0.1", server.port(), kWait), kRIVO_Ok);
      ASSERT_EQ(probe.send("q", 1, kWait), kRIVO_Ok);
      EXPECT_EQ(ReceiveUntilEnd(probe), kRIVO_ErrConnectionDown);
      EXPECT_TRUE(server.closeReasons(0).empty());
    } else {
      ASSERT_TRUE(server.waitClosed(0));
      // A close requested by the handler's return value is reported once, with kRIVO_Ok, as it is
      // not a failure.
      EXPECT_EQ(server.closeReasons(0), std::vector<RIVOErr_t>{kRIVO_Ok});
      std::lock_guard<std::mutex> lk(server.events.m);
      EXPECT_EQ(server.events.connections[0]->received, std::vector<std::string>{"q"})
          << "nothing is delivered after handleInput returned false";
    }
  }
}

TEST(Server, TellsOfAPeerThatGoesAway) {
  Server server;
  ASSERT_TRUE(server.start());
  {
    // The inner scope destroys the client, which closes its end without notice.
    RIVO_Connector client;
    ASSERT_EQ(client.connect("127.0.0.1", server.port(), kWait), kRIVO_Ok);
    RoundTrip(client, "bye");
    // Half a frame pending, then gone.
    client.sendRaw("\xEB\x02\x00", 3, kWait);
  }
  ASSERT_TRUE(server.waitClosed(0));
  // The three pending bytes are a valid beginning of a header, so the reason is the lost
  // connection and not bad framing.
  EXPECT_EQ(server.closeReasons(0), std::vector<RIVOErr_t>{kRIVO_ErrConnectionDown});
  EXPECT_FALSE(server.connection(0)->socket->isOpen());
}

TEST(Server, RefusesConnectionsBeyondItsBoundWhenNoneCanMakeRoom) {
  Server server(rivotest::EchoAndHold, RIVO_ConnectionSettings(), 2, 2);
  ASSERT_TRUE(server.start());
  RIVO_Connector a, b, c;
  ASSERT_EQ(a.connect("127.0.0.1", server.port(), kWait), kRIVO_Ok);
  RoundTrip(a, "a");
  ASSERT_EQ(b.connect("127.0.0.1", server.port(), kWait), kRIVO_Ok);
  RoundTrip(b, "b");
  ASSERT_EQ(c.connect("127.0.0.1", server.port(), kWait), kRIVO_Ok);  // the system accepts it...
  c.send("x", 1, kWait);
  EXPECT_EQ(ReceiveUntilEnd(c), kRIVO_ErrConnectionDown);  // ...and the reactor closes it
  RoundTrip(a, "a");
  RoundTrip(b, "b");
  EXPECT_EQ(server.reactor.connectionCount(), 2u);
  // Once one has gone, there is room again.
  a.close();
  ASSERT_TRUE(server.waitClosed(0));
  RIVO_Connector d;
  bool served = false;
  for (int attempt = 0; attempt < 50 && !served; ++attempt) {
    ASSERT_EQ(d.connect("127.0.0.1", server.port(), kWait), kRIVO_Ok);
    RIVO_Message m;
    served = d.send("d", 1, kWait) == kRIVO_Ok && d.receive(m, kWait) == kRIVO_Ok;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(served);
}

TEST(Acceptor, ReportsAPortInUseAndAnAcceptorThatGivesUp) {
  Server server;
  ASSERT_TRUE(server.start());
  RIVO_TCPAcceptor second(server.port(), "127.0.0.1");
  RIVOErr_t rc = second.open(server.reactor);
  // The system's own "address in use" (EADDRINUSE, WSAEADDRINUSE), whatever
  // its text (Wine has none for it).
  EXPECT_EQ(rc, kRIVO_SystemErrorBase + asio::error::address_in_use) << RIVO_Tools::GetErrStr(rc);
  EXPECT_FALSE(second.isOpen());
  RIVO_TCPAcceptor badHost(0, "not-an-address");
  EXPECT_EQ(badHost.open(server.reactor), kRIVO_ErrInvalidArgument);

  server.handler->keep = false;  // the next accept is the last
  RIVO_Connector a;
  ASSERT_EQ(a.connect("127.0.0.1", server.port(), kWait), kRIVO_Ok);
  RoundTrip(a, "served");
  ASSERT_TRUE(server.events.waitFor([&] { return server.events.acceptorClosed; }));
  EXPECT_FALSE(server.acceptor.isOpen());
  RIVO_Connector b;
  EXPECT_NE(b.connect("127.0.0.1", server.port(), kWait), kRIVO_Ok);
}

TEST(Reactor, RunsOnTheHostThreadAndStopsWithConnectionsOpen) {
  RIVO_ConnectionSettings settings;
  Server server(rivotest::Echo, settings, 0);  // the host thread alone runs the loop
  ASSERT_TRUE(server.start());
  std::atomic<int> timeouts(0);
  // Starts with a value that is not kRIVO_Ok, so the check after the join proves that the loop
  // returned it.
  std::atomic<RIVOErr_t> last(-1);
  std::thread host([&] {
    for (;;) {
      // Without loop threads nothing moves unless this call is repeated. A time-out is the normal
      // end of a period; another result ends the loop, and stop leads to kRIVO_Ok.
      RIVOErr_t rc = server.reactor.handleEvents();
      last = rc;
      if (rc != kRIVO_Timeout) break;
      ++timeouts;
    }
  });
  RIVO_Connector a, b, c;
  ASSERT_EQ(a.connect("127.0.0.1", server.port(), kWait), kRIVO_Ok);
  RoundTrip(a, "a");
  ASSERT_EQ(b.connect("127.0.0.1", server.port(), kWait), kRIVO_Ok);
  // The header announces 0x1000 = 4096 bytes and 4 of them follow, so the server is left waiting
  // inside a frame.
  b.sendRaw("\xEB\x02\x00\x00\x00\x00\x10\x00half", 12, kWait);  // mid-frame at the stop
  ASSERT_EQ(c.connect("127.0.0.1", server.port(), kWait), kRIVO_Ok);
  RoundTrip(c, "c");
  ASSERT_TRUE(server.waitConnections(3));
  std::shared_ptr<Connection> ca = server.connection(0);

  server.reactor.stop();
  // The host thread is the only one running callbacks. Once it is joined, the count taken below
  // can no longer grow by right.
  host.join();
  EXPECT_EQ(last.load(), kRIVO_Ok);
  EXPECT_EQ(server.reactor.wait(), kRIVO_Ok);
  int callsAtStop;
  {
    std::lock_guard<std::mutex> lk(server.events.m);
    callsAtStop = ca->inputCalls;
  }
  // Queued while stopped: never written, and no callback runs.
  EXPECT_EQ(ca->socket->send("late", 4), kRIVO_Ok);
  // Input that arrives after the stop must stay unread; the call count is compared again at the
  // end.
  a.send("ignored", 7, kWait);
  // stop ends the loop but leaves the connections open, and close is what ends them. That is why
  // the send before it still succeeds and the one after it is refused.
  server.reactor.close();
  EXPECT_EQ(ca->socket->send("later", 5), kRIVO_ErrNotOpen);
  EXPECT_FALSE(ca->socket->isOpen());
  EXPECT_EQ(ReceiveUntilEnd(a), kRIVO_ErrConnectionDown);
  EXPECT_EQ(ReceiveUntilEnd(b), kRIVO_ErrConnectionDown);
  EXPECT_EQ(ReceiveUntilEnd(c), kRIVO_ErrConnectionDown);
  std::lock_guard<std::mutex> lk(server.events.m);
  EXPECT_EQ(ca->inputCalls, callsAtStop);
  // Connections ended by closing the reactor do not get the close callback, so their lists of
  // reasons stay empty.
  for (auto& conn : server.events.connections) EXPECT_TRUE(conn->closeReasons.empty());
}

TEST(Reactor, HandleEventsReturnsAfterItsPeriod) {
  // The period is short, so the time-out below comes quickly with no connection or acceptor
  // present.
  RIVO_IOReactor reactor(10, TimeValue(0, 20000), 1);
  ASSERT_EQ(reactor.initialize(), kRIVO_Ok);
  // A second initialize is refused but does no harm: the reactor goes on working below.
  EXPECT_EQ(reactor.initialize(), kRIVO_ErrAlreadyOpen);
  EXPECT_EQ(reactor.handleEvents(), kRIVO_Timeout);
  reactor.stop();
  // After stop the call returns kRIVO_Ok and not a time-out, which is how a host loop knows it
  // should end.
  EXPECT_EQ(reactor.handleEvents(), kRIVO_Ok);
  EXPECT_EQ(reactor.wait(), kRIVO_Ok);
  reactor.close();
  RIVO_TCPAcceptor acceptor(0, "127.0.0.1");
  EXPECT_EQ(acceptor.open(reactor), kRIVO_ErrStopped);
}

TEST(Reactor, CanBeStoppedFromInsideACallback) {
  // The handler needs the server, which does not exist yet when the handler is written. The
  // pointer is filled in after construction and before start, so no callback can meet it while it
  // is null.
  Server* self = nullptr;
  Server server([&](Connection& c, RIVO_Message& m) {
    c.socket->send(m);
    self->reactor.stop();
    // stop only requests the end and may be called here. wait would make the loop thread wait for
    // itself, so it is refused with an error instead of hanging.
    EXPECT_EQ(self->reactor.wait(), kRIVO_ErrWrongThread);
    return true;
  });
  self = &server;
  ASSERT_TRUE(server.start());
  RIVO_Connector client;
  ASSERT_EQ(client.connect("127.0.0.1", server.port(), kWait), kRIVO_Ok);
  ASSERT_EQ(client.send("stop", 4, kWait), kRIVO_Ok);
  ASSERT_TRUE(server.events.waitFor([&] { return server.events.connections.size() == 1 &&
                                                 server.events.connections[0]->inputCalls == 1; }));
  // From the test's own thread the same call is allowed and returns when the loop has ended.
  EXPECT_EQ(server.reactor.wait(), kRIVO_Ok);
  EXPECT_TRUE(server.reactor.isStopped());
}

}  // namespace

// A connection must speak within its first time, and a frame must be whole
// within its time of its first byte however its bytes come; a quiet
// connection between messages, and a frame in pieces that ends in time, are
// kept.
TEST(Server, ClosesConnectionsThatDoNotSendWhatTheyMustAndKeepsQuietOnes) {
  RIVO_ConnectionSettings settings;
  settings.firstMessageTimeout = TimeValue(0, 300000);
  settings.frameTimeout = TimeValue(1, 500000);
  Server server(rivotest::Echo, settings);
  ASSERT_TRUE(server.start());
  const std::string content = Bytes(2000, 5);
  const std::string frame = RIVO_ERPLv2::EncodeFrame(content.data(), content.size());

  RIVO_Connector silent, quiet, stalled, slow, trickler;
  ASSERT_EQ(silent.connect("127.0.0.1", server.port(), kWait), kRIVO_Ok);
  ASSERT_TRUE(server.waitConnections(1));
  ASSERT_EQ(quiet.connect("127.0.0.1", server.port(), kWait), kRIVO_Ok);
  RoundTrip(quiet, "first");
  ASSERT_EQ(stalled.connect("127.0.0.1", server.port(), kWait), kRIVO_Ok);
  RoundTrip(stalled, "first");
  ASSERT_EQ(stalled.sendRaw(frame.data(), frame.size() / 2, kWait), kRIVO_Ok);
  ASSERT_EQ(slow.connect("127.0.0.1", server.port(), kWait), kRIVO_Ok);
  RoundTrip(slow, "first");
  ASSERT_EQ(trickler.connect("127.0.0.1", server.port(), kWait), kRIVO_Ok);
  RoundTrip(trickler, "first");
  // The trickler: one byte every 100 ms, far slower in all than the frame's
  // time and never a gap of it. The slow one: three pieces 100 ms apart,
  // longer than the first-message time, whole within the frame's.
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; std::chrono::steady_clock::now() - start < std::chrono::seconds(3); ++i) {
    if (i < 3) {
      const size_t from = frame.size() * i / 3, to = frame.size() * (i + 1) / 3;
      ASSERT_EQ(slow.sendRaw(frame.data() + from, to - from, kWait), kRIVO_Ok);
    }
    if (trickler.isConnected()) trickler.sendRaw(frame.data() + i, 1, kWait);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(trickler.isConnected()) << "the trickler is cut off while its bytes still come";
  RIVO_Message reply;
  ASSERT_EQ(slow.receive(reply, kWait), kRIVO_Ok);
  EXPECT_EQ(reply.bytes(), content);

  EXPECT_EQ(ReceiveUntilEnd(silent), kRIVO_ErrConnectionDown);
  EXPECT_EQ(ReceiveUntilEnd(stalled), kRIVO_ErrConnectionDown);
  EXPECT_EQ(ReceiveUntilEnd(trickler), kRIVO_ErrConnectionDown);
  ASSERT_TRUE(server.waitClosed(0));
  ASSERT_TRUE(server.waitClosed(2));
  ASSERT_TRUE(server.waitClosed(4));
  EXPECT_EQ(server.closeReasons(0), std::vector<RIVOErr_t>{kRIVO_ErrFirstMessageTimeout});
  EXPECT_EQ(server.closeReasons(2), std::vector<RIVOErr_t>{kRIVO_ErrFrameTimeout});
  EXPECT_EQ(server.closeReasons(4), std::vector<RIVOErr_t>{kRIVO_ErrFrameTimeout});
  RoundTrip(quiet, "after three quiet seconds");
  EXPECT_TRUE(server.closeReasons(1).empty());
  EXPECT_TRUE(server.closeReasons(3).empty());
}

// A table nearly full makes room for each newcomer by closing the untrusted
// connection that has gone longest without a whole message, skipping those
// that hold something and trusted ones; with nothing to reclaim it refuses.
TEST(Acceptor, MakesRoomByClosingTheConnectionIdleTheLongest) {
  RIVO_AcceptPolicy policy;
  policy.trusted.push_back(0x7F000001u);
  policy.trustedReserve = 0;
  // Holds its connection when told "hold"; echoes everything.
  Server server([](rivotest::Connection& c, RIVO_Message& m) {
    if (m.bytes() == "hold") c.socket->setReclaimable(false);
    return rivotest::Echo(c, m);
  }, RIVO_ConnectionSettings(), 2, 8, policy);
  ASSERT_TRUE(server.start());
  // Seven connections, in this order of their last message: a holder, a
  // trusted one, then five that only spoke; the third of those speaks again
  // last. The eighth slot is the headroom a nearly full table keeps.
  std::vector<std::unique_ptr<RIVO_Connector>> clients;
  auto connect = [&](const char* from, const std::string& say) {
    clients.emplace_back(new RIVO_Connector());
    ASSERT_EQ(clients.back()->connect("127.0.0.1", server.port(), kWait, from), kRIVO_Ok);
    RoundTrip(*clients.back(), say);
  };
  connect("127.0.0.5", "hold");
  connect("127.0.0.1", "trusted");
  for (int i = 0; i < 5; ++i) connect("127.0.0.6", "spoke " + std::to_string(i));
  RoundTrip(*clients[4], "again");
  // Three newcomers take the places of the first, second and fourth speakers.
  for (int i = 0; i < 3; ++i) connect("127.0.0.7", "new " + std::to_string(i));
  for (size_t i : {2, 3, 5}) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(server.waitClosed(i));
    EXPECT_EQ(server.closeReasons(i), std::vector<RIVOErr_t>{kRIVO_ErrReclaimed});
    EXPECT_EQ(ReceiveUntilEnd(*clients[i]), kRIVO_ErrConnectionDown);
  }
  for (size_t i : {0, 1, 4, 6, 7, 8, 9}) {
    SCOPED_TRACE(i);
    RoundTrip(*clients[i], "still here");
    EXPECT_TRUE(server.closeReasons(i).empty());
  }
  // Once every untrusted connection holds something, the last slot is taken
  // and then the table refuses.
  for (size_t i : {4, 6, 7, 8, 9}) RoundTrip(*clients[i], "hold");
  connect("127.0.0.8", "hold");
  RIVO_Connector refused;
  ASSERT_EQ(refused.connect("127.0.0.1", server.port(), kWait, "127.0.0.8"), kRIVO_Ok);
  refused.send("x", 1, kWait);
  EXPECT_EQ(ReceiveUntilEnd(refused), kRIVO_ErrConnectionDown);
  EXPECT_EQ(server.connectionCount(), 11u) << "no call for the refused one";
}

// Refusals happen at accept, before any call: an address outside the allowed
// networks, one address beyond its bound, anyone beyond the reactor's bound;
// trusted addresses pass the list and the per-address bound and have a
// reserve beyond the reactor's.
TEST(Acceptor, RefusesByAddressAndBoundsEachRemoteAddress) {
  RIVO_AcceptPolicy policy;
  policy.allowed.push_back(RIVO_AddressRange{0x7F000008u, 29});  // 127.0.0.8 to 127.0.0.15
  policy.trusted.push_back(0x7F000001u);
  policy.maxPerAddress = 2;
  policy.trustedReserve = 2;
  // Every connection served holds something: none is reclaimed to make room.
  Server server(rivotest::EchoAndHold, RIVO_ConnectionSettings(), 2, 4, policy);
  ASSERT_TRUE(server.start());
  struct Row {
    const char* from;
    bool served;
  };
  const Row rows[] = {
      {"127.0.0.20", false},                                        // not allowed
      {"127.0.0.9", true},  {"127.0.0.9", true},  {"127.0.0.9", false},  // two per address
      {"127.0.0.10", true}, {"127.0.0.10", true},                   // the reactor's 4
      {"127.0.0.11", false},                                        // beyond them
      {"127.0.0.1", true},  {"127.0.0.1", true},                    // trusted: the reserve
      {"127.0.0.1", false},                                         // and no more
  };
  std::vector<std::unique_ptr<RIVO_Connector>> clients;
  size_t accepted = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.from);
    clients.emplace_back(new RIVO_Connector());
    RIVO_Connector& client = *clients.back();
    ASSERT_EQ(client.connect("127.0.0.1", server.port(), kWait, row.from), kRIVO_Ok);
    if (row.served) {
      RoundTrip(client, row.from);
      ++accepted;
    } else {
      client.send("x", 1, kWait);
      EXPECT_EQ(ReceiveUntilEnd(client), kRIVO_ErrConnectionDown);
    }
    EXPECT_EQ(server.connectionCount(), accepted);
  }
  // Slots freed are slots again: below the reactor's bound, one of 127.0.0.9's.
  for (size_t i : {1, 7, 8}) clients[i]->close();
  for (size_t i : {0, 4, 5}) ASSERT_TRUE(server.waitClosed(i));
  bool served = false;
  for (int attempt = 0; attempt < 50 && !served; ++attempt) {
    RIVO_Connector again;
    ASSERT_EQ(again.connect("127.0.0.1", server.port(), kWait, "127.0.0.9"), kRIVO_Ok);
    RIVO_Message m;
    served = again.send("y", 1, kWait) == kRIVO_Ok && again.receive(m, kWait) == kRIVO_Ok;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(served);
}

// What a reload changes of the listener: an acceptor opened beside the one it
// replaces shares the port on another address where the system lets
// listening sockets share a port, and is refused where it cannot (the old
// one goes on); the connections the old one accepted stay.
TEST(Acceptor, AReplacementOnAnotherAddressOfThePortSharesItOrIsRefused) {
  RIVO_AcceptPolicy policy;
  policy.trusted.push_back(0x7F000001u);
  // Every address of a port below the system's ephemeral range, so that no
  // outgoing connection elsewhere holds it on another address.
  const unsigned short port = platform::FreeLoopbackTcpPort();
  ASSERT_NE(port, 0);
  Server server(rivotest::Echo, RIVO_ConnectionSettings(), 2, 1000, policy, port, nullptr);
  ASSERT_TRUE(server.start());
  RIVO_Connector before;
  ASSERT_EQ(before.connect("127.0.0.2", port, kWait, "127.0.0.9"), kRIVO_Ok);
  RoundTrip(before, "before");

  RIVO_TCPAcceptor narrower(port, "127.0.0.1", RIVO_ConnectionSettings(), policy);
  EXPECT_NE(narrower.open(server.reactor), kRIVO_Ok) << "alone, the port is in use";
  int level = 0, name = 0;
  if (!platform::ListenerSharingOption(&level, &name)) {
    EXPECT_EQ(narrower.open(server.reactor, &server.acceptor), kRIVO_ErrPortNotShared);
    EXPECT_FALSE(narrower.isOpen());
    RIVO_Connector still;
    ASSERT_EQ(still.connect("127.0.0.2", port, kWait), kRIVO_Ok);
    RoundTrip(still, "the old one goes on");
    RoundTrip(before, "accepted by the old one");
    return;
  }
  ASSERT_EQ(narrower.open(server.reactor, &server.acceptor), kRIVO_Ok);
  ASSERT_EQ(narrower.startAccepting(server.handler), kRIVO_Ok);
  server.acceptor.closeAfterQueued();
  RIVO_Connector elsewhere;
  EXPECT_NE(elsewhere.connect("127.0.0.2", port, kWait), kRIVO_Ok) << "127.0.0.1 only now";
  RIVO_Connector again;
  ASSERT_EQ(again.connect("127.0.0.1", port, kWait, "127.0.0.10"), kRIVO_Ok);
  RoundTrip(again, "the new one");
  ASSERT_TRUE(server.waitConnections(2));
  RoundTrip(before, "accepted by the old one");
  narrower.close();
}

// A listener replaced by another takes in, before it closes, the clients
// already waiting in its queue (connected by the system while its loop was
// busy): they are served, not reset. Then its port refuses.
TEST(Acceptor, AReplacedListenerServesTheClientsWaitingInItsQueue) {
  std::mutex m;
  std::condition_variable cv;
  bool holding = false, released = false;
  auto holdOnce = [&](Connection& c, RIVO_Message& message) {
    if (message.bytes() == "hold") {
      std::unique_lock<std::mutex> lk(m);
      holding = true;
      cv.notify_all();
      cv.wait(lk, [&] { return released; });
    }
    return rivotest::Echo(c, message);
  };
  // One loop: while it is held, nothing is accepted.
  Server server(holdOnce, RIVO_ConnectionSettings(), 1);
  ASSERT_TRUE(server.start());
  const unsigned short old = server.port();
  RIVO_Connector holder, waiting;
  ASSERT_EQ(holder.connect("127.0.0.1", old, kWait), kRIVO_Ok);
  ASSERT_EQ(holder.send("hold", 4, kWait), kRIVO_Ok);
  {
    std::unique_lock<std::mutex> lk(m);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return holding; }));
  }
  ASSERT_EQ(waiting.connect("127.0.0.1", old, kWait), kRIVO_Ok);
  ASSERT_EQ(waiting.send("waited", 6, kWait), kRIVO_Ok);

  RIVO_TCPAcceptor replacement(0, "127.0.0.1");
  ASSERT_EQ(replacement.open(server.reactor, &server.acceptor), kRIVO_Ok);
  ASSERT_EQ(replacement.startAccepting(server.handler), kRIVO_Ok);
  server.acceptor.closeAfterQueued();
  EXPECT_FALSE(server.acceptor.isOpen());
  {
    std::lock_guard<std::mutex> lk(m);
    released = true;
  }
  cv.notify_all();
  RIVO_Message reply;
  ASSERT_EQ(waiting.receive(reply, kWait), kRIVO_Ok) << "reset with the old listener";
  EXPECT_EQ(reply.bytes(), "waited");
  ASSERT_EQ(holder.receive(reply, kWait), kRIVO_Ok);
  RoundTrip(holder, "accepted before");
  RIVO_Connector moved;
  ASSERT_EQ(moved.connect("127.0.0.1", replacement.getPort(), kWait), kRIVO_Ok);
  RoundTrip(moved, "the new one");
  bool refused = false;
  for (int attempt = 0; attempt < 100 && !refused; ++attempt) {
    RIVO_Connector late;
    refused = late.connect("127.0.0.1", old, kWait) != kRIVO_Ok;
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(refused) << "the old port still listens";
  replacement.close();
}

// A narrowed policy applies to new connections, and
// closeConnectionsNotAllowed ends the open ones it leaves out (never a
// trusted peer's), each told kRIVO_ErrNotAllowed.
TEST(Acceptor, ANarrowedPolicyEndsWhomItLeavesOut) {
  RIVO_AcceptPolicy policy;
  policy.trusted.push_back(0x7F000001u);
  Server server(rivotest::Echo, RIVO_ConnectionSettings(), 2, 1000, policy);
  ASSERT_TRUE(server.start());
  const unsigned short port = server.port();
  RIVO_Connector left, kept, local;
  ASSERT_EQ(left.connect("127.0.0.1", port, kWait, "127.0.0.9"), kRIVO_Ok);
  ASSERT_EQ(kept.connect("127.0.0.1", port, kWait, "127.0.0.10"), kRIVO_Ok);
  ASSERT_EQ(local.connect("127.0.0.1", port, kWait, "127.0.0.1"), kRIVO_Ok);
  for (RIVO_Connector* c : {&left, &kept, &local}) RoundTrip(*c, "before");
  ASSERT_TRUE(server.waitConnections(3));

  RIVO_AcceptPolicy narrowed = policy;
  narrowed.allowed.push_back(RIVO_AddressRange{0x7F00000Au, 32});  // 127.0.0.10 alone
  server.acceptor.setPolicy(narrowed);
  EXPECT_EQ(server.reactor.closeConnectionsNotAllowed(narrowed), 1u);
  ASSERT_TRUE(server.waitClosed(0));
  EXPECT_EQ(server.closeReasons(0), std::vector<RIVOErr_t>{kRIVO_ErrNotAllowed});
  EXPECT_EQ(ReceiveUntilEnd(left), kRIVO_ErrConnectionDown);
  for (RIVO_Connector* c : {&kept, &local}) RoundTrip(*c, "still let in");
  RIVO_Connector refused;
  ASSERT_EQ(refused.connect("127.0.0.1", port, kWait, "127.0.0.9"), kRIVO_Ok);
  refused.send("x", 1, kWait);
  EXPECT_EQ(ReceiveUntilEnd(refused), kRIVO_ErrConnectionDown);
  EXPECT_EQ(server.connectionCount(), 3u) << "refused at accept";
  EXPECT_EQ(server.reactor.closeConnectionsNotAllowed(narrowed), 0u) << "each is ended once";
}

TEST(AddressReport, OneLinePerAddressAndIntervalWithTheCountKeptQuiet) {
  RIVO_AddressReport report(1000, 2);
  unsigned long quieted = 99;
  EXPECT_TRUE(report.shouldLog(1, 0xFFFFFF00u, &quieted));  // the clock may wrap in the interval
  EXPECT_EQ(0u, quieted);
  EXPECT_FALSE(report.shouldLog(1, 0xFFFFFFF0u, &quieted));
  EXPECT_FALSE(report.shouldLog(1, 500, &quieted));
  EXPECT_TRUE(report.shouldLog(2, 500, &quieted));
  EXPECT_TRUE(report.shouldLog(1, 0xFFFFFF00u + 1000, &quieted));
  EXPECT_EQ(2u, quieted);
  EXPECT_EQ(" (and 2 more from this address since the last report)", RIVO_AddressReport::QuietedText(2));
  EXPECT_EQ("", RIVO_AddressReport::QuietedText(0));
  // A full table makes room; a third address is still reported.
  EXPECT_TRUE(report.shouldLog(3, 600, &quieted));
}
