/*
 * Keeps the settings of a Tracient reader port, translates air interface names to numbers and
 * back, and logs the whole configuration. Name and number translation share one table, so a
 * position in that table is the stored value. Key bytes live in a small holder that overwrites its
 * buffer with zeros before the contents are replaced or freed. The constructor gives the scalar
 * settings neutral values, and printSettings reads whatever the fields hold when it is called.
 */
#include "TVK/TracientPort.h"

#include "TVK/Log.h"

namespace TVK {

namespace {

const char* yesNo(bool flag) { return flag ? "Yes" : "No"; }

// Indexed by the air interface value.
const char* const kAirInterfaceNames[] = {"NONE",     "ISO14443-A", "ISO14443-B", "ISO15693", "ISO18000",
                                          "ISO18092", "ISO21481",   "EPC",        "Proprietary", "NFC"};
// Derived from the table, so adding a name extends both lookups. With the ten names present, the
// valid values are 0 to 9.
const unsigned kAirInterfaceCount = sizeof(kAirInterfaceNames) / sizeof(kAirInterfaceNames[0]);

}  // namespace

// Goes through assign so the old bytes are zeroed first; a plain vector assignment could release
// or shorten the buffer with key bytes still in it.
TracientPort::SecretBytes& TracientPort::SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) assign(other._bytes);
  return *this;
}

// The destructor body runs before the vector member is destroyed, so the buffer is still there to
// be overwritten.
TracientPort::SecretBytes::~SecretBytes() { wipe(); }

void TracientPort::SecretBytes::assign(const std::vector<unsigned char>& bytes) {
  // When the source is this object's own vector, the wipe below would zero the very bytes about to
  // be copied.
  if (&bytes == &_bytes) return;
  // Must come before clear: wipe covers size() bytes, and after clear that is zero, so nothing
  // would be overwritten.
  wipe();
  _bytes.clear();
  // Reserving first keeps a growing key from leaving a copy in a freed buffer.
  _bytes.shrink_to_fit();
  _bytes.reserve(bytes.size());
  // The reserved capacity already fits the new bytes, so this copy does not reallocate. An empty
  // source leaves the holder empty.
  _bytes.assign(bytes.begin(), bytes.end());
}

// Overwrites the bytes in place and leaves the size unchanged, so callers that want an empty
// holder must clear it afterwards. Spare capacity beyond size() is not touched.
void TracientPort::SecretBytes::wipe() {
  // Through volatile so the stores are not dropped as dead before the free.
  volatile unsigned char* p = _bytes.data();
  // For an empty vector data() may be null, but the loop then makes no pass and p is not
  // dereferenced.
  for (size_t i = 0; i < _bytes.size(); ++i) p[i] = 0;
}

// Only the name and the reconnect flag come from the caller. The other scalars listed start at
// zero, false or AIR_INTERFACE_NONE, so printSettings logs defined values for them even on a port
// that has not been configured further.
TracientPort::TracientPort(const toolbox::OString& name, bool reconnect)
    : PhysicalPort(name),
      _readBlockAddress(0),
      _readDataSize(0),
      _lowPowerLevel(0),
      _highPowerLevel(0),
      _reconnect(reconnect),
      _memoryBlockSize(0),
      _userMemoryStartBlock(0),
      _userMemorySize(0),
      _manufacturerMemoryStartBlock(0),
      _manufacturerMemorySize(0),
      _protectionMemoryStartBlock(0),
      _protectionMemorySize(0),
      _otpMemoryStartBlock(0),
      _otpMemorySize(0),
      _readOnlyMemoryStartBlock(0),
      _readOnlyMemorySize(0),
      _airInterface(AIR_INTERFACE_NONE),
      _airInterfaceSubType(0),
      _numberOfWriteRetries(0),
      _useTransactionKeyForRead(false),
      _useTransactionKeyForWrite(false),
      _reverseTagDataDirection(false),
      _stayOnWhenUnplugged(false),
      _autoPowerOff(false),
      _autoPowerOffDelay(0),
      _bluetoothDisabled(false),
      _mute(false),
      _displayLeds(false),
      _longPressTime(0),
      _readInterval(0),
      _burstTimeout(0),
      _autoReadPauseDelay(0),
      _tagPopulation(0),
      _writeMaxBlockSize(0),
      _writeSplitInBlocks(false),
      _writeMuteMiddleBlocks(false),
      _writeNoLedsMiddleBlocks(false),
      _readTimeOut(0),
      _readRetries(0),
      _readMaxBlockSize(0),
      _readSplitInBlocks(false),
      _readMuteMiddleBlocks(false),
      _readNoLedsMiddleBlocks(false),
      _skipReadCheck(false),
      _updateEPCTagID(false),
      _useAlternativeTagIDForEPC(false) {}

TracientPort::~TracientPort() {}

// Searches the table in order and returns the matching position: "ISO15693" is found at index 3
// and gives 3. A name that is not listed logs a warning and falls back to AIR_INTERFACE_NONE, so
// the caller cannot tell it from an explicit "NONE" by the result alone.
unsigned char TracientPort::getAirInterfaceType(toolbox::OString name) {
  for (unsigned i = 0; i < kAirInterfaceCount; ++i) {
    if (name == kAirInterfaceNames[i]) return static_cast<unsigned char>(i);
  }
  TVK_WARNING("Air interface type " << name << " is unknown, using NONE as default");
  return AIR_INTERFACE_NONE;
}

toolbox::OString TracientPort::getAirInterfaceString(unsigned char value) {
  // The bound keeps a value of 10 or more from reading past the end of the table.
  if (value < kAirInterfaceCount) return kAirInterfaceNames[value];
  // The value is an unsigned char, which a stream would write as a character: without the cast, 65
  // would appear as the letter A.
  TVK_WARNING("Air interface type " << static_cast<unsigned>(value) << " is unknown");
  return "Unknown";
}

