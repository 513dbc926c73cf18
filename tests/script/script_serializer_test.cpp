#include "script/script_serializer.h"

#include "lua_resource_fixture.h"
#include "script/script_data_fixture.h"
#include "support/test_allocator.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <lua.hpp>
#include <string>
#include <vector>

namespace ironfern::script_test {

namespace script_serializer_test {

// Expected payloads, written out by hand field by field.
struct Bytes {
    std::vector<u8> b;
    Bytes &u32le(u32 v)
    {
        for (int i = 0; i < 4; ++i)
            b.push_back(u8(v >> (8 * i)));
        return *this;
    }
    Bytes &u64le(u64 v)
    {
        for (int i = 0; i < 8; ++i)
            b.push_back(u8(v >> (8 * i)));
        return *this;
    }
    Bytes &f32le(f32 x)
    {
        u32 v;
        std::memcpy(&v, &x, 4);
        return u32le(v);
    }
    Bytes &f64le(f64 x)
    {
        u64 v;
        std::memcpy(&v, &x, 8);
        return u64le(v);
    }
    Bytes &text(const char *s)
    {
        b.insert(b.end(), s, s + std::strlen(s));
        return *this;
    }
    Bytes &zeros(u32 n)
    {
        b.insert(b.end(), n, 0);
        return *this;
    }
};

std::string hex(const u8 *bytes, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
        out += (i % 4 == 3) ? "|" : " ";
    }
    return out;
}

struct SerializerFixture : ::testing::Test {
    ScriptDataFixture lua;
    test::TestAllocator allocator{"script_data_test"};

    // The payload of the value the chunk returns, as hex; "error: ..." when it cannot be written.
    std::string encode(const char *chunk, u32 *out_header = nullptr)
    {
        lua.push(chunk);
        const i32 top = lua_gettop(lua.state);
        u32 size = 0;
        const char *error = nullptr;
        u8 *buffer = static_cast<u8 *>(serialize_script_value(lua.state, allocator, size, &error));
        EXPECT_EQ(lua_gettop(lua.state), top) << "the value stays, nothing else is left";
        lua_settop(lua.state, top - 1);
        if (!buffer)
            return std::string("error: ") + (error ? error : "?");
        if (out_header)
            std::memcpy(out_header, buffer, 16);
        std::string out = hex(buffer + 16, size - 16);
        allocator.deallocate(buffer);
        return out;
    }

    // The whole encoding (header and payload) of the value the chunk returns, from the fixture's allocator; null when
    // it cannot be written. The value is popped.
    u8 *encode_whole(const char *chunk, u32 &size)
    {
        lua.push(chunk);
        u8 *buffer = static_cast<u8 *>(serialize_script_value(lua.state, allocator, size));
        lua_pop(lua.state, 1);
        return buffer;
    }

