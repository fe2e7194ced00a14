/*
 * Renders a decoded ServerMessage as JSON or as plain text, returning strings and leaving the
 * writing of them to the caller. ToJson and ToLine branch on the message kind and then find the
 * concrete reply or event through a chain of dynamic_casts, where a type that matches no branch
 * still gets the common fields. ToLine and ResultText call each other for different reply types,
 * so their branch lists have to be changed together. Strings bound for JSON pass through
 * JsonBytes, which checks them for UTF-8 and escapes what JSON can't hold. No state is kept
 * between calls.
 */
#include "MessagePrinter.h"

#include <cstdint>
#include <cstdio>
#include <sstream>

#include "MessageCodes.h"

namespace TVK {

namespace {

// Decodes one sequence per round: the lead byte gives the number of continuation bytes and the
// first bits of the code point, and each continuation byte adds six more. E2 82 AC starts with
// 0x2, becomes 0x82 and ends as 0x20AC. An empty string counts as valid.
bool IsValidUtf8(const std::string& s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t extra;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      // Reached by a continuation byte (0x80 to 0xBF) where a lead byte is due, and by 0xF8 and
      // above.
      return false;
    }
    // The last byte of the sequence sits at i + extra, so this rejects a sequence cut off by the
    // end of the string before the loop reads past it. A lone C3 gives 0 + 1 >= 1.
    if (i + extra >= n) return false;
    for (size_t k = 1; k <= extra; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += extra + 1;
  }
  return true;
}

void AppendEscaped(std::string* out, unsigned char c) {
  switch (c) {
    case '"': *out += "\\\""; return;
    case '\\': *out += "\\\\"; return;
    case '\n': *out += "\\n"; return;
    case '\r': *out += "\\r"; return;
    case '\t': *out += "\\t"; return;
    default: break;
  }
  // The escape takes six characters and the terminating NUL, so eight bytes are enough for any
  // unsigned char.
  char buf[8];
  std::snprintf(buf, sizeof(buf), "\\u%04x", c);
  *out += buf;
}

// Two uppercase digits per byte, with no separator: 1B 0A gives "1B0A".
std::string Hex(const std::string& bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The loop variable has to be unsigned: with a signed char, bytes from 0x80 up would turn into
  // negative indexes into kHex.
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
  }
  return out;
}

// Copies by length rather than up to a NUL, so zero bytes inside the data survive. A buffer
// without data gives an empty string.
std::string BufferBytes(const SmartBuffer& b) {
  return b.getData() ? std::string(b.getData(), b.getLength()) : std::string();
}

// A stream prints a bool as 1 or 0 by default; JSON needs the literals.
const char* Bool(bool b) { return b ? "true" : "false"; }

// Appends ,"name":<bytes> and, when they are not UTF-8, ,"nameIsLatin1":true.
void JsonBytesField(std::ostringstream& os, const char* name, const std::string& bytes) {
  bool latin1 = false;
  os << ",\"" << name << "\":" << MessagePrinter::JsonBytes(bytes, &latin1);
  if (latin1) os << ",\"" << name << "IsLatin1\":true";
}

