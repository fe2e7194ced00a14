#include "rivo/RIVO_AddressReport.h"

RIVO_AddressReport::RIVO_AddressReport(uint32_t intervalMs, size_t maxAddresses)
    : _intervalMs(intervalMs), _maxAddresses(maxAddresses) {}

bool RIVO_AddressReport::shouldLog(uint32_t address, uint32_t nowMs, unsigned long* quieted) {
  std::lock_guard<std::mutex> lk(_m);
  auto it = _entries.find(address);
  if (it != _entries.end()) {
    if (static_cast<uint32_t>(nowMs - it->second.lastMs) < _intervalMs) {
      ++it->second.quieted;
      return false;
    }
    *quieted = it->second.quieted;
    it->second = Entry{nowMs, 0};
    return true;
  }
  if (_entries.size() >= _maxAddresses) {
    // Forget the addresses whose interval has passed; if all are recent the
    // table starts over, which costs at most one more line per address.
    for (auto e = _entries.begin(); e != _entries.end();) {
      if (static_cast<uint32_t>(nowMs - e->second.lastMs) >= _intervalMs) {
        e = _entries.erase(e);
      } else {
        ++e;
      }
    }
    if (_entries.size() >= _maxAddresses) _entries.clear();
  }
  _entries[address] = Entry{nowMs, 0};
  *quieted = 0;
  return true;
}

std::string RIVO_AddressReport::QuietedText(unsigned long quieted) {
  if (quieted == 0) return std::string();
  return " (and " + std::to_string(quieted) + " more from this address since the last report)";
}
