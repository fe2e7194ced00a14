// The driver of every device on a serial port: a configurable framed link
// protocol (start and end sequences, sequence numbers, DLE stuffing, LRC/DRC/
// CRC16/XMODEM checksums, ACK/NAK with retries and time-outs, ENQ, CAN,
// multi-block messages with EMBH, wedge framing, a digital input filter, a
// debounced physical status). Its behaviour is entirely that of the device's
// SerialProtocol, copied at construction.
//
// Threads: the core calls open, close, write, read and the getters; the
// poller thread calls everything else, through the port's connection point.
// Every operation takes _mutex (re-entrant); listener callbacks are made with
// it held, so a listener only records the event. close() waits without it.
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
  bool open() override;
  void close() override;
  DeviceListenerInterface::PhysicalStatus_t getDeviceStatus() override;
  bool write(const SmartBuffer& data, uint32_t timeout, const toolbox::OString& jobId,
             const toolbox::OString& jobName, Properties& properties) override;
  bool getWriteStatus() override;
  void getCounters(DriverCounters& counters) override;
  bool isLastWriteCutByPowerOff() override;
  SmartBuffer read() override;
  bool acquireWriteMutex() override { return true; }
  void releaseWriteMutex() override {}
  bool isSharingSerialPort() const override;
  bool sharing_isOnGoingWrite() const override;
  void sharing_setIsOnGoingWrite(bool onGoing) override;
  bool sharing_isWaitingForReply() const override;

  static void Init();
  static void Cleanup();

  // ---- the connection point's side (poller thread) -----------------------
  // Bytes to write next: queued control bytes, or the next data block. The
  // pointer is set to the driver's block, valid until the next call.
  uint32_t ctrlToSend(unsigned char** bytes) override;
  uint32_t dataToSend(unsigned char** bytes) override;
  uint32_t getAckWaitBeforeNextSend() override { return _ackWaitBeforeNextSend; }
  // What ctrlToSend or dataToSend handed out has been written.
  void writeComplete() override;
  // The port's modem lines were evaluated.
  void statusUpdate(bool power, bool online) override;
  // One received byte; true when it belongs to this driver.
  bool parseReceived(char byte, bool shared) override;
  void handleCompleteBlock() override;
  bool isBlockReceivedTimeoutActivated() override { return _rcvTimeoutActive; }
  uint64_t getBlockReceivedTimeoutValue() const { return _rcvTimeout; }
  // The silence time-out has ended the block being received.
  bool isCurrentBlockReceived() override;
  // Timers: acknowledgement time-out, status debounce, write deadline.
  bool scheduledWork() override;
  // The earliest time scheduledWork (or the silence check) needs to run.
  bool isPollRequired(SmartTimestamp& when) override;
  void deregister() override;
  bool isOpened() override;
  bool isClosed() override;
  std::string getName() const override { return _name; }

  uint32_t getDataStabilityCounter() const { return _stabilityCounter; }
  void setDataStabilityCounter(uint32_t value) { _stabilityCounter = value; }

  // ---- introspection for tests and tools ---------------------------------
  // The "BAUD=... idsr=..." string given to the port.
  const char* getPortSettings() const { return _portSettings; }
  int getState();
  int getSendState();

 protected:
  ~DeviceDriver() override;

 private:
  void copyProtocol(const SerialProtocol& protocol);
  void buildPortSettings();
  void buildEscapeList(const std::vector<uint8_t>& configured);
  bool escapable(uint8_t b) const;
  bool signalPoller(bool asWarning);

  void postACK();
  void postNAK();
  void postResetProtocol();
  void enqReceived();
  void queueControl(uint8_t b);
  void ackReceived();
  void nakReceived();
  void notifyWriteComplete(bool ok);
  void abortWrite();
  // The block handed out is done with (written, or acknowledged).
  void blockDone();
  // The write ends unsent (power-off): failure, and the port is released.
  void cancelWrite();
  void restartBlockAfterRetries();
  void resetSequenceNumbers();

  void appendChecksums();
  // The checksums of a block whose start sequence may be left out.
  ChecksumResult checksumsOf(const uint8_t* data, size_t n, const ControlByteList_t& start) const;
  SmartTimestamp ackReference() const;
  void resetMatchers();
  int nextChecksumState() const;
  uint32_t checksumBytes() const;
  uint32_t blockEndBytesIn() const;
  bool checkHeaderTrailer();
  bool checkChecksums();
  BlockNumberCheck_t isBlockNumberOK();
  int checkEMBH();
  size_t minimumBlockLength() const;
  void addBlkToLogLinkRcvBuf();
  bool applyDigitalFilter(const std::vector<uint8_t>& message);
  void storeInBlock(uint8_t b);
  std::string dump(const uint8_t* data, size_t n) const;
  // A checksum value for a log line (masked for a device with sensitive data).
  std::string checksumText(unsigned value, int digits) const;
  bool isSharedPort() const;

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
  std::unique_ptr<EmbhEngine> _embhEngine;
  EmbhEngine::Outgoing _embhAtBlockStart;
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

  // Run-time state, guarded by _mutex.
  bool _writeCutByPowerOff = false;
  int _state;
  std::unique_ptr<SerialLinkPort> _connectionPoint;
  std::vector<uint8_t> _txBuffer;
  uint32_t _txLength;
  uint32_t _txSent;
  uint32_t _blockStart;
  // A block of the current write has been framed: its deadline no longer
  // applies (a write that has started never fails by itself).
  bool _writeStarted = false;
  SmartTimestamp _writeDeadline;
  std::vector<uint8_t> _outBlock;
  uint8_t _outSeq, _inSeq;
  uint32_t _transmissions;
  int _sendState;
  bool _ctrlInBlock;
  std::vector<uint8_t> _ctrlQueue;
  uint8_t _lastAckNak;
  bool _lastAckNakValid;
  bool _embhWaitAck;
  bool _writeNotified, _writeResult, _writeResultUnread;
  DeviceListenerInterface::PhysicalStatus_t _newStatus, _reportedStatus;
  SmartTimestamp _statusDeadline, _ackWaitStart;
  bool _statusUnread;

  // Receive side.
  int _parseState;
  bool _escapePending;
  uint32_t _stxInPos;
  uint8_t _stxInNext;
  uint32_t _etxInPos;
  uint8_t _etxInNext;
  std::vector<uint8_t> _lastTerminator;
  std::vector<uint8_t> _inBlock;
  bool _inBlockOverflow;
  std::vector<uint8_t> _lastInBlock;
  bool _haveLastInBlock;
  uint32_t _nakCount;
  std::vector<uint8_t> _logicalLinkBuffer;
  std::vector<uint8_t> _inputBuffer;
  std::map<std::string, std::vector<uint8_t>> _lastReading;
  uint32_t _stabilityCounter;

  mutable toolbox::ThreadMutex _mutex;
};

}  // namespace TVK

#endif
