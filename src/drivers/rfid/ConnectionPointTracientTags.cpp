// The tag side of ConnectionPointTracient: reading a tag's data after its
// ID was reported, writing a tag for a client, block by block when so
// configured, and checking the write by reading it back. Everything here
// runs on the Tracient thread, with the connection point's lock taken only
// to read and set state between SDK calls, except the queueing of a write
// (core thread) and the block size validation (construction).
//
// The SDK says in its count how many bytes a call did. A call that did
// fewer than it was asked, in whole memory blocks, is followed by one for
// the rest; a read that ends short of a block has reached the end of what
// the tag holds. What could not be done is reported, never taken as done.
#include <algorithm>
#include <chrono>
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
  // Moves past `bytes` just transferred; true when nothing remains.
  bool advance(uint32_t bytes) {
    position += bytes;
    remaining -= bytes;
    chunk = std::min(maxBlockSize, remaining);
    return remaining == 0;
  }
  uint32_t position, remaining, chunk;
  const uint32_t maxBlockSize;
};

// One block transfer: the arguments of the private write and read.
struct ConnectionPointTracient::Transfer {
  TagAccess_t function = nullptr;
  // The Tracient thread's copy: only that thread closes handles.
  Handle_t handle = nullptr;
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
  // Bytes done from the start, as the SDK's counts say.
  uint32_t done = 0;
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
                                                                   Handle_t handle, const std::wstring& tagId,
                                                                   uint32_t blockAddress, uint32_t count, char* data,
                                                                   uint32_t* retries,
                                                                   const SmartTimestamp& deadline) const {
  Transfer t;
  t.function = function;
  t.handle = handle;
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

TagAccess_t ConnectionPointTracient::readFunction(const std::string& bankName) const {
  switch (getTracientMemoryBank(bankName)) {
    case 0: return _ReadTag_UserMemory;
    case 1: return _ReadTag_OTPMemory;
    case 2: return _ReadTag_ProtectionMemory;
    case 4: return _ReadTag_ManufacturerMemory;
    default: return _ReadTag_ReadOnlyMemory;
  }
}

TagAccess_t ConnectionPointTracient::writeFunction(const std::string& bankName) const {
  if (bankName == "USER") return _WriteTag_UserMemory;
  if (bankName == "MANUFACTURER") return _WriteTag_ManufacturerMemory;
  if (bankName == "OTP") return _WriteTag_OTPMemory;
  if (bankName == "PROTECTION") return _WriteTag_ProtectionMemory;
  return nullptr;
}

bool ConnectionPointTracient::write(const SmartBuffer& data, uint32_t blockAddress, const std::string& bankName,
                                    const std::string& tagId, uint32_t responseTimeout) {
  toolbox::MutexLock g(_lock);
  WriteRequest& w = _writeRequest;
  w.data.copy(data.getData(), data.getLength());
  w.data.setSensitiveData(data.isSensitiveData());
  w.tagId = tagId;
  w.bankName = bankName;
  w.blockAddress = blockAddress;
  w.responseTimeout = responseTimeout;
  _writeRequested = true;
  wake();
  return true;
}

void ConnectionPointTracient::pauseBetweenAttempts() {
  toolbox::MutexLock g(_lock);
  const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRetryPauseMs);
  while (!_stop && _wake.wait_until(_lock, due) == std::cv_status::no_timeout) {
  }
}

