/*
 * Pins down the float to integer conversion at the edges where a plain cast would be undefined:
 * NaN, infinities and values outside the target range. Values in range lose their fraction.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>

#include "nrv-dsp/convert.hpp"

using nrv_dsp::convert::saturating_cast;

namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float Inf = std::numeric_limits<float>::infinity();

TEST(SaturatingCast, UnsignedClampsNegativeAndNanToZeroAndLargeToMax) {
  EXPECT_EQ(saturating_cast<std::size_t>(-1.0f), 0u);
  EXPECT_EQ(saturating_cast<std::size_t>(-Inf), 0u);
  EXPECT_EQ(saturating_cast<std::size_t>(NaN), 0u);
  EXPECT_EQ(saturating_cast<std::size_t>(Inf), std::numeric_limits<std::size_t>::max());
  // This is 2^64, one above the maximum and also what the maximum rounds to as a float, so
  // reaching the float limit must already saturate.
  EXPECT_EQ(saturating_cast<std::size_t>(18446744073709551616.0f), std::numeric_limits<std::size_t>::max());
  EXPECT_EQ(saturating_cast<std::uint32_t>(4294967296.0f), std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(saturating_cast<std::uint16_t>(65535.5f), 65535u);
  EXPECT_EQ(saturating_cast<std::uint16_t>(70000.0f), 65535u);
}

TEST(SaturatingCast, InRangeTruncatesTowardZero) {
  EXPECT_EQ(saturating_cast<std::size_t>(220.99f), 220u);
  EXPECT_EQ(saturating_cast<std::size_t>(0.5f), 0u);
  // 2^63 fits an unsigned 64-bit value but not a signed one, so the conversion must not pass
  // through int64.
  EXPECT_EQ(saturating_cast<std::size_t>(9223372036854775808.0f), std::size_t{1} << 63);
  // Rounding down would give -4.
  EXPECT_EQ(saturating_cast<std::int64_t>(-3.7f), -3);
}

TEST(SaturatingCast, SignedKeepsNegativesAndSaturatesBothWays) {
  EXPECT_EQ(saturating_cast<std::int64_t>(NaN), 0);
  EXPECT_EQ(saturating_cast<std::int64_t>(-Inf), std::numeric_limits<std::int64_t>::min());
  // 2^63 is one above the signed maximum.
  EXPECT_EQ(saturating_cast<std::int64_t>(9223372036854775808.0f), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(saturating_cast<std::int32_t>(-3e9f), std::numeric_limits<std::int32_t>::min());
}

}  // namespace
