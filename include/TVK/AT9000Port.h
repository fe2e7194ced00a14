// The port record of an AT9000 document reader, reached through the vendor's
// SDK. One reader may serve several devices (a swipe, a code line and a
// barcode device); the driver merges their ports into one with the three
// set...Properties operations.
#ifndef TVK_AT9000PORT_H
#define TVK_AT9000PORT_H

#include <cstdint>
#include <ostream>
#include <vector>

#include "TVK/Export.h"
#include "TVK/PhysicalPort.h"
#include "toolbox/OString.h"

namespace TVK {

// Holds the settings of one document reader as plain values: one settings object per barcode
// decoder, then the code line, swipe, connection and protocol options, and three flags telling
// which reader functions are in use. The inline setters store what they are given without checking
// it, and a setter changes no other field, so related options have to be kept consistent by the
// caller. Ports filled in separately for several devices can be combined by passing each to the
// merge operation of its function. Ports and settings objects have no locking of their own.
class TVK_CONF_API AT9000Port : public PhysicalPort {
 public:
  // The SDK's numbers of the barcode decoder plug-ins.
  enum PluginType_t {
    // These values are the SDK's own numbering, so an entry must keep its number even if the list
    // is reordered or extended.
    PLUGIN_PDF417 = 0,
    PLUGIN_AZTEC = 1,
    PLUGIN_QR = 2,
    PLUGIN_DATAMATRIX = 3,
    PLUGIN_IND2OF5 = 4,
    PLUGIN_INT2OF5 = 5,
    PLUGIN_IATA2OF5 = 6,
    PLUGIN_CODE39 = 7,
    PLUGIN_CODE93 = 8,
    PLUGIN_CODE128 = 9,
    PLUGIN_UPCEAN = 10
  };

  // The settings of one barcode decoder plug-in.
  class TVK_CONF_API AT9000PluginSettings {
   public:
    // Declaring this constructor removes the default one, so a settings object cannot exist
    // without a plug-in number. Being explicit, it also stops a bare integer from turning silently
    // into settings.
    explicit AT9000PluginSettings(uint32_t pluginType);

    bool isEnabled() const { return _enabled; }
    void setIsEnabled(bool enabled) { _enabled = enabled; }
    // Refers to the member itself, so the result lives only as long as this object and shows later
    // changes made by setPrefixValue.
    const std::vector<unsigned char>& getPrefixValue() const { return _prefix; }
    void setPrefixValue(const std::vector<unsigned char>& prefix) { _prefix = prefix; }
    const std::vector<unsigned char>& getSuffixValue() const { return _suffix; }
    void setSuffixValue(const std::vector<unsigned char>& suffix) { _suffix = suffix; }
    // Returned by value, so the caller's copy is unaffected by a later setPlugInName.
    toolbox::OString getPluginName() const { return _pluginName; }
    void setPlugInName(const toolbox::OString& name) { _pluginName = name; }
    // No setter exists for the number, but assigning one whole settings object to another copies
    // it along with everything else.
    uint32_t getPluginType() const { return _pluginType; }
    // Derived from the bytes rather than kept as a flag: a prefix of {0x02} counts as enabled, and
    // setting an empty vector turns it off. The result does not depend on isEnabled().
    bool isPrefixEnabled() const { return !_prefix.empty(); }
    bool isSuffixEnabled() const { return !_suffix.empty(); }

   private:
    bool _enabled;
    std::vector<unsigned char> _prefix;
    std::vector<unsigned char> _suffix;
    toolbox::OString _pluginName;
    uint32_t _pluginType;
  };

  // The reconnect choice is given here because the class offers no setter for it.
  AT9000Port(const toolbox::OString& name, bool reconnect);
  ~AT9000Port() override;

  // Lets code that holds only a PhysicalPort recognise this kind of port before casting down to
  // it.
  PortType_t getType() const override { return AT9000_PORT; }
  void printSettings() const override;

