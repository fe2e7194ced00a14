// The settings string of a serial port, read the same way on every system;
// each backend turns the result into its own line settings (termios, DCB).
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <sstream>

#include "SerialBackend.h"
#include "SerialPort.h"

namespace platform {

namespace {

// Splits the text at white space into key=value items and applies them in turn to a local
// SerialSettings. The caller's struct is written only after the last item has passed; the first
// bad item ends the parse through Fail, whose false is returned directly. Keys and values are
// matched case-sensitively, in any order, and a repeated key keeps its last value.
bool Fail(SerialError* error, const std::string& text) {
  if (error != nullptr) {
    error->code = SerialInvalidArgumentCode();
    error->text = text;
    error->step.clear();
  }
  return false;
}

// *out changes only for the exact words "on" and "off".
bool OnOff(const std::string& value, bool* out) {
  if (value == "on") return *out = true, true;
  if (value == "off") return *out = false, true;
  return false;
}

}  // namespace

bool SerialParseSettings(const std::string& text, SerialSettings* settings, SerialError* error) {
  // Settings the text doesn't name keep the struct's own defaults, so an empty text succeeds with
  // all of them.
  SerialSettings s;
  std::istringstream in(text);
  std::string item;
  while (in >> item) {
    // Only the first '=' splits: "STOP=1=2" has the value "1=2" and is refused.
    size_t eq = item.find('=');
    if (eq == std::string::npos) return Fail(error, "no '=' in setting '" + item + "'");
    const std::string key = item.substr(0, eq);
    const std::string value = item.substr(eq + 1);
    bool ok = true;
    if (key == "BAUD") {
      char* end = nullptr;
      errno = 0;
      // strtoul accepts a minus sign and wraps the number round, hence the test for '-' below. It
      // reports overflow only through errno, which is therefore cleared first. "9600x" fails
      // because end stops at the 'x'. Where unsigned long has 64 bits, the last test refuses
      // 4294967296, which the cast would turn into 0.
      unsigned long rate = value.empty() ? 0 : strtoul(value.c_str(), &end, 10);
      ok = !value.empty() && *end == '\0' && errno == 0 && value[0] != '-' && rate <= 0xFFFFFFFFul;
      s.baud = static_cast<uint32_t>(rate);
    } else if (key == "DATA") {
      ok = value.size() == 1 && value[0] >= '5' && value[0] <= '8';
      if (ok) s.dataBits = value[0] - '0';
    } else if (key == "PARITY") {
      ok = value.size() == 1 && strchr("NOEMS", value[0]) != nullptr;
      if (ok) s.parity = value[0];
    } else if (key == "STOP") {
      if (value == "1") s.stopBits = SerialSettings::kStop1;
      else if (value == "1.5") s.stopBits = SerialSettings::kStop1_5;
      else if (value == "2") s.stopBits = SerialSettings::kStop2;
      else ok = false;
    } else if (key == "to") {
      ok = OnOff(value, &s.timeout);
    } else if (key == "xon") {
      ok = OnOff(value, &s.xon);
    } else if (key == "odsr") {
      ok = OnOff(value, &s.outDsr);
    } else if (key == "octs") {
      ok = OnOff(value, &s.outCts);
    } else if (key == "idsr") {
      ok = OnOff(value, &s.inDsr);
    } else if (key == "dtr") {
      if (value == "on") s.dtr = SerialSettings::kDtrOn;
      else if (value == "off") s.dtr = SerialSettings::kDtrOff;
      else if (value == "hs") s.dtr = SerialSettings::kDtrHandshake;
      else ok = false;
    } else if (key == "rts") {
      if (value == "on") s.rts = SerialSettings::kRtsOn;
      else if (value == "off") s.rts = SerialSettings::kRtsOff;
      else if (value == "hs") s.rts = SerialSettings::kRtsHandshake;
      else if (value == "tg") s.rts = SerialSettings::kRtsToggle;
      else ok = false;
    } else {
      return Fail(error, "unknown setting '" + item + "'");
    }
    if (!ok) return Fail(error, "bad value in setting '" + item + "'");
  }
  *settings = s;
  return true;
}

}  // namespace platform
