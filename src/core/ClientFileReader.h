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
  enum Content_t {
    kPlainText = 0,
    // Read whole, its transaction keys masked before any cut, so a cut never
    // leaves part of a key in clear.
    kConfiguration = 1
  };

  // Reads `path` into `text` with every CR LF pair turned into LF. When the
  // text is longer than maxBytes only its newest part is kept (KeepNewest) and
  // the result is kTruncated. Plain text is never read whole when it is long:
  // only the end that can hold the kept part. A file that cannot be opened or
  // read (a directory, say) gives kCannotOpen.
  static Result_t ReadText(const std::string& path, size_t maxBytes, std::string* text,
                           Content_t content = kPlainText);

  // Cuts `text` to at most maxBytes from its end, starting at a line start so
  // the first line is whole, when one comes within kNearLineStart bytes (and
  // half of maxBytes) of the cut; otherwise the last maxBytes bytes as they
  // are, so a long line never leaves the part nearly empty. Returns whether
  // it cut.
  static bool KeepNewest(std::string* text, size_t maxBytes);
  static constexpr size_t kNearLineStart = 4096;

  // Replaces each byte of the value of every transactionKey attribute by '?'
  // (the text keeps its length), so the RFID key never leaves the workstation.
  static void MaskSecrets(std::string* xml);
};

}  // namespace TVK

#endif
