// The driver of every device on a serial port: a configurable framed link
// protocol (start and end sequences, sequence numbers, DLE stuffing, LRC/DRC/
// CRC16/XMODEM checksums, ACK/NAK with retries and time-outs, ENQ, CAN,
// multi-block messages with EMBH, wedge framing, a digital input filter, a
// debounced physical status). Its behaviour is entirely that of the device's
// SerialProtocol, copied at construction.
//
// Threads: the core calls open, close, write, read and the getters; the
// poller thread calls everything else, through the port's connection point.
// Every public operation takes _mutex, which guards all run-time state (the
// protocol settings are copied at construction and only read afterwards);
// the helpers below them require it. _mutex is re-entrant, but each path
// takes it once, so that clang's analysis holds the rule. Listener callbacks
// are made with it held, so a listener only records the event. close() and
// the destructor wait for the poller without it: the poller takes it inside
// every call it makes on the driver.
#ifndef TVK_DEVICEDRIVER_H
#define TVK_DEVICEDRIVER_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ConnectionPointOwner.h"
#include "EmbhEngine.h"
#include "TVK/DeviceDriverInterface.h"
#include "TVK/SmartTimestamp.h"
#include "toolbox/ThreadMutex.h"

namespace TVK {

struct ChecksumResult;
class SerialLinkEnvironment;
class SerialLinkPort;
class SerialProtocol;

class TVK_DRIVERS_API DeviceDriver : public DeviceDriverInterface, public ConnectionPointOwner {
 public:
  // Up to 16 bytes of a configured control sequence.
  struct ControlByteList_t {
    bool enabled = false;
    uint8_t bytes[16] = {};
    uint32_t count = 0;
  };

  enum State_t { kCreated = 0, kOpen = 1, kClosing = 2, kDeregistered = 3 };
  enum SendState_t { kSendIdle = 0, kSendHandedOut = 1, kSendRetransmit = 2, kSendWaitAck = 3 };
  enum ParseState_t {
    kParseIdle = 0,
    kParseSeq = 1,
    kParseData = 2,
    kParseLrc = 3,
    kParseDrc = 4,
    kParseCrc1 = 5,
    kParseCrc2 = 6,
    kParseComplete = 7
  };
  enum BlockNumberCheck_t { kBlockNumberGood = 0, kBlockNumberWrong = 1, kBlockNumberRepeat = 2 };

  // The largest message the client protocol can carry: its frames hold
  // 409600 bytes, each data byte travels as a two-byte field, and an input
  // event's other fields take well under 1 KB. No received message and no
  // write grows beyond it.
  static const uint32_t kMaxMessageBytes = (409600 - 1024) / 2;

  // Throws when the device has no serial protocol. A null environment means
  // the real connection points and poller.
  DeviceDriver(const Device* device, DeviceListenerInterface* listener,
               SerialLinkEnvironment* environment = nullptr);

  // ---- the core's side (any core thread) --------------------------------
  bool open() override TVK_EXCLUDES(_mutex);
  void close() override TVK_EXCLUDES(_mutex);
  DeviceListenerInterface::PhysicalStatus_t getDeviceStatus() override TVK_EXCLUDES(_mutex);
  bool write(const SmartBuffer& data, uint32_t timeout, const toolbox::OString& jobId,
             const toolbox::OString& jobName, Properties& properties) override TVK_EXCLUDES(_mutex);
  bool getWriteStatus() override TVK_EXCLUDES(_mutex);
  void getCounters(DriverCounters& counters) override;
  bool isLastWriteCutByPowerOff() override TVK_EXCLUDES(_mutex);
  SmartBuffer read() override TVK_EXCLUDES(_mutex);
  bool acquireWriteMutex() override { return true; }
  void releaseWriteMutex() override {}
  bool isSharingSerialPort() const override TVK_EXCLUDES(_mutex);
  bool sharing_isOnGoingWrite() const override TVK_EXCLUDES(_mutex);
  void sharing_setIsOnGoingWrite(bool onGoing) override TVK_EXCLUDES(_mutex);
  bool sharing_isWaitingForReply() const override TVK_EXCLUDES(_mutex);

