/*
 * Tests the curve value table by itself and then the pose that holds one, both under growth:
 * entries added by a resize must leave the old ones in place, and a copy into a smaller pose must
 * bring bones and curves along.
 */
#include "animation/animation_pose.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

namespace ironfern {
namespace {

TEST(CurveValueTable, FindsComponentsByKeyAndGrowsWithKeysBehindTheValues)
{
    test::TestAllocator allocator;
    u64 keys[] = {curve_key(1, 2, 0), curve_key(1, 2, 1), curve_key(1, 2, 2), curve_key(3, 4, 0)};
    // Sorted before the table is built, so that index i means the same key in this array and in
    // the table in the checks below.
    std::sort(std::begin(keys), std::end(keys));
    CurveValueTable table(allocator, 4, keys);
    for (u32 i = 0; i < 4; ++i)
        table.set_value(i, f32(i + 1));
    for (u32 i = 0; i < 4; ++i) {
        EXPECT_EQ(table.find(keys[i]).value, f32(i + 1));
        EXPECT_TRUE(table.find(keys[i]).found);
    }
    EXPECT_FALSE(table.find(keys[0] + 1).found);

    Array<f32> out(allocator);
    ASSERT_TRUE(table.find_components(1, 2, 3, out));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[1], table.find(curve_key(1, 2, 1)).value);
    EXPECT_FALSE(table.find_components(3, 4, 2, out));
    EXPECT_EQ(out.size(), 0u);

    // Four entries become six: the old pairs must survive, and the added values read as 0.
    table.resize(6);
    ASSERT_EQ(table.count(), 6u);
    for (u32 i = 0; i < 4; ++i) {
        EXPECT_EQ(table.key(i), keys[i]);
        EXPECT_EQ(table.value(i), f32(i + 1));
    }
    EXPECT_EQ(table.key(5), 0u);
    EXPECT_EQ(table.value(4), 0.0f);
    EXPECT_EQ(table.value(5), 0.0f);
}

TEST(AnimationPose, StartsAtIdentityAndCopiesGrowingItsArrays)
{
    test::TestAllocator allocator;
    const u64 keys[] = {7};
    AnimationPose big(allocator, 5, 1, keys);
    EXPECT_EQ(big.rotations()[4].w, 1.0f);
    EXPECT_EQ(big.scales()[4].y, 1.0f);
    EXPECT_EQ(big.positions()[4].z, 0.0f);
    big.positions()[4] = {1, 2, 3};
    big.curves().set_value(0, 9.0f);

    // Room for two bones and no curves, so the copy of five bones and one curve cannot fit without
    // new arrays.
    AnimationPose small(allocator, 2, 0, nullptr);
    EXPECT_EQ(u64(small.rotations()) % 16, 0u);
    small.copy(big);
    EXPECT_EQ(small.bone_count(), 5u);
    EXPECT_EQ(small.capacity(), 5u);
    EXPECT_EQ(small.positions()[4].y, 2.0f);
    EXPECT_EQ(small.curves().find(7).value, 9.0f);
    const PoseView v = small.view();
    EXPECT_EQ(v.bone_count, 5u);
    EXPECT_EQ(v.curves, &small.curves());
}

} // namespace
} // namespace ironfern
