// The link protocol description of a device: which control bytes frame a
// message or a block, which bytes are escaped, which checksum protects a frame,
// how acknowledgements, retries and sequence numbers work, how long messages
// are split into blocks and how noisy input is filtered. The configuration
// parser fills it; the serial link engine interprets it on the wire.
#ifndef TVK_DEVICEPROTOCOL_H
#define TVK_DEVICEPROTOCOL_H

#include <cstdint>
#include <ostream>
#include <vector>

#include "TVK/Export.h"
#include "toolbox/OString.h"

namespace TVK {

// Describes a link protocol as data, behind a base class that can only be logged and destroyed.
// SerialProtocol is built from small value objects, most of which pair a setting with its own
// enabled state. Writers reach them through the non-const getters and change them in place;
// readers use the const ones and should test the enabled state before the value. A Device owns its
// protocol through the base pointer and gets a fresh one when a serial port is set, so set the
// port first and fill the protocol afterwards. No access is locked.
class TVK_CONF_API DeviceProtocol {
 public:
  // Virtual because owners hold a DeviceProtocol pointer: deleting a SerialProtocol through it
  // would otherwise be undefined behaviour.
  virtual ~DeviceProtocol();
  // Logs the description at info level, one message per line.
  virtual void printSettings() const = 0;
};

class TVK_CONF_API SerialProtocol : public DeviceProtocol {
 public:
  // The length belongs to the list, so 0x00 is an ordinary byte in a sequence and not a
  // terminator.
  typedef std::vector<unsigned char> ByteList;

  // One control byte; setting a value enables it.
  class TVK_CONF_API ControlByte {
   public:
    // There is no default constructor, so each ControlByte member must be given its name by the
    // class that contains it. The name has no setter.
    explicit ControlByte(const toolbox::OString& name);
    // Test this before getValue. 0x00 is a legal control byte, so a value of zero cannot tell "not
    // configured" from "configured as zero".
    bool isEnabled() const { return _enabled; }
    unsigned char getValue() const { return _value; }
    // There is no matching call to switch the byte off again; setValue(0) enables it with the
    // value 0x00. Assigning a fresh ControlByte resets it, but replaces the name as well.
    void setValue(unsigned char value);
    const toolbox::OString& getName() const { return _name; }

   private:
    bool _enabled;
    unsigned char _value;
    toolbox::OString _name;
  };

  // A sequence of control bytes; a non-empty value enables it.
  class TVK_CONF_API ControlByteList {
   public:
    explicit ControlByteList(const toolbox::OString& name);
    // Because an empty list does not disable the sequence, setValue cannot be used to clear one
    // that is already enabled.
    bool isEnabled() const { return _enabled; }
    const ByteList& getValue() const { return _value; }
    // An empty list leaves the enabled state as it was and logs a warning.
    void setValue(const ByteList& value);
    const toolbox::OString& getName() const { return _name; }

   private:
    bool _enabled;
    ByteList _value;
    toolbox::OString _name;
  };

  // The data link escape byte and the bytes it escapes.
  class TVK_CONF_API DleControlByte : public ControlByte {
   public:
    // Takes no name because there is one such byte per protocol. ControlByte has no virtual
    // functions, so keep this object under its own type: a ControlByte copy of it loses the escape
    // list.
    DleControlByte();
    const ByteList& getEscapeList() const { return _escapeList; }
    // Replaces the list; the enabled state does not change.
    void setEscapeList(const ByteList& escapeList) { _escapeList = escapeList; }

   private:
    // Filled separately from the escape byte: setting the list to 0x02 and 0x03 without calling
    // setValue leaves isEnabled false, so both calls are needed for a complete setting.
    ByteList _escapeList;
  };

  // The sequence number byte: its value is the first number, counted modulo.
  class TVK_CONF_API SeqControlByte : public ControlByte {
   public:
    SeqControlByte();
    unsigned char getModulo() const { return _modulo; }
    // The parameter is one byte wide, so the largest modulo is 255; an int of 256 would be
    // narrowed to 0. Check the range before converting a configured number, and keep zero out of
    // any remainder calculation.
    void setModulo(unsigned char modulo) { _modulo = modulo; }
    bool getSynchReceive() const { return _synchReceive; }
    void setSynchReceive(bool synchReceive) { _synchReceive = synchReceive; }