// Writes a complete object without a leading comma; the caller has already written the key.
// Strings go through JsonText, so a value that isn't UTF-8 appears here without an IsLatin1 field
// beside it.
void DeviceInfoJson(std::ostringstream& os, const DeviceInfo& d) {
  auto t = [](const toolbox::OString& s) { return MessagePrinter::JsonText(s.str()); };
  os << "{\"type\":" << t(d.type) << ",\"index\":" << d.index
     << ",\"name\":" << MessagePrinter::JsonText(d.type.str() + std::to_string(d.index))
     << ",\"brand\":" << t(d.brand) << ",\"model\":" << t(d.model) << ",\"mode\":" << t(d.mode)
     << ",\"firmwareVersion\":" << t(d.firmwareVersion) << ",\"firmwareReleaseDate\":" << t(d.firmwareReleaseDate)
     << ",\"capability\":" << t(d.capability) << ",\"bidirectional\":" << Bool(d.bidirectional)
     << ",\"aeaCommandPrefix\":" << t(d.aeaCommandPrefix) << ",\"aeaReplyPrefix\":" << t(d.aeaReplyPrefix)
     << ",\"associatedDevices\":" << t(d.associatedDevices) << ",\"baudrate\":" << d.baudrate
     << ",\"inputEventPrefix\":" << t(d.inputEventPrefix)
     << ",\"rfidObjectWriteHeader\":" << t(d.rfidObjectWriteHeader)
     << ",\"rfidObjectWriteSuffix\":" << t(d.rfidObjectWriteSuffix)
     << ",\"rfidObjectWriteSeparator\":" << t(d.rfidObjectWriteSeparator)
     << ",\"rfidMemoryZoneOriented\":" << Bool(d.rfidMemoryZoneOriented)
     << ",\"rfidObjectIDOriented\":" << Bool(d.rfidObjectIDOriented)
     << ",\"rfidSingleGenericWriteSupported\":" << Bool(d.rfidSingleGenericWriteSupported)
     << ",\"overrideDTO\":" << Bool(d.overrideDTO) << ",\"dtoValue\":" << d.dtoValue
     << ",\"overrideRTO\":" << Bool(d.overrideRTO) << ",\"rtoValue\":" << d.rtoValue
     << ",\"initDelay\":" << d.initDelay << "}";
}

// Writes one "key: value" line per field, with the same keys as DeviceInfoJson; a new field
// belongs in both. The prefixes, header, suffix and separator go through EscapedForm with an
// explicit size instead of being streamed as they are.
void DeviceInfoText(std::ostringstream& os, const DeviceInfo& d) {
  auto yn = [](bool b) { return b ? "yes" : "no"; };
  os << "name: " << d.type << d.index << "\n"
     << "type: " << d.type << "\n"
     << "index: " << d.index << "\n"
     << "brand: " << d.brand << "\n"
     << "model: " << d.model << "\n"
     << "mode: " << d.mode << "\n"
     << "firmwareVersion: " << d.firmwareVersion << "\n"
     << "firmwareReleaseDate: " << d.firmwareReleaseDate << "\n"
     << "capability: " << d.capability << "\n"
     << "bidirectional: " << yn(d.bidirectional) << "\n"
     << "aeaCommandPrefix: " << EscapedForm(d.aeaCommandPrefix.c_str(), d.aeaCommandPrefix.getSize()) << "\n"
     << "aeaReplyPrefix: " << EscapedForm(d.aeaReplyPrefix.c_str(), d.aeaReplyPrefix.getSize()) << "\n"
     << "associatedDevices: " << d.associatedDevices << "\n"
     << "baudrate: " << d.baudrate << "\n"
     << "inputEventPrefix: " << EscapedForm(d.inputEventPrefix.c_str(), d.inputEventPrefix.getSize()) << "\n"
     << "rfidObjectWriteHeader: "
     << EscapedForm(d.rfidObjectWriteHeader.c_str(), d.rfidObjectWriteHeader.getSize()) << "\n"
     << "rfidObjectWriteSuffix: "
     << EscapedForm(d.rfidObjectWriteSuffix.c_str(), d.rfidObjectWriteSuffix.getSize()) << "\n"
     << "rfidObjectWriteSeparator: "
     << EscapedForm(d.rfidObjectWriteSeparator.c_str(), d.rfidObjectWriteSeparator.getSize()) << "\n"
     << "rfidMemoryZoneOriented: " << yn(d.rfidMemoryZoneOriented) << "\n"
     << "rfidObjectIDOriented: " << yn(d.rfidObjectIDOriented) << "\n"
     << "rfidSingleGenericWriteSupported: " << yn(d.rfidSingleGenericWriteSupported) << "\n"
     << "overrideDTO: " << yn(d.overrideDTO) << "\n"
     << "dtoValue: " << d.dtoValue << "\n"
     << "overrideRTO: " << yn(d.overrideRTO) << "\n"
     << "rtoValue: " << d.rtoValue << "\n"
     << "initDelay: " << d.initDelay << "\n";
}

}  // namespace

