// The port records: what the configuration file says about the port through
// which a device is reached. The drivers open and drive the port; these
// records only hold the settings. Every record is copyable.
#ifndef TVK_PHYSICALPORT_H
#define TVK_PHYSICALPORT_H

#include <cstdint>

#include "TVK/Export.h"
#include "toolbox/OString.h"

namespace TVK {

class TVK_CONF_API PhysicalPort {
 public:
  enum PortType_t {
    SERIAL_PORT = 0,
    PARALLEL_PORT = 1,
    SPOOLER_PORT = 2,
    TRACIENT_PORT = 3,
    AT9000_PORT = 4
  };

  static const toolbox::OString kTVK_SerialPortPrefix;    // "COM"
  static const toolbox::OString kTVK_ParallelPortPrefix;  // "LPT"

  explicit PhysicalPort(const toolbox::OString& name);
  virtual ~PhysicalPort();
  virtual PortType_t getType() const = 0;
  // Logs the settings at info level, one message per line.
  virtual void printSettings() const = 0;

  const toolbox::OString& getName() const { return _name; }

  // "COM" (case matters) followed by a decimal number from 1 to 255.
  static bool ValidSerialPortName(const toolbox::OString& name);
  // "LPT" followed by a decimal number from 1 to 255.
  static bool ValidParallelPortName(const toolbox::OString& name);
  // Any name but the empty one: spooler printer names may contain blanks.
  static bool ValidSpoolerPortName(const toolbox::OString& name);

 protected:
  toolbox::OString _name;
};

class TVK_CONF_API SerialPort : public PhysicalPort {
 public:
  // The most serial ports the service opens at once; the devices of any
  // port beyond them stay unplugged.
  static constexpr int kMaxOpenPorts = 32;
  // The stored value is the number of bits itself.
  enum DataBits_t { BAD_DATA_BITS = -1, DATA_BITS_5 = 5, DATA_BITS_6 = 6, DATA_BITS_7 = 7, DATA_BITS_8 = 8 };
  // Named by the configuration's letters: winbase.h takes PARITY_NONE ... as
  // macros.
  enum Parity_t {
    BAD_PARITY = -1,
    PARITY_N = 0,
    PARITY_O = 1,
    PARITY_E = 2,
    PARITY_M = 3,
    PARITY_S = 4
  };
  enum StopBits_t { BAD_STOP_BITS = -1, STOP_BITS_1 = 0, STOP_BITS_1_5 = 1, STOP_BITS_2 = 2 };

  // Line control settings, as the system's own "mode" notation names them.
  class TVK_CONF_API Win32FlowControl {
   public:
    enum Dtr_t { BAD_DTR = -1, DTR_ON = 0, DTR_OFF = 1, DTR_HS = 2 };
    enum Rts_t { BAD_RTS = -1, RTS_ON = 0, RTS_OFF = 1, RTS_HS = 2, RTS_TG = 3 };

    Win32FlowControl(bool to = false, bool xon = false, bool dsr = false, bool idsr = false,
                     bool octs = false, Dtr_t dtr = DTR_ON, Rts_t rts = RTS_ON);

    bool getTo() const { return _to; }
    bool getXon() const { return _xon; }
    bool getDsr() const { return _dsr; }
    bool getIdsr() const { return _idsr; }
    bool getOcts() const { return _octs; }
    Dtr_t getDtr() const { return _dtr; }
    Rts_t getRts() const { return _rts; }

    // "on", "off", "hs" (and "tg" for RTS); BAD_DTR / BAD_RTS otherwise.
    static Dtr_t StringToWin32Dtr(const toolbox::OString& text);
    static Rts_t StringToWin32Rts(const toolbox::OString& text);
    // The file text, or "BAD VALUE " followed by the number.
    static toolbox::OString Win32DtrToString(Dtr_t dtr);
    static toolbox::OString Win32RtsToString(Rts_t rts);

   private:
    bool _to;
    bool _xon;
    bool _dsr;
    bool _idsr;
    bool _octs;
    Dtr_t _dtr;
    Rts_t _rts;
  };

