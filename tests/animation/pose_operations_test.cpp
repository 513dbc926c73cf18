/*
 * Checks the operations that mix poses: blending one bone, folding weighted poses into an average,
 * adding an offset, merging curve tables and copying. The tests build small poses from a test
 * allocator, run an operation that writes its result into the target view, and compare that with
 * values worked out by hand or, for the whole-pose fold, with mixing bone by bone. Mirrored bones,
 * whose scales differ in sign, recur throughout because their rotation and scale cannot be mixed
 * like the others.
 */
#include "animation/animation_pose.h"
#include "animation/pose_operations.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace ironfern {
namespace pose_operations_test {

using test::TestAllocator;

constexpr f32 EPS = 1e-5f;

Quaternion about_z(f32 radians) { return {0.0f, 0.0f, std::sin(radians / 2), std::cos(radians / 2)}; }

void expect_vector(const Vector3 &v, const Vector3 &e, f32 eps = EPS)
{
    EXPECT_NEAR(v.x, e.x, eps);
    EXPECT_NEAR(v.y, e.y, eps);
    EXPECT_NEAR(v.z, e.z, eps);
}

// Compares component by component, so q and -q count as different although they turn alike. The
// hemisphere cases rely on this to pin down which sign comes out.
void expect_rotation(const Quaternion &q, const Quaternion &e, f32 eps = EPS)
{
    EXPECT_NEAR(q.x, e.x, eps);
    EXPECT_NEAR(q.y, e.y, eps);
    EXPECT_NEAR(q.z, e.z, eps);
    EXPECT_NEAR(q.w, e.w, eps);
}

// A pose of one bone and the given curves, owned by the test.
struct OneBone {
    // Values are set by index, so they pair with keys in order and there must not be more of them
    // than keys.
    OneBone(TestAllocator &a, Vector3 p, Quaternion r, Vector3 s, std::vector<u64> keys = {},
            std::vector<f32> values = {})
        : pose(a, 1, u32(keys.size()), keys.data())
    {
        pose.positions()[0] = p;
        pose.rotations()[0] = r;
        pose.scales()[0] = s;
        for (u32 i = 0; i < values.size(); ++i)
            pose.curves().set_value(i, values[i]);
    }
    // The view writes through to pose, so a result can be read from either one.
    PoseView view() { return pose.view(); }
    AnimationPose pose;
};

// Lists the pairs in table order, which lets expect_entries check the order of the keys as well as
// their values.
std::vector<std::pair<u64, f32>> entries(const CurveValueTable &t)
{
    std::vector<std::pair<u64, f32>> out;
    for (u32 i = 0; i < t.count(); ++i)
        out.push_back({t.key(i), t.value(i)});
    return out;
}

void expect_entries(const CurveValueTable &t, const std::vector<std::pair<u64, f32>> &expected)
{
    const std::vector<std::pair<u64, f32>> got = entries(t);
    // A size mismatch returns from this helper here, before the loop could index past the end of
    // expected.
    ASSERT_EQ(got.size(), expected.size());
    for (u32 i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].first, expected[i].first) << i;
        EXPECT_NEAR(got[i].second, expected[i].second, EPS) << i;
    }
}

