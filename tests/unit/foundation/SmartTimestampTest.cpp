#include <gtest/gtest.h>

#include <cstdint>

#include "TVK/SmartTimestamp.h"
#include "platform/Platform.h"

using TVK::SmartTimestamp;

namespace {

SmartTimestamp At(unsigned long ms) {
  SmartTimestamp t;
  t = ms;
  return t;
}

struct DifferenceCase {
  uint32_t a;
  uint32_t b;
  int64_t aMinusB;
};

// The difference is exact up to 2^31 apart and taken across the wrap beyond it.
const DifferenceCase kDifferences[] = {
    {5, 5, 0},
    {1000, 10, 990},
    {10, 1000, -990},
    {0x00000100u, 0xFFFFFF00u, 512},  // just after a wrap vs just before it
    {0xFFFFFF00u, 0x00000100u, -512},
    {0x00000000u, 0xFFFFFFFFu, 1},
    {0x7FFFFFFFu, 0x80000000u, -1},
    {0x80000000u, 0x00000000u, INT64_C(0x80000000)},  // exactly 2^31: taken as is
    {0x00000000u, 0x80000000u, -INT64_C(0x80000000)},
    {0x80000001u, 0x00000000u, -INT64_C(0x7FFFFFFF)},  // beyond 2^31: across the wrap
    {0x00000000u, 0x80000001u, INT64_C(0x7FFFFFFF)},
    {0xC0000000u, 0x3FFFFFFFu, -INT64_C(0x7FFFFFFF)},
};

TEST(SmartTimestampTest, DifferenceAndOrderFollowTheWrapRule) {
  for (const DifferenceCase& c : kDifferences) {
    SCOPED_TRACE(testing::Message() << std::hex << "a=0x" << c.a << " b=0x" << c.b);
    SmartTimestamp a = At(c.a), b = At(c.b);
    EXPECT_EQ(a - b, c.aMinusB);
    EXPECT_EQ(a < b, c.aMinusB < 0);
    EXPECT_EQ(a <= b, c.aMinusB <= 0);
    EXPECT_EQ(b - a, -c.aMinusB);
    EXPECT_EQ(b < a, c.aMinusB > 0);
  }
}

TEST(SmartTimestampTest, ArithmeticWrapsTheLowHalf) {
  EXPECT_EQ((At(0xFFFFFF00u) + 1000).value(), 0x2E8u);
  EXPECT_EQ((At(0x100u) - 0x200).value(), 0xFFFFFF00u);
  SmartTimestamp t = At(0xFFFFFFFFu);
  t += 2;
  EXPECT_EQ(t.value(), 1u);
  t -= 3;
  EXPECT_EQ(t.value(), 0xFFFFFFFEu);
  // A deadline computed just before the wrap lies after its start.
  EXPECT_LT(At(0xFFFFFF00u), At(0xFFFFFF00u) + 1000);
  EXPECT_EQ((At(0xFFFFFF00u) + 1000) - At(0xFFFFFF00u), 1000);
}

TEST(SmartTimestampTest, ZeroMeansNotSet) {
  SmartTimestamp unset;
  EXPECT_TRUE(unset == 0ul);
  EXPECT_FALSE(unset != 0ul);
  SmartTimestamp t = At(7);
  EXPECT_FALSE(t == 0ul);
  t -= 7;
  EXPECT_TRUE(t == 0ul);
  // Assignment keeps the low half only (where unsigned long has more than 32 bits).
  EXPECT_TRUE(At(static_cast<unsigned long>(0x100000000ull)) == 0ul);
  EXPECT_TRUE(At(42) == At(42));
  EXPECT_TRUE(At(42) != At(43));
}

// Runs the real clock across its 2^32 wrap: started 300 ms below it, the test
// takes time points on both sides and checks they order and expire correctly.
TEST(SmartTimestampTest, RealClockAcrossTheWrap) {
  platform::SetClockStart(0xFFFFFFFFu - 300);
  SmartTimestamp before = SmartTimestamp::Now();
  ASSERT_GE(before.value(), 0x80000000u) << "the clock should start just below the wrap";
  EXPECT_EQ(before.value() >> 32, 0u);
  SmartTimestamp farDeadline = before + 600000;  // low half wraps at once
  SmartTimestamp nearDeadline = before + 100;
  EXPECT_LT(farDeadline.value(), 0x80000000u);
  EXPECT_FALSE(farDeadline.hasExpired());

  SmartTimestamp after = SmartTimestamp::Now();
  for (int i = 0; i < 6000 && after.value() >= 0x80000000u; ++i) {
    platform::SleepMs(5);
    after = SmartTimestamp::Now();
  }
  ASSERT_LT(after.value(), 0x80000000u) << "the clock did not wrap";
  EXPECT_EQ(after.value() >> 32, 0u);

  EXPECT_GT(after - before, 0);
  EXPECT_LT(before, after);
  EXPECT_FALSE(after < before);
  EXPECT_TRUE(before.hasExpired());
  EXPECT_TRUE(nearDeadline.hasExpired());
  EXPECT_FALSE(farDeadline.hasExpired());
  EXPECT_LT(after, farDeadline);
}

}  // namespace
