// Xerces-C text (XMLCh) as std::string for log lines and path handling, in
// the local code page; null gives an empty string.
#ifndef TVK_CONF_XMLTEXT_H
#define TVK_CONF_XMLTEXT_H

#include <string>

#include <xercesc/util/XMLString.hpp>

namespace TVK {

inline std::string Transcode(const XMLCh* text) {
  if (text == nullptr) return std::string();
  char* local = xercesc::XMLString::transcode(text);
  std::string result(local != nullptr ? local : "");
  xercesc::XMLString::release(&local);
  return result;
}

}  // namespace TVK

#endif
