#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "Events.h"
#include "TVK/Device.h"
#include "TVK/DeviceListenerInterface.h"
#include "MessageCodes.h"
#include "MessageTestSupport.h"
#include "Replies.h"

using namespace TVK;
using tvktest::LogCapture;
using tvktest::Wire;

namespace {

// Takes the length from the buffer, so content with zero bytes is compared in full, and avoids
// building a string from a null pointer when the buffer is empty.
std::string Str(const SmartBuffer& b) { return b.getData() ? std::string(b.getData(), b.getLength()) : ""; }

// The header is code, version 12, a signed 4-byte error code and a text. The default arguments
// equal what a new reply holds, so successful replies need only their code: ReplyHeader(15) is 14
// bytes, 2 + 2 + 4 + 4 + 2.
Wire ReplyHeader(int code, int error = 0, const std::string& text = "OK") {
  Wire w;
  w.c(code).c(12).i(error).t(text);
  return w;
}

// Null means that the message was refused. The decoder picks the reply class from the code, so
// callers cast the result to reach the body.
std::unique_ptr<Reply> DecodeReply(const std::string& bytes) {
  return Reply::unmarshal(bytes.data(), static_cast<unsigned>(bytes.size()));
}

// The event counterpart; replies and events have separate decoders, and a message of one kind must
// not pass through the other.
std::unique_ptr<Event> DecodeEvent(const std::string& bytes) {
  return Event::unmarshal(bytes.data(), static_cast<unsigned>(bytes.size()));
}

// Every prefix of an encoded message short of its last byte fails to decode.
template <typename Decoder>
void ExpectPrefixesRefused(const std::string& bytes, Decoder decode) {
  // Starts with the empty message and stops before the full one. It suits only messages without a
  // legal earlier end: a reply carrying a device record would fail here, because its header alone
  // already decodes.
  for (size_t n = 0; n < bytes.size(); ++n) EXPECT_EQ(nullptr, decode(bytes.substr(0, n))) << n << " bytes";
}

// Each reply's encoding, byte for byte, and the client's decoding of it.
TEST(ReplyEncode, EachReplyMatchesItsWireForm) {
  // The expected bytes are written out separately from the reply. The check looks at body fields
  // after decoding and is null where the common comparisons are enough. The reply is held by
  // unique_ptr, so cases are moved into the list, not copied.
  struct Case {
    std::string label;
    std::unique_ptr<Reply> reply;
    std::string expect;
    std::function<void(const Reply&)> check;
  };
  std::vector<Case> cases;
  {
    // The body is a count followed by type and index pairs, with the index widened to 4 bytes. The
    // order of the additions has to be kept, so ATB is expected at position 1.
    auto r = std::unique_ptr<GetDeviceListReply>(new GetDeviceListReply());
    r->addDevice("BTP", 1);
    r->addDevice("ATB", 2);
    cases.push_back({"device list", std::move(r), ReplyHeader(10).u(2).t("BTP").i(1).t("ATB").i(2).str(),
                     [](const Reply& x) {
                       const auto& d = dynamic_cast<const GetDeviceListReply&>(x).getDevices();
                       ASSERT_EQ(2u, d.size());
                       EXPECT_EQ("ATB", d[1].type.str());
                       EXPECT_EQ(2, d[1].index);
                     }});
  }
  {
    // For an unknown device nothing follows the header, not even a flag or a zero length. The
    // client concludes from the end of the message that there is no record.
    auto r = std::unique_ptr<GetDeviceInfoReply>(new GetDeviceInfoReply());
    r->setError(-2, "No such device");
    cases.push_back({"device info, unknown device", std::move(r), ReplyHeader(11, -2, "No such device").str(),
                     [](const Reply& x) {
                       EXPECT_FALSE(dynamic_cast<const GetDeviceInfoReply&>(x).hasDeviceInfo());
                       EXPECT_EQ("No such device", x.getErrorText().str());
                     }});
  }
  {
    auto r = std::unique_ptr<GetLogFileDataReply>(new GetLogFileDataReply());
    SmartBuffer content(std::string("line1\nline2\n\x00", 13));
    r->setData(content);
    EXPECT_EQ(nullptr, content.getData());  // taken over, not copied
    // The expected bytes are built from the literal again, because the buffer handed to the reply
    // is empty by now.
    cases.push_back({"log file data", std::move(r), ReplyHeader(12).buf(std::string("line1\nline2\n\x00", 13)).str(),
                     [](const Reply& x) {
                       EXPECT_EQ(std::string("line1\nline2\n\x00", 13),
                                 Str(dynamic_cast<const GetLogFileDataReply&>(x).getData()));
                     }});
  }
  {
    // Unlike the device info reply, a file reply with an error still has its body: a buffer length
    // of 0. Leaving it out would make the message too short to decode.
    auto r = std::unique_ptr<GetConfigFileDataReply>(new GetConfigFileDataReply());
    r->setError(-1, "Configuration file does not exist");
    cases.push_back({"config file data, error", std::move(r),
                     ReplyHeader(13, -1, "Configuration file does not exist").u(0).str(), [](const Reply& x) {
                       EXPECT_EQ(0u, dynamic_cast<const GetConfigFileDataReply&>(x).getData().getLength());
                     }});
  }
  {
    // The status travels as a one-byte field followed by a separator; OFFLINE is 1.
    auto r = std::unique_ptr<OpenDeviceReply>(new OpenDeviceReply());
    r->setPhysicalStatus(DeviceListenerInterface::OFFLINE);
    cases.push_back({"open", std::move(r), ReplyHeader(14).c(1).str(), [](const Reply& x) {
                       EXPECT_EQ(1, dynamic_cast<const OpenDeviceReply&>(x).getPhysicalStatus());
                     }});
  }
  {
    // No status is set here, yet the body is still sent: 3 is the value that the reply holds until
    // one is given.
    auto r = std::unique_ptr<OpenDeviceReply>(new OpenDeviceReply());
    r->setError(-3, "Non-sharable device busy");
    cases.push_back({"open refused", std::move(r), ReplyHeader(14, -3, "Non-sharable device busy").c(3).str(),
                     [](const Reply& x) { EXPECT_EQ(-3, x.getErrorCode()); }});
  }
  // A null check is an empty std::function, which the loop tests before calling. This reply ends
  // with its header.
  cases.push_back({"close", std::unique_ptr<Reply>(new CloseDeviceReply()), ReplyHeader(15).str(), nullptr});
  cases.push_back({"lock ack",
                   std::unique_ptr<Reply>(new LockDeviceReply(0, "Device lock acquired successfully")),
                   ReplyHeader(16, 0, "Device lock acquired successfully").str(), nullptr});
  cases.push_back({"unlock", std::unique_ptr<Reply>(new UnlockDeviceReply()), ReplyHeader(17).str(), nullptr});
  cases.push_back({"write ack", std::unique_ptr<Reply>(new WriteDataReply(-5, "Pending write request timed out")),
                   ReplyHeader(18, -5, "Pending write request timed out").str(), nullptr});
  {
    // The mask is a single byte field, as it is in the flush query.
    auto r = std::unique_ptr<FlushDeviceReply>(new FlushDeviceReply());
    r->setMask(1);
    cases.push_back({"flush", std::move(r), ReplyHeader(19).c(1).str(), [](const Reply& x) {
                       EXPECT_EQ(1, dynamic_cast<const FlushDeviceReply&>(x).getMask());
                     }});
  }
  cases.push_back({"workstation id", std::unique_ptr<Reply>(new GetWorkstationIDReply("CKI-042")),
                   ReplyHeader(40).t("CKI-042").str(), [](const Reply& x) {
                     EXPECT_EQ("CKI-042", dynamic_cast<const GetWorkstationIDReply&>(x).getWorkstationID().str());
                   }});
  cases.push_back({"log location", std::unique_ptr<Reply>(new GetLogFileLocationReply("C:\\tarvik\\log\\tarvik.log")),
                   ReplyHeader(41).t("C:\\tarvik\\log\\tarvik.log").str(), [](const Reply& x) {
                     EXPECT_EQ("C:\\tarvik\\log\\tarvik.log",
                               dynamic_cast<const GetLogFileLocationReply&>(x).getLogFileLocation().str());
                   }});
  {
    // Four fields in fixed order: the flag, the printer name, the font name and the size as an
    // unsigned 4-byte number. The two names are adjacent texts, so the check compares both to
    // notice a swap.
    auto r = std::unique_ptr<GetPRTDetailsReply>(new GetPRTDetailsReply());
    r->setDetails(true, "LaserJet", "Courier", 12);
    cases.push_back({"printer details", std::move(r), ReplyHeader(42).b(true).t("LaserJet").t("Courier").u(12).str(),
                     [](const Reply& x) {
                       const auto& d = dynamic_cast<const GetPRTDetailsReply&>(x);
                       EXPECT_TRUE(d.isPrintFromClient());
                       EXPECT_EQ("LaserJet", d.getPrinterName().str());
                       EXPECT_EQ("Courier", d.getFontName().str());
                       EXPECT_EQ(12u, d.getFontSize());
                     }});
  }
  {
    // The reply to a code without a handler follows the query's code.
    auto r = std::unique_ptr<Reply>(new Reply(ReplyCodeFor(33)));
    r->setError(-7, "Unsupported query code 33");
    // The type comparison in the loop requires the decoder to produce a plain Reply for this code,
    // so that a client can still read the error.
    cases.push_back({"unsupported", std::move(r), ReplyHeader(43, -7, "Unsupported query code 33").str(), nullptr});
  }

  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string dump;
    // Encoding also fills the dump, the readable form of the same bytes.
    SmartBuffer bytes = c.reply->marshal(&dump);
    // Must hold before going on, because the decoding below starts from the expected bytes and not
    // from the encoded ones.
    ASSERT_EQ(c.expect, Str(bytes));
    EXPECT_EQ(EscapedForm(c.expect.data(), c.expect.size()), dump);
    // Asked for after encoding, so encoding must not use up the reply's content: a second pass has
    // to give the same text.
    EXPECT_EQ(dump, c.reply->escapedForm());
    std::unique_ptr<Reply> back = DecodeReply(c.expect);
    ASSERT_NE(nullptr, back);
    EXPECT_EQ(c.reply->getCode(), back->getCode());
    // Compares the dynamic types of the two objects. A decoder that returned the base class would
    // pass the header checks but lose the body.
    EXPECT_EQ(typeid(*c.reply), typeid(*back));
    EXPECT_EQ(12, back->getVersion());
    EXPECT_EQ(c.reply->getErrorCode(), back->getErrorCode());
    EXPECT_EQ(c.reply->getErrorText().str(), back->getErrorText().str());
    EXPECT_EQ(c.reply->toString(), back->toString());
    if (c.check) c.check(*back);
    // None of these messages has an optional ending, so every shorter form must fail.
    ExpectPrefixesRefused(c.expect, DecodeReply);
  }
}