bool ConnectionPointTracient::PollTracientWrite() {
  WriteRequest request;
  bool hasOwner;
  Handle_t handle;
  {
    toolbox::MutexLock g(_lock);
    if (!_onGoingWrite || !_writeRequested) return false;
    _writeRequested = false;
    // Taken as it stands (the bytes move out): a write queued while this
    // one runs never changes what is in use here.
    request = _writeRequest;
    hasOwner = _owner != nullptr;
    handle = _deviceHandle;
  }
  SmartBuffer& data = request.data;
  const std::string& tagId = request.tagId;
  const std::string& bankName = request.bankName;
  const uint32_t blockAddress = request.blockAddress;
  const uint32_t responseTimeout = request.responseTimeout;
  const TracientPort& p = *_port;
  const SmartTimestamp deadline = SmartTimestamp::Now() + static_cast<unsigned long>(responseTimeout);
  // A budget of 0 still makes the one attempt.
  uint32_t retries = std::max<uint32_t>(_writeRetries, 1);
  const unsigned long n = data.getLength();
  const std::wstring wideTagId = Widen(tagId);

  if (!hasOwner) {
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
    uint32_t written = 0;
    if (handle == nullptr) {
      TVK_WARNING("Write cannot be processed because handle is NULL for device " << _portName);
      code = kCodeInvalidParameter;
    } else {
      Transfer t = transfer(true, writeFn, handle, wideTagId, blockAddress, static_cast<uint32_t>(n),
                            data.getData(), &retries, deadline);
      t.skipReadCheck = p.getSkipReadCheck();
      code = write(t);
      written = t.done;
    }

    if (code != kCodeOk || written < n) {
      if (code != kCodeOk) TVK_WARNING("Write failed because of: " << formatError(code));
      if (code == kCodeOk || written > 0)
        TVK_WARNING("Write failed: " << written << " of " << n << " bytes written");
      outcome = FailureOutcome(0x00, 0xFF, n);
    } else if (p.getSkipReadCheck()) {
      outcome.copy(data.getData(), n);
    } else {
      SmartBuffer back = ZeroedBuffer(static_cast<unsigned long>(m + n));
      Transfer t = transfer(false, readFunction(bankName), handle, wideTagId, blockAddress,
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
      code = read(t, &countRead);
      if (code != kCodeOk) {
        TVK_WARNING("Read to check written data failed because of: " << formatError(code));
        outcome = FailureOutcome(0x01, 0xFE, n);
      } else if (countRead < n) {
        TVK_WARNING("Read to check written data failed: " << countRead << " of " << n << " bytes read back");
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
  // of the reader meanwhile; then there is no one to wait for.
  {
    toolbox::MutexLock g(_lock);
    if (_owner != nullptr) {
      _owner->deliverWriteOutcome(outcome);
      return true;
    }
  }
  releaseWriteMutex();
  return true;
}

bool ConnectionPointTracient::PollTracientRead() {
  std::wstring tagIdToRead;
  Handle_t handle;
  {
    toolbox::MutexLock g(_lock);
    if (!_onGoingRead || !_readRequested) return false;
    if (_owner == nullptr) {
      TVK_WARNING("Cannot read data for device " << _portName << " as DeviceTracientDriver is NULL");
      _onGoingRead = false;
      _readRequested = false;
      return false;
    }
    // No other tag is accepted meanwhile (on-going read): the ID stays.
    tagIdToRead = _tagIdToRead;
    handle = _deviceHandle;
  }
  const TracientPort& p = *_port;
  const uint32_t d = _readDataSize;
  const uint32_t m = p.getMemoryBlockSize();
  SmartBuffer data = ZeroedBuffer(static_cast<unsigned long>(m + d));
  uint32_t retries = std::max<uint32_t>(_readRetries, 1);
  Transfer t = transfer(false, readFunction(p.getReadMemoryBank().str()), handle, tagIdToRead, _readBlockAddress, d,
                        data.getData(), &retries, SmartTimestamp::Now() + static_cast<unsigned long>(_readTimeOut));

  setPowerLevel(p.getHighPowerLevel());
  uint32_t countRead = 0;
  const int32_t code = read(t, &countRead);
  setPowerLevel(p.getLowPowerLevel());

  const std::string id = Narrow(tagIdToRead);
  toolbox::MutexLock g(_lock);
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
  t.done = 0;
  if (t.handle == nullptr) return kCodeInvalidParameter;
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
    // After a part of a single transfer, the rest goes from its block.
    const uint32_t address = m > 0 ? t.blockAddress + at.position / m : t.blockAddress;
    const uint32_t size = split ? at.chunk : at.remaining;
    uint8_t* source = t.data + at.position;
    TVK_DEBUG("RFID > CALLING WRITE FUNCTION with parameters: \nDeviceHandle: "
              << t.handle << "\nTagID: " << Narrow(t.tagId) << "\nBlock Address: " << address
              << "\nByte to write: " << size << "\nData: " << HexDump(source, size));
    if (t.failed) ++_retriesMade;
    uint32_t done = 0;
    code = sdkTagAccess(t.function, t.handle, t.tagId.c_str(), source, address, size, &done);
    // A part counts when it ends on a block: the rest is written from there.
    const uint32_t progress = code != kCodeOk ? 0 : done >= size ? size : m > 0 ? done - done % m : 0;
    t.failed = code != kCodeOk || progress == 0;
    if (!t.failed) {
      if (at.advance(progress)) break;
      // Another block, or the rest of one the SDK did only part of.
      t.done = at.position;
    } else {
      if (code == kCodeOk) TVK_WARNING("Write of " << size << " bytes at block " << address << " did " << done);
      noteFailedAttempt("writing", "write", at, t.retries);
    }
  } while (*t.retries > 0);
  t.done = at.position;
  if (mute || noLeds) configureUI(false, false);
  return code;
}

int32_t ConnectionPointTracient::checkBeforeAttempt(const Transfer& t, const char* what, bool feedbackChanged) {
  if (t.deadline.hasExpired()) {
    TVK_WARNING(what << " failed because of response timeout");
    if (feedbackChanged) configureUI(false, false);
    return kCodeMessageTooBig;
  }
  toolbox::MutexLock g(_lock);
  // Lost while pausing, or the thread must end: what is left is not done.
  if (_stop || _deviceHandle != t.handle) return kCodeNotOpen;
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
  t.done = 0;
  if (t.handle == nullptr) {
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
    const uint32_t address = m > 0 ? t.blockAddress + at.position / m : t.blockAddress;
    const uint32_t size = split ? at.chunk : at.remaining;
    uint8_t* target = t.data + at.position;
    if (split && at.remaining <= at.chunk && (mute || noLeds)) configureUI(false, false);
    if (t.failed) ++_retriesMade;
    uint32_t done = 0;
    auto attempt = [&](const std::wstring& id) {
      TVK_DEBUG("RFID > CALLING READ FUNCTION with parameters: \nDeviceHandle: "
                << t.handle << "\nTagID: " << Narrow(id) << "\nBlock Address: " << address
                << "\nByte to read: " << size);
      const int32_t result = sdkTagAccess(t.function, t.handle, id.c_str(), target, address, size, &done);
      // The SDK cannot have read more than it was asked for.
      done = result == kCodeOk ? std::min(done, size) : 0;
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
      if (done == size) {
        if (at.advance(size)) break;
      } else if (m > 0 && done > 0 && done % m == 0) {
        at.advance(done);  // the SDK read part of it: the rest at once
      } else {
        // Short of a whole block: the end of what the tag holds.
        at.advance(done);
        break;
      }
    } else {
      noteFailedAttempt("reading", "read", at, t.retries);
    }
  } while (*t.retries > 0);
  if (mute || noLeds) configureUI(false, false);
  t.done = at.position;
  *countRead = std::min(at.position, n);
  return code;
}

}  // namespace TVK
