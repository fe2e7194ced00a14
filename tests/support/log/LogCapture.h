// Collects the log lines posted while it lives, for tests to look at.
//
// has() and count() compare a line's text with the text asked for as the
// capture was told (the whole text by default, or anywhere in the line);
// hasExact(), hasPrefix(), find() and anyContains() always compare as their
// names say. TVK_TEST_SHOW_LOG=1 also prints every line to standard error,
// formatted as the log file has it.
#ifndef TVK_TESTS_SUPPORT_LOGCAPTURE_H
#define TVK_TESTS_SUPPORT_LOGCAPTURE_H

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "TraceRegistration.h"
#include "tracer/Trace.h"

namespace tvktest {

struct LogLine {
  int group;
  int level;
  std::string text;
  std::string errorName;  // empty unless the message reports a failure
  int errorCode;
};

enum class LogMatch {
  Exact,     // the line's text is the text asked for
  Contains,  // the text asked for stands somewhere in the line
};

// The way of matching is a template argument rather than a base class's
// constructor argument: a handler registers itself while it is built, and a
// derived class would change the object's dynamic type under a thread that
// already logs into it (a race ThreadSanitizer reports). So the class is final.
template <LogMatch kMatch>
class BasicLogCapture final : public tracer::TraceHandler {
 public:
  using Line = LogLine;

  explicit BasicLogCapture(const std::vector<int>& levels = AllLogLevels()) : _registration(this, levels) {}
  BasicLogCapture(const BasicLogCapture&) = delete;
  BasicLogCapture& operator=(const BasicLogCapture&) = delete;

  void write(const tracer::TraceRecord& record) override {
    std::lock_guard<std::mutex> g(_lock);
    if (std::getenv("TVK_TEST_SHOW_LOG") != nullptr) std::cerr << tracer::FormatRecord(record) << "\n";
    _lines.push_back(
        LogLine{record.group, record.level, record.text, record.errorName ? record.errorName : "", record.errorCode});
  }

  // Tests look at the lines right after the call that logs them.
  bool synchronous() const override { return true; }

  std::vector<LogLine> lines() const {
    std::lock_guard<std::mutex> g(_lock);
    return _lines;
  }
  std::vector<LogLine> records() const { return lines(); }
  // The texts logged at `level`, in order.
  std::vector<std::string> texts(int level) const {
    std::vector<std::string> out;
    for (const LogLine& l : lines())
      if (l.level == level) out.push_back(l.text);
    return out;
  }
  // The texts logged at any level, in order.
  std::vector<std::string> all() const {
    std::vector<std::string> out;
    for (const LogLine& l : lines()) out.push_back(l.text);
    return out;
  }

  // Lines at `level` that match `text`.
  int count(int level, const std::string& text) const {
    int n = 0;
    for (const LogLine& l : lines())
      if (l.level == level && matches(l.text, text)) ++n;
    return n;
  }
  // Lines at any level that match `text`.
  int count(const std::string& text) const {
    int n = 0;
    for (const LogLine& l : lines())
      if (matches(l.text, text)) ++n;
    return n;
  }
  bool has(int level, const std::string& text) const { return count(level, text) > 0; }

  // True when a line at `level` equals `text`.
  bool hasExact(int level, const std::string& text) const {
    for (const LogLine& l : lines())
      if (l.level == level && l.text == text) return true;
    return false;
  }
  // True when a line at `level` begins with `prefix`.
  bool hasPrefix(int level, const std::string& prefix) const {
    for (const LogLine& l : lines())
      if (l.level == level && StartsWith(l.text, prefix)) return true;
    return false;
  }
  // The first line at `level` that begins with `prefix`, or "".
  std::string find(int level, const std::string& prefix) const {
    for (const LogLine& l : lines())
      if (l.level == level && StartsWith(l.text, prefix)) return l.text;
    return "";
  }
  // True when some line at any level contains `needle`.
  bool anyContains(const std::string& needle) const {
    for (const LogLine& l : lines())
      if (l.text.find(needle) != std::string::npos) return true;
    return false;
  }

  // Every line as "<level> <text>", one a line, for failure messages.
  std::string dump() const {
    std::string out;
    for (const LogLine& l : lines()) out += std::to_string(l.level) + " " + l.text + "\n";
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> g(_lock);
    _lines.clear();
  }

 private:
  static bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
  }
  bool matches(const std::string& line, const std::string& text) const {
    return kMatch == LogMatch::Exact ? line == text : line.find(text) != std::string::npos;
  }

  mutable std::mutex _lock;
  std::vector<LogLine> _lines;
  TraceRegistration _registration;  // last: see TraceRegistration.h
};

using LogCapture = BasicLogCapture<LogMatch::Exact>;
// The capture whose has() and count() look for the text anywhere in a line.
using SubstringLogCapture = BasicLogCapture<LogMatch::Contains>;

}  // namespace tvktest

#endif
