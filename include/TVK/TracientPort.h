// The port record of a Tracient RFID reader, reached through the vendor's SDK.
// The parser fills it; the RFID driver only reads it.
#ifndef TVK_TRACIENTPORT_H
#define TVK_TRACIENTPORT_H

#include <cstdint>
#include <vector>

#include "TVK/Export.h"
#include "TVK/PhysicalPort.h"
#include "toolbox/OString.h"

namespace TVK {

// Holds the complete set of reader settings in plain fields and hands them out unchanged. The name
// and the reconnect flag enter through the constructor; the rest arrives one by one through
// setters that store without checking ranges or one setting against another. There is no lock, so
// a record has to be filled before another thread reads it. Air interface names and numbers are
// converted by two static methods that need no record. The transaction key alone gets special
// storage, which keeps the record copyable while old key bytes are overwritten.
class TVK_CONF_API TracientPort : public PhysicalPort {
 public:
  // Air interface values as the SDK numbers them.
  enum AirInterface_t {
    // Also the result of getAirInterfaceType for a name it does not know, so a stored 0 may stem
    // from a misspelt name; only the logged warning shows the difference.
    AIR_INTERFACE_NONE = 0,
    AIR_INTERFACE_ISO14443A = 1,
    AIR_INTERFACE_ISO14443B = 2,
    AIR_INTERFACE_ISO15693 = 3,
    AIR_INTERFACE_ISO18000 = 4,
    AIR_INTERFACE_ISO18092 = 5,
    AIR_INTERFACE_ISO21481 = 6,
    AIR_INTERFACE_EPC = 7,
    AIR_INTERFACE_PROPRIETARY = 8,
    // These numbers belong to the SDK, so a new entry takes the SDK's number and not simply the
    // next free one. It must stay within 255, because the value is stored and passed as an
    // unsigned char.
    AIR_INTERFACE_NFC = 9
  };

  // PhysicalPort has no default constructor, so the name must be given here. Neither argument has
  // a setter: changing the name or the reconnect flag means building a new record.
  TracientPort(const toolbox::OString& name, bool reconnect);
  // Virtual through the base, so deleting the record through a PhysicalPort pointer still destroys
  // the key member. Declaring it also suppresses the implicit move operations: moving a record
  // copies it, and the source keeps its key until it is destroyed.
  ~TracientPort() override;

  // Lets code that holds only a PhysicalPort find out which record it has before casting down to
  // reach the settings below.
  PortType_t getType() const override { return TRACIENT_PORT; }
  // Never prints the transaction key.
  void printSettings() const override;

  // The value of an air interface name (case matters); an unknown name logs
  // a warning and gives NONE.
  static unsigned char getAirInterfaceType(toolbox::OString name);
  // The name of an air interface value; an unknown value logs a warning and
  // gives "Unknown".
  static toolbox::OString getAirInterfaceString(unsigned char value);

  uint32_t getReadBlockAddress() const { return _readBlockAddress; }
  void setReadBlockAddress(uint32_t v) { _readBlockAddress = v; }
  unsigned char getReadDataSize() const { return _readDataSize; }
  // The narrow type limits this to 0..255. A larger integer is reduced modulo 256 on the way in,
  // so 300 would be stored as 44; range checks belong before the call.
  void setReadDataSize(unsigned char v) { _readDataSize = v; }
  toolbox::OString getReadMemoryBank() const { return _readMemoryBank; }
  void setReadMemoryBank(const toolbox::OString& v) { _readMemoryBank = v; }
  uint32_t getLowPowerLevel() const { return _lowPowerLevel; }
  void setLowPowerLevel(uint32_t v) { _lowPowerLevel = v; }
  uint32_t getHighPowerLevel() const { return _highPowerLevel; }
  void setHighPowerLevel(uint32_t v) { _highPowerLevel = v; }
  bool getReconnect() const { return _reconnect; }
  uint32_t getMemoryBlockSize() const { return _memoryBlockSize; }
  void setMemoryBlockSize(uint32_t v) { _memoryBlockSize = v; }

