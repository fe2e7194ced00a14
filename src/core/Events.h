// Unsolicited service-to-client messages about the device open on a
// connection. The service builds one on the stack and encodes it with
// marshal(); a client decodes received bytes with Event::unmarshal.
//
// Wire form: code (char field), version (char field, 12), then the body.
#ifndef TVK_EVENTS_H
#define TVK_EVENTS_H

#include <memory>
#include <ostream>
#include <string>

#include "MessageCodes.h"
#include "TVK/SmartBuffer.h"
#include "toolbox/Marshaller.h"
#include "toolbox/OString.h"

namespace TVK {

class Event {
 public:
  explicit Event(int code);
  virtual ~Event();
  virtual void marshalData(toolbox::Marshaller& m) const;
  // "event:" + name + ", version:" + version.
  virtual void print(std::ostream& os) const;
  // Reads the body written by marshalData; failures show on the reader.
  virtual void unmarshalData(toolbox::Unmarshaller& u);
  // The escaped form of this event's encoded bytes for the log; confidential
  // bytes masked.
  virtual std::string escapedDump(const char* encoded, size_t length) const;

  // Whether the body carries confidential bytes.
  virtual bool containsSensitiveData() const { return false; }
  // Bytes the body will take, when known, so encoding needs one allocation.
  virtual size_t bodySizeHint() const { return 0; }

  // Header then body, in a buffer of exactly the bytes written; flagged
  // sensitive (wiped on release, masked when printed) when the body is. With
  // `dump`, also the form of those bytes for the log (escapedDump()).
  SmartBuffer marshal(std::string* dump = nullptr) const;
  // The log form of the encoded event (encodes it again).
  std::string escapedForm() const;

  // Decodes an event received by a client: the subclass of its code (a plain
  // Event for codes without one). Null when a field does not fit.
  static std::unique_ptr<Event> unmarshal(const char* data, unsigned length);
  static std::unique_ptr<Event> Create(int code);

  int getCode() const { return _code; }
  int getVersion() const { return _version; }
  const toolbox::OString& getName() const { return EventName(_code); }
  std::string toString() const;

 protected:
  // Code and version, the start of every encoded event.
  void marshalHeader(toolbox::Marshaller& m) const;

 private:
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  int _code;
  signed char _version;
};

std::ostream& operator<<(std::ostream& os, const Event& e);

// Physical status: 0 ONLINE, 1 OFFLINE, 2 SWITCHED-OFF, 3 DISCONNECTED.
class PhysicalStatusChangeEvent : public Event {
 public:
  explicit PhysicalStatusChangeEvent(int status = 0)
      : Event(kE_PhysicalStatusChange), _status(static_cast<char>(status)) {}
  void marshalData(toolbox::Marshaller& m) const override;
  void unmarshalData(toolbox::Unmarshaller& u) override;

  int getStatus() const { return static_cast<signed char>(_status); }
  // "ONLINE" ... "DISCONNECTED", else "BAD-VALUE n".
  std::string getStatusText() const;

 private:
  char _status;
};

// Lock status: 0 LOCK-ACQUIRED, 1 LOCK-RELEASED.
class LockStatusChangeEvent : public Event {
 public:
  explicit LockStatusChangeEvent(int status = 0) : Event(kE_LockStatusChange), _status(static_cast<char>(status)) {}
  void marshalData(toolbox::Marshaller& m) const override;
  void unmarshalData(toolbox::Unmarshaller& u) override;

  int getStatus() const { return static_cast<signed char>(_status); }
  std::string getStatusText() const { return LockStatusText(getStatus()); }

 private:
  char _status;
};

// Input read from the device: data, data type, data encoding. The service
// side refers to the caller's buffer (it must outlive the event); a decoded
// event owns its bytes. Data flagged sensitive is masked ('?' per byte) in
// its log dump, and its encoded buffer is flagged sensitive in turn, so it is
// wiped when released.
class DeviceDataInputEvent : public Event {
 public:
  DeviceDataInputEvent();
  DeviceDataInputEvent(const SmartBuffer& data, const toolbox::OString& dataType,
                       const toolbox::OString& dataEncoding);
  void marshalData(toolbox::Marshaller& m) const override;
  void unmarshalData(toolbox::Unmarshaller& u) override;
  std::string escapedDump(const char* encoded, size_t length) const override;
  bool containsSensitiveData() const override { return getData().isSensitiveData(); }
  size_t bodySizeHint() const override;

  const SmartBuffer& getData() const { return _ref != nullptr ? *_ref : _owned; }
  // The decoded bytes, writable so a client can take them over.
  SmartBuffer& getOwnedData() { return _owned; }
  const toolbox::OString& getDataType() const { return _dataType; }
  const toolbox::OString& getDataEncoding() const { return _dataEncoding; }

 private:
  void marshalBody(toolbox::Marshaller& m, bool maskData) const;

  const SmartBuffer* _ref;
  SmartBuffer _owned;
  toolbox::OString _dataType;
  toolbox::OString _dataEncoding;
};

// The end of a write on the device, for the client that asked for it with
// the write property notify-write-complete: the write's jobId and how it
// ended. Clients that did not ask never receive it.
class WriteCompleteEvent : public Event {
 public:
  enum Outcome_t {
    kWriteDone = 0,            // the driver reports the write complete
    kWriteFailed = 1,          // the driver reports it failed
    kWriteAbortedPowerOff = 2, // the device was switched off during the write
    kWriteTimedOut = 3         // no completion within the write's response timeout
  };
  // The property a write request sets ("1", "true" or "yes") to receive it.
  static const char* const kProperty;

  explicit WriteCompleteEvent(const toolbox::OString& jobId = toolbox::OString(), int outcome = kWriteDone)
      : Event(kE_WriteComplete), _jobId(jobId), _outcome(static_cast<char>(outcome)) {}
  void marshalData(toolbox::Marshaller& m) const override;
  void unmarshalData(toolbox::Unmarshaller& u) override;
  size_t bodySizeHint() const override { return _jobId.getSize() + 16; }

  const toolbox::OString& getJobId() const { return _jobId; }
  int getOutcome() const { return static_cast<signed char>(_outcome); }
  // "DONE", "FAILED", "ABORTED-POWER-OFF", "TIMED-OUT", else "BAD-VALUE n".
  static std::string OutcomeText(int outcome);
  // Whether a write property value asks for the event.
  static bool IsRequested(const std::string& value);

 private:
  toolbox::OString _jobId;
  char _outcome;
};

}  // namespace TVK

#endif