   private:
    unsigned char _modulo;
    bool _synchReceive;
  };

  // Groups the two acknowledgement bytes with their timing and retry limits. ACK and NAK each have
  // their own enabled state, so a link can use one without the other, and the group as a whole has
  // no switch.
  class TVK_CONF_API AckNakControlBytes {
   public:
    AckNakControlBytes();
    uint32_t getTimeout() const { return _timeout; }
    void setTimeout(uint32_t timeout) { _timeout = timeout; }
    uint32_t getMaxRetries() const { return _maxRetries; }
    void setMaxRetries(uint32_t maxRetries) { _maxRetries = maxRetries; }
    // Returns the stored byte, so getACK().setValue(0x06) both sets and enables it in the
    // protocol. There is no separate setter.
    ControlByte& getACK() { return _ack; }
    const ControlByte& getACK() const { return _ack; }
    ControlByte& getNAK() { return _nak; }
    const ControlByte& getNAK() const { return _nak; }
    uint32_t getAckWaitBeforeNextSend() const { return _ackWaitBeforeNextSend; }
    void setAckWaitBeforeNextSend(uint32_t wait) { _ackWaitBeforeNextSend = wait; }

   private:
    // The three numbers are stored whether or not ACK or NAK is enabled, so a value here does not
    // show that acknowledgements are in use.
    uint32_t _timeout;
    uint32_t _maxRetries;
    ControlByte _ack;
    ControlByte _nak;
    uint32_t _ackWaitBeforeNextSend;
  };

  // The input filter. The filter is switched on by its activation, not by
  // the enabled state it inherits, which stays off.
  class TVK_CONF_API DigitalFilterByte : public ControlByte {
   public:
    DigitalFilterByte();
    // The scalar getters of this class return references to the members, not copies. Bind the
    // result to a plain bool or uint32_t if it must survive a later setter call.
    const bool& getActivation() const { return _activation; }
    void setActivation(const bool& activation) { _activation = activation; }
    const bool& getDetectChange() const { return _detectChange; }
    void setDetectChange(const bool& detectChange) { _detectChange = detectChange; }
    const uint32_t& getDataLength() const { return _dataLength; }
    void setDataLength(const uint32_t& dataLength) { _dataLength = dataLength; }
    const uint32_t& getStability() const { return _stability; }
    void setStability(const uint32_t& stability) { _stability = stability; }
    const ByteList& getPrefix() const { return _prefix; }
    void setPrefix(const ByteList& prefix) { _prefix = prefix; }
    const ByteList& getSuffix() const { return _suffix; }
    void setSuffix(const ByteList& suffix) { _suffix = suffix; }

   private:
    // Separate from the flag in ControlByte: setActivation(true) leaves isEnabled false, so code
    // that handles this object as a ControlByte sees it as off even while the filter is active.
    bool _activation;
    bool _detectChange;
    uint32_t _dataLength;
    uint32_t _stability;
    ByteList _prefix;
    ByteList _suffix;
  };

  // A named switch without a byte. Unlike ControlByte, it is set directly and can be turned off
  // again with setEnabled(false). Its functions are virtual so that a derived flag can react to
  // the change.
  class TVK_CONF_API ControlFlag {
   public:
    explicit ControlFlag(const toolbox::OString& name);
    virtual void setEnabled(bool enabled) { _enabled = enabled; }
    virtual bool isEnabled() const { return _enabled; }
    virtual ~ControlFlag();
    const toolbox::OString& getName() const { return _name; }

   private:
    bool _enabled;
    toolbox::OString _name;
  };

  // The multi-block header flag with its synchronisation mode.
  class TVK_CONF_API ControlFlagEMBH : public ControlFlag {
   public:
    explicit ControlFlagEMBH(const toolbox::OString& name);
    virtual void setSynchMode(bool synchMode) { _synchMode = synchMode; }
    virtual bool getSynchMode() const { return _synchMode; }

   private:
    // Stored independently of the enabled state: setting the mode does not switch the flag on, and
    // disabling the flag does not reset the mode.
    bool _synchMode;
  };

