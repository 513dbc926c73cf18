/*
 * Tests the shapes a LineObject builds by appending line segments to its lines array. Each test
 * draws into a fresh Lines holder and checks the number of segments, their order and the distance
 * of their ends from the ideal shape. Several checks address segments by index, so the order in
 * which a shape emits its parts matters as much as its geometry. Larger shapes are checked against
 * the counts of their circles and arcs, and one test covers counts that are huge, zero or
 * negative.
 */
#include "scene/line_object.h"

#include "support/log_lines.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace ironfern {
namespace {

constexpr u32 COLOUR = 0xff102030u;

f32 distance(const Vector3 &a, const Vector3 &b)
{
    const f32 x = a.x - b.x, y = a.y - b.y, z = a.z - b.z;
    return std::sqrt(x * x + y * y + z * z);
}

// The do-while makes the three checks one statement, so the macro can stand in an unbraced if. The
// argument v is evaluated three times and should have no side effects.
#define EXPECT_NEAR3(v, ex, ey, ez)                                                                                    \
    do {                                                                                                               \
        EXPECT_NEAR((v).x, ex, 1e-5f);                                                                                 \
        EXPECT_NEAR((v).y, ey, 1e-5f);                                                                                 \
        EXPECT_NEAR((v).z, ez, 1e-5f);                                                                                 \
    } while (0)

// The allocator is declared before the object that uses it, so it is built first and destroyed
// last.
struct Lines {
    test::TestAllocator allocator{"line_object_test"};
    LineObject object{allocator, 0};