// For callers that have no use for the Latin-1 flag. The fallback still applies, but the output
// doesn't show that it was taken; use JsonBytesField where a reader has to be able to tell.
std::string MessagePrinter::JsonText(const std::string& text) {
  bool latin1;
  return JsonBytes(text, &latin1);
}

std::string MessagePrinter::JsonBytes(const std::string& bytes, bool* latin1) {
  const bool utf8 = IsValidUtf8(bytes);
  *latin1 = !utf8;
  std::string out = "\"";
  for (unsigned char c : bytes) {
    // These are escaped in both modes. Within valid UTF-8 no byte of a multibyte sequence is below
    // 0x80, so this test can't split one.
    if (c == '"' || c == '\\' || c < 0x20 || c == 0x7F) {
      AppendEscaped(&out, c);
    } else if (c >= 0x80 && !utf8) {
      AppendEscaped(&out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += "\"";
  return out;
}

// Borrows the status texts of PhysicalStatusChangeEvent through a temporary event, so an open
// reply and a status event word the same status alike.
std::string MessagePrinter::PhysicalStatusText(int status) {
  return PhysicalStatusChangeEvent(status).getStatusText();
}

// The common fields come first, then those of the concrete type, each bringing its own leading
// comma, and the closing brace last. A new branch has to keep to that pattern for the object to
// stay well formed.
std::string MessagePrinter::ToJson(const ServerMessage& m) {
  std::ostringstream os;
  switch (m.kind) {
    case ServerMessage::kReply: {
      // A message of kind kReply must carry a reply here, and one of kind kEvent an event below;
      // both are dereferenced without a test.
      const Reply& r = *m.reply;
      // The codec names code 40 "Unknown reply code 40"; scripts get a name.
      const std::string name = r.getCode() == 40 ? "R_GetWorkstationID" : r.getName().str();
      os << "{\"type\":\"reply\",\"code\":" << r.getCode() << ",\"name\":" << JsonText(name)
         << ",\"version\":" << r.getVersion() << ",\"error\":" << r.getErrorCode()
         << ",\"text\":" << JsonText(r.getErrorText().str());
      // The first matching cast wins, so a class derived from another one in this chain would have
      // to be tested before it. The fields are written whatever the error code is, so scripts
      // should look at "error" first.
      if (const auto* list = dynamic_cast<const GetDeviceListReply*>(&r)) {
        os << ",\"devices\":[";
        bool first = true;
        for (const DeviceListEntry& d : list->getDevices()) {
          os << (first ? "" : ",") << "{\"type\":" << JsonText(d.type.str()) << ",\"index\":" << d.index
             << ",\"name\":" << JsonText(d.type.str() + std::to_string(d.index)) << "}";
          first = false;
        }
        os << "]";
      } else if (const auto* info = dynamic_cast<const GetDeviceInfoReply*>(&r)) {
        os << ",\"device\":";
        // The key is present even without device information, with null as its value.
        if (info->hasDeviceInfo())
          DeviceInfoJson(os, info->getDeviceInfo());
        else
          os << "null";
      } else if (const auto* file = dynamic_cast<const FileDataReply*>(&r)) {
        const std::string data = BufferBytes(file->getData());
        // Counts raw bytes, not characters of the JSON string: C3 A9 has length 2 but reads as one
        // character.
        os << ",\"length\":" << data.size();
        JsonBytesField(os, "data", data);
      } else if (const auto* open = dynamic_cast<const OpenDeviceReply*>(&r)) {
        os << ",\"status\":" << open->getPhysicalStatus()
           << ",\"statusText\":" << JsonText(PhysicalStatusText(open->getPhysicalStatus()));
      } else if (const auto* flush = dynamic_cast<const FlushDeviceReply*>(&r)) {
        os << ",\"flushed\":" << flush->getMask();
      } else if (const auto* wsid = dynamic_cast<const GetWorkstationIDReply*>(&r)) {
        os << ",\"workstationId\":" << JsonText(wsid->getWorkstationID().str());
      } else if (const auto* path = dynamic_cast<const GetLogFileLocationReply*>(&r)) {
        os << ",\"path\":" << JsonText(path->getLogFileLocation().str());
      } else if (const auto* prt = dynamic_cast<const GetPRTDetailsReply*>(&r)) {
        os << ",\"printFromClient\":" << Bool(prt->isPrintFromClient())
           << ",\"printerName\":" << JsonText(prt->getPrinterName().str())
           << ",\"fontName\":" << JsonText(prt->getFontName().str()) << ",\"fontSize\":" << prt->getFontSize();
      }
      os << "}";
      break;
    }
    case ServerMessage::kEvent: {
      const Event& e = *m.event;
      os << "{\"type\":\"event\",\"code\":" << e.getCode() << ",\"name\":" << JsonText(e.getName().str())
         << ",\"version\":" << e.getVersion();
      if (const auto* ps = dynamic_cast<const PhysicalStatusChangeEvent*>(&e)) {
        os << ",\"status\":" << ps->getStatus() << ",\"statusText\":" << JsonText(ps->getStatusText());
      } else if (const auto* ls = dynamic_cast<const LockStatusChangeEvent*>(&e)) {
        os << ",\"status\":" << ls->getStatus() << ",\"statusText\":" << JsonText(ls->getStatusText());
      } else if (const auto* in = dynamic_cast<const DeviceDataInputEvent*>(&e)) {
        const std::string data = BufferBytes(in->getData());
        os << ",\"length\":" << data.size();
        JsonBytesField(os, "data", data);
        // Hex yields digits only, so its result can go between quotes without escaping. It gives
        // the exact bytes whichever form "data" took.
        os << ",\"hex\":\"" << Hex(data) << "\",\"dataType\":" << JsonText(in->getDataType().str())
           << ",\"dataEncoding\":" << JsonText(in->getDataEncoding().str());
      } else if (const auto* wc = dynamic_cast<const WriteCompleteEvent*>(&e)) {
        os << ",\"jobId\":" << JsonText(wc->getJobId().str()) << ",\"outcome\":" << wc->getOutcome()
           << ",\"outcomeText\":" << JsonText(WriteCompleteEvent::OutcomeText(wc->getOutcome()));
      }
      os << "}";
      break;
    }
    case ServerMessage::kInvalidQueryAnswer:
      os << "{\"type\":\"invalid-query-answer\",\"text\":" << JsonText(m.text) << "}";
      break;
    default:
      // Nothing was decoded, so the raw content is given in hex.
      os << "{\"type\":\"undecodable\",\"length\":" << m.content.size() << ",\"hex\":\"" << Hex(m.content)
         << "\"}";
      break;
  }
  return os.str();
}

// As in ToJson, the reply or event belonging to the kind must be present.
std::string MessagePrinter::ToLine(const ServerMessage& m) {
  std::ostringstream os;
  switch (m.kind) {
    case ServerMessage::kReply: {
      const Reply& r = *m.reply;
      os << "reply " << r.getCode() << " " << r.getName() << ": ";
      if (r.isOk())
        os << "ok (" << r.getErrorText() << ")";
      else
        os << "error " << r.getErrorCode() << " (" << r.getErrorText() << ")";
      if (const auto* open = dynamic_cast<const OpenDeviceReply*>(&r)) {
        // The status is shown for a successful open only, whereas ToJson writes it regardless.
        if (r.isOk()) os << " status=" << PhysicalStatusText(open->getPhysicalStatus());
      } else if (const auto* flush = dynamic_cast<const FlushDeviceReply*>(&r)) {
        os << " flushed=" << flush->getMask();
      } else if (const auto* file = dynamic_cast<const FileDataReply*>(&r)) {
        // File content may span many lines, so only its length is shown.
        os << " length=" << file->getData().getLength();
      } else if (dynamic_cast<const GetDeviceListReply*>(&r) || dynamic_cast<const GetDeviceInfoReply*>(&r) ||
                 dynamic_cast<const GetWorkstationIDReply*>(&r) ||
                 dynamic_cast<const GetLogFileLocationReply*>(&r) || dynamic_cast<const GetPRTDetailsReply*>(&r)) {
        // Each type listed in this condition needs its own branch in ResultText. Without one,
        // ResultText would fall back to ToLine and the two would call each other without end.
        std::string body = ResultText(m);
        // Dropping the final line end first avoids a trailing blank; the remaining line ends then
        // become blanks to keep the result on one line. Two devices listed as "A0\nB1\n" are
        // appended as " A0 B1", and an empty list adds nothing.
        if (!body.empty() && body.back() == '\n') body.pop_back();
        for (char& c : body)
          if (c == '\n') c = ' ';
        if (!body.empty()) os << " " << body;
      }
      break;
    }
    case ServerMessage::kEvent: {
      const Event& e = *m.event;
      os << "event " << e.getCode() << " " << e.getName() << ": ";
      if (const auto* ps = dynamic_cast<const PhysicalStatusChangeEvent*>(&e)) {
        os << ps->getStatusText();
      } else if (const auto* ls = dynamic_cast<const LockStatusChangeEvent*>(&e)) {
        os << ls->getStatusText();
      } else if (const auto* in = dynamic_cast<const DeviceDataInputEvent*>(&e)) {
        const std::string data = BufferBytes(in->getData());
        os << "length=" << data.size() << " type=" << in->getDataType() << " encoding=" << in->getDataEncoding()
           << " data=" << EscapedForm(data.data(), data.size());
      } else if (const auto* wc = dynamic_cast<const WriteCompleteEvent*>(&e)) {
        os << "job=" << EscapedForm(wc->getJobId().c_str(), wc->getJobId().getSize())
           << " outcome=" << WriteCompleteEvent::OutcomeText(wc->getOutcome());
      }
      break;
    }
    case ServerMessage::kInvalidQueryAnswer:
      os << "refused: " << m.text;
      break;
    default:
      os << m.describe();
      break;
  }
  return os.str();
}

// Results end with a line end except for file content, which is passed on byte for byte, and an
// empty device list or missing device information, which give an empty string.
std::string MessagePrinter::ResultText(const ServerMessage& m) {
  std::ostringstream os;
  if (m.kind != ServerMessage::kReply || !m.reply) return m.describe() + "\n";
  const Reply& r = *m.reply;
  if (const auto* list = dynamic_cast<const GetDeviceListReply*>(&r)) {
    for (const DeviceListEntry& d : list->getDevices()) os << d.type << d.index << "\n";
  } else if (const auto* info = dynamic_cast<const GetDeviceInfoReply*>(&r)) {
    if (info->hasDeviceInfo()) DeviceInfoText(os, info->getDeviceInfo());
  } else if (const auto* file = dynamic_cast<const FileDataReply*>(&r)) {
    os << BufferBytes(file->getData());
  } else if (const auto* wsid = dynamic_cast<const GetWorkstationIDReply*>(&r)) {
    os << wsid->getWorkstationID() << "\n";
  } else if (const auto* path = dynamic_cast<const GetLogFileLocationReply*>(&r)) {
    os << path->getLogFileLocation() << "\n";
  } else if (const auto* prt = dynamic_cast<const GetPRTDetailsReply*>(&r)) {
    os << "printFromClient: " << (prt->isPrintFromClient() ? "yes" : "no") << "\n"
       << "printerName: " << prt->getPrinterName() << "\n"
       << "fontName: " << prt->getFontName() << "\n"
       << "fontSize: " << prt->getFontSize() << "\n";
  } else {
    // Replies without a result of their own, such as those to open and flush, are shown in their
    // one-line form.
    os << ToLine(m) << "\n";
  }
  return os.str();
}

// Adds no line end and doesn't test for success: a reply is worded as an error whatever its code,
// so the caller has to have decided that the command failed. A reply message without a reply
// object falls through to its description.
std::string MessagePrinter::FailureText(const ServerMessage& m) {
  if (m.kind == ServerMessage::kReply && m.reply) {
    std::ostringstream os;
    os << m.reply->getName() << ": error " << m.reply->getErrorCode() << ": " << m.reply->getErrorText();
    return os.str();
  }
  if (m.kind == ServerMessage::kInvalidQueryAnswer) return "the service refused the query: " + m.text;
  return m.describe();
}

}  // namespace TVK