  // Combines the choice of algorithm with the rules on which framing bytes are left out of the
  // calculation. Everything is set in one init call, so type and skip rules cannot be changed one
  // at a time.
  class TVK_CONF_API Checksum {
   public:
    // The numbers are a plain list, not bit flags. kChecksumLRC | kChecksumCRC16 gives 0 | 2 = 2,
    // which is kChecksumCRC16 alone; the combination has its own value, 4. Compare with the
    // enumerators, and do not test a type for truth, because kChecksumLRC is 0.
    enum ChecksumType_t {
      // Lies outside the valid range so that a failed text lookup cannot be mistaken for a type.
      // Check for it before calling init, which enables the checksum.
      kChecksumInvalid = -1,
      kChecksumLRC = 0,
      kChecksumDRC = 1,
      kChecksumCRC16 = 2,
      kChecksumLRC_DRC = 3,
      kChecksumLRC_CRC16 = 4,
      kChecksumDRC_CRC16 = 5,
      kChecksumXMODEM_CRC16 = 6
    };

    // The type named by text, kChecksumInvalid for any other text.
    static ChecksumType_t StringToChecksumType(const toolbox::OString& text);
    // The type's text, or "BAD VALUE " followed by the number.
    static toolbox::OString ChecksumTypeToString(ChecksumType_t type);

    Checksum();
    // Stores the settings and enables the checksum.
    void init(ChecksumType_t type, bool lrcSkipStx, bool lrcSkipDle, bool drcSkipStx,
              bool drcSkipDle, bool crc16SkipDle);
    // The only reliable sign that a checksum is configured, since no enumerator of the type stands
    // for "none".
    bool isEnabled() const { return _enabled; }
    ChecksumType_t getType() const { return _type; }
    bool doesLrcSkipStx() const { return _lrcSkipStx; }
    bool doesLrcSkipDle() const { return _lrcSkipDle; }
    bool doesDrcSkipStx() const { return _drcSkipStx; }
    bool doesDrcSkipDle() const { return _drcSkipDle; }
    bool doesCrc16SkipDle() const { return _crc16SkipDle; }

   private:
    // The skip rules are kept per algorithm because a combined type such as kChecksumLRC_DRC runs
    // two of them, and each may treat the same frame differently. CRC16 has a DLE rule but no STX
    // rule.
    bool _enabled;
    bool _lrcSkipStx;
    bool _lrcSkipDle;
    bool _drcSkipStx;
    bool _drcSkipDle;
    bool _crc16SkipDle;
    ChecksumType_t _type;
  };

  // Brings the type name into SerialProtocol, but not the enumerators: they are still written
  // SerialProtocol::Checksum::kChecksumLRC.
  typedef Checksum::ChecksumType_t ChecksumType_t;

  SerialProtocol();
  ~SerialProtocol() override;
  void printSettings() const override;

  uint32_t getStatusChangeThreshold() const { return _statusChangeThreshold; }
  void setStatusChangeThreshold(uint32_t value) { _statusChangeThreshold = value; }
  const toolbox::OString& getObjectIDOrientedWriteHeader() const { return _objectIDOrientedWriteHeader; }
  void setObjectIDOrientedWriteHeader(const toolbox::OString& text) { _objectIDOrientedWriteHeader = text; }
  const toolbox::OString& getObjectIDOrientedWriteSuffix() const { return _objectIDOrientedWriteSuffix; }
  void setObjectIDOrientedWriteSuffix(const toolbox::OString& text) { _objectIDOrientedWriteSuffix = text; }
  const toolbox::OString& getObjectIDOrientedWriteSeparator() const {
    return _objectIDOrientedWriteSeparator;
  }
  void setObjectIDOrientedWriteSeparator(const toolbox::OString& text) {
    _objectIDOrientedWriteSeparator = text;
  }
  bool isMemoryZoneOriented() const { return _memoryZoneOriented; }
  void setIsMemoryZoneOriented(bool value) { _memoryZoneOriented = value; }
  bool isObjectIDOriented() const { return _objectIDOriented; }
  void setIsObjectIDOriented(bool value) { _objectIDOriented = value; }
  bool isSingleGenericWriteSupported() const { return _singleGenericWriteSupported; }
  void setIsSingleGenericWriteSupported(bool value) { _singleGenericWriteSupported = value; }
  uint32_t getMaxBlockSize() const { return _maxBlockSize; }
  // Bytes of data one outgoing block can carry once its framing, trailers,
  // checksums and one escape byte are counted; below 1 when the block size
  // leaves no room (every write is then refused). A block size of 0 is
  // unlimited: INT64_MAX.
  int64_t dataRoomPerBlock() const;
  void setMaxBlockSize(uint32_t value) { _maxBlockSize = value; }

