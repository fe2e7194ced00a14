/*
 * Carries out the queries of one client connection, answering from the configuration, the served
 * files or the device manager, and passes device events on to the client. Create and Destroy keep
 * the live sessions in a list under sListLock; deleting a session gives up what it holds on its
 * device, then closes its connection. Open, lock, unlock, write and flush leave the session alive,
 * while the other queries end it after their reply. Accepted locks and writes get no reply in
 * handleQuery: the device manager answers them through the send methods. Once Destroy has run, the
 * session must not be touched.
 */
#include "ClientSession.h"

#include <algorithm>
#include <atomic>
#include <iomanip>
#include <mutex>
#include <new>

#include "ClientFileReader.h"
#include "DeviceManager.h"
#include "Events.h"
#include "Queries.h"
#include "Replies.h"
#include "TcpClientHandler.h"
#include "TVK/Configuration.h"
#include "TVK/Device.h"
#include "TVK/Log.h"
#include "TVK/LogSettings.h"
#include "TVK/PeripheralManager.h"
#include "TVK/PhysicalPort.h"
#include "platform/Platform.h"
#include "rivo/RIVO_ERPLv2.h"

namespace TVK {

namespace {

// The list of live sessions and its mutex. Re-entrant: destroying a session
// closes its handler, which must not deadlock if it reaches back here.
toolbox::ThreadMutex sListLock;
// Owns the sessions: a pointer leaves the list just before its session is deleted, in Destroy or
// Cleanup.
std::list<ClientSession*> sSessions;
// Incremented before use, so the first session is CLIENT#1.
std::atomic<uint64_t> sCounter(0);

// After a burst of connections the allocator keeps what they used: each time
// the sessions have halved since the peak or the last release, and that was
// more than a handful, the free memory goes back to the system (a few heap
// walks per burst). Guarded by sListLock.
const size_t kBurstSessions = 32;
// Raised by Create and lowered by Destroy after a release. From a peak of 200, memory is released
// at 100, 50 and 25 sessions; the peak is then 25, under kBurstSessions, so nothing more is
// released until it has climbed to 32 again.
size_t sPeakSessions = 0;

// What one file data reply may carry: the frame's maximum less the reply
// header (code, version, error code, error text) and the buffer's length
// field, each data byte travelling as a two-byte char field.
size_t MaxFileBytes() {
  // 80 bytes in all, 64 of them set aside for the error text. A frame maximum of 1080 would leave
  // (1080 - 80) / 2 = 500 file bytes. The maximum must exceed the overhead, as the unsigned
  // subtraction would otherwise wrap.
  const size_t overhead = 2 + 2 + 4 + 4 + 64 + 4;
  return (RIVO_ERPLv2::kMaxMessageSize - overhead) / 2;
}

}  // namespace

// The argument is a chain of << pieces, so it stays without parentheses. It reads _name and
// therefore works only inside members.
#define SESSION_DEBUG(pieces_) TVK_DEBUG("[" << _name << "] " << pieces_)

// The lock is held to the end, so no other thread can destroy the session while it is being opened
// and logged. A null handler is accepted: the session then simply sends nothing.
ClientSession* ClientSession::Create(const std::shared_ptr<TcpClientHandler>& handler) {
  toolbox::ThreadMutexGuard guard(sListLock);
  ClientSession* session = new (std::nothrow) ClientSession(handler);
  if (session == nullptr) {
    TVK_ERROR(kTVKErrors_CoreLayer, "Can not allocate a session, memory may be low");
    return nullptr;
  }
  // Listed before the handler opens, because Destroy ignores a session that is not in the list.
  sSessions.push_back(session);
  sPeakSessions = std::max(sPeakSessions, sSessions.size());
  if (handler) handler->open(session);
  TVK_INFO("[" << session->_name << "] New session from: ip=" << (handler ? handler->getPeerAddress() : "")
               << ", port=" << (handler ? handler->getPeerPort() : 0));
  return session;
}

// Looks the pointer up by value and does not dereference it before it is found, so a late call for
// a deleted session returns without reading freed memory.
void ClientSession::Destroy(ClientSession* session) {
  toolbox::ThreadMutexGuard guard(sListLock);
  auto it = std::find(sSessions.begin(), sSessions.end(), session);
  // A session already destroyed by Cleanup is not destroyed again.
  if (it == sSessions.end()) return;
  // Removed before the delete: the destructor closes the handler, and if that leads back here the
  // session is no longer found and is not deleted twice.
  sSessions.erase(it);
  delete session;
  if (sPeakSessions >= kBurstSessions && sSessions.size() * 2 <= sPeakSessions) {
    platform::ReleaseFreeMemory();
    sPeakSessions = sSessions.size();
  }
}

// Takes the front session anew on each round instead of walking with an iterator, which a nested
// Destroy could invalidate. A second call finds the list empty.
void ClientSession::Cleanup() {
  toolbox::ThreadMutexGuard guard(sListLock);
  while (!sSessions.empty()) {
    ClientSession* session = sSessions.front();
    sSessions.pop_front();
    // The service is stopping and the reactor is gone: the connection counts
    // as lost, so the cancellations of the session's pending requests are
    // dropped rather than sent into a closed reactor.
    if (session->_handler) session->_handler->close();
    delete session;
  }
}

// The count is a snapshot: it may be out of date as soon as the lock is released.
size_t ClientSession::CountSessions() {
  toolbox::ThreadMutexGuard guard(sListLock);
  return sSessions.size();
}

// Only stores the handler; Create opens it once the session is complete and listed.
ClientSession::ClientSession(const std::shared_ptr<TcpClientHandler>& handler)
    : _id(++sCounter), _deviceOpen(false), _handler(handler), _deviceManager(nullptr) {
  _name = ("CLIENT#" + std::to_string(_id)).c_str();
}

// Drops this session's share of the handler, which lives on while anyone else still holds it.
ClientSession::~ClientSession() {
  cleanContext();
  _handler.reset();
}

// Runs twice when a client closes its device, once from the query and once from the destructor.
// The second run finds _deviceOpen false and only closes the handler again, so that call has to
// tolerate repetition.
void ClientSession::cleanContext() {
  SESSION_DEBUG("Cleaning session context");
  if (_deviceOpen) {
    // Cleared before the manager is called, so that a nested call does not go through the device
    // steps again.
    _deviceOpen = false;
    if (_deviceManager != nullptr) {
      // Queued requests go first, then the held lock, then the device itself, so none of this
      // session's requests is still queued when its lock is released.
      if (_deviceManager->countPendingWrites(this) != 0) _deviceManager->flushPendingWrites(this);
      if (_deviceManager->countPendingLocks(this) != 0) _deviceManager->flushPendingLocks(this);
      if (_deviceManager->hasLock(this)) _deviceManager->unlock(this);
      _deviceManager->close(this);
      _deviceManager = nullptr;
    }
  }
  // Closed last, so that answers to the flushed requests can still go out. Cleanup closes the
  // handler beforehand to get the opposite effect.
  if (_handler) _handler->close();
}

// Deletes this session, so the caller must not use it after the call.
void ClientSession::onConnectionLost() {
  SESSION_DEBUG("Remote client is unreachable (probably crashed): cleaning...");
  Destroy(this);
}

namespace {

// A template, so that each reply or event is printed with its own type's operator<<.
template <typename Message>
void LogSent(const toolbox::OString& deviceName, const char* kind, const Message& m, const toolbox::OString& session) {
  // Printed into the line itself: a print form built apart costs a stream of
  // its own per message.
  TVK_INFO("[" << deviceName << "] " << kind << " [" << m << "] has been sent to " << session);
}

}  // namespace

// Logs the query, then acts on it. The query's code selects the class it is cast to, so the two
// must stay paired when a code is added. The caller must not use the session afterwards, as it may
// have been destroyed.
void ClientSession::handleQuery(Query& query) {
  const int code = query.getCode();
  // Chooses the log prefix only. Queries on the session's device use _deviceName; opening falls to
  // the default, since that name is not set until openDevice runs.
  switch (code) {
    case kQ_CloseDevice:
    case kQ_LockDevice:
    case kQ_UnlockDevice:
    case kQ_WriteDevice:
    case kQ_FlushDevice:
      TVK_INFO("[" << _deviceName << "] Query [" << query << "] has been received from " << _name);
      break;
    case kQ_GetPRTDetails: {
      const DeviceQuery& dq = static_cast<const DeviceQuery&>(query);
      TVK_INFO("[" << dq.getDeviceType() << dq.getRequestedIndex() << "] Query [" << query
                   << "] has been received from " << _name);
      break;
    }
    default:
      TVK_INFO("Query [" << query << "] has been received from " << _name);
      break;
  }

  Configuration* conf = Configuration::GetSingleton();
  bool endSession = false;
  switch (code) {
    case kQ_GetDeviceList: {
      SESSION_DEBUG("Retrieving device list");
      GetDeviceListReply reply;
      reply.setDevices(conf->getDeviceList());
      sendReply(reply);
      endSession = true;
      break;
    }
    case kQ_GetDeviceInfo: {
      const DeviceQuery& dq = static_cast<const DeviceQuery&>(query);
      SESSION_DEBUG("Retrieving device information for " << dq.getDeviceType() << dq.getRequestedIndex());
      GetDeviceInfoReply reply;
      // The range is checked before the lookup, so an index out of range gets the same answer as
      // an unknown device, -2.
      Device* device = dq.isIndexInRange() ? conf->lookupDevice(dq.getDeviceType(), dq.getDeviceIndex()) : nullptr;
      if (device != nullptr)
        reply.setDevice(device);
      else
        reply.setError(-2, "No such device");
      sendReply(reply);
      endSession = true;
      break;
    }
    case kQ_GetLogFileData: {
      toolbox::OString path = LogSettings::logFilePath();
      SESSION_DEBUG("Retrieving log file data at " << path);
      // Lines are written in the background: the client gets every line so far.
      tracer::TraceMgr::Drain();
      GetLogFileDataReply reply;
      // False marks plain text: a log too long for one reply is cut to its newest part.
      sendFile(reply, path.str(), false);
      endSession = true;
      break;
    }
    case kQ_GetConfigFileData: {
      const toolbox::OString& path = conf->getConfFileName();
      SESSION_DEBUG("Retrieving configuration file data at " << path);
      GetConfigFileDataReply reply;
      // True has the transaction keys masked, and a file too long for one reply refused instead of
      // cut.
      sendFile(reply, path.str(), true);
      endSession = true;
      break;
    }
    case kQ_OpenDevice:
      openDevice(static_cast<const DeviceQuery&>(query));
      break;
    // Ends the session even when no device was open; the client then gets the error first.
    case kQ_CloseDevice: {
      SESSION_DEBUG("Closing device " << _deviceName);
      CloseDeviceReply reply;
      if (!_deviceOpen) reply.setError(-1, "Device not open");
      // Has to come before cleanContext, which closes the handler that carries the reply.
      sendReply(reply);
      cleanContext();
      endSession = true;
      break;
    }
    // Refusals are answered here, in this order: no open device, a lock request still queued, a
    // lock already held. The first test also guards _deviceManager, which is null while no device
    // is open.
    case kQ_LockDevice: {
      const LockDeviceQuery& lq = static_cast<const LockDeviceQuery&>(query);
      if (!_deviceOpen) {
        LockDeviceReply reply(-1, "Device not open");
        sendReply(reply);
      } else if (_deviceManager->countPendingLocks(this) != 0) {
        LockDeviceReply reply(-1, "A previous lock request is pending");
        sendReply(reply);
      } else if (_deviceManager->hasLock(this)) {
        LockDeviceReply reply(-6, "Device lock already acquired");
        sendReply(reply);
        // Follows the refusal, so a client that lost track of its lock is told the current state
        // again.
        _deviceManager->resendLockStatus(this);
      } else {
        // No reply here: the manager reports the result through sendLockAck.
        _deviceManager->lock(this, lq.getTimeout(), lq.isPreemptive());
      }
      break;
    }
    // With an open device this succeeds even if the client holds no lock. A lock request still
    // waiting is withdrawn as well, and before the unlock, so that it cannot be granted
    // afterwards.
    case kQ_UnlockDevice: {
      UnlockDeviceReply reply;
      if (!_deviceOpen) {
        reply.setError(-1, "Device not open");
      } else {
        if (_deviceManager->countPendingLocks(this) != 0) _deviceManager->flushPendingLocks(this);
        if (_deviceManager->hasLock(this)) _deviceManager->unlock(this);
      }
      sendReply(reply);
      break;
    }
    case kQ_WriteDevice: {
      WriteDataQuery& wq = static_cast<WriteDataQuery&>(query);
      SESSION_DEBUG("Writing data to device " << _deviceName << ": job=" << wq.getJobId() << " - "
                                              << wq.getJobName() << ", delivery-timeout=" << wq.getDeliveryTimeout()
                                              << "ms, response-timeout=" << wq.getResponseTimeout()
                                              << "ms, \ndata=" << wq.getData());
      if (!_deviceOpen) {
        WriteDataReply reply(-1, "Device not open");
        sendReply(reply);
      } else {
        // The manager acknowledges through sendWriteAck, and sendWriteComplete later tells how the
        // job ended.
        _deviceManager->write(this, wq.getData(), wq.getDeliveryTimeout(), wq.getResponseTimeout(), wq.getJobId(),
                              wq.getJobName(), wq.isExpectResponse(), wq.getProperties());
      }
      break;
    }
    // In the mask, 1 stands for writes, 2 for locks and 3 for both; other values flush nothing and
    // are answered with 0.
    case kQ_FlushDevice: {
      const int mask = static_cast<const FlushDeviceQuery&>(query).getMask();
      SESSION_DEBUG("Flushing device " << _deviceName << ": mask=0x" << std::hex << std::setw(2) << std::setfill('0')
                                       << mask);
      FlushDeviceReply reply;
      if (!_deviceOpen) {
        reply.setError(-1, "Device not open");
      } else {
        // Reports what was really flushed. With mask 3, if only the write flush returns true the
        // reply carries 1; if both do, 2 + 1 = 3. Locks come first because their line assigns and
        // the next one adds.
        int flushed = 0;
        if ((mask == 2 || mask == 3) && _deviceManager->flushPendingLocks(this)) flushed = 2;
        if ((mask == 1 || mask == 3) && _deviceManager->flushPendingWrites(this)) flushed += 1;
        reply.setMask(flushed);
      }
      sendReply(reply);
      break;
    }
    case kQ_GetWorkstationID: {
      SESSION_DEBUG("Retrieving workstation ID");
      GetWorkstationIDReply reply(conf->getWorkstationID());
      sendReply(reply);
      endSession = true;
      break;
    }
    case kQ_GetLogFileLocation: {
      SESSION_DEBUG("Retrieving log file location");
      GetLogFileLocationReply reply(LogSettings::logFilePath());
      sendReply(reply);
      endSession = true;
      break;
    }
    case kQ_GetPRTDetails: {
      const DeviceQuery& dq = static_cast<const DeviceQuery&>(query);
      SESSION_DEBUG("Retrieving details for " << dq.getDeviceType() << dq.getRequestedIndex());
      GetPRTDetailsReply reply;
      Device* device = dq.isIndexInRange() ? conf->lookupDevice(dq.getDeviceType(), dq.getDeviceIndex()) : nullptr;
      PhysicalPort* port = device ? device->getPhysicalPort() : nullptr;
      // The type test makes the cast below valid. An unknown device or another kind of port gets a
      // reply with its details unset and no error.
      if (port != nullptr && port->getType() == PhysicalPort::SPOOLER_PORT) {
        const SpoolerPort* spooler = static_cast<const SpoolerPort*>(port);
        reply.setDetails(spooler->isPrintFromClient(), port->getName(), spooler->getFontName(),
                         spooler->getFontSize());
      }
      sendReply(reply);
      endSession = true;
      break;
    }
    default: {
      TVK_WARNING("Unsupported query code " << code);
      // The reply code is the query code plus 10, so an unknown query 90 would be answered with
      // code 100 and error -7.
      Reply reply(code + 10);
      reply.setError(-7, ("Unsupported query code " + std::to_string(code)).c_str());
      sendReply(reply);
      endSession = true;
      break;
    }
  }
  // Must stay the last step: Destroy deletes this object, and no member may be read after it.
  if (endSession) {
    SESSION_DEBUG("End of session");
    Destroy(this);
  }
}

// Turns the manager's result into the client's error codes and sends exactly one reply. A failed
// open leaves the session alive, so the client can try again on the same connection.
void ClientSession::openDevice(const DeviceQuery& query) {
  SESSION_DEBUG("Opening device " << query.getDeviceType() << query.getRequestedIndex());
  OpenDeviceReply reply;
  if (_deviceOpen) {
    // The session keeps the name of the device it has open.
    reply.setError(-1, "Device already open");
    sendReply(reply);
    return;
  }
  // Set before the lookup and kept if the open fails, so later log lines name the device last
  // asked for.
  _deviceName = query.getDeviceType() + std::to_string(query.getRequestedIndex()).c_str();
  PeripheralManager* pm = PeripheralManager::GetSingleton();
  _deviceManager = pm && query.isIndexInRange()
                       ? pm->lookupDeviceManager(query.getDeviceType(), query.getDeviceIndex())
                       : nullptr;
  if (_deviceManager == nullptr) {
    reply.setError(-2, "No such device");
  } else {
    // Without a handler the client counts as remote.
    int result = _deviceManager->open(this, _handler && _handler->isLocalClient());
    switch (result) {
      case 0:
        _deviceOpen = true;
        if (_handler) _handler->setHoldsDevice();
        reply.setPhysicalStatus(_deviceManager->getPhysicalStatus());
        break;
      case 500: reply.setError(-3, "Non-sharable device busy"); break;
      case 501: reply.setError(-4, "Device not accessible to remote clients"); break;
      case 502: reply.setError(-1, "Device not configured correctly"); break;
      case 503: reply.setError(-1, "Device not plugged"); break;
      default:
        TVK_ERROR(kTVKErrors_CoreLayer, "Invalid return value (" << result << ") for openDevice");
        reply.setError(-1, "TARVIK internal error");
        break;
    }
    // Between queries a non-null manager thus means an open device.
    if (!_deviceOpen) _deviceManager = nullptr;
  }
  sendReply(reply);
}

// Sends one reply in every case, the file's data or an error. Only a log is sent in part.
void ClientSession::sendFile(FileDataReply& reply, const std::string& path, bool isConfiguration) {
  std::string text;
  ClientFileReader::Result_t result = ClientFileReader::ReadText(
      path, MaxFileBytes(), &text, isConfiguration ? ClientFileReader::kConfiguration : ClientFileReader::kPlainText);
  if (result == ClientFileReader::kCannotOpen) {
    reply.setError(-1, isConfiguration ? "Configuration file does not exist" : "Log file does not exist");
  } else if (result == ClientFileReader::kTruncated && isConfiguration) {
    // Without its opening the file is no configuration at all: a part sent
    // as the whole would mislead the client.
    TVK_WARNING("[" << _name << "] Configuration file " << path << " is larger than one reply can carry ("
                    << MaxFileBytes() << " bytes): not sent");
    reply.setError(-1, "Configuration file is too large to be sent");
  } else {
    if (result == ClientFileReader::kTruncated)
      TVK_WARNING("[" << _name << "] " << (isConfiguration ? "Configuration" : "Log") << " file " << path
                      << " is larger than one reply can carry: sending its last " << text.size() << " bytes");
    SmartBuffer data(text);
    reply.setData(data);
  }
  sendReply(reply);
}

// Without a handler the reply is dropped silently.
void ClientSession::sendReply(const Reply& reply) {
  if (_handler) _handler->sendReply(reply);
}

void ClientSession::sendWriteAck(int status, const toolbox::OString& message) {
  SESSION_DEBUG("Sending write ack: device=" << _deviceName << ", status=" << status << ", message=" << message);
  WriteDataReply reply(status, message);
  sendReply(reply);
  LogSent(_deviceName, "Reply", reply, _name);
}

void ClientSession::sendLockAck(int status, const toolbox::OString& message) {
  SESSION_DEBUG("Sending lock ack: device=" << _deviceName << ", status=" << status << ", message=" << message);
  LockDeviceReply reply(status, message);
  sendReply(reply);
  LogSent(_deviceName, "Reply", reply, _name);
}

// Sent as an event, not a reply: it answers no query and can come at any time while the device is
// open.
void ClientSession::sendPhysicalStatus(DeviceListenerInterface::PhysicalStatus_t status) {
  SESSION_DEBUG("Sending physical status: device=" << _deviceName << ", value=" << PhysicalStatusText(status));
  PhysicalStatusChangeEvent event(status);
  if (_handler) _handler->sendEvent(event);
  LogSent(_deviceName, "Event", event, _name);
}

// Status 0 means acquired; the log line shows any other value as released.
void ClientSession::sendLockStatus(int status) {
  SESSION_DEBUG("Sending lock status: device=" << _deviceName << ", value="
                                               << (status == 0 ? "LOCK-ACQUIRED" : "LOCK-RELEASED"));
  LockStatusChangeEvent event(status);
  if (_handler) _handler->sendEvent(event);
  LogSent(_deviceName, "Event", event, _name);
}

void ClientSession::sendInputData(SmartBuffer& data, const std::string& dataType, const std::string& dataEncoding) {
  SESSION_DEBUG("Sending input data: device=" << _deviceName << ", length=" << data.getLength() << ", data=" << data);
  DeviceDataInputEvent event(data, dataType.c_str(), dataEncoding.c_str());
  if (_handler) _handler->sendEvent(event);
  LogSent(_deviceName, "Event", event, _name);
}

// Only closes the connection and does not call Destroy, so CountSessions goes on counting the
// session while it stays listed.
void ClientSession::endForRemovedDevice() {
  SESSION_DEBUG("Device " << _deviceName << " removed by a configuration reload: closing the connection");
  if (_handler) _handler->close();
}

void ClientSession::sendWriteComplete(const toolbox::OString& jobId, int outcome) {
  SESSION_DEBUG("Sending write complete: device=" << _deviceName << ", job=" << jobId
                                                  << ", outcome=" << WriteCompleteEvent::OutcomeText(outcome));
  WriteCompleteEvent event(jobId, outcome);
  if (_handler) _handler->sendEvent(event);
  LogSent(_deviceName, "Event", event, _name);
}

}  // namespace TVK