TEST(ReplyEncode, DefaultsPrintFormsAndLogLines) {
  // A new reply already stands for success, with error 0 and the text OK, so handlers only have to
  // act on failure.
  CloseDeviceReply ok;
  EXPECT_EQ(0, ok.getErrorCode());
  EXPECT_EQ("OK", ok.getErrorText().str());
  EXPECT_EQ("reply:R_CloseDevice, version:12, ack:OK", ok.toString());
  OpenDeviceReply ko;
  // The printed form switches from OK to KO and shows the number; the error text is not part of
  // it.
  ko.setError(-2, "No such device");
  EXPECT_EQ("reply:R_OpenDevice, version:12, ack:KO, error:-2", ko.toString());

  LogCapture log;
  GetWorkstationIDReply wsid("WS1");
  SmartBuffer b = wsid.marshal();
  EXPECT_EQ(40, static_cast<unsigned char>(b.getData()[0]));
  EXPECT_TRUE(log.has(9, "Marshalling reply: [reply:Unknown reply code 40, version:12, ack:OK]"));
  log.clear();
  SmartBuffer c = ok.marshal();
  // A reply without a body writes two lines, the printed form and the note that there was nothing
  // to add.
  EXPECT_TRUE(log.has(9, "Marshalling reply: [reply:R_CloseDevice, version:12, ack:OK]"));
  EXPECT_TRUE(log.has(9, "No data to be marshalled for reply R_CloseDevice"));
  // Encoded into exactly the bytes written, with the usual terminating zero.
  EXPECT_EQ(c.getLength() + 1, c.getSize());
}

