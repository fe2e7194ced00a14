// Decoding of received bytes and the text and JSON forms tarvik prints.
#include <gtest/gtest.h>

#include <string>

#include "MessageCodes.h"
#include "MessagePrinter.h"
#include "ServerMessage.h"
#include "TVK/SmartBuffer.h"
#include "toolbox/Marshaller.h"

using namespace TVK;

namespace {

// A round trip: the reply is marshalled to bytes and those are decoded again, so a test covers
// both directions at once. `b` is a named local so that the bytes last through the Decode call.
ServerMessage Received(const Reply& r) {
  SmartBuffer b = r.marshal();
  return ServerMessage::Decode(b.getData(), b.getLength());
}

ServerMessage Received(const Event& e) {
  SmartBuffer b = e.marshal();
  return ServerMessage::Decode(b.getData(), b.getLength());
}

}  // namespace

TEST(ServerMessage, TellsRepliesEventsAndTheInvalidQueryAnswer) {
  GetDeviceListReply list;
  list.addDevice("BTP", 1);
  ServerMessage m = Received(list);
  ASSERT_EQ(ServerMessage::kReply, m.kind);
  EXPECT_EQ(kR_GetDeviceList, m.code());
  EXPECT_FALSE(m.isFailure());

  ServerMessage e = Received(LockStatusChangeEvent(1));
  ASSERT_EQ(ServerMessage::kEvent, e.kind);
  EXPECT_EQ(kE_LockStatusChange, e.code());
  EXPECT_FALSE(e.isFailure());

  // This answer is plain text and not a marshalled message. The offending byte 0x0A appears in it
  // as the visible characters \x{0A}, and because the text carries no message code, code() gives
  // -1.
  const std::string answer = InvalidQueryAnswer("\x0A", 1);
  ServerMessage a = ServerMessage::Decode(answer.data(), answer.size());
  ASSERT_EQ(ServerMessage::kInvalidQueryAnswer, a.kind);
  EXPECT_EQ("Invalid query for TARVIK v3-3-1:\\x{0A}", a.text);
  EXPECT_TRUE(a.isFailure());
  EXPECT_EQ(-1, a.code());

  // A reply cut inside its header, and bytes of no known form.
  SmartBuffer whole = list.marshal();
  // The buffer still holds the complete reply; only the length of 5 passed to Decode says that it
  // ends early, so decoding has to go by that length.
  ServerMessage cut = ServerMessage::Decode(whole.getData(), 5);
  EXPECT_EQ(ServerMessage::kUndecodable, cut.kind);
  EXPECT_TRUE(cut.isFailure());
  ServerMessage junk = ServerMessage::Decode("zz", 2);
  EXPECT_EQ(ServerMessage::kUndecodable, junk.kind);
  EXPECT_EQ("undecodable message: zz", junk.describe());
}

