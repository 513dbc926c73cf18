/*
 * Runs short Lua snippets against the Math script functions and compares the printed results,
 * joined by "; ", or the error text with expected strings. The fixture registers the modules
 * before it defines the Lua globals that the tests read, since those definitions already call
 * Vector3. For the random numbers, C++ helpers work out the exact text to expect and the seeds
 * that lead to chosen states. Math.next_random works on the seed it is given, while Math.random
 * moves an engine-wide state that its test has to seed first.
 */
#include "foundation/global_random_state.h"
#include "script_modules/math_script_modules.h"
#include "script_module_fixture.h"

#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>

namespace ironfern {
namespace math_module_test {

struct MathModule : test::ScriptModuleTest {
    MathModule()
    {
        register_modules(register_math_script_modules);
        // unit_box holds half extents, so the box spans -1 to 1 on each axis. It is a temporary
        // kept in a global and would read as infinities after stale_temporaries(). cube_frustum
        // returns 20 values (six normal and distance pairs, then eight corners) and must come last
        // in an argument list, or Lua cuts it to one value. The cube is symmetric, so its planes
        // describe it whichever way the normals are taken to point.
        run("unit_box = Vector3(1, 1, 1)\n"
            "function cube_frustum()\n" // the frustum [-1, 1]^3: planes, then near corners and their far partners
            "  return Vector3(1, 0, 0), 1, Vector3(-1, 0, 0), 1, Vector3(0, 1, 0), 1, Vector3(0, -1, 0), 1,\n"
            "    Vector3(0, 0, 1), 1, Vector3(0, 0, -1), 1,\n"
            "    Vector3(-1, -1, -1), Vector3(1, -1, -1), Vector3(1, 1, -1), Vector3(-1, 1, -1),\n"
            "    Vector3(-1, -1, 1), Vector3(1, -1, 1), Vector3(1, 1, 1), Vector3(-1, 1, 1)\n"
            "end");
    }
};

// Nine significant digits tell any two f32 values apart, so comparing this text is as strict as
// comparing the floats themselves.
std::string printed(f64 x)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.9g", x);
    return text;
}

// The seed whose next state is target: the step inverted with the multiplier's inverse modulo 2^32.
u32 seed_before(u32 target)
{
    // An odd number is its own inverse modulo 8, so the multiplier itself is a start with 3
    // correct bits. The rounds raise that to 6, 12, 24 and 48, which covers a u32. An even
    // multiplier would have no inverse.
    u32 inverse = RANDOM_MULTIPLIER;
    for (int i = 0; i < 5; ++i)
        inverse *= 2u - RANDOM_MULTIPLIER * inverse; // Newton's iteration doubles the correct low bits
    // The step multiplies and then adds, so the increment comes off first; the subtraction may
    // wrap, which is right modulo 2^32. Target 1013904223 equals the increment, so the product is
    // 0, the seed it came from.
    return (target - RANDOM_INCREMENT) * inverse;
}

TEST_F(MathModule, SeededRandomNumbers)
{
    const u32 first = 1013904223u; // the state after 0
    // The state is rounded to f32 before the multiplication and widened only for printing.
    // Multiplying in f64 could change the last digit and break the exact comparison.
    const std::string first_unit = printed(f64(f32(f32(first) * RANDOM_UNIT_F32)));
    // The strings own their text because some rows are joined at run time from computed seeds. In
    // the full-span row, 1013904223 - 2147483648 = -1133579425, which f32 rounds to -1133579392.
    // Near 2^32 the f32 spacing is 256: 0xFFFFFF80 is a tie that rounds up to 2^32 and gives 1,
    // while 0xFFFFFF7F rounds down and stays below 1.
    struct Case {
        std::string snippet, expected;
    } const cases[] = {
        {"return Math.next_random(0)", "1013904223; " + first_unit},
        {"local a, b = Math.next_random(77) local c, d = Math.next_random(77) return a == c and b == d", "true"},
        {"local s, x = Math.next_random(1013904223) return s == select(1, Math.next_random(Math.next_random(0)))",
         "true"},
        {"local s, x = Math.next_random(5, 3, 3) return x", "3"},
        {"local s, x = Math.next_random(5, 0) return x", "1"},
        {"local s, x = Math.next_random(0, 6) return x", "2"},           // floor(0.236 * 6 + 1)
        {"local s, x = Math.next_random(0, 10, 20, 99) return x", "12"}, // floor(0.236 * 11 + 10); extra ignored
        {"for seed = 1, 2000 do local _, x = Math.next_random(seed, 6) "
         "if x < 1 or x > 6 or x ~= math.floor(x) then return x end end return 'in range'",
         "in range"},
        // The whole 32-bit span: formed in 64 bits, it neither overflows nor collapses to the low end.
        {"local s, x = Math.next_random(0, -2147483648, 2147483647) return x",
         std::to_string(i64(f32(i32(i64(first) - 2147483648ll))))},
        // Seeds are read as 32-bit integers and come back signed.
        {"return (Math.next_random(-1)) == (Math.next_random(4294967295))", "true"},
        {"return (Math.next_random(" + std::to_string(seed_before(0x80000000u)) + "))", "-2147483648"},
        // Without a range the result lies in [0, 1]: exactly 1 for the top 128 states.
        {"return select(2, Math.next_random(" + std::to_string(seed_before(0xFFFFFF80u)) + "))", "1"},
        {"return select(2, Math.next_random(" + std::to_string(seed_before(0xFFFFFFFFu)) + "))", "1"},
        {"return select(2, Math.next_random(" + std::to_string(seed_before(0xFFFFFF7Fu)) + ")) < 1", "true"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(run(c.snippet), c.expected) << c.snippet;
}

TEST_F(MathModule, RandomStepsTheEngineWideState)
{
    // The state is shared by the whole process, so without this the results would depend on which
    // tests ran before.
    seed_global_random_state(0);
    EXPECT_EQ(run("local a = Math.random() local _, b = Math.next_random(0) return a == b"), "true");
    EXPECT_EQ(global_random_state()->load(), 1013904223u);
    EXPECT_EQ(run("local a = Math.random(6) local _, b = Math.next_random(1013904223, 6) return a == b"), "true");
    EXPECT_EQ(run("return Math.random(3, 3), Math.random(0)"), "3; 1");
    // Three steps: Math.random(6), Math.random(3, 3) and Math.random(0). A range with one possible
    // result still uses up a state, and the Math.next_random calls in between use none.
    EXPECT_EQ(global_random_state()->load(), random_step(random_step(random_step(1013904223u))));
}

TEST_F(MathModule, NumberValidity)
{
    // 3.4028235e38 is just above the largest f32 but would round down to it, so narrowing first
    // and then looking only for infinity would fail that row.
    const test::ScriptCase cases[] = {
        {"return Math.is_valid(), Math.is_valid(1, -2, 3.4e38)", "true; true"},
        {"return Math.is_valid(1e39), Math.is_valid(1, 0/0), Math.is_valid(3.4028235e38)", "false; false; false"},
        {"return Math.is_valid('abc'), Math.is_valid({})", "true; true"}, // non-numbers read as 0
    };
    for (const test::ScriptCase &c : cases)
        EXPECT_EQ(run(c.snippet), c.expected) << c.snippet;
}

TEST_F(MathModule, PointAndRayAgainstABox)
{
    // Points on a face count as outside. In the turned box, the offset 1.3 along x becomes about
    // 0.92 on two box axes and is inside, while (0.9, 0.9) becomes 1.27 on one axis and is
    // outside. The ray result is a multiple of the direction, so doubling the direction halves 9
    // to 4.5. From inside it is the exit, and -1 means no hit ahead.
    const test::ScriptCase cases[] = {
        {"local I = Matrix4x4.identity() return Math.point_in_box(Vector3(0, 0, 0), I, unit_box), "
         "Math.point_in_box(Vector3(1, 1, 1), I, unit_box), Math.point_in_box(Vector3(1, 0, 0), I, unit_box), "
         "Math.point_in_box(Vector3(0.99, -0.99, 0), I, unit_box)",
         "true; false; false; true"},
        {"local pose = Matrix4x4.from_quaternion_position(Quaternion(Vector3(0, 0, 1), math.pi / 4), Vector3(10, 0, "
         "0)) "
         "return Math.point_in_box(Vector3(11.3, 0, 0), pose, unit_box), Math.point_in_box(Vector3(10.9, 0.9, 0), "
         "pose, "
         "unit_box)",
         "true; false"},
        {"local I = Matrix4x4.identity() return Math.ray_box_intersection(Vector3(0, -10, 0), Vector3(0, 1, 0), I, "
         "unit_box), Math.ray_box_intersection(Vector3(0, -10, 0), Vector3(0, 2, 0), I, unit_box), "
         "Math.ray_box_intersection(Vector3(0, 0, 0), Vector3(0, 1, 0), I, unit_box), "
         "Math.ray_box_intersection(Vector3(0, -10, 0), Vector3(0, -1, 0), I, unit_box)",
         "9; 4.5; 1; -1"},
        // Parallel to a slab: rejected when the origin is outside it, not when it lies on its boundary.
        {"local I = Matrix4x4.identity() return Math.ray_box_intersection(Vector3(5, -10, 0), Vector3(0, 1, 0), I, "
         "unit_box), Math.ray_box_intersection(Vector3(1, -10, 0), Vector3(0.0000001, 1, 0), I, unit_box)",
         "-1; 9"},
        {"local pose = Matrix4x4.from_translation(Vector3(0, 20, 0)) "
         "return Math.ray_box_intersection(Vector3(0, 0, 0), Vector3(0, 1, 0), pose, Vector3(1, 2, 1))",
         "18"},
    };
    for (const test::ScriptCase &c : cases)
        EXPECT_EQ(run(c.snippet), c.expected) << c.snippet;
}

TEST_F(MathModule, FrustumTestsAndMerge)
{
    // Box size 10 encloses the whole cube, so testing only whether box corners lie inside would
    // miss it. The box at z = -1.6 ends at -1.1, just short of the cube. Merging spans -1 to 1 and
    // 3 to 5 gives -1 to 5, hence centre 2 and half extent 3. A pose without extents yields -inf,
    // which callers must not use as a size.
    const test::ScriptCase cases[] = {
        {"local I = Matrix4x4.identity() return Math.box_in_frustum(I, unit_box), "
         "Math.box_in_frustum(I, unit_box, Vector3(1, 0, 0), 0), Math.box_in_frustum(I, unit_box, Vector3(1, 0, 0), "
         "2), "
         "Math.box_in_frustum(I, unit_box, Vector3(1, 0, 0), 2, Vector3(0, 1, 0))", // a trailing normal is ignored
         "true; false; true; true"},
        {"local function at(x, y, z, e) return Math.box_intersects_frustum(Matrix4x4.from_translation(Vector3(x, y, "
         "z)), "
         "Vector3(e, e, e), cube_frustum()) end "
         "return at(0, 0, 0, 0.5), at(1.2, 0, 0, 0.5), at(5, 0, 0, 0.5), at(0, 0, -1.6, 0.5), at(0, 0, 0, 10)",
         "true; true; false; false; true"},
        {"local pose, e = Math.merge_boxes(Matrix4x4.identity(), unit_box, Matrix4x4.from_translation(Vector3(4, 0, "
         "0)), "
         "unit_box) return Matrix4x4.translation(pose), e",
         "Vector3(2, 0, 0); Vector3(3, 1, 1)"},
        {"local p = Matrix4x4.from_quaternion_position(Quaternion(Vector3(0, 0, 1), 0.3), Vector3(1, 2, 3)) "
         "local pose, e = Math.merge_boxes(p, Vector3(1, 2, 3)) "
         "return Quaternion.equal(Matrix4x4.rotation(pose), Matrix4x4.rotation(p)), "
         "Vector3.distance(Matrix4x4.translation(pose), Vector3(1, 2, 3)) < 1e-5, Vector3.distance(e, Vector3(1, 2, "
         "3)) "
         "< 1e-5",
         "true; true; true"},
        {"local pose, e = Math.merge_boxes(Matrix4x4.from_translation(Vector3(1, 2, 3))) "
         "return Matrix4x4.translation(pose), e",
         "Vector3(1, 2, 3); Vector3(-inf, -inf, -inf)"},
    };
    for (const test::ScriptCase &c : cases)
        EXPECT_EQ(run(c.snippet), c.expected) << c.snippet;
}

TEST_F(MathModule, WrongArgumentsRaiseScriptErrors)
{
    // Assigning to a local avoids a tail call, which would lose the "snippet:1:" position.
    const test::ScriptCase cases[] = {
        {"local _ = Math.point_in_box(5, Matrix4x4.identity(), unit_box)",
         "error: snippet:1: bad argument #1 to 'Math.point_in_box' (Vector3 expected, got number)"},
        {"local _ = Math.ray_box_intersection(Vector3(), Vector3(), Matrix4x4Box(), unit_box)",
         "error: snippet:1: bad argument #3 to 'Math.ray_box_intersection' (Matrix4x4 expected, got Matrix4x4Box)"},
        {"local _ = Math.box_intersects_frustum(Matrix4x4.identity(), unit_box, Vector3(1, 0, 0), 1)",
         "error: snippet:1: bad argument #5 to 'Math.box_intersects_frustum' (Vector3 expected, got no value)"},
        {"local _ = Math.box_in_frustum(Matrix4x4.identity(), unit_box, 1, 2)",
         "error: snippet:1: bad argument #3 to 'Math.box_in_frustum' (Vector3 expected, got number)"},
        {"local _ = Math.merge_boxes()",
         "error: snippet:1: bad argument #1 to 'Math.merge_boxes' (Matrix4x4 expected, got no value)"},
    };
    for (const test::ScriptCase &c : cases)
        EXPECT_EQ(run(c.snippet), c.expected) << c.snippet;
}

} // namespace math_module_test
} // namespace ironfern
