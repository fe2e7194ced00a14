#include "rivo/RIVO_AcceptPolicy.h"

#include <algorithm>

bool RIVO_AcceptPolicy::isTrusted(uint32_t address) const {
  return std::find(trusted.begin(), trusted.end(), address) != trusted.end();
}

bool RIVO_AcceptPolicy::isAllowed(uint32_t address) const {
  if (allowed.empty() || isTrusted(address)) return true;
  for (const RIVO_AddressRange& range : allowed)
    if (range.contains(address)) return true;
  return false;
}
