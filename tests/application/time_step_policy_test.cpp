#include "application/time_step_policy.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>

namespace ironfern::application_test {

constexpr f32 SIXTIETH = 1.0f / 60.0f;

TEST(TimeStepPolicy, ConstantFramesStayAtTheirDurationThroughTheWholeWindow)
{
    TimeStepPolicy policy;
    for (int frame = 1; frame <= 40; ++frame) {
        const f32 step = policy.update(SIXTIETH);
        EXPECT_NEAR(step, SIXTIETH, 1e-7f) << "frame " << frame;
        EXPECT_EQ(policy.whole_steps, 1u);
        EXPECT_EQ(policy.step_fraction, 0.0f);
    }
    EXPECT_EQ(policy.history_count, 11u);
}

TEST(TimeStepPolicy, HitchIsClampedAndDroppedAsOutlierOnceTheWindowIsFull)
{
    // Without smoothing the hitch is only clamped to external_max.
    TimeStepPolicy plain;
    plain.smoothing = false;
    EXPECT_FLOAT_EQ(plain.update(0.5f), 0.2f);

    // With the defaults the full window's mean drops the two largest values, so one hitch leaves the mean at 1/60
    // and the blend with the previous step stays there.
    TimeStepPolicy policy;
    for (int i = 0; i < 11; ++i)
        policy.update(SIXTIETH);
    const f32 hitched = policy.update(0.5f);
    EXPECT_NEAR(hitched, SIXTIETH, 1e-6f);
    EXPECT_FLOAT_EQ(policy.history[0], 0.2f) << "the window keeps the clamped value, in place of the oldest";
    for (int i = 0; i < 10; ++i)
        EXPECT_NEAR(policy.update(SIXTIETH), SIXTIETH, 1e-6f);
}

TEST(TimeStepPolicy, FixedModeHandsOutWholeStepsOfTheRate)
{
    struct Case {
        f32 frame;
        f32 expected_steps[4];
        u32 expected_whole[4];
        f32 expected_fraction[4];
    };
    const Case cases[] = {
        // One step per frame.
        {1.0f / 60.0f, {SIXTIETH, SIXTIETH, SIXTIETH, SIXTIETH}, {1, 1, 1, 1}, {0, 0, 0, 0}},
        // Two steps per frame.
        {1.0f / 30.0f, {2 * SIXTIETH, 2 * SIXTIETH, 2 * SIXTIETH, 2 * SIXTIETH}, {2, 2, 2, 2}, {0, 0, 0, 0}},
        // A step every other frame; half a step left over in between.
        {1.0f / 120.0f, {0, SIXTIETH, 0, SIXTIETH}, {0, 1, 0, 1}, {0.5f, 0, 0.5f, 0}},
    };
    for (const Case &c : cases) {
        TimeStepPolicy policy;
        const f64 rate = 60;
        ASSERT_EQ(policy.apply_keyword("fixed", &rate, 1), 1);
        for (int i = 0; i < 4; ++i) {
            const f32 step = policy.update(c.frame);
            EXPECT_NEAR(step, c.expected_steps[i], 1e-6f) << "frame " << c.frame << " #" << i;
            EXPECT_EQ(policy.whole_steps, c.expected_whole[i]) << "frame " << c.frame << " #" << i;
            EXPECT_NEAR(policy.step_fraction, c.expected_fraction[i], 1e-4f) << "frame " << c.frame << " #" << i;
        }
    }
}

TEST(TimeStepPolicy, DebtIsRepaidATenthPerFrame)
{
    TimeStepPolicy policy;
    policy.smoothing = false;
    policy.debt_payback = 10;
    policy.system_max = 0.05f;
    EXPECT_FLOAT_EQ(policy.update(0.2f), 0.05f);
    EXPECT_NEAR(policy.debt, 0.15f, 1e-6f);

    // Independent oracle: each frame hands out its own 1/60 plus a tenth of the debt, and owes the rest.
    f64 debt = 0.15;
    for (int frame = 0; frame < 20; ++frame) {
        const f64 expected = std::min(SIXTIETH + debt / 10, 0.05);
        EXPECT_NEAR(policy.update(SIXTIETH), expected, 1e-5) << "frame " << frame;
        debt = debt + SIXTIETH - expected;
        EXPECT_NEAR(policy.debt, debt, 1e-5);
    }
    EXPECT_LT(policy.debt, 0.15f * 0.2f);
}

TEST(TimeStepPolicy, JumpLengthensOneAnswerAndIsNeverRepaid)
{
    TimeStepPolicy policy;
    policy.debt_payback = 10;
    for (int i = 0; i < 3; ++i)
        policy.update(SIXTIETH);
    const f32 debt_before = policy.debt;
    const f64 second = 1.0;
    ASSERT_EQ(policy.apply_keyword("jump", &second, 1), 1);
    EXPECT_NEAR(policy.update(SIXTIETH), 1.0f + SIXTIETH, 1e-6f);
    EXPECT_NEAR(policy.debt, debt_before, 1e-7f);
    EXPECT_NEAR(policy.update(SIXTIETH), SIXTIETH, 1e-6f);
}

TEST(TimeStepPolicy, NanAndOutOfRangeInputsTakeTheBounds)
{
    struct Case {
        f32 input;
        f32 expected;
    };
    const Case cases[] = {
        {std::nanf(""), 0.01f}, // NaN is not at least external_min
        {-1.0f, 0.01f},         // below the range
        {0.5f, 0.1f},           // above the range
        {0.05f, 0.05f},         // inside
    };
    for (const Case &c : cases) {
        TimeStepPolicy policy;
        policy.smoothing = false;
        policy.external_min = 0.01f;
        policy.external_max = 0.1f;
        EXPECT_FLOAT_EQ(policy.update(c.input), c.expected) << c.input;
    }
}

TEST(TimeStepPolicy, OversizedWindowIsClampedToTheHistory)
{
    // Set by a script through the keyword: the window is cut to 31, the outliers below half of it.
    TimeStepPolicy policy;
    const f64 smoothing[] = {1000, 900, 0.1};
    ASSERT_EQ(policy.apply_keyword("smoothing", smoothing, 3), 3);
    EXPECT_EQ(policy.history_frames, 31u);
    EXPECT_EQ(policy.outliers, 15u);

    // Set on the field directly: update works within the history all the same (ASan sees any write past it).
    TimeStepPolicy direct;
    direct.history_frames = 200;
    direct.outliers = 150;
    EXPECT_EQ(direct.effective_history_frames(), 31u);
    EXPECT_EQ(direct.effective_outliers(), 15u);
    for (int i = 0; i < 100; ++i)
        EXPECT_NEAR(direct.update(SIXTIETH), SIXTIETH, 1e-6f);
    EXPECT_EQ(direct.history_count, 31u);
    EXPECT_LT(direct.history_index, 31u);

    // A window shrunk after filling keeps working from its first values.
    direct.history_frames = 5;
    direct.outliers = 1;
    for (int i = 0; i < 12; ++i)
        EXPECT_NEAR(direct.update(SIXTIETH), SIXTIETH, 1e-6f);
    EXPECT_EQ(direct.history_count, 5u);

    // Zero frames means a window of one.
    TimeStepPolicy zero;
    zero.history_frames = 0;
    EXPECT_FLOAT_EQ(zero.update(0.05f), 0.05f);
}

TEST(TimeStepPolicy, KeywordsSetTheirFieldsAndUnknownOnesChangeNothing)
{
    TimeStepPolicy policy;
    const f64 args[] = {0.01, 0.3};
    EXPECT_EQ(policy.apply_keyword("external_step_range", args, 2), 2);
    EXPECT_FLOAT_EQ(policy.external_min, 0.01f);
    EXPECT_FLOAT_EQ(policy.external_max, 0.3f);
    EXPECT_EQ(policy.apply_keyword("system_step_range", args, 2), 2);
    EXPECT_FLOAT_EQ(policy.system_max, 0.3f);
    EXPECT_EQ(policy.apply_keyword("throttle", args + 1, 1), 1);
    EXPECT_EQ(policy.throttle, 0u);
    const f64 thirty = 30;
    policy.apply_keyword("throttle", &thirty, 1);
    EXPECT_EQ(policy.throttle, 30u);
    EXPECT_EQ(policy.apply_keyword("no_throttle", nullptr, 0), 0);
    EXPECT_EQ(policy.throttle, 0u);
    EXPECT_EQ(policy.apply_keyword("no_smoothing", nullptr, 0), 0);
    EXPECT_FALSE(policy.smoothing);
    EXPECT_EQ(policy.apply_keyword("fixed", &thirty, 1), 1);
    EXPECT_EQ(policy.fixed, 1u);
    EXPECT_EQ(policy.apply_keyword("variable", nullptr, 0), 0);
    EXPECT_EQ(policy.fixed, 0u);
    EXPECT_EQ(policy.fixed_rate, 30u) << "switching back to variable keeps the rate";

    const TimeStepPolicy before = policy;
    EXPECT_EQ(policy.apply_keyword("warp", args, 2), -1);
    EXPECT_EQ(policy.apply_keyword("debt_payback", nullptr, 0), -1) << "too few arguments";
    const f64 no_rate = 0, nan_range[] = {0.0, std::nan("")};
    EXPECT_EQ(policy.apply_keyword("fixed", &no_rate, 1), -1) << "a rate of 0 steps by nothing";
    EXPECT_EQ(policy.apply_keyword("system_step_range", nan_range, 2), -1);
    EXPECT_EQ(std::memcmp(&before, &policy, sizeof policy), 0);

    policy.update(0.05f);
    policy.apply_keyword("clear_history", nullptr, 0);
    EXPECT_EQ(policy.history_count, 0u);
    EXPECT_EQ(policy.previous_step, 0.0f);
}

} // namespace ironfern::application_test
