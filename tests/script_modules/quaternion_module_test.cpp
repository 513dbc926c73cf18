/*
 * Runs Lua snippets against the Quaternion functions and compares the text of their results,
 * joined by "; ", with exact strings. A quaternion prints as a Vector4 in x, y, z, w order, so the
 * expected text fixes the sign and the zero signs as well as the rotation. Results that carry
 * rounding error are compared inside Lua instead, by helpers the fixture leaves as globals, and
 * the snippet returns only true or false. The last test covers arguments of the wrong type, whose
 * error text comes back from the same runner.
 */
#include "script_modules/math_script_modules.h"
#include "script_module_fixture.h"

#include <gtest/gtest.h>

namespace ironfern {
namespace quaternion_module_test {

// Defines the helpers once per test as Lua globals, which later snippets in the same state can
// call. near4 compares components, not rotations: a unit q and its negation are 2 apart, so a
// result with the opposite sign fails even though it turns vectors the same way.
struct QuaternionModule : test::ScriptModuleTest {
    QuaternionModule()
    {
        register_modules(register_math_script_modules);
        // Approximate comparisons for results that pass through sine and cosine.
        run("function near(a, b) return math.abs(a - b) < 1e-5 end\n"
            "function near3(a, b) return Vector3.distance(a, b) < 1e-5 end\n"
            "function near4(a, b) return Vector4.distance(a, b) < 1e-5 end");
    }
};

TEST_F(QuaternionModule, ConstructionAndConversion)
{
    // In the axis_angle case sin(pi / 2) is 1 and the axis length 2 scales it, giving z = 2, while
    // w is cos(pi / 2), which floating point leaves only near 0. A matrix conversion of the
    // identity gives w = -1: the same rotation, but Quaternion.equal compares components and says
    // false. look along +y gives that same value, so +y is forward and +z the default up; a zero
    // direction or a zero up gives w = +1 instead.
    const test::ScriptCase cases[] = {
        {"return Quaternion.identity(), Quaternion.from_elements(1, 2, 3, 4)",
         "Vector4(0, 0, 0, 1); Vector4(1, 2, 3, 4)"},
        // The axis is not normalised: (0, 0, 2) and pi scale the vector part by 2.
        {"local q = Quaternion.axis_angle(Vector3(0, 0, 2), math.pi) return q.x, q.y, q.z, math.abs(q.w) < 1e-7",
         "0; 0; 2; true"},
        {"return near4(Quaternion(Vector3(0, 0, 1), math.pi / 2), Vector4(0, 0, math.sqrt(0.5), math.sqrt(0.5)))",
         "true"},
        // The matrix conversions give the negative-w form on the trace branch.
        {"local q = Quaternion.from_matrix4x4(Matrix4x4.identity()) return q, Quaternion.equal(q, "
         "Quaternion.identity())",
         "Vector4(0, 0, 0, -1); false"},
        {"return Quaternion.look(Vector3(0, 1, 0))", "Vector4(0, 0, 0, -1)"},
        {"return Quaternion.look(Vector3(0, 0, 0)), Quaternion.look(Vector3(1, 0, 0), Vector3(0, 0, 0))",
         "Vector4(0, 0, 0, 1); Vector4(0, 0, 0, 1)"},
        {"local q = Quaternion.look(Vector3(1, 0, 0)) return near3(Quaternion.forward(q), Vector3(1, 0, 0)), "
         "near3(Quaternion.up(q), Vector3(0, 0, 1)), near3(Quaternion.right(q), Vector3(0, -1, 0))",
         "true; true; true"},
        {"local q = Quaternion.look(Vector3(0, 0, 5), Vector3(0, 1, 0)) return near3(Quaternion.forward(q), "
         "Vector3(0, 0, 1)), near3(Quaternion.up(q), Vector3(0, 1, 0))",
         "true; true"},
        // Euler angles in degrees, composed qx * qy * qz, survive the round trip.
        {"local x, y, z = Quaternion.to_euler_angles_xyz(Quaternion.from_euler_angles_xyz(30, 40, 50)) "
         "return near(x, 30) and near(y, 40) and near(z, 50) or table.concat({x, y, z}, ' ')",
         "true"},
        {"local qx = Quaternion(Vector3(1, 0, 0), math.rad(30)) local qy = Quaternion(Vector3(0, 1, 0), math.rad(40)) "
         "local qz = Quaternion(Vector3(0, 0, 1), math.rad(50)) "
         "return near4(Quaternion.from_euler_angles_xyz(30, 40, 50), Quaternion.multiply(Quaternion.multiply(qx, qy), "
         "qz))",
         "true"},
        {"return Quaternion.to_elements(Quaternion.from_elements(1, 2, 3, 4))", "1; 2; 3; 4"},
        {"return Quaternion.to_string(Quaternion.from_elements(0, 0, 0.1, 1))", "(0, 0, 0.100000001, 1)"},
        {"local m = Quaternion.matrix4x4(Quaternion(Vector3(0, 0, 1), math.pi / 2)) "
         "return near3(Matrix4x4.x(m), Vector3(0, 1, 0)), near3(Matrix4x4.y(m), Vector3(-1, 0, 0)), "
         "Matrix4x4.element(m, 4, 4), Matrix4x4.element(m, 1, 4)",
         "true; true; 1; 0"},
        // A non-unit quaternion gives the rows of q / |q|; a zero one the identity rows.
        {"return Matrix4x4.equal(Quaternion.matrix4x4(Quaternion.from_elements(0, 0, 0, 2)), Matrix4x4.identity()), "
         "Matrix4x4.equal(Quaternion.matrix4x4(Quaternion.from_elements(0, 0, 0, 0)), Matrix4x4.identity())",
         "true; true"},
    };
    // A failed case prints its snippet and the loop goes on, so one run shows every mismatch in
    // the table.
    for (const test::ScriptCase &c : cases)
        EXPECT_EQ(run(c.snippet), c.expected) << c.snippet;
}

// Inputs that are not unit quaternions are deliberate here: they show which functions normalise
// and which let the length through. rotate does not normalise. With (0, 0, 2, 0) the half turn
// about z takes x from 1 to -1, and the squared length 4 scales it to -4.
TEST_F(QuaternionModule, AlgebraAndInterpolation)
{
    // The inverse divides the conjugate by the squared length, so w = 2 becomes 2 / 4 = 0.5 and
    // the negated zeros print as -0; a zero quaternion stays zero instead of becoming NaN. Halfway
    // from the identity to a quarter turn, the plain mean is about (0, 0, 0.354, 0.854) with
    // length 0.924, and only after normalising is it the eighth turn expected. decompose has no
    // axis to recover from the identity and falls back to x. set_xyzw writes into q itself and
    // stores 0 for omitted components, so the former w of 1 is lost.
    const test::ScriptCase cases[] = {
        // Hamilton products: i j = k, j i = -k.
        {"local i, j = Quaternion.from_elements(1, 0, 0, 0), Quaternion.from_elements(0, 1, 0, 0) "
         "return Quaternion.multiply(i, j), Quaternion.multiply(j, i)",
         "Vector4(0, 0, 1, 0); Vector4(0, 0, -1, 0)"},
        // Rotating by a product rotates by b first, then by a.
        {"local a, b = Quaternion(Vector3(0, 0, 1), math.pi / 2), Quaternion(Vector3(1, 0, 0), math.pi / 2) "
         "local v = Vector3(0, 1, 0) "
         "return near3(Quaternion.rotate(Quaternion.multiply(a, b), v), Quaternion.rotate(a, Quaternion.rotate(b, v)))",
         "true"},
        {"return Quaternion.rotate(Quaternion.from_elements(0, 0, 2, 0), Vector3(1, 0, 0))", "Vector3(-4, 0, 0)"},
        {"return Quaternion.normalize(Quaternion.from_elements(0, 0, 0, 0)), Vector4.normalize(Vector4(0, 0, 0, 0))",
         "Vector4(0, 0, 0, 1); Vector4(0, 0, 0, 0)"},
        {"return Quaternion.normalize(Quaternion.from_elements(0, 3, 0, 4))",
         "Vector4(0, 0.600000024, 0, 0.800000012)"},
        {"return Quaternion.inverse(Quaternion.from_elements(0, 0, 0, 0)), "
         "Quaternion.inverse(Quaternion.from_elements(0, 0, 0, 2))",
         "Vector4(-0, -0, -0, 0); Vector4(-0, -0, -0, 0.5)"},
        {"return Quaternion.conjugate(Quaternion.from_elements(1, -2, 3, 4))", "Vector4(-1, 2, -3, 4)"},
        {"local a, b = Quaternion.from_elements(1, 2, 3, 4), Quaternion.from_elements(5, 6, 7, 8) "
         "return Quaternion.dot(a, b), Vector4.dot(a, b), Quaternion.norm(Quaternion.from_elements(0, 0, 3, 4))",
         "70; 70; 5"},
        // lerp takes the shorter arc: from -a when the dot product is negative.
        {"local q = Quaternion.from_elements(0, 0.6, 0, 0.8) local nq = Quaternion.from_elements(0, -0.6, 0, -0.8) "
         "return Quaternion.lerp(q, nq, 0), Quaternion.lerp(q, nq, 0.3), Quaternion.lerp(q, nq, 1)",
         "Vector4(0, -0.600000024, 0, -0.800000012); Vector4(0, -0.600000024, 0, -0.800000012); "
         "Vector4(0, -0.600000024, 0, -0.800000012)"},
        {"local a, b = Quaternion.identity(), Quaternion(Vector3(0, 0, 1), math.pi / 2) "
         "return near4(Quaternion.lerp(a, b, 0.5), Quaternion(Vector3(0, 0, 1), math.pi / 4))",
         "true"},
        {"local a = Quaternion.from_elements(1, 0, 0, 0) "
         "return Quaternion.lerp(a, Quaternion.from_elements(-1, 0, 0, 0), 0.5)",
         "Vector4(-1, 0, 0, 0)"},
        {"local axis, angle = Quaternion.decompose(Quaternion.identity()) return axis, angle", "Vector3(1, 0, 0); 0"},
        {"local axis, angle = Quaternion.decompose(Quaternion(Vector3(0, 1, 0), 1)) "
         "return near3(axis, Vector3(0, 1, 0)), near(angle, 1)",
         "true; true"},
        {"return Quaternion.angle(Quaternion.from_elements(0, 0, 0, -1))", "6.28318548"}, // 2 pi, not 0
        {"return Quaternion.is_valid(Quaternion.identity()), Quaternion.is_valid(Quaternion.from_elements(0, 0/0, 0, "
         "1))",
         "true; false"},
        {"local q = Quaternion.identity() Quaternion.set_xyzw(q, 1, 2) return q", "Vector4(1, 2, 0, 0)"},
    };
    for (const test::ScriptCase &c : cases)
        EXPECT_EQ(run(c.snippet), c.expected) << c.snippet;
}

TEST_F(QuaternionModule, WrongArgumentsRaiseScriptErrors)
{
    // Assigning to a local keeps each call from being a Lua tail call, which would drop the
    // snippet's own stack frame, the one that "snippet:1:" refers to. Calling Quaternion as a
    // function passes the table itself as argument 1, so the first value written, 1, is reported
    // as argument #2.
    const test::ScriptCase cases[] = {
        {"local _ = Quaternion.multiply(Quaternion.identity(), 1)",
         "error: snippet:1: bad argument #2 to 'Quaternion.multiply' (Vector4 or Quaternion expected, got number)"},
        {"local _ = Quaternion(1, 2)",
         "error: snippet:1: bad argument #2 to 'Quaternion.__call' (Vector3 expected, got number)"},
        {"local _ = Quaternion.look(Vector3(1, 0, 0), Vector4())",
         "error: snippet:1: bad argument #2 to 'Quaternion.look' (Vector3 expected, got Vector4)"},
        {"local _ = Quaternion.from_matrix4x4(QuaternionBox())",
         "error: snippet:1: bad argument #1 to 'Quaternion.from_matrix4x4' (Matrix4x4 expected, got QuaternionBox)"},
    };
    for (const test::ScriptCase &c : cases)
        EXPECT_EQ(run(c.snippet), c.expected) << c.snippet;
}

} // namespace quaternion_module_test
} // namespace ironfern
