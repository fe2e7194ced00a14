/*
 * Pins down the byte format that Marshaller writes and Unmarshaller reads. Integers are big-endian
 * with a fixed width, a char or bool is one byte followed by '|', and text is a four-byte length
 * followed by its bytes. One table of fields drives the tests for single fields, for a whole
 * message and for each truncated prefix of it. The remaining tests feed handmade bytes to check
 * how a reader fails.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <string>

#include "AllocationProbe.h"
#include "FoundationSupport.h"
#include "toolbox/Marshaller.h"

using toolbox::Marshaller;
using toolbox::OString;
using toolbox::Unmarshaller;
using tvktest::Hex;

namespace {

// One field: how it is written, the exact bytes, and a reader that checks it
// comes back equal.
struct FieldCase {
  const char* name;
  std::function<void(Marshaller&)> put;
  std::string hex;
  // Reads one field from the current position, so calls must follow the order in which the fields
  // were put.
  std::function<bool(Unmarshaller&)> getEquals;
};

template <typename T>
std::function<bool(Unmarshaller&)> ReadsBack(T expected) {
  // good() is needed beside the comparison: a failed read leaves v at its default, which would
  // equal an expected 0, false or empty text.
  return [expected](Unmarshaller& u) {
    T v{};
    u >> v;
    return u.good() && v == expected;
  };
}

// The order of the entries is the field order of the combined message. Several values hold '|' or
// 0x00 to show that neither ends a field early: the char '|' becomes 7C 7C, and "a|b" has length
// 3.
const FieldCase kFields[] = {
    {"char", [](Marshaller& m) { m << 'A'; }, "41 7C", ReadsBack<char>('A')},
    {"char '|'", [](Marshaller& m) { m << '|'; }, "7C 7C", ReadsBack<char>('|')},
    {"char 0x00", [](Marshaller& m) { m << '\0'; }, "00 7C", ReadsBack<char>('\0')},
    {"char 0xFF", [](Marshaller& m) { m << '\xFF'; }, "FF 7C", ReadsBack<char>('\xFF')},
    {"bool true", [](Marshaller& m) { m << true; }, "01 7C", ReadsBack<bool>(true)},
    {"bool false", [](Marshaller& m) { m << false; }, "00 7C", ReadsBack<bool>(false)},
    {"int 1", [](Marshaller& m) { m << 1; }, "00 00 00 01", ReadsBack<int>(1)},
    {"int -2", [](Marshaller& m) { m << -2; }, "FF FF FF FE", ReadsBack<int>(-2)},
    {"int min", [](Marshaller& m) { m << INT_MIN; }, "80 00 00 00", ReadsBack<int>(INT_MIN)},
    {"int max", [](Marshaller& m) { m << INT_MAX; }, "7F FF FF FF", ReadsBack<int>(INT_MAX)},
    {"unsigned", [](Marshaller& m) { m << 0x01020304u; }, "01 02 03 04", ReadsBack<unsigned>(0x01020304u)},
    {"unsigned max", [](Marshaller& m) { m << UINT_MAX; }, "FF FF FF FF", ReadsBack<unsigned>(UINT_MAX)},
    {"int64", [](Marshaller& m) { m << int64_t(0x0102030405060708); }, "01 02 03 04 05 06 07 08",
     ReadsBack<int64_t>(0x0102030405060708)},
    {"int64 -1", [](Marshaller& m) { m << int64_t(-1); }, "FF FF FF FF FF FF FF FF", ReadsBack<int64_t>(-1)},
    {"int64 min", [](Marshaller& m) { m << INT64_MIN; }, "80 00 00 00 00 00 00 00",
     ReadsBack<int64_t>(INT64_MIN)},
    {"C string", [](Marshaller& m) { m << "BTP1"; }, "00 00 00 04 42 54 50 31",
     ReadsBack<OString>(OString("BTP1"))},
    {"empty C string", [](Marshaller& m) { m << ""; }, "00 00 00 00", ReadsBack<OString>(OString(""))},
    {"null C string", [](Marshaller& m) { m << static_cast<const char*>(nullptr); }, "00 00 00 00",
     ReadsBack<std::string>("")},
    {"OString", [](Marshaller& m) { m << OString("a|b"); }, "00 00 00 03 61 7C 62",
     ReadsBack<OString>(OString("a|b"))},
    {"std::string with 0x00", [](Marshaller& m) { m << std::string("x\0y", 3); }, "00 00 00 03 78 00 79",
     ReadsBack<std::string>(std::string("x\0y", 3))},
    {"raw text", [](Marshaller& m) { m.putText("\xFF\x00", 2); }, "00 00 00 02 FF 00",
     ReadsBack<std::string>(std::string("\xFF\x00", 2))},
};

TEST(MarshallerTest, EachFieldTypeHasItsBytesAndRoundTrips) {
  for (const FieldCase& c : kFields) {
    SCOPED_TRACE(c.name);
    Marshaller m(2048, 2048);
    c.put(m);
    EXPECT_EQ(Hex(m.data(), m.size()), c.hex);
    std::string bytes(m.data(), m.size());
    Unmarshaller u(bytes.data(), bytes.size(), false);
    EXPECT_TRUE(c.getEquals(u));
    // Nothing may be left over, or the next field of a message would start at the wrong byte.
    EXPECT_EQ(u.remaining(), 0u);
  }
}

// A message of every field type, the way replies are built: in order, each
// field self-delimiting.
Marshaller AllFields() {
  Marshaller m(4, 4);  // small growth step: the buffer grows many times
  for (const FieldCase& c : kFields) c.put(m);
  return m;
}

TEST(MarshallerTest, MessageOfAllFieldsReadsBackInOrder) {
  Marshaller m = AllFields();
  std::string bytes(m.data(), m.size());
  Unmarshaller u(bytes.data(), bytes.size(), false);
  for (const FieldCase& c : kFields) EXPECT_TRUE(c.getEquals(u)) << c.name;
  EXPECT_TRUE(u.good());
  EXPECT_EQ(u.remaining(), 0u);
}

// Cuts the message after each possible number of bytes, from none to one short of the whole. At
// least one field must fail, and the position must stay within the prefix.
TEST(MarshallerTest, EveryTruncatedPrefixFailsCleanly) {
  Marshaller m = AllFields();
  const std::string whole(m.data(), m.size());
  for (size_t n = 0; n < whole.size(); ++n) {
    SCOPED_TRACE(n);
    std::string prefix = whole.substr(0, n);  // exact-size heap copy: overreads are caught
    Unmarshaller u(prefix.data(), prefix.size(), false);
    bool allRead = true;
    // The read stands before allRead so that it runs for each field, even after a failure; the
    // other order would skip the reads that follow one.
    for (const FieldCase& c : kFields) allRead = c.getEquals(u) && allRead;
    EXPECT_FALSE(allRead);
    EXPECT_TRUE(u.failed());
    EXPECT_LE(u.position(), n);
  }
}

TEST(MarshallerTest, AFailedReaderLeavesTargetsAndStaysFailed) {
  // 'A' and its separator are valid, 'B' is followed by 'x', and the last four bytes would make
  // the int 5.
  const char wire[] = {'A', '|', 'B', 'x', 0, 0, 0, 5};
  Unmarshaller u(wire, sizeof wire, false);
  char c1 = 0, c2 = 'k';
  int later = 77;
  u >> c1 >> c2 >> later;
  EXPECT_EQ(c1, 'A');
  EXPECT_TRUE(u.failed()) << "'x' is not the separator";
  EXPECT_EQ(c2, 'k');
  EXPECT_EQ(later, 77) << "an int that would fit is not read after a failure";

  // A bool byte other than 0 or 1 is refused, even with a correct separator.
  const char badBool[] = {2, '|'};
  Unmarshaller ub(badBool, sizeof badBool, false);
  bool b = true;
  ub >> b;
  EXPECT_TRUE(ub.failed());
  EXPECT_TRUE(b);

  // A null buffer fails on the first read, although the length claims 100 bytes.
  Unmarshaller none(nullptr, 100, false);
  int v = 3;
  none >> v;
  EXPECT_TRUE(none.failed());
  EXPECT_EQ(v, 3);
}

// Each length claims more than the two bytes that follow it. 3 is the closest overrun, and
// 0x80000000 would be negative as a signed int.
TEST(MarshallerTest, HugeTextLengthFailsBeforeAllocating) {
  for (uint32_t length : {0xFFFFFFFFu, 0x80000000u, 0x01000000u, 3u}) {
    SCOPED_TRACE(length);
    std::string wire = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                        static_cast<char>(length >> 8), static_cast<char>(length), 'a', 'b'};
    std::string text = "keep";
    OString otext("keep");
    {
      // The limit is 1048576 bytes. Even 0x01000000, which is 16777216, lies above it, so
      // allocating for any of the three large lengths would be refused and recorded. For length 3
      // the proof is failed() alone.
      tvktest::AllocationProbe probe(1 << 20);
      Unmarshaller u(wire.data(), wire.size(), false);
      u >> text;
      EXPECT_TRUE(u.failed());
      Unmarshaller u2(wire.data(), wire.size(), false);
      u2 >> otext;
      EXPECT_TRUE(u2.failed());
      EXPECT_EQ(probe.largestRefused(), 0u);
    }
    EXPECT_EQ(text, "keep");
    EXPECT_EQ(otext, "keep");
  }
}

}  // namespace
