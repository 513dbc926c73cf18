#include "foundation/math_types.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <numbers>
#include <random>

namespace ironfern {
namespace math_types_test {

bool same_bits(const Quaternion &a, const Quaternion &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

Matrix4x4 multiply(const Matrix4x4 &a, const Matrix4x4 &b)
{
    Matrix4x4 r{};
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            double s = 0;
            for (int k = 0; k < 4; ++k)
                s += double(a.m[4 * i + k]) * double(b.m[4 * k + j]);
            r.m[4 * i + j] = float(s);
        }
    }
    return r;
}

// Row-vector rotation matrix of a unit quaternion: the transpose of the textbook column-vector matrix, so that
// (1, 0, 0) * M is the x axis rotated by q.
Matrix4x4 matrix_of(const Quaternion &q, float scale_x = 1, float scale_y = 1, float scale_z = 1)
{
    double x = q.x, y = q.y, z = q.z, w = q.w;
    double r[3][3] = {
        {1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
        {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
        {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)},
    };
    const float scale[3] = {scale_x, scale_y, scale_z};
    Matrix4x4 m = Matrix4x4::identity();
    for (int row = 0; row < 3; ++row) {
        for (int c = 0; c < 3; ++c)
            m.m[4 * row + c] = float(r[c][row] * scale[row]);
    }
    m.m[12] = 3.5f; // a translation must not disturb any of the helpers
    m.m[13] = -2.0f;
    m.m[14] = 10.0f;
    return m;
}

Quaternion axis_angle(double ax, double ay, double az, double degrees)
{
    double n = std::sqrt(ax * ax + ay * ay + az * az);
    double h = degrees * std::numbers::pi / 360.0;
    double s = std::sin(h) / n;
    return {float(ax * s), float(ay * s), float(az * s), float(std::cos(h))};
}

Quaternion hamilton(const Quaternion &a, const Quaternion &b)
{
    double ax = a.x, ay = a.y, az = a.z, aw = a.w, bx = b.x, by = b.y, bz = b.z, bw = b.w;
    return {float(aw * bx + ax * bw + ay * bz - az * by), float(aw * by - ax * bz + ay * bw + az * bx),
            float(aw * bz + ax * by - ay * bx + az * bw), float(aw * bw - ax * bx - ay * by - az * bz)};
}

void expect_near(const Quaternion &actual, const Quaternion &expected, float tolerance, const char *what)
{
    EXPECT_NEAR(actual.x, expected.x, tolerance) << what;
    EXPECT_NEAR(actual.y, expected.y, tolerance) << what;
    EXPECT_NEAR(actual.z, expected.z, tolerance) << what;
    EXPECT_NEAR(actual.w, expected.w, tolerance) << what;
}

TEST(MatrixInverse, IdentityIsItsOwnInverse)
{
    Matrix4x4 inverse = Matrix4x4::inverse(Matrix4x4::identity());
    Matrix4x4 identity = Matrix4x4::identity();
    EXPECT_EQ(std::memcmp(&inverse, &identity, sizeof identity), 0);
}

TEST(MatrixInverse, SingularAndNaNStopTheEliminationWithoutFailing)
{
    struct Case {
        const char *what;
        Matrix4x4 m;
        Matrix4x4 expected; // the partly reduced result, worked out by hand
    };
    const float nan = std::nanf("");
    const Case cases[] = {
        // Column 2 is zero: columns 0 and 1 are reduced, then the zero pivot stops the elimination.
        {"zero column 2",
         {{2, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
         {{0.5f, 0, 0, 0, 0, 0.25f, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}}},
        // Column 0 is zero: nothing is reduced.
        {"zero column 0",
         {{0, 1, 2, 3, 0, 5, 6, 7, 0, 9, 10, 11, 0, 13, 14, 15}},
         Matrix4x4::identity()},
        // A NaN pivot is never chosen over anything and stops at once.
        {"NaN column 0", {{nan, 1, 0, 0, nan, 1, 0, 0, nan, 0, 1, 0, nan, 0, 0, 1}}, Matrix4x4::identity()},
    };
    for (const Case &c : cases) {
        Matrix4x4 r = Matrix4x4::inverse(c.m);
        for (int i = 0; i < 16; ++i)
            EXPECT_EQ(r.m[i], c.expected.m[i]) << c.what << ", element " << i;
    }
}

TEST(MatrixInverse, PivotsPastAZeroDiagonal)
{
    // A permutation has zeros on the diagonal; only row exchanges reach its inverse, its own transpose.
    const Matrix4x4 permutation = {{0, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 1}};
    Matrix4x4 r = Matrix4x4::inverse(permutation);
    for (int row = 0; row < 4; ++row) {
        for (int c = 0; c < 4; ++c)
            EXPECT_EQ(r.m[4 * row + c], permutation.m[4 * c + row]) << row << "," << c;
    }
}

TEST(MatrixInverse, InverseTimesMatrixIsIdentityForWellConditionedMatrices)
{
    std::mt19937 random(12345);
    std::uniform_real_distribution<float> element(-1.0f, 1.0f);
    for (int trial = 0; trial < 200; ++trial) {
        Matrix4x4 m;
        for (float &e : m.m)
            e = element(random);
        // Diagonal dominance keeps the condition number small; shuffling rows makes pivoting matter.
        for (int i = 0; i < 4; ++i)
            m.m[5 * i] += (m.m[5 * i] < 0 ? -4.0f : 4.0f);
        if (trial % 2) {
            for (int c = 0; c < 4; ++c)
                std::swap(m.m[c], m.m[12 + c]);
        }
        Matrix4x4 product = multiply(Matrix4x4::inverse(m), m);
        for (int i = 0; i < 16; ++i)
            ASSERT_NEAR(product.m[i], i % 5 == 0 ? 1.0f : 0.0f, 1e-5f) << "trial " << trial << ", element " << i;
    }
}

TEST(MatrixToQuaternion, IdentityGivesNegativeW)
{
    const Quaternion minus_identity = {0, 0, 0, -1};
    EXPECT_TRUE(same_bits(Matrix4x4::to_quaternion(Matrix4x4::identity()), minus_identity));
    const Matrix3x3 identity3 = {{1, 0, 0, 0, 1, 0, 0, 0, 1}};
    EXPECT_TRUE(same_bits(Matrix3x3::to_quaternion(identity3), minus_identity));
}

TEST(MatrixToQuaternion, RecoversRotationsWithTheFixedSign)
{
    struct Case {
        const char *what;
        Quaternion q;
    };
    const Case cases[] = {
        {"30 degrees about z (trace branch)", axis_angle(0, 0, 1, 30)},
        {"90 degrees about x (trace branch, trace 1)", axis_angle(1, 0, 0, 90)},
        {"150 degrees about y (diagonal branch, y largest)", axis_angle(0, 1, 0, 150)},
        {"180 degrees about x (diagonal branch, x largest)", axis_angle(1, 0, 0, 180)},
        {"170 degrees about z (diagonal branch, z largest)", axis_angle(0, 0, 1, 170)},
        {"110 degrees about a skew axis", axis_angle(1, -2, 0.5, 110)},
        {"200 degrees about a skew axis (w negative going in)", axis_angle(-0.3, 0.4, 1, 200)},
    };
    for (const Case &c : cases) {
        Matrix4x4 m = matrix_of(c.q);
        Quaternion r = Matrix4x4::to_quaternion(m);
        // Either sign names the rotation; the formulas pick w <= 0 when the trace is at least 0, else a positive
        // component for the largest diagonal element.
        float trace = m.m[0] + m.m[5] + m.m[10];
        bool negate;
        if (trace >= 0) {
            negate = c.q.w > 0;
        } else {
            int i = m.m[10] > std::fmax(m.m[0], m.m[5]) ? 2 : (m.m[0] > m.m[5] ? 0 : 1);
            const float component[3] = {c.q.x, c.q.y, c.q.z};
            negate = component[i] < 0;
        }
        Quaternion expected = negate ? Quaternion{-c.q.x, -c.q.y, -c.q.z, -c.q.w} : c.q;
        expect_near(r, expected, 2e-6f, c.what);

        const Matrix3x3 m3 = {{m.m[0], m.m[1], m.m[2], m.m[4], m.m[5], m.m[6], m.m[8], m.m[9], m.m[10]}};
        EXPECT_TRUE(same_bits(Matrix3x3::to_quaternion(m3), r)) << c.what << ": 3x3 and 4x4 forms differ";
    }
}

TEST(MatrixRotation, RemovesScale)
{
    const Quaternion q = axis_angle(1, 2, 3, 75);
    const Matrix4x4 unscaled = matrix_of(q);
    // Scaling by 2 is exact all the way through, so the result is bit for bit that of the unscaled matrix.
    EXPECT_TRUE(same_bits(Matrix4x4::rotation(matrix_of(q, 2, 2, 2)), Matrix4x4::rotation(unscaled)));
    expect_near(Matrix4x4::rotation(matrix_of(q, 2, 2, 2)), Matrix4x4::to_quaternion(unscaled), 1e-6f, "2,2,2");
    expect_near(Matrix4x4::rotation(matrix_of(q, 3, 0.25f, 7)), Matrix4x4::to_quaternion(unscaled), 2e-6f,
                "3,0.25,7");
}

TEST(MatrixRotation, MirroredMatrixIsTheRotationWithAllAxesNegated)
{
    const Matrix4x4 rotation = matrix_of(axis_angle(0.2, -1, 0.4, 40), 2, 3, 4);
    Matrix4x4 mirrored = rotation;
    for (int c = 0; c < 3; ++c)
        mirrored.m[4 + c] = -mirrored.m[4 + c]; // negative scale on y
    Matrix4x4 negated = mirrored;
    for (int i = 0; i < 12; ++i)
        if (i % 4 != 3)
            negated.m[i] = -negated.m[i];
    EXPECT_TRUE(same_bits(Matrix4x4::rotation(mirrored), Matrix4x4::rotation(negated)));
    // Without the determinant test the mirrored axes would leave no proper rotation to convert: the result
    // would not be a unit quaternion.
    Quaternion r = Matrix4x4::rotation(mirrored);
    EXPECT_NEAR(r.x * r.x + r.y * r.y + r.z * r.z + r.w * r.w, 1.0f, 1e-5f);
}

TEST(MatrixRotation, DegenerateAxisGivesIdentity)
{
    struct Case {
        const char *what;
        float scale_x, scale_y, scale_z;
    };
    const Case cases[] = {
        {"zero row", 1, 0, 1},          // exactly zero
        {"tiny axis", 1, 1, 9e-6f},     // just inside the threshold
        {"tiny mirrored", -9e-6f, 1, 1}, // negated scales are tested against the same window
    };
    const Quaternion identity = {0, 0, 0, 1};
    for (const Case &c : cases) {
        Matrix4x4 m = matrix_of(axis_angle(0, 0, 1, 33), c.scale_x, c.scale_y, c.scale_z);
        EXPECT_TRUE(same_bits(Matrix4x4::rotation(m), identity)) << c.what;
    }
    // Just outside the threshold the rotation comes through.
    Matrix4x4 m = matrix_of(axis_angle(0, 0, 1, 33), 1, 1, 2e-5f);
    expect_near(Matrix4x4::rotation(m), Matrix4x4::to_quaternion(matrix_of(axis_angle(0, 0, 1, 33))), 1e-4f,
                "2e-5 axis");
}

TEST(QuaternionFromEuler, NinetyAboutX)
{
    Quaternion q = Quaternion::from_euler_degrees({90, 0, 0});
    expect_near(q, {float(std::sqrt(0.5)), 0, 0, float(std::sqrt(0.5))}, 1e-6f, "90,0,0");
}

TEST(QuaternionFromEuler, IsTheProductOfXThenYThenZ)
{
    struct Case {
        float x, y, z;
    };
    const Case cases[] = {
        {0, 0, 0},       // identity
        {0, 45, 0},      // one axis
        {10, 20, 30},    // all three, small
        {-170, 95, 260}, // all three, large and negative
    };
    for (const Case &c : cases) {
        Quaternion expected = hamilton(hamilton(axis_angle(1, 0, 0, c.x), axis_angle(0, 1, 0, c.y)),
                                       axis_angle(0, 0, 1, c.z));
        expect_near(Quaternion::from_euler_degrees({c.x, c.y, c.z}), expected, 2e-6f, "euler");
    }
}

TEST(QuaternionFromAxes, BuildsTheFrameWithXAsForwardCrossUp)
{
    // forward = -x, up = z: the x axis becomes forward x up = +y, a quarter turn about z.
    Quaternion q = Quaternion::from_axes({-1, 0, 0}, {0, 0, 1});
    expect_near(q, {0, 0, -float(std::sqrt(0.5)), -float(std::sqrt(0.5))}, 1e-6f, "quarter turn");
    // The default frame (forward y, up z) is no rotation; the trace branch gives the negative sign.
    const Quaternion minus_identity = {0, 0, 0, -1};
    EXPECT_TRUE(same_bits(Quaternion::from_axes({0, 1, 0}, {0, 0, 1}), minus_identity));
}

TEST(MatrixFromQuaternion, ZeroAndUnnormalisedQuaternionsGiveRotations)
{
    const f32 h = std::sqrt(0.5f);
    struct Case {
        const char *what;
        Quaternion q;
        f32 expected[9];
    };
    const Case cases[] = {
        {"the zero quaternion scales by 1 and gives the identity", {0, 0, 0, 0}, {1, 0, 0, 0, 1, 0, 0, 0, 1}},
        {"(0, 0, 0, 2) is the identity scaled by 2 / 4", {0, 0, 0, 2}, {1, 0, 0, 0, 1, 0, 0, 0, 1}},
        // Row vectors: x maps to y, y to -x.
        {"90 degrees about z", {0, 0, h, h}, {0, 1, 0, -1, 0, 0, 0, 0, 1}},
        {"the same rotation with the quaternion doubled", {0, 0, 2 * h, 2 * h}, {0, 1, 0, -1, 0, 0, 0, 0, 1}},
        {"180 degrees about x", {1, 0, 0, 0}, {1, 0, 0, 0, -1, 0, 0, 0, -1}},
    };
    for (const Case &c : cases) {
        const Matrix3x3 m = Matrix3x3::from_quaternion(c.q);
        for (int i = 0; i < 9; ++i)
            EXPECT_NEAR(m.m[i], c.expected[i], 1e-6f) << c.what << " element " << i;
    }
}

} // namespace math_types_test
} // namespace ironfern
