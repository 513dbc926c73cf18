// Fixture for tests of script modules: a real LuaEnvironment (no resources), modules registered by the test, every
// namespace entry copied into a global so snippets read like game scripts (Vector3(1, 2, 3) for
// ironfern.Vector3(1, 2, 3)), and run() that executes a snippet and prints its results for comparison:
//   nil, true/false, integral numbers in full and others with "%.9g", strings as they are, math temporaries as
//   "Vector3(1, 2, 3)" (stale ones as "Stale Vector3(inf, ...)"), other values by lua_type_name; results joined by ";
//   ". A raised error prints as "error: <message>".
// Header-only so that any test program can use it; the program must run memory start-up (support/memory_environment.h).
//   struct VectorTest : test::ScriptModuleTest { VectorTest() { register_modules(register_vector3_module); } };
#pragma once

#include "foundation/memory.h"
#include "script/lua_environment.h"
#include "script/script_value.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <lua.hpp>
#include <string>

namespace ironfern::test {

class ScriptModuleTest : public ::testing::Test {
protected:
    ScriptModuleTest()
        : environment(default_allocator()->make_new<LuaEnvironment>(nullptr)), state(environment->state())
    {}
    ~ScriptModuleTest() override { default_allocator()->make_delete(environment); }

    // Runs a registrar, then exposes every namespace entry (old and new) as a global of the same name.
    void register_modules(void (*registrar)(lua_State *))
    {
        registrar(state);
        lua_getglobal(state, "ironfern");
        ASSERT_TRUE(lua_istable(state, -1)) << "the registrar exposed nothing";
        lua_pushnil(state);
        while (lua_next(state, -2)) {
            lua_pushvalue(state, -2);
            lua_insert(state, -2);
            lua_settable(state, LUA_GLOBALSINDEX);
        }
        lua_pop(state, 1);
    }

    // Runs chunk as a protected call and prints its results (see the file comment).
    std::string run(const std::string &chunk)
    {
        const int top = lua_gettop(state);
        std::string out;
        if (luaL_loadbuffer(state, chunk.data(), chunk.size(), "=snippet") != 0 ||
            lua_pcall(state, 0, LUA_MULTRET, 0) != 0) {
            out = std::string("error: ") + (lua_isstring(state, -1) ? lua_tostring(state, -1) : "(no message)");
        } else {
            for (int i = top + 1; i <= lua_gettop(state); ++i)
                out += (i > top + 1 ? "; " : "") + describe(i);
        }
        lua_settop(state, top);
        return out;
    }

    // What the engine does to temporaries at the start of every top-level call into the scripts.
    void stale_temporaries() { environment->temporaries().stale_temp_values(); }

    std::string describe(int index)
    {
        char text[64];
        switch (lua_type(state, index)) {
        case LUA_TNIL: return "nil";
        case LUA_TBOOLEAN: return lua_toboolean(state, index) ? "true" : "false";
        case LUA_TNUMBER: {
            const lua_Number x = lua_tonumber(state, index);
            // Integers (seeds, ids, counts) in full; everything else as an f32 needs it.
            if (x == std::floor(x) && std::fabs(x) < 9007199254740992.0)
                std::snprintf(text, sizeof text, "%.0f", x);
            else
                std::snprintf(text, sizeof text, "%.9g", x);
            return text;
        }
        case LUA_TSTRING: return lua_tostring(state, index);
        case LUA_TLIGHTUSERDATA: {
            const u32 count = math_float_count(index);
            if (!count)
                break;
            const u8 *p = static_cast<const u8 *>(lua_touserdata(state, index));
            std::string out = std::string(lua_type_name(state, index)) + "(";
            for (u32 i = 0; i < count; ++i) {
                f32 x;
                std::memcpy(&x, p + 4 + 4 * i, 4);
                std::snprintf(text, sizeof text, i ? ", %.9g" : "%.9g", f64(x));
                out += text;
            }
            return out + ")";
        }
        default: break;
        }
        return lua_type_name(state, index);
    }

    LuaEnvironment *environment;
    lua_State *state;

private:
    // Floats after the tag of a (live or stale) math temporary; 0 for any other value.
    u32 math_float_count(int index)
    {
        const void *value = lua_touserdata(state, index);
        if (!is_tagged_script_pointer(value))
            return 0;
        u32 tag;
        std::memcpy(&tag, value, 4);
        switch (tag) {
        case VECTOR2_TAG:
        case VECTOR2_TAG + STALE_TAG_OFFSET: return 2;
        case VECTOR3_TAG:
        case VECTOR3_TAG + STALE_TAG_OFFSET: return 3;
        case VECTOR4_TAG:
        case VECTOR4_TAG + STALE_TAG_OFFSET: return 4;
        case MATRIX4X4_TAG:
        case MATRIX4X4_TAG + STALE_TAG_OFFSET: return 16;
        default: return 0;
        }
    }
};

// One snippet and the printed results it must give.
struct ScriptCase {
    const char *snippet;
    const char *expected;
};

} // namespace ironfern::test
