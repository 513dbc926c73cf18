// Random tables (nesting, array and hash parts, number, string, boolean and table keys, math values and ids as
// temporaries and boxes, values without a code) written by serialize_script_value must be the bytes the C API writer
// gives for the same table, and must read back as an equal table.
#include "resource/array_output_stream.h"
#include "script/luajit_layout.h"
#include "script/script_data_fixture.h"
#include "script/script_serializer.h"
#include "support/test_allocator.h"

#include <cstring>
#include <gtest/gtest.h>
#include <lua.hpp>
#include <string>

namespace ironfern::script_test {

namespace script_data_round_trip_test {

const char *const GENERATOR = R"(
    local random = math.random
    local function key()
        local pick = random(6)
        if pick == 1 then return random(-3, 40) end
        if pick == 2 then return random() * 100 - 50 end
        if pick == 3 then return random(2) == 1 end
        if pick == 4 then return {random(9)} end
        local s = {}
        for i = 1, random(0, 24) do s[i] = string.char(random(0, 255)) end
        return table.concat(s)
    end
    local leaf = {
        function() return random(-1e6, 1e6) end,
        function() return random() * 1e300 * (random(2) == 1 and -1 or 1) end,
        function() return ({1/0, -1/0, -0.0, 0/0, 2^53 + 1, 5e-324})[random(6)] end,
        function() return key() end,
        function() return random(2) == 1 end,
        function() return vec3(random(), -random(), random() * 1e30) end,
        function() return box3(random(), random(), random()) end,
        function() return mat(random(), 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, random(100), 2, 3, 1) end,
        function() return boxm(2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 1, 2, random(), 1) end,
        function() return id32(random(0, 2^32 - 1)) end,
        function() return id64(random(0, 2^32 - 1), random(0, 2^32 - 1)) end,
        function() return boxid32(random(0, 2^32 - 1)) end,
        function() return boxid64(random(0, 2^32 - 1), random(0, 2^32 - 1)) end,
        function() return print end,
        function() return vec2(1, 2) end,
        function() return coroutine.create(print) end,
    }
    local function value(depth)
        if depth < 4 and random(4) == 1 then
            local t = {}
            for i = 1, random(0, 12) do t[i] = value(depth + 1) end
            for _ = 1, random(0, 12) do t[key()] = value(depth + 1) end
            if random(8) == 1 then t[random(100, 200)] = value(depth + 1) end
            return t
        end
        return leaf[random(#leaf)]()
    end
    return function(seed)
        math.randomseed(seed)
        local t = {}
        for i = 1, random(0, 20) do t[i] = value(1) end
        for _ = 1, random(0, 30) do t[key()] = value(1) end
        return t
    end
)";

// The same comparison Lua makes in the serializer's own tests: types, numbers (NaN equal to NaN), the bytes of
// temporaries and boxes, and table keys that are tables matched by content. Skipped entries (values without a
// code, or keys without one) are left out of the original before comparing.
const char *const COMPARE = R"(
    local codes = {number = true, string = true, boolean = true, table = true}
    local vector2_tag = string.char(0x81, 0xC5, 0x96, 0x77)
    local function written(v)
        if codes[type(v)] then return true end
        return type(v) == 'userdata' and describe(v):sub(1, 4) ~= vector2_tag
    end
    local same
    same = function(a, b)
        if type(a) ~= type(b) then return false end
        if type(a) == 'number' then return a == b or (a ~= a and b ~= b) end
        if type(a) == 'userdata' then return describe(a) == describe(b) end
        if type(a) ~= 'table' then return a == b end
        local n = 0
        for k, v in pairs(a) do
            if written(k) and written(v) then
                n = n + 1
                if type(k) == 'table' then
                    local found = false
                    for k2, v2 in pairs(b) do
                        if type(k2) == 'table' and same(k, k2) and same(v, v2) then found = true end
                    end
                    if not found then return false end
                elseif type(k) == 'userdata' then
                    local found = false
                    for k2, v2 in pairs(b) do
                        if type(k2) == 'userdata' and same(k, k2) and same(v, v2) then found = true end
                    end
                    if not found then return false end
                elseif not same(v, b[k]) then
                    return false
                end
            end
        end
        for _ in pairs(b) do n = n - 1 end
        return n == 0
    end
    return same
)";

TEST(ScriptDataRoundTrip, RandomTablesEncodeAsTheApiWriterDoesAndReadBackEqual)
{
    ScriptDataFixture lua;
    test::TestAllocator allocator{"script_data_round_trip"};
    ASSERT_TRUE(luajit_layout::layout_verified(lua.state)) << "the direct writer is not used on this LuaJIT";
    // A thousand fresh random shapes make the generator and the comparison compile trace after trace, and each
    // compile flips machine-code pages between writable and executable: on a busy machine those system calls took
    // the test past its time limit. The serializer never runs compiled code, so the interpreter serves as well.
    luaJIT_setmode(lua.state, 0, LUAJIT_MODE_ENGINE | LUAJIT_MODE_OFF);
    lua.push(GENERATOR);
    lua_setglobal(lua.state, "generate");
    lua.push(COMPARE);
    lua_setglobal(lua.state, "same");

    for (int seed = 1; seed <= 1000; ++seed) {
        SCOPED_TRACE(seed);
        const int top = lua_gettop(lua.state);
        lua_getglobal(lua.state, "generate");
        lua_pushinteger(lua.state, seed);
        lua_call(lua.state, 1, 1);

        u32 size = 0;
        const char *error = nullptr;
        u8 *direct = static_cast<u8 *>(serialize_script_value(lua.state, allocator, size, &error));
        ASSERT_NE(direct, nullptr) << error;
        ArrayOutputStream *stream = allocator.make_new<ArrayOutputStream>(allocator);
        ASSERT_TRUE(write_script_value_through_api(lua.state, *stream));
        const u32 api_size = stream->data_size();
        std::string api(api_size, '\0');
        stream->copy_data(api.data());
        allocator.make_delete(stream);
        ASSERT_EQ(size, api_size + SCRIPT_DATA_HEADER_SIZE);
        ASSERT_EQ(std::memcmp(direct + SCRIPT_DATA_HEADER_SIZE, api.data(), api_size), 0);

        // The stream form writes the same bytes.
        ArrayOutputStream *to_stream = allocator.make_new<ArrayOutputStream>(allocator);
        ASSERT_TRUE(write_script_value(lua.state, *to_stream));
        ASSERT_EQ(to_stream->data_size(), api_size);
        std::string streamed(api_size, '\0');
        to_stream->copy_data(streamed.data());
        allocator.make_delete(to_stream);
        ASSERT_EQ(streamed, api);

        ASSERT_TRUE(deserialize_script_value(lua.state, direct, size));
        allocator.deallocate(direct);
        lua_getglobal(lua.state, "same");
        lua_pushvalue(lua.state, -3);
        lua_pushvalue(lua.state, -3);
        lua_call(lua.state, 2, 1);
        ASSERT_TRUE(lua_toboolean(lua.state, -1));
        lua_settop(lua.state, top);
        // Temporaries go stale at the next top-level call; the ring is emptied as a frame would.
        lua.environment->temporaries().stale_temp_values();
    }
    EXPECT_EQ(allocator.live_blocks(), 0u);
}

// Light userdata the direct writer cannot place (an address outside the state's ring) and values the direct writer
// leaves to the C API writer (a table inside itself, a non-table root) give the C API writer's bytes and errors.
TEST(ScriptDataRoundTrip, ValuesTheDirectWriterLeavesAreWrittenThroughTheApi)
{
    ScriptDataFixture lua;
    test::TestAllocator allocator{"script_data_round_trip"};
    alignas(16) static u8 record[16];
    const u32 tag = VECTOR3_TAG;
    const f32 xyz[3] = {1.5f, 2.5f, -3.5f};
    std::memcpy(record, &tag, 4);
    std::memcpy(record + 4, xyz, 12);
    lua_createtable(lua.state, 0, 2);
    lua_pushlightuserdata(lua.state, record);
    lua_setfield(lua.state, -2, "outside");
    lua_pushliteral(lua.state, "kept");
    lua_setfield(lua.state, -2, "name");

    u32 size = 0;
    u8 *bytes = static_cast<u8 *>(serialize_script_value(lua.state, allocator, size));
    ASSERT_NE(bytes, nullptr);
    ArrayOutputStream *stream = allocator.make_new<ArrayOutputStream>(allocator);
    ASSERT_TRUE(write_script_value_through_api(lua.state, *stream));
    ASSERT_EQ(size, stream->data_size() + SCRIPT_DATA_HEADER_SIZE);
    std::string api(stream->data_size(), '\0');
    stream->copy_data(api.data());
    allocator.make_delete(stream);
    EXPECT_EQ(std::memcmp(bytes + SCRIPT_DATA_HEADER_SIZE, api.data(), api.size()), 0);
    EXPECT_NE(api.find(std::string(reinterpret_cast<const char *>(xyz), 12)), std::string::npos)
        << "the record is written as a Vector3";
    allocator.deallocate(bytes);
    lua_pop(lua.state, 1);

    // A block of another size than its type's is not that type's box, for either writer.
    lua_createtable(lua.state, 0, 2);
    std::memset(lua_newuserdata(lua.state, 16), 0x3f, 16);
    lua_getfield(lua.state, LUA_REGISTRYINDEX, "Vector3Box");
    lua_setmetatable(lua.state, -2);
    lua_setfield(lua.state, -2, "oversized");
    lua.push("return box3(1, 2, 3)");
    lua_setfield(lua.state, -2, "exact");
    bytes = static_cast<u8 *>(serialize_script_value(lua.state, allocator, size));
    ASSERT_NE(bytes, nullptr);
    stream = allocator.make_new<ArrayOutputStream>(allocator);
    ASSERT_TRUE(write_script_value_through_api(lua.state, *stream));
    ASSERT_EQ(size, stream->data_size() + SCRIPT_DATA_HEADER_SIZE);
    api.assign(stream->data_size(), '\0');
    stream->copy_data(api.data());
    allocator.make_delete(stream);
    EXPECT_EQ(std::memcmp(bytes + SCRIPT_DATA_HEADER_SIZE, api.data(), api.size()), 0);
    EXPECT_EQ(api.find(std::string(16, '\x3f')), std::string::npos) << "the oversized block is not written";
    allocator.deallocate(bytes);
    lua_pop(lua.state, 1);

    lua.push("local t = {} t.inner = {t} return t");
    const char *error = nullptr;
    EXPECT_EQ(serialize_script_value(lua.state, allocator, size, &error), nullptr);
    EXPECT_NE(std::string(error ? error : "").find("contains itself"), std::string::npos);
    lua_pop(lua.state, 1);
    EXPECT_EQ(allocator.live_blocks(), 0u);
}

} // namespace script_data_round_trip_test

} // namespace ironfern::script_test