// w is the target's share and the result replaces the target's bone. Positions mix in each case,
// so w = 0.25 between 0 and (4, 8, 0) gives (1, 2, 0). When the scales differ in sign, rotation
// and scale come whole from one side: the base at 0.25, the target at 0.5.
TEST(PoseOperations, BlendBoneMixesPositionRotationAndScaleByTheTargetsShare)
{
    TestAllocator a;
    struct Case {
        const char *name;
        f32 w;
        // The target's scale is 3, so -1 here makes the pair mirrored while 1 leaves it plain.
        f32 base_scale_x;
        Quaternion target_rotation;
        Vector3 position;
        Quaternion rotation;
        f32 scale_x;
    };
    // The 0.5 case checks the midpoint, where a normalised linear mix and a spherical one agree,
    // so about_z(q) holds for either way of mixing.
    const f32 q = 0.25f * 3.14159265f; // quarter turn of the target's half turn
    const Case cases[] = {
        {"w 0 takes the base", 0.0f, 1.0f, about_z(1.0f), {0, 0, 0}, Quaternion::identity(), 1.0f},
        {"w 1 keeps the target", 1.0f, 1.0f, about_z(1.0f), {4, 8, 0}, about_z(1.0f), 3.0f},
        {"w 0.5 mixes", 0.5f, 1.0f, about_z(2 * q), {2, 4, 0}, about_z(q), 2.0f},
        // The target stored on the other hemisphere still mixes the short way (the result on that hemisphere).
        {"other hemisphere", 0.5f, 1.0f, {0, 0, -std::sin(0.5f), -std::cos(0.5f)}, {2, 4, 0},
         {0, 0, -std::sin(0.25f), -std::cos(0.25f)}, 2.0f},
        {"mirrored, small share takes the base", 0.25f, -1.0f, about_z(1.0f), {1, 2, 0}, Quaternion::identity(),
         -1.0f},
        {"mirrored, half share keeps the target", 0.5f, -1.0f, about_z(1.0f), {2, 4, 0}, about_z(1.0f), 3.0f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OneBone base(a, {0, 0, 0}, Quaternion::identity(), {c.base_scale_x, 1, 1});
        OneBone target(a, {4, 8, 0}, c.target_rotation, {3, 3, 3});
        PoseView t = target.view();
        blend_bone(base.view(), t, 0, c.w);
        expect_vector(t.positions[0], c.position);
        expect_rotation(t.rotations[0], c.rotation);
        EXPECT_NEAR(t.scales[0].x, c.scale_x, EPS);
    }
}

// A sample's share is its weight over the sum so far plus that weight. Position x goes 0, then 4 *
// 2/3 = 8/3, then 8/3 * 3/4 = 2, the same as the plain average (0 * 1 + 4 * 2 + 0 * 1) / 4.
TEST(PoseOperations, FoldingPosesInTurnGivesTheirWeightedAverageAndMergesCurves)
{
    TestAllocator a;
    // The 9s and the curve value 100 would show up in the results if the first fold kept anything
    // of the old target.
    OneBone target(a, {9, 9, 9}, about_z(2.0f), {9, 9, 9}, {1}, {100.0f});
    OneBone p1(a, {0, 0, 0}, Quaternion::identity(), {1, 1, 1}, {1, 3}, {2.0f, 4.0f});
    OneBone p2(a, {4, 0, 0}, about_z(1.0f), {3, 1, 1}, {1}, {8.0f});
    OneBone p3(a, {0, 8, 0}, Quaternion::identity(), {1, 1, 1}, {2}, {16.0f});
    PoseView t = target.view();
    // acc 0 replaces whatever the target held, curves included.
    blend_into_average(t, 0.0f, p1.view(), 1.0f, 1);
    // The caller keeps the running sum: the second argument is the total weight folded in so far,
    // 0, then 1, then 3.
    blend_into_average(t, 1.0f, p2.view(), 2.0f, 1);
    blend_into_average(t, 3.0f, p3.view(), 1.0f, 1);
    expect_vector(t.positions[0], {2.0f, 2.0f, 0.0f});
    expect_vector(t.scales[0], {2.0f, 1.0f, 1.0f});
    EXPECT_NEAR(t.rotations[0].w * t.rotations[0].w + t.rotations[0].z * t.rotations[0].z, 1.0f, EPS);
    // Key 1: (2 * 1 + 8 * 2) / 4; key 3 only in p1: 4 / 4; key 2 only in p3: 16 / 4.
    const std::vector<std::pair<u64, f32>> expected = {{1, 4.5f}, {2, 4.0f}, {3, 1.0f}};
    expect_entries(target.pose.curves(), expected);
}

// Weight 1 gives the sample a share of 0.5, which is not more than half, so the target's rotation
// and scale stay. Weight 3 gives 0.75 and the sample's replace them. The position is still
// averaged, to x = 2 and x = 3.
TEST(PoseOperations, AveragingAMirroredBoneTakesTheLargerShareWhole)
{
    TestAllocator a;
    for (f32 w : {1.0f, 3.0f}) {
        OneBone target(a, {0, 0, 0}, Quaternion::identity(), {1, 1, 1});
        OneBone mirrored(a, {4, 0, 0}, about_z(1.0f), {-1, 1, 1});
        PoseView t = target.view();
        blend_into_average(t, 1.0f, mirrored.view(), w, 1);
        const bool sample_wins = w / (1.0f + w) > 0.5f;
        expect_vector(t.positions[0], {4.0f * w / (1.0f + w), 0, 0});
        expect_rotation(t.rotations[0], sample_wins ? about_z(1.0f) : Quaternion::identity());
        EXPECT_EQ(t.scales[0].x, sample_wins ? -1.0f : 1.0f);
    }
}

// A whole pose folded at once (many bones a step where the processor allows) gives each bone exactly what mixing
// it alone gives: mirrored bones among the others, a rotation pair that sums to nothing, and a count of bones that
// leaves a part step at the end.
TEST(PoseOperations, AveragingAWholePoseEqualsMixingEachBoneAlone)
{
    TestAllocator a;
    // Neither 4 nor 8 divides 11, so steps of either size leave bones 8 to 10 over, and bone 10
    // puts a mirrored one among them.
    constexpr u32 BONES = 11;
    const bool mirrored[BONES] = {false, false, true, false, false, false, false, true, false, false, true};
    // The shares fall on either side of one half and avoid it. At exactly half, blend_bone keeps
    // its target, which is the sample here, while the fold keeps what it had gathered, so mirrored
    // bones would differ.
    for (f32 share : {0.3f, 0.7f}) {
        SCOPED_TRACE(share);
        AnimationPose target(a, BONES, 0, nullptr), sample(a, BONES, 0, nullptr);
        for (u32 i = 0; i < BONES; ++i) {
            const f32 f = f32(i);
            target.positions()[i] = {f, -2.0f * f, 0.5f};
            sample.positions()[i] = {3.0f - f, f * f, -1.0f};
            target.rotations()[i] = about_z(0.3f * f);
            // The dot product with the target's rotation is negative for low bones and turns
            // positive from bone 8, where 0.2 * 8 = 1.6 passes a quarter turn and the cosine
            // changes sign. Both hemisphere branches are therefore used.
            sample.rotations()[i] = {std::sin(0.2f * f), 0.0f, 0.0f, -std::cos(0.2f * f)}; // often the far side
            target.scales()[i] = {1.0f + f, 2.0f, 0.5f};
            sample.scales()[i] = {mirrored[i] ? -1.0f : 0.5f, 1.0f, 3.0f};
        }
        // Two zero quaternions sum to zero length, which cannot be normalised; the result has to
        // be the identity, as checked after the loop.
        target.rotations()[4] = sample.rotations()[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        // Bone by bone: the sample's bone takes the target's place and is mixed with it at the sample's share.
        AnimationPose expected(a, BONES, 0, nullptr);
        expected.copy(sample);
        PoseView base = target.view(), each = expected.view();
        // Written with the same operations as the fold rather than as plain share, because (1 -
        // share) + share may round and the results are compared bit for bit.
        const f32 b = share / ((1.0f - share) + share); // the sample's share as the fold computes it
        for (u32 i = 0; i < BONES; ++i)
            blend_bone(base, each, i, b);
        // The fold overwrites target, which base also views, so the bone-by-bone pass has to be
        // finished before this.
        PoseView whole = target.view();
        blend_into_average(whole, 1.0f - share, sample.view(), share, BONES);
        for (u32 i = 0; i < BONES; ++i) {
            SCOPED_TRACE(i);
            // Comparing bytes catches a difference in the last bit or in the sign of a zero, which
            // a tolerance would let through.
            EXPECT_EQ(std::memcmp(&whole.positions[i], &each.positions[i], sizeof(Vector3)), 0);
            EXPECT_EQ(std::memcmp(&whole.rotations[i], &each.rotations[i], sizeof(Quaternion)), 0);
            EXPECT_EQ(std::memcmp(&whole.scales[i], &each.scales[i], sizeof(Vector3)), 0);
        }
        expect_rotation(whole.rotations[4], Quaternion::identity(), 0.0f);
    }
}

// The share of a bone is the pose weight times its bone weight: 0.5 for bones 0 and 2, 0.25 for
// bone 1. Bone 0 thus gains 0.6 rad of the 1.2, x = 1 + 2 * 0.5 = 2 and scale 1 + 0.5 * 0.5 =
// 1.25.
TEST(PoseOperations, AnOffsetAddsAShareOfItsAngleAfterTheTargetsRotation)
{
    TestAllocator a;
    AnimationPose target(a, 3, 0, nullptr);
    AnimationPose offset(a, 3, 0, nullptr);
    for (u32 i = 0; i < 3; ++i) {
        target.rotations()[i] = {std::sin(0.5f), 0, 0, std::cos(0.5f)}; // 1 rad about x
        target.positions()[i] = {1, 1, 1};
        offset.rotations()[i] = about_z(1.2f);
        offset.positions()[i] = {2, 0, 0};
        offset.scales()[i] = {0.5f, 0.5f, 0.5f};
    }
    target.scales()[2] = {-1, 1, 1}; // mirrored against the offset
    const f32 bone_weights[3] = {1.0f, 0.5f, 1.0f};
    PoseView t = target.view();
    add_offset_pose(t, offset.view(), 0.5f, bone_weights, 3);

    const Quaternion x1 = {std::sin(0.5f), 0, 0, std::cos(0.5f)};
    // Quaternion product p * q. The target turns about x and the offset about z, which do not
    // commute, so swapping the factors would give another result and the test pins the order.
    auto times = [](const Quaternion &p, const Quaternion &q) {
        return Quaternion{p.w * q.x + p.x * q.w + p.y * q.z - p.z * q.y, p.w * q.y - p.x * q.z + p.y * q.w + p.z * q.x,
                          p.w * q.z + p.x * q.y - p.y * q.x + p.z * q.w, p.w * q.w - p.x * q.x - p.y * q.y - p.z * q.z};
    };
    expect_vector(t.positions[0], {2, 1, 1});
    expect_rotation(t.rotations[0], times(x1, about_z(0.6f)));
    expect_vector(t.scales[0], {1.25f, 1.25f, 1.25f});
    expect_vector(t.positions[1], {1.5f, 1, 1});
    expect_rotation(t.rotations[1], times(x1, about_z(0.3f)));
    // The mirrored bone only moves.
    expect_vector(t.positions[2], {2, 1, 1});
    expect_rotation(t.rotations[2], x1);
    expect_vector(t.scales[2], {-1, 1, 1});
}

// The base counts 0.75 and the target 0.25. Key 5 is in both tables: 8 * 0.75 + 16 * 0.25 = 10. A
// key on one side is scaled by that side's share alone, so key 1 gives 4 * 0.75 = 3 and key 7
// gives 4 * 0.25 = 1.
TEST(PoseOperations, MergingCurveTablesWeightsBothSidesAndKeepsKeysAscending)
{
    TestAllocator a;
    struct Case {
        const char *name;
        std::vector<u64> base_keys;
        std::vector<f32> base_values;
        std::vector<u64> target_keys;
        std::vector<f32> target_values;
        std::vector<std::pair<u64, f32>> merged; // x = 0.25
    };
    // Read as signed, this key would be negative and sort first; the expected tables have it last.
    const u64 big = 0xf000000000000000ull; // above every signed key: the order is unsigned
    const Case cases[] = {
        {"both empty", {}, {}, {}, {}, {}},
        {"base only", {3, big}, {4, 8}, {}, {}, {{3, 3}, {big, 6}}},
        {"target only", {}, {}, {2}, {8}, {{2, 2}}},
        {"interleaved and shared", {1, 5, big}, {4, 8, 12}, {2, 5, 7}, {8, 16, 4},
         {{1, 3}, {2, 2}, {5, 10}, {7, 1}, {big, 9}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CurveValueTable base(a, u32(c.base_keys.size()), c.base_keys.data());
        for (u32 i = 0; i < c.base_values.size(); ++i)
            base.set_value(i, c.base_values[i]);
        CurveValueTable target(a, u32(c.target_keys.size()), c.target_keys.data());
        for (u32 i = 0; i < c.target_values.size(); ++i)
            target.set_value(i, c.target_values[i]);
        merge_curve_values(base, target, 0.25f);
        expect_entries(target, c.merged);
        // An entry takes 12 bytes, 8 for the key and 4 for the value, so the target's storage must
        // match the merged count: five entries take 60 bytes.
        EXPECT_EQ(target.bytes().size(), 12 * c.merged.size());
    }
}

// The bone count of 2 limits the copy, so bone 2 keeps its zero position instead of taking x = 3.
// It does not limit the curves: the target starts with none and ends with the three of the source.
TEST(PoseOperations, CopyTakesTheLeadingBonesAndTheWholeCurveTable)
{
    TestAllocator a;
    const u64 keys[3] = {1, 2, 3};
    AnimationPose source(a, 3, 3, keys);
    AnimationPose target(a, 3, 0, nullptr);
    for (u32 i = 0; i < 3; ++i) {
        source.positions()[i] = {f32(i + 1), 0, 0};
        source.curves().set_value(i, f32(10 * i));
    }
    PoseView t = target.view();
    copy_pose(t, source.view(), 2);
    expect_vector(target.positions()[1], {2, 0, 0});
    expect_vector(target.positions()[2], {0, 0, 0});
    expect_entries(target.curves(), entries(source.curves()));
}

} // namespace pose_operations_test
} // namespace ironfern
