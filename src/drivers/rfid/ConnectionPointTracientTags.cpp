// The tag side of ConnectionPointTracient: reading a tag's data after its
// ID was reported, writing a tag for a client, block by block when so
// configured, and checking the write by reading it back. Everything here
// runs on the Tracient thread under the connection point's lock, except
// the queueing of a write (core thread) and the block size validation
// (construction).
#include <algorithm>
#include <cstring>
#include <vector>

#include "ConnectionPointTracient.h"
#include "DeviceTracientDriver.h"
#include "TVK/Log.h"
#include "TVK/TracientPort.h"
#include "TracientText.h"
#include "platform/Platform.h"

namespace TVK {

using namespace tracient;

namespace {

const unsigned long kRetryPauseMs = 100;
// The block size used when the configured one is smaller than a memory block.
const uint32_t kFallbackBlockSize = 24;

// The outcome of a write that failed, and of one whose read-back failed.
SmartBuffer FailureOutcome(unsigned char first, unsigned char second, unsigned long written) {
  std::string bytes;
  bytes += static_cast<char>(first);
  bytes += static_cast<char>(second);
  if (written == 2) bytes += '\0';
  return SmartBuffer(bytes);
}

}  // namespace

// Where a block transfer stands: the next chunk's position and size, and
// what remains after it.
struct ConnectionPointTracient::BlockCursor {
  BlockCursor(uint32_t count, uint32_t maxBlockSize)
      : position(0), remaining(count), chunk(std::min(maxBlockSize, count)), maxBlockSize(maxBlockSize) {}
  // Moves past the chunk just transferred; true when nothing remains.
  bool advance() {
    position += chunk;
    remaining -= chunk;
    chunk = remaining < chunk ? remaining : maxBlockSize;
    return remaining == 0;
  }
  uint32_t position, remaining, chunk;
  const uint32_t maxBlockSize;
};

// One block transfer: the arguments of the private write and read.
struct ConnectionPointTracient::Transfer {
  TagAccess_t function = nullptr;
  std::wstring tagId;
  std::wstring alternativeTagId;
  bool useAlternative = false;
  uint32_t blockAddress = 0;
  uint32_t count = 0;
  uint8_t* data = nullptr;
  bool split = false;
  uint32_t maxBlockSize = 0;
  uint32_t* retries = nullptr;
  SmartTimestamp deadline;
  bool mute = false;
  bool noLeds = false;
  uint32_t memoryBlockSize = 0;
  bool skipReadCheck = false;
  // The last attempt failed: the next one is a retry.
  bool failed = false;
};

void ConnectionPointTracient::validateBlockSizes() {
  const uint32_t m = _port->getMemoryBlockSize();
  if (m == 0) {
    // Nothing to align to: transfers go out whole.
    if (_readSplitInBlocks)
      TVK_WARNING("[" << _portName << "] Memory bank block size is 0: reads are not split in blocks");
    if (_writeSplitInBlocks)
      TVK_WARNING("[" << _portName << "] Memory bank block size is 0: writes are not split in blocks");
    return;
  }
  // The fallback, kept a whole number of memory blocks.
  const uint32_t fallback = m <= kFallbackBlockSize ? kFallbackBlockSize - kFallbackBlockSize % m : m;
  uint32_t& r = _readMaxBlockSize;
  if (r >= m && r % m != 0) {
    const uint32_t was = r;
    r -= r % m;
    TVK_WARNING("Maximum read block size (" << was
                                            << "), should be a mutiple of the memory bank block size, setting value: "
                                            << r);
  }
  if (r < m) {
    TVK_WARNING("Incorrect maximum read block size (" << r << "), setting default value: " << fallback);
    r = fallback;
  }
  uint32_t& w = _writeMaxBlockSize;
  if (w >= m && w % m != 0) {
    const uint32_t was = w;
    w -= w % m;
    TVK_WARNING("Maximum write block size (" << was << "), should be a mutiple of the memory bank block size: " << w);
  }
  if (w < m) {
    TVK_WARNING("Incorrect maximum write block size (" << w << "), setting default value: " << fallback);
    w = fallback;
  }
}

ConnectionPointTracient::Transfer ConnectionPointTracient::transfer(bool forWrite, TagAccess_t function,
                                                                   const std::wstring& tagId, uint32_t blockAddress,
                                                                   uint32_t count, char* data, uint32_t* retries,
                                                                   const SmartTimestamp& deadline) {
  Transfer t;
  t.function = function;
  t.tagId = tagId;
  t.blockAddress = blockAddress;
  t.count = count;
  t.data = reinterpret_cast<uint8_t*>(data);
  t.split = forWrite ? _writeSplitInBlocks : _readSplitInBlocks;
  t.maxBlockSize = forWrite ? _writeMaxBlockSize : _readMaxBlockSize;
  t.retries = retries;
  t.deadline = deadline;
  t.mute = forWrite ? _writeMuteMiddleBlocks : _readMuteMiddleBlocks;
  t.noLeds = forWrite ? _writeNoLedsMiddleBlocks : _readNoLedsMiddleBlocks;
  t.memoryBlockSize = _port->getMemoryBlockSize();
  return t;
}

uint32_t ConnectionPointTracient::readMaxBlockSize() {
  toolbox::ThreadMutexGuard g(_lock);
  return _readMaxBlockSize;
}

uint32_t ConnectionPointTracient::writeMaxBlockSize() {
  toolbox::ThreadMutexGuard g(_lock);
  return _writeMaxBlockSize;
}

TagAccess_t ConnectionPointTracient::readFunction(const std::string& bankName) {
  switch (getTracientMemoryBank(bankName)) {
    case 0: return _ReadTag_UserMemory;
    case 1: return _ReadTag_OTPMemory;
    case 2: return _ReadTag_ProtectionMemory;
    case 4: return _ReadTag_ManufacturerMemory;
    default: return _ReadTag_ReadOnlyMemory;
  }
}

TagAccess_t ConnectionPointTracient::writeFunction(const std::string& bankName) {
  if (bankName == "USER") return _WriteTag_UserMemory;
  if (bankName == "MANUFACTURER") return _WriteTag_ManufacturerMemory;
  if (bankName == "OTP") return _WriteTag_OTPMemory;
  if (bankName == "PROTECTION") return _WriteTag_ProtectionMemory;
  return nullptr;
}

bool ConnectionPointTracient::write(const SmartBuffer& data, uint32_t blockAddress, const std::string& bankName,
                                    const std::string& tagId, uint32_t responseTimeout) {
  toolbox::ThreadMutexGuard g(_lock);
  _writeData.copy(data.getData(), data.getLength());
  _writeData.setSensitiveData(data.isSensitiveData());
  _writeTagId = tagId;
  _writeBankName = bankName;
  _writeBlockAddress = blockAddress;
  _writeResponseTimeout = responseTimeout;
  _writeRequested = true;
  if (!signalThread())
    TVK_ERROR(kTVKErrors_ComLayer, "[" << _portName << "] Cannot signal event: " << platform::LastErrorText());
  return true;
}

void ConnectionPointTracient::pauseBetweenAttempts() {
  _lock.release();
  platform::SleepMs(kRetryPauseMs);
  _lock.acquire();
}

bool ConnectionPointTracient::PollTracientWrite() {
  toolbox::ThreadMutexGuard g(_lock);
  if (!_onGoingWrite || !_writeRequested) return false;
  _writeRequested = false;
  struct Running {
    std::atomic<bool>& flag;
    explicit Running(std::atomic<bool>& f) : flag(f) { flag = true; }
    ~Running() { flag = false; }
  } running(_writeRunning);
  // The request is taken as it stands: the lock is let go while a retry
  // pauses, and a write accepted then replaces the members, never the bytes
  // and the names in use here.
  SmartBuffer data;
  data.copy(_writeData.getData(), _writeData.getLength());
  data.setSensitiveData(_writeData.isSensitiveData());
  const std::string tagId = _writeTagId;
  const std::string bankName = _writeBankName;
  const uint32_t blockAddress = _writeBlockAddress;
  const TracientPort& p = *_port;
  const SmartTimestamp deadline = SmartTimestamp::Now() + static_cast<unsigned long>(_writeResponseTimeout);
  // A budget of 0 still makes the one attempt.
  uint32_t retries = std::max<uint32_t>(_writeRetries, 1);
  const unsigned long n = data.getLength();
  const std::wstring wideTagId = Widen(tagId);

  if (_owner == nullptr) {
    TVK_WARNING("Cannot process write of tagID " << tagId << " because DeviceTracientDriver is NULL");
    releaseWriteMutex();
    return true;
  }

  SmartBuffer outcome;
  if (n == 0) {
    TVK_WARNING("Write failed: data are empty");
    outcome = FailureOutcome(0x00, 0xFF, n);
  } else {
    TagAccess_t writeFn = writeFunction(bankName);
    if (writeFn == nullptr) {
      TVK_WARNING("Write failed: specified memory bank " << bankName << " is invalid");
      releaseWriteMutex();
      return true;
    }
    TVK_INFO("Writing data in [" << bankName << "] zone for tagID " << tagId << " : " << data);
    setPowerLevel(p.getHighPowerLevel());

    const uint32_t m = p.getMemoryBlockSize();
    int32_t code;
    if (_deviceHandle == nullptr) {
      TVK_WARNING("Write cannot be processed because handle is NULL for device " << _portName);
      code = kCodeInvalidParameter;
    } else {
      Transfer t = transfer(true, writeFn, wideTagId, blockAddress, static_cast<uint32_t>(n),
                            data.getData(), &retries, deadline);
      t.skipReadCheck = p.getSkipReadCheck();
      code = write(t);
    }

    if (code != kCodeOk) {
      TVK_WARNING("Write failed because of: " << formatError(code));
      outcome = FailureOutcome(0x00, 0xFF, n);
    } else if (p.getSkipReadCheck()) {
      outcome.copy(data.getData(), n);
    } else {
      SmartBuffer back = ZeroedBuffer(static_cast<unsigned long>(m + n));
      Transfer t = transfer(false, readFunction(bankName), wideTagId, blockAddress,
                            static_cast<uint32_t>(n), back.getData(), &retries, deadline);
      if (p.getUpdateEPCTagID() && bankName == "OTP") {
        // The write has changed the tag's ID: the ID is the hexadecimal form
        // of the EPC, which starts at block 2 of that bank.
        static const char kHex[] = "0123456789ABCDEF";
        std::string newId = tagId;
        const size_t length = newId.size();
        const size_t start = static_cast<size_t>(std::max<uint32_t>(blockAddress, 2) - 2) * m;
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data.getData());
        for (size_t k = 0; k < n && 2 * (start + k) + 1 < length; ++k) {
          newId[2 * (start + k)] = kHex[bytes[k] >> 4];
          newId[2 * (start + k) + 1] = kHex[bytes[k] & 0x0F];
        }
        TVK_INFO("Reading data for new tagID " << newId << ", old value is: " << tagId);
        t.tagId = Widen(newId);
        if (p.getUseAlternativeTagIDForEPC()) {
          t.useAlternative = true;
          t.alternativeTagId = wideTagId;
        }
      }
      uint32_t countRead = 0;
      code = _deviceHandle == nullptr ? kCodeInvalidParameter : read(t, &countRead);
      if (code != kCodeOk) {
        TVK_WARNING("Read to check written data failed because of: " << formatError(code));
        outcome = FailureOutcome(0x01, 0xFE, n);
      } else {
        outcome.copy(back.getData(), n);
      }
    }
  }
  outcome.setSensitiveData(data.isSensitiveData());
  // The reader stays held (notifications off) until the core has taken the
  // outcome and the driver releases it: a tag reported before that would
  // replace the outcome waiting in the driver. The driver may have let go
  // of the reader while a retry paused; then there is no one to wait for.
  if (_owner != nullptr) {
    _owner->deliverWriteOutcome(outcome);
  } else {
    releaseWriteMutex();
  }
  return true;
}

