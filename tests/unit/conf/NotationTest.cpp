// The value notations of the configuration file, one table each.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ConfTestSupport.h"
#include "TVK/Device.h"
#include "TVK/PhysicalPort.h"

using conftest::Bare;
using conftest::LogCapture;
using conftest::ParseWithoutGrammar;
using conftest::TestConfiguration;
using ByteList = std::vector<unsigned char>;

namespace {

// The single device of a parse of `body` (inside one BTP1 device element).
struct OneDevice {
  // The caller supplies the index attribute, since only the type is fixed here. Both strings go
  // into the markup unescaped, so a value holding a quote or an ampersand would change the XML
  // itself. The result of the parse is not kept: when no device came out, device is null, which is
  // why tests assert on it before reading fields.
  explicit OneDevice(const std::string& deviceAttributes, const std::string& body = "") {
    ParseWithoutGrammar(Bare("<device type=\"BTP\" " + deviceAttributes + ">" + body + "</device>"), config);
    device = config.getDeviceList().empty() ? nullptr : config.getDeviceList().front();
  }
  // Declared beside device because that pointer is fetched from this object's list; keep the
  // OneDevice alive for as long as device is used.
  TestConfiguration config;
  TVK::Device* device;
};

}  // namespace

// Only the exact lower-case word true switches a flag on. Anything else reads as false rather than
// as an error, so "1" and "yes" leave sharable off.
TEST(Notation, Flag) {
  struct Row {
    const char* text;
    bool expected;
  };
  // " true" gives false because flags are not trimmed, unlike the decimal notation, which skips
  // leading blanks.
  const Row rows[] = {{"true", true}, {"True", false}, {"TRUE", false}, {"1", false},
                      {"yes", false}, {"false", false}, {"", false}, {" true", false}};
  for (const Row& row : rows) {
    OneDevice d("index=\"1\"", std::string("<settings sharable=\"") + row.text + "\"/>");
    ASSERT_NE(d.device, nullptr);
    EXPECT_EQ(d.device->isSharable(), row.expected) << "'" << row.text << "'";
  }
  // With the attribute missing altogether the flag ends up the same as with an empty value.
  OneDevice absent("index=\"1\"", "<settings/>");
  EXPECT_FALSE(absent.device->isSharable());
}

// pe-dto serves as the probe because its getter returns a signed 32-bit value, so negative input
// and both ends of the range can be compared directly.
TEST(Notation, Decimal) {
  struct Row {
    const char* text;
    int32_t expected;
  };
  // Read as the toolkit's atoi32: leading blanks and a sign, stop at the
  // first non-digit, saturate beyond the range.
  const Row rows[] = {{"42", 42},
                      {"-5", -5},
                      {"  7", 7},
                      {"+8", 8},
                      {"12abc", 12},
                      {"abc", 0},
                      {"", 0},
                      {"2147483647", 2147483647},
                      {"2147483648", 2147483647},
                      {"-2147483649", -2147483647 - 1}};
  // The lower limit in the table is spelled -2147483647 - 1 because the literal 2147483648 does
  // not fit an int before the minus is applied.
  for (const Row& row : rows) {
    OneDevice d(std::string("index=\"1\" pe-dto=\"") + row.text + "\"");
    ASSERT_NE(d.device, nullptr);
    EXPECT_EQ(d.device->getDTOValue(), row.expected) << "'" << row.text << "'";
  }
  // An unsigned field keeps the 32 bits of a negative value.
  OneDevice negative("index=\"1\"", "<settings init-delay=\"-1\"/>");
  EXPECT_EQ(negative.device->getInitDelayValue(), 0xFFFFFFFFu);
  // Left out, pe-dto and pe-rto keep the record's defaults: no override.
  OneDevice absent("index=\"1\"");
  // The value -1 and a false override flag belong together: a device without pe-dto must look the
  // same as one that asks for no override.
  EXPECT_EQ(absent.device->getDTOValue(), -1);
  EXPECT_FALSE(absent.device->getOverrideDTO());
  EXPECT_EQ(absent.device->getRTOValue(), -1);
  EXPECT_FALSE(absent.device->getOverrideRTO());
}