TEST(ReplyEncode, DeviceListFromAContainerOfRecords) {
  // A stand-alone record type shows what the list setter needs from its elements: a container of
  // pointers to something with getType and getIndex, not a particular device class.
  struct Rec {
    toolbox::OString type;
    unsigned short index;
    const toolbox::OString& getType() const { return type; }
    unsigned short getIndex() const { return index; }
  };
  Rec a{"BTP", 1}, b{"MSR", 65535};
  // The null entry has to be skipped and also left out of the count: three elements give a count
  // of 2. A count of 3 would make the client read past the end of the message.
  std::vector<Rec*> list{&a, nullptr, &b};
  GetDeviceListReply r;
  r.setDevices(list);
  SmartBuffer bytes = r.marshal();
  // The index 65535 goes out as the int 65535 and must not turn into -1 on the way from 16 to 32
  // bits.
  EXPECT_EQ(ReplyHeader(10).u(2).t("BTP").i(1).t("MSR").i(65535).str(), Str(bytes));
}

TEST(ReplyDecode, DeviceInfoFieldsRoundTrip) {
  // The three RFID flags sit side by side and are set to true, false, true, so a decoder that
  // mixed up the middle one with a neighbour would be noticed.
  DeviceInfo info;
  info.type = "RFR";
  info.index = 3;
  info.brand = "Acme";
  info.model = "R1";
  info.mode = "m";
  info.firmwareVersion = "1.0";
  info.firmwareReleaseDate = "2020";
  info.capability = "cap";
  info.bidirectional = true;
  info.aeaCommandPrefix = "CP";
  info.aeaReplyPrefix = "RP";
  info.associatedDevices = "BTP1";
  info.baudrate = 9600;
  info.inputEventPrefix = "IE";
  info.rfidObjectWriteHeader = "H";
  info.rfidObjectWriteSuffix = "S";
  info.rfidObjectWriteSeparator = ";";
  info.rfidMemoryZoneOriented = true;
  info.rfidObjectIDOriented = false;
  info.rfidSingleGenericWriteSupported = true;
  info.overrideDTO = true;
  info.dtoValue = 5;
  info.overrideRTO = false;
  info.rtoValue = -1;
  info.initDelay = 250;
  toolbox::Marshaller body;
  info.marshal(body);
  // The record is encoded on its own and appended to a bare header, since a reply is otherwise
  // filled from a device. The length is passed because the encoded record contains zero bytes.
  std::string bytes = ReplyHeader(11).str() + std::string(body.data(), body.size());
  std::unique_ptr<Reply> r = DecodeReply(bytes);
  ASSERT_NE(nullptr, r);
  const auto& got = dynamic_cast<const GetDeviceInfoReply&>(*r);
  // The record may be absent in a valid reply, so its presence is checked before its fields are
  // read.
  ASSERT_TRUE(got.hasDeviceInfo());
  const DeviceInfo& d = got.getDeviceInfo();
  EXPECT_EQ("RFR", d.type.str());
  EXPECT_EQ(3, d.index);
  EXPECT_EQ("Acme", d.brand.str());
  EXPECT_TRUE(d.bidirectional);
  EXPECT_EQ(9600u, d.baudrate);
  EXPECT_EQ(";", d.rfidObjectWriteSeparator.str());
  EXPECT_TRUE(d.rfidMemoryZoneOriented);
  EXPECT_FALSE(d.rfidObjectIDOriented);
  EXPECT_TRUE(d.rfidSingleGenericWriteSupported);
  EXPECT_EQ(5, d.dtoValue);
  // Checks that the sign survives: this field is signed, unlike the baud rate and the delay.
  EXPECT_EQ(-1, d.rtoValue);
  EXPECT_EQ(250u, d.initDelay);
  // The header alone (unknown device) decodes; any cut inside the record does not.
  for (size_t n = ReplyHeader(11).str().size() + 1; n < bytes.size(); ++n)
    EXPECT_EQ(nullptr, DecodeReply(bytes.substr(0, n))) << n;
}

