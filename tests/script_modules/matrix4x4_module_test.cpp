/*
 * Checks the Matrix4x4 script functions by running Lua snippets and comparing their printed
 * results or error text with expected strings. A matrix prints as 16 elements, row by row: the x,
 * y and z axes, then the translation, with a fourth column that the 12-number constructor fills in
 * as 0, 0, 0, 1. Rows with exact arithmetic compare the text directly, while those with rotations
 * go through the tolerance helpers that the fixture defines after registering the modules. The
 * tests move from construction and access to products, decomposition, blending and argument
 * errors.
 */
#include "script_modules/math_script_modules.h"
#include "script_module_fixture.h"

#include <gtest/gtest.h>

namespace ironfern {
namespace matrix4x4_module_test {

struct Matrix4x4Module : test::ScriptModuleTest {
    Matrix4x4Module()
    {
        register_modules(register_math_script_modules);
        // near_matrix compares the fourth column too, which to_elements would leave out. mirrored
        // has determinant -2, so it cannot be written as a rotation with positive scales. Several
        // snippets share this one matrix, and the set_ functions change their argument in place,
        // so a snippet that needs to modify it should work on Matrix4x4.copy(mirrored).
        run("function near3(a, b) return Vector3.distance(a, b) < 1e-5 end\n"
            "function near_matrix(a, b) for r = 1, 4 do for c = 1, 4 do "
            "  if math.abs(Matrix4x4.element(a, r, c) - Matrix4x4.element(b, r, c)) > 1e-5 then return false end "
            "end end return true end\n"
            "mirrored = Matrix4x4(-2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0)");
    }
};

TEST_F(Matrix4x4Module, ConstructionAndAccess)
{
    // Indices are row first and start at 1: in the matrix built from 1 to 12, element(m, 4, 1) is
    // the x of the translation, 10, and element(m, 2, 3) is the z of the y axis, 6. forward names
    // the y row and up the z row. In the setter row, set_axis(m, 1, ...) runs last and replaces
    // what set_x wrote. The copy row shows separate storage: the copy keeps 1 after the source
    // becomes 5. The value 0.1 prints as 0.100000001 because elements are f32.
    const test::ScriptCase cases[] = {
        {"return Matrix4x4(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12)",
         "Matrix4x4(1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 10, 11, 12, 1)"},
        {"return Matrix4x4.equal(Matrix4x4.from_elements(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12), "
         "Matrix4x4(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12))",
         "true"},
        {"return Matrix4x4.zero()", "Matrix4x4(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)"}, // m[15] = 0 too
        {"return Matrix4x4.from_translation(Vector3(1, 2, 3))",
         "Matrix4x4(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 2, 3, 1)"},
        {"return Matrix4x4.from_axes(Vector3(0, 1, 0), Vector3(-1, 0, 0), Vector3(0, 0, 1), Vector3(5, 6, 7))",
         "Matrix4x4(0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 5, 6, 7, 1)"},
        {"local m = Matrix4x4.from_quaternion_position(Quaternion(Vector3(0, 0, 1), math.pi / 2), Vector3(1, 2, 3)) "
         "return near3(Matrix4x4.right(m), Vector3(0, 1, 0)), Matrix4x4.translation(m), Matrix4x4.element(m, 4, 4)",
         "true; Vector3(1, 2, 3); 1"},
        // The fourth column is never returned or printed.
        {"local m = Matrix4x4(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12) Matrix4x4.set_element(m, 1, 4, 99) "
         "return select('#', Matrix4x4.to_elements(m)), Matrix4x4.to_elements(m)",
         "12; 1; 2; 3; 4; 5; 6; 7; 8; 9; 10; 11; 12"},
        {"return Matrix4x4.to_string(Matrix4x4.identity())",
         "x = [1, 0, 0]\ny = [0, 1, 0]\nz = [0, 0, 1]\nt = [0, 0, 0]\n"},
        {"return Matrix4x4.to_string(Matrix4x4(0.1, 0, 0, 0, 1, 0, 0, 0, 1, -1, 2.5, 3))",
         "x = [0.100000001, 0, 0]\ny = [0, 1, 0]\nz = [0, 0, 1]\nt = [-1, 2.5, 3]\n"},
        {"local m = Matrix4x4(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12) "
         "return Matrix4x4.element(m, 4, 1), Matrix4x4.element(m, 2, 3), Vector3.equal(Matrix4x4.axis(m, 4), "
         "Matrix4x4.translation(m))",
         "10; 6; true"},
        {"local m = Matrix4x4(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12) "
         "return Matrix4x4.x(m), Matrix4x4.forward(m), Matrix4x4.z(m), Matrix4x4.up(m)",
         "Vector3(1, 2, 3); Vector3(4, 5, 6); Vector3(7, 8, 9); Vector3(7, 8, 9)"},
        {"local m = Matrix4x4.identity() Matrix4x4.set_x(m, Vector3(2, 0, 0)) Matrix4x4.set_forward(m, Vector3(0, 3, "
         "0)) "
         "Matrix4x4.set_up(m, Vector3(0, 0, 4)) Matrix4x4.set_translation(m, Vector3(5, 6, 7)) "
         "Matrix4x4.set_axis(m, 1, Vector3(1, 1, 0)) return m",
         "Matrix4x4(1, 1, 0, 0, 0, 3, 0, 0, 0, 0, 4, 0, 5, 6, 7, 1)"},
        {"local m = Matrix4x4.identity() local c = Matrix4x4.copy(m) Matrix4x4.set_element(m, 1, 1, 5) "
         "return Matrix4x4.element(c, 1, 1), Matrix4x4.equal(m, c)",
         "1; false"},
        {"return Matrix4x4.is_valid(Matrix4x4.identity()), Matrix4x4.is_valid(Matrix4x4(0, 0, 0, 0, 0, 0, 0, 0, 0, "
         "0, 0, 1/0))",
         "true; false"},
    };
    // EXPECT_EQ lets the remaining rows run after a mismatch, and the streamed snippet tells which
    // row failed.
    for (const test::ScriptCase &c : cases)
        EXPECT_EQ(run(c.snippet), c.expected) << c.snippet;
}

TEST_F(Matrix4x4Module, ProductsTransformsAndDecomposition)
{
    // Translating (1, 0, 0) by 1 and then turning it 90 degrees about z gives (0, 2, 0); turning
    // first gives (0, 1, 0) and then (1, 1, 0). The inverse is tried with unequal scales, so
    // merely transposing the rotation part would fail. Scale is the length of each row, negated on
    // all three axes when the determinant is negative: rows (0, 2, 0), (-3, 0, 0), (0, 0, 4) have
    // determinant 24 and stay positive.
    const test::ScriptCase cases[] = {
        // a * b transforms by a first, then by b; points are row vectors.
        {"local t = Matrix4x4.from_translation(Vector3(1, 0, 0)) "
         "local r = Matrix4x4.from_quaternion(Quaternion(Vector3(0, 0, 1), math.pi / 2)) local p = Vector3(1, 0, 0) "
         "return near3(Matrix4x4.transform(Matrix4x4.multiply(t, r), p), Vector3(0, 2, 0)), "
         "near3(Matrix4x4.transform(Matrix4x4.multiply(r, t), p), Vector3(1, 1, 0))",
         "true; true"},
        {"local m = Matrix4x4(2, 0, 0, 0, 2, 0, 0, 0, 2, 5, 5, 5) return Matrix4x4.transform(m, Vector3(1, 2, 3)), "
         "Matrix4x4.transform_without_translation(m, Vector3(1, 2, 3))",
         "Vector3(7, 9, 11); Vector3(2, 4, 6)"},
        {"local m = Matrix4x4.from_quaternion_position(Quaternion(Vector3(1, 2, 3), 0.7), Vector3(4, 5, 6)) "
         "Matrix4x4.set_scale(m, Vector3(2, 3, 4)) "
         "return near_matrix(Matrix4x4.multiply(m, Matrix4x4.inverse(m)), Matrix4x4.identity())",
         "true"},
        {"return Matrix4x4.rotation(Matrix4x4.identity())", "Vector4(0, 0, 0, -1)"},
        {"return Matrix4x4.scale(mirrored)", "Vector3(-2, -1, -1)"}, // mirrored: every axis negative
        {"return Matrix4x4.scale(Matrix4x4(0, 2, 0, -3, 0, 0, 0, 0, 4, 0, 0, 0))", "Vector3(2, 3, 4)"},
        {"local m = Matrix4x4.identity() Matrix4x4.set_scale(m, Vector3(2, 3, 4)) return m",
         "Matrix4x4(2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4, 0, 0, 0, 0, 1)"},
        {"local m = Matrix4x4(0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0) Matrix4x4.set_scale(m, Vector3(2, 3, 4)) "
         "local x = Matrix4x4.element(m, 1, 1) return x ~= x, Matrix4x4.y(m)",
         "true; Vector3(0, 3, 0)"},
        // set_rotation drops any scale, keeps the translation and makes m[15] 1.
        {"local m = Matrix4x4(3, 0, 0, 0, 3, 0, 0, 0, 3, 1, 2, 3) Matrix4x4.set_element(m, 4, 4, 7) "
         "Matrix4x4.set_rotation(m, Quaternion.identity()) return m",
         "Matrix4x4(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 2, 3, 1)"},
        {"local q = Quaternion(Vector3(0, 1, 0), 0.5) local m = Matrix4x4.from_quaternion(q) "
         "Matrix4x4.set_scale(m, Vector3(2, 2, 2)) local r = Matrix4x4.rotation(m) "
         "return math.abs(math.abs(Quaternion.dot(r, q)) - 1) < 1e-5",
         "true"},
    };
    // set_scale keeps a row's direction, so a zero row, which has none, becomes NaN; x ~= x
    // detects that, and the y row is still scaled properly. Quaternions q and -q are the same
    // rotation, and identity already comes back with w = -1, so the last row compares the absolute
    // value of the dot product with 1.
    for (const test::ScriptCase &c : cases)
        EXPECT_EQ(run(c.snippet), c.expected) << c.snippet;
}

TEST_F(Matrix4x4Module, LerpAndPhysicsValidity)
{
    // Lerp blends scale and rotation separately: halfway between scales 1 and 3 is 2, and halfway
    // through a 90 degree turn is 45 degrees, so the x axis points along (sqrt(0.5), sqrt(0.5),
    // 0). Two mirrored poses do blend, as x scales -2 and -4 give -3. For physics, mirroring is
    // accepted, but an infinite translation is not, nor are the rows (1, 0, 0) and (1, 1, 0),
    // which are not perpendicular.
    const test::ScriptCase cases[] = {
        {"return Matrix4x4.lerp(Matrix4x4.identity(), Matrix4x4.from_translation(Vector3(10, 0, 0)), 0.5)",
         "Matrix4x4(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 5, 0, 0, 1)"},
        {"local a = Matrix4x4.from_quaternion_position(Quaternion.identity(), Vector3(0, 0, 0)) "
         "local b = Matrix4x4.from_quaternion(Quaternion(Vector3(0, 0, 1), math.pi / 2)) Matrix4x4.set_scale(b, "
         "Vector3(3, 3, 3)) local m = Matrix4x4.lerp(a, b, 0.5) "
         "return near3(Matrix4x4.scale(m), Vector3(2, 2, 2)), "
         "near3(Vector3.normalize(Matrix4x4.x(m)), Vector3(math.sqrt(0.5), math.sqrt(0.5), 0))",
         "true; true"},
        // A mirrored pose does not blend with an unmirrored one: the first comes back unchanged for every t.
        {"return Matrix4x4.equal(Matrix4x4.lerp(mirrored, Matrix4x4.identity(), 0), mirrored), "
         "Matrix4x4.equal(Matrix4x4.lerp(mirrored, Matrix4x4.identity(), 0.5), mirrored), "
         "Matrix4x4.equal(Matrix4x4.lerp(mirrored, Matrix4x4.identity(), 1), mirrored)",
         "true; true; true"},
        {"local other = Matrix4x4(-4, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0) "
         "return Matrix4x4.scale(Matrix4x4.lerp(mirrored, other, 0.5))",
         "Vector3(-3, -1, -1)"},
        // Rows are normalised before the physics test, so scale does not matter; a zero matrix has no rotation.
        {"local m = Matrix4x4.from_quaternion(Quaternion(Vector3(1, 0, 0), 1)) Matrix4x4.set_scale(m, "
         "Vector3(100, 100, 100)) return Matrix4x4.is_valid_for_physics(m)",
         "true"},
        {"return Matrix4x4.is_valid_for_physics(Matrix4x4.zero()), Matrix4x4.is_valid_for_physics(mirrored)",
         "false; true"},
        {"return Matrix4x4.is_valid_for_physics(Matrix4x4(1, 0, 0, 0, 1, 0, 0, 0, 1, 1/0, 0, 0)), "
         "Matrix4x4.is_valid_for_physics(Matrix4x4(1, 0, 0, 1, 1, 0, 0, 0, 1, 0, 0, 0))",
         "false; false"},
    };
    for (const test::ScriptCase &c : cases)
        EXPECT_EQ(run(c.snippet), c.expected) << c.snippet;
}

TEST_F(Matrix4x4Module, WrongArgumentsAndIndicesRaiseScriptErrors)
{
    // The indices cover both sides of the range, 0 and 5, as well as a negative number. 1e300 fits
    // no integer type, so the range has to be checked on the Lua number before any conversion; the
    // message still shows the value as given. The argument number counts the matrix as #1, which
    // makes a bad column in set_element #3. The setters are plain statements and so need no local
    // to keep their position in the message.
    const test::ScriptCase cases[] = {
        {"local _ = Matrix4x4.multiply(Matrix4x4.identity(), Vector4())",
         "error: snippet:1: bad argument #2 to 'Matrix4x4.multiply' (Matrix4x4 expected, got Vector4)"},
        {"local _ = Matrix4x4.forward(Matrix4x4Box())",
         "error: snippet:1: bad argument #1 to 'Matrix4x4.forward' (Matrix4x4 expected, got Matrix4x4Box)"},
        {"local _ = Matrix4x4.element(Matrix4x4.identity(), 5, 1)",
         "error: snippet:1: bad argument #2 to 'Matrix4x4.element' (index from 1 to 4 expected, got 5)"},
        {"Matrix4x4.set_element(Matrix4x4.identity(), 1, 0, 1)",
         "error: snippet:1: bad argument #3 to 'Matrix4x4.set_element' (index from 1 to 4 expected, got 0)"},
        {"Matrix4x4.set_axis(Matrix4x4.identity(), -1, Vector3())",
         "error: snippet:1: bad argument #2 to 'Matrix4x4.set_axis' (index from 1 to 4 expected, got -1)"},
        {"local _ = Matrix4x4.axis(Matrix4x4.identity(), 1e300)",
         "error: snippet:1: bad argument #2 to 'Matrix4x4.axis' (index from 1 to 4 expected, got 1e+300)"},
    };
    for (const test::ScriptCase &c : cases)
        EXPECT_EQ(run(c.snippet), c.expected) << c.snippet;
}

} // namespace matrix4x4_module_test
} // namespace ironfern
