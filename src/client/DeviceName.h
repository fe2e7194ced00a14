// A device as clients name it: letters for the type, then the decimal index
// (BTP1, PRT12).
#ifndef TVK_CLIENT_DEVICENAME_H
#define TVK_CLIENT_DEVICENAME_H

#include <string>

namespace TVK {

struct DeviceName {
  std::string type;
  unsigned short index = 0;

  // Splits `name` into its leading letters (upper-cased, as configured types
  // always are) and its trailing decimal digits. Fails, with a reason in
  // *error, on an empty type, a missing or non-decimal index, or an index
  // above 65535.
  static bool Parse(const std::string& name, DeviceName* out, std::string* error);

  // Type followed by the decimal index.
  std::string str() const { return type + std::to_string(index); }
};

}  // namespace TVK

#endif
