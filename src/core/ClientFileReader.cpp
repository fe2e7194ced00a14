#include "ClientFileReader.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace TVK {

ClientFileReader::Result_t ClientFileReader::ReadText(const std::string& path, size_t maxBytes, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return kCannotOpen;
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  text->clear();
  text->reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    text->push_back(raw[i]);
  }
  if (text->size() <= maxBytes) return kOk;
  size_t start = text->size() - maxBytes;
  size_t newline = text->find('\n', start);
  // Without a line end in the kept part, keep the bytes as they are.
  if (newline != std::string::npos && newline + 1 < text->size()) start = newline + 1;
  text->erase(0, start);
  return kTruncated;
}

void ClientFileReader::MaskSecrets(std::string* xml) {
  static const char kName[] = "transactionKey";
  const size_t nameLength = std::strlen(kName);
  std::string& s = *xml;
  size_t pos = 0;
  while ((pos = s.find(kName, pos)) != std::string::npos) {
    size_t i = pos + nameLength;
    // Only a whole attribute name: not part of a longer name.
    bool startsName = pos == 0 || std::strchr(" \t\r\n", s[pos - 1]) != nullptr;
    while (i < s.size() && std::strchr(" \t\r\n", s[i]) != nullptr) ++i;
    if (!startsName || i >= s.size() || s[i] != '=') {
      pos += nameLength;
      continue;
    }
    ++i;
    while (i < s.size() && std::strchr(" \t\r\n", s[i]) != nullptr) ++i;
    if (i >= s.size() || (s[i] != '"' && s[i] != '\'')) {
      pos = i;
      continue;
    }
    char quote = s[i++];
    for (; i < s.size() && s[i] != quote; ++i) s[i] = '?';
    pos = i;
  }
}

}  // namespace TVK