  static void Init();
  static void Cleanup();

  // ---- the connection point's side (poller thread) -----------------------
  // Bytes to write next: queued control bytes, or the next data block. The
  // pointer is set to the driver's block, valid until the next call.
  uint32_t ctrlToSend(unsigned char** bytes) override TVK_EXCLUDES(_mutex);
  uint32_t dataToSend(unsigned char** bytes) override TVK_EXCLUDES(_mutex);
  uint32_t getAckWaitBeforeNextSend() override { return _ackWaitBeforeNextSend; }
  // What ctrlToSend or dataToSend handed out has been written.
  void writeComplete() override TVK_EXCLUDES(_mutex);
  // The port's modem lines were evaluated.
  void statusUpdate(bool power, bool online) override TVK_EXCLUDES(_mutex);
  // One received byte; true when it belongs to this driver.
  bool parseReceived(char byte, bool shared) override TVK_EXCLUDES(_mutex);
  // The block being received has ended by silence.
  void handleCompleteBlock() override TVK_EXCLUDES(_mutex);
  bool isBlockReceivedTimeoutActivated() override { return _rcvTimeoutActive; }
  uint64_t getBlockReceivedTimeoutValue() const { return _rcvTimeout; }
  // The silence time-out has ended the block being received.
  bool isCurrentBlockReceived() override TVK_EXCLUDES(_mutex);
  // Timers: acknowledgement time-out, status debounce, write deadline.
  bool scheduledWork() override TVK_EXCLUDES(_mutex);
  // The earliest time scheduledWork (or the silence check) needs to run.
  bool isPollRequired(SmartTimestamp& when) override TVK_EXCLUDES(_mutex);
  void deregister() override TVK_EXCLUDES(_mutex);
  bool isOpened() override TVK_EXCLUDES(_mutex);
  bool isClosed() override TVK_EXCLUDES(_mutex);
  std::string getName() const override { return _name; }

  uint32_t getDataStabilityCounter() const TVK_EXCLUDES(_mutex);
  void setDataStabilityCounter(uint32_t value) TVK_EXCLUDES(_mutex);

  // ---- introspection for tests and tools ---------------------------------
  // The "BAUD=... idsr=..." string given to the port.
  const char* getPortSettings() const { return _portSettings; }
  int getState() TVK_EXCLUDES(_mutex);
  int getSendState() TVK_EXCLUDES(_mutex);

 protected:
  ~DeviceDriver() override;

 private:
  void copyProtocol(const SerialProtocol& protocol);
  void buildPortSettings();
  void buildEscapeList(const std::vector<uint8_t>& configured);
  bool escapable(uint8_t b) const;
  bool signalPoller(bool asWarning);

  void postACK() TVK_REQUIRES(_mutex);
  void postNAK() TVK_REQUIRES(_mutex);
  void postResetProtocol() TVK_REQUIRES(_mutex);
  void enqReceived() TVK_REQUIRES(_mutex);
  void queueControl(uint8_t b) TVK_REQUIRES(_mutex);
  void ackReceived() TVK_REQUIRES(_mutex);
  void nakReceived() TVK_REQUIRES(_mutex);
  void notifyWriteComplete(bool ok) TVK_REQUIRES(_mutex);
  void abortWrite() TVK_REQUIRES(_mutex);
  // The block handed out is done with (written, or acknowledged).
  void blockDone() TVK_REQUIRES(_mutex);
  // The write ends unsent (power-off): failure, and the port is released.
  void cancelWrite() TVK_REQUIRES(_mutex);
  void restartBlockAfterRetries() TVK_REQUIRES(_mutex);
  void resetSequenceNumbers() TVK_REQUIRES(_mutex);