// The service encodes the configured record; the client reads the same fields.
TEST(ReplyEncode, DeviceInfoOfAConfiguredDevice) {
  // Some settings are left alone on purpose, among them the mode and the second timeout override,
  // so that the values for unset fields are tested too.
  Device dev("BTP", 2);
  dev.setBrand("Acme");
  dev.setModel("BT-9");
  dev.setCapability("PECTAB");
  dev.setBidirectional(true);
  dev.setAEACommandPrefix("CP");
  dev.setAssociatedDevices("ATB1");
  dev.setBaudrate(19200);
  dev.setInputEventPrefix("EV");
  dev.setOverrideDTO(true);
  dev.setDTOValue(3000);
  dev.setInitDelayValue(40);
  // The reply takes its record from the device, so the device has to be fully configured before
  // this line.
  GetDeviceInfoReply reply(&dev);
  SmartBuffer bytes = reply.marshal();
  std::unique_ptr<Reply> back = DecodeReply(Str(bytes));
  ASSERT_NE(nullptr, back);
  const auto& got = dynamic_cast<const GetDeviceInfoReply&>(*back);
  ASSERT_TRUE(got.hasDeviceInfo());
  const DeviceInfo& d = got.getDeviceInfo();
  EXPECT_EQ("BTP", d.type.str());
  EXPECT_EQ(2, d.index);
  EXPECT_EQ("Acme", d.brand.str());
  EXPECT_EQ("BT-9", d.model.str());
  // The mode was never set; the client receives the text N/A instead of an empty one.
  EXPECT_EQ("N/A", d.mode.str());
  EXPECT_EQ("PECTAB", d.capability.str());
  EXPECT_TRUE(d.bidirectional);
  EXPECT_EQ("CP", d.aeaCommandPrefix.str());
  EXPECT_EQ("ATB1", d.associatedDevices.str());
  EXPECT_EQ(19200u, d.baudrate);
  EXPECT_EQ("EV", d.inputEventPrefix.str());
  // No port: no RFID write layout, a single generic write.
  EXPECT_EQ("", d.rfidObjectWriteHeader.str());
  EXPECT_FALSE(d.rfidMemoryZoneOriented);
  EXPECT_FALSE(d.rfidObjectIDOriented);
  EXPECT_TRUE(d.rfidSingleGenericWriteSupported);
  EXPECT_TRUE(d.overrideDTO);
  EXPECT_EQ(3000, d.dtoValue);
  EXPECT_FALSE(d.overrideRTO);
  // Without an override the value is -1, which is a different thing from a timeout of 0.
  EXPECT_EQ(-1, d.rtoValue);
  EXPECT_EQ(40u, d.initDelay);
  // Nothing follows the record.
  toolbox::Marshaller again;
  // Encoding the decoded record once more and comparing the whole message also covers fields that
  // are not compared one by one above, such as the firmware version.
  d.marshal(again);
  EXPECT_EQ(Str(bytes), ReplyHeader(11).str() + std::string(again.data(), again.size()));
}