  // The framing elements have getters only. The non-const one is the way to configure them, as in
  // getSTX().setValue(bytes), which also enables the element if the bytes are not empty.
  ControlByteList& getSTX() { return _stx; }
  const ControlByteList& getSTX() const { return _stx; }
  ControlByteList& getETX() { return _etx; }
  const ControlByteList& getETX() const { return _etx; }
  // A list of its own with its own enabled state: configuring getSTX does not fill this one, so a
  // reader has to test each separately.
  ControlByteList& getInSTX() { return _inStx; }
  const ControlByteList& getInSTX() const { return _inStx; }
  ControlByteList& getInETX() { return _inEtx; }
  const ControlByteList& getInETX() const { return _inEtx; }
  ControlByte& getETB() { return _etb; }
  const ControlByte& getETB() const { return _etb; }
  ControlByteList& getSOM() { return _som; }
  const ControlByteList& getSOM() const { return _som; }
  ControlByteList& getEOM() { return _eom; }
  const ControlByteList& getEOM() const { return _eom; }
  ControlByte& getCAN() { return _can; }
  const ControlByte& getCAN() const { return _can; }
  ControlByte& getENQ() { return _enq; }
  const ControlByte& getENQ() const { return _enq; }
  ControlByteList& getSOD() { return _sod; }
  const ControlByteList& getSOD() const { return _sod; }
  ControlByteList& getEOD() { return _eod; }
  const ControlByteList& getEOD() const { return _eod; }
  DleControlByte& getDLE() { return _dle; }
  const DleControlByte& getDLE() const { return _dle; }
  SeqControlByte& getSeqNumber() { return _seqNumber; }
  const SeqControlByte& getSeqNumber() const { return _seqNumber; }
  AckNakControlBytes& getAckNak() { return _ackNak; }
  const AckNakControlBytes& getAckNak() const { return _ackNak; }
  Checksum& getChecksum() { return _checksum; }
  const Checksum& getChecksum() const { return _checksum; }

  // Milliseconds.
  uint64_t getReceivedTimeout() const { return static_cast<uint64_t>(_receivedTimeout); }
  // The value is stored signed but read back unsigned. Pass zero or more: -1 would come back as
  // 18446744073709551615, in effect a wait without end.
  void setReceivedTimeout(int64_t value) { _receivedTimeout = value; }

  ControlByteList& getAddedDataPrefix() { return _addedDataPrefix; }
  const ControlByteList& getAddedDataPrefix() const { return _addedDataPrefix; }
  ControlByteList& getAddedDataSuffix() { return _addedDataSuffix; }
  const ControlByteList& getAddedDataSuffix() const { return _addedDataSuffix; }
  DigitalFilterByte& getDigitalFilter() { return _digitalFilter; }
  const DigitalFilterByte& getDigitalFilter() const { return _digitalFilter; }

  bool isSharingSerialPort() const { return _sharingSerialPort; }
  void setIsSharingSerialPort(bool value) { _sharingSerialPort = value; }
  // Stored independently of isSharingSerialPort, so it can be true on a port that is not shared;
  // read the two together.
  bool getSharingWaitForReply() const { return _sharingWaitForReply; }
  void setSharingWaitForReply(bool value) { _sharingWaitForReply = value; }

