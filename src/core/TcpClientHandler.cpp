/*
 * Carries one client connection's traffic both ways between the socket and its session. A received
 * message enters through handleInput, is decoded into a query and goes to
 * ClientSession::handleQuery; replies and events are marshalled and leave through sendMessage. The
 * _open flag, set by open and cleared by close, gates both directions and tells handleClose
 * whether the session still has to hear of the loss. The local address list is shared by every
 * handler and has to be filled by InitLocalAddresses before clients are judged by it.
 */
#include "TcpClientHandler.h"

#include "ClientSession.h"
#include "Events.h"
#include "MessageCodes.h"
#include "Queries.h"
#include "Replies.h"
#include "TVK/Log.h"
#include "TVK/SmartBuffer.h"
#include "platform/Network.h"
#include "platform/Platform.h"
#include "rivo/RIVO_AddressReport.h"
#include "rivo/RIVO_TCPSocket.h"
#include "rivo/RIVO_Tools.h"

namespace TVK {

namespace {
// Read without a lock, so it must be filled before other threads use it.
std::list<toolbox::OString> sLocalAddresses;
// Shared by all handlers, because the limit counts per address and not per connection.
RIVO_AddressReport sSilentReport;
// Connections ended by a reload that narrowed the allowed clients: a remote
// address may have many.
RIVO_AddressReport sNotAllowedReport;
// An object rather than a literal, since sessionName returns a reference.
const toolbox::OString kNoSession("CLIENT#?");

// The escaped copy of an outgoing message serves the debug line alone: with
// that line off it is not built, nor the masked re-encoding of a sensitive
// device's input event.
bool DumpWanted() { return tracer::TraceMgr::IsEnabled(kLogGroup, kLogDebug); }
}  // namespace

// The constructor is private, which rules out make_shared. Shared ownership is required: open
// calls shared_from_this.
std::shared_ptr<TcpClientHandler> TcpClientHandler::Create(const std::shared_ptr<RIVO_TCPSocket>& socket) {
  return std::shared_ptr<TcpClientHandler>(new TcpClientHandler(socket));
}

TcpClientHandler::TcpClientHandler() : _open(false), _session(nullptr) {}

TcpClientHandler::TcpClientHandler(const std::shared_ptr<RIVO_TCPSocket>& socket)
    : _open(false), _session(nullptr), _socket(socket) {}

TcpClientHandler::~TcpClientHandler() {
  // Closes the socket directly: close() would do nothing for a handler that was never opened.
  if (_socket) _socket->close();
}

const toolbox::OString& TcpClientHandler::sessionName() const {
  return _session != nullptr ? _session->getName() : kNoSession;
}

void TcpClientHandler::open(ClientSession* session) {
  // Both _open and _session are set before the socket opens, so the first message finds them
  // ready. A repeated open changes nothing and keeps the first session.
  if (_open.exchange(true)) return;
  _session = session;
  if (_socket) _socket->open(shared_from_this());
}

void TcpClientHandler::close() {
  if (!_open.exchange(false)) return;
  if (_socket) _socket->close();
}

bool TcpClientHandler::handleInput(RIVO_Message& message) {
  if (!_open.load()) return false;
  TVK_DEBUG("Received message from " << sessionName() << ": length=" << message.size()
                                     << ", data=" << EscapeBytes(message.data(), message.size()));
  std::unique_ptr<Query> query(Query::unmarshal(message.data(), static_cast<unsigned>(message.size())));
  if (!query) {
    // The client still gets an answer to bytes that do not decode, before false is returned. It
    // goes straight to sendMessage because the answer is already encoded.
    SmartBuffer answer(InvalidQueryAnswer(message.data(), message.size()));
    sendMessage(answer, DumpWanted() ? EscapedForm(answer.getData(), answer.getLength()) : std::string());
    return false;
  }
  // The session may end itself (and close this handler) inside handleQuery;
  // the socket keeps this handler alive until the call returns.
  _session->handleQuery(*query);
  return true;
}

void TcpClientHandler::handleClose(RIVOErr_t reason) {
  if (reason == kRIVO_ErrConnectionDown) {
    TVK_DEBUG("Socket down, must tear session for " << sessionName());
  } else if (reason == kRIVO_ErrFirstMessageTimeout || reason == kRIVO_ErrFrameTimeout ||
             reason == kRIVO_ErrReclaimed || reason == kRIVO_ErrNotAllowed) {
    // Silent and trickling connections come in floods: one line per address
    // and minute.
    TVK_DEBUG("Closing connection of " << sessionName() << ": " << RIVO_Tools::GetErrStr(reason));
    unsigned long quieted = 0;
    // Without a socket the address counts as 0.
    const uint32_t address = _socket ? _socket->getPeerAddr().getAddress() : 0;
    RIVO_AddressReport& report = reason == kRIVO_ErrNotAllowed ? sNotAllowedReport : sSilentReport;
    if (report.shouldLog(address, platform::MillisecondClock(), &quieted)) {
      TVK_WARNING("Connection from " << getPeerAddress() << " closed: " << RIVO_Tools::GetErrStr(reason)
                                     << RIVO_AddressReport::QuietedText(quieted));
    }
  } else if (reason == kRIVO_ErrQueueFull || reason == kRIVO_ErrSendTimeout) {
    TVK_WARNING("Client " << sessionName() << " does not read its messages, disconnecting it (error code = "
                          << reason << ": " << RIVO_Tools::GetErrStr(reason) << ")");
  } else if (reason != kRIVO_Ok) {
    TVK_WARNING("Can not receive incomming message! (error code = " << reason << ")");
  }
  // Still open means that this side did not close first. close() clears the flag before the
  // session is told, so anything the session sends from onConnectionLost is discarded, and a later
  // handleClose does not report the loss again. After a close() of our own the session is not
  // notified. A reason of kRIVO_Ok logs nothing but takes this path too.
  if (_open.load()) {
    close();
    if (_session != nullptr) _session->onConnectionLost();
  }
}

void TcpClientHandler::sendReply(const Reply& reply) {
  if (!_open.load()) {
    TVK_WARNING("Socket closed, discard reply: " << reply.toString());
    return;
  }
  std::string dump;
  SmartBuffer bytes = reply.marshal(DumpWanted() ? &dump : nullptr);
  sendMessage(bytes, dump);
}

void TcpClientHandler::sendEvent(const Event& event) {
  if (!_open.load()) {
    TVK_WARNING("Socket not open, discard event: " << event.toString());
    return;
  }
  // The dump masks the input data of a sensitive device.
  std::string dump;
  SmartBuffer bytes = event.marshal(DumpWanted() ? &dump : nullptr);
  sendMessage(bytes, dump);
}

void TcpClientHandler::sendMessage(const SmartBuffer& bytes, const std::string& escaped) {
  // Held over both the debug line and the send, so that the log shows messages in the order the
  // socket got them.
  toolbox::ThreadMutexGuard guard(_sendLock);
  TVK_DEBUG("Sending message to " << sessionName() << ": length=" << bytes.getLength() << ", data=" << escaped);
  if (!_socket) return;
  RIVOErr_t rc = _socket->send(bytes.getData(), bytes.getLength());
  // A failure is only logged; callers get no result.
  if (rc != kRIVO_Ok) TVK_ERROR(kTVKErrors_ComLayer, "Send failed with code " << rc);
}

void TcpClientHandler::setHoldsDevice() {
  if (_socket) _socket->setReclaimable(false);
}

std::string TcpClientHandler::getPeerAddress() const {
  return _socket ? _socket->getPeerAddr().getHostAddr() : std::string();
}

unsigned short TcpClientHandler::getPeerPort() const { return _socket ? _socket->getPeerAddr().getPort() : 0; }

bool TcpClientHandler::isLocalClient() const { return IsLocalAddress(getPeerAddress()); }

bool TcpClientHandler::IsLocalAddress(const std::string& address) {
  if (address == "127.0.0.1") {
    TVK_DEBUG("Client IP matchs 127.0.0.1 ==> local client");
    return true;
  }
  for (const toolbox::OString& local : sLocalAddresses) {
    if (local == address.c_str()) {
      TVK_DEBUG("Client IP " << address << " matchs local IP " << local << " ==> local client");
      return true;
    }
  }
  TVK_DEBUG("No match found for client IP " << address << " ==> not local client");
  return false;
}

void TcpClientHandler::InitLocalAddresses() {
  TVK_DEBUG("Retrieving workstation IP address(es)...");
  // A filled list is never refreshed, so a second call does nothing; one that came out empty is
  // looked up again.
  if (sLocalAddresses.empty()) {
    for (const std::string& address : platform::LocalIPv4Addresses()) {
      sLocalAddresses.push_back(address.c_str());
      TVK_DEBUG("Found IP address " << address);
    }
  }
  if (sLocalAddresses.empty()) TVK_DEBUG("No IP address was found for this workstation");
}

// TcpServer copies these into its trusted addresses when it is created from a configuration and on
// each reconfigure, so the list must be filled before that.
const std::list<toolbox::OString>& TcpClientHandler::GetLocalAddresses() { return sLocalAddresses; }

}  // namespace TVK