  void appendChecksums() TVK_REQUIRES(_mutex);
  // The checksums of a block whose start sequence may be left out.
  ChecksumResult checksumsOf(const uint8_t* data, size_t n, const ControlByteList_t& start) const;
  SmartTimestamp ackReference() const TVK_REQUIRES(_mutex);
  void resetMatchers() TVK_REQUIRES(_mutex);
  int nextChecksumState() const;
  uint32_t checksumBytes() const;
  uint32_t blockEndBytesIn() const TVK_REQUIRES(_mutex);
  // A whole block: checked, answered, assembled.
  void completeBlock() TVK_REQUIRES(_mutex);
  bool checkHeaderTrailer() TVK_REQUIRES(_mutex);
  bool checkChecksums() TVK_REQUIRES(_mutex);
  BlockNumberCheck_t isBlockNumberOK() TVK_REQUIRES(_mutex);
  int checkEMBH() TVK_REQUIRES(_mutex);
  size_t minimumBlockLength() const TVK_REQUIRES(_mutex);
  void addBlkToLogLinkRcvBuf() TVK_REQUIRES(_mutex);
  bool applyDigitalFilter(const std::vector<uint8_t>& message) TVK_REQUIRES(_mutex);
  void storeInBlock(uint8_t b) TVK_REQUIRES(_mutex);
  std::string dump(const uint8_t* data, size_t n) const;
  // A checksum value for a log line (masked for a device with sensitive data).
  std::string checksumText(unsigned value, int digits) const;
  bool isSharedPort() const TVK_REQUIRES(_mutex);

  SerialLinkEnvironment* _environment;
  const SerialProtocol* _protocol;

  // Protocol settings, copied at construction.
  char _name[32];
  ControlByteList_t _msgPrefixOut, _msgSuffixOut, _msgPrefixIn, _msgSuffixIn;
  ControlByteList_t _stxOut, _stxIn;
  uint8_t _etbValue;
  bool _etbEnabled;
  ControlByteList_t _etxOut, _etxIn;
  uint8_t _enq, _can, _ack, _nak;
  bool _enqEnabled, _canEnabled, _ackEnabled, _nakEnabled;
  uint32_t _ackTimeout;
  uint32_t _maxRetries;
  uint32_t _ackWaitBeforeNextSend;
  uint8_t _dle;
  bool _dleEnabled;
  std::vector<uint8_t> _escapeList;
  bool _seqEnabled;
  uint8_t _seqFirst, _seqLast;
  bool _seqSynchReceive;
  bool _lrcActive, _drcActive, _crc16Active, _xmodemActive;
  bool _lrcSkipStx, _lrcSkipDle, _drcSkipStx, _drcSkipDle, _crc16SkipDle;
  uint32_t _maxBlockSize;
  int64_t _dataRoom;
  ControlByteList_t _outBlockHeader, _outEndTrailer, _outMiddleTrailer;
  ControlByteList_t _inBlockHeader, _inBlockTrailer;
  bool _middleFlagEnabled;
  uint8_t _middleFlag;
  bool _embhEnabled;
  // Made at construction; what it holds changes with the traffic.
  std::unique_ptr<EmbhEngine> _embhEngine TVK_PT_GUARDED_BY(_mutex);
  EmbhEngine::Outgoing _embhAtBlockStart TVK_GUARDED_BY(_mutex);
  ControlByteList_t _addedPrefixIn, _addedSuffixIn;
  uint32_t _statusChangeThreshold;
  bool _rcvTimeoutActive;
  uint64_t _rcvTimeout;
  bool _delayCancelOnPowerOff;
  bool _purgeOnPowerOff;
  std::string _portName;
  char _portSettings[128];

  // Counters for the status endpoint, which reads them without _mutex. The
  // port's count of reopenings is its own; ports outlive every driver.
  std::atomic<int64_t> _naksReceived{0};
  std::atomic<int64_t> _retransmissions{0};
  std::atomic<const std::atomic<int64_t>*> _portReconnects{nullptr};

