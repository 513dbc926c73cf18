/*
 * Checks the conversion between a 4x4 matrix and a pose of rotation, position and scale, in both
 * directions. A table of matrices goes through from_matrix, and the result is held against known
 * scales, against the translation in the input and, where nothing was lost, against the input
 * itself through matrix(). The helpers named oracle_ supply an independent result to compare with.
 */
#include "scene/local_transform.h"

#include "support/scene_graph_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ironfern {
namespace {

using test::max_difference;
using test::oracle_matrix;
using test::oracle_product;
using test::pose;

// Compares bytes, not values: a -0.0 or a tiny rounding error in the rotation counts as different,
// so a fallback rotation has to be written as exact ones and zeros.
bool is_identity_rotation(const Matrix3x3 &r)
{
    const Matrix3x3 id = {{1, 0, 0, 0, 1, 0, 0, 0, 1}};
    return std::memcmp(&r, &id, sizeof(r)) == 0;
}

TEST(LocalTransform, FromMatrixCases)
{
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    const LocalTransform turned = pose({0.3f, -0.5f, 0.8f}, 1.2f, {4.0f, -5.0f, 6.0f}, {-2.0f, -3.0f, -0.5f});
    Matrix4x4 zero_axis = oracle_matrix(pose({0.0f, 0.0f, 1.0f}, 0.6f, {1.0f, 2.0f, 3.0f}, {2.0f, 0.0f, 4.0f}));
    Matrix4x4 with_nan = oracle_matrix(pose({0.0f, 1.0f, 0.0f}, 0.3f, {1.0f, 2.0f, 3.0f}, {1.0f, 1.0f, 1.0f}));
    // Element 5 lies in the second row, so the NaN spoils just the y length; x and z still measure
    // 1, as the table expects.
    with_nan.m[5] = nan;
    // Mirrored along x only: a reflection, no shear.
    Matrix4x4 mirrored = oracle_matrix(pose({0.0f, 0.0f, 1.0f}, 0.5f, {7.0f, 8.0f, 9.0f}, {2.0f, 3.0f, 4.0f}));
    for (int c = 0; c < 3; ++c)
        mirrored.m[c] = -mirrored.m[c];

    struct Case {
        const char *what;
        Matrix4x4 m;
        Vector3 scale;          // expected, exactly or to 1e-5
        bool identity_rotation; // the rotation comes back as the identity
        // False where the turn is lost: the zero-axis matrix is turned by 0.6 about z, and an
        // identity rotation cannot give that back.
        bool round_trip;        // matrix() gives m back to 1e-5
    };
    const Case cases[] = {
        {"identity", Matrix4x4::identity(), {1, 1, 1}, true, true},
        {"a mirror: all three scales negative, a proper rotation", mirrored, {-2, -3, -4}, false, true},
        {"a turned pose with three negative scales", oracle_matrix(turned), {-2, -3, -0.5f}, false, true},
        {"a zero-length axis: identity rotation, the measured scales", zero_axis, {2, 0, 4}, true, false},
        {"a NaN: identity rotation", with_nan, {1, nan, 1}, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const LocalTransform t = LocalTransform::from_matrix(c.m);
        const f32 want[3] = {c.scale.x, c.scale.y, c.scale.z};
        const f32 got[3] = {t.scale.x, t.scale.y, t.scale.z};
        for (int k = 0; k < 3; ++k) {
            // NaN compares unequal to everything, itself included, so a near check could not pass
            // here.
            if (std::isnan(want[k]))
                EXPECT_TRUE(std::isnan(got[k]));
            else
                EXPECT_NEAR(got[k], want[k], 1e-5f) << "scale " << k;
        }
        EXPECT_EQ(is_identity_rotation(t.rotation), c.identity_rotation);
        EXPECT_EQ(t.position.x, c.m.m[12]);
        EXPECT_EQ(t.position.y, c.m.m[13]);
        EXPECT_EQ(t.position.z, c.m.m[14]);
        // The padding must have a fixed value because poses are also compared with memcmp.
        EXPECT_EQ(t.pad, 0.0f);
        if (!c.identity_rotation) {
            // A proper rotation: unit rows, determinant +1.
            Matrix4x4 r = Matrix4x4::identity();
            // The rest of r stays identity, so its 4x4 determinant equals that of the 3x3
            // rotation.
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j)
                    r.m[4 * i + j] = t.rotation.m[3 * i + j];
            EXPECT_NEAR(Matrix4x4::determinant(r), 1.0f, 1e-5f);
        }
        if (c.round_trip) {
            EXPECT_LT(max_difference(t.matrix(), c.m), 1e-5f) << test::text_of(t.matrix());
        }
    }
}

TEST(LocalTransform, MatrixScalesEachRotationRow)
{
    const LocalTransform t = pose({1.0f, 2.0f, 3.0f}, 0.8f, {1.0f, 2.0f, 3.0f}, {2.0f, -1.0f, 0.5f});
    const Matrix4x4 m = t.matrix();
    const Matrix4x4 expected = oracle_matrix(t);
    EXPECT_TRUE(test::same_bits(m, expected));
}

TEST(LocalTransform, MultiplyAndRelativeUndoEachOther)
{
    const LocalTransform a = pose({0.1f, 0.9f, 0.2f}, 2.0f, {1.0f, -2.0f, 3.0f}, {1.5f, 1.5f, 1.5f});
    const LocalTransform b = pose({0.7f, 0.1f, 0.3f}, -1.0f, {-4.0f, 0.5f, 2.0f}, {0.5f, 2.0f, 1.0f});
    const LocalTransform ab = LocalTransform::multiply(a, b);
    EXPECT_LT(max_difference(ab.matrix(), oracle_product(a.matrix(), b.matrix())), 1e-5f);
    const LocalTransform back = LocalTransform::relative(ab, b);
    EXPECT_LT(max_difference(back.matrix(), a.matrix()), 1e-4f);
}

} // namespace
} // namespace ironfern