  // Merging: each takes one reader function's settings from `other` and
  // marks the function as used; a null `other` marks it as unused.
  void setOCRProperties(AT9000Port* other);
  // The three functions are merged independently. For a reader with a swipe and a barcode device
  // but no code line, pass the swipe port here, the barcode port to setLSRProperties and null to
  // setOCRProperties; MSR and LSR are then marked used and OCR unused.
  void setMSRProperties(AT9000Port* other);
  void setLSRProperties(AT9000Port* other);

  bool getReconnect() const { return _reconnect; }
  uint32_t getLogLevel() const { return _logLevel; }
  // Storing a level does not switch logging on; that is the separate flag below.
  void setLogLevel(uint32_t v) { _logLevel = v; }
  bool getEnableLogging() const { return _enableLogging; }
  void setEnableLogging(bool v) { _enableLogging = v; }
  // The device's own code lines and barcodes appear in clear in the log (for
  // a diagnosis; masked otherwise). Not merged: each device has its own.
  bool getLogDataInClear() const { return _logDataInClear; }
  void setLogDataInClear(bool v) { _logDataInClear = v; }

  // The non-const form gives access to the member, so settings are edited in place. Bind the
  // result to a reference: with "auto s = port.getPDF417Settings()" the edits go to a copy and the
  // port stays unchanged.
  AT9000PluginSettings& getPDF417Settings() { return _pdf417; }
  const AT9000PluginSettings& getPDF417Settings() const { return _pdf417; }
  AT9000PluginSettings& getAztecSettings() { return _aztec; }
  const AT9000PluginSettings& getAztecSettings() const { return _aztec; }
  AT9000PluginSettings& getQrSettings() { return _qr; }
  const AT9000PluginSettings& getQrSettings() const { return _qr; }
  AT9000PluginSettings& getDataMatrixSettings() { return _dataMatrix; }
  const AT9000PluginSettings& getDataMatrixSettings() const { return _dataMatrix; }
  AT9000PluginSettings& getInd2o5Settings() { return _ind2o5; }
  const AT9000PluginSettings& getInd2o5Settings() const { return _ind2o5; }
  AT9000PluginSettings& getInt2o5Settings() { return _int2o5; }
  const AT9000PluginSettings& getInt2o5Settings() const { return _int2o5; }
  AT9000PluginSettings& getIata2o5Settings() { return _iata2o5; }
  const AT9000PluginSettings& getIata2o5Settings() const { return _iata2o5; }
  AT9000PluginSettings& getCode39Settings() { return _code39; }
  const AT9000PluginSettings& getCode39Settings() const { return _code39; }
  AT9000PluginSettings& getCode128Settings() { return _code128; }
  const AT9000PluginSettings& getCode128Settings() const { return _code128; }
  AT9000PluginSettings& getCode93Settings() { return _code93; }
  const AT9000PluginSettings& getCode93Settings() const { return _code93; }
  AT9000PluginSettings& getUpcEanSettings() { return _upcEan; }
  const AT9000PluginSettings& getUpcEanSettings() const { return _upcEan; }

  // Separate from the isEnabled() flag of each decoder: changing this one leaves the decoders' own
  // flags as they were.
  bool getActivateBarcodes() const { return _activateBarcodes; }
  void setActivateBarcodes(bool v) { _activateBarcodes = v; }
  bool getActivateCodeLine() const { return _activateCodeLine; }
  void setActivateCodeLine(bool v) { _activateCodeLine = v; }
  bool getUseCheckSumForCodeLine() const { return _useCheckSumForCodeLine; }
  // Writes the flag that getUseCheckSumForCodeLine reads.
  void setUseCehckSumForCodeLine(bool v) { _useCheckSumForCodeLine = v; }
  bool getEnableSwipe() const { return _enableSwipe; }
  void setEnableSwipe(bool v) { _enableSwipe = v; }