TEST(MessagePrinter, RepliesAsJsonAndText) {
  GetDeviceListReply list;
  list.addDevice("BTP", 1);
  list.addDevice("PRT", 12);
  ServerMessage m = Received(list);
  // Comparing the complete string fixes the order of the fields as well as their values. The first
  // 12 is the message version, the second the index of PRT12.
  EXPECT_EQ(
      "{\"type\":\"reply\",\"code\":10,\"name\":\"R_GetDeviceList\",\"version\":12,\"error\":0,\"text\":\"OK\","
      "\"devices\":[{\"type\":\"BTP\",\"index\":1,\"name\":\"BTP1\"},{\"type\":\"PRT\",\"index\":12,\"name\":"
      "\"PRT12\"}]}",
      MessagePrinter::ToJson(m));
  // ResultText puts each device on a line of its own, while ToLine keeps the same names on a
  // single line behind the verdict.
  EXPECT_EQ("BTP1\nPRT12\n", MessagePrinter::ResultText(m));
  EXPECT_EQ("reply 10 R_GetDeviceList: ok (OK) BTP1 PRT12", MessagePrinter::ToLine(m));

  GetDeviceInfoReply none;
  none.setError(-2, "No such device");
  m = Received(none);
  // A failed reply keeps its "device" key with the value null, so a reader of the JSON finds the
  // same key whether or not the query succeeded.
  EXPECT_EQ(
      "{\"type\":\"reply\",\"code\":11,\"name\":\"R_GetDeviceInfo\",\"version\":12,\"error\":-2,\"text\":\"No such "
      "device\",\"device\":null}",
      MessagePrinter::ToJson(m));
  EXPECT_EQ("R_GetDeviceInfo: error -2: No such device", MessagePrinter::FailureText(m));
  EXPECT_EQ("reply 11 R_GetDeviceInfo: error -2 (No such device)", MessagePrinter::ToLine(m));
  EXPECT_TRUE(m.isFailure());

  OpenDeviceReply open;
  open.setPhysicalStatus(1);
  // The line shows the status by name alone; the JSON carries both the number 1 and the name.
  EXPECT_EQ("reply 14 R_OpenDevice: ok (OK) status=OFFLINE", MessagePrinter::ToLine(Received(open)));
  EXPECT_NE(std::string::npos, MessagePrinter::ToJson(Received(open)).find(",\"status\":1,\"statusText\":\"OFFLINE\""));

  LockDeviceReply lock(-6, "Device lock already acquired");
  EXPECT_EQ("reply 16 R_LockDevice: error -6 (Device lock already acquired)", MessagePrinter::ToLine(Received(lock)));

  // The quotes in the ID test the escaping: ResultText prints them as they are, while the JSON
  // must put a backslash before each. The closing brace in the last search text also shows that
  // workstationId ends the object.
  GetWorkstationIDReply wsid("WS-\"7\"");
  m = Received(wsid);
  EXPECT_EQ("WS-\"7\"\n", MessagePrinter::ResultText(m));
  EXPECT_NE(std::string::npos, MessagePrinter::ToJson(m).find("\"code\":40,\"name\":\"R_GetWorkstationID\""));
  EXPECT_NE(std::string::npos, MessagePrinter::ToJson(m).find(",\"workstationId\":\"WS-\\\"7\\\"\"}"));

  GetPRTDetailsReply prt;
  prt.setDetails(true, "kiosk-a4", "Courier", 12);
  m = Received(prt);
  EXPECT_EQ("printFromClient: yes\nprinterName: kiosk-a4\nfontName: Courier\nfontSize: 12\n",
            MessagePrinter::ResultText(m));
  EXPECT_NE(std::string::npos,
            MessagePrinter::ToJson(m).find(
                ",\"printFromClient\":true,\"printerName\":\"kiosk-a4\",\"fontName\":\"Courier\",\"fontSize\":12}"));
}

TEST(MessagePrinter, DeviceInformationCarriesEveryField) {
  DeviceInfo d;
  d.type = "BTP";
  d.index = 3;
  d.brand = "Acme";
  d.bidirectional = true;
  d.baudrate = 9600;
  d.aeaCommandPrefix = "\x1B";
  d.dtoValue = 0;
  d.overrideDTO = true;
  d.initDelay = 250;
  toolbox::Marshaller w;
  // The reply is put together by hand in wire order: code, version, error and text, then the
  // device's own fields. The casts make code and version go in as char, while the error 0 goes in
  // as an int; a change to either would shift everything read after it.
  w << static_cast<char>(kR_GetDeviceInfo) << static_cast<char>(kServerMessageVersion) << 0 << "OK";
  d.marshal(w);
  ServerMessage m = ServerMessage::Decode(w.data(), w.size());
  ASSERT_EQ(ServerMessage::kReply, m.kind);
  const std::string json = MessagePrinter::ToJson(m);
  EXPECT_NE(std::string::npos, json.find("\"device\":{\"type\":\"BTP\",\"index\":3,\"name\":\"BTP3\",\"brand\":\"Acme\""));
  EXPECT_NE(std::string::npos, json.find("\"bidirectional\":true,\"aeaCommandPrefix\":\"\\u001b\""));
  EXPECT_NE(std::string::npos, json.find("\"baudrate\":9600"));
  // dtoValue was set to 0 and must be printed as such, not taken for unset. The RTO pair was never
  // touched and shows its defaults, false and -1.
  EXPECT_NE(std::string::npos, json.find("\"overrideDTO\":true,\"dtoValue\":0,\"overrideRTO\":false,\"rtoValue\":-1"));
  EXPECT_NE(std::string::npos, json.find("\"initDelay\":250}}"));
  const std::string text = MessagePrinter::ResultText(m);
  EXPECT_NE(std::string::npos, text.find("name: BTP3\n"));
  EXPECT_NE(std::string::npos, text.find("aeaCommandPrefix: \\x{1B}\n"));
  EXPECT_NE(std::string::npos, text.find("bidirectional: yes\n"));
}