    std::vector<Line> all() const { return std::vector<Line>(object.lines.begin(), object.lines.end()); }
};

TEST(LineObject, CircleClosesOnItselfAroundItsAxes)
{
    Lines lines;
    const Vector3 centre = {1.0f, 2.0f, 3.0f};
    lines.object.add_circle(centre, 2.0f, {0.0f, 0.0f, 1.0f}, 20, COLOUR);
    const std::vector<Line> circle = lines.all();
    ASSERT_EQ(circle.size(), 20u);
    // The closing joint is allowed a rounding error, whereas the inner joints below must match
    // exactly: each segment starts at the very point where the previous one ended.
    EXPECT_LT(distance(circle.back().to, circle.front().from), 1e-5f);
    for (u32 i = 0; i < circle.size(); ++i) {
        if (i > 0)
            EXPECT_EQ(distance(circle[i - 1].to, circle[i].from), 0.0f) << i;
        EXPECT_NEAR(distance(circle[i].from, centre), 2.0f, 1e-5f) << i;
        EXPECT_NEAR(circle[i].from.z, 3.0f, 1e-6f) << i;
        EXPECT_EQ(circle[i].colour, COLOUR);
    }
    // Angle 0 lies on a = (0, 1, 0), a quarter turn on b = (-1, 0, 0).
    EXPECT_NEAR3(circle[0].from, 1.0f, 4.0f, 3.0f);
    // With 20 segments each step is 18 degrees, so segment 5 starts at 90 degrees: centre + 2 * b
    // = (1 - 2, 2, 3).
    EXPECT_NEAR3(circle[5].from, -1.0f, 2.0f, 3.0f);
}

TEST(LineObject, CircleAxesFollowTheNormal)
{
    struct Case {
        Vector3 n, a, b;
    };
    // In each row b is the cross product n x a; for n = (0, 0, 1) and a = (0, 1, 0) that is (-1,
    // 0, 0). The zero normal must give zero axes instead of dividing by its length.
    const Case cases[] = {
        {{0.0f, 0.0f, 1.0f}, {0.0f, 1.0f, 0.0f}, {-1.0f, 0.0f, 0.0f}},
        {{0.0f, 0.0f, -1.0f}, {0.0f, -1.0f, 0.0f}, {-1.0f, 0.0f, 0.0f}},
        {{1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 1.0f}},
        {{0.0f, 1.0f, 0.0f}, {-1.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 1.0f}},
        {{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}}, // too short to have a direction
    };
    for (const Case &c : cases) {
        Vector3 a, b;
        circle_axes(c.n, a, b);
        SCOPED_TRACE(testing::Message() << c.n.x << " " << c.n.y << " " << c.n.z);
        EXPECT_NEAR3(a, c.a.x, c.a.y, c.a.z);
        EXPECT_NEAR3(b, c.b.x, c.b.y, c.b.z);
    }
}

TEST(LineObject, SphereOfTwoPartsIsThreeGreatCirclesAndSixSmallOnes)
{
    Lines lines;
    const Vector3 centre = {0.0f, 0.0f, 5.0f};
    lines.object.add_sphere(centre, 1.0f, 20, 2, COLOUR);
    // A plane half a radius from the centre cuts a circle of radius sqrt(1 - 0.25) = 0.866. Its
    // segment count shrinks in proportion: 20 * 0.866 = 17.32, rounded to 17. The sphere then has
    // 60 + 6 * 17 = 162 lines.
    const u32 small = u32(std::floor(20 * 0.866f + 0.5f));
    ASSERT_EQ(lines.object.lines.size(), 3 * 20 + 6 * small);
    for (const Line &line : lines.all())
        EXPECT_NEAR(distance(line.from, centre), 1.0f, 1e-5f);
    // The small circles: +z, +y, +x, then -z, -y, -x, each half a radius from the centre.
    const Line &minus_z = lines.object.lines[3 * 20 + 3 * small];
    EXPECT_NEAR(minus_z.from.z, 4.5f, 1e-5f);

    // Zero, negative, NaN and infinite radii must add no lines at all.
    Lines none;
    none.object.add_sphere(centre, 0.0f, 20, 2, COLOUR);
    none.object.add_sphere(centre, -1.0f, 20, 2, COLOUR);
    none.object.add_sphere(centre, NAN, 20, 2, COLOUR);
    none.object.add_sphere(centre, INFINITY, 20, 2, COLOUR);
    EXPECT_EQ(none.object.lines.size(), 0u);
}

TEST(LineObject, BoxEdgesStartFromTheLowCorners)
{
    Lines lines;
    lines.object.add_box(Matrix4x4::identity(), {1.0f, 2.0f, 3.0f}, COLOUR);
    const std::vector<Line> box = lines.all();
    ASSERT_EQ(box.size(), 12u);
    EXPECT_NEAR3(box[0].from, -1.0f, -2.0f, -3.0f);
    EXPECT_NEAR3(box[0].to, 1.0f, -2.0f, -3.0f);
    EXPECT_NEAR3(box[1].to, -1.0f, 2.0f, -3.0f);
    EXPECT_NEAR3(box[2].to, -1.0f, -2.0f, 3.0f);
    // The half extents 1, 2 and 3 give edges of length 2, 4 and 6, and a box has four edges along
    // each axis. Each comparison adds 1 when it holds.
    u32 by_length[3] = {};
    for (const Line &line : box) {
        const f32 l = distance(line.from, line.to);
        for (u32 axis = 0; axis < 3; ++axis)
            by_length[axis] += std::fabs(l - 2.0f * f32(axis + 1)) < 1e-5f;
    }
    EXPECT_EQ(by_length[0], 4u);
    EXPECT_EQ(by_length[1], 4u);
    EXPECT_EQ(by_length[2], 4u);

    // Posed: a quarter turn about z (x goes to y) and a move.
    Matrix4x4 pose = {{0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 10, 20, 30, 1}};
    Lines posed;
    posed.object.add_box(pose, {1.0f, 2.0f, 3.0f}, COLOUR);
    ASSERT_EQ(posed.object.lines.size(), 12u);
    // Points are row vectors, with the translation in the last row. The corner (-1, -2, -3) turns
    // into (2, -1, -3), and the move by (10, 20, 30) takes it to (12, 19, 27).
    EXPECT_NEAR3(posed.object.lines[0].from, 12.0f, 19.0f, 27.0f);
    EXPECT_NEAR3(posed.object.lines[0].to, 12.0f, 21.0f, 27.0f);
}

TEST(LineObject, CapsuleIsTwoHalfSpheresAndItsSideLines)
{
    Lines lines;
    const Vector3 from = {0.0f, 0.0f, 1.0f}, to = {0.0f, 0.0f, 3.0f};
    lines.object.add_capsule(from, to, 0.5f, 20, 4, 10, COLOUR);
    // A half sphere of 2 parts: a circle and two arcs of 20, then a circle and four arcs of the smaller rings.
    const u32 small = u32(std::floor(20 * 0.866f + 0.5f));
    // With small = 17 this is 60 + 85 = 145 lines for each end, so the capsule has 10 + 290 = 300.
    // The side lines come first, then the end at from in 10 to 154, then the end at to in 155 to
    // 299.
    const u32 half = 3 * 20 + 5 * small;
    ASSERT_EQ(lines.object.lines.size(), 10 + 2 * half);
    for (u32 i = 0; i < 10; ++i) {
        const Line &side = lines.object.lines[i];
        EXPECT_NEAR(side.from.z, 1.0f, 1e-5f);
        EXPECT_NEAR(side.to.z, 3.0f, 1e-5f);
        EXPECT_NEAR(std::hypot(side.from.x, side.from.y), 0.5f, 1e-5f);
    }
    // Each end lies on its own sphere, away from the other end.
    for (u32 i = 10; i < 10 + half; ++i) {
        const Line &line = lines.object.lines[i];
        EXPECT_NEAR(distance(line.from, from), 0.5f, 1e-5f) << i;
        EXPECT_LE(line.from.z, 1.0f + 1e-5f) << i;
    }
    for (u32 i = 10 + half; i < 10 + 2 * half; ++i) {
        const Line &line = lines.object.lines[i];
        EXPECT_NEAR(distance(line.to, to), 0.5f, 1e-5f) << i;
        EXPECT_GE(line.to.z, 3.0f - 1e-5f) << i;
    }

    // A capsule without length must equal a sphere of the same radius. Its 4 parts span the whole
    // sphere and correspond to 2 parts in add_sphere, which counts them per half. The bytes are
    // compared, so order, rounding and colour must agree too.
    Lines same, sphere;
    same.object.add_capsule(from, from, 0.5f, 20, 4, 10, COLOUR);
    sphere.object.add_sphere(from, 0.5f, 20, 2, COLOUR);
    ASSERT_EQ(same.object.lines.size(), sphere.object.lines.size());
    for (u32 i = 0; i < sphere.object.lines.size(); ++i)
        EXPECT_EQ(std::memcmp(&same.object.lines[i], &sphere.object.lines[i], sizeof(Line)), 0) << i;
}

TEST(LineObject, ArrowIsItsShaftAndACone)
{
    Lines lines;
    lines.object.add_arrow({0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 2.0f}, 0.5f, 0.1f, COLOUR);
    const std::vector<Line> arrow = lines.all();
    // One shaft, 12 segments for the base circle of the cone and 6 lines from the tip to that
    // circle. The base lies 0.5 behind the tip, at z = 1.5.
    ASSERT_EQ(arrow.size(), 1u + 12u + 6u);
    EXPECT_NEAR3(arrow[0].from, 0.0f, 0.0f, 0.0f);
    EXPECT_NEAR3(arrow[0].to, 0.0f, 0.0f, 2.0f);
    for (u32 i = 1; i <= 12; ++i) {
        EXPECT_NEAR(arrow[i].from.z, 1.5f, 1e-6f) << i;
        EXPECT_NEAR(std::hypot(arrow[i].from.x, arrow[i].from.y), 0.1f, 1e-6f) << i;
    }
    for (u32 i = 13; i < 19; ++i) {
        EXPECT_NEAR3(arrow[i].from, 0.0f, 0.0f, 2.0f);
        EXPECT_NEAR(arrow[i].to.z, 1.5f, 1e-6f) << i;
    }

    // Too short to have a direction: the cone's base falls on the tip.
    Lines short_arrow;
    const Vector3 tip = {1.0f, 1.0f, 1.00001f};
    short_arrow.object.add_arrow({1.0f, 1.0f, 1.0f}, tip, 0.5f, 0.1f, COLOUR);
    ASSERT_EQ(short_arrow.object.lines.size(), 19u);
    // The line count stays at 19, but with no direction to build a cone from, its segments shrink
    // to points at the tip.
    for (u32 i = 1; i < 19; ++i) {
        EXPECT_EQ(distance(short_arrow.object.lines[i].from, tip), 0.0f) << i;
        EXPECT_EQ(distance(short_arrow.object.lines[i].to, tip), 0.0f) << i;
    }
}

TEST(LineObject, ScriptCountsAreBoundedAndNonPositiveOnesDrawNothing)
{
    test::LogLines log;
    Lines lines;
    // A huge count is cut to MAX_COUNT without a warning, unlike the counts below zero or equal to
    // it.
    lines.object.add_circle({0, 0, 0}, 1.0f, {0, 0, 1}, 1000000000, COLOUR);
    EXPECT_EQ(lines.object.lines.size(), u32(LineObject::MAX_COUNT));
    EXPECT_TRUE(log.warnings.empty());

    struct Case {
        const char *name;
        void (*draw)(LineObject &);
    };
    // Lambdas without captures convert to the plain function pointer in Case. The name is the text
    // expected in the warning, so it must match the shape called.
    const Case cases[] = {
        {"add_circle", [](LineObject &o) { o.add_circle({0, 0, 0}, 1.0f, {0, 0, 1}, 0, COLOUR); }},
        {"add_circle", [](LineObject &o) { o.add_circle({0, 0, 0}, 1.0f, {0, 0, 1}, -5, COLOUR); }},
        {"add_cone", [](LineObject &o) { o.add_cone({0, 0, 1}, {0, 0, 0}, 1.0f, 8, -1, COLOUR); }},
        {"add_sphere", [](LineObject &o) { o.add_sphere({0, 0, 0}, 1.0f, 20, 0, COLOUR); }},
        {"add_sphere", [](LineObject &o) { o.add_sphere({0, 0, 0}, 1.0f, -20, 2, COLOUR); }},
        {"add_half_sphere", [](LineObject &o) { o.add_half_sphere({0, 0, 0}, 1.0f, {0, 0, 1}, 20, -2, COLOUR); }},
        {"add_capsule", [](LineObject &o) { o.add_capsule({0, 0, 0}, {0, 0, 1}, 1.0f, 0, 4, 10, COLOUR); }},
    };
    for (const Case &c : cases) {
        Lines none;
        log.clear();
        c.draw(none.object);
        EXPECT_EQ(none.object.lines.size(), 0u) << c.name;
        // Exactly one warning is allowed, even for the capsule, which is made of two half spheres.
        // It must name the shape the caller asked for, and its 10 side lines must not be drawn
        // either.
        ASSERT_EQ(log.warnings.size(), 1u) << c.name;
        EXPECT_NE(log.warnings[0].find(c.name), std::string::npos) << log.warnings[0];
    }

    // Parts are bounded too: a sphere of a billion parts draws at most its bounded rings of one segment.
    Lines parts;
    // One segment per circle makes the line count follow the number of rings, so this isolates the
    // bound on parts from the bound on segments.
    parts.object.add_sphere({0, 0, 0}, 1.0f, 1, 1000000000, COLOUR);
    EXPECT_LE(parts.object.lines.size(), 6u * u32(LineObject::MAX_COUNT));
}

TEST(LineObject, CrossAndHalfSphereStayOnTheirShape)
{
    Lines lines;
    lines.object.add_cross({1.0f, 2.0f, 3.0f}, 0.5f, COLOUR);
    ASSERT_EQ(lines.object.lines.size(), 3u);
    EXPECT_NEAR3(lines.object.lines[0].from, 0.5f, 2.0f, 3.0f);
    EXPECT_NEAR3(lines.object.lines[0].to, 1.5f, 2.0f, 3.0f);
    EXPECT_NEAR3(lines.object.lines[2].to, 1.0f, 2.0f, 3.5f);

    Lines half;
    // Already of unit length, since 0.36 + 0.64 = 1, and tilted so that the dome is not aligned
    // with an axis.
    const Vector3 n = {0.6f, 0.0f, 0.8f};
    half.object.add_half_sphere({0, 0, 0}, 2.0f, n, 16, 3, COLOUR);
    ASSERT_GT(half.object.lines.size(), 0u);
    for (const Line &line : half.all()) {
        EXPECT_NEAR(distance(line.to, {0, 0, 0}), 2.0f, 1e-5f);
        // With the centre at the origin, the dot product is the signed distance from the rim's
        // plane. The dome lies on the side facing away from n, so it must not be positive beyond
        // rounding.
        EXPECT_LE(line.to.x * n.x + line.to.y * n.y + line.to.z * n.z, 1e-5f);
    }
}

} // namespace
} // namespace ironfern