// Narrow fields wrap where the 32-bit reader saturates. The number is read first and then cut to
// 16 bits: 65536 is 0x10000 and leaves 0, 65537 leaves 1, and -1 leaves 65535. Text without digits
// gives index 0, and the device is still built.
TEST(Notation, SmallDecimalKeepsLowBits) {
  struct Row {
    const char* text;
    unsigned short expected;
  };
  const Row rows[] = {{"1", 1}, {"65535", 65535}, {"65536", 0}, {"65537", 1}, {"-1", 65535}, {"x", 0}};
  for (const Row& row : rows) {
    OneDevice d(std::string("index=\"") + row.text + "\"");
    ASSERT_NE(d.device, nullptr);
    EXPECT_EQ(d.device->getIndex(), row.expected) << "'" << row.text << "'";
  }
  // Eight bits: 264 is 8 data bits, so the port is built.
  OneDevice bits("index=\"1\"", "<serial-port name=\"COM1\" baudrate=\"9600\" data-bits=\"264\" parity=\"N\" stop-bits=\"1\"/>");
  // 264 is 256 + 8, so the low byte is 8. The assertion must come before the cast below, which is
  // valid because the element was a serial-port.
  ASSERT_NE(bits.device->getPhysicalPort(), nullptr);
  EXPECT_EQ(static_cast<TVK::SerialPort*>(bits.device->getPhysicalPort())->getDataBits(), TVK::SerialPort::DATA_BITS_8);
}

// The text is read as a signed 64-bit number and then stored unsigned. So 9223372036854775808 is
// clamped to 9223372036854775807 although the field could hold it, and -1 turns into all ones. The
// row 9999999999 would fail if the value passed through 32 bits anywhere.
TEST(Notation, LongDecimal) {
  struct Row {
    const char* text;
    uint64_t expected;
  };
  const Row rows[] = {{"5000", 5000},
                      {"9999999999", 9999999999ull},
                      {"-1", 0xFFFFFFFFFFFFFFFFull},
                      {" 42ms", 42},
                      {"", 0},
                      {"9223372036854775808", 9223372036854775807ull}};
  for (const Row& row : rows) {
    OneDevice d("index=\"1\"", std::string("<settings keep-lock-timeout=\"") + row.text + "\"/>");
    ASSERT_NE(d.device, nullptr);
    EXPECT_EQ(d.device->getKeepLockTimeout(), row.expected) << "'" << row.text << "'";
  }
}

// Exactly two hexadecimal digits in either case are accepted. Everything else gives 0, which a
// caller cannot tell from a valid "00". " D" and "-1" have the right length but contain a
// character that is no digit.
TEST(Notation, HexByte) {
  struct Row {
    const char* text;
    unsigned char expected;
  };
  const Row rows[] = {{"0D", 0x0D}, {"0d", 0x0D}, {"FF", 0xFF}, {"00", 0x00}, {"7a", 0x7A},
                      {"D", 0},     {"0D0", 0},   {"0G", 0},    {"", 0},      {" D", 0},
                      {"0D,0A", 0}, {"-1", 0}};
  for (const Row& row : rows) {
    EXPECT_EQ(TVK::ConfigurationParser::ToHexByte(row.text), row.expected) << "'" << row.text << "'";
  }
}