TEST(MessagePrinter, BytesAreTextWhenUtf8AndOneCodePointPerByteOtherwise) {
  // Starting from true makes the first EXPECT_FALSE meaningful: it passes only if JsonBytes writes
  // the flag.
  bool latin1 = true;
  // The two bytes of the accented letter pass through unchanged, while quotes, backslash, control
  // characters and DEL are escaped. The length of 16 keeps the NUL, which is byte 15, from ending
  // the string.
  EXPECT_EQ("\"caf\xC3\xA9 \\\"x\\\" \\\\ \\n\\t\\u0000\\u007f\"",
            MessagePrinter::JsonBytes(std::string("caf\xC3\xA9 \"x\" \\ \n\t\x00\x7F", 16), &latin1));
  EXPECT_FALSE(latin1);
  // One invalid byte switches the whole string to a code point per byte. The literal is split
  // because "\xC3A" would be read as a single hex escape.
  EXPECT_EQ("\"\\u00ff\\u00c3A\"", MessagePrinter::JsonBytes("\xFF\xC3" "A", &latin1));
  EXPECT_TRUE(latin1);
  // Overlong forms and surrogates are not UTF-8.
  MessagePrinter::JsonBytes("\xC0\xAF", &latin1);
  // C0 AF is a two-byte spelling of '/', which UTF-8 allows only as the single byte 2F.
  EXPECT_TRUE(latin1);
  // These bytes would decode to U+D800, the first surrogate.
  MessagePrinter::JsonBytes("\xED\xA0\x80", &latin1);
  EXPECT_TRUE(latin1);
  // A valid four-byte sequence, U+1F600, so the flag must go back to false.
  MessagePrinter::JsonBytes("\xF0\x9F\x98\x80", &latin1);
  EXPECT_FALSE(latin1);

  GetConfigFileDataReply file;
  SmartBuffer content(std::string("a\xFF\nb", 4));
  file.setData(content);
  ServerMessage m = Received(file);
  EXPECT_NE(std::string::npos,
            MessagePrinter::ToJson(m).find(",\"length\":4,\"data\":\"a\\u00ff\\nb\",\"dataIsLatin1\":true}"));
  // File data comes out byte for byte, with no newline added, unlike the other results.
  EXPECT_EQ(std::string("a\xFF\nb", 4), MessagePrinter::ResultText(m));
  EXPECT_EQ("reply 13 R_GetConfigFileData: ok (OK) length=4", MessagePrinter::ToLine(m));
}

TEST(MessagePrinter, Events) {
  EXPECT_EQ("event 20 E_PhysicalStatusChange: SWITCHED-OFF", MessagePrinter::ToLine(Received(PhysicalStatusChangeEvent(2))));
  // A status without a name is still printed, with its number, so that the value is not lost.
  EXPECT_EQ("event 21 E_LockStatusChange: BAD-VALUE 7", MessagePrinter::ToLine(Received(LockStatusChangeEvent(7))));
  EXPECT_EQ(
      "{\"type\":\"event\",\"code\":21,\"name\":\"E_LockStatusChange\",\"version\":12,\"status\":0,\"statusText\":"
      "\"LOCK-ACQUIRED\"}",
      MessagePrinter::ToJson(Received(LockStatusChangeEvent(0))));

  // Three bytes, the last a carriage return. The line shows it as \x{0D} and the JSON as \r, while
  // "hex" gives all three bytes as 4D310D, whatever their encoding.
  SmartBuffer data(std::string("M1\r", 3));
  DeviceDataInputEvent in(data, "MSR", "ASCII");
  ServerMessage m = Received(in);
  EXPECT_EQ("event 22 E_DeviceDataInput: length=3 type=MSR encoding=ASCII data=M1\\x{0D}", MessagePrinter::ToLine(m));
  EXPECT_EQ(
      "{\"type\":\"event\",\"code\":22,\"name\":\"E_DeviceDataInput\",\"version\":12,\"length\":3,\"data\":"
      "\"M1\\r\",\"hex\":\"4D310D\",\"dataType\":\"MSR\",\"dataEncoding\":\"ASCII\"}",
      MessagePrinter::ToJson(m));

  const std::string answer = InvalidQueryAnswer("\x01", 1);
  ServerMessage a = ServerMessage::Decode(answer.data(), answer.size());
  // The text already contains a backslash, which JSON has to double; the line form below keeps it
  // single.
  EXPECT_EQ("{\"type\":\"invalid-query-answer\",\"text\":\"Invalid query for TARVIK v3-3-1:\\\\x{01}\"}",
            MessagePrinter::ToJson(a));
  EXPECT_EQ("refused: Invalid query for TARVIK v3-3-1:\\x{01}", MessagePrinter::ToLine(a));
}
