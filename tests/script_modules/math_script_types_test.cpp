#include "script/light_user_data_module.h"
#include "script/math_script_boxes.h"
#include "script_modules/script_module_fixture.h"

#include <gtest/gtest.h>
#include <lua.hpp>

namespace ironfern {
namespace math_script_types_test {

// Temporaries come from unbox here, so these tests need nothing but the boxes and the light-userdata metatable.
void register_boxes_and_metamethods(lua_State *state)
{
    register_vector2_box_module(state);
    register_vector3_box_module(state);
    register_vector4_box_module(state);
    register_light_user_data_module(state);
    register_quaternion_box_module(state);
    register_matrix4x4_box_module(state);
}

struct MathScriptTypes : test::ScriptModuleTest {
    MathScriptTypes()
    {
        register_modules(register_boxes_and_metamethods);
        lua_pushlightuserdata(state, unit_script_value(make_unit_handle(5, 1)));
        lua_setglobal(state, "unit");
        lua_pushlightuserdata(state, nullptr);
        lua_setglobal(state, "null_pointer");
        run("function V2(x, y) return Vector2Box(x, y):unbox() end\n"
            "function V3(x, y, z) return Vector3Box(x, y, z):unbox() end\n"
            "function V4(x, y, z, w) return Vector4Box(x, y, z, w):unbox() end");
    }
};

TEST_F(MathScriptTypes, BoxConstructorsAndStoreFollowTheStackCountRule)
{
    const test::ScriptCase cases[] = {
        // Constructors: 2 stack values copy, count + 1 take numbers, anything else gives the empty value.
        {"return Vector2Box(1, 2):unbox()", "Vector2(1, 2)"},
        {"return Vector3Box(1, 2):unbox()", "Vector3(0, 0, 0)"},       // 3 values
        {"return Vector3Box(1, 2, 3, 4):unbox()", "Vector3(0, 0, 0)"}, // 5 values
        {"return Vector3Box():unbox()", "Vector3(0, 0, 0)"},
        {"return Vector3Box(V3(4, 5, 6)):unbox()", "Vector3(4, 5, 6)"}, // copy
        {"return Vector3Box('7', 'x', 9):unbox()", "Vector3(7, 0, 9)"}, // lua_tonumber rules
        {"return Vector4Box(1, 2, 3):unbox()", "Vector4(0, 0, 0, 0)"},
        {"return Vector4Box(1, 2, 3, 4):unbox()", "Vector4(1, 2, 3, 4)"},
        {"return QuaternionBox(1, 2, 3):unbox()", "Vector4(0, 0, 0, 1)"}, // identity, Vector4 tag
        {"return QuaternionBox(V4(0.5, 0.5, 0.5, 0.5)):unbox()", "Vector4(0.5, 0.5, 0.5, 0.5)"},
        {"return Matrix4x4Box(1, 2):unbox()", "Matrix4x4(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1)"},
        // store: the same rule with the box counted; a matrix store always copies argument 2.
        {"local b = Vector3Box(1, 2, 3) b:store() return b:unbox()", "Vector3(0, 0, 0)"},
        {"local b = QuaternionBox(1, 2, 3, 4) b:store() return b:unbox()", "Vector4(0, 0, 0, 1)"},
        {"local b = Vector3Box() b:store(7, 8, 9) return b:unbox()", "Vector3(7, 8, 9)"},
        {"local b = Vector2Box() b:store(V2(3, 4)) return b:unbox()", "Vector2(3, 4)"},
        {"local m = Matrix4x4Box():unbox() m[1] = 5 local b = Matrix4x4Box() b:store(m, 1, 2) return b:unbox()",
         "Matrix4x4(5, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1)"},
        // Each unbox is a new temporary: later stores do not reach it.
        {"local b = Vector3Box(1, 2, 3) local v = b:unbox() b:store(4, 5, 6) return v, b:unbox()",
         "Vector3(1, 2, 3); Vector3(4, 5, 6)"},
    };
    for (const test::ScriptCase &c : cases)
        EXPECT_EQ(run(c.snippet), c.expected) << c.snippet;
}

TEST_F(MathScriptTypes, ComponentKeysOnBoxesAndTemporaries)
{
    const test::ScriptCase cases[] = {
        // Boxes: one-character keys and numbers are components; longer strings are looked up in the module.
        {"local b = Vector3Box(1, 2, 3) return b.x, b[1], b.z, b.xy, b.w, b[0], b[4]", "1; 1; 3; nil; nil; nil; nil"},
        {"local b = Vector3Box(1, 2, 3) b.y = 7 b[3] = '8' b.q = 1 return b:unbox()", "Vector3(1, 7, 8)"},
        {"return #Vector2Box(), #Vector3Box(), #Vector4Box()", "2; 3; 4"},
        {"return type(Vector3Box().store), QuaternionBox().x", "function; nil"},
        // Temporaries: only the first character of a string key counts.
        {"local v = V3(1, 2, 3) return v.xyz, v.y, v[3], v[2.5], v[0], v[4], v.w, v[true]",
         "1; 2; 3; 2; nil; nil; nil; nil"},
        {"local v = V3(1, 2, 3) v.q = 1 v.z = 9 v[1] = -1 return v", "Vector3(-1, 2, 9)"},
        {"local v = V4(1, 2, 3, 4) return v.w, v[4]", "4; 4"},
        // A temporary is shared by every variable that holds it.
        {"local v = V2(1, 2) local w = v w.y = 5 return v", "Vector2(1, 5)"},
        // Method syntax finds nothing on a temporary.
        {"local v = V3(1, 2, 3) return v.length", "nil"},
    };
    for (const test::ScriptCase &c : cases)
        EXPECT_EQ(run(c.snippet), c.expected) << c.snippet;
}

TEST_F(MathScriptTypes, ArithmeticMetamethodsKeepTheOperandType)
{
    const test::ScriptCase cases[] = {
        {"return V3(1, 2, 3) + V3(10, 20, 30)", "Vector3(11, 22, 33)"},
        {"return V2(1, 2) - V2(0.5, 4)", "Vector2(0.5, -2)"},
        {"return 2 * V3(1, 2, 3), V3(1, 2, 3) * 2", "Vector3(2, 4, 6); Vector3(2, 4, 6)"},
        {"return V4(1, 2, 3, 4) / 4", "Vector4(0.25, 0.5, 0.75, 1)"},
        {"return V3(1, 1, 1) / 3", "Vector3(0.333333343, 0.333333343, 0.333333343)"}, // times the f32 reciprocal
        {"return -V2(0, 1)", "Vector2(-0, -1)"},
        {"return QuaternionBox(0, 0, 0, 1):unbox() + V4(1, 1, 1, 1)", "Vector4(1, 1, 1, 2)"},
        {"return V3(1, 2, 3) * '2'", "Vector3(2, 4, 6)"},
    };
    for (const test::ScriptCase &c : cases)
        EXPECT_EQ(run(c.snippet), c.expected) << c.snippet;
}

// None of these may crash or read past a value: each is a Lua error naming what was expected and what was given.
TEST_F(MathScriptTypes, WrongOperandsAndArgumentsRaiseScriptErrors)
{
    // (Calls are not written as "return f()": a tail call leaves no caller position for the message.)
    const test::ScriptCase cases[] = {
        {"return V3(1, 2, 3) + 1",
         "error: snippet:1: bad argument #2 to 'LightUserData.__add' (Vector3 expected, got number)"},
        {"return 1 - V3(1, 2, 3)", "error: snippet:1: bad argument #1 to 'LightUserData.__sub' (Vector2, Vector3 or "
                                   "Vector4 expected, got number)"},
        {"return V3() + V2()",
         "error: snippet:1: bad argument #2 to 'LightUserData.__add' (Vector3 expected, got Vector2)"},
        {"return V3() * V3()",
         "error: snippet:1: bad argument #2 to 'LightUserData.__mul' (number expected, got Vector3)"},
        {"return V3() / {}", "error: snippet:1: bad argument #2 to 'LightUserData.__div' (number expected, got table)"},
        {"return unit.x", "error: snippet:1: bad argument #1 to 'LightUserData.__index' (Vector2, Vector3 or Vector4 "
                          "expected, got Unit)"},
        {"unit.x = 1", "error: snippet:1: bad argument #1 to 'LightUserData.__newindex' (Vector2, Vector3 or Vector4 "
                       "expected, got Unit)"},
        {"return unit * 2",
         "error: snippet:1: bad argument #1 to 'LightUserData.__mul' (Vector2, Vector3 or Vector4 expected, got Unit)"},
        {"return -null_pointer", "error: snippet:1: bad argument #1 to 'LightUserData.__unm' (Vector2, Vector3 or "
                                 "Vector4 expected, got nullptr)"},
        {"local _ = Vector3Box.unbox(5)",
         "error: snippet:1: bad argument #1 to 'Vector3Box.unbox' (Vector3Box expected, got number)"},
        {"local _ = Vector3Box.unbox(Vector2Box())",
         "error: snippet:1: bad argument #1 to 'Vector3Box.unbox' (Vector3Box expected, got Vector2Box)"},
        // Two stack values always mean a copy, so a lone number is a wrong argument.
        {"local _ = Vector2Box(1)",
         "error: snippet:1: bad argument #2 to 'Vector2Box.__call' (Vector2 expected, got number)"},
        {"local _ = Vector3Box(5)",
         "error: snippet:1: bad argument #2 to 'Vector3Box.__call' (Vector3 expected, got number)"},
        {"local _ = Vector3Box(Vector3Box())",
         "error: snippet:1: bad argument #2 to 'Vector3Box.__call' (Vector3 expected, got Vector3Box)"},
        {"local _ = QuaternionBox(V3())",
         "error: snippet:1: bad argument #2 to 'QuaternionBox.__call' (Quaternion expected, got Vector3)"},
        {"Matrix4x4Box():store(unit, 1)",
         "error: snippet:1: bad argument #2 to 'Matrix4x4Box.store' (Matrix4x4 expected, got Unit)"},
        {"local _ = Vector3Box.__len(V3())",
         "error: snippet:1: bad argument #1 to 'Vector3Box.__len' (Vector3Box expected, got Vector3)"},
    };
    for (const test::ScriptCase &c : cases)
        EXPECT_EQ(run(c.snippet), c.expected) << c.snippet;
}

TEST_F(MathScriptTypes, StaleTemporariesComputeWithInfinityAndKeepTheirType)
{
    run("kept = V3(1, 2, 3) kept2 = V2(1, 2)");
    stale_temporaries();
    EXPECT_EQ(run("return kept"), "Stale Vector3(inf, inf, inf)");
    // Still read as a Vector3 (not as a wider Vector4 past its end), and still boxable.
    EXPECT_EQ(run("return kept + kept, kept.z, Vector3Box(kept):unbox()"),
              "Vector3(inf, inf, inf); inf; Vector3(inf, inf, inf)");
    EXPECT_EQ(run("return kept + kept2"),
              "error: snippet:1: bad argument #2 to 'LightUserData.__add' (Vector3 expected, got Stale Vector2)");
}

} // namespace math_script_types_test
} // namespace ironfern
