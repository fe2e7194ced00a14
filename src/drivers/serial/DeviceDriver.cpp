/*
 * Carries messages between the core layer and one device on a serial port. Outbound, write()
 * frames a message into _txBuffer and wakes the poller, which fetches blocks through ctrlToSend()
 * and dataToSend(); writeComplete(), an ACK, a NAK or a timer in scheduledWork() then moves
 * _sendState on. Inbound, parseReceived() gathers bytes in _inBlock, completeBlock() checks and
 * answers the block, and addBlkToLogLinkRcvBuf() joins blocks into a message that waits in
 * _inputBuffer for read(). Core and poller threads share this state under _mutex; helpers that do
 * not take the lock expect it held. open() must come before write(), and close() waits for the
 * poller to call deregister().
 */
#include "DeviceDriver.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "Checksums.h"
#include "SerialLinkPort.h"
#include "TVK/Device.h"
#include "TVK/DeviceProtocol.h"
#include "TVK/Log.h"
#include "TVK/PhysicalPort.h"
#include "platform/Platform.h"

namespace TVK {

namespace {

typedef DeviceDriver::ControlByteList_t Sequence;
typedef DeviceListenerInterface::PhysicalStatus_t Status;

// Together with the step count this bounds close(): 10 steps of 100 ms, so about one second of
// waiting.
const uint32_t kCloseWaitStepMs = 100;
const int kCloseWaitSteps = 10;
// Control bytes wait while a block is in flight; a device that keeps sending
// bad blocks meanwhile must not grow the queue without end.
const size_t kMaxControlQueue = 1024;
// A block may carry stuffing and framing around a whole message.
const size_t kMaxInBlock = 2 * DeviceDriver::kMaxMessageBytes + 256;

// A list longer than the fixed array is cut to what fits. The count is copied even when the list
// is disabled, so a user of the result has to test enabled before relying on count.
Sequence FromList(const SerialProtocol::ControlByteList& list) {
  Sequence s;
  s.enabled = list.isEnabled();
  const SerialProtocol::ByteList& v = list.getValue();
  s.count = static_cast<uint32_t>(std::min<size_t>(v.size(), sizeof s.bytes));
  std::copy(v.begin(), v.begin() + s.count, s.bytes);
  return s;
}

// Keeps one byte of the list, whatever its length. A disabled or empty list gives a default
// Sequence that is not enabled.
Sequence FirstByteOf(const SerialProtocol::ControlByteList& list) {
  Sequence s;
  if (list.isEnabled() && !list.getValue().empty()) {
    s.enabled = true;
    s.bytes[0] = list.getValue()[0];
    s.count = 1;
  }
  return s;
}

// Does nothing for a disabled sequence, so the framing code can append its optional parts without
// testing them first.
void Append(std::vector<uint8_t>& out, const Sequence& s) {
  if (s.enabled) out.insert(out.end(), s.bytes, s.bytes + s.count);
}

// The size test comes first because v.end() - s.count would otherwise point before the start of a
// short vector. A sequence of no bytes matches any vector.
bool EndsWith(const std::vector<uint8_t>& v, const Sequence& s) {
  return v.size() >= s.count && std::equal(s.bytes, s.bytes + s.count, v.end() - s.count);
}

bool BeginsWith(const std::vector<uint8_t>& v, const Sequence& s) {
  return v.size() >= s.count && std::equal(s.bytes, s.bytes + s.count, v.begin());
}

// Unlike EndsWith() and BeginsWith(), the lengths have to agree too: this is how a whole
// terminator is told from its last byte alone.
bool SameBytes(const std::vector<uint8_t>& v, const Sequence& s) {
  return v.size() == s.count && std::equal(s.bytes, s.bytes + s.count, v.begin());
}

// Pads with zeros to the given width: 0x1F gives "1F" with 2 digits and "001F" with 4.
std::string Hex(unsigned value, int digits) {
  char text[8];
  std::snprintf(text, sizeof text, "%0*X", digits, value);
  return text;
}

std::string SequenceText(const Sequence& s) {
  return EscapeBytes(reinterpret_cast<const char*>(s.bytes), s.count);
}

// 8-bit sequence arithmetic with seqFirst..seqLast, which may wrap past 0xFF.
bool InSeqRange(uint8_t v, uint8_t first, uint8_t last) {
  // Both distances are taken from first and cut to 8 bits, which makes the wrap disappear. With
  // first 0xFE and last 0x02 the span is 4: the value 0x01 is at distance 3 and inside, 0x05 is at
  // distance 7 and outside.
  return static_cast<uint8_t>(v - first) <= static_cast<uint8_t>(last - first);
}

// Counts up and goes back to first after last: with 1..3 the order is 1, 2, 3, 1. A value that has
// left the range also comes back to first, unless adding one brings it inside.
uint8_t NextSeq(uint8_t v, uint8_t first, uint8_t last) {
  uint8_t n = static_cast<uint8_t>(v + 1);
  return InSeqRange(n, first, last) ? n : first;
}

const char* OkText(bool ok) { return ok ? "OK" : "KO"; }

}  // namespace

// The value is given in the class; this definition gives the constant its storage, needed where a
// reference to it or its address is taken.
const uint32_t DeviceDriver::kMaxMessageBytes;

// ---- construction -----------------------------------------------------------

DeviceDriver::DeviceDriver(const Device* device, DeviceListenerInterface* listener,
                           SerialLinkEnvironment* environment)
    : DeviceDriverInterface(device, listener),
      _environment(environment != nullptr ? environment : ComLinkEnvironment()),
      _protocol(device != nullptr ? dynamic_cast<const SerialProtocol*>(device->getProtocol()) : nullptr),
      _state(kCreated),
      _txLength(0),
      _txSent(0),
      _blockStart(0),
      _outSeq(0),
      _inSeq(0),
      _transmissions(0),
      _sendState(kSendIdle),
      _ctrlInBlock(false),
      _lastAckNak(0),
      _lastAckNakValid(false),
      _embhWaitAck(false),
      // No write yet: an acknowledgement before the first write completes nothing.
      _writeNotified(true),
      _writeResult(false),
      _writeResultUnread(false),
      _newStatus(DeviceListenerInterface::DISCONNECTED),
      _reportedStatus(DeviceListenerInterface::DISCONNECTED),
      _statusUnread(false),
      _parseState(kParseIdle),
      _escapePending(false),
      _stxInPos(1),
      _stxInNext(0),
      _etxInPos(1),
      _etxInNext(0),
      _haveLastInBlock(false),
      _nakCount(0),
      _stabilityCounter(1) {
  // The cast yields null for a null device as well as for a protocol of another kind, so this test
  // must stay ahead of the first use of device below.
  if (_protocol == nullptr) throw std::invalid_argument("the device has no serial protocol");

  const std::string name = device->getName().str();
  std::snprintf(_name, sizeof _name, "%s", name.c_str());
  // The array also holds the terminating zero, so a name exactly as long as the array has already
  // lost its last character; hence >= and not >.
  if (name.size() >= sizeof _name) {
    TVK_WARNING("Device name " << name << ") is too long. Truncated to " << _name);
  }
  const PhysicalPort* port = device->getPhysicalPort();
  // The whole name: COM100 to COM255 are ports of their own, not COM10 to COM25.
  if (port != nullptr) _portName = port->getName().str();
  // The order of the next calls matters. copyProtocol() logs with _name, creates _embhEngine and
  // sets _seqFirst and the start and end sequences; the engine state, the sequence numbers and the
  // matchers are all taken from these.
  copyProtocol(*_protocol);
  _embhAtBlockStart = _embhEngine->outgoing();
  _outSeq = _inSeq = _seqFirst;
  resetMatchers();
  buildPortSettings();
  _dataRoom = _protocol->dataRoomPerBlock();
  _outBlock.reserve(_maxBlockSize != 0 ? _maxBlockSize : 256);
}

DeviceDriver::~DeviceDriver() {
  // Declared outside the locked block so that the port outlives the lock: it is detached, and then
  // destroyed at the end of the destructor, with _mutex free.
  std::unique_ptr<SerialLinkPort> port;
  {
    toolbox::ThreadMutexGuard guard(_mutex);
    port = std::move(_connectionPoint);
    // Never deregistered: its unfetched input must not hold the port back either.
    if (port && !_inputBuffer.empty()) port->notifyReadFromCoreLayer();
  }
  // Without the lock: the port waits until the poller no longer uses this
  // driver, and the poller may be waiting for the lock.
  if (port) port->detach(this);
}

// Copies the configuration into plain members and derives the rest. The plain framing comes first,
// the wedge swap then moves parts of it, and the silence time-out and the escape list come last
// because they depend on the final end sequence.
void DeviceDriver::copyProtocol(const SerialProtocol& p) {
  _msgPrefixOut = FirstByteOf(p.getSOM());
  _msgSuffixOut = FirstByteOf(p.getEOM());
  _msgPrefixIn = _msgPrefixOut;
  _msgSuffixIn = _msgSuffixOut;
  _stxOut = FromList(p.getSTX());
  // Without a start sequence of its own, the inbound direction uses the outbound one. The end
  // sequence follows the same rule.
  _stxIn = p.getInSTX().isEnabled() ? FromList(p.getInSTX()) : FromList(p.getSTX());
  _etbValue = p.getETB().getValue();
  _etbEnabled = p.getETB().isEnabled();
  _etxOut = FromList(p.getETX());
  _etxIn = p.getInETX().isEnabled() ? FromList(p.getInETX()) : FromList(p.getETX());
  _enq = p.getENQ().getValue();
  _enqEnabled = p.getENQ().isEnabled();
  _can = p.getCAN().getValue();
  _canEnabled = p.getCAN().isEnabled();
  _ack = p.getAckNak().getACK().getValue();
  _ackEnabled = p.getAckNak().getACK().isEnabled();
  _nak = p.getAckNak().getNAK().getValue();
  _nakEnabled = p.getAckNak().getNAK().isEnabled();
  _ackTimeout = p.getAckNak().getTimeout();
  _maxRetries = p.getAckNak().getMaxRetries();
  _ackWaitBeforeNextSend = p.getAckNak().getAckWaitBeforeNextSend();
  _dle = p.getDLE().getValue();
  _dleEnabled = p.getDLE().isEnabled();
  _seqEnabled = p.getSeqNumber().isEnabled();
  _seqFirst = p.getSeqNumber().getValue();
  // The last number of a range of modulo values, cut to 8 bits. First 1 with modulo 7 gives 7;
  // first 0xFE with modulo 4 gives 0x101, cut to 0x01, for the range FE, FF, 00, 01.
  _seqLast = static_cast<uint8_t>(_seqFirst - 1 + p.getSeqNumber().getModulo());
  _seqSynchReceive = p.getSeqNumber().getSynchReceive();

  const int type = p.getChecksum().getType();
  // Types 3, 4 and 5 combine two checksums, and a type outside 0..6 turns all of them off. No type
  // sets CRC16 and XMODEM together, which lets the two share the same parse states and the same
  // two bytes in the block.
  _lrcActive = type == 0 || type == 3 || type == 4;
  _drcActive = type == 1 || type == 3 || type == 5;
  _crc16Active = type == 2 || type == 4 || type == 5;
  _xmodemActive = type == 6;
  _lrcSkipStx = p.getChecksum().doesLrcSkipStx();
  _lrcSkipDle = p.getChecksum().doesLrcSkipDle();
  _drcSkipStx = p.getChecksum().doesDrcSkipStx();
  _drcSkipDle = p.getChecksum().doesDrcSkipDle();
  _crc16SkipDle = p.getChecksum().doesCrc16SkipDle();

  _maxBlockSize = p.getMaxBlockSize();
  _outBlockHeader = FromList(p.getOutgoingBlockHeader());
  _outEndTrailer = FromList(p.getOutgoingEndBlockTrailer());
  _outMiddleTrailer = FromList(p.getOutgoingMiddleBlockTrailer());
  _inBlockHeader = FromList(p.getIncomingBlockHeader());
  _inBlockTrailer = FromList(p.getIncomingBlockTrailer());
  _middleFlagEnabled = p.getMiddleFlag().isEnabled();
  _middleFlag = p.getMiddleFlag().getValue();
  _embhEnabled = p.getEMBH().isEnabled();
  _embhEngine.reset(new EmbhEngine(p.getEMBH().getSynchMode()));
  _addedPrefixIn = FromList(p.getAddedDataPrefix());
  _addedSuffixIn = FromList(p.getAddedDataSuffix());
  _statusChangeThreshold = p.getStatusChangeThreshold();
  _delayCancelOnPowerOff = p.isDelayCancelPrintOnPowerOff();
  const PhysicalPort* port = _device->getPhysicalPort();
  // The null test and the type test have to come before the cast to SerialPort, which is valid for
  // that type of port alone.
  _purgeOnPowerOff = port != nullptr && port->getType() == PhysicalPort::SERIAL_PORT &&
                     static_cast<const SerialPort*>(port)->isPurgeActivated();

  // Wedged devices: the message framing becomes the block framing.
  if (p.getSOD().isEnabled()) {
    // The start sequences must be saved as message prefix before SOD overwrites them. The prefix
    // taken from SOM above is replaced, and from here on both directions use SOD to start a block.
    // The end sequences move in the same way below.
    _msgPrefixIn = _stxIn;
    _msgPrefixOut = _stxOut;
    _stxIn = _stxOut = FromList(p.getSOD());
  }
  if (p.getEOD().isEnabled()) {
    _msgSuffixIn = _etxIn;
    _msgSuffixOut = _etxOut;
    _etxIn = _etxOut = FromList(p.getEOD());
    if (_etbEnabled) {
      TVK_WARNING("[" << _name << "] Multi-block frames on wedged devices are not supported: <etb> is ignored.");
    }
  }

  // Without a block end, silence ends a received block.
  _rcvTimeout = p.getReceivedTimeout();
  // Decided after the wedge swap, since EOD may just have enabled _etxOut. With an end sequence
  // the configured time is set to 0 and unused, whatever its value.
  _rcvTimeoutActive = !_etxOut.enabled && _rcvTimeout != 0;
  if (!_rcvTimeoutActive) _rcvTimeout = 0;
  TVK_INFO("Timeout for received block is " << (_rcvTimeoutActive ? "activated" : "deactivated") << " ["
                                            << _rcvTimeout << " ms]");

  buildEscapeList(p.getDLE().getEscapeList());
}

// An end sequence takes part here when it is a single byte; longer ones are not added. The DLE
// itself must be in the list: a data byte of that value is sent doubled, or the receiver would
// take it for an escape. Duplicates do no harm, because the list is only searched.
void DeviceDriver::buildEscapeList(const std::vector<uint8_t>& configured) {
  _escapeList = configured;
  if (_etxOut.enabled && _etxOut.count == 1) _escapeList.push_back(_etxOut.bytes[0]);
  if (_etxIn.enabled && _etxIn.count == 1) _escapeList.push_back(_etxIn.bytes[0]);
  _escapeList.push_back(_etbValue);
  _escapeList.push_back(_dle);
}

// With DLE disabled nothing is escaped, whatever the list holds.
bool DeviceDriver::escapable(uint8_t b) const {
  return _dleEnabled && std::find(_escapeList.begin(), _escapeList.end(), b) != _escapeList.end();
}

// Builds the port's settings string, with the keys of the Windows mode command, for instance
// "BAUD=9600 DATA=8 PARITY=N STOP=1 to=off ...". Without a serial port the string stays empty.
void DeviceDriver::buildPortSettings() {
  _portSettings[0] = '\0';
  const PhysicalPort* port = _device->getPhysicalPort();
  if (port == nullptr || port->getType() != PhysicalPort::SERIAL_PORT) return;
  const SerialPort& sp = *static_cast<const SerialPort*>(port);
  static const char* const kParity[] = {"N", "O", "E", "M", "S"};
  static const char* const kStop[] = {"1", "1.5", "2"};
  static const char* const kDtr[] = {"on", "off", "hs"};
  static const char* const kRts[] = {"on", "off", "hs", "tg"};
  const int parity = sp.getParity();
  // The configured values are indexes into the tables above, not quantities: stop 1 means 1.5 stop
  // bits and stop 2 means 2. Each one is range-checked before it is used as an index, and a bad
  // one falls back to a default with a log line.
  const int stop = sp.getStopBits();
  const SerialPort::Win32FlowControl& fc = sp.getFlowControl();
  const int dtr = fc.getDtr();
  const int rts = fc.getRts();
  const char* parityText = "N";
  if (parity >= 0 && parity <= 4) {
    parityText = kParity[parity];
  } else {
    TVK_WARNING("[" << _name << "] Unsupported parity setting " << parity << ". Using no parity by default.");
  }
  const char* stopText = "2";
  if (stop >= 0 && stop <= 2) {
    stopText = kStop[stop];
  } else {
    TVK_ERROR(kTVKErrors_DriverLayer,
              "[" << _name << "] Unsupported stop-bits setting " << stop << ". Using 2 stop-bits by default.");
  }
  const char* dtrText = "on";
  if (dtr >= 0 && dtr <= 2) {
    dtrText = kDtr[dtr];
  } else {
    TVK_ERROR(kTVKErrors_DriverLayer, "[" << _name << "] Unsupported dtr setting " << dtr << ". Using 'on' by default.");
  }
  const char* rtsText = "on";
  if (rts >= 0 && rts <= 3) {
    rtsText = kRts[rts];
  } else {
    TVK_ERROR(kTVKErrors_DriverLayer, "[" << _name << "] Unsupported rts setting " << rts << ". Using 'on' by default.");
  }
  auto onOff = [](bool v) { return v ? "on" : "off"; };
  std::snprintf(_portSettings, sizeof _portSettings,
                "BAUD=%u DATA=%d PARITY=%s STOP=%s to=%s xon=%s odsr=%s octs=%s dtr=%s rts=%s idsr=%s",
                static_cast<unsigned>(sp.getBaudrate()), static_cast<int>(sp.getDataBits()), parityText, stopText,
                onOff(fc.getTo()), onOff(fc.getXon()), onOff(fc.getDsr()), onOff(fc.getOcts()), dtrText, rtsText,
                onOff(fc.getIdsr()));
}

// ---- small helpers ------------------------------------------------------------

std::string DeviceDriver::dump(const uint8_t* data, size_t n) const {
  // For a device with sensitive data the log shows one '?' per byte, so that just the length
  // remains readable. Device bytes have to pass through here before they are logged.
  if (_device->hasSensitiveData()) return std::string(n, '?');
  return EscapeBytes(reinterpret_cast<const char*>(data), n);
}

// For use with _mutex already held; isSharingSerialPort() is the variant that takes the lock
// itself.
bool DeviceDriver::isSharedPort() const { return _connectionPoint && _connectionPoint->isShared(); }

// A failure is logged and returned, but the callers in this driver ignore the result: the open,
// close, write or read that asked for the signal goes on as if it had worked.
bool DeviceDriver::signalPoller(bool asWarning) {
  std::string error;
  if (_environment->signalPoller(&error)) return true;
  if (asWarning) {
    TVK_WARNING(_name << " Failed to notify the poll for pending data");
  } else {
    TVK_ERROR(kTVKErrors_DriverLayer, "[" << _name << "] Cannot signal event: " << error);
  }
  return false;
}

uint32_t DeviceDriver::getDataStabilityCounter() const {
  toolbox::ThreadMutexGuard guard(_mutex);
  return _stabilityCounter;
}

void DeviceDriver::setDataStabilityCounter(uint32_t value) {
  toolbox::ThreadMutexGuard guard(_mutex);
  // Replaces the count of equal readings that applyDigitalFilter() compares with the configured
  // stability.
  _stabilityCounter = value;
}

int DeviceDriver::getState() {
  toolbox::ThreadMutexGuard guard(_mutex);
  return _state;
}

int DeviceDriver::getSendState() {
  toolbox::ThreadMutexGuard guard(_mutex);
  return _sendState;
}

// ---- lifecycle ---------------------------------------------------------------

bool DeviceDriver::open() {
  TVK_DEBUG("Opening device driver " << _name);
  toolbox::ThreadMutexGuard guard(_mutex);
  // A second open() is refused before anything is touched, so the running link keeps its blocks
  // and its queue.
  if (_state == kOpen) return false;
  // The link starts idle. What was on its way when the driver closed went
  // with the port, and its write-complete, which a closing driver ignores,
  // never comes: a block still counted as handed out would keep every
  // acknowledgement and write of the reopened driver from being sent.
  _outBlock.clear();
  _ctrlQueue.clear();
  _ctrlInBlock = false;
  _sendState = kSendIdle;
  _txLength = _txSent = _blockStart = 0;
  _writeStarted = false;
  _embhWaitAck = false;
  SerialLinkPort* port = _environment->attach(this, _portName.c_str());
  if (port == nullptr) {
    TVK_ERROR(kTVKErrors_DriverLayer, "[" << _name << "] Cannot create a connection point for " << _portName);
    return false;
  }
  // The driver takes ownership of the attached port here; deregister() or the destructor gives it
  // up.
  _connectionPoint.reset(port);
  // Kept as an atomic pointer so that getCounters() can read it without the lock. It is not
  // cleared when the port goes, so the counter it points at has to outlive _connectionPoint.
  _portReconnects.store(port->reconnectCounter());
  _connectionPoint->setConfig(_portSettings);
  // A port that cannot be opened now is logged and no more: the driver still becomes open and
  // open() returns true. The one failure that returns false after the reset above is a missing
  // port object.
  if (!_connectionPoint->open()) {
    TVK_ERROR(kTVKErrors_DriverLayer, "[" << _name << "] Cannot open a connection point for " << _portName);
  }
  _state = kOpen;
  TVK_DEBUG("Device driver " << _name << " is open");
  // Queues CAN, if configured, as the first byte for the device. The lock is still held, so the
  // poller finds the state and the queue changed together.
  postResetProtocol();
  signalPoller(false);
  return true;
}

// Asks the poller to let the driver go and waits for it. The lock is released around each sleep,
// because deregister() needs it to finish the job. Not for the poller thread, which would be
// waiting for itself until the steps run out.
void DeviceDriver::close() {
  TVK_DEBUG("Closing device driver " << _name);
  {
    toolbox::ThreadMutexGuard guard(_mutex);
    if (_state == kOpen) {
      _state = kClosing;
      signalPoller(false);
    }
  }
  for (int i = 0; i < kCloseWaitSteps; ++i) {
    {
      toolbox::ThreadMutexGuard guard(_mutex);
      // A driver that was never opened, or that has already been released, returns here at the
      // first step without sleeping.
      if (_state == kDeregistered || _state == kCreated) return;
    }
    TVK_DEBUG("[" << _name << "] Waiting for driver to be deregistered. Sleeping " << kCloseWaitStepMs << "ms.");
    platform::SleepMs(kCloseWaitStepMs);
  }
  // Looks once more after the last sleep, so that a release during that sleep is not logged as a
  // failure.
  toolbox::ThreadMutexGuard guard(_mutex);
  if (_state != kDeregistered && _state != kCreated) {
    TVK_ERROR(kTVKErrors_DriverLayer, "[" << _name << "] Cannot deregister driver");
  }
}

void DeviceDriver::deregister() {
  toolbox::ThreadMutexGuard guard(_mutex);
  // The name is taken while the port still exists, for the log line after the reset.
  const std::string port = _connectionPoint ? _connectionPoint->getName() : _portName;
  // Input announced and not fetched holds the port's reception back; this
  // driver's read() will no longer reach the port to release it, so it goes
  // now, or the port stays deaf for whoever reads it next.
  if (_connectionPoint && !_inputBuffer.empty()) _connectionPoint->notifyReadFromCoreLayer();
  _state = kDeregistered;
  _connectionPoint.reset();
  TVK_DEBUG("Device driver " << _name << " has been deregistered from ConnectionPointCom " << port);
}

bool DeviceDriver::isOpened() {
  toolbox::ThreadMutexGuard guard(_mutex);
  return _state == kOpen;
}

// True while a close is pending, which is what makes the poller release the driver. Once
// deregistered it answers false again.
bool DeviceDriver::isClosed() {
  toolbox::ThreadMutexGuard guard(_mutex);
  return _state == kClosing;
}

// Returns the last status announced to the listener, not the newest state of the lines, which may
// still be waiting out its threshold. Reading it also clears the unread mark; otherwise the next
// change is logged as an underrun.
DeviceListenerInterface::PhysicalStatus_t DeviceDriver::getDeviceStatus() {
  toolbox::ThreadMutexGuard guard(_mutex);
  _statusUnread = false;
  return _reportedStatus;
}

// Reads atomics and takes no lock, so it does not wait for a poller pass that holds _mutex. The
// reconnect count is -1 until an open has supplied a counter.
void DeviceDriver::getCounters(DriverCounters& counters) {
  counters.naks = _naksReceived.load();
  counters.retries = _retransmissions.load();
  const std::atomic<int64_t>* reconnects = _portReconnects.load();
  counters.reconnects = reconnects != nullptr ? reconnects->load() : -1;
}

// Tells a power-off from other failures of a write. The next accepted write() clears the mark.
bool DeviceDriver::isLastWriteCutByPowerOff() {
  toolbox::ThreadMutexGuard guard(_mutex);
  return _writeCutByPowerOff;
}

// Fetching the result clears the unread mark that notifyWriteComplete() checks before it stores
// the next one.
bool DeviceDriver::getWriteStatus() {
  toolbox::ThreadMutexGuard guard(_mutex);
  _writeResultUnread = false;
  return _writeResult;
}

bool DeviceDriver::isSharingSerialPort() const {
  toolbox::ThreadMutexGuard guard(_mutex);
  return _connectionPoint && _connectionPoint->isShared();
}

bool DeviceDriver::sharing_isOnGoingWrite() const {
  toolbox::ThreadMutexGuard guard(_mutex);
  return _connectionPoint && _connectionPoint->isOnGoingWrite();
}

void DeviceDriver::sharing_setIsOnGoingWrite(bool onGoing) {
  toolbox::ThreadMutexGuard guard(_mutex);
  // Without a port the request is dropped, just as the sharing queries answer false.
  if (_connectionPoint) _connectionPoint->setIsOnGoingWrite(onGoing);
}

bool DeviceDriver::sharing_isWaitingForReply() const {
  toolbox::ThreadMutexGuard guard(_mutex);
  return _connectionPoint && _connectionPoint->isWaitingForReply();
}

// ---- outbound ------------------------------------------------------------------

bool DeviceDriver::write(const SmartBuffer& data, uint32_t timeout, const toolbox::OString&,
                         const toolbox::OString&, Properties&) {
  // Accepts a message and returns; nothing is sent here. True means that the message was copied
  // and framed, so the caller's buffer is no longer needed. The outcome comes later through
  // onWriteComplete() and getWriteStatus().
  toolbox::ThreadMutexGuard guard(_mutex);
  TVK_DEBUG("Prepare data for writing");
  if (_state != kOpen) {
    TVK_WARNING("[" << _name << "] Attempting a write to a closed driver.");
    return false;
  }
  // Without room for data the loop in dataToSend() could not advance _txSent, and the write would
  // produce empty blocks without end.
  if (_dataRoom < 1) {
    TVK_ERROR(kTVKErrors_DriverLayer, "[" << _name << "] Write refused: a maximum block size of " << _maxBlockSize
                                          << " bytes leaves no room for data in a block. Check max-block-size.");
    return false;
  }
  // All refusals come before the first change of state, so a refused write leaves the one before
  // it as it was. The limit leaves space for the prefix and the suffix on top of the largest
  // message.
  const size_t needed = data.getLength() + _msgPrefixOut.count + _msgSuffixOut.count;
  if (needed > kMaxMessageBytes + 2 * sizeof(_msgPrefixOut.bytes)) {
    TVK_ERROR(kTVKErrors_DriverLayer, "[" << _name << "] Write refused: " << data.getLength()
                                          << " bytes exceed the largest message of " << kMaxMessageBytes << " bytes");
    return false;
  }
  // Arms one notification for this write: notifyWriteComplete() sets the flag again and ignores
  // further results.
  _writeNotified = false;
  _writeCutByPowerOff = false;
  // This deadline covers the wait for the first block. Once that has been built, _writeStarted is
  // set and the retry rules take over.
  _writeDeadline = SmartTimestamp::Now() + timeout;
  if (_txSent < _txLength) TVK_WARNING("[" << _name << "] Not sent data in transmission buffer is overwritten");
  // Rounds up to the next multiple of 1024 and leaves at least one byte over: 1000 gives 1024,
  // 1024 gives 2048. The buffer is therefore not empty even for an empty message, and it grows but
  // does not shrink.
  const size_t capacity = (needed / 1024 + 1) * 1024;
  if (_txBuffer.size() < capacity) _txBuffer.resize(capacity);
  size_t n = 0;
  if (_msgPrefixOut.enabled) {
    std::memcpy(&_txBuffer[n], _msgPrefixOut.bytes, _msgPrefixOut.count);
    n += _msgPrefixOut.count;
  }
  if (data.getLength() > 0) std::memcpy(&_txBuffer[n], data.getData(), data.getLength());
  n += data.getLength();
  if (_msgSuffixOut.enabled) {
    std::memcpy(&_txBuffer[n], _msgSuffixOut.bytes, _msgSuffixOut.count);
    n += _msgSuffixOut.count;
  }
  _txLength = static_cast<uint32_t>(n);
  // The new write starts from its own first byte, whatever became of the
  // block in flight: a restart of that block must not land inside it.
  _txSent = 0;
  _blockStart = 0;
  _writeStarted = false;
  signalPoller(false);
  return true;
}

uint32_t DeviceDriver::ctrlToSend(unsigned char** bytes) {
  toolbox::ThreadMutexGuard guard(_mutex);
  _ctrlInBlock = false;
  uint32_t count = 0;
  // Control bytes share _outBlock with data. They wait until a data block has been written and
  // answered, because overwriting it would destroy the bytes a retransmission needs. Unlike data,
  // they do not depend on the device being online.
  if (_state == kOpen && _sendState == kSendIdle && !_ctrlQueue.empty()) {
    // The block takes the whole queue, however long: handing it out in
    // pieces would put an acknowledgement wait between them.
    _outBlock.assign(_ctrlQueue.begin(), _ctrlQueue.end());
    _ctrlQueue.clear();
    // Tells writeComplete() that no ACK is to be awaited for these bytes.
    _ctrlInBlock = true;
    _sendState = kSendHandedOut;
    count = static_cast<uint32_t>(_outBlock.size());
  }
  *bytes = _outBlock.data();
  TVK_DEBUG("Number of chars to be transmitted: " << count);
  return count;
}

// Computes all kinds of checksum at once; the callers pick the active ones. The start sequence is
// passed along for the skip options: the outgoing one when building a block, the incoming one when
// checking one. The skip list points into start, so it is valid during this call.
ChecksumResult DeviceDriver::checksumsOf(const uint8_t* data, size_t n, const ControlByteList_t& start) const {
  ChecksumOptions o;
  o.lrcSkipStx = _lrcSkipStx;
  o.lrcSkipDle = _lrcSkipDle;
  o.drcSkipStx = _drcSkipStx;
  o.drcSkipDle = _drcSkipDle;
  o.crc16SkipDle = _crc16SkipDle;
  o.dle = _dle;
  ChecksumSkipList skip;
  skip.enabled = start.enabled;
  skip.bytes = start.bytes;
  skip.count = start.count;
  return ComputeCheckSums(data, n, o, skip);
}

// All values are computed before the first is appended, so that a second checksum does not cover
// the first. The order LRC, DRC, CRC is the one parseReceived() and checkChecksums() expect, with
// the high byte first: 0x1234 goes out as 12 34.
void DeviceDriver::appendChecksums() {
  if (!(_lrcActive || _drcActive || _crc16Active || _xmodemActive)) return;
  const ChecksumResult r = checksumsOf(_outBlock.data(), _outBlock.size(), _stxOut);
  if (_lrcActive) _outBlock.push_back(r.lrc);
  if (_drcActive) _outBlock.push_back(r.drc);
  if (_crc16Active) {
    _outBlock.push_back(static_cast<uint8_t>(r.crc16 >> 8));
    _outBlock.push_back(static_cast<uint8_t>(r.crc16 & 0xFF));
  }
  if (_xmodemActive) {
    _outBlock.push_back(static_cast<uint8_t>(r.xmodem >> 8));
    _outBlock.push_back(static_cast<uint8_t>(r.xmodem & 0xFF));
  }
}

// Decides in a fixed order: cancel after a power-off, hold back while not online, repeat the last
// block, then build a new one. Returning 0 means nothing to send now. A block returned here stays
// in _outBlock for a possible repeat.
uint32_t DeviceDriver::dataToSend(unsigned char** bytes) {
  toolbox::ThreadMutexGuard guard(_mutex);
  *bytes = _outBlock.data();
  if (_state != kOpen) return 0;

  const bool unfinished = _txSent < _txLength || _sendState != kSendIdle;
  // With the delay configured, the cancel waits until the power-off has also been reported. With a
  // threshold of 2000 ms, an outage of 500 ms just pauses the write: nothing is sent meanwhile,
  // and sending goes on once the device is back online.
  if (_newStatus == DeviceListenerInterface::SWITCHED_OFF && unfinished &&
      !(_delayCancelOnPowerOff && _reportedStatus != DeviceListenerInterface::SWITCHED_OFF)) {
    cancelWrite();
    TVK_WARNING("Device switched off, consider the transmission aborted. " << _name);
    return 0;
  }
  // Both the newest and the reported status must be ONLINE, so a device that has just come back
  // gets no data before its new status has lasted for the threshold.
  if (_newStatus != DeviceListenerInterface::ONLINE || _reportedStatus != DeviceListenerInterface::ONLINE) return 0;

  // Sends the same bytes again, with the same sequence number and checksums. They are still intact
  // because ctrlToSend() does not touch _outBlock outside the idle state.
  if (_sendState == kSendRetransmit) {
    _sendState = kSendHandedOut;
    ++_transmissions;
    *bytes = _outBlock.data();
    return static_cast<uint32_t>(_outBlock.size());
  }
  // An acknowledgement owed to the device goes out even when there is
  // nothing to write and while our own multi-block message waits: otherwise
  // a device sending a multi-block message to an idle driver stalls.
  const bool ackBlock = _embhEnabled && _embhEngine->hasAckToSend();
  if (_sendState != kSendIdle) return 0;
  if (!ackBlock && (_txSent >= _txLength || (_embhEnabled && _embhWaitAck))) return 0;

  // Remembers where the data and the EMBH numbering stood, for restartBlockAfterRetries(). For an
  // acknowledgement block the position is the unsent data, so a restart skips and repeats none of
  // it.
  _blockStart = _txSent;
  // An acknowledgement block does not start the write, whose deadline keeps running.
  if (!ackBlock) _writeStarted = true;
  _embhAtBlockStart = _embhEngine->outgoing();
  _outBlock.clear();
  Append(_outBlock, _stxOut);
  if (_seqEnabled) {
    if (!InSeqRange(_outSeq, _seqFirst, _seqLast)) {
      TVK_ERROR(kTVKErrors_DriverLayer, "[" << _name << "] Transmit block number " << static_cast<int>(_outSeq)
                                            << " exceeds max value " << static_cast<int>(_seqLast));
      _outSeq = _seqFirst;
    }
    _outBlock.push_back(_outSeq);
    // Advances when the block is built, not when it is acknowledged. A repeat is unaffected,
    // because the old number is already inside the stored block.
    _outSeq = NextSeq(_outSeq, _seqFirst, _seqLast);
  }
  Append(_outBlock, _outBlockHeader);

  // The four letters carry the answer, PMOK for a good message and BOMB for a bad one, and
  // checkEMBH() looks for the same letters in the other direction. The text is escaped like data;
  // the pair after it is not.
  if (ackBlock) {
    const char* text = _embhEngine->isAck() ? "PMOK" : "BOMB";
    for (const char* c = text; *c != '\0'; ++c) {
      if (escapable(static_cast<uint8_t>(*c))) _outBlock.push_back(_dle);
      _outBlock.push_back(static_cast<uint8_t>(*c));
    }
    char pair[2];
    _embhEngine->ackPair(pair);
    _outBlock.push_back(static_cast<uint8_t>(pair[0]));
    _outBlock.push_back(static_cast<uint8_t>(pair[1]));
    Append(_outBlock, _outEndTrailer);
    Append(_outBlock, _etxOut);
  } else {
    // Room for data: the block size less everything that may follow the data,
    // and one byte for an escape. 0 is an unlimited block size: the whole
    // write in one block.
    const size_t head = _outBlock.size();
    // The limit counts the framing already in the block: with 3 bytes of framing and a room of 10
    // it is 13. The loop tests it before each data byte, so an escaped byte begun at size 12 ends
    // at 14, one over; that is what the spare byte is for.
    const size_t limit = _maxBlockSize == 0 ? SIZE_MAX : head + static_cast<size_t>(_dataRoom);
    while (_outBlock.size() < limit && _txSent < _txLength) {
      const uint8_t b = _txBuffer[_txSent++];
      if (escapable(b)) _outBlock.push_back(_dle);
      _outBlock.push_back(b);
    }
    char pair[2];
    // The last block and a middle block end differently. The last gets the end trailer and ETX; a
    // middle one gets the middle flag, its own trailer and ETB, or ETX when ETB is disabled.
    if (_txSent >= _txLength) {
      if (_embhEnabled) {
        _embhEngine->lastBlockPair(pair);
        _outBlock.push_back(static_cast<uint8_t>(pair[0]));
        _outBlock.push_back(static_cast<uint8_t>(pair[1]));
      }
      Append(_outBlock, _outEndTrailer);
      Append(_outBlock, _etxOut);
    } else {
      if (_middleFlagEnabled) _outBlock.push_back(_middleFlag);
      if (_embhEnabled) {
        _embhEngine->middleBlockPair(pair);
        _outBlock.push_back(static_cast<uint8_t>(pair[0]));
        _outBlock.push_back(static_cast<uint8_t>(pair[1]));
        // Holds the next data block back until checkEMBH() sees the device's answer.
        // Acknowledgement blocks of our own still go out meanwhile.
        _embhWaitAck = true;
      }
      Append(_outBlock, _outMiddleTrailer);
      if (_etbEnabled) {
        _outBlock.push_back(_etbValue);
      } else {
        Append(_outBlock, _etxOut);
      }
    }
  }
  // Comes last, so that the checksums are computed over the complete block, end sequence included.
  appendChecksums();
  TVK_DEBUG("Formatted data: " << dump(_outBlock.data(), _outBlock.size()));
  // The first sending counts as attempt 1, so the maximum of retries is compared with sendings in
  // total.
  _transmissions = 1;
  _sendState = kSendHandedOut;
  *bytes = _outBlock.data();
  return static_cast<uint32_t>(_outBlock.size());
}

// ---- control bytes and acknowledgements ------------------------------------

void DeviceDriver::queueControl(uint8_t b) {
  // A full queue drops the new byte and keeps the older ones in their order.
  if (_ctrlQueue.size() >= kMaxControlQueue) {
    TVK_WARNING("[" << _name << "] Control queue full (" << kMaxControlQueue << " bytes): control byte "
                    << EscapeBytes(reinterpret_cast<const char*>(&b), 1) << " dropped");
    return;
  }
  _ctrlQueue.push_back(b);
}

// The answer is remembered for a later ENQ. With ACK disabled nothing is queued, and an ENQ then
// has nothing to repeat either.
void DeviceDriver::postACK() {
  if (_ackEnabled) queueControl(_ack);
  _lastAckNak = _ack;
  _lastAckNakValid = _ackEnabled;
  TVK_DEBUG("Ack pasted");
}

void DeviceDriver::postNAK() {
  if (_nakEnabled) queueControl(_nak);
  _lastAckNak = _nak;
  _lastAckNakValid = _nakEnabled;
  TVK_DEBUG("Nack pasted");
}

void DeviceDriver::postResetProtocol() {
  if (_canEnabled) queueControl(_can);
  TVK_DEBUG("Reset protocol pasted");
}

void DeviceDriver::enqReceived() {
  // Nothing to repeat before the first ACK or NAK.
  if (_lastAckNakValid) queueControl(_lastAckNak);
  TVK_DEBUG("ENQ received");
}

void DeviceDriver::writeComplete() {
  toolbox::ThreadMutexGuard guard(_mutex);
  if (_state != kOpen) return;
  // A write-complete can arrive after cancelWrite() has already put the link back to idle. It must
  // not start a wait for an ACK.
  if (_sendState != kSendHandedOut) {
    TVK_WARNING("[" << _name << "] Write-complete notification received in state " << _sendState);
    return;
  }
  // What follows depends on what was written: control bytes need no answer, a data block waits for
  // its ACK, and with ACK disabled a data block is done as soon as it is written.
  if (_ctrlInBlock) {
    TVK_DEBUG("Control chars were being transmitted");
    _sendState = kSendIdle;
    if (_connectionPoint) _connectionPoint->resetOwner(this);
    _ctrlInBlock = false;
  } else if (_ackEnabled) {
    _sendState = kSendWaitAck;
    // The wait starts when the bytes have been written, not when they were handed out, so a slow
    // line does not use up the time-out.
    _ackWaitStart = SmartTimestamp::Now();
  } else {
    blockDone();
  }
}

// Ends one block and, after the last one, the write. A message of 25 bytes with room for 10 goes
// out as 10, 10 and 5; the first two blocks just return to idle, and the third gives up the port
// and notifies success.
void DeviceDriver::blockDone() {
  _sendState = kSendIdle;
  // The next block follows at the next send opportunity, if there is one.
  if (_txSent >= _txLength) {
    if (_connectionPoint) _connectionPoint->resetOwner(this);
    notifyWriteComplete(true);
  }
}

void DeviceDriver::cancelWrite() {
  // Only a power-off cancels a write.
  _writeCutByPowerOff = true;
  // A length of 0 drops the unsent rest: _txSent may stay above it, and the senders read that as
  // nothing left.
  _txLength = 0;
  _sendState = kSendIdle;
  // The cancelled block's acknowledgement will not come.
  _embhWaitAck = false;
  if (_connectionPoint) _connectionPoint->resetOwner(this);
  notifyWriteComplete(false);
}

void DeviceDriver::ackReceived() {
  TVK_DEBUG("Ack received");
  if (_sendState != kSendWaitAck) {
    TVK_WARNING("[" << _name << "] Received a non-expected <ack> while state " << _sendState);
    return;
  }
  blockDone();
}

void DeviceDriver::resetSequenceNumbers() { _outSeq = _inSeq = _seqFirst; }

// Used when the retries are spent on a port that is not shared. Unlike a retransmission, this
// builds the block anew: a block that took the bytes from 1000 to 1500 sets _txSent back to 1000,
// and numbering restarts at _seqFirst. Passing through idle also lets queued control bytes out
// first.
void DeviceDriver::restartBlockAfterRetries() {
  ++_retransmissions;
  resetSequenceNumbers();
  _sendState = kSendIdle;
  _txSent = _blockStart;
  // The device never took the block: it is framed again with the same EMBH
  // pair, and no acknowledgement of it is awaited.
  _embhEngine->restore(_embhAtBlockStart);
  _embhWaitAck = false;
}

// Used when the retries are spent on a shared port: the write fails instead of starting over.
// _writeCutByPowerOff stays as it is, because power was not the reason.
void DeviceDriver::abortWrite() {
  _txLength = 0;
  _sendState = kSendIdle;
  _embhWaitAck = false;
  resetSequenceNumbers();
  notifyWriteComplete(false);
}

void DeviceDriver::nakReceived() {
  TVK_DEBUG("Nack received");
  ++_naksReceived;
  if (_sendState != kSendWaitAck) {
    TVK_WARNING("[" << _name << "] Received a non-expected <nak> while in state " << _sendState);
    return;
  }
  // With a maximum of 3 the block is sent three times: a NAK for attempt 1 or 2 repeats it, and a
  // NAK for attempt 3 ends the retries. A maximum of 0 or 1 allows no repeat.
  if (_transmissions < _maxRetries) {
    TVK_WARNING("[" << _name << "] <nak> received for attempt #" << _transmissions << ". Retrying");
    _sendState = kSendRetransmit;
    ++_retransmissions;
  } else if (!isSharedPort()) {
    TVK_WARNING("[" << _name << "] <nak> received (attempt " << _transmissions
                    << ") and maximum retries reached. Please check configuration and switch the device OFF and ON. "
                       "Retrying");
    restartBlockAfterRetries();
  } else {
    TVK_WARNING("[" << _name << "] <nak> received (attempt " << _transmissions
                    << ") and maximum retries reached. Please check configuration and switch the device OFF and ON.");
    abortWrite();
  }
}

// Reports one result per write; a later one for the same write is ignored. The result is stored
// before the listener is called, so that it is there when the listener asks. The listener runs
// with _mutex held.
void DeviceDriver::notifyWriteComplete(bool ok) {
  if (_writeNotified) {
    TVK_DEBUG("Write complete notification already sent to listener, ignore this one: " << OkText(ok));
    return;
  }
  _writeNotified = true;
  TVK_DEBUG("Notifying new write status " << OkText(ok) << " to core layer listener");
  if (_writeResultUnread) TVK_WARNING("[" << _name << "] Core layer underrun: the last write status is lost.");
  _writeResult = ok;
  _writeResultUnread = true;
  if (_listener != nullptr) _listener->onWriteComplete();
}

// ---- timers and status ----------------------------------------------------------

SmartTimestamp DeviceDriver::ackReference() const {
  // A device still sending is not timed out: the wait counts from its last byte.
  SmartTimestamp reference = _ackWaitStart;
  // Takes the later of the two times. For a block written at 1000 ms, with the last byte received
  // at 1400 and a time-out of 500, the wait ends after 1900 and not after 1500.
  if (_connectionPoint && reference < _connectionPoint->RcvedAt()) reference = _connectionPoint->RcvedAt();
  return reference;
}

// Runs three independent timers: the wait for an ACK, a status change that must last, and a write
// that has not started. isPollRequired() names the same times to the poller, so a timer changed
// here has to be changed there as well.
bool DeviceDriver::scheduledWork() {
  toolbox::ThreadMutexGuard guard(_mutex);
  if (_state != kOpen) return false;
  bool did = false;
  const SmartTimestamp now = SmartTimestamp::Now();

  if (_sendState == kSendWaitAck) {
    if (now - ackReference() > static_cast<int64_t>(_ackTimeout)) {
      did = true;
      // Silence is treated like a NAK: the same attempt count, and the same split between shared
      // and unshared ports once it is used up.
      if (_transmissions < _maxRetries) {
        TVK_WARNING("[" << _name << "] <ack> timed out for attempt #" << _transmissions << ". Retrying");
        _sendState = kSendRetransmit;
        ++_retransmissions;
      } else if (!isSharedPort()) {
        TVK_WARNING("[" << _name << "] <ack> timed out (attempt #" << _transmissions
                        << ") and maximum retries reached. Please switch the device OFF and ON. Retrying");
        restartBlockAfterRetries();
      } else {
        TVK_WARNING("[" << _name << "] <ack> timed out (attempt #" << _transmissions
                        << ") and maximum retries reached. Please switch the device OFF and ON.");
        abortWrite();
      }
    }
  }

  // A change is reported when it has lasted for the threshold. If the lines return to the reported
  // status before that, the two values are equal again and the listener hears nothing.
  if (_newStatus != _reportedStatus && _statusDeadline.hasExpired()) {
    did = true;
    if (_statusUnread) TVK_WARNING("[" << _name << "] Core layer underrun: one device status is lost");
    _reportedStatus = _newStatus;
    if (_reportedStatus == DeviceListenerInterface::SWITCHED_OFF && _purgeOnPowerOff && _connectionPoint) {
      _connectionPoint->flushSerialSystemBuffer();
    }
    _statusUnread = true;
    if (_listener != nullptr) _listener->onStatusChange();
    // Done once the power-off is reported, not at the first drop of the line, so a short outage
    // keeps the EMBH numbering.
    if (_embhEnabled && _reportedStatus == DeviceListenerInterface::SWITCHED_OFF) {
      TVK_INFO(_name << ": Device power-off detected => resetting the EMBH engine.");
      _embhEngine->reset();
      _embhWaitAck = false;
    }
  }

  // Fails a write whose first block was not built in time, for instance because the device stayed
  // offline. Clearing the length keeps it from being sent later.
  if (!_writeStarted && _txLength > 0 && _writeDeadline.hasExpired()) {
    did = true;
    _txLength = 0;
    notifyWriteComplete(false);
  }

  if (did) TVK_DEBUG("Timeout detected");
  return did;
}

bool DeviceDriver::isPollRequired(SmartTimestamp& when) {
  toolbox::ThreadMutexGuard guard(_mutex);
  if (_state != kOpen) return false;
  bool any = false;
  // Keeps the earliest time. The first candidate is taken without comparing, because the caller's
  // value may be anything; when no timer runs, it is left unchanged.
  auto consider = [&](const SmartTimestamp& t) {
    if (!any || t < when) when = t;
    any = true;
  };
  if (_sendState == kSendWaitAck) {
    // Due once more than ackTimeout has passed.
    consider(ackReference() + (static_cast<unsigned long>(_ackTimeout) + 1));
  }
  if (_newStatus != _reportedStatus) consider(_statusDeadline);
  if (!_writeStarted && _txLength > 0) consider(_writeDeadline);
  // Only a block in progress can end by silence: a byte that started none (an
  // ACK, a stray byte) sets no time-out, or the poller would wake for it
  // every millisecond.
  if (_rcvTimeoutActive && _connectionPoint && !_inBlock.empty()) {
    consider(_connectionPoint->RcvedAt() + static_cast<unsigned long>(_rcvTimeout));
  }
  return any;
}

// Notes the new line state and starts its threshold; scheduledWork() does the reporting. Each call
// restarts the threshold, even when the status is the same as before.
void DeviceDriver::statusUpdate(bool power, bool online) {
  toolbox::ThreadMutexGuard guard(_mutex);
  // A driver being reopened learns the lines of its (already open) port here,
  // before it counts as open again.
  if (_state == kClosing) return;
  _newStatus = !power ? DeviceListenerInterface::SWITCHED_OFF
                      : (online ? DeviceListenerInterface::ONLINE : DeviceListenerInterface::OFFLINE);
  // Numbering restarts when power differs from what was last reported. A change between online and
  // offline leaves it alone.
  if ((_newStatus == DeviceListenerInterface::SWITCHED_OFF) != (_reportedStatus == DeviceListenerInterface::SWITCHED_OFF)) {
    resetSequenceNumbers();
  }
  _statusDeadline = SmartTimestamp::Now() + _statusChangeThreshold;
  const bool unfinished = _txSent < _txLength || _sendState != kSendIdle;
  // Without the delay option the write fails at once. With it, dataToSend() cancels after the
  // power-off has been reported.
  if (_newStatus == DeviceListenerInterface::SWITCHED_OFF && unfinished && !_delayCancelOnPowerOff) cancelWrite();
}

// ---- inbound -------------------------------------------------------------------

int DeviceDriver::nextChecksumState() const {
  // The state that follows the end of a block: its first active checksum in the order LRC, DRC,
  // CRC, or the finished block when there is none.
  if (_lrcActive) return kParseLrc;
  if (_drcActive) return kParseDrc;
  if (_crc16Active || _xmodemActive) return kParseCrc1;
  return kParseComplete;
}

// The number of checksum bytes at the end of a received block, from 0 to 3; LRC with CRC16, for
// example, takes 1 + 2.
uint32_t DeviceDriver::checksumBytes() const {
  return (_lrcActive ? 1 : 0) + (_drcActive ? 1 : 0) + ((_crc16Active || _xmodemActive) ? 2 : 0);
}

uint32_t DeviceDriver::blockEndBytesIn() const {
  // What ended the block: the whole end sequence, an ETB, or nothing (silence).
  if (_etxIn.enabled && SameBytes(_lastTerminator, _etxIn)) return _etxIn.count;
  if (_etbEnabled && _lastTerminator.size() == 1 && _lastTerminator[0] == _etbValue) return 1;
  return 0;
}

// The shortest block that can hold all its framing: one byte each for STX, number, ETX and LRC
// plus an EMBH pair makes 6. The checks behind completeBlock() subtract these lengths from the
// block size without testing, and rely on this limit having been applied first.
size_t DeviceDriver::minimumBlockLength() const {
  return (_stxIn.enabled ? _stxIn.count : 0) + (_seqEnabled ? 1 : 0) +
         (_inBlockHeader.enabled ? _inBlockHeader.count : 0) + (_embhEnabled ? 2 : 0) +
         (_inBlockTrailer.enabled ? _inBlockTrailer.count : 0) + blockEndBytesIn() + checksumBytes();
}

// The position is the one-based place of the byte awaited in the sequence, and the next value is
// that byte. For a sequence of two, position 1 awaits bytes[0]; after a match, position 2 awaits
// bytes[1], and a match there completes it.
void DeviceDriver::resetMatchers() {
  _stxInPos = _etxInPos = 1;
  _stxInNext = _stxIn.count > 0 ? _stxIn.bytes[0] : 0;
  _etxInNext = _etxIn.count > 0 ? _etxIn.bytes[0] : 0;
}

// Can end the block by itself: at the limit it drops the data and returns the parser to idle. A
// caller has to set its next state before calling, or look at _parseState afterwards.
void DeviceDriver::storeInBlock(uint8_t b) {
  if (_inBlock.size() >= kMaxInBlock) {
    // A device that streams without a block end: drop what came and refuse
    // it, rather than hold it all.
    TVK_WARNING("[" << _name << "] Received block exceeds " << kMaxInBlock
                    << " bytes without an end: its data is dropped");
    _inBlock.clear();
    _parseState = kParseIdle;
    resetMatchers();
    postNAK();
    ++_nakCount;
    return;
  }
  _inBlock.push_back(b);
}

// Advances the parser by one byte and returns true when this driver takes it. On a shared port the
// answer tells whose byte it is. Completing a block here also queues the answer and may deliver a
// message, all within this call.
bool DeviceDriver::parseReceived(char c, bool shared) {
  toolbox::ThreadMutexGuard guard(_mutex);
  if (_state != kOpen) return false;
  const uint8_t b = static_cast<uint8_t>(c);
  TVK_DEBUG("Parsing char: " << dump(&b, 1));
  const std::string port = _connectionPoint ? _connectionPoint->getName() : _portName;

  switch (_parseState) {
    case kParseIdle: {
      bool control = false;
      // Control bytes are recognised between blocks; inside a block the same values are data. ACK
      // needs no test for being enabled, because kSendWaitAck is entered with ACK enabled and not
      // otherwise.
      if (_enqEnabled && b == _enq) {
        enqReceived();
        control = true;
      } else if (b == _ack && _sendState == kSendWaitAck) {
        ackReceived();
        control = true;
      } else if (_nakEnabled && b == _nak && _sendState == kSendWaitAck) {
        nakReceived();
        control = true;
      }
      if (control) {
        TVK_DEBUG("[" << port << "] Received data from device " << _name << ": " << dump(&b, 1));
        return true;
      }
      if (_stxIn.enabled) {
        if (b != _stxInNext) {
          // Inside a start sequence of two bytes A B, A followed by a foreign byte makes a shared
          // port forget the A and wait for a new one. On an unshared port the A is kept and B is
          // still awaited.
          if (shared && _stxInPos > 1) {
            const size_t partial = std::min<size_t>(_stxInPos - 1, _inBlock.size());
            _inBlock.resize(_inBlock.size() - partial);
            _stxInPos = 1;
            _stxInNext = _stxIn.bytes[0];
          }
          return false;
        }
        // Start bytes are stored with the block, because the checksums and the later offsets count
        // them.
        storeInBlock(b);
        if (_stxInPos < _stxIn.count) {
          _stxInNext = _stxIn.bytes[_stxInPos];
          ++_stxInPos;
        } else {
          _stxInPos = 1;
          _stxInNext = _stxIn.bytes[0];
          _parseState = _seqEnabled ? kParseSeq : kParseData;
          // Forgets how the previous block ended; blockEndBytesIn() would otherwise count that end
          // for this block.
          _lastTerminator.clear();
        }
        _escapePending = false;
        break;
      }
      if (_seqEnabled) {
        _parseState = kParseSeq;
        return false;
      }
      // No start sequence: this byte is the first of the block's data.
      _parseState = kParseData;
      _escapePending = false;
      _lastTerminator.clear();
      [[fallthrough]];
    }
    case kParseData:
      storeInBlock(b);
      if (_parseState != kParseData) break;  // dropped as too long
      // A byte after an escape is data and cannot end the block, so DLE ETX goes on. In DLE DLE
      // ETX the second DLE uses up the escape, and the ETX does end it. The escapes stay in the
      // block, since the checksums are checked before addBlkToLogLinkRcvBuf() removes them.
      if (_escapePending) {
        _escapePending = (b == _dle && _dleEnabled) ? !_escapePending : false;
        _lastTerminator.assign(1, b);
      } else if (_etxIn.enabled && b == _etxInNext) {
        if (_etxInPos < _etxIn.count) {
          _etxInNext = _etxIn.bytes[_etxInPos];
          ++_etxInPos;
        } else {
          // Stores the whole end sequence, not its last byte: this tells a block ended by ETX from
          // one ended by ETB.
          _lastTerminator.assign(_etxIn.bytes, _etxIn.bytes + _etxIn.count);
          _etxInPos = 1;
          _etxInNext = _etxIn.bytes[0];
          _parseState = nextChecksumState();
        }
      } else {
        // ETB ends the block as ETX does but is recorded as a single byte, by which
        // addBlkToLogLinkRcvBuf() knows that more blocks follow.
        if (_etbEnabled && b == _etbValue) _parseState = nextChecksumState();
        _lastTerminator.assign(1, b);
        _escapePending = b == _dle && _dleEnabled;
      }
      break;
    case kParseSeq:
      // The state advances before the byte is stored, here and in the checksum states, so that the
      // return to idle in storeInBlock() stands when the block is dropped as too long.
      _parseState = kParseData;
      storeInBlock(b);
      break;
    case kParseLrc:
      _parseState = _drcActive ? kParseDrc : ((_crc16Active || _xmodemActive) ? kParseCrc1 : kParseComplete);
      storeInBlock(b);
      break;
    case kParseDrc:
      _parseState = (_crc16Active || _xmodemActive) ? kParseCrc1 : kParseComplete;
      storeInBlock(b);
      break;
    case kParseCrc1:
      _parseState = kParseCrc2;
      storeInBlock(b);
      break;
    case kParseCrc2:
      _parseState = kParseComplete;
      storeInBlock(b);
      break;
    default:
      _parseState = kParseIdle;
      break;
  }
  if (_parseState == kParseComplete) {
    _parseState = kParseIdle;
    completeBlock();
  }
  return true;
}

bool DeviceDriver::isCurrentBlockReceived() {
  toolbox::ThreadMutexGuard guard(_mutex);
  // Only a block in progress can end; otherwise every later check would end
  // an empty one.
  if (!_rcvTimeoutActive || !_connectionPoint || _inBlock.empty()) return false;
  // Counts from the last byte received, not from the start of the block: with 200 ms, a block goes
  // on as long as the gaps between its bytes are shorter than that.
  return (_connectionPoint->RcvedAt() + static_cast<unsigned long>(_rcvTimeout)).hasExpired();
}

// Compares the fixed header and trailer. Mismatches are logged on an unshared port; on a shared
// one the block may belong to another device, so they pass without a log line.
bool DeviceDriver::checkHeaderTrailer() {
  bool ok = true;
  const bool shared = isSharedPort();
  if (_inBlockHeader.enabled) {
    const size_t at = (_stxIn.enabled ? _stxIn.count : 0) + (_seqEnabled ? 1 : 0);
    const uint8_t* got = &_inBlock[at];
    if (!std::equal(_inBlockHeader.bytes, _inBlockHeader.bytes + _inBlockHeader.count, got)) {
      ok = false;
      if (!shared) {
        TVK_ERROR(kTVKErrors_DriverLayer, _name << ": Received block header '" << dump(got, _inBlockHeader.count)
                                                << "' does not match expected value '" << SequenceText(_inBlockHeader)
                                                << "'");
      }
    }
  }
  if (_inBlockTrailer.enabled) {
    // Counted back from the end, because the length of the data varies. In a block of 20 bytes
    // with one LRC, one ETX and a trailer of 2, the trailer starts at index 16.
    const size_t at = _inBlock.size() - checksumBytes() - blockEndBytesIn() - _inBlockTrailer.count;
    const uint8_t* got = &_inBlock[at];
    if (!std::equal(_inBlockTrailer.bytes, _inBlockTrailer.bytes + _inBlockTrailer.count, got)) {
      ok = false;
      if (!shared) {
        TVK_ERROR(kTVKErrors_DriverLayer, _name << ": Received block trailer '" << dump(got, _inBlockTrailer.count)
                                                << "' does not match expected value '" << SequenceText(_inBlockTrailer)
                                                << "'");
      }
    }
  }
  return ok;
}

std::string DeviceDriver::checksumText(unsigned value, int digits) const {
  // A checksum is taken from the device's data and tells about it.
  if (_device->hasSensitiveData()) return std::string(static_cast<size_t>(digits / 2), '?');
  return Hex(value, digits);
}

bool DeviceDriver::checkChecksums() {
  const uint32_t count = checksumBytes();
  if (count == 0) return true;
  // The body is everything before the checksum bytes, end sequence included, as appendChecksums()
  // does for the other direction.
  const size_t body = _inBlock.size() - count;
  const ChecksumResult r = checksumsOf(_inBlock.data(), body, _stxIn);
  const uint8_t* got = &_inBlock[body];
  bool ok = true;
  if (_lrcActive) {
    if (*got != r.lrc) {
      TVK_WARNING("[" << _name << "] LRC mismatch: received " << checksumText(*got, 2) << " while expecting "
                      << checksumText(r.lrc, 2) << ". Check if physical device supports LRC.");
      ok = false;
    }
    ++got;
  }
  if (_drcActive) {
    if (*got != r.drc) {
      TVK_WARNING("[" << _name << "] DRC mismatch: received " << checksumText(*got, 2) << " while expecting "
                      << checksumText(r.drc, 2) << ". Check if physical device supports DRC.");
      ok = false;
    }
    ++got;
  }
  if (_crc16Active || _xmodemActive) {
    const unsigned received = (static_cast<unsigned>(got[0]) << 8) | got[1];
    const unsigned expected = _crc16Active ? r.crc16 : r.xmodem;
    if (received != expected) {
      if (_crc16Active) {
        TVK_WARNING("[" << _name << "] CRC mismatch: received " << checksumText(received, 4) << " while expecting "
                        << checksumText(expected, 4) << ". Check if physical device supports CRC16.");
      } else {
        TVK_WARNING("[" << _name << "] CRC XModem mismatch: received " << checksumText(received, 4)
                        << " while expecting " << checksumText(expected, 4)
                        << ". Check if physical device supports CRC16 XModem.");
      }
      ok = false;
    }
  }
  return ok;
}

// Judges the number of a block whose checksums were good. After block 5 the driver expects 6; if
// an identical 5 arrives again it is a repeat, to be acknowledged but not delivered twice. Any
// other difference is wrong. completeBlock() advances the expected number, not this method.
DeviceDriver::BlockNumberCheck_t DeviceDriver::isBlockNumberOK() {
  if (!_seqEnabled) return kBlockNumberGood;
  const uint8_t seq = _inBlock[_stxIn.enabled ? _stxIn.count : 0];
  if (seq == _inSeq) {
    _lastInBlock = _inBlock;
    _haveLastInBlock = true;
    return kBlockNumberGood;
  }
  // Applies once: the first unexpected number is adopted as the device's own, and later blocks are
  // held to it.
  if (_seqSynchReceive) {
    _inSeq = seq;
    _seqSynchReceive = false;
    // Kept like any good block, so that its repetition is recognised.
    _lastInBlock = _inBlock;
    _haveLastInBlock = true;
    return kBlockNumberGood;
  }
  // The whole block must be the same, not just its number. With a single number in the range,
  // repeats are not looked for.
  if (_seqFirst != _seqLast && _haveLastInBlock && _inBlock == _lastInBlock) return kBlockNumberRepeat;
  return kBlockNumberWrong;
}

int DeviceDriver::checkEMBH() {
  // The pair stands right before the trailer, the end and the checksums. In a block of 12 bytes
  // with ETX and LRC and no trailer it is at 8 and 9.
  const size_t pos = _inBlock.size() - checksumBytes() - (_inBlockTrailer.enabled ? _inBlockTrailer.count : 0) -
                     blockEndBytesIn() - 2;
  const char b = static_cast<char>(_inBlock[pos]);
  const char m = static_cast<char>(_inBlock[pos + 1]);
  const size_t start = (_stxIn.enabled ? _stxIn.count : 0) + (_seqEnabled ? 1 : 0) +
                       (_inBlockHeader.enabled ? _inBlockHeader.count : 0);
  bool isAckNak = false;
  // With the middle flag enabled, the letters may end one byte earlier, with the flag between them
  // and the pair; both places are tried. The lower bound on end keeps the comparison inside the
  // data.
  const size_t ends[2] = {pos, _middleFlagEnabled && pos > 0 ? pos - 1 : pos};
  for (size_t end : ends) {
    for (const char* text : {"PMOK", "BOMB"})
      isAckNak = isAckNak || (end >= start + 4 && std::equal(text, text + 4, _inBlock.begin() + (end - 4)));
  }
  // Either answer ends the wait, PMOK as well as BOMB, and dataToSend() may build the next block.
  if (isAckNak) _embhWaitAck = false;
  const uint8_t pair[2] = {static_cast<uint8_t>(b), static_cast<uint8_t>(m)};
  TVK_DEBUG("Received EMBH from device: BID=" << dump(pair, 1) << " & MID=" << dump(pair + 1, 1)
                                              << " & Ack/Nak=" << isAckNak);
  return _embhEngine->check(b, m, isAckNak);
}

// The poller's entry for a block ended by silence. parseReceived() holds the lock already and
// calls completeBlock() directly.
void DeviceDriver::handleCompleteBlock() {
  toolbox::ThreadMutexGuard guard(_mutex);
  completeBlock();
}

// Checks from the outside in: length, header and trailer with the checksums, number, then EMBH.
// The answer is queued here for ctrlToSend(), and just a block that passes all of them reaches the
// message buffer.
void DeviceDriver::completeBlock() {
  const std::string port = _connectionPoint ? _connectionPoint->getName() : _portName;
  TVK_DEBUG("[" << port << "] Received data from device " << _name << ": " << dump(_inBlock.data(), _inBlock.size()));
  _parseState = kParseIdle;
  // A block ended by silence may stop inside a start or end sequence.
  resetMatchers();
  _escapePending = false;

  if (_inBlock.size() < minimumBlockLength() || _inBlock.empty()) {
    // Too short for its own framing (a silence time-out can end a block
    // early): a bad block, and no check reads outside it.
    TVK_WARNING("[" << _name << "] Received block of " << _inBlock.size()
                    << " bytes is shorter than its framing: rejected");
    postNAK();
    ++_nakCount;
  } else {
    // Both checks run before either result is used, so that a block with two faults gets both
    // logged.
    const bool headerOk = checkHeaderTrailer();
    const bool checksumOk = checkChecksums();
    if (!headerOk || !checksumOk) {
      // On a shared port, a block with good checksums but another header or trailer is taken to be
      // meant for another device and is left unanswered. Any other failure gets a NAK.
      if (!(isSharedPort() && checksumOk)) {
        postNAK();
        ++_nakCount;
      }
    } else {
      const int seq = isBlockNumberOK();
      if (seq == kBlockNumberWrong) {
        postNAK();
        ++_nakCount;
      } else if (seq == kBlockNumberRepeat) {
        postACK();
      } else if (seq != kBlockNumberGood) {
        TVK_ERROR(kTVKErrors_DriverLayer, _name << ": Unexpected value " << seq << " for block number check.");
      } else {
        // The ACK confirms that the block arrived intact. It is queued before the EMBH check, so a
        // block discarded there has been acknowledged all the same.
        postACK();
        _nakCount = 0;
        _inSeq = NextSeq(_inSeq, _seqFirst, _seqLast);
        if (!_embhEnabled) {
          addBlkToLogLinkRcvBuf();
        } else {
          const int action = checkEMBH();
          switch (action) {
            case EmbhEngine::kEmbhSingleBlock:
            case EmbhEngine::kEmbhNextBlock:
              addBlkToLogLinkRcvBuf();
              break;
            case EmbhEngine::kEmbhNewMultiBlock:
              if (!_logicalLinkBuffer.empty()) {
                _logicalLinkBuffer.clear();
                TVK_INFO(_name << ": All received blocks have been purged to handle new multi-block message.");
              }
              addBlkToLogLinkRcvBuf();
              break;
            case EmbhEngine::kEmbhAckNak:
              TVK_INFO(_name << ":Received EMBH ack/nak, we discard it right away.");
              break;
            case EmbhEngine::kEmbhWrongMessage:
            case EmbhEngine::kEmbhWrongBlock:
              TVK_WARNING(_name << ": Received wrong EMBH, the block must be out-of-sequence or duplicate, we discard it.");
              break;
            default:
              TVK_ERROR(kTVKErrors_DriverLayer, _name << ": Unexpected EMBH result: " << action << ", discard received block!");
              break;
          }
        }
      }
    }
  }
  // After maxRetries refusals in a row the device restarts its numbering.
  if (_nakCount != 0 && _nakCount >= _maxRetries) {
    _nakCount = 0;
    _inSeq = _seqFirst;
  }
  // Stays last, since the checks and the delivery above read from _inBlock. An empty _inBlock also
  // tells the silence timer that no block is in progress.
  _inBlock.clear();
}

// Strips the framing and adds the data to the message. For STX, number, 5 data bytes, ETX and LRC,
// which is 9 bytes, begin is 2 and end is 7. When the message is complete, it goes to _inputBuffer
// and the listener is told.
void DeviceDriver::addBlkToLogLinkRcvBuf() {
  size_t begin = (_stxIn.enabled ? _stxIn.count : 0) + (_seqEnabled ? 1 : 0) +
                 (_inBlockHeader.enabled ? _inBlockHeader.count : 0);
  size_t end = _inBlock.size() - checksumBytes() - blockEndBytesIn() - (_embhEnabled ? 2 : 0) -
               (_inBlockTrailer.enabled ? _inBlockTrailer.count : 0);
  bool complete = true;
  // Two marks of a middle block: 'z' as the second byte of the EMBH pair, or the middle flag as
  // the last data byte, which is removed here.
  if (_embhEnabled && _embhEngine->lastInMid() == 'z') complete = false;
  if (_middleFlagEnabled && end > begin && _inBlock[end - 1] == _middleFlag) {
    --end;
    complete = false;
  }
  // Counts the data with its escapes, so the result can only be shorter than this sum. When the
  // limit is passed, the blocks gathered so far go too.
  if (_logicalLinkBuffer.size() + (end - begin) > kMaxMessageBytes) {
    TVK_WARNING("[" << _name << "] Received message exceeds " << kMaxMessageBytes
                    << " bytes: its blocks are dropped");
    _logicalLinkBuffer.clear();
    return;
  }
  bool escaped = false;
  for (size_t i = begin; i < end; ++i) {
    const uint8_t b = _inBlock[i];
    // Drops an escape and keeps the byte after it, whatever it is: DLE DLE becomes one DLE.
    if (_dleEnabled && b == _dle && !escaped) {
      escaped = true;
      continue;
    }
    escaped = false;
    _logicalLinkBuffer.push_back(b);
  }
  // These rules override the marks above. With a message suffix configured, the message ends where
  // the suffix does; otherwise, with both ETB and ETX in use, a block ended by ETX is the last.
  if (_msgSuffixIn.enabled) {
    complete = EndsWith(_logicalLinkBuffer, _msgSuffixIn);
  } else if (_etbEnabled && _etxIn.enabled) {
    complete = SameBytes(_lastTerminator, _etxIn);
  }
  if (!complete) return;

  // An answer from the device is taken as success of the write. The remaining blocks are still
  // sent, and the result they produce is ignored because this write has been notified.
  if (_txSent != _txLength) {
    TVK_INFO("[" << _name << "] Received device response before write is finished (Sent " << _txSent << "/"
                 << _txLength << " bytes). We keep sending the remaining blocks.");
    notifyWriteComplete(true);
  }
  std::vector<uint8_t> message(_logicalLinkBuffer);
  if (_msgSuffixIn.enabled && EndsWith(message, _msgSuffixIn)) message.resize(message.size() - _msgSuffixIn.count);
  // A missing prefix is logged, and the message is delivered unchanged.
  if (_msgPrefixIn.enabled) {
    if (BeginsWith(message, _msgPrefixIn)) {
      message.erase(message.begin(), message.begin() + _msgPrefixIn.count);
    } else {
      TVK_INFO("[" << _name << "] Received message starts with "
                   << dump(message.data(), std::min<size_t>(message.size(), _msgPrefixIn.count))
                   << " while expecting SOM " << SequenceText(_msgPrefixIn));
    }
  }
  if (!_inputBuffer.empty()) {
    TVK_WARNING("[" << _name << "] Core layer underrun: lost input data " << dump(_inputBuffer.data(), _inputBuffer.size()));
  }
  // Holds one message: input that was not fetched in time is replaced, not queued.
  _inputBuffer.clear();
  Append(_inputBuffer, _addedPrefixIn);
  _inputBuffer.insert(_inputBuffer.end(), message.begin(), message.end());
  Append(_inputBuffer, _addedSuffixIn);
  // The filter judges the device's message itself, without the added prefix and suffix.
  if (_protocol->getDigitalFilter().getActivation() && !applyDigitalFilter(message)) {
    _inputBuffer.clear();
  } else {
    // Must come before the listener is told: a read() that follows releases the port again, and
    // marking the data as unfetched after that would hold reception back with nothing left to
    // fetch.
    if (_connectionPoint) _connectionPoint->setDataRetrieveByCoreLayer(false);
    if (_listener != nullptr) _listener->onInputData();
  }
  _logicalLinkBuffer.clear();
}

// True lets the message through. At most 16 bytes of prefix and suffix are compared, and a length
// of 0 accepts any length. After these checks the message is compared with the last reading kept.
bool DeviceDriver::applyDigitalFilter(const std::vector<uint8_t>& message) {
  const SerialProtocol::DigitalFilterByte& f = _protocol->getDigitalFilter();
  const std::vector<uint8_t>& prefix = f.getPrefix();
  const std::vector<uint8_t>& suffix = f.getSuffix();
  const size_t p = std::min<size_t>(prefix.size(), 16);
  const size_t s = std::min<size_t>(suffix.size(), 16);
  const uint32_t length = f.getDataLength();
  const uint32_t stability = f.getStability();
  const bool detectChange = f.getDetectChange();
  if (p > message.size() || s > message.size()) return false;
  if (length != 0 && length != message.size()) return false;
  if (!std::equal(prefix.begin(), prefix.begin() + p, message.begin())) return false;
  if (!std::equal(suffix.begin(), suffix.begin() + s, message.end() - s)) return false;

  auto last = _lastReading.find(_name);
  if (last == _lastReading.end()) {
    // Without change detection or a stability of 2 or more there is nothing to compare with later,
    // so the reading passes and is not stored. Otherwise the first reading is kept, and it passes
    // at once just when no stability is asked for.
    if (!detectChange && stability < 2) return true;
    _lastReading[_name] = message;
    return stability < 2;
  }
  // With a stability of 3 and a counter of 1 after the first reading, the second equal one makes 2
  // and is held back, the third makes 3 and passes, and a fourth is refused: a steady value is
  // delivered once.
  if (last->second == message) {
    if (stability < 2) return !detectChange;
    if (_stabilityCounter + 1 > stability) return false;
    ++_stabilityCounter;
    return _stabilityCounter == stability;
  }
  last->second = message;
  if (stability >= 2) {
    // A different reading is the first of a new series, so counting starts over at 1.
    _stabilityCounter = 1;
    return false;
  }
  return true;
}

// Hands the waiting message to the core layer as a copy and empties the buffer. With nothing
// waiting it returns an empty buffer and logs a warning, but the port is still released below.
SmartBuffer DeviceDriver::read() {
  toolbox::ThreadMutexGuard guard(_mutex);
  SmartBuffer out;
  if (_inputBuffer.empty()) {
    TVK_WARNING("[" << _name << "] Attempting to read data while none is available");
  } else {
    out.copy(reinterpret_cast<const char*>(_inputBuffer.data()), _inputBuffer.size());
    if (_device->hasSensitiveData()) {
      // The copy stays; the driver's own bytes are wiped now.
      std::fill(_inputBuffer.begin(), _inputBuffer.end(), 0);
    }
    // Comes after the wipe, because clear() resets the size and leaves the old bytes in memory.
    _inputBuffer.clear();
  }
  if (_connectionPoint) {
    // Lets the port receive again. Data that was held back meanwhile brings no event of its own
    // here, so the poller is woken for it.
    _connectionPoint->notifyReadFromCoreLayer();
    if (_connectionPoint->isPendingData()) signalPoller(true);
  }
  TVK_DEBUG("Reading data: " << dump(reinterpret_cast<const uint8_t*>(out.getData()), out.getLength()));
  return out;
}

}  // namespace TVK
