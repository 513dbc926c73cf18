/*
 * Tests evaluate_curve and attenuation, which read a sound curve given as a point array and a
 * count. One test compares evaluate_curve with a separately written spline at chosen positions
 * inside, on and outside each curve. The others pin values worked out by hand: tangents at the
 * ends, two points with equal x, NaN input and distances at or past the maximum.
 */
#include "sound/sound_curve.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace ironfern {
namespace {

// Catmull-Rom in its matrix form, with the end points repeated outside the curve.
f32 catmull_rom_oracle(const std::vector<SoundCurvePoint> &points, f32 x)
{
    const int n = int(points.size());
    // With one point, front and back are the same, so a numeric x returns here or just below and
    // the segment code can count on two points.
    if (x <= points.front().x)
        return points.front().y;
    if (x >= points.back().x)
        return points.back().y;
    int i = 0;
    // The first segment that holds x wins, so an x on a shared point belongs to the segment on its
    // left and gives t = 1 there. The bound stops i at n - 2, which keeps points[i + 1] inside the
    // vector.
    while (i + 1 < n - 1 && !(points[i].x <= x && x <= points[i + 1].x))
        ++i;
    const double p0 = points[i > 0 ? i - 1 : 0].y, p1 = points[i].y, p2 = points[i + 1].y,
                 p3 = points[i + 2 < n ? i + 2 : n - 1].y;
    const double t = (x - points[i].x) / double(points[i + 1].x - points[i].x);
    return f32(0.5 * (2 * p1 + (-p0 + p2) * t + (2 * p0 - 5 * p1 + 4 * p2 - p3) * t * t +
                      (-p0 + 3 * p1 - 3 * p2 + p3) * t * t * t));
}

TEST(SoundCurve, AgreesWithCatmullRomOracle)
{
    struct Case {
        const char *what;
        std::vector<SoundCurvePoint> points;
        std::vector<f32> xs;
    };
    const Case cases[] = {
        {"one point", {{0.5f, 3.0f}}, {-10.0f, 0.5f, 0.7f, 100.0f}},
        {"two points", {{0.0f, 1.0f}, {1.0f, 0.0f}}, {-1.0f, 0.0f, 0.25f, 0.5f, 0.9f, 1.0f, 2.0f}},
        {"interior", {{0.0f, 0.0f}, {1.0f, 2.0f}, {3.0f, -1.0f}, {4.0f, 5.0f}, {10.0f, 1.0f}},
         {-0.5f, 0.3f, 1.0f, 1.5f, 2.9f, 3.5f, 7.0f, 10.0f, 11.0f}},
    };
    for (const Case &c : cases)
        for (f32 x : c.xs)
            EXPECT_NEAR(evaluate_curve(c.points.data(), u32(c.points.size()), x), catmull_rom_oracle(c.points, x),
                        1e-5f)
                << c.what << " at " << x;
}

TEST(SoundCurve, TwoPointsUseHalfTheRiseAsBothTangents)
{
    // With p0 = p1 and p3 = p2 the segment is the smoothstep between the two values.
    const SoundCurvePoint points[] = {{0.0f, 0.0f}, {2.0f, 1.0f}};
    EXPECT_NEAR(evaluate_curve(points, 2, 1.0f), 0.5f, 1e-6f);
    // Derivative at the start is (p2 - p1) / 2 in t: value at small t is about t / 2.
    EXPECT_NEAR(evaluate_curve(points, 2, 0.002f), 0.0005f, 1e-5f);
}

TEST(SoundCurve, EqualXTakesTheLeftValueAndNaNTheFirst)
{
    const SoundCurvePoint points[] = {{0.0f, 0.0f}, {1.0f, 4.0f}, {1.0f, 8.0f}, {2.0f, 2.0f}};
    // Two points share x = 1, so the segment between them has no width and dividing by it would
    // give NaN. The first of the two, 4, is expected.
    const f32 at_step = evaluate_curve(points, 4, 1.0f);
    EXPECT_FALSE(std::isnan(at_step));
    EXPECT_FLOAT_EQ(at_step, 4.0f);
    const SoundCurvePoint one[] = {{0.0f, 7.0f}};
    EXPECT_FLOAT_EQ(evaluate_curve(one, 1, NAN), 7.0f);
    EXPECT_FLOAT_EQ(evaluate_curve(points, 4, NAN), 0.0f);
}

TEST(SoundCurve, AttenuationIsZeroBeyondTheMaximumDistance)
{
    const SoundCurvePoint points[] = {{0.0f, 1.0f}, {1.0f, 0.0f}};
    EXPECT_FLOAT_EQ(attenuation(points, 2, 0.0f, 10.0f), 1.0f);
    EXPECT_NEAR(attenuation(points, 2, 5.0f, 10.0f), 0.5f, 1e-6f);
    EXPECT_FLOAT_EQ(attenuation(points, 2, 10.0f, 10.0f), 0.0f);
    EXPECT_FLOAT_EQ(attenuation(points, 2, 10.5f, 10.0f), 0.0f);
    // Distance 0 with maximum 0 must give the curve's start, not the NaN of 0 / 0.
    EXPECT_FLOAT_EQ(attenuation(points, 2, 0.0f, 0.0f), 1.0f);
}

} // namespace
} // namespace ironfern
