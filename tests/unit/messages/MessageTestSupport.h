// Helpers for the message tests: a byte builder that spells out the wire form
// field by field (independent of the encoder under test), and a log capture.
#ifndef TVK_TESTS_MESSAGETESTSUPPORT_H
#define TVK_TESTS_MESSAGETESTSUPPORT_H

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tracer/Trace.h"

namespace tvktest {

class Wire {
 public:
  Wire& c(int v) {
    _b += static_cast<char>(v);
    _b += '|';
    return *this;
  }
  Wire& b(bool v) { return c(v ? 1 : 0); }
  Wire& i(int32_t v) { return be(static_cast<uint32_t>(v), 4); }
  Wire& u(uint32_t v) { return be(v, 4); }
  Wire& l(int64_t v) { return be(static_cast<uint64_t>(v), 8); }
  Wire& t(const std::string& s) {
    u(static_cast<uint32_t>(s.size()));
    _b += s;
    return *this;
  }
  // A buffer: its length, then each byte as a char field.
  Wire& buf(const std::string& s) {
    u(static_cast<uint32_t>(s.size()));
    for (char ch : s) c(static_cast<unsigned char>(ch));
    return *this;
  }
  Wire& raw(const std::string& s) {
    _b += s;
    return *this;
  }
  // Remembers the current length as one where the message may legally end.
  Wire& mark() {
    _marks.push_back(_b.size());
    return *this;
  }
  const std::string& str() const { return _b; }
  const std::vector<size_t>& marks() const { return _marks; }

 private:
  Wire& be(uint64_t v, int n) {
    for (int k = n - 1; k >= 0; --k) _b += static_cast<char>((v >> (8 * k)) & 0xFF);
    return *this;
  }
  std::string _b;
  std::vector<size_t> _marks;
};

struct LogLine {
  int level;
  std::string text;
  std::string errorName;
};

// Collects every message of group 5 at levels 2, 3, 5 and 9 while alive.
class LogCapture : public tracer::TraceHandler {
 public:
  LogCapture() {
    if (tracer::TraceMgr::GetSingleton() == nullptr) tracer::TraceMgr::CreateSingleton(true);
    tracer::Filter f;
    f.set(5, 2);
    f.set(5, 3);
    f.set(5, 5);
    f.set(5, 9);
    tracer::TraceMgr::GetSingleton()->registerHandler(this, f);
  }
  ~LogCapture() override { tracer::TraceMgr::GetSingleton()->shutdownHandler(this, 8, 11, 0); }
  void write(const tracer::TraceRecord& r) override {
    std::lock_guard<std::mutex> g(_m);
    _lines.push_back(LogLine{r.level, r.text, r.errorName ? r.errorName : ""});
  }
  std::vector<LogLine> lines() {
    std::lock_guard<std::mutex> g(_m);
    return _lines;
  }
  bool has(int level, const std::string& text) {
    for (const LogLine& l : lines())
      if (l.level == level && l.text == text) return true;
    return false;
  }
  // Whether any line at any level contains `needle`.
  bool anyContains(const std::string& needle) {
    for (const LogLine& l : lines())
      if (l.text.find(needle) != std::string::npos) return true;
    return false;
  }
  void clear() {
    std::lock_guard<std::mutex> g(_m);
    _lines.clear();
  }

 private:
  std::mutex _m;
  std::vector<LogLine> _lines;
};

}  // namespace tvktest

#endif
