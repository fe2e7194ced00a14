/*
 * Keeps the settings of one AT9000 document reader port, which can act as a code line reader, a
 * magnetic swipe reader or a barcode reader, and writes them to the log. A port starts with no
 * role. Each of the three setters takes one role's settings from another port, field by field, and
 * raises the flag for that role; with a null pointer it lowers the flag instead. The flags decide
 * which section printSettings writes, so it shows a role's settings only after the matching setter
 * has run with a real port.
 */
#include "TVK/AT9000Port.h"

#include <sstream>

#include "TVK/DeviceProtocol.h"
#include "TVK/Log.h"

namespace TVK {

namespace {

const char* yesNo(bool flag) { return flag ? "Yes" : "No"; }

// A byte list as hexadecimal bytes joined by ",", or "empty".
std::string bytesOrEmpty(const std::vector<unsigned char>& bytes) {
  // The word "empty" stands in for a list without bytes, so an unset prefix or separator can be
  // told from a value in the log.
  if (bytes.empty()) return "empty";
  std::ostringstream os;
  PrintHexBytes(os, bytes);
  return os.str();
}

}  // namespace

// A plug-in starts deactivated and is given its type here, at construction.
AT9000Port::AT9000PluginSettings::AT9000PluginSettings(uint32_t pluginType)
    : _enabled(false), _pluginType(pluginType) {}

// Builds one line per plug-in: an enabled one with no prefix or suffix ends in "[Activated]=
// Prefix[empty] - Suffix[empty]".
std::ostream& operator<<(std::ostream& os, const AT9000Port::AT9000PluginSettings& s) {
  return os << "Plugin " << s.getPluginName() << "[" << (s.isEnabled() ? "Activated" : "Deactivated")
            << "]= " << "Prefix[" << bytesOrEmpty(s.getPrefixValue()) << "]" << " - Suffix["
            << bytesOrEmpty(s.getSuffixValue()) << "]";
}

// Gives each barcode plug-in the type that belongs to its member; setLSRProperties relies on this
// pairing when it copies plug-ins whole. Every feature starts switched off, counts and timeouts
// start at 0, and the three role flags start false.
AT9000Port::AT9000Port(const toolbox::OString& name, bool reconnect)
    : PhysicalPort(name),
      _reconnect(reconnect),
      _logLevel(0),
      _enableLogging(false),
      _pdf417(PLUGIN_PDF417),
      _aztec(PLUGIN_AZTEC),
      _qr(PLUGIN_QR),
      _dataMatrix(PLUGIN_DATAMATRIX),
      _ind2o5(PLUGIN_IND2OF5),
      _int2o5(PLUGIN_INT2OF5),
      _iata2o5(PLUGIN_IATA2OF5),
      _code39(PLUGIN_CODE39),
      _code128(PLUGIN_CODE128),
      _code93(PLUGIN_CODE93),
      _upcEan(PLUGIN_UPCEAN),
      _activateBarcodes(false),
      _activateCodeLine(false),
      _useCheckSumForCodeLine(false),
      _enableSwipe(false),
      _swipeHardwareRebootOnConnectionFailure(false),
      _swipeHardwareRebootAttemps(0),
      _swipeHardwareRebootWaitTimeout(0),
      _swipeHardwareRecoverWaitTimeout(0),
      _swipeHardwareAutoDetectUSB(false),
      _swipeConnectionBaudRate(0),
      _swipeConnectionByteSize(0),
      _swipeConnectionPortNumber(0),
      _swipeProtocolCommandTimeout(0),
      _swipeProtocolUseBCC(false),
      _swipeProtocolAutoSendEnableDevice(false),
      _isMSR(false),
      _isOCR(false),
      _isLSR(false) {}

AT9000Port::~AT9000Port() {}

// Null means the port has no code line role: the flag drops and the function returns before
// `other` is read. Values copied by an earlier call stay in place but are no longer printed. The
// other two role flags are not touched, here or in the sibling setters.
void AT9000Port::setOCRProperties(AT9000Port* other) {
  if (other == nullptr) {
    TVK_DEBUG("Cannot set OCR properties for AT9000 as parameter is NULL");
    _isOCR = false;
    return;
  }
  _isOCR = true;
  _activateCodeLine = other->_activateCodeLine;
  _useCheckSumForCodeLine = other->_useCheckSumForCodeLine;
}

// Copies the swipe settings only; reconnect, logging and the port name remain this port's own. A
// swipe field added to the class needs a line here as well, or it would keep its constructor value
// after the copy.
void AT9000Port::setMSRProperties(AT9000Port* other) {
  if (other == nullptr) {
    TVK_DEBUG("Cannot set MSR properties for AT9000 as parameter is NULL");
    _isMSR = false;
    return;
  }
  _isMSR = true;
  _enableSwipe = other->_enableSwipe;
  _swipePrefix = other->_swipePrefix;
  _swipeSuffix = other->_swipeSuffix;
  _swipeTrackSeparator1 = other->_swipeTrackSeparator1;
  _swipeTrackSeparator2 = other->_swipeTrackSeparator2;
  _swipeHardwareDeviceType = other->_swipeHardwareDeviceType;
  _swipeHardwareConnectionType = other->_swipeHardwareConnectionType;
  _swipeHardwareRebootOnConnectionFailure = other->_swipeHardwareRebootOnConnectionFailure;
  _swipeHardwareRebootAttemps = other->_swipeHardwareRebootAttemps;
  _swipeHardwareRebootWaitTimeout = other->_swipeHardwareRebootWaitTimeout;
  _swipeHardwareRecoverWaitTimeout = other->_swipeHardwareRecoverWaitTimeout;
  _swipeHardwareAutoDetectUSB = other->_swipeHardwareAutoDetectUSB;
  _swipeConnectionBaudRate = other->_swipeConnectionBaudRate;
  _swipeConnectionByteSize = other->_swipeConnectionByteSize;
  _swipeConnectionParity = other->_swipeConnectionParity;
  _swipeConnectionPortNumber = other->_swipeConnectionPortNumber;
  _swipeConnectionStopBits = other->_swipeConnectionStopBits;
  _swipeProtocolName = other->_swipeProtocolName;
  _swipeProtocolCommandTimeout = other->_swipeProtocolCommandTimeout;
  _swipeProtocolUseBCC = other->_swipeProtocolUseBCC;
  _swipeProtocolAutoSendEnableDevice = other->_swipeProtocolAutoSendEnableDevice;
}

// Takes the general barcode switch and all eleven plug-ins. The switch and the plug-ins' own
// enabled flags are copied independently, so one can be off while the other is on.
void AT9000Port::setLSRProperties(AT9000Port* other) {
  if (other == nullptr) {
    TVK_DEBUG("Cannot set LSR properties for AT9000 as parameter is NULL");
    _isLSR = false;
    return;
  }
  _isLSR = true;
  _activateBarcodes = other->_activateBarcodes;
  // Each plug-in keeps its own type: both sides were built with the same one.
  _pdf417 = other->_pdf417;
  _aztec = other->_aztec;
  _qr = other->_qr;
  _dataMatrix = other->_dataMatrix;
  _ind2o5 = other->_ind2o5;
  _int2o5 = other->_int2o5;
  _iata2o5 = other->_iata2o5;
  _code39 = other->_code39;
  _code128 = other->_code128;
  _code93 = other->_code93;
  _upcEan = other->_upcEan;
}

void AT9000Port::printSettings() const {
  TVK_INFO("AT9000Port " << _name << ":");
  TVK_INFO("\t Auto reconnect = " << yesNo(_reconnect));
  TVK_INFO("\t Enable API logging = " << yesNo(_enableLogging));
  TVK_INFO("\t Log level = " << _logLevel);
  // Written only when the option is on, and ahead of the role sections, so it shows whatever the
  // port's role. None of the three setters copies this option from the other port.
  if (_logDataInClear) TVK_INFO("\t Log data in clear = Yes");
  // One section at most is printed, tested in the order barcode, swipe, code line. A port given
  // both swipe and code line settings, for example, logs only the swipe section, although both
  // sets are stored.
  if (_isLSR) {
    TVK_INFO("\t Barcodes activated = " << yesNo(_activateBarcodes));
    TVK_INFO("\t List of plugins");
    TVK_INFO("\t " << _pdf417);
    TVK_INFO("\t " << _aztec);
    TVK_INFO("\t " << _qr);
    TVK_INFO("\t " << _dataMatrix);
    TVK_INFO("\t Ind2of5 " << _ind2o5);
    TVK_INFO("\t Int2of5 " << _int2o5);
    TVK_INFO("\t Iata2of5 " << _iata2o5);
    TVK_INFO("\t Code39 " << _code39);
    TVK_INFO("\t Code128 " << _code128);
    TVK_INFO("\t Code93 " << _code93);
    TVK_INFO("\t UpcEan " << _upcEan);
  } else if (_isMSR) {
    TVK_INFO("\t Swipe activated = " << yesNo(_enableSwipe));
    TVK_INFO("\t Swipe prefix = " << bytesOrEmpty(_swipePrefix));
    TVK_INFO("\t Swipe suffix = " << bytesOrEmpty(_swipeSuffix));
    TVK_INFO("\t Swipe track separator1 = " << bytesOrEmpty(_swipeTrackSeparator1));
    TVK_INFO("\t Swipe track separator2 = " << bytesOrEmpty(_swipeTrackSeparator2));
    TVK_INFO("\t Swipe hardware device type = " << _swipeHardwareDeviceType);
    TVK_INFO("\t Swipe hardware connection type = " << _swipeHardwareConnectionType);
    TVK_INFO("\t Swipe hardware reboot on connection failure = " << yesNo(_swipeHardwareRebootOnConnectionFailure));
    TVK_INFO("\t Swipe hardware reboot attempts = " << _swipeHardwareRebootAttemps);
    TVK_INFO("\t Swipe hardware reboot wait timeout = " << _swipeHardwareRebootWaitTimeout);
    TVK_INFO("\t Swipe hardware recover wait timeout = " << _swipeHardwareRecoverWaitTimeout);
    TVK_INFO("\t Swipe hardware auto detect USB = " << yesNo(_swipeHardwareAutoDetectUSB));
    TVK_INFO("\t Swipe connection baud rate = " << _swipeConnectionBaudRate);
    TVK_INFO("\t Swipe connection byte size = " << _swipeConnectionByteSize);
    TVK_INFO("\t Swipe connection parity = " << _swipeConnectionParity);
    TVK_INFO("\t Swipe connection port number = " << _swipeConnectionPortNumber);
    TVK_INFO("\t Swipe connection stop bits = " << _swipeConnectionStopBits);
    TVK_INFO("\t Swipe protocol name = " << _swipeProtocolName);
    TVK_INFO("\t Swipe protocol command timeout = " << _swipeProtocolCommandTimeout);
    TVK_INFO("\t Swipe protocol use BCC = " << yesNo(_swipeProtocolUseBCC));
    TVK_INFO("\t Swipe protocol auto send enable device = " << yesNo(_swipeProtocolAutoSendEnableDevice));
  } else if (_isOCR) {
    TVK_INFO("\t CodeLine activated = " << yesNo(_activateCodeLine));
    TVK_INFO("\t CodeLine checksums activated = " << yesNo(_useCheckSumForCodeLine));
  } else {
    // Reached when no setter has been called with a real port, or when later null calls have
    // cleared each flag that was set.
    TVK_INFO("\tWARNING: no device type for AT9000");
  }
}

}  // namespace TVK
