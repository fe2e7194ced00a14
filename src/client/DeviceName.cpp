/*
 * Splits a device name into type and index in one pass from left to right, and fills *out only
 * once the whole name is accepted. For "btp12" the type becomes BTP and the index goes 1, then 1 *
 * 10 + 2 = 12.
 */
#include "DeviceName.h"

namespace TVK {

bool DeviceName::Parse(const std::string& name, DeviceName* out, std::string* error) {
  size_t i = 0;
  std::string type;
  while (i < name.size() && ((name[i] >= 'A' && name[i] <= 'Z') || (name[i] >= 'a' && name[i] <= 'z'))) {
    char c = name[i++];
    type += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  if (type.empty()) {
    if (error) *error = "device name '" + name + "' does not start with its type (letters)";
    return false;
  }
  if (i == name.size()) {
    if (error) *error = "device name '" + name + "' has no index (decimal digits after the type)";
    return false;
  }
  unsigned long index = 0;
  for (; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') {
      if (error) *error = "device name '" + name + "': the index must be decimal digits";
      return false;
    }
    index = index * 10 + static_cast<unsigned long>(name[i] - '0');
    // Checked after each digit, so a long run of digits is refused before index can overflow.
    // Leading zeros pass: PRT007 gives 7.
    if (index > 65535) {
      if (error) *error = "device name '" + name + "': the index is above 65535";
      return false;
    }
  }
  out->type = type;
  out->index = static_cast<unsigned short>(index);
  return true;
}

}  // namespace TVK