bool ConnectionPointTracient::PollTracientRead() {
  toolbox::ThreadMutexGuard g(_lock);
  if (!_onGoingRead || !_readRequested) return false;
  if (_owner == nullptr) {
    TVK_WARNING("Cannot read data for device " << _portName << " as DeviceTracientDriver is NULL");
    _onGoingRead = false;
    _readRequested = false;
    return false;
  }
  const TracientPort& p = *_port;
  const uint32_t d = _readDataSize;
  const uint32_t m = p.getMemoryBlockSize();
  SmartBuffer data = ZeroedBuffer(static_cast<unsigned long>(m + d));
  uint32_t retries = std::max<uint32_t>(_readRetries, 1);
  Transfer t = transfer(false, readFunction(p.getReadMemoryBank().str()), _tagIdToRead, _readBlockAddress, d,
                        data.getData(), &retries,
                        SmartTimestamp::Now() + static_cast<unsigned long>(_readTimeOut));

  _readInProgress = true;
  setPowerLevel(p.getHighPowerLevel());
  uint32_t countRead = 0;
  const int32_t code = read(t, &countRead);
  setPowerLevel(p.getLowPowerLevel());
  _readInProgress = false;

  const std::string id = Narrow(_tagIdToRead);
  if (_owner == nullptr) {
    TVK_WARNING("Cannot read data for device " << _portName << " as DeviceTracientDriver is NULL");
    _onGoingRead = false;
    _readRequested = false;
    return false;
  }
  if (code == kCodeOk && countRead > 0) {
    // The bytes read, never the rest of the buffer.
    data.setLength(std::min(countRead, d));
    SmartBuffer tagId(id);
    _readRequested = false;
    _owner->deliverTagData(tagId, data);
  } else {
    _onGoingRead = false;
    _readRequested = false;
    if (code != kCodeOk) {
      TVK_WARNING("Cannot read data for tagID " << id << " because of: " << formatError(code));
    } else {
      TVK_WARNING("Read data for tagID " << id << " have been discarded as they are empty");
    }
  }
  return code == kCodeOk;
}

