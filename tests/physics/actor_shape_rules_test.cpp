// The arithmetic of actor building: mirrored placements, the inertia floor, the density average and its warning,
// scaled shapes and clamped height-field scales, and the plane's frame.
#include "physics/actor_shape_rules.h"
#include "support/log_lines.h"

#include <gtest/gtest.h>

#include <cmath>

namespace ironfern {
namespace actor_shape_rules_test {

using namespace test;

TEST(ActorShapeRulesTest, AMirroredPlacementGivesPositiveDimensionsAndNegativeMeshScales)
{
    // x axis flipped, scaled by 2: determinant -8.
    Matrix4x4 m = Matrix4x4::identity();
    m.m[0] = -2.0f;
    m.m[5] = 2.0f;
    m.m[10] = 2.0f;
    m.m[12] = 1.0f;
    m.m[13] = 2.0f;
    m.m[14] = 3.0f;
    Vector3 scale;
    const RigidPose pose = matrix_to_transform(m, scale);
    EXPECT_EQ(scale.x, -2.0f);
    EXPECT_EQ(scale.y, -2.0f);
    EXPECT_EQ(scale.z, -2.0f);
    EXPECT_EQ(pose.position.z, 3.0f);
    // Rows divided by minus their lengths: (1,0,0), (0,-1,0), (0,0,-1), a half turn about x.
    EXPECT_NEAR(std::fabs(pose.rotation.x), 1.0f, 1e-6f);
    EXPECT_NEAR(pose.rotation.w, 0.0f, 1e-6f);

    const ShapeScale shape = shape_scale(Matrix4x4::identity(), scale);
    EXPECT_EQ(shape.factors.x, 2.0f);
    EXPECT_EQ(shape.mesh_factors.x, -2.0f);
    EXPECT_EQ(scaled_box_half_extents({1, 2, 3}, shape.factors).z, 6.0f);
    EXPECT_EQ(scaled_sphere_radius(0.5f, shape.factors), 1.0f);

    Vector3 degenerate;
    EXPECT_EQ(matrix_to_transform(Matrix4x4{}, degenerate).rotation.w, 1.0f); // too short rows: identity
}

TEST(ActorShapeRulesTest, ShapeFactorsFollowTheShapeAxesAndCapsulesKeepTheirCaps)
{
    // The shape's x axis along the actor's y: a scale of (1, 3, 1) stretches the shape's x.
    Matrix4x4 local = Matrix4x4::identity();
    local.m[0] = 0.0f;
    local.m[1] = 1.0f;
    local.m[4] = -1.0f;
    local.m[5] = 0.0f;
    const ShapeScale shape = shape_scale(local, {1.0f, 3.0f, 1.0f});
    EXPECT_NEAR(shape.factors.x, 3.0f, 1e-6f);
    EXPECT_NEAR(shape.factors.y, 1.0f, 1e-6f);
    f32 radius = 0.0f;
    f32 half_height = 0.0f;
    scaled_capsule(0.5f, 2.0f, shape.factors, radius, half_height);
    EXPECT_FLOAT_EQ(radius, 0.5f);
    EXPECT_FLOAT_EQ(half_height, (3.0f * 3.0f - 1.0f) / 2.0f);
    scaled_capsule(0.5f, 0.0f, {0.1f, 1.0f, 1.0f}, radius, half_height);
    EXPECT_FLOAT_EQ(half_height, 0.5e-6f);
}

TEST(ActorShapeRulesTest, InertiaComponentsBelowTheRatioOfTheLargestAreRaised)
{
    struct Case {
        Vector3 inertia;
        f32 ratio;
        Vector3 expected;
    };
    const Case cases[] = {
        {{10, 1, 1}, 0.1f, {10, 1, 1}},    // at the floor already
        {{10, 0.5f, 1}, 0.1f, {10, 1, 1}}, // raised
        {{0.2f, 4, 0}, 0.5f, {2, 4, 2}},   // largest on another axis
    };
    for (const Case &c : cases) {
        const Vector3 out = inertia_with_floor(c.inertia, c.ratio);
        EXPECT_FLOAT_EQ(out.x, c.expected.x);
        EXPECT_FLOAT_EQ(out.y, c.expected.y);
        EXPECT_FLOAT_EQ(out.z, c.expected.z);
    }
}

TEST(ActorShapeRulesTest, DifferingDensitiesAverageWithOneWarningEachAndTinyHeightFieldScalesAreClamped)
{
    LogLines log;
    DensityAverage average;
    average.add(1000.0f);
    average.add(500.0f);
    EXPECT_EQ(average.density, 750.0f);
    average.add(750.0f);
    EXPECT_EQ(average.density, 750.0f);
    ASSERT_EQ(log.warnings.size(), 1u);
    EXPECT_EQ(log.warnings[0], "Physics: Create Actor: Shape density varies. Using average.");

    f32 height = 1e-10f;
    f32 row = 1.0f;
    f32 column = 1e-9f;
    scaled_height_field(height, row, column, {2.0f, 1.0f, 1.0f});
    EXPECT_EQ(height, 1.5259022e-9f);
    EXPECT_EQ(row, 2.0f);
    EXPECT_EQ(column, 1e-8f);
    ASSERT_EQ(log.warnings.size(), 3u);
    EXPECT_EQ(log.warnings[2], "Physics: Height field column scale too small, clamped at minimum");
}

TEST(ActorShapeRulesTest, APlaneFrameIsARotationWithXAlongTheNormal)
{
    for (const Vector3 n : {Vector3{0, 0, 1}, Vector3{1, 0, 0}, Vector3{0.6f, 0.0f, 0.8f}}) {
        const Matrix4x4 m = plane_frame(n);
        EXPECT_FLOAT_EQ(m.m[0], n.x);
        EXPECT_FLOAT_EQ(m.m[2], n.z);
        EXPECT_NEAR(Matrix4x4::determinant(m), 1.0f, 1e-5f);
    }
}

} // namespace actor_shape_rules_test
} // namespace ironfern
