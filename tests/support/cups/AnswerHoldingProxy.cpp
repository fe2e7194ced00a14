/*
 * Listens on one local socket and pairs each accepted client with its own connection to the server
 * socket. One thread accepts, and one thread per connection copies bytes both ways while scanning
 * the requests for an IPP operation number. A match switches that connection to collecting the
 * server's bytes in memory until a release arrives. The test's thread steers these threads through
 * atomics alone: it sets the operation, bumps a release counter and polls the event counters.
 */
#include "AnswerHoldingProxy.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace tvktest {

namespace {

// Upper bound on how late an idle connection notices a release, a stop or the end of its drain
// time, since none of these wakes its poll().
const int kPollMs = 20;

bool FillAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  // The terminating NUL must fit too: with the 108 bytes Linux gives sun_path, a path of 107
  // characters passes and one of 108 is refused.
  if (path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

int ConnectTo(const std::string& path) {
  sockaddr_un address;
  if (!FillAddress(path, &address)) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed peer into an error return instead of a SIGPIPE that would end the whole test process.
    ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool WaitForCount(const std::atomic<int>& counter, int count, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // The count is tested before the clock, so a count already reached succeeds even with a timeout
  // of 0.
  while (counter.load() < count) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The final answers (status lines other than 1xx, such as "100 Continue")
// that begin in `answers` from `from` on; *from moves past those seen.
int CountFinalAnswers(const std::string& answers, size_t* from) {
  int found = 0;
  for (;;) {
    const size_t at = answers.find("HTTP/1.", *from);
    if (at == std::string::npos) {
      // A status line may begin in the last bytes.
      if (answers.size() > 6) *from = std::max(*from, answers.size() - 6);
      return found;
    }
    // "HTTP/1.1 200" is 12 bytes, with the first status digit at offset 9. A status line cut short
    // stays uncounted and *from stays put, so the next call sees it whole.
    if (at + 12 > answers.size()) return found;
    if (answers[at + 9] != '1') ++found;
    *from = at + 12;
  }
}

}  // namespace

AnswerHoldingProxy::AnswerHoldingProxy(const std::string& socketPath, const std::string& serverSocket)
    : _socketPath(socketPath), _serverSocket(serverSocket) {}

AnswerHoldingProxy::~AnswerHoldingProxy() {
  // The flag stops the pumps, which look at it between polls; the acceptor waits without a timeout
  // and needs the byte in the pipe as well.
  _stopping = true;
  if (_wakeFds[1] >= 0) {
    char c = 0;
    (void)!write(_wakeFds[1], &c, 1);
  }
  // The acceptor goes first because it adds to _pumps; after this join the list can no longer
  // grow.
  if (_acceptor.joinable()) _acceptor.join();
  std::list<std::thread> pumps;
  {
    std::lock_guard<std::mutex> g(_lock);
    pumps.swap(_pumps);
  }
  for (std::thread& t : pumps) t.join();
  if (_listenFd >= 0) close(_listenFd);
  for (int fd : _wakeFds)
    if (fd >= 0) close(fd);
  unlink(_socketPath.c_str());
}

bool AnswerHoldingProxy::start(std::string* error) {
  sockaddr_un address;
  if (!FillAddress(_socketPath, &address)) {
    if (error) *error = "socket path too long: " + _socketPath;
    return false;
  }
  // A socket file left at this path would make bind() fail with "address in use".
  unlink(_socketPath.c_str());
  _listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (_listenFd < 0 || bind(_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(_listenFd, 64) != 0 || pipe(_wakeFds) != 0) {
    if (error) *error = std::string("cannot listen on ") + _socketPath + ": " + std::strerror(errno);
    return false;
  }
  _acceptor = std::thread(&AnswerHoldingProxy::acceptLoop, this);
  return true;
}

void AnswerHoldingProxy::holdAnswersTo(int operation) { _holdOperation = operation; }

void AnswerHoldingProxy::releaseAnswers() {
  // Cleared before the counter moves, so a connection that sees the new count and resumes does not
  // match the old operation again.
  _holdOperation = 0;
  ++_releases;
}

bool AnswerHoldingProxy::waitForHeldRequests(int count, int timeoutMs) const {
  return WaitForCount(_heldRequests, count, timeoutMs);
}

bool AnswerHoldingProxy::waitForHeldAnswers(int count, int timeoutMs) const {
  return WaitForCount(_heldAnswers, count, timeoutMs);
}

bool AnswerHoldingProxy::waitForClientsGone(int count, int timeoutMs) const {
  return WaitForCount(_clientsGone, count, timeoutMs);
}

void AnswerHoldingProxy::acceptLoop() {
  while (!_stopping) {
    pollfd fds[2] = {{_listenFd, POLLIN, 0}, {_wakeFds[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int client = accept4(_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    if (_down) {
      close(client);
      continue;
    }
    // Counted before the server is tried, so a connection that fails there is included.
    ++_connections;
    int server = ConnectTo(_serverSocket);
    if (server < 0) {
      // As a server that is down: the connection is closed at once.
      close(client);
      continue;
    }
    std::lock_guard<std::mutex> g(_lock);
    _pumps.emplace_back(&AnswerHoldingProxy::pump, this, client, server);
  }
}

// Copies both ways until either side closes. Requests are read for their
// IPP operation: the bytes after the blank line that ends an HTTP request
// head are the IPP version (2 bytes) and the operation (2 bytes). A client
// that closes leaves the scheduler a half-closed connection, read until the
// scheduler closes it too (or a while has passed).
void AnswerHoldingProxy::pump(int client, int server) {
  const std::chrono::seconds kDrainLimit(10);
  std::string scan;  // the unread tail of the request stream
  std::string held;  // answers held back
  size_t heldScanned = 0;
  bool holding = false;
  bool clientGone = false;
  std::chrono::steady_clock::time_point drainEnd;
  int releasesSeen = _releases.load();
  char buffer[64 * 1024];
  while (!_stopping) {
    if (clientGone && std::chrono::steady_clock::now() > drainEnd) break;
    // Runs before the next read from the server, so held bytes reach the client ahead of newer
    // ones.
    if (holding && !clientGone && _releases.load() != releasesSeen) {
      holding = false;
      if (!SendAll(client, held.data(), held.size())) break;
      held.clear();
      heldScanned = 0;
    }
    // poll() skips a negative descriptor; a closed client left in the set would be reported ready
    // on every turn and make the loop spin.
    pollfd fds[2] = {{clientGone ? -1 : client, POLLIN, 0}, {server, POLLIN, 0}};
    int n = poll(fds, 2, kPollMs);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    if (fds[0].revents != 0) {
      ssize_t got = recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) {
        clientGone = true;
        ++_clientsGone;
        // Ends only the sending direction: the server sees end of input after the bytes already
        // passed on, and its answers can still be read.
        shutdown(server, SHUT_WR);
        drainEnd = std::chrono::steady_clock::now() + kDrainLimit;
        continue;
      }
      scan.append(buffer, static_cast<size_t>(got));
      size_t keep = 0, from = 0;
      for (;;) {
        const size_t end = scan.find("\r\n\r\n", from);
        if (end == std::string::npos) {
          // Up to three bytes of a blank line may already be here, as when "\r\n\r" ends one read
          // and "\n" starts the next.
          keep = scan.size() > 3 ? scan.size() - 3 : 0;
          break;
        }
        // The four bytes after the blank line are needed too; until they arrive, the scan keeps
        // everything from the blank line on.
        if (end + 8 > scan.size()) {
          keep = end;
          break;
        }
        const unsigned char major = static_cast<unsigned char>(scan[end + 4]);
        // Big-endian: bytes 0x00 0x0D give 13, Release-Job.
        const int operation = (static_cast<unsigned char>(scan[end + 6]) << 8) |
                              static_cast<unsigned char>(scan[end + 7]);
        const int wanted = _holdOperation.load();
        // The version check passes over most blank lines not followed by an IPP body. While
        // already holding, further matches on this connection are not counted.
        if ((major == 1 || major == 2) && wanted != 0 && operation == wanted && !holding) {
          holding = true;
          // Only a release later than this one ends the hold; earlier ones are already in the
          // count.
          releasesSeen = _releases.load();
          ++_heldRequests;
        }
        from = end + 4;
      }
      scan.erase(0, keep);
      // The bytes go on unchanged, matched or not: holding affects only the way back.
      if (!SendAll(server, buffer, static_cast<size_t>(got))) break;
    }
    if (fds[1].revents != 0) {
      ssize_t got = recv(server, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      if (holding) {
        held.append(buffer, static_cast<size_t>(got));
        _heldAnswers += CountFinalAnswers(held, &heldScanned);
      } else if (!clientGone && !SendAll(client, buffer, static_cast<size_t>(got))) {
        break;
      }
    }
  }
  close(client);
  close(server);
}

}  // namespace tvktest