int32_t ConnectionPointTracient::write(Transfer& t) {
  if (_deviceHandle == nullptr) return kCodeInvalidParameter;
  const uint32_t n = t.count;
  const uint32_t m = t.memoryBlockSize;
  // Without a memory block size there is nothing to split on.
  const bool split = t.split && m > 0;
  BlockCursor at(n, t.maxBlockSize);
  bool mute = t.mute;
  bool noLeds = t.noLeds;
  if (t.skipReadCheck && (!split || n <= at.chunk)) {
    mute = false;
    noLeds = false;
  } else if (mute || noLeds) {
    configureUI(mute, noLeds);
  }
  int32_t code = kCodeOk;
  do {
    const int32_t stop = checkBeforeAttempt(t, "Write", mute || noLeds);
    if (stop != kCodeOk) return stop;
    if (split && t.skipReadCheck && at.remaining <= at.chunk && (mute || noLeds)) configureUI(false, false);
    const uint32_t address = split ? t.blockAddress + at.position / m : t.blockAddress;
    const uint32_t size = split ? at.chunk : n;
    uint8_t* source = split ? t.data + at.position : t.data;
    uint32_t done = 0;
    uint32_t status = 0;
    TVK_DEBUG("RFID > CALLING WRITE FUNCTION with parameters: \nDeviceHandle: "
              << _deviceHandle << "\nTagID: " << Narrow(t.tagId) << "\nBlock Address: " << address
              << "\nByte to write: " << size << "\nData: " << HexDump(source, size));
    if (t.failed) ++_retriesMade;
    code = t.function(_deviceHandle, t.tagId.c_str(), source, address, size, &done, &status);
    t.failed = code != kCodeOk;
    if (code == kCodeOk) {
      if (!split || at.advance()) break;
    } else {
      noteFailedAttempt("writing", "write", at, t.retries);
    }
  } while (*t.retries > 0);
  if (mute || noLeds) configureUI(false, false);
  return code;
}