  uint32_t getUserMemoryStartBlock() const { return _userMemoryStartBlock; }
  // Each of the five memory areas is a start block and a size set by separate calls. Nothing here
  // checks that a pair is complete or that areas do not overlap.
  void setUserMemoryStartBlock(uint32_t v) { _userMemoryStartBlock = v; }
  uint32_t getUserMemorySize() const { return _userMemorySize; }
  void setUserMemorySize(uint32_t v) { _userMemorySize = v; }
  uint32_t getManufacturerMemoryStartBlock() const { return _manufacturerMemoryStartBlock; }
  void setManufacturerMemoryStartBlock(uint32_t v) { _manufacturerMemoryStartBlock = v; }
  uint32_t getManufacturerMemorySize() const { return _manufacturerMemorySize; }
  void setManufacturerMemorySize(uint32_t v) { _manufacturerMemorySize = v; }
  uint32_t getProtectionMemoryStartBlock() const { return _protectionMemoryStartBlock; }
  void setProtectionMemoryStartBlock(uint32_t v) { _protectionMemoryStartBlock = v; }
  uint32_t getProtectionMemorySize() const { return _protectionMemorySize; }
  void setProtectionMemorySize(uint32_t v) { _protectionMemorySize = v; }
  uint32_t getOtpMemoryStartBlock() const { return _otpMemoryStartBlock; }
  void setOtpMemoryStartBlock(uint32_t v) { _otpMemoryStartBlock = v; }
  uint32_t getOtpMemorySize() const { return _otpMemorySize; }
  void setOtpMemorySize(uint32_t v) { _otpMemorySize = v; }
  uint32_t getReadOnlyMemoryStartBlock() const { return _readOnlyMemoryStartBlock; }
  void setReadOnlyMemoryStartBlock(uint32_t v) { _readOnlyMemoryStartBlock = v; }
  uint32_t getReadOnlyMemorySize() const { return _readOnlyMemorySize; }
  void setReadOnlyMemorySize(uint32_t v) { _readOnlyMemorySize = v; }

  unsigned char getAirInterface() const { return _airInterface; }
  // Takes the number, not the name: text goes through getAirInterfaceType first. Values outside
  // AirInterface_t are stored as they are.
  void setAirInterface(unsigned char v) { _airInterface = v; }
  // Unlike the air interface itself, the subtype has no enum and no name conversion in this class.
  unsigned char getAirInterfaceSubType() const { return _airInterfaceSubType; }
  void setAirInterfaceSubType(unsigned char v) { _airInterfaceSubType = v; }
  toolbox::OString getStandardUserAssociatedMemoryBank() const { return _standardUserAssociatedMemoryBank; }
  void setStandardUserAssociatedMemoryBank(const toolbox::OString& v) { _standardUserAssociatedMemoryBank = v; }
  toolbox::OString getStandardEPCAssociatedMemoryBank() const { return _standardEPCAssociatedMemoryBank; }
  void setStandardEPCAssociatedMemoryBank(const toolbox::OString& v) { _standardEPCAssociatedMemoryBank = v; }
  uint32_t getNumberOfWriteRetries() const { return _numberOfWriteRetries; }
  void setNumberOfWriteRetries(uint32_t v) { _numberOfWriteRetries = v; }

  // The key is a secret: a caller that takes a copy wipes it when done.
  std::vector<unsigned char> getTransactionKey() const { return _transactionKey.bytes(); }
  // Goes through SecretBytes::assign so that the replaced key is overwritten. The caller's vector
  // is const here and keeps its bytes, so the caller has to wipe it.
  void setTransactionKey(const std::vector<unsigned char>& key) { _transactionKey.assign(key); }
  toolbox::OString getTransactionKeyType() const { return _transactionKeyType; }
  // Independent of the key bytes: replacing the key leaves the old type in place, so both must be
  // set when both change.
  void setTransactionKeyType(const toolbox::OString& v) { _transactionKeyType = v; }
  // A getter despite its name; calling it switches nothing on.
  bool useTransactionKeyForRead() const { return _useTransactionKeyForRead; }
  void setUseTransactionKeyForRead(bool v) { _useTransactionKeyForRead = v; }
  bool useTransactionKeyForWrite() const { return _useTransactionKeyForWrite; }
  void setUseTransactionKeyForWrite(bool v) { _useTransactionKeyForWrite = v; }
  bool reverseTagDataDirection() const { return _reverseTagDataDirection; }
  void setReverseTagDataDirection(bool v) { _reverseTagDataDirection = v; }