  // The swipe byte strings are returned by value, unlike those of the decoders. Keep the result in
  // a variable before iterating, because begin() and end() taken from two calls belong to
  // different vectors.
  std::vector<unsigned char> getSwipePrefixValue() const { return _swipePrefix; }
  void setSwipePrefixValue(const std::vector<unsigned char>& v) { _swipePrefix = v; }
  std::vector<unsigned char> getSwipeSuffixValue() const { return _swipeSuffix; }
  void setSwipeSuffixValue(const std::vector<unsigned char>& v) { _swipeSuffix = v; }
  std::vector<unsigned char> getSwipeTrackSeparator1() const { return _swipeTrackSeparator1; }
  void setSwipeTrackSeparator1(const std::vector<unsigned char>& v) { _swipeTrackSeparator1 = v; }
  std::vector<unsigned char> getSwipeTrackSeparator2() const { return _swipeTrackSeparator2; }
  void setSwipeTrackSeparator2(const std::vector<unsigned char>& v) { _swipeTrackSeparator2 = v; }

  toolbox::OString getSwipeHardwareDeviceType() const { return _swipeHardwareDeviceType; }
  void setSwipeHardwareDeviceType(const toolbox::OString& v) { _swipeHardwareDeviceType = v; }
  toolbox::OString getSwipeHardwareConnectionType() const { return _swipeHardwareConnectionType; }
  void setSwipeHardwareConnectionType(const toolbox::OString& v) { _swipeHardwareConnectionType = v; }
  // The flag, the attempt count and the wait time are stored independently, so a count of 3 can be
  // present while this is false.
  bool getSwipeHardwareRebootOnConnectionFailure() const { return _swipeHardwareRebootOnConnectionFailure; }
  void setSwipeHardwareRebootOnConnectionFailure(bool v) { _swipeHardwareRebootOnConnectionFailure = v; }
  uint32_t getSwipeHardwareRebootAttemps() const { return _swipeHardwareRebootAttemps; }
  void setSwipeHardwareRebootAttemps(uint32_t v) { _swipeHardwareRebootAttemps = v; }
  // A plain number with no unit or range attached, so the code that sets it and the code that
  // reads it must agree on both.
  uint32_t getSwipeHardwareRebootWaitTimeout() const { return _swipeHardwareRebootWaitTimeout; }
  void setSwipeHardwareRebootWaitTimeout(uint32_t v) { _swipeHardwareRebootWaitTimeout = v; }
  uint32_t getSwipeHardwareRecoverWaitTimeout() const { return _swipeHardwareRecoverWaitTimeout; }
  void setSwipeHardwareRecoverWaitTimeout(uint32_t v) { _swipeHardwareRecoverWaitTimeout = v; }
  bool getSwipeHardwareAutoDetectUSB() const { return _swipeHardwareAutoDetectUSB; }
  void setSwipeHardwareAutoDetectUSB(bool v) { _swipeHardwareAutoDetectUSB = v; }

  uint32_t getSwipeConnectionBaudRate() const { return _swipeConnectionBaudRate; }
  void setSwipeConnectionBaudRate(uint32_t v) { _swipeConnectionBaudRate = v; }
  uint32_t getSwipeConnectionByteSize() const { return _swipeConnectionByteSize; }
  void setSwipeConnectionByteSize(uint32_t v) { _swipeConnectionByteSize = v; }
  // Parity and stop bits are kept as text while the other connection values are numbers; no
  // spelling is checked here.
  toolbox::OString getSwipeConnectionParity() const { return _swipeConnectionParity; }
  void setSwipeConnectionParity(const toolbox::OString& v) { _swipeConnectionParity = v; }
  uint32_t getSwipeConnectionPortNumber() const { return _swipeConnectionPortNumber; }
  void setSwipeConnectionPortNumber(uint32_t v) { _swipeConnectionPortNumber = v; }
  toolbox::OString getSwipeConnectionStopBits() const { return _swipeConnectionStopBits; }
  void setSwipeConnectionStopBits(const toolbox::OString& v) { _swipeConnectionStopBits = v; }

  toolbox::OString getSwipeProtocolName() const { return _swipeProtocolName; }
  void setSwipeProtocolName(const toolbox::OString& v) { _swipeProtocolName = v; }
  uint32_t getSwipeProtocolCommandTimeout() const { return _swipeProtocolCommandTimeout; }
  void setSwipeProtocolCommandTimeout(uint32_t v) { _swipeProtocolCommandTimeout = v; }
  bool getSwipeProtocolUseBCC() const { return _swipeProtocolUseBCC; }
  // Writes the flag that getSwipeProtocolUseBCC reads.
  void setSwipeProtocolUseCC(bool v) { _swipeProtocolUseBCC = v; }
  bool getSwipeProtocolAutoSendEnableDevice() const { return _swipeProtocolAutoSendEnableDevice; }
  void setSwipeProtocolAutoSendEnableDevice(bool v) { _swipeProtocolAutoSendEnableDevice = v; }