  // Run-time state.
  bool _writeCutByPowerOff TVK_GUARDED_BY(_mutex) = false;
  int _state TVK_GUARDED_BY(_mutex);
  std::unique_ptr<SerialLinkPort> _connectionPoint TVK_GUARDED_BY(_mutex);
  std::vector<uint8_t> _txBuffer TVK_GUARDED_BY(_mutex);
  uint32_t _txLength TVK_GUARDED_BY(_mutex);
  uint32_t _txSent TVK_GUARDED_BY(_mutex);
  uint32_t _blockStart TVK_GUARDED_BY(_mutex);
  // A block of the current write has been framed: its deadline no longer
  // applies (a write that has started never fails by itself).
  bool _writeStarted TVK_GUARDED_BY(_mutex) = false;
  SmartTimestamp _writeDeadline TVK_GUARDED_BY(_mutex);
  std::vector<uint8_t> _outBlock TVK_GUARDED_BY(_mutex);
  uint8_t _outSeq TVK_GUARDED_BY(_mutex);
  uint8_t _inSeq TVK_GUARDED_BY(_mutex);
  uint32_t _transmissions TVK_GUARDED_BY(_mutex);
  int _sendState TVK_GUARDED_BY(_mutex);
  bool _ctrlInBlock TVK_GUARDED_BY(_mutex);
  std::vector<uint8_t> _ctrlQueue TVK_GUARDED_BY(_mutex);
  uint8_t _lastAckNak TVK_GUARDED_BY(_mutex);
  bool _lastAckNakValid TVK_GUARDED_BY(_mutex);
  bool _embhWaitAck TVK_GUARDED_BY(_mutex);
  bool _writeNotified TVK_GUARDED_BY(_mutex);
  bool _writeResult TVK_GUARDED_BY(_mutex);
  bool _writeResultUnread TVK_GUARDED_BY(_mutex);
  DeviceListenerInterface::PhysicalStatus_t _newStatus TVK_GUARDED_BY(_mutex);
  DeviceListenerInterface::PhysicalStatus_t _reportedStatus TVK_GUARDED_BY(_mutex);
  SmartTimestamp _statusDeadline TVK_GUARDED_BY(_mutex);
  SmartTimestamp _ackWaitStart TVK_GUARDED_BY(_mutex);
  bool _statusUnread TVK_GUARDED_BY(_mutex);

  // Receive side.
  int _parseState TVK_GUARDED_BY(_mutex);
  bool _escapePending TVK_GUARDED_BY(_mutex);
  uint32_t _stxInPos TVK_GUARDED_BY(_mutex);
  uint8_t _stxInNext TVK_GUARDED_BY(_mutex);
  uint32_t _etxInPos TVK_GUARDED_BY(_mutex);
  uint8_t _etxInNext TVK_GUARDED_BY(_mutex);
  std::vector<uint8_t> _lastTerminator TVK_GUARDED_BY(_mutex);
  std::vector<uint8_t> _inBlock TVK_GUARDED_BY(_mutex);
  std::vector<uint8_t> _lastInBlock TVK_GUARDED_BY(_mutex);
  bool _haveLastInBlock TVK_GUARDED_BY(_mutex);
  uint32_t _nakCount TVK_GUARDED_BY(_mutex);
  std::vector<uint8_t> _logicalLinkBuffer TVK_GUARDED_BY(_mutex);
  std::vector<uint8_t> _inputBuffer TVK_GUARDED_BY(_mutex);
  std::map<std::string, std::vector<uint8_t>> _lastReading TVK_GUARDED_BY(_mutex);
  uint32_t _stabilityCounter TVK_GUARDED_BY(_mutex);

  // The toolkit's re-entrant mutex; the driver's own paths take it once
  // all the same, so that the analysis can follow them.
  mutable toolbox::ThreadMutex _mutex;
};

}  // namespace TVK

#endif
