// Reads the files that clients may fetch: the log file and the configuration
// file, as text (CR LF becomes LF), bounded to what one reply can carry.
#ifndef TVK_CLIENTFILEREADER_H
#define TVK_CLIENTFILEREADER_H

#include <cstddef>
#include <string>

namespace TVK {

class ClientFileReader {
 public:
  enum Result_t { kOk = 0, kCannotOpen = 1, kTruncated = 2 };

  // Reads `path` into `text` with every CR LF pair turned into LF. When the
  // text is longer than maxBytes, only its newest part is kept: the last
  // maxBytes bytes, starting after the first line end inside them so the
  // first line is whole; the result is then kTruncated.
  static Result_t ReadText(const std::string& path, size_t maxBytes, std::string* text);

  // Replaces the value of every transactionKey attribute by as many '?' as it
  // has characters, so the RFID key never leaves the workstation.
  static void MaskSecrets(std::string* xml);
};

}  // namespace TVK

#endif