    // Decodes a payload, checks the stack, and leaves the value in the global "decoded".
    bool decode(const std::vector<u8> &payload, size_t misalign = 0)
    {
        std::vector<u8> storage(payload.size() + misalign + 1);
        if (!payload.empty())
            std::memcpy(storage.data() + misalign, payload.data(), payload.size());
        const i32 top = lua_gettop(lua.state);
        const bool ok = deserialize_script_payload(storage.data() + misalign, u32(payload.size()), lua.state);
        EXPECT_EQ(lua_gettop(lua.state), top + (ok ? 1 : 0)) << "one value on success, the stack as it was on failure";
        if (ok)
            lua_setglobal(lua.state, "decoded");
        return ok;
    }
};

TEST_F(SerializerFixture, EncodesEachValueKindByteForByte)
{
    struct Case {
        const char *chunk;
        Bytes expected;
    };
    const Case cases[] = {
        // A number: code 9, padding to 8, then the f64: 16 bytes.
        {"return 1", Bytes().u32le(9).zeros(4).f64le(1.0)},
        // A string: code 3, count, bytes, no terminator: 11 bytes.
        {"return 'abc'", Bytes().u32le(3).u32le(3).text("abc")},
        // The empty table: its code and the end code.
        {"return {}", Bytes().u32le(0).u32le(1)},
        {"return true", Bytes().u32le(4).u32le(1)},
        {"return false", Bytes().u32le(4).u32le(0)},
        // One entry: the value, then the key, then the end code unaligned right after the key's last byte.
        {"return {abc = true}", Bytes().u32le(0).u32le(4).u32le(1).u32le(3).u32le(3).text("abc").u32le(1)},
        // The value "abc" ends at 15: one zero byte before the key, whose f64 is already 8-aligned at 24.
        {"return {'abc'}",
         Bytes().u32le(0).u32le(3).u32le(3).text("abc").zeros(1).u32le(9).zeros(4).f64le(1.0).u32le(1)},
        // A string length that is a multiple of 4 leaves the end code aligned.
        {"return {[true] = 'abcd'}", Bytes().u32le(0).u32le(3).u32le(4).text("abcd").u32le(4).u32le(1).u32le(1)},
        {"return vec3(1, -2, 0.5)", Bytes().u32le(5).f32le(1).f32le(-2).f32le(0.5f)},
        {"return box3(1, -2, 0.5)", Bytes().u32le(6).f32le(1).f32le(-2).f32le(0.5f)},
        {"return mat(1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16)", Bytes()
                                                                   .u32le(7)
                                                                   .f32le(1)
                                                                   .f32le(2)
                                                                   .f32le(3)
                                                                   .f32le(4)
                                                                   .f32le(5)
                                                                   .f32le(6)
                                                                   .f32le(7)
                                                                   .f32le(8)
                                                                   .f32le(9)
                                                                   .f32le(10)
                                                                   .f32le(11)
                                                                   .f32le(12)
                                                                   .f32le(13)
                                                                   .f32le(14)
                                                                   .f32le(15)
                                                                   .f32le(16)},
        {"return id32(0xdeadbeef)", Bytes().u32le(10).u32le(0xdeadbeef)},
        {"return boxid32(7)", Bytes().u32le(11).u32le(7)},
        // 64-bit ids pad to 8 like numbers.
        {"return id64(0x01234567, 0x89abcdef)", Bytes().u32le(12).zeros(4).u64le(0x0123456789abcdefull)},
        {"return boxid64(1, 2)", Bytes().u32le(13).zeros(4).u64le(0x0000000100000002ull)},
        // Values without a code write nothing.
        {"return print", Bytes()},
        {"return vec2(1, 2)", Bytes()},
        {"return vec4(1, 2, 3, 4)", Bytes()},
        // Entries whose key or value has no code are skipped whole, so the rest still reads back.
        {"return {[print] = 1, x = print, y = true}",
         Bytes().u32le(0).u32le(4).u32le(1).u32le(3).u32le(1).text("y").u32le(1)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.chunk);
        u32 header[4] = {};
        EXPECT_EQ(encode(c.chunk, header), hex(c.expected.b.data(), c.expected.b.size()));
        EXPECT_EQ(header[0], c.expected.b.size());
        EXPECT_EQ(header[1], 0u);
        EXPECT_EQ(header[2], 2u);
        EXPECT_EQ(header[3], 0u);
    }
}

TEST_F(SerializerFixture, NestedTablesWithMathValuesAndIdsRoundTrip)
{
    lua.run(R"(
        original = {
            pos = vec3(1.5, -2, 1e30), box = box3(0, -0, 4),
            m = mat(1,0,0,0, 0,1,0,0, 0,0,1,0, 10,20,30,1), mb = boxm(2,0,0,0, 0,2,0,0, 0,0,2,0, 1,2,3,1),
            id = id64(0xffffffff, 0xfffffffe), idb = boxid64(3, 4), id32 = id32(99), id32b = boxid32(100),
            list = {1, 'two', true, {x = 0.1, [0.5] = 'half', deeper = {{{'abc', ''}}}}},
            [7] = false, ['with\0zero'] = 'a\0b', [-1e300] = 1/0,
            [{}] = 'a table key',
        })");
    u32 size = 0;
    u8 *buffer = encode_whole("return original", size);
    ASSERT_NE(buffer, nullptr);
    ASSERT_TRUE(deserialize_script_value(lua.state, buffer, size));
    lua_setglobal(lua.state, "decoded");
    allocator.deallocate(buffer);

    EXPECT_EQ(lua.run(R"(
        local function same(a, b)
            if type(a) ~= type(b) then return false end
            if type(a) == 'userdata' then
                return describe(a) == describe(b) and getmetatable(a) == getmetatable(b)
            end
            if type(a) ~= 'table' then return a == b end
            local n = 0
            for k, v in pairs(a) do
                n = n + 1
                if type(k) == 'table' then
                    local found = false
                    for k2, v2 in pairs(b) do
                        if type(k2) == 'table' and same(k, k2) and same(v, v2) then found = true end
                    end
                    if not found then return false end
                elseif not same(v, b[k]) then return false end
            end
            for _ in pairs(b) do n = n - 1 end
            return n == 0
        end
        return same(original, decoded) and decoded.box ~= original.box and decoded.pos ~= original.pos
    )"),
              "true");
    // Temporaries come back as temporaries, boxes as boxes with their type's metatable.
    EXPECT_EQ(lua.run("return type(decoded.pos) .. type(decoded.box) .. tostring(getmetatable(decoded.box) == "
                      "debug.getregistry().Vector3Box)"),
              "userdatauserdatatrue");
}

// Shapes the reader builds in different ways: tables too large to gather on the stack first, records whose field
// names repeat (more names than are kept for reuse), arrays of numbers made in one step and the ones that are not.
TEST_F(SerializerFixture, TablesOfEveryShapeReadBackEqual)
{
    lua.run(R"(
        function same(a, b)
            if type(a) ~= type(b) then return false end
            if type(a) ~= 'table' then return a == b or (a ~= a and b ~= b) end
            local n = 0
            for k, v in pairs(a) do
                n = n + 1
                if type(k) == 'table' then
                    local found = false
                    for k2, v2 in pairs(b) do
                        found = found or (type(k2) == 'table' and same(k, k2) and same(v, v2))
                    end
                    if not found then return false end
                elseif not same(v, b[k]) then return false end
            end
            for _ in pairs(b) do n = n - 1 end
            return n == 0
        end
        function counting(n) local t = {} for i = 1, n do t[i] = i * 0.5 end return t end
    )");
    const char *const shapes[] = {
        "local t = {} for i = 1, 6000 do t[i] = i * 0.5 t['k' .. i] = (i % 100 == 0) and {i, {x = i}} or 'v' end "
        "return t",
        "local t = {} for r = 1, 200 do local f = {} for i = 1, 100 do f['field' .. i] = r * i end "
        "f.name, f.pos = 'n' .. r, {r, r, r} t[r] = f end return t",
        "local t = {} for i = 1, 300 do t[{i}] = i end return {t, t}",
        "local t = {} for i = 1, 5000 do t['k' .. i] = i end return {t, string.rep('x', 200000), {t}}",
        "return {{}, {{}}, {a = {}}, {[{}] = {}}}",
        "return {counting(0), counting(1), counting(15), counting(16), counting(17), counting(200)}",
        "return {{0/0, -0.0, 1/0}, {[1] = 1, [2] = 2, [4] = 4}, {[2] = 1, [1] = 2}, {1, 2, 'x'}, {true, false}, "
        "{[0] = 1, [1] = 2}, {1, 2, n = 3}}",
        "return {[0] = 1, [-1] = 2, [2^31 - 1] = 3, [2^31] = 4, [-2^31] = 5, [-2^31 - 1] = 6, [0.5] = 7, "
        "[1e300] = 8, [''] = 9, ['a longer key than sixteen bytes'] = 10, ['a longer key than sixteen bytez'] = 11}",
        // Records one after another whose keys at the same place differ only past their first and last 8 bytes,
        // in one byte of a short key, or in length.
        "local t = {} for i, k in ipairs({'abcdefgh-middle-1-abcdefgh', 'abcdefgh-middle-2-abcdefgh', 'abc', 'abd', "
        "'ab', 'abcdefghi', 'abcdefghj', 'abcdefghj', '', 'x'}) do t[i] = {[k] = i, {k}} end return t",
    };
    for (const char *shape : shapes) {
        SCOPED_TRACE(shape);
        u32 size = 0;
        u8 *buffer =
            encode_whole((std::string("original = (function() ") + shape + " end)() return original").c_str(), size);
        ASSERT_NE(buffer, nullptr);
        const i32 top = lua_gettop(lua.state);
        ASSERT_TRUE(deserialize_script_value(lua.state, buffer, size));
        EXPECT_EQ(lua_gettop(lua.state), top + 1);
        lua_setglobal(lua.state, "decoded");
        allocator.deallocate(buffer);
        EXPECT_EQ(lua.run("return same(original, decoded)"), "true");
    }
}

// Strings made while reading may start a collection step at any time; what was read must come through whole.
TEST_F(SerializerFixture, ReadingWithTheCollectorStepping)
{
    lua.run(R"(
        original = {}
        for r = 1, 400 do
            original['record ' .. r] = {name = 'name ' .. r, count = r, flag = r % 2 == 0, pos = {r, -r, 0.5},
                                        ['a key of more than sixteen bytes'] = 'value ' .. r}
        end
    )");
    u32 size = 0;
    u8 *buffer = encode_whole("return original", size);
    ASSERT_NE(buffer, nullptr);
    lua.run("collectgarbage() collectgarbage('setpause', 1) collectgarbage('setstepmul', 10000)");
    const bool read = deserialize_script_value(lua.state, buffer, size);
    allocator.deallocate(buffer);
    ASSERT_TRUE(read);
    lua_setglobal(lua.state, "decoded");
    lua.run("collectgarbage('setpause', 200) collectgarbage('setstepmul', 200) collectgarbage()");
    EXPECT_EQ(lua.run(R"(
        for k, v in pairs(original) do
            local d = decoded[k]
            if not d or d.name ~= v.name or d.count ~= v.count or d.flag ~= v.flag or d.pos[2] ~= v.pos[2] or
               d['a key of more than sixteen bytes'] ~= v['a key of more than sixteen bytes'] then return k end
        end
        local n = 0 for _ in pairs(decoded) do n = n + 1 end
        return n
    )"),
              "400");
}

// A table is the table a script would build at the sizes its keys call for, filling it in the order written: its
// pairs iterate in the same order, however the tables before it at the same depth were shaped (the same keys, more,
// fewer, keys past the array, keys of other kinds, many colliding names), however deep it lies among tables that
// have pairs on both sides of it, and with the collector stepping all the while.
TEST_F(SerializerFixture, TablesIterateAsTablesBuiltAtTheirSizes)
{
    lua.run(R"(
        local new_table = require 'table.new'
        local function built(o)
            local array, hash = 0, 0
            for k in pairs(o) do
                if type(k) == 'number' and k >= 1 and k <= 2^31 - 1 and k % 1 == 0 then array = array + 1
                else hash = hash + 1 end
            end
            local t = new_table(array, hash)
            for k, v in pairs(o) do t[k] = v end
            return t
        end
        function same_order(decoded, o)
            local expected = built(o)
            local a, b = next(decoded), next(expected)
            while a ~= nil or b ~= nil do
                if a ~= b then return false end
                local v = o[a]
                if type(v) == 'table' and not same_order(decoded[a], v) then return false end
                if type(v) ~= 'table' and decoded[a] ~= v then return false end
                a, b = next(decoded, a), next(expected, b)
            end
            return true
        end
        local function record(i, extra)
            local r = {name = 'name ' .. i, count = i, flag = i % 2 == 0, pos = {i, -i, 0.5}}
            for k, v in pairs(extra or {}) do r[k] = v end
            return r
        end
        local many = {} for i = 1, 40 do many['field ' .. i] = i end
        local more = {} for i = 1, 41 do more['field ' .. i] = i end
        original = {record(1), record(2), record(3, {more = 1}), record(4), record(5, {name = false}),
                    record(6, {pos = {1, 2, 3, 4}}), record(7, {pos = {1, 2}}),
                    record(8, {pos = {[1] = 1, [3] = 3, [5] = 5}}), record(9, {pos = {[2] = 1, [1] = 2, [3] = 0}}),
                    record(10, {[true] = 1}), record(11, {[0.5] = 1}),
                    record(12, {pos = {}}), record(13), many, many, more, many, {}, record(14), record(15, {[7] = 7})}
        for i = 16, 300 do original[i] = record(i, i % 7 == 0 and {[i] = i} or nil) end
        local chain = {}
        for depth = 1, 12 do chain = {depth, chain, {depth}, x = depth, [depth + 10] = {x = depth}, y = {}} end
        original[301] = chain
    )");
    u32 size = 0;
    u8 *buffer = encode_whole("return original", size);
    ASSERT_NE(buffer, nullptr);
    for (const char *collector : {"collectgarbage('setpause', 200) collectgarbage('setstepmul', 200)",
                                  "collectgarbage('setpause', 1) collectgarbage('setstepmul', 10000)"}) {
        SCOPED_TRACE(collector);
        lua.run((std::string("collectgarbage() ") + collector).c_str());
        ASSERT_TRUE(deserialize_script_value(lua.state, buffer, size));
        lua_setglobal(lua.state, "decoded");
        lua.run("collectgarbage('setpause', 200) collectgarbage('setstepmul', 200) collectgarbage()");
        EXPECT_EQ(lua.run("return same_order(decoded, original)"), "true");
    }
    allocator.deallocate(buffer);
}

// A key given twice drops the first value's table while the rest is read: a key that table held must not be taken
// again from it once the collector may have freed it (thousands of other keys push it out of every other reference).
TEST_F(SerializerFixture, AKeyGivenTwiceDropsItsFirstTableSafely)
{
    lua.run(R"(
        local flood = {}
        for i = 1, 5000 do flood[string.format('flood key %06d', i)] = true end
        -- The table goes under whichever key the writer meets first, so that the later key replaces it.
        local first = {aa = 0, bb = 0}
        local key = next(first)
        first[key] = {['dropped key 0001'] = 1}
        first[key == 'aa' and 'bb' or 'aa'] = 5
        original = {first, flood, {cc = {['dropped key 0001'] = 2}}}
    )");
    u32 size = 0;
    u8 *buffer = encode_whole("return original", size);
    ASSERT_NE(buffer, nullptr);
    lua.run("original = nil collectgarbage()");
    // The later key of the first record becomes the earlier one: the record gets one key twice.
    u8 *aa = static_cast<u8 *>(memmem(buffer, size, "aa", 2));
    u8 *bb = static_cast<u8 *>(memmem(buffer, size, "bb", 2));
    ASSERT_TRUE(aa && bb);
    std::memcpy(std::max(aa, bb), std::min(aa, bb), 2);
    lua.run("collectgarbage('setpause', 1) collectgarbage('setstepmul', 10000)");
    const bool read = deserialize_script_value(lua.state, buffer, size);
    allocator.deallocate(buffer);
    ASSERT_TRUE(read);
    lua_setglobal(lua.state, "decoded");
    lua.run("collectgarbage('setpause', 200) collectgarbage('setstepmul', 200) collectgarbage()");
    EXPECT_EQ(lua.run(R"(
        local n = 0 for k in pairs(decoded[3].cc) do n = n + 1 end
        return tostring(decoded[3].cc['dropped key 0001']) .. ' ' .. n
    )"),
              "2 1");
}

TEST_F(SerializerFixture, UnwritableTablesFailWithAReasonAndNoLeak)
{
    struct Case {
        const char *chunk;
        const char *error;
    };
    const Case cases[] = {
        // A table inside itself would recurse until the stack overflows.
        {"local t = {} t.self = t return t", "contains itself"},
        // As a key too, and further down.
        {"local t = {} t[t] = 1 return t", "contains itself"},
        {"local a = {} a.b = {c = {d = a}} return a", "contains itself"},
        // Deeper than the reader would accept.
        {"local t = {} for i = 1, 201 do t = {t} end return t", "nested too deeply"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.chunk);
        EXPECT_NE(encode(c.chunk).find(c.error), std::string::npos);
        EXPECT_EQ(allocator.live_blocks(), 0u);
    }
    // The same table twice, side by side, is no cycle; the deepest nesting allowed is written.
    EXPECT_EQ(encode("local t = {} return {t, t}").find("error"), std::string::npos);
    EXPECT_EQ(encode("local t = {} for i = 1, 199 do t = {t} end return t").find("error"), std::string::npos);
}

TEST_F(SerializerFixture, MalformedPayloadsFailCleanly)
{
    const f64 nan = std::numeric_limits<f64>::quiet_NaN();
    // n tables, each the value of the next one out under the key true.
    auto nested = [](int n) {
        Bytes b;
        for (int i = 0; i < n; ++i)
            b.u32le(0);
        b.u32le(1);
        for (int i = 1; i < n; ++i)
            b.u32le(4).u32le(1).u32le(1);
        return b;
    };
    const Bytes deep = nested(200), too_deep = nested(201);
    struct Case {
        const char *what;
        Bytes payload;
        bool ok;
    };
    const Case cases[] = {
        {"an empty payload", Bytes(), false},
        {"a code cut short", Bytes().zeros(2), false},
        {"a number without its last bytes", Bytes().u32le(9).zeros(4).u32le(0), false},
        {"a number whose padding runs off the end", Bytes().u32le(9).zeros(2), false},
        {"a string longer than the data", Bytes().u32le(3).u32le(4).text("abc"), false},
        {"a string count near 4 GiB", Bytes().u32le(3).u32le(0xffffffffu).text("abc"), false},
        {"a matrix cut short", Bytes().u32le(7).zeros(60), false},
        {"a box cut short", Bytes().u32le(8).zeros(63), false},
        {"an id64 box cut short", Bytes().u32le(13).zeros(8), false},
        {"an unknown code", Bytes().u32le(14), false},
        {"an end code where a value belongs", Bytes().u32le(1), false},
        {"a table without its end", Bytes().u32le(0).u32le(4).u32le(1).u32le(4).u32le(1), false},
        {"a value followed by the end code", Bytes().u32le(0).u32le(4).u32le(1).u32le(1), false},
        {"a table with a value but no key", Bytes().u32le(0).u32le(4).u32le(1), false},
        {"a NaN key", Bytes().u32le(0).u32le(4).u32le(1).u32le(9).f64le(nan).u32le(1), false},
        {"a NaN value is fine", Bytes().u32le(0).u32le(9).f64le(nan).u32le(4).u32le(1).u32le(1), true},
        {"200 nested tables", deep, true},
        {"201 nested tables", too_deep, false},
        {"the f32 form of a number", Bytes().u32le(2).f32le(0.25f), true},
        {"a non-zero boolean", Bytes().u32le(4).u32le(7), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(decode(c.payload.b), c.ok);
    }
    EXPECT_EQ(lua.run("return decoded"), "true");
}

// Saves and mods are outside data: integer keys far past what the payload holds must not size an array.
TEST_F(SerializerFixture, HugeIntegerKeysDoNotGrowTheArrayPart)
{
    for (f64 key : {1e9, 2147483647.0, 134217728.0, 4294967296.0}) {
        SCOPED_TRACE(key);
        lua_gc(lua.state, LUA_GCCOLLECT, 0);
        const int before = lua_gc(lua.state, LUA_GCCOUNT, 0);
        // {[key] = true, [1] = true}
        Bytes payload;
        payload.u32le(0).u32le(4).u32le(1).u32le(9).f64le(key).u32le(4).u32le(1).u32le(9).zeros(4).f64le(1.0);
        payload.u32le(1);
        ASSERT_TRUE(decode(payload.b));
        EXPECT_LT(lua_gc(lua.state, LUA_GCCOUNT, 0) - before, 64) << "kilobytes grown";
        EXPECT_EQ(lua.run("local n = 0 for _ in pairs(decoded) do n = n + 1 end return n"), "2");
        lua.run("decoded = nil");
    }
}

TEST_F(SerializerFixture, UnknownCodesAreLoggedByNumber)
{
    LuaLogRecorder log;
    EXPECT_FALSE(decode(Bytes().u32le(0).u32le(42).b));
    const std::vector<std::string> texts = log.texts("VALUE_SERIALIZER");
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], "Unexpected datatype 42 in serialized data");
}

