/*
 * Runs short Lua snippets against the math script modules and compares the text that run() returns
 * with the expected text. Several results come back joined by "; ", and a raised script error
 * comes back as text starting with "error: ", so values and failures go through the same
 * comparison. The fixture registers the modules before a test body starts. Deprecation warnings
 * take another path, through the log sink, which a recorder holds for the length of one test. The
 * last test looks at which names the modules hold and at their shared metatable, not at computed
 * values.
 */
#include "foundation/log.h"
#include "script_modules/math_script_modules.h"
#include "script_module_fixture.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace ironfern {
namespace vector_modules_test {

// GoogleTest builds a new fixture object for each test, so the registration in the constructor
// runs again before each body. The base class is constructed first, which lets register_modules()
// rely on what the base has set up.
struct VectorModules : test::ScriptModuleTest {
    VectorModules() { register_modules(register_math_script_modules); }
};

// Where a call stands in the return list matters when reading the rows: Lua cuts a call in the
// middle to one value, so a setter that returns nothing shows as nil there, while to_elements in
// last place expands to all its values.
TEST_F(VectorModules, ConstructionAccessAndSetters)
{
    // Missing components count as 0 in the setters too: set_xyzw(v, 5, 6) on (1, 2, 3, 4) gives
    // (5, 6, 0, 0) and does not keep 3 and 4. Vector3.base() answers an index outside 1 to 3 with
    // the zero vector, unlike the element functions, which raise an error.
    const test::ScriptCase cases[] = {
        {"return Vector3(1)", "Vector3(1, 0, 0)"}, // missing components read as 0
        {"return Vector4()", "Vector4(0, 0, 0, 0)"},
        {"return Vector2('1.5', {})", "Vector2(1.5, 0)"},
        {"return Vector2.zero(), Vector3.zero(), Vector4.zero()",
         "Vector2(0, 0); Vector3(0, 0, 0); Vector4(0, 0, 0, 0)"},
        {"local v = Vector4(1, 2, 3, 4) return Vector4.x(v), Vector4.y(v), Vector4.z(v), Vector4.w(v)", "1; 2; 3; 4"},
        {"return Vector4.to_elements(Vector4(1, 2, 3, 4))", "1; 2; 3; 4"},
        {"return Vector3.element(Vector3(7, 8, 9), 3), Vector2.to_elements(Vector2(5, 6))", "9; 5; 6"},
        {"local v = Vector3(1, 2, 3) Vector3.set_element(v, 2, 9) return v", "Vector3(1, 9, 3)"},
        {"local v = Vector3() Vector3.set_x(v, 1) Vector3.set_y(v, 2) Vector3.set_z(v, 3) return v",
         "Vector3(1, 2, 3)"},
        {"local v = Vector4() Vector4.set_w(v, 4) return v", "Vector4(0, 0, 0, 4)"},
        {"local v = Vector2() Vector2.set_xy(v, 3, 4) return v", "Vector2(3, 4)"},
        {"local v = Vector3() Vector3.set_xyz(v, 3, 4, 5) return v", "Vector3(3, 4, 5)"},
        {"local v = Vector4(1, 2, 3, 4) Vector4.set_xyzw(v, 5, 6) return v", "Vector4(5, 6, 0, 0)"},
        // Setters change the one temporary every variable holding it sees, and return nothing.
        {"local v = Vector3(1, 2, 3) local w = v return Vector3.set_y(w, 7), v", "nil; Vector3(1, 7, 3)"},
        {"return Vector3.base(0), Vector3.base(2), Vector3.base(4)",
         "Vector3(0, 0, 0); Vector3(0, 1, 0); Vector3(0, 0, 0)"},
        {"return Vector3.right(), Vector3.forward(), Vector3.up()",
         "Vector3(1, 0, 0); Vector3(0, 1, 0); Vector3(0, 0, 1)"},
        {"return Vector3.left(), Vector3.backward(), Vector3.down()",
         "Vector3(-1, 0, 0); Vector3(0, -1, 0); Vector3(0, 0, -1)"},
        // Vector4 functions take quaternions, which share its tag.
        {"return Vector4.w(Vector4(0, 0, 0, 1)), Vector4.length(Quaternion.identity())", "1; 1"},
    };
    // EXPECT_EQ lets the later rows run after a failure, and the streamed snippet tells which row
    // failed.
    for (const test::ScriptCase &c : cases)
        EXPECT_EQ(run(c.snippet), c.expected) << c.snippet;
}

TEST_F(VectorModules, ArithmeticAndGeometry)
{
    // Text is compared exactly, so the rows also pin single precision printed with nine digits:
    // 1/3 reads 0.333333343. The lerp row gives 1 + 2 * (2 - 1) = 3, then 5 and 7. NaN is detected
    // by a value differing from itself. equal() accepts NaN against 5, so a true result does not
    // prove that the components match. is_valid() refuses even the largest finite float,
    // 3.4028235e38, but takes -3.4e38. In both axis rows of make_axes, b is the cross product of
    // the input and a: (0, 0, 1) x (0, 1, 0) = (-1, 0, 0).
    const test::ScriptCase cases[] = {
        {"return Vector3.add(Vector3(1, 2, 3), Vector3(1, 1, 1)), Vector3.subtract(Vector3(1, 2, 3), Vector3(1, 1, 1))",
         "Vector3(2, 3, 4); Vector3(0, 1, 2)"},
        {"return Vector2.multiply(Vector2(1, 2), 3), Vector4.divide(Vector4(1, 2, 3, 4), 4)",
         "Vector2(3, 6); Vector4(0.25, 0.5, 0.75, 1)"},
        {"return Vector2.divide(Vector2(1, 2), 0)", "Vector2(inf, inf)"},
        {"local v = Vector2.divide_elements(Vector2(1, 0), Vector2(0, 0)) return v.x, v.y ~= v.y", "inf; true"},
        {"return Vector3.multiply_elements(Vector3(1, 2, 3), Vector3(4, 5, 6))", "Vector3(4, 10, 18)"},
        {"return Vector3.divide_elements(Vector3(1, 1, 1), Vector3(3, 3, 3))",
         "Vector3(0.333333343, 0.333333343, 0.333333343)"},
        {"return Vector3.length(Vector3(3, 4, 0)), Vector2.length(Vector2(3, 4))", "5; 5"},
        {"return Vector3.dot(Vector3(1, 2, 3), Vector3(4, 5, 6)), Vector3.cross(Vector3(1, 0, 0), Vector3(0, 1, 0))",
         "32; Vector3(0, 0, 1)"},
        {"return Vector3.distance(Vector3(1, 1, 1), Vector3(4, 5, 1)), "
         "Vector3.distance_squared(Vector3(1, 1, 1), Vector3(4, 5, 1))",
         "5; 25"},
        // Normalisation gives zero below length 0.0001.
        {"return Vector3.normalize(Vector3(0, 0, 0)), Vector3.normalize(Vector3(0.00005, 0, 0)), "
         "Vector3.normalize(Vector3(0.0002, 0, 0))",
         "Vector3(0, 0, 0); Vector3(0, 0, 0); Vector3(1, 0, 0)"},
        {"return Vector4.normalize(Vector4(0, 0, 0, 0)), Vector2.normalize(Vector2(0, -3))",
         "Vector4(0, 0, 0, 0); Vector2(0, -1)"},
        {"return Vector3.lerp(Vector3(1, 1, 1), Vector3(2, 3, 4), 2)", "Vector3(3, 5, 7)"}, // t is not clamped
        // min and max take b's component only when the comparison holds, so a NaN in b never wins.
        {"local m = Vector3.min(Vector3(0/0, 1, 1), Vector3(0, 0, 2)) return m.x ~= m.x, m.y, m.z", "true; 0; 1"},
        {"return Vector3.min(Vector3(0, 0, 0), Vector3(0/0, 0, 0)), Vector3.max(Vector3(1, 5, 0), Vector3(2, 3, 0))",
         "Vector3(0, 0, 0); Vector3(2, 5, 0)"},
        {"return Vector3.equal(Vector3(0/0, 0, 0), Vector3(5, 0, 0)), Vector2.equal(Vector2(1, 2), Vector2(1, 3))",
         "true; false"},
        {"return Vector3.is_valid(Vector3(3.4028235e38, 0, 0)), Vector3.is_valid(Vector3(-3.4e38, 0, 0)), "
         "Vector4.is_valid(Vector4(0, 0, 0, 1/0)), Vector2.is_valid(Vector2(0, 0/0))",
         "false; true; false; false"},
        {"return Vector3.to_string(Vector3(1, 2.5, -0.1)), Vector2.to_string(Vector2(1, 2.5))",
         "(1, 2.5, -0.100000001); (1, 2.5)"},
        {"return Vector4.to_string(Vector4(1, 2, 3, 4))", "(1, 2, 3, 4)"},
        // make_axes completes a unit vector to a frame.
        {"local a, b = Vector3.make_axes(Vector3(0, 0, 1)) "
         "return Vector3.equal(a, Vector3(0, 1, 0)), Vector3.equal(b, Vector3(-1, 0, 0))",
         "true; true"},
        {"local a, b = Vector3.make_axes(Vector3(1, 0, 0)) "
         "return Vector3.equal(a, Vector3(0, 1, 0)), Vector3.equal(b, Vector3(0, 0, 1))",
         "true; true"},
        {"local v = Vector3.normalize(Vector3(1, 2, 3)) local a, b = Vector3.make_axes(v) "
         "return math.abs(Vector3.dot(a, v)) < 1e-6, math.abs(Vector3.dot(b, v)) < 1e-6, "
         "math.abs(Vector3.length(b) - 1) < 1e-6",
         "true; true; true"},
    };
    for (const test::ScriptCase &c : cases)
        EXPECT_EQ(run(c.snippet), c.expected) << c.snippet;
}

// Each snippet is a single line, hence "snippet:1:" in every message. The error must be raised
// even though the result is thrown away into a local or not taken at all.
TEST_F(VectorModules, WrongArgumentsRaiseScriptErrors)
{
    // To Lua a unit handle and a vector are both plain light userdata with one common metatable,
    // so the argument check has to tell them apart by the value itself. The normalize(unit) row
    // expects it to name the type as Unit.
    lua_pushlightuserdata(state, unit_script_value(make_unit_handle(3, 2)));
    // This has to come before the loop, since an unset global would reach the function as nil. The
    // call also pops the value, leaving the stack as it was.
    lua_setglobal(state, "unit");
    // The upper bound in the index messages follows the component count: 3, 2 and 4. A number out
    // of range is reported by its value, "got 4", and text that is no number by its type, "got
    // string".
    const test::ScriptCase cases[] = {
        {"local _ = Vector3.add(Vector3(), 5)",
         "error: snippet:1: bad argument #2 to 'Vector3.add' (Vector3 expected, got number)"},
        {"local _ = Vector3.length(Vector2(1, 2))",
         "error: snippet:1: bad argument #1 to 'Vector3.length' (Vector3 expected, got Vector2)"},
        {"local _ = Vector3.length(Vector3Box(1, 2, 3))",
         "error: snippet:1: bad argument #1 to 'Vector3.length' (Vector3 expected, got Vector3Box)"},
        {"local _ = Vector2.dot(Vector2())",
         "error: snippet:1: bad argument #2 to 'Vector2.dot' (Vector2 expected, got no value)"},
        {"local _ = Vector4.normalize(unit)",
         "error: snippet:1: bad argument #1 to 'Vector4.normalize' (Vector4 or Quaternion expected, got Unit)"},
        {"Vector3.set_x(Matrix4x4.identity(), 1)",
         "error: snippet:1: bad argument #1 to 'Vector3.set_x' (Vector3 expected, got Matrix4x4)"},
        // Element indices address memory: only 1 to n.
        {"local _ = Vector3.element(Vector3(), 4)",
         "error: snippet:1: bad argument #2 to 'Vector3.element' (index from 1 to 3 expected, got 4)"},
        {"Vector2.set_element(Vector2(), 0, 1)",
         "error: snippet:1: bad argument #2 to 'Vector2.set_element' (index from 1 to 2 expected, got 0)"},
        {"Vector4.set_element(Vector4(), 'w', 1)",
         "error: snippet:1: bad argument #2 to 'Vector4.set_element' (index from 1 to 4 expected, got string)"},
    };
    for (const test::ScriptCase &c : cases)
        EXPECT_EQ(run(c.snippet), c.expected) << c.snippet;
}

// Collects log messages for as long as it lives. The sink keeps the address of this object, so it
// must stay where it was built and not be copied: the copy's destructor would clear the sink too.
// Use one at a time, because the destructor sets a null sink and does not put back an earlier one.
struct LogRecorder {
    LogRecorder() { set_log_sink(&LogRecorder::record, this); }
    // Without this the sink would go on pointing at a destroyed local after the test.
    ~LogRecorder() { set_log_sink(nullptr, nullptr); }
    // Static because the sink is a plain function pointer; the object comes back through the user
    // pointer given at registration.
    static void record(LogLevel level, const char *category, const char *text, void *user)
    {
        // A line reads category, level, text, as in "Lua/warning: ...". Levels besides Warning all
        // become "other", enough to make a comparison with a warning fail. The text is copied into
        // the string, so it need not outlive the call.
        static_cast<LogRecorder *>(user)->lines.push_back(
            std::string(category) + "/" + (level == LogLevel::Warning ? "warning" : "other") + ": " + text);
    }
    std::vector<std::string> lines;
};

TEST_F(VectorModules, DeprecatedAxisNamesWarnAtEveryCall)
{
    // Made after the fixture registered its modules, so only messages from here on are collected,
    // and before run(), whose warnings it must catch.
    LogRecorder log;
    EXPECT_EQ(run("return Vector3.x_axis(), Vector3.x_axis(), Vector3.y_axis(), Vector3.z_axis()"),
              "Vector3(1, 0, 0); Vector3(1, 0, 0); Vector3(0, 1, 0); Vector3(0, 0, 1)");
    // The repeated x_axis line is deliberate: it fails if a warning is given only once per name.
    // Comparing whole vectors checks count, order and text together, so an extra message of any
    // category fails as well.
    const std::vector<std::string> expected = {
        "Lua/warning: Vector3.x_axis() is deprecated, use Vector3.right() instead.",
        "Lua/warning: Vector3.x_axis() is deprecated, use Vector3.right() instead.",
        "Lua/warning: Vector3.y_axis() is deprecated, use Vector3.forward() instead.",
        "Lua/warning: Vector3.z_axis() is deprecated, use Vector3.up() instead.",
    };
    EXPECT_EQ(log.lines, expected);
}

// Every module has exactly its functions: the names of each table, constructor (a metamethod of the module table)
// and Box module included.
TEST_F(VectorModules, EveryMathModuleHasItsFunctions)
{
    // A row names a field of the global table ironfern and the functions it must hold. Names are
    // split at single spaces, so each piece of a continued string has to end with a space, or two
    // names would run together.
    struct Case {
        const char *module;
        const char *functions; // in registration order, the constructor ("__call") first when there is one
    } const cases[] = {
        {"Vector2", "__call equal to_string add subtract multiply divide multiply_elements divide_elements zero "
                    "is_valid element x y to_elements set_element set_x set_y set_xy length normalize dot distance "
                    "distance_squared lerp min max"},
        {"Vector3", "__call equal to_string add subtract multiply divide multiply_elements divide_elements zero base "
                    "right forward up left backward down x_axis y_axis z_axis element x y z to_elements set_element "
                    "set_x set_y set_z set_xyz length normalize dot cross distance distance_squared lerp min max "
                    "make_axes is_valid"},
        {"Vector4", "__call equal to_string zero add subtract multiply divide multiply_elements divide_elements "
                    "element x y z w to_elements set_element set_x set_y set_z set_w set_xyzw length normalize dot "
                    "distance distance_squared lerp min max is_valid"},
        {"Quaternion", "__call identity axis_angle from_elements from_euler_angles_xyz from_matrix4x4 to_elements "
                       "to_euler_angles_xyz to_string look multiply equal normalize inverse conjugate dot lerp norm "
                       "matrix4x4 decompose angle rotate forward up right is_valid set_xyzw"},
        {"Matrix4x4", "__call zero identity from_translation from_quaternion from_quaternion_position from_elements "
                      "from_axes to_elements to_string multiply inverse element set_element axis set_axis translation "
                      "set_translation rotation set_rotation scale set_scale x y z set_x set_y set_z forward up right "
                      "set_forward set_up set_right transform transform_without_translation copy equal lerp is_valid "
                      "is_valid_for_physics"},
        {"Math", "ray_box_intersection point_in_box box_in_frustum box_intersects_frustum merge_boxes random "
                 "next_random is_valid"},
        {"Vector2Box", "__call store unbox __index __newindex __len"},
        {"Vector3Box", "__call store unbox __index __newindex __len"},
        {"Vector4Box", "__call store unbox __index __newindex __len"},
        {"QuaternionBox", "__call store unbox"},
        {"Matrix4x4Box", "__call store unbox"},
        {"LightUserData", "__add __sub __mul __div __unm __index __newindex"},
    };
    // The module arrives as "...". pairs() visits the table's own fields, so a constructor, which
    // sits in the metatable, is added by hand, while names such as __index in the Box rows must be
    // fields of the module itself. Sorting is needed because pairs() has no defined order.
    const char *lister = "local m = ... local names = {} "
                         "for k, v in pairs(m) do if type(v) == 'function' then names[#names + 1] = k end end "
                         "local mt = getmetatable(m) if mt and mt.__call then names[#names + 1] = '__call' end "
                         "table.sort(names) return table.concat(names, ' ')";
    for (const Case &c : cases) {
        std::vector<std::string> expected;
        // Here "at" is the start of the next name. For "store unbox" the first end is 5 and "at"
        // becomes 6; then no space is found, end is the size 11, and "at" becomes 12, which stops
        // the loop.
        for (size_t at = 0; at < std::string(c.functions).size();) {
            const std::string all = c.functions;
            size_t end = all.find(' ', at);
            end = end == std::string::npos ? all.size() : end;
            expected.push_back(all.substr(at, end - at));
            at = end + 1;
        }
        // Both sides must be sorted alike for the joined texts to match. In byte order "_" comes
        // before the lowercase letters, so "__call" precedes "add".
        std::sort(expected.begin(), expected.end());
        std::string joined;
        for (const std::string &name : expected)
            joined += (joined.empty() ? "" : " ") + name;
        // Wrapping the lister in a function called with the module fills its "..." and keeps the
        // snippet to one return expression. One comparison catches a missing name as well as an
        // unlisted one.
        EXPECT_EQ(run(std::string("return (function(...) ") + lister + " end)(ironfern." + c.module + ")"), joined)
            << c.module;
    }
    // LightUserData is the metatable of every light userdata, temporaries and handles alike.
    EXPECT_EQ(run("return debug.getmetatable(Vector3()) == LightUserData, debug.getmetatable(Vector3()) == "
                  "debug.getmetatable(Matrix4x4.identity())"),
              "true; true");
}

} // namespace vector_modules_test
} // namespace ironfern
