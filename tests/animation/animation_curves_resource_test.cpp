/*
 * Checks that curve records are sampled correctly straight from resource bytes, and that bytes
 * unfit for this are refused. The sampling tests describe records as source data, have the writer
 * turn them into bytes, run the check on these and then read them in place through a cast.
 * Sampling finds a record by object and parameter and returns the value types along with their
 * components packed into one float array. The last test starts from accepted bytes and damages one
 * spot at a time.
 */
#include "animation/animation_curves_resource.h"

#include "foundation/id_string.h"
#include "foundation/math_types.h"
#include "foundation/memory.h"
#include "writers/animation_curves_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace ironfern {
namespace {

using test::AnimationCurveSource;
using test::write_animation_curves_resource;

struct Sampled {
    std::vector<i32> types;
    std::vector<f32> components;
};

class AnimationCurvesResourceTest : public ::testing::Test {
protected:
    // The returned reference points into m_bytes, so it lasts until the next load or the end of
    // the test. The check is an EXPECT because ASSERT macros need a function returning void.
    const AnimationCurvesResource &load(const std::vector<AnimationCurveSource> &records)
    {
        m_bytes = write_animation_curves_resource(records);
        EXPECT_EQ(check_animation_curves_resource(m_bytes.data(), m_bytes.size()), nullptr);
        return *reinterpret_cast<const AnimationCurvesResource *>(m_bytes.data());
    }
    // Sampling the pair; nullopt-like empty result with found = false when no record answers.
    Sampled sample(const AnimationCurvesResource &r, const char *object, const char *parameter, f32 t, bool interpolate,
                   bool *found = nullptr)
    {
        Array<i32> types(*default_allocator());
        Array<f32> components(*default_allocator());
        const bool ok = r.sample(IdString32(object).id, IdString32(parameter).id, t, interpolate, types, components);
        if (found)
            *found = ok;
        return {std::vector<i32>(types.begin(), types.end()), std::vector<f32>(components.begin(), components.end())};
    }
    std::vector<u8> m_bytes;
};

TEST_F(AnimationCurvesResourceTest, ScalarKeysStepOrBlendAndHoldTheEdgesOutsideTheKeys)
{
    // A key is its time followed by its values. The last two keys lie about 5e-7 s apart, under
    // the blending limit.
    const auto &r = load({{"door", "angle", {0}, {{0, 0}, {1, 10}, {2, 30}, {2.0000005f, 100}}}});
    // Blending is linear between neighbours: t 1.5 gives 10 + 0.5 * 20 = 20, while stepping keeps
    // the earlier key's 10. Before the first key and after the last, the edge key answers in both
    // modes.
    struct Case {
        f32 t;
        bool interpolate;
        f32 expected;
    } cases[] = {
        {-1, true, 0},
        {-1, false, 0},
        {0.5f, true, 5},
        {0.5f, false, 0},
        {1.5f, true, 20},
        {1.5f, false, 10},
        {1, true, 10},
        {9, true, 100},
        {9, false, 100},
        // Keys 1e-6 s apart or less are not blended: the earlier one answers.
        {2.0000002f, true, 30},
    };
    for (const Case &c : cases) {
        const Sampled s = sample(r, "door", "angle", c.t, c.interpolate);
        ASSERT_EQ(s.types, std::vector<i32>{0}) << c.t;
        ASSERT_EQ(s.components.size(), 1u);
        EXPECT_FLOAT_EQ(s.components[0], c.expected) << "t " << c.t << " interpolate " << c.interpolate;
    }
}

TEST_F(AnimationCurvesResourceTest, ValuesOfSeveralTypesArePackedInOrderAndQuaternionsTakeTheShortArc)
{
    const f32 h = std::sqrt(0.5f);
    // Vector3, none, quaternion: the second key's quaternion lies in the opposite hemisphere of (0, 0, h, h).
    const auto &r = load({{"lamp", "pose", {2, -1, 5}, {{0, 0, 0, 0, 0, 0, h, h}, {2, 2, 4, 6, 0, 0, 0, -1}}}});
    const Sampled s = sample(r, "lamp", "pose", 1, true);
    EXPECT_EQ(s.types, (std::vector<i32>{2, -1, 5}));
    // Three floats for the vector, none for type -1 and four for the quaternion; the absent value
    // leaves no gap.
    ASSERT_EQ(s.components.size(), 7u);
    EXPECT_FLOAT_EQ(s.components[0], 1);
    EXPECT_FLOAT_EQ(s.components[1], 2);
    EXPECT_FLOAT_EQ(s.components[2], 3);
    // Halfway between the negated first key and the second, normalised.
    const f32 z = h / 2, w = (h + 1) / 2, n = std::sqrt(z * z + w * w);
    // The dot product of the two quaternions is -h, so the first is negated before mixing.
    // Normalised, the result is about (0, 0, -0.383, -0.924); without the negation it would lie on
    // the long arc.
    EXPECT_NEAR(s.components[3], 0, 1e-7);
    EXPECT_NEAR(s.components[5], -z / n, 1e-6);
    EXPECT_NEAR(s.components[6], -w / n, 1e-6);
}

// Uniform scale, then a turn about z, then a translation, which sits in elements 12 to 14. Scaling
// the sine and cosine scales the x and y axes along with z.
Matrix4x4 pose(f32 scale, f32 angle, Vector3 t)
{
    const f32 c = std::cos(angle) * scale, s = std::sin(angle) * scale;
    return {{c, s, 0, 0, -s, c, 0, 0, 0, 0, scale, 0, t.x, t.y, t.z, 1}};
}

// Gives 17 floats: the time and the sixteen matrix elements.
std::vector<f32> key_of(f32 time, const Matrix4x4 &m)
{
    std::vector<f32> key{time};
    key.insert(key.end(), m.m, m.m + 16);
    return key;
}

TEST_F(AnimationCurvesResourceTest, MatricesBlendScaleRotationAndTranslationUnlessExactlyOneIsMirrored)
{
    const Matrix4x4 a = pose(1, 0, {0, 0, 0});
    const Matrix4x4 b = pose(3, 1.0f, {4, 2, 0});
    Matrix4x4 mirrored = b;
    // Negating one axis flips the determinant's sign, which makes the matrix a mirroring one that
    // no rotation and positive scale can reproduce.
    for (int k = 0; k < 3; ++k)
        mirrored.m[k] = -mirrored.m[k];
    const auto &r =
        load({{"m", "p", {4}, {key_of(0, a), key_of(1, b)}}, {"m", "q", {4}, {key_of(0, a), key_of(1, mirrored)}}});

    const Sampled s = sample(r, "m", "p", 0.5f, true);
    ASSERT_EQ(s.components.size(), 16u);
    // Scale (1 + 3) / 2, half the angle and half the translation. Mixing the elements directly
    // would fail: m[0] would be about 1.31 instead of 2 * cos(0.5), about 1.76.
    const Matrix4x4 expected = pose(2, 0.5f, {2, 1, 0});
    for (int k = 0; k < 16; ++k)
        EXPECT_NEAR(s.components[k], expected.m[k], 1e-5) << k;

    const Sampled unchanged = sample(r, "m", "q", 0.5f, true);
    ASSERT_EQ(unchanged.components.size(), 16u);
    // Compared exactly: the earlier key is handed back as stored, not taken apart and rebuilt.
    for (int k = 0; k < 16; ++k)
        EXPECT_EQ(unchanged.components[k], a.m[k]) << k;
}

TEST_F(AnimationCurvesResourceTest, TheFirstRecordOfThePairAnswersAndAMissingPairLeavesTheOutputs)
{
    const auto &r = load({{"a", "x", {0}, {{0, 1}}}, {"a", "x", {0}, {{0, 2}}}, {"a", "y", {1}, {{0, 3, 4}}}});
    // Both records answer to the same pair; 2 would mean that the later one won.
    EXPECT_EQ(sample(r, "a", "x", 5, true).components, std::vector<f32>{1});
    EXPECT_EQ(sample(r, "a", "y", -5, true).components, (std::vector<f32>{3, 4}));

    Array<i32> types(*default_allocator());
    Array<f32> components(*default_allocator());
    // Marker values: a failed lookup must neither empty the arrays nor add to them.
    types.push_back(7);
    components.push_back(8);
    EXPECT_FALSE(r.sample(IdString32("a").id, IdString32("z").id, 0, true, types, components));
    ASSERT_EQ(types.size(), 1u);
    EXPECT_EQ(types[0], 7);
    EXPECT_EQ(components[0], 8);
    // sample_curve_record itself empties what it is given.
    sample_curve_record(r, r.records()[0], 0, true, types, components);
    EXPECT_EQ(types.size(), 1u);
    EXPECT_EQ(components.size(), 1u);
    EXPECT_EQ(components[0], 1);
}

TEST(AnimationCurvesResourceCheck, RefusesWhatSamplingCouldNotReadInPlace)
{
    // Types 0 and 4 take 1 + 16 floats, which with the time makes keys of 18.
    const std::vector<u8> good = write_animation_curves_resource(
        {{"a", "x", {0, 4}, {std::vector<f32>(18, 1.0f), std::vector<f32>(18, 2.0f)}, 4}});
    ASSERT_EQ(check_animation_curves_resource(good.data(), good.size()), nullptr);
    // Returns a copy with the u32 at byte offset at replaced. Offsets below are 8 for the header
    // plus the place within the first record.
    const auto with = [&](u32 at, u32 value) {
        std::vector<u8> b = good;
        std::memcpy(b.data() + at, &value, 4);
        return b;
    };
    // Huge values catch size sums done in 32 bits: two strides of 0x80000000 would wrap to 0 and
    // seem to fit. The last cut takes the 4 bytes of padding and one byte of the final value.
    struct Case {
        const char *what;
        std::vector<u8> bytes;
    } cases[] = {
        {"header cut", std::vector<u8>(good.begin(), good.begin() + 7)},
        {"wrong tag", with(0, 0x399D3DD4u)},
        {"record table past the end", with(4, 2)},
        {"huge record count", with(4, 0xffffffffu)},
        {"no keys", with(8 + 16, 0)},
        {"five values", with(8 + 24, 5)},
        {"keys past the end", with(8 + 16, 3)},
        {"key offset past the end", with(8 + 12, 0xfffffff0u)},
        {"stride past the end", with(8 + 20, 0x80000000u)},
        {"last value cut", std::vector<u8>(good.begin(), good.end() - 5)}, // 4 bytes of padding after it
    };
    for (const Case &c : cases)
        EXPECT_NE(check_animation_curves_resource(c.bytes.data(), c.bytes.size()), nullptr) << c.what;

    std::vector<u8> bad_type = good;
    // The second value's type byte; 6 and -2 lie just outside the range from -1 to 5 that the
    // tests above draw on.
    bad_type[8 + 44 + 1] = 6;
    EXPECT_NE(check_animation_curves_resource(bad_type.data(), bad_type.size()), nullptr);
    bad_type[8 + 44 + 1] = u8(-2);
    EXPECT_NE(check_animation_curves_resource(bad_type.data(), bad_type.size()), nullptr);
    // Types past the value count are never read, whatever they hold.
    std::vector<u8> unread = good;
    // The record has two values, so the type byte at index 3 belongs to none of them.
    unread[8 + 44 + 3] = 99;
    EXPECT_EQ(check_animation_curves_resource(unread.data(), unread.size()), nullptr);
}

} // namespace
} // namespace ironfern
