#include "animation/animation_pose.h"

#include <gtest/gtest.h>

namespace ironfern {
namespace {

TEST(CurveKey, MixesTheComponentIntoTheObjectAndPropertyWord)
{
    constexpr u64 M = 0xc6a4a7935bd1e995ull;
    // Component 0 mixes to 0, so the key is the product of the id word alone.
    EXPECT_EQ(curve_key(1, 2, 0), ((u64(1) << 32) | 2u) * M);
    EXPECT_NE(curve_key(1, 2, 1), curve_key(1, 2, 0));
    EXPECT_NE(curve_key(2, 1, 0), curve_key(1, 2, 0));
}

} // namespace
} // namespace ironfern
