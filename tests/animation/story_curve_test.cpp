#include "animation/story_curve.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace ironfern {
namespace {

// A curve over keys the test keeps; width is the components per key.
StoryCurve curve_of(u32 mode, u32 width, const std::vector<f32> &keys, u32 before = 0, u32 after = 0)
{
    return {mode, u32(keys.size() / (1 + width)), width, before, after, keys.data()};
}

f32 at(const StoryCurve &curve, f32 t)
{
    StoryCurveCursor cursor{};
    StoryCurve::evaluate(t, curve, cursor);
    return cursor.output[0];
}

TEST(StoryCurve, LinearKeysAndEachOutsideRule)
{
    // Keys (0, 0), (1, 1), (2, 4): span 2, one span's change 4.
    const std::vector<f32> keys = {0, 0, 1, 1, 2, 4};
    struct Case {
        u32 before, after;
        f32 t, expected;
    } cases[] = {
        {0, 0, 0.5f, 0.5f},
        {0, 0, 1.5f, 2.5f},
        {0, 0, -3, 0},
        {0, 0, 7, 4},
        // The edge segments extended.
        {1, 1, -0.5f, -0.5f},
        {1, 1, 2.5f, 5.5f},
        // A span later or earlier, then with one span's change per repetition.
        {2, 2, 2.25f, 0.25f},
        {2, 2, -0.25f, 3.25f},
        {3, 3, 2.25f, 4.25f},
        {3, 3, -0.25f, -0.75f},
        {3, 3, 4.5f, 8.5f},
        // 1.25 spans mirror to 0.75 spans; 2.25 spans do not mirror.
        {4, 4, 2.5f, 2.5f},
        {4, 4, 4.5f, 0.5f},
        // An unknown rule leaves the output.
        {9, 9, 3, 123},
    };
    for (const Case &c : cases) {
        StoryCurveCursor cursor{};
        cursor.output[0] = 123;
        StoryCurve::evaluate(c.t, curve_of(0, 1, keys, c.before, c.after), cursor);
        EXPECT_FLOAT_EQ(cursor.output[0], c.expected) << "rules " << c.before << "/" << c.after << " at " << c.t;
    }
    EXPECT_FLOAT_EQ(at(curve_of(0, 1, {0, 0, 1, 2}, 1, 1), -0.5f), -1.0f);
}

TEST(StoryCurve, ASingleKeyAnswersItsValueAtEveryTimeAndNoKeysLeaveTheOutput)
{
    const std::vector<f32> one = {3, 7};
    for (f32 t : {-100.0f, 3.0f, 100.0f})
        for (u32 rule = 0; rule < 5; ++rule)
            EXPECT_EQ(at(curve_of(0, 1, one, rule, rule), t), 7.0f) << t << " rule " << rule;

    const std::vector<f32> none;
    StoryCurveCursor cursor{};
    cursor.output[0] = 5;
    StoryCurve::evaluate(1, curve_of(0, 1, none), cursor);
    EXPECT_EQ(cursor.output[0], 5.0f);
}

TEST(StoryCurve, HermiteSegmentsFollowTheirSlopesOrStep)
{
    const f32 step = StoryCurve::STEP_SLOPE;
    // value, in slope, out slope
    const std::vector<f32> flat = {0, 0, 0, 0, 1, 1, 0, 0};
    EXPECT_FLOAT_EQ(at(curve_of(2, 3, flat), 0.25f), 0.15625f);     // 3s^2 - 2s^3
    const std::vector<f32> sloped = {0, 0, 0, 0.5f, 2, 1, 0.5f, 0}; // the slopes of the line through both
    EXPECT_FLOAT_EQ(at(curve_of(2, 3, sloped), 0.5f), 0.25f);
    const std::vector<f32> stepped = {0, 1, 0, 0, 1, 5, step, 0};
    EXPECT_EQ(at(curve_of(2, 3, stepped), 0.5f), 1.0f);
    EXPECT_EQ(at(curve_of(2, 3, stepped), 0.999f), 1.0f);
    // Extending uses the in slope before the first key and the out slope after the last.
    const std::vector<f32> ends = {0, 1, 2, 3, 1, 1, 4, 5};
    EXPECT_FLOAT_EQ(at(curve_of(2, 3, ends, 1, 1), -1), -1.0f);
    EXPECT_FLOAT_EQ(at(curve_of(2, 3, ends, 1, 1), 2), 6.0f);
}

TEST(StoryCurve, QuaternionsBlendAlongTheShortArc)
{
    const f32 h = std::sqrt(0.5f);
    const std::vector<f32> keys = {0, 0, 0, h, h, 1, 0, 0, 0, -1};
    StoryCurveCursor cursor{};
    StoryCurve::evaluate(0.5f, curve_of(1, 4, keys), cursor);
    const f32 z = h / 2, w = (h + 1) / 2, n = std::sqrt(z * z + w * w);
    EXPECT_NEAR(cursor.output[0], 0, 1e-7);
    // From the negated first key, so the result lies in the second key's hemisphere.
    EXPECT_NEAR(cursor.output[2], -z / n, 1e-6);
    EXPECT_NEAR(cursor.output[3], -w / n, 1e-6);
    // Zero keys blend to zero length, which stands for no rotation; outside, the edge key's four values.
    StoryCurve::evaluate(0.5f, curve_of(1, 4, {0, 0, 0, 0, 0, 1, 0, 0, 0, 0}), cursor);
    EXPECT_EQ(std::vector<f32>(cursor.output, cursor.output + 4), (std::vector<f32>{0, 0, 0, 1}));
    StoryCurve::evaluate(5, curve_of(1, 4, keys, 1, 1), cursor);
    EXPECT_EQ(std::vector<f32>(cursor.output, cursor.output + 4), (std::vector<f32>{0, 0, 0, -1}));
}

TEST(StoryCurve, TheCursorFollowsTimeBothWaysAndSurvivesASegmentFromElsewhere)
{
    const std::vector<f32> keys = {0, 0, 1, 10, 2, 20, 3, 30, 4, 40};
    const StoryCurve curve = curve_of(0, 1, keys);
    StoryCurveCursor cursor{};
    struct Step {
        f32 t;
        u32 segment;
        f32 value;
    } steps[] = {{0.5f, 0, 5}, {1.5f, 1, 15}, {3.5f, 3, 35}, {3.5f, 3, 35}, {0.25f, 0, 2.5f}, {2, 1, 20}};
    for (const Step &s : steps) {
        StoryCurve::evaluate(s.t, curve, cursor);
        EXPECT_EQ(cursor.segment, s.segment) << s.t;
        EXPECT_FLOAT_EQ(cursor.output[0], s.value) << s.t;
        EXPECT_EQ(cursor.last_time, s.t);
    }
    cursor.segment = 1000;
    StoryCurve::evaluate(2.5f, curve, cursor);
    EXPECT_EQ(cursor.segment, 2u);
    EXPECT_FLOAT_EQ(cursor.output[0], 25);
}

TEST(StoryCurve, RepeatingRulesEndOnKeysWhoseTimesDoNotAscend)
{
    // Descending times, or keys sharing one time, fold to a time that is still outside; the edge key answers
    // instead of folding for ever.
    const std::vector<f32> descending = {5, 1, 0, 2}, one_time = {1, 5, 1, 7};
    for (u32 rule = 2; rule < 5; ++rule) {
        EXPECT_EQ(at(curve_of(0, 1, descending, rule, rule), 3), 1.0f) << rule;
        EXPECT_EQ(at(curve_of(0, 1, one_time, rule, rule), 3), 7.0f) << rule;
        EXPECT_EQ(at(curve_of(0, 1, one_time, rule, rule), -3), 5.0f) << rule;
    }
}

TEST(StoryCurve, AStoryBlockEvaluatesEveryRecordIntoItsCursor)
{
    // Two records: a linear curve (keys at offset 0) and a constant single key (at offset 4).
    const u32 count = 2;
    std::vector<u8> block(StoryCurve::BLOCK_HEADER_SIZE + count * StoryCurve::RECORD_SIZE, 0);
    std::memcpy(block.data() + StoryCurve::BLOCK_COUNT_OFFSET, &count, 4);
    const u32 first[6] = {0, 2, 1, 0, 0, 0}, second[6] = {0, 1, 1, 0, 0, 4};
    std::memcpy(block.data() + StoryCurve::BLOCK_HEADER_SIZE + StoryCurve::RECORD_CURVE_OFFSET, first, 24);
    std::memcpy(block.data() + StoryCurve::BLOCK_HEADER_SIZE + StoryCurve::RECORD_SIZE +
                    StoryCurve::RECORD_CURVE_OFFSET,
                second, 24);
    const f32 keys[6] = {0, 0, 2, 8, 1, 9};
    const size_t at_keys = block.size();
    block.resize(at_keys + sizeof(keys));
    std::memcpy(block.data() + at_keys, keys, sizeof(keys));
    StoryCurveCursor cursors[2] = {};
    StoryCurve::evaluate_story(0.5f, block.data(), cursors);
    EXPECT_FLOAT_EQ(cursors[0].output[0], 2);
    EXPECT_FLOAT_EQ(cursors[1].output[0], 9);
}

} // namespace
} // namespace ironfern
