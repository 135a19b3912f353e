// The checked and saturating helpers at the limits of their types, where
// values from damaged files put them.
#include "core/arith.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace mxf {
namespace {

constexpr int64_t max64 = std::numeric_limits<int64_t>::max();
constexpr int64_t min64 = std::numeric_limits<int64_t>::min();

static_assert(add_saturated<int64_t>(max64, 1) == max64);
static_assert(add_saturated<int64_t>(min64, -1) == min64);
static_assert(add_saturated<int64_t>(max64, min64) == -1);
static_assert(sub_saturated<int64_t>(0, min64) == max64);
static_assert(sub_saturated<int64_t>(min64, 1) == min64);
static_assert(sub_saturated<int64_t>(-1, min64) == max64);
static_assert(mul_saturated<int64_t>(min64, -1) == max64);
static_assert(mul_saturated<int64_t>(max64, -2) == min64);
static_assert(mul_saturated<int64_t>(-3, 3) == -9);
static_assert(add_saturated<uint64_t>(UINT64_MAX, 1) == UINT64_MAX);
static_assert(sub_saturated<uint64_t>(1, 2) == 0);
static_assert(mul_saturated<uint64_t>(uint64_t(1) << 32, uint64_t(1) << 32) == UINT64_MAX);
static_assert(clamp_to_int64(uint64_t(max64) + 1) == max64);
static_assert(clamp_to_int64(uint64_t(max64)) == max64);
static_assert(clamp_to_uint64(min64) == 0);

TEST(Arith, CheckedOperationsTellWhetherTheExactResultFits) {
    int64_t out = 0;
    EXPECT_TRUE(checked_sub<int64_t>(-1, min64, out));
    EXPECT_EQ(out, max64);
    EXPECT_FALSE(checked_sub<int64_t>(0, min64, out));
    EXPECT_FALSE(checked_add<int64_t>(max64, 1, out));
    EXPECT_FALSE(checked_mul<int64_t>(min64, -1, out));
    uint32_t narrow = 0;
    EXPECT_FALSE(checked_mul<uint32_t>(65536, 65536, narrow));
}

TEST(Arith, TruncationToInt64SaturatesAndTakesNaNAsZero) {
    EXPECT_EQ(truncate_to_int64(1e300), max64);
    EXPECT_EQ(truncate_to_int64(-1e300), min64);
    EXPECT_EQ(truncate_to_int64(std::numeric_limits<double>::quiet_NaN()), 0);
    EXPECT_EQ(truncate_to_int64(-2.9), -2);
}

}  // namespace
}  // namespace mxf
