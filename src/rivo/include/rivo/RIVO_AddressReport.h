#ifndef RIVO_ADDRESSREPORT_H
#define RIVO_ADDRESSREPORT_H

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

// Says when something that happens per connection (a refusal, a connection
// cut for silence) is worth a log line: once per address and interval, with
// the number of times it was kept quiet in between. A flood of connections
// then costs a few lines, not one per connection. Any thread.
class RIVO_AddressReport {
 public:
  explicit RIVO_AddressReport(uint32_t intervalMs = 60000, size_t maxAddresses = 1024);

  // Whether to log the event for `address` now (nowMs on a monotonic clock
  // that may wrap). When true, *quieted is the number of events of that
  // address that were not logged since its last line.
  bool shouldLog(uint32_t address, uint32_t nowMs, unsigned long* quieted);
  // What a line adds for the events kept quiet: "" or
  // " (and N more from this address since the last report)".
  static std::string QuietedText(unsigned long quieted);

 private:
  struct Entry {
    uint32_t lastMs;
    unsigned long quieted;
  };
  const uint32_t _intervalMs;
  const size_t _maxAddresses;
  std::mutex _m;
  std::map<uint32_t, Entry> _entries;
};

#endif