  ControlFlagEMBH& getEMBH() { return _embh; }
  const ControlFlagEMBH& getEMBH() const { return _embh; }
  ControlByte& getMiddleFlag() { return _middleFlag; }
  const ControlByte& getMiddleFlag() const { return _middleFlag; }
  ControlByteList& getOutgoingBlockHeader() { return _outgoingBlockHeader; }
  const ControlByteList& getOutgoingBlockHeader() const { return _outgoingBlockHeader; }
  ControlByteList& getIncomingBlockHeader() { return _incomingBlockHeader; }
  const ControlByteList& getIncomingBlockHeader() const { return _incomingBlockHeader; }
  // Outgoing blocks have two trailers, one for the end block and one for middle blocks, while
  // incoming blocks have a single one. Each is enabled on its own, so setting one does not supply
  // the other.
  ControlByteList& getOutgoingEndBlockTrailer() { return _outgoingEndBlockTrailer; }
  const ControlByteList& getOutgoingEndBlockTrailer() const { return _outgoingEndBlockTrailer; }
  ControlByteList& getOutgoingMiddleBlockTrailer() { return _outgoingMiddleBlockTrailer; }
  const ControlByteList& getOutgoingMiddleBlockTrailer() const { return _outgoingMiddleBlockTrailer; }
  ControlByteList& getIncomingBlockTrailer() { return _incomingBlockTrailer; }
  const ControlByteList& getIncomingBlockTrailer() const { return _incomingBlockTrailer; }

  bool isDelayCancelPrintOnPowerOff() const { return _delayCancelPrintOnPowerOff; }
  void setDelayCancelPrintOnPowerOff(bool value) { _delayCancelPrintOnPowerOff = value; }

 private:
  uint32_t _statusChangeThreshold;
  toolbox::OString _objectIDOrientedWriteHeader;
  toolbox::OString _objectIDOrientedWriteSuffix;
  toolbox::OString _objectIDOrientedWriteSeparator;
  bool _memoryZoneOriented;
  bool _objectIDOriented;
  bool _singleGenericWriteSupported;
  uint32_t _maxBlockSize;
  // These members are constructed in declaration order, each with the name that appears in the
  // log. Keep the constructor's initialiser list in the same order when adding one.
  ControlByteList _stx;
  ControlByteList _etx;
  ControlByteList _inStx;
  ControlByteList _inEtx;
  ControlByte _etb;
  ControlByteList _som;
  ControlByteList _eom;
  ControlByte _can;
  ControlByte _enq;
  ControlByteList _sod;
  ControlByteList _eod;
  DleControlByte _dle;
  SeqControlByte _seqNumber;
  AckNakControlBytes _ackNak;
  Checksum _checksum;
  int64_t _receivedTimeout;
  ControlByteList _addedDataPrefix;
  ControlByteList _addedDataSuffix;
  DigitalFilterByte _digitalFilter;
  bool _sharingSerialPort;
  bool _sharingWaitForReply;
  ControlFlagEMBH _embh;
  ControlByte _middleFlag;
  ControlByteList _outgoingBlockHeader;
  ControlByteList _incomingBlockHeader;
  ControlByteList _outgoingEndBlockTrailer;
  ControlByteList _outgoingMiddleBlockTrailer;
  ControlByteList _incomingBlockTrailer;
  bool _delayCancelPrintOnPowerOff;
};

// The printed forms used by printSettings and by the link engine's log lines.
TVK_CONF_API std::ostream& operator<<(std::ostream& os, const SerialProtocol::ControlByte& b);
TVK_CONF_API std::ostream& operator<<(std::ostream& os, const SerialProtocol::ControlByteList& b);
// The overload is chosen by the static type. A SeqControlByte passed as a ControlByte reference
// prints in the plain ControlByte form, without its modulo, so print derived objects through their
// own type.
TVK_CONF_API std::ostream& operator<<(std::ostream& os, const SerialProtocol::SeqControlByte& b);
TVK_CONF_API std::ostream& operator<<(std::ostream& os, const SerialProtocol::AckNakControlBytes& b);
TVK_CONF_API std::ostream& operator<<(std::ostream& os, const SerialProtocol::DleControlByte& b);
TVK_CONF_API std::ostream& operator<<(std::ostream& os, const SerialProtocol::DigitalFilterByte& b);
TVK_CONF_API std::ostream& operator<<(std::ostream& os, const SerialProtocol::Checksum& c);
TVK_CONF_API std::ostream& operator<<(std::ostream& os, const SerialProtocol::ControlFlag& f);
// Needed beside the ControlFlag form for the same reason: virtual functions do not influence which
// operator is picked.
TVK_CONF_API std::ostream& operator<<(std::ostream& os, const SerialProtocol::ControlFlagEMBH& f);

// Bytes as two upper-case hexadecimal digits each, joined by ",".
TVK_CONF_API std::ostream& PrintHexBytes(std::ostream& os, const std::vector<unsigned char>& bytes);

}  // namespace TVK

#endif