TEST(ReplyDecode, ClientRefusesWhatIsNotAReply) {
  // The service's answer to an invalid query is plain text without a message header: its second
  // character is 'n' where a separator would be. Both decoders must refuse it, so a client has to
  // recognise it separately.
  const std::string invalidAnswer = InvalidQueryAnswer("\x01", 1);
  EXPECT_EQ(nullptr, DecodeReply(invalidAnswer));
  EXPECT_EQ(nullptr, DecodeEvent(invalidAnswer));
  EXPECT_FALSE(IsEventMessage(invalidAnswer.data(), invalidAnswer.size()));
  // A list count that the message cannot hold is refused before reserving.
  EXPECT_EQ(nullptr, DecodeReply(ReplyHeader(10).u(0x7FFFFFFF).t("BTP").i(1).str()));
  // A buffer length larger than the message.
  EXPECT_EQ(nullptr, DecodeReply(ReplyHeader(12).u(0xFFFFFFFF).c('a').str()));
}

TEST(EventEncode, EachEventMatchesItsWireForm) {
  LogCapture log;
  PhysicalStatusChangeEvent ps(DeviceListenerInterface::SWITCHED_OFF);
  EXPECT_EQ(Wire().c(20).c(12).c(2).str(), Str(ps.marshal()));
  EXPECT_TRUE(log.has(9, "Marshalling event: [event:E_PhysicalStatusChange, version:12]"));
  EXPECT_EQ("SWITCHED-OFF", ps.getStatusText());
  EXPECT_EQ("BAD-VALUE 4", PhysicalStatusChangeEvent(4).getStatusText());

  LockStatusChangeEvent ls(kLockReleased);
  EXPECT_EQ(Wire().c(21).c(12).c(1).str(), Str(ls.marshal()));
  EXPECT_EQ("event:E_LockStatusChange, version:12", ls.toString());
  EXPECT_EQ("LOCK-RELEASED", ls.getStatusText());
  EXPECT_EQ("LOCK-ACQUIRED", LockStatusChangeEvent(0).getStatusText());
  EXPECT_EQ("BAD-VALUE -1", LockStatusChangeEvent(-1).getStatusText());

  SmartBuffer data(std::string("\x02" "BP\x00\xFF\x03", 6));
  DeviceDataInputEvent in(data, "BARCODE", "ASCII");
  const std::string expect = Wire().c(22).c(12).buf(std::string("\x02" "BP\x00\xFF\x03", 6)).t("BARCODE").t("ASCII").str();
  SmartBuffer bytes = in.marshal();
  EXPECT_EQ(expect, Str(bytes));
  EXPECT_FALSE(bytes.isSensitiveData());
  EXPECT_EQ(EscapedForm(expect.data(), expect.size()), in.escapedForm());
  EXPECT_EQ(6u, data.getLength());  // the caller's buffer is left alone

  WriteCompleteEvent ended("J1", WriteCompleteEvent::kWriteTimedOut);
  EXPECT_EQ(Wire().c(23).c(12).t("J1").c(3).str(), Str(ended.marshal()));

  Event unknown(24);
  EXPECT_EQ(Wire().c(24).c(12).str(), Str(unknown.marshal()));
  EXPECT_TRUE(log.has(9, "No data to be marshalled for event Unknown event code 24"));
}

