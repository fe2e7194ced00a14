/*
 * Checks how query messages are decoded from bytes into Query objects and encoded back, along with
 * the names, log lines and error answers that go with them. Cases() builds a table of valid
 * messages with the Wire helper, and two tests share it: one decodes each message whole and runs
 * its check, the other decodes every shorter prefix and uses the marks in the wire to tell which
 * may succeed. Malformed messages must come back as a null query, and two tests also look for the
 * log line that quotes the bytes. Encoded output is compared with bytes built by hand and then fed
 * back through the decoder.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "MessageCodes.h"
#include "MessageTestSupport.h"
#include "Queries.h"

using namespace TVK;
using tvktest::LogCapture;
using tvktest::Wire;

namespace {

// Wraps the raw pointer from unmarshal so that the query is deleted with the result. A refused
// message shows up as a null result, so callers test for that before they dereference.
std::unique_ptr<Query> Decode(const std::string& bytes) {
  return std::unique_ptr<Query>(Query::unmarshal(bytes.data(), static_cast<unsigned>(bytes.size())));
}

// Copies by length rather than up to a NUL, so binary data compares in full. A buffer without data
// gives an empty string.
std::string Str(const SmartBuffer& b) { return b.getData() ? std::string(b.getData(), b.getLength()) : ""; }

// One valid message with what it must decode to. The wire carries its marks along, which the
// truncation test needs, and check covers only the fields particular to the query, since code,
// name and version are compared for each case by the loop.
struct DecodeCase {
  const char* label;
  Wire wire;
  int code;
  const char* name;
  std::function<void(Query&)> check;
};

// The cast to a reference throws std::bad_cast if the decoder built another kind of query, so a
// wrong type fails the test instead of being read as a write.
const WriteDataQuery& AsWrite(Query& q) { return dynamic_cast<WriteDataQuery&>(q); }

// A write body up to and including its data; callers append the rest.
Wire WriteHead(int version, int64_t delivery, const std::string& data) {
  // Sets no mark, because whether a write may end after its data depends on the version: the cases
  // below version 4 mark that point, the later ones do not.
  Wire w;
  w.c(kQ_WriteDevice).c(version).l(delivery).buf(data);
  return w;
}

// Each case needs at least one mark, as the truncation test calls back() on the list. Bytes put
// after the last mark stand for data that the given version does not read.
std::vector<DecodeCase> Cases() {
  std::vector<DecodeCase> cases;
  // Code and version take two bytes each with their separators, so the only mark is at 4 and the
  // prefixes of 0 to 3 bytes must be refused.
  auto noBody = [](int code, const char* name) {
    Wire w;
    w.c(code).c(5).mark();
    return DecodeCase{name, w, code, name, [](Query&) {}};
  };
  cases.push_back(noBody(kQ_GetDeviceList, "Q_GetDeviceList"));
  cases.push_back(noBody(kQ_GetLogFileData, "Q_GetLogFileData"));
  cases.push_back(noBody(kQ_GetConfigFileData, "Q_GetConfigFileData"));
  cases.push_back(noBody(kQ_CloseDevice, "Q_CloseDevice"));
  cases.push_back(noBody(kQ_UnlockDevice, "Q_UnlockDevice"));
  cases.push_back(noBody(kQ_GetWorkstationID, "Q_GetWorkstationID"));
  cases.push_back(noBody(kQ_GetLogFileLocation, "Q_GetLogFileLocation"));

  // Takes the index sent and the index expected apart, so that a value too wide for 16 bits can be
  // tested: 0x10002 goes out whole and getDeviceIndex() gives its low half, 2.
  auto device = [](int code, const char* name, const char* type, int index, unsigned short expectIndex) {
    Wire w;
    w.c(code).c(7).t(type).i(index).mark();
    std::string t = type;
    return DecodeCase{name, w, code, name, [t, expectIndex](Query& q) {
                        auto& d = dynamic_cast<DeviceQuery&>(q);
                        EXPECT_EQ(t, d.getDeviceType().str());
                        EXPECT_EQ(expectIndex, d.getDeviceIndex());
                      }};
  };
  cases.push_back(device(kQ_GetDeviceInfo, "Q_GetDeviceInfo", "BTP", 2, 2));
  cases.push_back(device(kQ_OpenDevice, "Q_OpenDevice", "ATB", 1, 1));
  cases.push_back(device(kQ_GetPRTDetails, "Q_GetPRTDetails", "LSR", 3, 3));
  // The index travels as an int and is kept as unsigned 16-bit.
  cases.push_back(device(kQ_OpenDevice, "Q_OpenDevice", "BTP", 0x10002, 2));

  {
    Wire w;
    // The timeout is signed: -1 travels as eight 0xFF bytes and must not come back as a large
    // positive number.
    w.c(kQ_LockDevice).c(5).l(-1).b(true).mark();
    cases.push_back(DecodeCase{"lock", w, kQ_LockDevice, "Q_LockDevice", [](Query& q) {
                                 auto& l = dynamic_cast<LockDeviceQuery&>(q);
                                 EXPECT_EQ(-1, l.getTimeout());
                                 EXPECT_TRUE(l.isPreemptive());
                               }});
  }
  {
    Wire w;
    w.c(kQ_FlushDevice).c(5).c(3).mark();
    cases.push_back(DecodeCase{"flush", w, kQ_FlushDevice, "Q_FlushDevice",
                               [](Query& q) { EXPECT_EQ(3, dynamic_cast<FlushDeviceQuery&>(q).getMask()); }});
  }

  // Writes, one per layout.
  {
    // Version 2 carries no response timeout, so the decoder takes the absolute value of the
    // delivery timeout: -2500 gives 2500.
    Wire w = WriteHead(2, -2500, "AB");
    w.mark();
    cases.push_back(DecodeCase{"write v2", w, kQ_WriteDevice, "Q_WriteDevice", [](Query& q) {
                                 const auto& wq = AsWrite(q);
                                 EXPECT_EQ(-2500, wq.getDeliveryTimeout());
                                 EXPECT_EQ(2500, wq.getResponseTimeout());
                                 EXPECT_EQ("AB", Str(wq.getData()));
                                 EXPECT_TRUE(wq.getJobId().isEmpty());
                                 EXPECT_TRUE(wq.getJobName().isEmpty());
                               }});
  }
  {
    // The explicit length of 9 keeps the NUL in the middle, which would otherwise end the string
    // after PRINT. Zero and 0xFF must survive as data.
    Wire w = WriteHead(3, -3000, std::string("\x02PRINT\x00\xFF\x03", 9));
    w.mark();
    cases.push_back(DecodeCase{"write v3 without job fields", w, kQ_WriteDevice, "Q_WriteDevice", [](Query& q) {
                                 const auto& wq = AsWrite(q);
                                 EXPECT_EQ(std::string("\x02PRINT\x00\xFF\x03", 9), Str(wq.getData()));
                                 EXPECT_TRUE(wq.getJobId().isEmpty());
                                 EXPECT_TRUE(wq.getJobName().isEmpty());
                                 EXPECT_EQ(3000, wq.getResponseTimeout());
                                 EXPECT_FALSE(wq.isExpectResponse());
                               }});
  }
  {
    Wire w = WriteHead(3, 1000, "X");
    // Both job fields are optional in version 3, so there are two legal ends: after the data at
    // byte 18 and after the job id at byte 24. A prefix of 19 to 23 bytes has begun the id without
    // finishing it and is refused.
    w.mark().t("J1").mark();
    cases.push_back(DecodeCase{"write v3 with job id only", w, kQ_WriteDevice, "Q_WriteDevice", [](Query& q) {
                                 const auto& wq = AsWrite(q);
                                 EXPECT_EQ("J1", wq.getJobId().str());
                                 EXPECT_TRUE(wq.getJobName().isEmpty());
                                 EXPECT_EQ(1000, wq.getResponseTimeout());
                               }});
  }
  {
    Wire w = WriteHead(3, 1000, "X");
    // The third mark, at byte 41, follows the name. Stopping at 18 or 24 is still legal, but not
    // inside the id or the name.
    w.mark().t("J1").mark().t("Boarding pass").mark();
    cases.push_back(DecodeCase{"write v3 with job fields", w, kQ_WriteDevice, "Q_WriteDevice", [](Query& q) {
                                 const auto& wq = AsWrite(q);
                                 EXPECT_EQ("J1", wq.getJobId().str());
                                 EXPECT_EQ("Boarding pass", wq.getJobName().str());
                                 EXPECT_EQ(1000, wq.getResponseTimeout());
                               }});
  }
  {
    Wire w = WriteHead(4, 1000, "X");
    // From version 4 the job fields and the response timeout must be present, hence the single
    // mark at the end. The timeout is now read from the message: 7000, not the 1000 of the
    // delivery timeout.
    w.t("J2").t("Tag").l(7000).mark();
    cases.push_back(DecodeCase{"write v4", w, kQ_WriteDevice, "Q_WriteDevice", [](Query& q) {
                                 const auto& wq = AsWrite(q);
                                 EXPECT_EQ("J2", wq.getJobId().str());
                                 EXPECT_EQ("Tag", wq.getJobName().str());
                                 EXPECT_EQ(7000, wq.getResponseTimeout());
                                 EXPECT_FALSE(wq.isExpectResponse());
                               }});
  }
  {
    // Version 5 has no flag: the trailing bool is not read.
    Wire w = WriteHead(5, 1000, "X");
    // A response timeout of 0 sent explicitly stays 0 and is not replaced by the delivery timeout
    // of 1000. The mark comes before the bool, so a message cut inside that bool still decodes.
    w.t("").t("").l(0).mark().b(true);
    cases.push_back(DecodeCase{"write v5", w, kQ_WriteDevice, "Q_WriteDevice", [](Query& q) {
                                 const auto& wq = AsWrite(q);
                                 EXPECT_EQ(0, wq.getResponseTimeout());
                                 EXPECT_FALSE(wq.isExpectResponse());
                                 EXPECT_TRUE(wq.getProperties().all().empty());
                               }});
  }
  {
    Wire w = WriteHead(6, 1000, "X");
    // Version 6 ends after the flag. The property list behind the mark is well formed, yet it must
    // be ignored.
    w.t("a").t("b").l(500).b(true).mark().u(1).t("k").t("v");
    cases.push_back(DecodeCase{"write v6", w, kQ_WriteDevice, "Q_WriteDevice", [](Query& q) {
                                 const auto& wq = AsWrite(q);
                                 EXPECT_EQ(500, wq.getResponseTimeout());
                                 EXPECT_TRUE(wq.isExpectResponse());
                                 EXPECT_TRUE(wq.getProperties().all().empty());
                               }});
  }
  {
    Wire w = WriteHead(7, 1000, "X");
    // The count of 3 is the number of pairs on the wire, not of distinct keys: tagID comes twice,
    // so two entries remain.
    w.t("a").t("b").l(500).b(false).u(3).t("tagID").t("E200").t("memoryBank").t("3").t("tagID").t("E201").mark();
    cases.push_back(DecodeCase{"write v7", w, kQ_WriteDevice, "Q_WriteDevice", [](Query& q) {
                                 const auto& wq = AsWrite(q);
                                 EXPECT_FALSE(wq.isExpectResponse());
                                 const auto& all = wq.getProperties().all();
                                 ASSERT_EQ(2u, all.size());
                                 EXPECT_EQ("E201", all.at("tagID"));  // a repeated key replaces the earlier value
                                 EXPECT_EQ("3", all.at("memoryBank"));
                               }});
  }
  {
    Wire w = WriteHead(7, 1000, "X");
    // With no properties the count itself is still required, so the mark stands after the zero,
    // and a version 7 message that stops right after the flag is refused.
    w.t("").t("").l(1).b(true).u(0).mark();
    cases.push_back(DecodeCase{"write v7 without properties", w, kQ_WriteDevice, "Q_WriteDevice", [](Query& q) {
                                 EXPECT_TRUE(AsWrite(q).isExpectResponse());
                                 EXPECT_TRUE(AsWrite(q).getProperties().all().empty());
                               }});
  }
  {
    // A version below 3 written as a negative number: no job fields either.
    Wire w = WriteHead(-1, std::numeric_limits<int64_t>::min(), "X");
    w.mark();
    cases.push_back(DecodeCase{"write negative version", w, kQ_WriteDevice, "Q_WriteDevice", [](Query& q) {
                                 // The version byte 0xFF has to be read as signed, giving -1 and
                                 // not 255.
                                 EXPECT_EQ(-1, q.getVersion());
                                 // |most negative| does not exist: the largest value stands in.
                                 EXPECT_EQ(std::numeric_limits<int64_t>::max(), AsWrite(q).getResponseTimeout());
                               }});
  }
  return cases;
}

TEST(QueryDecode, EveryCodeAndVersion) {
  for (DecodeCase& c : Cases()) {
    SCOPED_TRACE(c.label);
    const std::string& bytes = c.wire.str();
    std::unique_ptr<Query> q = Decode(bytes);
    ASSERT_NE(nullptr, q);
    EXPECT_EQ(c.code, q->getCode());
    EXPECT_EQ(c.name, q->getName().str());
    // Byte 2 is the version, after the code and its separator. The cast to signed char is needed
    // because plain char is unsigned on some platforms, where 0xFF would read as 255.
    EXPECT_EQ(static_cast<signed char>(bytes[2]), q->getVersion());
    c.check(*q);
  }
}

// Every prefix of a valid query that does not end at a field boundary where the
// message may legally stop is refused: no half-read query gets through.
TEST(QueryDecode, EveryTruncatedPrefixIsRefused) {
  for (DecodeCase& c : Cases()) {
    SCOPED_TRACE(c.label);
    const std::string& bytes = c.wire.str();
    const auto& marks = c.wire.marks();
    // Stops short of the full length, which the test above covers.
    for (size_t n = 0; n < bytes.size(); ++n) {
      // The prefix is a copy, so the rest of the message does not lie behind it for a decoder that
      // reads too far.
      std::unique_ptr<Query> q = Decode(bytes.substr(0, n));
      // Bytes after the last field the version reads are not looked at.
      bool complete = std::find(marks.begin(), marks.end(), n) != marks.end() || n > marks.back();
      // Works in both directions: a prefix that ends at a mark must decode, just as the others
      // must not. In the v5 case the mark is at 34 of 36 bytes, so 34 and 35 decode and 0 to 33 do
      // not.
      EXPECT_EQ(complete, q != nullptr) << "prefix of " << n << " bytes";
    }
  }
}

TEST(QueryDecode, InvalidMessagesAreRefusedAndLogged) {
  // Strings that contain a NUL are given their length, since the constructor would otherwise stop
  // there. The last one has the valid code 0 but 0x7D in place of the separator 0x7C.
  const std::string kCases[] = {
      std::string(),               // nothing
      std::string("\x00", 1),      // one byte
      std::string("0x"),           // second byte not '|'
      std::string("\x0A|\x05|"),   // code 10: a reply code
      std::string("\x0A|"),        //
      std::string("\x14|\x05|"),   // code 20: an event code
      std::string("\x21|\x05|"),   // code 33
      std::string("\x1D|\x05|"),   // code 29
      std::string("\xFF|\x05|"),   // code -1
      std::string("\x00\x7D\x05|", 4),
  };
  for (const std::string& bytes : kCases) {
    SCOPED_TRACE(EscapedForm(bytes.data(), bytes.size()));
    // A new capture for each message, so that the line count below belongs to this message alone.
    LogCapture log;
    EXPECT_EQ(nullptr, Decode(bytes));
    // Called while the capture is still active: the single line expected below is for both calls
    // together, so the check must not log a second one.
    EXPECT_FALSE(Query::isValid(bytes.data(), static_cast<unsigned>(bytes.size())));
    auto lines = log.lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(2, lines[0].level);
    EXPECT_EQ("kTVKErrors_ComLayer", lines[0].errorName);
    EXPECT_EQ("Ignoring invalid query:" + EscapedForm(bytes.data(), bytes.size()), lines[0].text);
  }
}

TEST(QueryDecode, AnIndexOutsideSixteenBitsIsEncodedAgainAsItCame) {
  // The fuzzer found it: the re-encoded query carried only the low 16 bits,
  // so a relay would have asked for another device.
  const std::string wire("\x01|\x05|\x00\x00\x00\x03\x07" "BTP" "\x50\x00\x00\x05", 16);
  // The type length of 3 covers 0x07, B and T, so the P already belongs to the index. Its bytes
  // are 0x50 0x50 0x00 0x00, that is 0x50500000, whose low 16 bits are zero. The final 0x05 lies
  // after the last field and is not read.
  std::unique_ptr<Query> q = Decode(wire);
  ASSERT_NE(nullptr, q);
  TVK::SmartBuffer again = q->marshal();
  std::unique_ptr<Query> q2 = Decode(std::string(again.getData(), again.getLength()));
  ASSERT_NE(nullptr, q2);
  EXPECT_EQ(q->toString(), q2->toString());
  const int asked = static_cast<const TVK::DeviceQuery&>(*q).getRequestedIndex();
  // Makes sure the input still exceeds 16 bits; with a small index the comparison below would hold
  // even if the upper half were lost.
  EXPECT_GT(asked, 0xFFFF);
  EXPECT_EQ(asked, static_cast<const TVK::DeviceQuery&>(*q2).getRequestedIndex());
}

TEST(QueryDecode, NullDataIsRefused) { EXPECT_EQ(nullptr, Query::unmarshal(nullptr, 10)); }

// Fields whose value or length does not fit take the same path as an invalid
// message, and nothing the length claims is allocated or looped over.
TEST(QueryDecode, FieldsThatDoNotFitAreRefused) {
  struct Bad {
    const char* label;
    std::string bytes;
  };
  // Each message has a valid code and goes wrong later. A buffer of 2 needs four bytes, one
  // separator per data byte, and "AB" supplies two. The last case claims 2 properties and sends
  // one pair, so the first pair reads well and the second runs off the end.
  const Bad cases[] = {
      {"header only, no version", Wire().c(kQ_GetDeviceList).str()},
      {"version without separator", Wire().c(kQ_GetDeviceList).raw("\x05X").str()},
      {"bool that is neither 0 nor 1", Wire().c(kQ_LockDevice).c(5).l(10).c(2).str()},
      {"text longer than the message", Wire().c(kQ_OpenDevice).c(5).u(0xFFFFFFF0u).raw("BTP").str()},
      {"buffer longer than the message", Wire().c(kQ_WriteDevice).c(5).l(0).u(0xFFFFFFFEu).c('A').str()},
      {"buffer whose bytes lack separators", Wire().c(kQ_WriteDevice).c(2).l(0).u(2).raw("AB").str()},
      {"property count larger than the message",
       Wire().c(kQ_WriteDevice).c(7).l(0).buf("X").t("").t("").l(0).b(false).u(0xFFFFFFFFu).str()},
      {"property count one too many",
       Wire().c(kQ_WriteDevice).c(7).l(0).buf("X").t("").t("").l(0).b(false).u(2).t("k").t("v").str()},
  };
  for (const Bad& b : cases) {
    SCOPED_TRACE(b.label);
    LogCapture log;
    EXPECT_EQ(nullptr, Decode(b.bytes));
    EXPECT_TRUE(log.has(2, "Ignoring invalid query:" + EscapedForm(b.bytes.data(), b.bytes.size())));
  }
}

TEST(QueryDecode, EmptyWriteDataIsAcceptedWithTheBufferComplaint) {
  LogCapture log;
  // Version 2 lets the message end right after the zero length. The complaint is logged at level
  // 2, like a refusal, but the query is still returned.
  std::unique_ptr<Query> q = Decode(Wire().c(kQ_WriteDevice).c(2).l(100).u(0).str());
  ASSERT_NE(nullptr, q);
  EXPECT_EQ(0u, AsWrite(*q).getData().getLength());
  EXPECT_TRUE(log.has(2, "Bad smart buffer length 0"));
}

TEST(QueryDecode, LogLines) {
  LogCapture log;
  std::unique_ptr<Query> q = Decode(Wire().c(kQ_LockDevice).c(5).l(2000).b(false).str());
  ASSERT_NE(nullptr, q);
  EXPECT_TRUE(log.has(9, "Unmarshalling query Q_LockDevice"));
  EXPECT_TRUE(log.has(9, "Query Q_LockDevice API version is v5"));
  EXPECT_TRUE(log.has(9,
                      "Query [query:Q_LockDevice, version:5, timeout:2000ms, preemptive:false] has been "
                      "unmarshalled successfully."));
  // Empties the capture so that the lines checked next can only come from the second query, which
  // has no body and logs a different line in place of reading fields.
  log.clear();
  q = Decode(Wire().c(kQ_GetWorkstationID).c(3).str());
  ASSERT_NE(nullptr, q);
  EXPECT_TRUE(log.has(9, "No data to unmarshall for query Q_GetWorkstationID"));
  EXPECT_TRUE(log.has(9, "Query [query:Q_GetWorkstationID, version:3] has been unmarshalled successfully."));
}

TEST(QueryPrint, FormsOfEachKind) {
  GetDeviceInfoQuery info("BTP", 2);
  info.setVersion(4);
  EXPECT_EQ("query:Q_GetDeviceInfo, version:4, type:BTP, index:2", info.toString());
  FlushDeviceQuery flush(3);
  flush.setVersion(6);
  EXPECT_EQ("query:Q_FlushDevice, version:6, mask:0x03", flush.toString());
  UnknownQuery unknown(33);
  // An unknown query keeps the code it was made with, and its name is built from that code.
  unknown.setVersion(1);
  EXPECT_EQ("query:Unknown query code 33, version:1", unknown.toString());
  EXPECT_EQ(33, unknown.getCode());
  WriteDataQuery w;
  w.setVersion(7);
  w.setDeliveryTimeout(100);
  w.setResponseTimeout(200);
  w.setJob("J", "N");
  // Only the length of the data appears in the printed form, so two writes with different data of
  // equal size print alike.
  w.setData(std::string("abc"));
  EXPECT_EQ(
      "query:Q_WriteDevice, version:7, delivery-timeout:100ms, response-timeout:200ms, job:J - N, "
      "expect-response:false, length:3",
      w.toString());
}

TEST(QueryEncode, WriteMatchesTheWireForm) {
  WriteDataQuery w;
  w.setVersion(7);
  w.setDeliveryTimeout(-5);
  w.setResponseTimeout(9);
  w.setData(std::string("\x01Z", 2));
  w.setJob("id", "name");
  w.setExpectResponse(true);
  // Added as b, then a, but expected on the wire as a, then b: the encoder writes properties in
  // key order, so the bytes do not depend on the order of the calls.
  w.addProperty("b", "2");
  w.addProperty("a", "1");
  SmartBuffer b = w.marshal();
  Wire expect;
  expect.c(8).c(7).l(-5).buf(std::string("\x01Z", 2)).t("id").t("name").l(9).b(true).u(2).t("a").t("1").t("b").t(
      "2");
  EXPECT_EQ(expect.str(), Str(b));
}

// The example given in docs/protocol.md.
TEST(QueryEncode, DocumentedExample) {
  WriteDataQuery w;
  w.setVersion(7);
  w.setDeliveryTimeout(1000);
  w.setResponseTimeout(5000);
  w.setData(std::string("\x02" "A"));
  w.setJob("J", "N");
  w.setExpectResponse(true);
  w.addProperty("tagID", "E2");
  // Spelled out byte by byte, without Wire, so a mistake in that helper cannot hide here. The
  // delivery timeout 1000 is 0x03E8 and the response timeout 5000 is 0x1388, each in eight bytes
  // with the highest first; each data byte is followed by 0x7C, while texts have only a length in
  // front.
  const unsigned char expect[] = {0x08, 0x7C, 0x07, 0x7C, 0, 0, 0, 0, 0, 0, 0x03, 0xE8, 0, 0, 0, 2, 0x02, 0x7C,
                                  0x41, 0x7C, 0, 0, 0, 1, 0x4A, 0, 0, 0, 1, 0x4E, 0, 0, 0, 0, 0, 0, 0x13, 0x88,
                                  0x01, 0x7C, 0, 0, 0, 1, 0, 0, 0, 5, 0x74, 0x61, 0x67, 0x49, 0x44, 0, 0, 0, 2,
                                  0x45, 0x32};
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(expect), sizeof expect), Str(w.marshal()));
}

// What a client encodes, the service decodes to the same fields, for every
// query and every write layout.
TEST(QueryEncode, RoundTripsThroughTheDecoder) {
  // The 13 query codes, each tried with the 11 versions from -2 to 8, including versions below and
  // above the layouts tested one by one.
  const int codes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 30, 31, 32};
  for (int code : codes) {
    for (int version = -2; version <= 8; ++version) {
      SCOPED_TRACE("code " + std::to_string(code) + " v" + std::to_string(version));
      std::unique_ptr<Query> q(Query::Create(code));
      q->setVersion(version);
      if (auto* d = dynamic_cast<DeviceQuery*>(q.get())) d->setDevice("MSR", 65535);
      // The two resets replace the object and with it the version set above, which is why
      // setVersion is called again before encoding.
      if (code == kQ_LockDevice) q.reset(new LockDeviceQuery(-77, true));
      if (code == kQ_FlushDevice) q.reset(new FlushDeviceQuery(0xFE));
      if (auto* w = dynamic_cast<WriteDataQuery*>(q.get())) {
        w->setDeliveryTimeout(-1234);
        // Has to equal the absolute value of the delivery timeout. Versions below 4 do not carry
        // it, so the decoder derives 1234 from -1234, and any other value would make the printed
        // forms differ.
        w->setResponseTimeout(1234);
        // Contains NUL, 0xFF and the separator character itself: data bytes are found by position,
        // not by searching for the separator.
        w->setData(std::string("\x00\xFF|x", 4));
        // Fields are set only from the version that carries them. A job set at version 2, for
        // example, would appear in the printed form before encoding and be gone after decoding.
        if (version >= 3) w->setJob("J", version == 3 ? "" : "Name");
        w->setExpectResponse(version >= 6);
        if (version >= 7) w->addProperty("tagID", "E2");
      }
      q->setVersion(version);
      SmartBuffer bytes = q->marshal();
      std::unique_ptr<Query> back(Query::unmarshal(bytes.getData(), static_cast<unsigned>(bytes.getLength())));
      ASSERT_NE(nullptr, back);
      EXPECT_EQ(q->toString(), back->toString());
      if (auto* w = dynamic_cast<WriteDataQuery*>(back.get())) {
        // The printed form shows neither the data bytes nor the properties, so both are compared
        // here on their own.
        EXPECT_EQ(std::string("\x00\xFF|x", 4), Str(w->getData()));
        EXPECT_EQ(version >= 7 ? 1u : 0u, w->getProperties().all().size());
      }
    }
  }
}

TEST(MessageCodes, NamesOfEveryCode) {
  EXPECT_EQ("Q_GetDeviceList", QueryName(0).str());
  EXPECT_EQ("Q_WriteDevice", QueryName(8).str());
  EXPECT_EQ("Q_GetPRTDetails", QueryName(32).str());
  EXPECT_EQ("Unknown query code 10", QueryName(10).str());
  EXPECT_EQ("Unknown query code -5", QueryName(-5).str());
  EXPECT_EQ("R_GetDeviceList", ReplyName(10).str());
  EXPECT_EQ("R_WriteDevice", ReplyName(18).str());
  // The named reply codes have a gap: 40 has no name, while 41 and 42 do.
  EXPECT_EQ("Unknown reply code 40", ReplyName(40).str());
  EXPECT_EQ("R_GetLogFileLocation", ReplyName(41).str());
  EXPECT_EQ("R_GetPRTDetails", ReplyName(42).str());
  // Query 33 maps to reply 43, ten higher, even though neither code has a name.
  EXPECT_EQ("Unknown reply code 43", ReplyName(ReplyCodeFor(33)).str());
  EXPECT_EQ("E_PhysicalStatusChange", EventName(20).str());
  EXPECT_EQ("E_DeviceDataInput", EventName(22).str());
  EXPECT_EQ("E_WriteComplete", EventName(23).str());
  EXPECT_EQ("Unknown event code 24", EventName(24).str());
  EXPECT_EQ("Unknown reply code 100000", ReplyName(100000).str());
  // Built once: the same object every time.
  EXPECT_EQ(&QueryName(4), &QueryName(4));
  int valid = 0;
  // Covers the whole range of a signed byte, as a code travels in one byte. The 13 are 0 to 9 and
  // 30 to 32.
  for (int c = -128; c < 128; ++c) valid += IsQueryCode(c) ? 1 : 0;
  EXPECT_EQ(13, valid);
}

TEST(MessageCodes, EscapedFormAndInvalidAnswer) {
  // The literal is split after \x02 because A and B are hex digits and would be taken into the
  // escape. Space and ~ stay as they are, while 0x7F and above are escaped, and so is the final
  // NUL, which the length of 11 includes.
  const std::string bytes("\x02" "AB\x0D|~ \x7F\x80\xFF\x00", 11);
  EXPECT_EQ("\\x{02}AB\\x{0D}|~ \\x{7F}\\x{80}\\x{FF}\\x{00}", EscapedForm(bytes.data(), bytes.size()));
  EXPECT_EQ("Invalid query for TARVIK v3-3-1:\\x{01}", InvalidQueryAnswer("\x01", 1));
  EXPECT_EQ("Invalid query for TARVIK v3-3-1:", InvalidQueryAnswerPrefix());
  // An empty query leaves just the prefix, with nothing after the colon.
  EXPECT_EQ("Invalid query for TARVIK v3-3-1:", InvalidQueryAnswer("", 0));
}

}  // namespace