TEST(Notation, ByteList) {
  ByteList range;
  // Both ends of a range are included, so 00-1F stands for 32 bytes.
  for (int b = 0; b <= 0x1F; ++b) range.push_back(static_cast<unsigned char>(b));
  struct Row {
    const char* text;
    ByteList expected;
  };
  // A comma separates bytes and a dash joins the ends of a range. Inside a comma list a bad or
  // empty item becomes a zero byte, so "02," gives two bytes. A reversed range or a second dash
  // empties the whole list. Without a separator the length decides: "zz" gives one zero byte,
  // while "D" and "0D0A" give nothing.
  const Row rows[] = {
      {"", {}},
      {"02,03", {0x02, 0x03}},
      {"02,,03", {0x02, 0x00, 0x03}},
      {"1b,40", {0x1B, 0x40}},
      {"02,", {0x02, 0x00}},
      {",", {0x00, 0x00}},
      {"0D,XYZ", {0x0D, 0x00}},
      {"00-1F", range},
      {"41-41", {0x41}},
      {"1F-00", {}},
      {"00-10-20", {}},
      {"-", {0x00}},
      {"0D", {0x0D}},
      {"zz", {0x00}},
      {"0D0A", {}},
      {"D", {}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(TVK::ConfigurationParser::ToByteList(row.text), row.expected) << "'" << row.text << "'";
  }
}

TEST(Notation, CommaList) {
  struct Row {
    const char* text;
    std::vector<std::string> expected;
  };
  // Empty items vanish here but blanks stay, so "BTP, ATB" yields " ATB", which does not equal the
  // type name ATB.
  const Row rows[] = {{"BTP,ATB", {"BTP", "ATB"}},
                      {"BTP,,ATB", {"BTP", "ATB"}},
                      {"BTP, ATB", {"BTP", " ATB"}},
                      {",BTP,", {"BTP"}},
                      {"", {}},
                      {",,", {}}};
  for (const Row& row : rows) {
    // A new vector for each row, because tokenize delivers through its argument and the tokens of
    // one row must not reach the next.
    std::vector<std::string> tokens;
    TVK::ConfigurationParser::tokenize(row.text, tokens, ",");
    EXPECT_EQ(tokens, row.expected) << "'" << row.text << "'";
  }
}

TEST(Notation, ItemList) {
  struct Row {
    std::string text;
    std::vector<std::string> expected;
  };
  // Unlike tokenize, this keeps empty items, except for an empty rest after the last comma. "a,,"
  // gives "a" and "", since the second comma ends an empty item and nothing follows it.
  const Row rows[] = {{"OK,NOK", {"OK", "NOK"}},
                      {"a,,b", {"a", "", "b"}},
                      {"a,", {"a"}},
                      {"a,,", {"a", ""}},
                      {",", {""}},
                      {"", {}},
                      {" a, b", {" a", " b"}}};
  for (const Row& row : rows) {
    TVK::Device::StringList_t items = TVK::ConfigurationParser::ToItemList(row.text);
    std::vector<std::string> got;
    for (const toolbox::OString& item : items) got.push_back(item.str());
    EXPECT_EQ(got, row.expected) << "'" << row.text << "'";
  }
}

TEST(Notation, ItemLongerThanTheLimitIsCutWithAWarning) {
  LogCapture log;
  const std::string longItem(600, 'x');
  TVK::Device::StringList_t items = TVK::ConfigurationParser::ToItemList("a," + longItem + ",b");
  ASSERT_EQ(items.size(), 3u);
  auto it = items.begin();
  EXPECT_EQ(it->str(), "a");
  ++it;
  // Of the 600 characters the first 511 survive and 89 are lost. The cut stays within this item,
  // so the "b" after it is still read correctly.
  EXPECT_EQ(it->str(), std::string(511, 'x'));
  ++it;
  EXPECT_EQ(it->str(), "b");
  EXPECT_EQ(log.count(TVK::kLogWarning, "longer than 511 characters"), 1);
  // Exactly 511 is kept whole and silently.
  log.clear();
  items = TVK::ConfigurationParser::ToItemList(std::string(511, 'y'));
  EXPECT_EQ(items.front().getSize(), 511u);
  // The log was cleared above; otherwise the warning of the first call would be counted here
  // again.
  EXPECT_EQ(log.count(TVK::kLogWarning, "longer than"), 0);
}

// The missing brand and the present model sit in one element, which shows that the debug line is
// written for each attribute on its own.
TEST(Notation, AbsentTextAttributeSaysSoAtDebugLevel) {
  LogCapture log;
  OneDevice d("index=\"1\"", "<hardware-info model=\"M\"/>");
  EXPECT_EQ(d.device->getBrand().str(), "");
  EXPECT_EQ(d.device->getModel().str(), "M");
  EXPECT_TRUE(log.hasExact(TVK::kLogDebug, "Attribute brand not found! Using empty string as the default."));
  EXPECT_FALSE(log.has(TVK::kLogDebug, "Attribute model not found!"));
}