TEST(EventDecode, RoundTripsAndRefusesPrefixes) {
  SmartBuffer data(std::string("A\x00Z", 3));
  DeviceDataInputEvent in(data, "MAGSTRIPE", "HEX");
  SmartBuffer bytes = in.marshal();
  const std::string s = Str(bytes);
  // A client receives replies and events alike, and this test tells them apart before the matching
  // decoder is chosen.
  ASSERT_TRUE(IsEventMessage(s.data(), s.size()));
  std::unique_ptr<Event> e = DecodeEvent(s);
  ASSERT_NE(nullptr, e);
  auto& d = dynamic_cast<DeviceDataInputEvent&>(*e);
  EXPECT_EQ(std::string("A\x00Z", 3), Str(d.getData()));
  EXPECT_EQ("MAGSTRIPE", d.getDataType().str());
  EXPECT_EQ("HEX", d.getDataEncoding().str());
  // The two texts after the data are both required, so no shorter form of the event is complete.
  ExpectPrefixesRefused(s, DecodeEvent);

  // Empty input data is ordinary content for a client.
  SmartBuffer none;
  LogCapture log;
  // Encoding and decoding both run under the capture, so neither may complain about the length 0.
  // The query decoder differs here: it accepts empty write data but logs a complaint.
  std::unique_ptr<Event> empty = DecodeEvent(Str(DeviceDataInputEvent(none, "T", "E").marshal()));
  ASSERT_NE(nullptr, empty);
  EXPECT_EQ(0u, dynamic_cast<DeviceDataInputEvent&>(*empty).getData().getLength());
  EXPECT_FALSE(log.anyContains("Bad smart buffer length"));

  // Both status events have the same shape, a header and one byte field. The value 3 is neither of
  // the two lock states used above, yet the event decodes: interpreting the value is left to the
  // text function.
  for (int code : {20, 21}) {
    std::string b = Wire().c(code).c(12).c(3).str();
    ASSERT_TRUE(IsEventMessage(b.data(), b.size()));
    std::unique_ptr<Event> ev = DecodeEvent(b);
    ASSERT_NE(nullptr, ev);
    EXPECT_EQ(code, ev->getCode());
    ExpectPrefixesRefused(b, DecodeEvent);
  }
  // A well-formed reply must be turned down on its code alone, since its first two fields look
  // just like those of an event.
  const std::string reply = ReplyHeader(15).str();
  EXPECT_FALSE(IsEventMessage(reply.data(), reply.size()));
}