int32_t ConnectionPointTracient::checkBeforeAttempt(const Transfer& t, const char* what, bool feedbackChanged) {
  if (t.deadline.hasExpired()) {
    TVK_WARNING(what << " failed because of response timeout");
    if (feedbackChanged) configureUI(false, false);
    return kCodeMessageTooBig;
  }
  if (_deviceHandle == nullptr) return kCodeNotOpen;  // lost while pausing
  return kCodeOk;
}

void ConnectionPointTracient::noteFailedAttempt(const char* doing, const char* verb, const BlockCursor& at,
                                                uint32_t* retries) {
  --*retries;
  TVK_WARNING("Error " << doing << " block [Remaining retries= " << *retries << "] Position: " << at.position
                       << " Size: " << at.chunk << " Remaining to " << verb << ": " << at.remaining);
  pauseBetweenAttempts();
}

int32_t ConnectionPointTracient::read(Transfer& t, uint32_t* countRead) {
  *countRead = 0;
  if (_deviceHandle == nullptr) {
    TVK_WARNING("Read of data cannot be processed because handle is NULL for device " << _portName);
    return kCodeInvalidParameter;
  }
  enum { kUndecided, kTagId, kAlternative } which = kTagId;
  if (!t.useAlternative) {
    TVK_INFO("Use of alternative tagID is deactivated");
  } else {
    TVK_INFO("Use of alternative tagID is activated");
    which = kUndecided;
  }
  const uint32_t n = t.count;
  const uint32_t m = t.memoryBlockSize;
  const bool split = t.split && m > 0;
  BlockCursor at(n, t.maxBlockSize);
  bool mute = t.mute;
  bool noLeds = t.noLeds;
  if (split && n > at.chunk && (mute || noLeds)) {
    configureUI(mute, noLeds);
  } else {
    mute = false;
    noLeds = false;
  }
  int32_t code = kCodeOk;
  do {
    const int32_t stop = checkBeforeAttempt(t, "Read", mute || noLeds);
    if (stop != kCodeOk) return stop;
    const uint32_t address = split ? t.blockAddress + at.position / m : t.blockAddress;
    const uint32_t size = split ? at.chunk : n;
    uint8_t* target = split ? t.data + at.position : t.data;
    if (split && at.remaining <= at.chunk && (mute || noLeds)) configureUI(false, false);
    if (t.failed) ++_retriesMade;
    auto attempt = [&](const std::wstring& id) {
      uint32_t done = 0;
      uint32_t status = 0;
      TVK_DEBUG("RFID > CALLING READ FUNCTION with parameters: \nDeviceHandle: "
                << _deviceHandle << "\nTagID: " << Narrow(id) << "\nBlock Address: " << address
                << "\nByte to read: " << size);
      const int32_t result = t.function(_deviceHandle, id.c_str(), target, address, size, &done, &status);
      // The SDK cannot have read more than it was asked for.
      if (result == kCodeOk) *countRead += std::min(done, size);
      return result;
    };
    if (which == kUndecided) {
      code = attempt(t.tagId);
      if (code == kCodeOk) {
        TVK_INFO("TagID is working, no alternative tagID will be used");
        which = kTagId;
      } else {
        code = attempt(t.alternativeTagId);
        if (code == kCodeOk) {
          TVK_INFO("TagID is not working, alternative tagID will be used");
          which = kAlternative;
        }
      }
    } else {
      code = attempt(which == kAlternative ? t.alternativeTagId : t.tagId);
    }
    t.failed = code != kCodeOk;
    if (code == kCodeOk) {
      if (!split || at.advance()) break;
    } else {
      noteFailedAttempt("reading", "read", at, t.retries);
    }
  } while (*t.retries > 0);
  if (mute || noLeds) configureUI(false, false);
  if (*countRead > n) *countRead = n;
  return code;
}

}  // namespace TVK
