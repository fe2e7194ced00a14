// A local-socket proxy in front of a private CUPS scheduler that can lose the
// answer to one kind of request: the request still reaches the scheduler,
// which acts on it, but its answer is held back until the test lets it go
// (or the client gives up the connection). So a test can make a print server
// that takes a request and then stops answering at an exact point of a job,
// which freezing the whole scheduler cannot do.
//
// As over a real network, what a client has sent is not taken back when it
// gives up: a connection the client closes is half-closed towards the
// scheduler, which still reads and acts on the request it was given (even
// when it reads it only later, having been frozen meanwhile).
//
// POSIX only, as the private scheduler itself.
#ifndef TVK_TESTS_ANSWERHOLDINGPROXY_H
#define TVK_TESTS_ANSWERHOLDINGPROXY_H

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace tvktest {

class AnswerHoldingProxy {
 public:
  // Forwards every connection made to `socketPath` to the scheduler's
  // `serverSocket`. start() must succeed before use.
  AnswerHoldingProxy(const std::string& socketPath, const std::string& serverSocket);
  ~AnswerHoldingProxy();
  AnswerHoldingProxy(const AnswerHoldingProxy&) = delete;
  AnswerHoldingProxy& operator=(const AnswerHoldingProxy&) = delete;

  bool start(std::string* error);
  // The value for CUPS_SERVER.
  const std::string& socketPath() const { return _socketPath; }

  // From now on the answers to requests with this IPP operation (0x000D
  // Release-Job, say) and every answer after them on the same connection
  // are held back. 0 holds nothing.
  void holdAnswersTo(int operation);
  // Sends what was held back and holds nothing more.
  void releaseAnswers();
  // While down, as a server that is not there: a new connection is closed
  // at once, before anything is read from it.
  void setDown(bool down) { _down = down; }
  // How many requests of the held operation went through to the scheduler.
  int heldRequests() const { return _heldRequests.load(); }
  // Waits (bounded) until at least `count` such requests went through.
  bool waitForHeldRequests(int count, int timeoutMs) const;
  // How many of them the scheduler has answered (answers held back): it
  // has acted on them.
  int heldAnswers() const { return _heldAnswers.load(); }
  bool waitForHeldAnswers(int count, int timeoutMs) const;
  // How many connections clients have made (those closed while down aside).
  int connections() const { return _connections.load(); }
  // How many of them their clients closed.
  int clientsGone() const { return _clientsGone.load(); }
  bool waitForClientsGone(int count, int timeoutMs) const;

 private:
  void acceptLoop();
  void pump(int client, int server);

  const std::string _socketPath;
  const std::string _serverSocket;
  int _listenFd = -1;
  int _wakeFds[2] = {-1, -1};
  std::atomic<bool> _stopping{false};
  std::atomic<bool> _down{false};
  std::atomic<int> _holdOperation{0};
  std::atomic<int> _heldRequests{0};
  std::atomic<int> _heldAnswers{0};
  std::atomic<int> _clientsGone{0};
  std::atomic<int> _connections{0};
  // Bumped at each releaseAnswers(), so a connection that held answers
  // sends them.
  std::atomic<int> _releases{0};
  std::thread _acceptor;
  std::mutex _lock;  // guards _pumps
  std::list<std::thread> _pumps;
};

}  // namespace tvktest

#endif
