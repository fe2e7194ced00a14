/*
 * Rebuilds messages from a byte stream that may be cut at any point. The caller passes bytes to
 * feed, which checks the header, gathers the content and stops at the end of one message. It then
 * calls takeMessage and feeds the unused bytes again. An error sticks until reset.
 */
#include "rivo/RIVO_FrameReader.h"

#include <algorithm>

namespace {
// Content is reserved up to this much at once; beyond it the buffer grows with
// what arrives, so a header alone cannot make the reader hold a large block.
const size_t kInitialReserve = 64 * 1024;
}  // namespace

RIVO_FrameReader::RIVO_FrameReader(size_t maxMessageSize)
    : _max(maxMessageSize), _header(), _headerFill(0), _length(0), _ready(false), _error(kRIVO_Ok) {}

void RIVO_FrameReader::reset() {
  _headerFill = 0;
  _length = 0;
  // Swapping with a temporary gives the buffer's memory back, whereas clear() would usually keep
  // it allocated.
  std::string().swap(_content);
  _ready = false;
  _error = kRIVO_Ok;
}

RIVO_FrameReader::Result RIVO_FrameReader::feed(const char* data, size_t length) {
  if (_error != kRIVO_Ok) return Result{0, kError};
  // A finished message blocks further input until takeMessage collects it, and nothing is consumed
  // meanwhile.
  if (_ready) return Result{0, kMessage};
  size_t used = 0;
  while (_headerFill < RIVO_ERPLv2::kHeaderSize) {
    if (used == length) return Result{used, kNeedMore};
    unsigned char byte = static_cast<unsigned char>(data[used]);
    RIVOErr_t rc = RIVO_ERPLv2::CheckHeaderByte(_headerFill, byte);
    if (rc != kRIVO_Ok) {
      _error = rc;
      return Result{used, kError};
    }
    _header[_headerFill++] = byte;
    ++used;
    if (_headerFill == RIVO_ERPLv2::kHeaderSize) {
      _length = RIVO_ERPLv2::DecodeLength(_header);
      if (_length > _max) {
        _error = kRIVO_ErrFrameTooLarge;
        return Result{used, kError};
      }
      _content.clear();
      _content.reserve(std::min<size_t>(_length, kInitialReserve));
    }
  }
  // Also reached right after the header, so a length of 0 gives a message at once. If a header
  // announcing 3 bytes is followed by 5, take is 3, used is 11, and the last 2 bytes stay with the
  // caller for the next frame.
  size_t want = _length - _content.size();
  size_t take = std::min(want, length - used);
  if (take > 0) _content.append(data + used, take);
  used += take;
  if (_content.size() == _length) {
    _ready = true;
    return Result{used, kMessage};
  }
  return Result{used, kNeedMore};
}

void RIVO_FrameReader::takeMessage(RIVO_Message& out) {
  if (!_ready) {
    out.reset();
    return;
  }
  std::string next;
  next.swap(_content);
  out.bytes().swap(next);
  _ready = false;
  _headerFill = 0;
  _length = 0;
}
