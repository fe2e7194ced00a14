// Byte rows written the way the tests read them: B({0x02, 0x41}) and Text("AB").
#ifndef TVK_TESTS_DEVSIM_TESTBYTES_H
#define TVK_TESTS_DEVSIM_TESTBYTES_H

#include <initializer_list>
#include <string>

#include "LinkSettings.h"

namespace devsimtest {

inline devsim::Bytes B(std::initializer_list<int> v) {
  devsim::Bytes b;
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
  return b;
}

inline devsim::Bytes Text(const std::string& s) { return devsim::Bytes(s.begin(), s.end()); }

}  // namespace devsimtest

#endif