  SerialPort(const toolbox::OString& name, uint32_t baudrate, DataBits_t dataBits, Parity_t parity,
             StopBits_t stopBits, const Win32FlowControl& flowControl, bool reconnect,
             bool modeSupported, bool alwaysOnline, bool purgeActivated, bool ctsOffOnWrite,
             bool powerIsOnlineStatus);

  PortType_t getType() const override { return SERIAL_PORT; }
  void printSettings() const override;

  uint32_t getBaudrate() const { return _baudrate; }
  DataBits_t getDataBits() const { return _dataBits; }
  Parity_t getParity() const { return _parity; }
  StopBits_t getStopBits() const { return _stopBits; }
  const Win32FlowControl& getFlowControl() const { return _flowControl; }
  bool isReconnectEnabled() const { return _reconnect; }
  bool isModeSupported() const { return _modeSupported; }
  bool isAlwaysOnline() const { return _alwaysOnline; }
  bool isPowerOnlineStatus() const { return _powerIsOnlineStatus; }
  bool isPurgeActivated() const { return _purgeActivated; }
  bool isCTSOffOnWrite() const { return _ctsOffOnWrite; }

  // 300 to 57600 in the classic steps; 115200 and above are not standard.
  static bool IsStandardBaudrate(unsigned long baudrate);
  // The conversions of the file texts; BAD_... (-1) for anything else.
  static DataBits_t IntToDataBits(unsigned char bits);
  static Parity_t StringToParity(const toolbox::OString& text);
  static StopBits_t StringToStopBits(const toolbox::OString& text);
  // "[N]one" ... "[S]pace", "[1] bits" ... "[2] bits", or "BAD VALUE " + number.
  static toolbox::OString ParityToString(Parity_t parity);
  static toolbox::OString StopBitsToString(StopBits_t stopBits);

 private:
  uint32_t _baudrate;
  DataBits_t _dataBits;
  Parity_t _parity;
  StopBits_t _stopBits;
  Win32FlowControl _flowControl;
  bool _reconnect;
  bool _modeSupported;
  bool _alwaysOnline;
  bool _powerIsOnlineStatus;
  bool _purgeActivated;
  bool _ctsOffOnWrite;
};

class TVK_CONF_API ParallelPort : public PhysicalPort {
 public:
  explicit ParallelPort(const toolbox::OString& name);
  PortType_t getType() const override { return PARALLEL_PORT; }
  void printSettings() const override;
};

// A printer reached through the system print spooler; the name is the
// spooler's name of the printer.
class TVK_CONF_API SpoolerPort : public PhysicalPort {
 public:
  enum SpoolerRights_t { RIGHTS_NONE = 0, RIGHTS_ADMIN = 1, RIGHTS_USE = 2, RIGHTS_ALL = 3 };

  // Appended to each document when append form feed is on.
  static const unsigned char FORM_FEED_BYTE_VALUE = 0x0C;
  // The most open retries a configuration may ask for (one second apart);
  // the parser reads a larger count as this one.
  static constexpr uint32_t MAX_OPEN_RETRIES = 60;

  // The rights text is compared exactly with "Admin", "Use" and "All";
  // anything else gives RIGHTS_NONE.
  SpoolerPort(const toolbox::OString& name, bool appendFormFeed, uint32_t numberOfOpenRetries,
              bool printFromClient, const toolbox::OString& fontName, uint32_t fontSize,
              bool openForEachPrint, const toolbox::OString& rights);

  PortType_t getType() const override { return SPOOLER_PORT; }
  void printSettings() const override;

  bool isAppendFormFeed() const { return _appendFormFeed; }
  uint32_t getNumberOfOpenRetries() const { return _numberOfOpenRetries; }
  bool isPrintFromClient() const { return _printFromClient; }
  toolbox::OString getFontName() const { return _fontName; }
  uint32_t getFontSize() const { return _fontSize; }
  bool isOpenForEachPrint() const { return _openForEachPrint; }
  SpoolerRights_t getOpenRights() const { return _openRights; }

  static SpoolerRights_t StringToRights(const toolbox::OString& text);

 private:
  bool _appendFormFeed;
  uint32_t _numberOfOpenRetries;
  bool _printFromClient;
  toolbox::OString _fontName;
  uint32_t _fontSize;
  bool _openForEachPrint;
  SpoolerRights_t _openRights;
};

}  // namespace TVK

#endif
