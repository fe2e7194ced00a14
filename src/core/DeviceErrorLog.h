// What went wrong last with each device, for the status endpoint: the log's
// own error lines, attributed to the devices they concern. Messages about a
// device or a port begin with its name in square brackets ("[BTP1] ...",
// "[COM1] ..."); others name it in the text ("Error while opening
// tarvik-prt1: ..."). A line about a port concerns every device on it.
//
// A device's error that follows lines about its port (each within two
// seconds of the one before) is their consequence ("[COM1] Cannot open
// port: ...", then "[BTP1] Cannot open a connection point for COM1"): the
// last of those port lines, warning or error, is kept in its place, since it
// says why. The same error again keeps the time it first came, so a port
// tried again every few seconds reads "since" its first failure.
//
// Threads: note() runs on the log writer's thread (the handler is
// asynchronous); lastError() on the status endpoint's thread. One mutex of
// its own guards the table; nothing is logged while it is held.
#ifndef TVK_DEVICEERRORLOG_H
#define TVK_DEVICEERRORLOG_H

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "toolbox/ThreadMutex.h"
#include "toolbox/ThreadSafety.h"
#include "tracer/Trace.h"

namespace TVK {

class Configuration;

class DeviceErrorLog : public tracer::TraceHandler {
 public:
  // A port line at most this long before a device's error is its cause.
  static const int64_t kCauseGapMs = 2000;
  // Longest text kept (a line can carry a whole document).
  static const size_t kMaxTextLength = 512;

  // Each device's name with its port's name ("" without a port).
  typedef std::vector<std::pair<std::string, std::string>> DeviceNames;

  // The one log of the service, attached to the trace manager from Start
  // (before the devices open) to Stop (once they are closed). Start again
  // takes the devices of the new configuration; what is known of devices it
  // still has is kept.
  static void Start(const Configuration& configuration);
  static void Stop();
  struct LastError_t {
    std::string text;
    int64_t sinceMs = 0;  // wall clock: when it first came
    int64_t lastMs = 0;   // when it came last
    uint64_t count = 0;   // times in a row
  };
  // The device's last error; false when it has had none (or no log runs).
  static bool LastError(const std::string& device, LastError_t* error);

  explicit DeviceErrorLog(const DeviceNames& devices) { follow(devices); }
  void follow(const DeviceNames& devices) TVK_EXCLUDES(_lock);
  // One warning or error line (level kLogWarning or kLogError) at wallMs.
  void note(int level, const std::string& text, int64_t wallMs) TVK_EXCLUDES(_lock);
  bool lastError(const std::string& device, LastError_t* error) const TVK_EXCLUDES(_lock);

  void write(const tracer::TraceRecord& r) override { note(r.level, r.text, r.wallMs); }

  // Whether `text` concerns `name`: the name as a word of its own, "[BTP1]"
  // as well as "opening tarvik-prt1:" (a name ending in a digit may be
  // followed by a letter, not by a digit: COM1 is not COM10).
  static bool Mentions(const std::string& text, const std::string& name);

 private:
  struct Entry {
    std::string port;
    // The last line about the port alone, and when any line about the device came.
    std::string portText;
    int64_t portMs = 0;
    int64_t lineMs = 0;
    LastError_t error;
  };

  mutable toolbox::Mutex _lock;
  std::map<std::string, Entry> _devices TVK_GUARDED_BY(_lock);
};

}  // namespace TVK

#endif