// Input of a device with confidential data never shows in the dump of the
// outgoing message, and the encoded copy is wiped when released.
TEST(EventEncode, SensitiveInputIsMaskedInTheDump) {
  const std::string secret = "%B4111111111111111^DOE/JOHN^2512?";
  SmartBuffer data(secret);
  // Confidentiality is a property of the buffer and not of the event, so it is marked here and has
  // to follow the data into the dump and the encoded message.
  data.setSensitiveData(true);
  DeviceDataInputEvent in(data, "MSR", "ASCII");

  LogCapture log;
  const std::string dump = in.escapedForm();
  // Masking puts one '?' in place of each data byte and leaves the rest of the message alone. The
  // length, data type and encoding stay readable, so the dump still serves to follow the traffic.
  const std::string masked = Wire().c(22).c(12).buf(std::string(secret.size(), '?')).t("MSR").t("ASCII").str();
  EXPECT_EQ(EscapedForm(masked.data(), masked.size()), dump);
  EXPECT_EQ(std::string::npos, dump.find("4111"));

  // The bytes that travel are the real ones, in a buffer flagged sensitive;
  // the dump made while encoding is the masked one.
  std::string dumpWhileEncoding;
  // Dump and bytes come from the same call but must differ: only the text is masked.
  SmartBuffer bytes = in.marshal(&dumpWhileEncoding);
  EXPECT_EQ(dump, dumpWhileEncoding);
  EXPECT_TRUE(bytes.isSensitiveData());
  {
    // Printing a flagged buffer masks the whole message, header included, with one '?' per byte.
    // This is broader than the dump above, which hides only the data.
    std::ostringstream printed;
    printed << bytes;
    EXPECT_EQ(std::string(bytes.getLength(), '?'), printed.str());
  }
  // Masking must not touch what is sent; the client needs the actual content.
  EXPECT_EQ(Wire().c(22).c(12).buf(secret).t("MSR").t("ASCII").str(), Str(bytes));
  for (const auto& line : log.lines()) EXPECT_EQ(std::string::npos, line.text.find("4111")) << line.text;

  // A large confidential input goes through the same way.
  SmartBuffer big(std::string(5000, 'S'));
  big.setSensitiveData(true);
  DeviceDataInputEvent large(big, "MSR", "ASCII");
  SmartBuffer bigBytes = large.marshal();
  // Each data byte takes 2 bytes on the wire, so 5000 bytes of input make a message of 10024.
  EXPECT_EQ(Wire().c(22).c(12).buf(std::string(5000, 'S')).t("MSR").t("ASCII").str(), Str(bigBytes));
  EXPECT_EQ(std::string::npos, large.escapedForm().find("SSSS"));
}

}  // namespace
