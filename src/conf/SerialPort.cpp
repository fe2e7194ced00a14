#include <sstream>

#include "TVK/Log.h"
#include "TVK/PhysicalPort.h"

namespace TVK {

namespace {

// Shared fallback of the enum printers; it keeps the raw number so that the log shows which value
// was out of range.
toolbox::OString BadValue(int value) {
  std::ostringstream os;
  os << "BAD VALUE " << value;
  return toolbox::OString(os.str());
}

const char* YesNo(bool v) { return v ? "Yes" : "No"; }
const char* OnOff(bool v) { return v ? "On" : "Off"; }

// IsStandardBaudrate looks for an exact match here, so the order of entries does not matter. 57600
// is the highest rate listed, and 115200 is therefore not reported as standard.
const unsigned long kStandardBaudrates[] = {300,   600,   1200,  1800,  2400,  3600,  4800,
                                            7200,  9600,  14400, 19200, 28800, 38400, 57600};

}  // namespace

// ---- Win32FlowControl -------------------------------------------------------

SerialPort::Win32FlowControl::Win32FlowControl(bool to, bool xon, bool dsr, bool idsr, bool octs,
                                               Dtr_t dtr, Rts_t rts)
    : _to(to), _xon(xon), _dsr(dsr), _idsr(idsr), _octs(octs), _dtr(dtr), _rts(rts) {}

// Text outside these three words, the empty string included, gives BAD_DTR. "tg" is understood for
// RTS only and is rejected here.
SerialPort::Win32FlowControl::Dtr_t SerialPort::Win32FlowControl::StringToWin32Dtr(
    const toolbox::OString& text) {
  if (text == "on") return DTR_ON;
  if (text == "off") return DTR_OFF;
  if (text == "hs") return DTR_HS;
  return BAD_DTR;
}

SerialPort::Win32FlowControl::Rts_t SerialPort::Win32FlowControl::StringToWin32Rts(
    const toolbox::OString& text) {
  if (text == "on") return RTS_ON;
  if (text == "off") return RTS_OFF;
  if (text == "hs") return RTS_HS;
  if (text == "tg") return RTS_TG;
  return BAD_RTS;
}

// Yields the same words that StringToWin32Dtr reads, so a valid value survives a round trip; a new
// enumerator needs a line in both functions.
toolbox::OString SerialPort::Win32FlowControl::Win32DtrToString(Dtr_t dtr) {
  switch (dtr) {
    case DTR_ON: return "on";
    case DTR_OFF: return "off";
    case DTR_HS: return "hs";
    default: return BadValue(dtr);
  }
}

// Mirrors StringToWin32Rts in the same way, with "tg" as the additional word.
toolbox::OString SerialPort::Win32FlowControl::Win32RtsToString(Rts_t rts) {
  switch (rts) {
    case RTS_ON: return "on";
    case RTS_OFF: return "off";
    case RTS_HS: return "hs";
    case RTS_TG: return "tg";
    default: return BadValue(rts);
  }
}

// ---- SerialPort -------------------------------------------------------------

SerialPort::SerialPort(const toolbox::OString& name, uint32_t baudrate, DataBits_t dataBits,
                       Parity_t parity, StopBits_t stopBits, const Win32FlowControl& flowControl,
                       bool reconnect, bool modeSupported, bool alwaysOnline, bool purgeActivated,
                       bool ctsOffOnWrite, bool powerIsOnlineStatus)
    : PhysicalPort(name),
      _baudrate(baudrate),
      _dataBits(dataBits),
      _parity(parity),
      _stopBits(stopBits),
      _flowControl(flowControl),
      _reconnect(reconnect),
      _modeSupported(modeSupported),
      _alwaysOnline(alwaysOnline),
      _powerIsOnlineStatus(powerIsOnlineStatus),
      _purgeActivated(purgeActivated),
      _ctsOffOnWrite(ctsOffOnWrite) {}

bool SerialPort::IsStandardBaudrate(unsigned long baudrate) {
  for (unsigned long standard : kStandardBaudrates) {
    if (baudrate == standard) return true;
  }
  return false;
}

SerialPort::DataBits_t SerialPort::IntToDataBits(unsigned char bits) {
  // The cast relies on the enumerators having the bit count as their numeric value: 8 becomes the
  // enumerator equal to 8. The range test keeps 4 or 9 from turning into an enum value without a
  // meaning.
  if (bits >= 5 && bits <= 8) return static_cast<DataBits_t>(bits);
  return BAD_DATA_BITS;
}

SerialPort::Parity_t SerialPort::StringToParity(const toolbox::OString& text) {
  if (text == "N") return PARITY_N;
  if (text == "O") return PARITY_O;
  if (text == "E") return PARITY_E;
  if (text == "M") return PARITY_M;
  if (text == "S") return PARITY_S;
  return BAD_PARITY;
}

// Compares text and does not parse a number, so "1.5" needs no floating point and "1.0" or "2.0"
// gives BAD_STOP_BITS.
SerialPort::StopBits_t SerialPort::StringToStopBits(const toolbox::OString& text) {
  if (text == "1") return STOP_BITS_1;
  if (text == "1.5") return STOP_BITS_1_5;
  if (text == "2") return STOP_BITS_2;
  return BAD_STOP_BITS;
}

toolbox::OString SerialPort::ParityToString(Parity_t parity) {
  switch (parity) {
    case PARITY_N: return "[N]one";
    case PARITY_O: return "[O]dd";
    case PARITY_E: return "[E]ven";
    case PARITY_M: return "[M]ark";
    case PARITY_S: return "[S]pace";
    default: return BadValue(parity);
  }
}

// Log text as well; StringToStopBits takes only the part inside the brackets.
toolbox::OString SerialPort::StopBitsToString(StopBits_t stopBits) {
  switch (stopBits) {
    case STOP_BITS_1: return "[1] bits";
    case STOP_BITS_1_5: return "[1.5] bits";
    case STOP_BITS_2: return "[2] bits";
    default: return BadValue(stopBits);
  }
}

void SerialPort::printSettings() const {
  TVK_INFO("Serial Port " << _name << ":");
  TVK_INFO("\t- Baudrate = " << _baudrate);
  // The cast prints the data bits as a plain number, such as 8. BAD_DATA_BITS would also appear as
  // its bare number here, without the BAD VALUE text that the enum printers add.
  TVK_INFO("\t- Data bits = " << static_cast<int>(_dataBits));
  TVK_INFO("\t- Parity = " << ParityToString(_parity));
  TVK_INFO("\t- Stop bits = " << StopBitsToString(_stopBits));
  TVK_INFO("\t- Mode supported = " << YesNo(_modeSupported));
  TVK_INFO("\t- Always online = " << YesNo(_alwaysOnline));
  TVK_INFO("\t- Power is online status = " << YesNo(_powerIsOnlineStatus));
  TVK_INFO("\t- CTS off during write = " << YesNo(_ctsOffOnWrite));
  TVK_INFO("\t- Purge serial buffer when power off = " << YesNo(_purgeActivated));
  TVK_INFO("\t- Flow control:");
  TVK_INFO("\t\t- to = " << OnOff(_flowControl.getTo()));
  TVK_INFO("\t\t- xon = " << OnOff(_flowControl.getXon()));
  TVK_INFO("\t\t- dsr = " << OnOff(_flowControl.getDsr()));
  TVK_INFO("\t\t- idsr = " << OnOff(_flowControl.getIdsr()));
  TVK_INFO("\t\t- octs = " << OnOff(_flowControl.getOcts()));
  TVK_INFO("\t\t- dtr = " << Win32FlowControl::Win32DtrToString(_flowControl.getDtr()));
  TVK_INFO("\t\t- rts = " << Win32FlowControl::Win32RtsToString(_flowControl.getRts()));
}

}  // namespace TVK