TEST_F(SerializerFixture, AlignmentCountsFromThePayloadNotTheAddress)
{
    // A string of odd length puts the number's padding at a payload position that is not 8-aligned in memory
    // once the payload itself sits at an odd address.
    const Bytes payload = Bytes()
                              .u32le(0)
                              .u32le(3)
                              .u32le(1)
                              .text("k")
                              .zeros(3)
                              .u32le(9)
                              .zeros(4)
                              .f64le(2.5)
                              .u32le(12)
                              .zeros(4)
                              .u64le(0x1122334455667788ull)
                              .u32le(9)
                              .zeros(4)
                              .f64le(1.0)
                              .u32le(1);
    for (size_t misalign : {0, 1, 2, 3, 4, 5, 6, 7}) {
        SCOPED_TRACE(misalign);
        ASSERT_TRUE(decode(payload.b, misalign));
        EXPECT_EQ(lua.run("return decoded[2.5] .. ',' .. describe(decoded[1]):byte(9)"), "k,136");
    }
}

TEST_F(SerializerFixture, HeaderSizeMustFitTheBuffer)
{
    lua.push("return {1, 2, 3}");
    u32 size = 0;
    u8 *buffer = static_cast<u8 *>(serialize_script_value(lua.state, allocator, size));
    lua_pop(lua.state, 1);
    ASSERT_NE(buffer, nullptr);
    const i32 top = lua_gettop(lua.state);
    EXPECT_FALSE(deserialize_script_value(lua.state, buffer, size - 1));
    EXPECT_FALSE(deserialize_script_value(lua.state, buffer, 15));
    EXPECT_EQ(lua_gettop(lua.state), top);
    EXPECT_TRUE(deserialize_script_value(lua.state, buffer, size));
    EXPECT_EQ(lua_objlen(lua.state, -1), 3u);
    allocator.deallocate(buffer);
}

} // namespace script_serializer_test

} // namespace ironfern::script_test