  bool stayOnWhenUnplugged() const { return _stayOnWhenUnplugged; }
  void setStayOnWhenUnplugged(bool v) { _stayOnWhenUnplugged = v; }
  bool autoPowerOff() const { return _autoPowerOff; }
  void setAutoPowerOff(bool v) { _autoPowerOff = v; }
  // Seconds.
  uint32_t getAutoPowerOffDelay() const { return _autoPowerOffDelay; }
  // No unit conversion takes place: two minutes is passed as 120, whereas a long press of two
  // seconds is passed as 2000. Setting the delay does not turn on auto power off, which has its
  // own flag.
  void setAutoPowerOffDelay(uint32_t v) { _autoPowerOffDelay = v; }
  bool isBluetoothDisabled() const { return _bluetoothDisabled; }
  // True means off here, the opposite sense to setDisplayLeds, where true means on.
  void setIsBluetoothDisabled(bool v) { _bluetoothDisabled = v; }
  bool isMute() const { return _mute; }
  void setIsMute(bool v) { _mute = v; }
  bool displayLeds() const { return _displayLeds; }
  void setDisplayLeds(bool v) { _displayLeds = v; }
  // Milliseconds, as the three read timings below.
  uint32_t getLongPressTime() const { return _longPressTime; }
  void setLongPressTime(uint32_t v) { _longPressTime = v; }
  toolbox::OString getReadMode() const { return _readMode; }
  // Kept as text and not checked, so an unknown mode is not noticed at this point.
  void setReadMode(const toolbox::OString& v) { _readMode = v; }
  uint32_t getReadInterval() const { return _readInterval; }
  void setReadInterval(uint32_t v) { _readInterval = v; }
  uint32_t getBurstTimeout() const { return _burstTimeout; }
  void setBurstTimeout(uint32_t v) { _burstTimeout = v; }
  uint32_t getAutoReadPauseDelay() const { return _autoReadPauseDelay; }
  void setAutoReadPauseDelay(uint32_t v) { _autoReadPauseDelay = v; }
  uint32_t getTagPopulation() const { return _tagPopulation; }
  void setTagPopulation(uint32_t v) { _tagPopulation = v; }

  uint32_t getWriteMaxBlockSize() const { return _writeMaxBlockSize; }
  void setWriteMaxBlockSize(uint32_t v) { _writeMaxBlockSize = v; }
  bool getWriteSplitInBlocks() const { return _writeSplitInBlocks; }
  // The split flag, the block size and the two middle block flags are stored separately; setting
  // one implies none of the others. The read settings further down mirror them with their own
  // fields.
  void setWriteSplitInBlocks(bool v) { _writeSplitInBlocks = v; }
  bool getWriteMuteMiddleBlocks() const { return _writeMuteMiddleBlocks; }
  void setWriteMuteMiddleBlocks(bool v) { _writeMuteMiddleBlocks = v; }
  bool getWriteNoLedsMiddleBlocks() const { return _writeNoLedsMiddleBlocks; }
  void setWriteNoLedsMiddleBlocks(bool v) { _writeNoLedsMiddleBlocks = v; }

  uint32_t getReadTimeOut() const { return _readTimeOut; }
  void setReadTimeOut(uint32_t v) { _readTimeOut = v; }
  uint32_t getReadRetries() const { return _readRetries; }
  void setReadRetries(uint32_t v) { _readRetries = v; }
  uint32_t getReadMaxBlockSize() const { return _readMaxBlockSize; }
  void setReadMaxBlockSize(uint32_t v) { _readMaxBlockSize = v; }
  bool getReadSplitInBlocks() const { return _readSplitInBlocks; }
  void setReadSplitInBlocks(bool v) { _readSplitInBlocks = v; }
  bool getReadMuteMiddleBlocks() const { return _readMuteMiddleBlocks; }
  void setReadMuteMiddleBlocks(bool v) { _readMuteMiddleBlocks = v; }
  bool getReadNoLedsMiddleBlocks() const { return _readNoLedsMiddleBlocks; }
  void setReadNoLedsMiddleBlocks(bool v) { _readNoLedsMiddleBlocks = v; }

