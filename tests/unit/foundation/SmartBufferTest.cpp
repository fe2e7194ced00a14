/*
 * Checks how a byte buffer owns, copies, sizes, prints and marshals its contents. ExpectEmpty
 * defines the released state that ownership transfer, free and zero-size allocation must all leave
 * behind. The wire tests write through a Marshaller and read back through an Unmarshaller, and
 * most failing reads start from a target holding "keep", so its contents show whether the read
 * touched it. Tests about reported problems open a RecordCapture before the operation and search
 * its records afterwards.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include "AllocationProbe.h"
#include "FoundationSupport.h"
#include "TVK/SmartBuffer.h"
#include "toolbox/Marshaller.h"

using TVK::SmartBuffer;
using tvktest::Hex;

namespace {

// Takes a reference because building a by-value parameter would move the array out of the buffer
// being checked.
void ExpectEmpty(const SmartBuffer& b) {
  EXPECT_EQ(b.getData(), nullptr);
  EXPECT_EQ(b.getLength(), 0u);
  EXPECT_EQ(b.getSize(), 0u);
  EXPECT_FALSE(b.isSensitiveData());
}

std::string Printed(const SmartBuffer& b) {
  std::ostringstream os;
  os << b;
  return os.str();
}

SmartBuffer MakeSensitive(const char* text) {
  SmartBuffer b(text);
  // Set after the text is stored, since copying bytes into a buffer clears the flag.
  b.setSensitiveData(true);
  return b;  // through the transferring constructor
}

TEST(SmartBufferTest, ConstructionAndAssignmentTransferOwnership) {
  SmartBuffer source = MakeSensitive("secret");
  // The address tells a transferred array from a copy with equal bytes.
  char* array = source.getData();
  ASSERT_NE(array, nullptr);
  EXPECT_TRUE(source.isSensitiveData());

  SmartBuffer constructed(source);
  ExpectEmpty(source);
  EXPECT_EQ(constructed.getData(), array);
  EXPECT_EQ(constructed.getLength(), 6u);
  // Size counts the terminating zero that length leaves out: 6 + 1 = 7.
  EXPECT_EQ(constructed.getSize(), 7u);
  EXPECT_TRUE(constructed.isSensitiveData());

  SmartBuffer assigned("old contents are released");
  assigned = constructed;
  ExpectEmpty(constructed);
  EXPECT_EQ(assigned.getData(), array);
  EXPECT_TRUE(assigned.isSensitiveData());

  assigned = assigned;  // self-assignment keeps the data
  EXPECT_EQ(assigned.getData(), array);
  EXPECT_STREQ(assigned.getData(), "secret");
}

TEST(SmartBufferTest, AdoptsArraysAndFrees) {
  // Not deleted here, because the buffer takes over the array. The two-argument form uses the
  // length as the size too, so 3 is reported although 8 bytes were allocated.
  char* raw = new char[8];
  std::memcpy(raw, "abcdefg", 8);
  SmartBuffer adopted(raw, 3);
  EXPECT_EQ(adopted.getData(), raw);
  EXPECT_EQ(adopted.getLength(), 3u);
  EXPECT_EQ(adopted.getSize(), 3u);

  SmartBuffer sized(new char[10], 4, 10);
  EXPECT_EQ(sized.getLength(), 4u);
  EXPECT_EQ(sized.getSize(), 10u);
  sized.setLength(8);
  EXPECT_EQ(sized.getLength(), 8u);
  sized.setLength(11);
  EXPECT_EQ(sized.getLength(), 10u) << "length is clamped to the size";

  EXPECT_TRUE(sized.free());
  ExpectEmpty(sized);
  EXPECT_FALSE(sized.free()) << "nothing left to free";
}

TEST(SmartBufferTest, CopiesAreZeroTerminatedAndClearTheFlag) {
  // Has no terminator and holds a zero inside, so the length must be passed and the check needs
  // memcmp. Four bytes stored plus the added zero give size 5.
  const char bytes[] = {'a', '\0', '|', 'b'};
  SmartBuffer b;
  b.setSensitiveData(true);
  b.copy(bytes, sizeof bytes);
  EXPECT_EQ(b.getLength(), 4u);
  EXPECT_EQ(b.getSize(), 5u);
  EXPECT_EQ(std::memcmp(b.getData(), bytes, 4), 0);
  EXPECT_EQ(b.getData()[4], '\0');
  EXPECT_FALSE(b.isSensitiveData());

  // Room for more than the source: the rest is the caller's to fill.
  SmartBuffer doc;
  // Copies 4 bytes but sets the length to 5, with the terminator at index 5. Index 4 is left
  // unchecked because nobody has filled it.
  doc.copy("page", 4, 5);
  EXPECT_EQ(doc.getLength(), 5u);
  EXPECT_EQ(doc.getSize(), 6u);
  EXPECT_EQ(std::memcmp(doc.getData(), "page", 4), 0);
  EXPECT_EQ(doc.getData()[5], '\0');

  // Copying from the buffer's own bytes must read them before they go.
  SmartBuffer self("abcdef");
  self.copy(self.getData() + 2, 3);
  EXPECT_STREQ(self.getData(), "cde");

  // The explicit count keeps the zero and the 'y'; building the string from the bare literal would
  // stop after 'x'.
  SmartBuffer fromString(std::string("x\0y", 3));
  EXPECT_EQ(fromString.getLength(), 3u);
  EXPECT_EQ(fromString.getData()[1], '\0');
  SmartBuffer fromOString(toolbox::OString("name"));
  EXPECT_EQ(fromOString.getLength(), 4u);
  EXPECT_STREQ(fromOString.getData(), "name");

  // Empty text differs from the released state: one byte is still allocated for the terminator, so
  // the data is not null.
  SmartBuffer empty("");
  EXPECT_EQ(empty.getLength(), 0u);
  EXPECT_EQ(empty.getSize(), 1u);
  ASSERT_NE(empty.getData(), nullptr);
  EXPECT_EQ(empty.getData()[0], '\0');
}

TEST(SmartBufferTest, ZeroSizeAllocationWarnsAndLeavesTheBufferEmpty) {
  tvktest::RecordCapture log;
  // The suffix selects the size constructor; a bare 0 could also convert to a null char pointer.
  SmartBuffer constructed(0ul);
  ExpectEmpty(constructed);

  SmartBuffer filled("data");
  filled.setSensitiveData(true);
  // Succeeds although nothing is allocated: the old array is dropped, the flag is cleared and a
  // second warning is logged.
  EXPECT_TRUE(filled.allocate(0));
  ExpectEmpty(filled);

  SmartBuffer room(16ul);
  EXPECT_NE(room.getData(), nullptr);
  EXPECT_EQ(room.getSize(), 16u);
  EXPECT_EQ(room.getLength(), 0u);

  int warnings = 0;
  for (const tvktest::CapturedRecord& r : log.records()) {
    if (r.text != "Bad buffer size: requested to allocate zero bytes.") continue;
    EXPECT_EQ(r.level, TVK::kLogWarning);
    EXPECT_EQ(r.errorName, "");
    ++warnings;
  }
  EXPECT_EQ(warnings, 2);
}

TEST(SmartBufferTest, PrintedFormEscapesAndMasks) {
  // Control bytes, 0x7F and 0xFF print as two-digit hex escapes, while space and '~' print as
  // themselves. A sensitive buffer prints one '?' per byte, so its length still shows. The first
  // literal is split because 'A' and 'B' are hex digits and would extend the escape.
  struct Case {
    std::string bytes;
    bool sensitive;
    std::string printed;
  } cases[] = {
      {"\x02" "AB\x0D", false, "\\x{02}AB\\x{0D}"},
      {std::string("\x00\x1F \x7E\x7F\xFF", 6), false, "\\x{00}\\x{1F} ~\\x{7F}\\x{FF}"},
      {"", false, ""},
      {"12345", true, "?????"},
      {std::string("\x00\x02\xFF", 3), true, "???"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printed);
    SmartBuffer b(c.bytes);
    b.setSensitiveData(c.sensitive);
    EXPECT_EQ(Printed(b), c.printed);
  }
  EXPECT_EQ(Printed(SmartBuffer()), "");
}

TEST(SmartBufferTest, WireFormIsLengthThenCharFields) {
  toolbox::Marshaller m(2048, 2048);
  SmartBuffer three(std::string("a|\0", 3));
  m << three;
  // A big-endian four-byte length, then each byte followed by '|'. A '|' in the data is not
  // escaped (7C 7C), so a reader must go by the count and not search for the delimiter.
  EXPECT_EQ(Hex(m.data(), m.size()), "00 00 00 03 61 7C 7C 7C 00 7C");

  toolbox::Marshaller none;
  none << SmartBuffer();
  EXPECT_EQ(Hex(none.data(), none.size()), "00 00 00 00");
}

TEST(SmartBufferTest, WireRoundTripOfEveryByteValue) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  SmartBuffer original(all);
  original.setSensitiveData(true);  // the flag does not travel
  toolbox::Marshaller m;
  // The trailing 7 reads back correctly only if the buffer read stops exactly at the end of its
  // field.
  m << original << 7;

  toolbox::Unmarshaller u(m.data(), m.size(), false);
  SmartBuffer read;
  // Set beforehand so that the final check proves the read cleared it.
  read.setSensitiveData(true);
  int trailer = 0;
  u >> read >> trailer;
  ASSERT_TRUE(u.good());
  EXPECT_EQ(u.remaining(), 0u);
  EXPECT_EQ(trailer, 7);
  EXPECT_EQ(read.getLength(), 256u);
  EXPECT_EQ(read.getSize(), 257u);
  EXPECT_EQ(std::string(read.getData(), 256), all);
  EXPECT_EQ(read.getData()[256], '\0');
  EXPECT_FALSE(read.isSensitiveData());
}

TEST(SmartBufferTest, LengthZeroIsReportedAndLeavesTheTargetAlone) {
  tvktest::RecordCapture log;
  // These are also the bytes an empty buffer writes, so reading one into a filled buffer does not
  // empty it.
  const char wire[] = {0, 0, 0, 0};
  toolbox::Unmarshaller u(wire, sizeof wire, false);
  SmartBuffer target("keep");
  char* before = target.getData();
  u >> target;
  EXPECT_EQ(target.getData(), before);
  EXPECT_STREQ(target.getData(), "keep");
  EXPECT_EQ(target.getLength(), 4u);

  bool reported = false;
  for (const tvktest::CapturedRecord& r : log.records()) {
    if (r.text != "Bad smart buffer length 0") continue;
    reported = true;
    EXPECT_EQ(r.level, TVK::kLogError);
    EXPECT_EQ(r.errorName, "kTVKErrors_MarshallingLayer");
    EXPECT_EQ(r.errorCode, 3);
  }
  EXPECT_TRUE(reported);
}

// Every prefix of a valid buffer field is a truncated input: reading it fails,
// the caller can tell, and the target keeps what it held.
TEST(SmartBufferTest, EveryTruncatedPrefixFailsCleanly) {
  toolbox::Marshaller m;
  m << SmartBuffer("xyz");
  // Four length bytes plus two for each of the three characters.
  ASSERT_EQ(m.size(), 10u);
  for (size_t n = 0; n < m.size(); ++n) {
    SCOPED_TRACE(n);
    std::string prefix(m.data(), n);  // an exact-size heap copy: overreads are caught
    toolbox::Unmarshaller u(prefix.data(), prefix.size(), false);
    SmartBuffer target("keep");
    u >> target;
    EXPECT_TRUE(u.failed());
    EXPECT_STREQ(target.getData(), "keep");
  }
}

TEST(SmartBufferTest, MalformedByteFieldFailsWithoutHalfReadData) {
  // Enough bytes are present, but 'X' stands where the second '|' belongs. The failure comes in
  // the middle of the data, and here the target ends up empty instead of keeping its text.
  const char wire[] = {0, 0, 0, 2, 'a', '|', 'b', 'X'};
  toolbox::Unmarshaller u(wire, sizeof wire, false);
  SmartBuffer target("keep");
  u >> target;
  EXPECT_TRUE(u.failed());
  EXPECT_EQ(target.getData(), nullptr);
  EXPECT_EQ(target.getLength(), 0u);
}

TEST(SmartBufferTest, HugeLengthFailsBeforeAllocating) {
  {
    // The probe sees what the library allocates, and a refusal is a clean failure.
    tvktest::AllocationProbe probe(1 << 20);
    SmartBuffer big;
    EXPECT_FALSE(big.allocate(4ul << 20));
    EXPECT_EQ(probe.largestRefused(), 4ul << 20);
    EXPECT_EQ(big.getData(), nullptr);
  }
  // Adding one for a terminator to 0xFFFFFFFF would wrap to 0 in 32 bits. Even length 6 needs 12
  // more bytes where only 4 follow.
  for (uint32_t length : {0xFFFFFFFFu, 0xFFFFFFF0u, 0x10000000u, 6u}) {
    SCOPED_TRACE(length);
    std::string wire = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                        static_cast<char>(length >> 8), static_cast<char>(length), 'a', '|', 'b', '|'};
    SmartBuffer target("keep");
    tvktest::AllocationProbe probe(1 << 20);
    toolbox::Unmarshaller u(wire.data(), wire.size(), false);
    u >> target;
    EXPECT_TRUE(u.failed());
    // Zero means no request was large enough for the probe to refuse, so the length was rejected
    // before any such allocation was tried.
    EXPECT_EQ(probe.largestRefused(), 0u);
    EXPECT_STREQ(target.getData(), "keep");
  }
}

}  // namespace
