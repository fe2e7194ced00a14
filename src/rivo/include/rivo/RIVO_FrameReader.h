#ifndef RIVO_FRAMEREADER_H
#define RIVO_FRAMEREADER_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "rivo/RIVO_ERPLv2.h"
#include "rivo/RIVO_Message.h"
#include "rivo/RIVO_Types.h"

// Turns a byte stream into whole ERPL v2 messages, with no socket involved.
// Bytes may arrive in pieces of any size; the reader keeps the partial frame
// between calls. Memory held grows with the bytes actually received, never
// with what a header announces. After an error the reader stays failed.
class RIVO_FrameReader {
 public:
  enum Status_t {
    kNeedMore,  // every byte given was consumed; no whole message yet
    kMessage,   // a message is complete: take it before feeding more
    kError      // the stream is not valid ERPL v2; see error()
  };
  struct Result {
    size_t consumed;  // bytes taken from the input
    Status_t status;
  };

  explicit RIVO_FrameReader(size_t maxMessageSize = RIVO_ERPLv2::kMaxMessageSize);

  // Consumes bytes up to the end of the next complete message (or of the
  // input). Feeding while a message waits to be taken, or after an error,
  // consumes nothing and repeats that status.
  Result feed(const char* data, size_t length);
  // Moves the completed message out; the reader then goes on with the next.
  void takeMessage(RIVO_Message& out);
  RIVOErr_t error() const { return _error; }
  bool failed() const { return _error != kRIVO_Ok; }
  // Whether part of a frame has been received.
  bool inFrame() const { return _headerFill > 0; }
  // Bytes of memory allocated for the current partial message's content (the
  // few bytes a string holds in itself do not count).
  size_t heldCapacity() const {
    return _content.capacity() > std::string().capacity() ? _content.capacity() : 0;
  }
  size_t maxMessageSize() const { return _max; }
  // Drops any partial frame and error.
  void reset();

 private:
  size_t _max;
  unsigned char _header[RIVO_ERPLv2::kHeaderSize];
  size_t _headerFill;
  uint32_t _length;
  std::string _content;
  bool _ready;
  RIVOErr_t _error;
};

#endif
