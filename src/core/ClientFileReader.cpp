#include "ClientFileReader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

namespace TVK {

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The separators XML allows around an attribute's name and its '='.
bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Appends up to `count` bytes from the current position; fewer when the file
// ends first. Reads in pieces, so a size the system reports wrongly (a
// directory's) never becomes one large allocation. False on a read error.
bool ReadBytes(std::FILE* f, unsigned long long count, std::string* out) {
  const size_t kPiece = 64 * 1024;
  while (count > 0) {
    size_t want = count < kPiece ? static_cast<size_t>(count) : kPiece;
    size_t old = out->size();
    out->resize(old + want);
    size_t got = std::fread(&(*out)[old], 1, want, f);
    out->resize(old + got);
    count -= got;
    if (got < want) return std::ferror(f) == 0;
  }
  return true;
}

// What text-mode reading does with line ends.
void ToLineFeeds(const std::string& raw, std::string* text) {
  text->clear();
  text->reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    text->push_back(raw[i]);
  }
}

}  // namespace

ClientFileReader::Result_t ClientFileReader::ReadText(const std::string& path, size_t maxBytes, std::string* text,
                                                      Content_t content) {
  text->clear();
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return kCannotOpen;
  if (std::fseek(file.get(), 0, SEEK_END) != 0) return kCannotOpen;
  const long size = std::ftell(file.get());
  if (size < 0) return kCannotOpen;
  // Each byte of text takes one or two bytes of the file (CR LF), so the
  // file's last 2 * maxBytes + 1 bytes give more than maxBytes of text: the
  // newest part is the same as if the whole file had been read.
  const unsigned long long length = static_cast<unsigned long long>(size);
  const unsigned long long window = maxBytes < (1ULL << 62) ? 2ULL * maxBytes + 1 : ~0ULL;
  unsigned long long start = 0;
  if (content == kPlainText && length > window) start = length - window;
  if (std::fseek(file.get(), static_cast<long>(start), SEEK_SET) != 0) return kCannotOpen;
  std::string raw;
  if (!ReadBytes(file.get(), length - start, &raw)) return kCannotOpen;
  file.reset();
  ToLineFeeds(raw, text);
  if (content == kConfiguration) MaskSecrets(text);
  return KeepNewest(text, maxBytes) ? kTruncated : kOk;
}

bool ClientFileReader::KeepNewest(std::string* text, size_t maxBytes) {
  if (text->size() <= maxBytes) return false;
  size_t start = text->size() - maxBytes;
  // `start` itself is a line start when the byte before it ends a line. A
  // line start far on (the cut fell inside a long line) would leave little
  // of what fits: then the part starts mid-line.
  const size_t nearEnough = std::min(kNearLineStart, maxBytes / 2);
  size_t lineEnd = text->find('\n', start - 1);
  if (lineEnd != std::string::npos && lineEnd + 1 < text->size() && lineEnd + 1 - start <= nearEnough)
    start = lineEnd + 1;
  text->erase(0, start);
  return true;
}

void ClientFileReader::MaskSecrets(std::string* xml) {
  static const char kName[] = "transactionKey";
  const size_t nameLength = std::strlen(kName);
  std::string& s = *xml;
  size_t pos = 0;
  while ((pos = s.find(kName, pos)) != std::string::npos) {
    // Only a whole attribute name: not part of a longer name.
    const bool startsName = pos == 0 || IsXmlSpace(s[pos - 1]);
    size_t i = pos + nameLength;
    while (i < s.size() && IsXmlSpace(s[i])) ++i;
    if (!startsName || i >= s.size() || s[i] != '=') {
      pos += nameLength;
      continue;
    }
    ++i;
    while (i < s.size() && IsXmlSpace(s[i])) ++i;
    if (i >= s.size() || (s[i] != '"' && s[i] != '\'')) {
      pos = i;
      continue;
    }
    const char quote = s[i++];
    for (; i < s.size() && s[i] != quote; ++i) s[i] = '?';
    pos = i;
  }
}

}  // namespace TVK