  // Which reader functions the devices use: the magnetic stripe (MSR), the
  // code line (OCR) and the barcodes (LSR).
  bool getIsMSR() const { return _isMSR; }
  bool getIsOCR() const { return _isOCR; }
  bool getIsLSR() const { return _isLSR; }
  // These setters change the flag alone and bring no settings with them, unlike the merge
  // operations.
  void setIsMSR(bool v) { _isMSR = v; }
  void setIsOCR(bool v) { _isOCR = v; }
  void setIsLSR(bool v) { _isLSR = v; }

 private:
  bool _reconnect;
  // Has no initializer here, as is the case for the other plain numbers and flags except
  // _logDataInClear, so the constructor must give it a value or it is indeterminate.
  uint32_t _logLevel;
  bool _enableLogging;
  // Starts false, so clear data in the log has to be asked for explicitly.
  bool _logDataInClear = false;
  // Each of the eleven decoder members needs its plug-in number in the constructor's initializer
  // list. The parameter is a plain integer, so the compiler does not notice a number paired with
  // the wrong member. A new decoder needs an enumerator, a member, its initializer and both
  // accessors.
  AT9000PluginSettings _pdf417;
  AT9000PluginSettings _aztec;
  AT9000PluginSettings _qr;
  AT9000PluginSettings _dataMatrix;
  AT9000PluginSettings _ind2o5;
  AT9000PluginSettings _int2o5;
  AT9000PluginSettings _iata2o5;
  AT9000PluginSettings _code39;
  // Members are constructed in declaration order, so this one comes before _code93 although its
  // plug-in number, 9, is the higher; pair them by name, not by position.
  AT9000PluginSettings _code128;
  AT9000PluginSettings _code93;
  AT9000PluginSettings _upcEan;
  bool _activateBarcodes;
  bool _activateCodeLine;
  bool _useCheckSumForCodeLine;
  bool _enableSwipe;
  // Empty until set. There is no isPrefixEnabled counterpart for the swipe, so a reader of these
  // values tests for emptiness itself.
  std::vector<unsigned char> _swipePrefix;
  std::vector<unsigned char> _swipeSuffix;
  std::vector<unsigned char> _swipeTrackSeparator1;
  std::vector<unsigned char> _swipeTrackSeparator2;
  toolbox::OString _swipeHardwareDeviceType;
  toolbox::OString _swipeHardwareConnectionType;
  bool _swipeHardwareRebootOnConnectionFailure;
  uint32_t _swipeHardwareRebootAttemps;
  uint32_t _swipeHardwareRebootWaitTimeout;
  uint32_t _swipeHardwareRecoverWaitTimeout;
  bool _swipeHardwareAutoDetectUSB;
  uint32_t _swipeConnectionBaudRate;
  uint32_t _swipeConnectionByteSize;
  toolbox::OString _swipeConnectionParity;
  uint32_t _swipeConnectionPortNumber;
  toolbox::OString _swipeConnectionStopBits;
  toolbox::OString _swipeProtocolName;
  uint32_t _swipeProtocolCommandTimeout;
  bool _swipeProtocolUseBCC;
  bool _swipeProtocolAutoSendEnableDevice;
  // Kept apart from _enableSwipe, _activateCodeLine and _activateBarcodes: these three record
  // which functions are used, and setting one does not touch the matching option.
  bool _isMSR;
  bool _isOCR;
  bool _isLSR;
};

// "Plugin " + name + "[Activated|Deactivated]= Prefix[..] - Suffix[..]".
TVK_CONF_API std::ostream& operator<<(std::ostream& os, const AT9000Port::AT9000PluginSettings& s);

}  // namespace TVK

#endif