void TracientPort::printSettings() const {
  TVK_INFO("TracientPort " << _name << ":");
  TVK_INFO("\t Auto reconnect = " << yesNo(_reconnect));
  TVK_INFO("\t Air Interface = " << getAirInterfaceString(_airInterface));
  TVK_INFO("\t Air Interface sub type = " << static_cast<unsigned>(_airInterfaceSubType));
  TVK_INFO("\t Read Block Address = " << _readBlockAddress);
  TVK_INFO("\t Read Data Size = " << static_cast<unsigned>(_readDataSize));
  TVK_INFO("\t Read Memory Bank = " << _readMemoryBank);
  TVK_INFO("\t Read timeout = " << _readTimeOut);
  TVK_INFO("\t Read retries = " << _readRetries);
  TVK_INFO("\t Read max block size = " << _readMaxBlockSize);
  TVK_INFO("\t Read split in blocks = " << yesNo(_readSplitInBlocks));
  TVK_INFO("\t Read mute middle blocks = " << yesNo(_readMuteMiddleBlocks));
  TVK_INFO("\t Read no leds middle blocks  = " << yesNo(_readNoLedsMiddleBlocks));
  TVK_INFO("\t Update EPC tagID  = " << yesNo(_updateEPCTagID));
  TVK_INFO("\t Use of alternative tagID for EPC read check  = " << yesNo(_useAlternativeTagIDForEPC));
  TVK_INFO("\t Low Level Power = " << _lowPowerLevel);
  TVK_INFO("\t High Level Power = " << _highPowerLevel);
  TVK_INFO("\t Tag Population = " << _tagPopulation);
  TVK_INFO("\t Memory Bank Block size = " << _memoryBlockSize);

  struct Bank {
    const char* label;
    uint32_t start;
    uint32_t size;
  };
  // Copies of the five start and size pairs, built anew on each call, so that one loop can log
  // them in the same layout. The array order is the order in the log, and a further bank needs
  // only a row here.
  const Bank banks[] = {
      {"\t User Memory Bank", _userMemoryStartBlock, _userMemorySize},
      {"\t Manufacturer Memory Bank", _manufacturerMemoryStartBlock, _manufacturerMemorySize},
      {"\t Protection Memory Bank", _protectionMemoryStartBlock, _protectionMemorySize},
      {"\t OTP Memory Bank", _otpMemoryStartBlock, _otpMemorySize},
      {"\t ReadOnly Memory Bank", _readOnlyMemoryStartBlock, _readOnlyMemorySize},
  };
  for (const Bank& bank : banks) {
    TVK_INFO(bank.label);
    TVK_INFO("\t\t - Start block = " << bank.start);
    TVK_INFO("\t\t - Size = " << bank.size);
  }

  TVK_INFO("\t Standard Memory banks");
  TVK_INFO("\t\t - User memory bank assigned with Tracient memory bank " << _standardUserAssociatedMemoryBank);
  TVK_INFO("\t\t - EPC memory bank assigned with Tracient memory bank " << _standardEPCAssociatedMemoryBank);
  TVK_INFO("\t Tracient device settings:");
  TVK_INFO("\t\t - Number of write retries: " << _numberOfWriteRetries);
  TVK_INFO("\t\t - Write max block size = " << _writeMaxBlockSize);
  TVK_INFO("\t\t - Write split in blocks = " << yesNo(_writeSplitInBlocks));
  TVK_INFO("\t\t - Write mute middle blocks = " << yesNo(_writeMuteMiddleBlocks));
  TVK_INFO("\t\t - Write no leds middle blocks  = " << yesNo(_writeNoLedsMiddleBlocks));
  TVK_INFO("\t\t - Skip Read check  = " << yesNo(_skipReadCheck));
  // Only the key's type and the two usage flags are logged; the key bytes themselves are kept out
  // of the output.
  TVK_INFO("\t\t - Transaction Key Type: " << _transactionKeyType);
  TVK_INFO("\t\t - Use Transaction Key (Read): " << yesNo(_useTransactionKeyForRead));
  TVK_INFO("\t\t - Use Transaction Key (Write): " << yesNo(_useTransactionKeyForWrite));
  TVK_INFO("\t\t - Reverse tag data direction: " << yesNo(_reverseTagDataDirection));
  TVK_INFO("\t\t - Asynch report tag mode: " << _asynchTagReportMode);
  TVK_INFO("\t\t - Stay On When Unplugged: " << yesNo(_stayOnWhenUnplugged));
  TVK_INFO("\t\t - AutoPower Off: " << yesNo(_autoPowerOff));
  // Logged in seconds, unlike the press time, intervals and timeouts below, which are in
  // milliseconds.
  TVK_INFO("\t\t - AutoPower Off Delay: " << _autoPowerOffDelay << "sec");
  TVK_INFO("\t\t - Disable Bluetooth: " << yesNo(_bluetoothDisabled));
  TVK_INFO("\t\t - Mute: " << yesNo(_mute));
  TVK_INFO("\t\t - Display Leds: " << yesNo(_displayLeds));
  TVK_INFO("\t\t - Long Press Time: " << _longPressTime << "ms");
  TVK_INFO("\t\t - Read Mode: " << _readMode);
  TVK_INFO("\t\t - Read Interval: " << _readInterval << "ms");
  TVK_INFO("\t\t - Burst timeout: " << _burstTimeout << "ms");
  TVK_INFO("\t\t - AutoRead Pause Delay: " << _autoReadPauseDelay << "ms");
}

}  // namespace TVK
