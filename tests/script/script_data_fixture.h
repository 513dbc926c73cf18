// A Lua environment for tests of script data (serialized form, properties, settings, saves), with the values those
// handle reachable from Lua without the math modules: vec2/vec3/vec4/mat(...) and id32/id64(n) push temporaries
// through LuaStack, box3/boxm/boxid32/boxid64(...) make boxes carrying the registry metatables the serializer looks
// for, and describe(v) gives a temporary's or box's bytes (tag included) as a string, for comparisons in Lua.
// Needs memory start-up (the program's MemoryEnvironment). Main thread.
//   ScriptDataFixture f;  EXPECT_EQ(f.run("return describe(vec3(1, 2, 3)) ~= nil"), "true");
#pragma once

#include "foundation/memory.h"
#include "script/lua_environment.h"
#include "script/lua_stack.h"
#include "script/script_value.h"

#include <cstring>
#include <gtest/gtest.h>
#include <lua.hpp>
#include <string>

namespace ironfern::script_test {

class ScriptDataFixture {
public:
    ScriptDataFixture()
    {
        environment = default_allocator()->make_new<LuaEnvironment>(nullptr);
        state = environment->state();
        for (const char *box : {"Vector3Box", "Matrix4x4Box", "IdString32Box", "IdString64Box"}) {
            lua_newtable(state);
            lua_setfield(state, LUA_REGISTRYINDEX, box);
        }
        lua_register(state, "vec2", [](lua_State *L) { return push_floats(L, 2); });
        lua_register(state, "vec3", [](lua_State *L) { return push_floats(L, 3); });
        lua_register(state, "vec4", [](lua_State *L) { return push_floats(L, 4); });
        lua_register(state, "mat", [](lua_State *L) { return push_floats(L, 16); });
        lua_register(state, "id32", push_id32);
        lua_register(state, "id64", push_id64);
        lua_register(state, "box3", [](lua_State *L) { return push_box(L, "Vector3Box", 3, 12); });
        lua_register(state, "boxm", [](lua_State *L) { return push_box(L, "Matrix4x4Box", 16, 64); });
        lua_register(state, "boxid32", push_id32_box);
        lua_register(state, "boxid64", push_id64_box);
        lua_register(state, "describe", describe);
    }
    ~ScriptDataFixture() { default_allocator()->make_delete(environment); }
    ScriptDataFixture(const ScriptDataFixture &) = delete;
    ScriptDataFixture &operator=(const ScriptDataFixture &) = delete;

    // Runs a chunk; its first result as text (tostring), or "error: " and the message.
    std::string run(const char *text)
    {
        const i32 top = lua_gettop(state);
        std::string out;
        if (luaL_loadstring(state, text) != 0 || lua_pcall(state, 0, 1, 0) != 0) {
            out = std::string("error: ") + lua_tostring(state, -1);
        } else {
            lua_getglobal(state, "tostring");
            lua_pushvalue(state, -2);
            lua_call(state, 1, 1);
            out = lua_tostring(state, -1);
        }
        lua_settop(state, top);
        return out;
    }
    // Runs a chunk and leaves its one result on the stack.
    void push(const char *text)
    {
        ASSERT_EQ(luaL_loadstring(state, text), 0) << lua_tostring(state, -1);
        ASSERT_EQ(lua_pcall(state, 0, 1, 0), 0) << lua_tostring(state, -1);
    }

    LuaEnvironment *environment = nullptr;
    lua_State *state = nullptr;

private:
    static int push_id32(lua_State *L)
    {
        LuaStack{L, 0, 0}.push_id32(u32(lua_tonumber(L, 1)));
        return 1;
    }
    // Two halves, so every bit pattern is reachable from Lua numbers.
    static u64 id64_argument(lua_State *L) { return u64(lua_tonumber(L, 1)) << 32 | u64(lua_tonumber(L, 2)); }
    static int push_id64(lua_State *L)
    {
        LuaStack{L, 0, 0}.push_id64(id64_argument(L));
        return 1;
    }
    static int push_id32_box(lua_State *L)
    {
        const u32 id = u32(lua_tonumber(L, 1));
        std::memcpy(lua_newuserdata(L, 4), &id, 4);
        lua_getfield(L, LUA_REGISTRYINDEX, "IdString32Box");
        lua_setmetatable(L, -2);
        return 1;
    }
    static int push_id64_box(lua_State *L)
    {
        const u64 id = id64_argument(L);
        std::memcpy(lua_newuserdata(L, 8), &id, 8);
        lua_getfield(L, LUA_REGISTRYINDEX, "IdString64Box");
        lua_setmetatable(L, -2);
        return 1;
    }
    static int push_floats(lua_State *L, int n)
    {
        f32 v[16] = {};
        for (int i = 0; i < n; ++i)
            v[i] = f32(lua_tonumber(L, i + 1));
        const LuaStack stack{L, 0, 0};
        if (n == 2)
            stack.push_vector2(v[0], v[1]);
        else if (n == 3)
            stack.push_vector3(v[0], v[1], v[2]);
        else if (n == 4)
            stack.push_vector4(v[0], v[1], v[2], v[3]);
        else
            stack.push_matrix4x4(*reinterpret_cast<const Matrix4x4 *>(v));
        return 1;
    }
    static int push_box(lua_State *L, const char *metatable, int n, size_t size)
    {
        f32 *v = static_cast<f32 *>(lua_newuserdata(L, size));
        for (int i = 0; i < n; ++i)
            v[i] = f32(lua_tonumber(L, i + 1));
        lua_getfield(L, LUA_REGISTRYINDEX, metatable);
        lua_setmetatable(L, -2);
        return 1;
    }
    static int describe(lua_State *L)
    {
        const void *p = lua_touserdata(L, 1);
        if (lua_type(L, 1) == LUA_TUSERDATA) {
            lua_pushlstring(L, static_cast<const char *>(p), lua_objlen(L, 1));
            return 1;
        }
        if (!is_tagged_script_pointer(p))
            return 0;
        u32 tag;
        std::memcpy(&tag, p, 4);
        u32 size = 0;
        switch (tag) {
        case VECTOR2_TAG: size = VECTOR2_TEMP_SIZE; break;
        case VECTOR3_TAG: size = VECTOR3_TEMP_SIZE; break;
        case VECTOR4_TAG: size = VECTOR4_TEMP_SIZE; break;
        case MATRIX4X4_TAG: size = MATRIX4X4_TEMP_SIZE; break;
        case ID_STRING32_TAG: size = ID_STRING32_TEMP_SIZE; break;
        case ID_STRING64_TAG: size = ID_STRING64_TEMP_SIZE; break;
        default: size = 4; break;
        }
        lua_pushlstring(L, static_cast<const char *>(p), size);
        return 1;
    }
};

} // namespace ironfern::script_test