  toolbox::OString getAsynchTagReportMode() const { return _asynchTagReportMode; }
  void setAsynchTagReportMode(const toolbox::OString& v) { _asynchTagReportMode = v; }
  bool getSkipReadCheck() const { return _skipReadCheck; }
  void setSkipReadCheck(bool v) { _skipReadCheck = v; }
  bool getUpdateEPCTagID() const { return _updateEPCTagID; }
  void setUpdateEPCTagID(bool v) { _updateEPCTagID = v; }
  bool getUseAlternativeTagIDForEPC() const { return _useAlternativeTagIDForEPC; }
  void setUseAlternativeTagIDForEPC(bool v) { _useAlternativeTagIDForEPC = v; }

 private:
  // Bytes that are overwritten before their memory is given back, so a copy
  // of the record or a replaced key leaves nothing behind.
  class TVK_CONF_API SecretBytes {
   public:
    // Has to be written out, because declaring the copy constructor removes the implicit default
    // one. A new object holds zero bytes, which stands for no key set.
    SecretBytes() {}
    // The copy owns its own buffer, so each copy of a record carries another instance of the key,
    // to be wiped separately.
    SecretBytes(const SecretBytes& other) : _bytes(other._bytes) {}
    // The vector's own assignment would not do: for a longer key it may free the old buffer with
    // the old key still in it.
    SecretBytes& operator=(const SecretBytes& other);
    ~SecretBytes();
    // The same concern as for assignment. With a plain vector, putting a 16-byte key over a
    // 32-byte one can leave the last 16 old bytes in the unused capacity.
    void assign(const std::vector<unsigned char>& bytes);
    // The reference is good only until the next assignment or the end of the object;
    // getTransactionKey copies from it at once.
    const std::vector<unsigned char>& bytes() const { return _bytes; }

   private:
    // The overwrite must happen while the vector still has its full size, since clearing or
    // shrinking it first would put the old bytes out of reach.
    void wipe();
    std::vector<unsigned char> _bytes;
  };

  // The number and flag fields have no default initialisers, so a new one must be given a value by
  // the constructor or it starts indeterminate. The inline accessors compile field offsets into
  // their callers, so any change to this list requires rebuilding every library that uses the
  // record.
  uint32_t _readBlockAddress;
  unsigned char _readDataSize;
  toolbox::OString _readMemoryBank;
  uint32_t _lowPowerLevel;
  uint32_t _highPowerLevel;
  bool _reconnect;
  uint32_t _memoryBlockSize;
  uint32_t _userMemoryStartBlock;
  uint32_t _userMemorySize;
  uint32_t _manufacturerMemoryStartBlock;
  uint32_t _manufacturerMemorySize;
  uint32_t _protectionMemoryStartBlock;
  uint32_t _protectionMemorySize;
  uint32_t _otpMemoryStartBlock;
  uint32_t _otpMemorySize;
  uint32_t _readOnlyMemoryStartBlock;
  uint32_t _readOnlyMemorySize;
  unsigned char _airInterface;
  unsigned char _airInterfaceSubType;
  toolbox::OString _standardUserAssociatedMemoryBank;
  toolbox::OString _standardEPCAssociatedMemoryBank;
  uint32_t _numberOfWriteRetries;
  // Being a SecretBytes and not a bare vector, it lets the implicit copy operations of the record
  // handle the key correctly without code of their own.
  SecretBytes _transactionKey;
  toolbox::OString _transactionKeyType;
  bool _useTransactionKeyForRead;
  bool _useTransactionKeyForWrite;
  bool _reverseTagDataDirection;
  bool _stayOnWhenUnplugged;
  bool _autoPowerOff;
  uint32_t _autoPowerOffDelay;
  bool _bluetoothDisabled;
  bool _mute;
  bool _displayLeds;
  uint32_t _longPressTime;
  toolbox::OString _readMode;
  uint32_t _readInterval;
  uint32_t _burstTimeout;
  uint32_t _autoReadPauseDelay;
  uint32_t _tagPopulation;
  uint32_t _writeMaxBlockSize;
  bool _writeSplitInBlocks;
  bool _writeMuteMiddleBlocks;
  bool _writeNoLedsMiddleBlocks;
  uint32_t _readTimeOut;
  uint32_t _readRetries;
  uint32_t _readMaxBlockSize;
  bool _readSplitInBlocks;
  bool _readMuteMiddleBlocks;
  bool _readNoLedsMiddleBlocks;
  toolbox::OString _asynchTagReportMode;
  bool _skipReadCheck;
  bool _updateEPCTagID;
  bool _useAlternativeTagIDForEPC;
};

}  // namespace TVK

#endif
