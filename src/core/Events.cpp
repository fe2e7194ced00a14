#include "Events.h"

#include <sstream>

#include "TVK/DeviceListenerInterface.h"
#include "TVK/Log.h"

namespace TVK {

namespace {

// The marshaller's own copy of confidential bytes is overwritten before its
// memory goes back to the allocator.
void Wipe(const toolbox::Marshaller& m) {
  // Volatile writes keep the compiler from dropping the loop as dead stores to memory about to be
  // freed.
  volatile char* p = const_cast<char*>(m.data());
  for (size_t i = 0; i < m.size(); ++i) p[i] = 0;
}

}  // namespace

Event::Event(int code) : _code(code), _version(kServerMessageVersion) {}

Event::~Event() {}

void Event::marshalData(toolbox::Marshaller&) const {
  TVK_DEBUG("No data to be marshalled for event " << getName());
}

void Event::unmarshalData(toolbox::Unmarshaller&) {}

void Event::print(std::ostream& os) const {
  os << "event:" << getName() << ", version:" << static_cast<int>(_version);
}

std::string Event::toString() const {
  std::ostringstream os;
  print(os);
  return os.str();
}

std::ostream& operator<<(std::ostream& os, const Event& e) {
  e.print(os);
  return os;
}

// The casts make both values one-byte char fields, so a code must fit one byte: 276 would go out
// as 20.
void Event::marshalHeader(toolbox::Marshaller& m) const {
  m << static_cast<char>(_code) << static_cast<char>(_version);
}

SmartBuffer Event::marshal(std::string* dump) const {
  TVK_DEBUG("Marshalling event: " << "[" << *this << "]");
  // One block big enough for the whole message: confidential bytes are then
  // never left behind in a block given up while growing.
  const size_t hint = bodySizeHint() + 16;
  // A body hint of 3000 asks for 3016 bytes; the base class hint of 0 falls back to 2048.
  toolbox::Marshaller m(hint > 2048 ? hint : 2048, 2048);
  marshalHeader(m);
  marshalData(m);
  SmartBuffer out;
  out.copy(m.data(), m.size());
  if (dump != nullptr) *dump = escapedDump(m.data(), m.size());
  // Wiping comes last because both the copy and the dump above read the bytes held by m.
  if (containsSensitiveData()) {
    Wipe(m);
    out.setSensitiveData(true);
  }
  return out;
}

std::string Event::escapedDump(const char* encoded, size_t length) const {
  return EscapedForm(encoded, length);
}

std::string Event::escapedForm() const {
  std::string dump;
  marshal(&dump);
  return dump;
}

std::unique_ptr<Event> Event::Create(int code) {
  switch (code) {
    case kE_PhysicalStatusChange: return std::unique_ptr<Event>(new PhysicalStatusChangeEvent());
    case kE_LockStatusChange: return std::unique_ptr<Event>(new LockStatusChangeEvent());
    case kE_DeviceDataInput: return std::unique_ptr<Event>(new DeviceDataInputEvent());
    case kE_WriteComplete: return std::unique_ptr<Event>(new WriteCompleteEvent());
    default: return std::unique_ptr<Event>(new Event(code));
  }
}

std::unique_ptr<Event> Event::unmarshal(const char* data, unsigned length) {
  toolbox::Unmarshaller u(data, length, false);
  char code = 0;
  char version = 0;
  u >> code >> version;
  if (u.failed()) return nullptr;
  std::unique_ptr<Event> event = Create(static_cast<signed char>(code));
  event->_version = static_cast<signed char>(version);
  event->unmarshalData(u);
  // A body that fails part way is dropped whole; the unique_ptr frees the half-read event.
  if (u.failed()) return nullptr;
  return event;
}

void PhysicalStatusChangeEvent::marshalData(toolbox::Marshaller& m) const { m << _status; }

void PhysicalStatusChangeEvent::unmarshalData(toolbox::Unmarshaller& u) { u >> _status; }

std::string PhysicalStatusChangeEvent::getStatusText() const { return PhysicalStatusText(getStatus()); }

void LockStatusChangeEvent::marshalData(toolbox::Marshaller& m) const { m << _status; }

void LockStatusChangeEvent::unmarshalData(toolbox::Unmarshaller& u) { u >> _status; }

const char* const WriteCompleteEvent::kProperty = "notify-write-complete";

void WriteCompleteEvent::marshalData(toolbox::Marshaller& m) const { m << _jobId << _outcome; }

void WriteCompleteEvent::unmarshalData(toolbox::Unmarshaller& u) { u >> _jobId >> _outcome; }

std::string WriteCompleteEvent::OutcomeText(int outcome) {
  switch (outcome) {
    case kWriteDone: return "DONE";
    case kWriteFailed: return "FAILED";
    case kWriteAbortedPowerOff: return "ABORTED-POWER-OFF";
    case kWriteTimedOut: return "TIMED-OUT";
    default: return "BAD-VALUE " + std::to_string(outcome);
  }
}

bool WriteCompleteEvent::IsRequested(const std::string& value) {
  return value == "1" || value == "true" || value == "yes";
}

DeviceDataInputEvent::DeviceDataInputEvent() : Event(kE_DeviceDataInput), _ref(nullptr) {}

DeviceDataInputEvent::DeviceDataInputEvent(const SmartBuffer& data, const toolbox::OString& dataType,
                                           const toolbox::OString& dataEncoding)
    : Event(kE_DeviceDataInput), _ref(&data), _dataType(dataType), _dataEncoding(dataEncoding) {}

void DeviceDataInputEvent::marshalBody(toolbox::Marshaller& m, bool maskData) const {
  const SmartBuffer& data = getData();
  if (maskData) {
    // Same layout as the buffer's wire form, one '?' in place of each byte.
    m << static_cast<unsigned int>(data.getLength());
    for (unsigned long i = 0; i < data.getLength(); ++i) m << '?';
  } else {
    m << data;
  }
  m << _dataType.c_str() << _dataEncoding.c_str();
}

// Each data byte counts twice because it travels as a char field, the byte and a '|'. With 10 data
// bytes, a type of size 3 and an empty encoding this gives 4 + 20 + 4 + 3 + 4 + 0 = 35.
size_t DeviceDataInputEvent::bodySizeHint() const {
  return 4 + 2 * static_cast<size_t>(getData().getLength()) + 4 + _dataType.getSize() + 4 +
         _dataEncoding.getSize();
}

void DeviceDataInputEvent::marshalData(toolbox::Marshaller& m) const { marshalBody(m, false); }

std::string DeviceDataInputEvent::escapedDump(const char* encoded, size_t length) const {
  // Data without the flag reuses the bytes already encoded; flagged data ignores `encoded`
  // altogether.
  if (!getData().isSensitiveData()) return Event::escapedDump(encoded, length);
  // Built anew from a masked body: the real bytes are never escaped.
  toolbox::Marshaller m(2048, 2048);
  marshalHeader(m);
  marshalBody(m, true);
  return EscapedForm(m.data(), m.size());
}

void DeviceDataInputEvent::unmarshalData(toolbox::Unmarshaller& u) {
  ReadBufferOrEmpty(u, _owned);
  u >> _dataType >> _dataEncoding;
  // From here getData() returns _owned; a pointer left set would keep showing the caller's buffer
  // instead of the decoded bytes.
  _ref = nullptr;
}

}  // namespace TVK
