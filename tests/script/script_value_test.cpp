#include "script/lua_stack.h"

#include "foundation/id_string.h"
#include "script/lua_allocator.h"
#include "script/temp_value_ring.h"
#include "support/test_allocator.h"

#include <cstring>
#include <gtest/gtest.h>
#include <lua.hpp>
#include <string>

namespace ironfern {
namespace script_value_test {

// A bare Lua state with a bound ring and the weak object cache at registry reference 2, as the environment makes it.
class ScriptValueTest : public ::testing::Test {
protected:
    ScriptValueTest()
    {
        luaL_openlibs(state);
        bind_temp_value_ring(state, ring);
        lua_pushlightuserdata(state, nullptr); // reference 1: the environment
        EXPECT_EQ(luaL_ref(state, LUA_REGISTRYINDEX), 1);
        lua_newtable(state);
        lua_newtable(state);
        lua_pushstring(state, "v");
        lua_setfield(state, -2, "__mode");
        lua_setmetatable(state, -2);
        EXPECT_EQ(luaL_ref(state, LUA_REGISTRYINDEX), 2);
    }
    ~ScriptValueTest() override
    {
        lua_close(state);
        allocator.make_delete(ring);
        EXPECT_EQ(allocator.live_blocks(), 0u);
    }

    test::TestAllocator allocator{"LuaEnvironment"};
    TempValueRing *ring = allocator.make_new<TempValueRing>(allocator);
    lua_State *state = luaL_newstate();
    LuaStack stack{state, 0, 0};
};

FlowString flow_text(const char *text)
{
    FlowString s{};
    std::strncpy(s.text, text, sizeof s.text - 1);
    return s;
}

FlowString flow_id64(u64 id)
{
    FlowString s{};
    s.kind = 1;
    std::memcpy(reinterpret_cast<u8 *>(&s) + FLOW_STRING_ID_OFFSET, &id, 8);
    return s;
}

TEST_F(ScriptValueTest, EveryValueCodeRoundTrips)
{
    int object = 0;
    void *object_pointer = &object;
    void *null_pointer = nullptr;
    const UnitHandle last_unit = make_unit_handle(0x3fffff, 255);
    const u32 entity = 0x2345678;
    const f32 vector3[3] = {1.5f, -2.0f, 3.25f};
    const f32 vector4[4] = {0.0f, -0.0f, 1e-30f, 7.0f};
    const f32 number = 0.1f;
    const u32 yes = 1, no = 0;
    const FlowString text = flow_text("level/start");
    const FlowString id64 = flow_id64(0x0123456789abcdefull);
    const i32 integer = -123456;
    const u32 id32 = 0xdeadbeef;

    struct Case {
        const char *what;
        ScriptValueType type;
        const void *value;
        u32 compare_bytes;                  // bytes of the storage that must come back unchanged
        int lua_type;                       // what scripts see
        u32 ignore_from = 0, ignore_to = 0; // bytes the record leaves unused
    };
    const Case cases[] = {
        // Largest index and generation survive handle x 4 + 1.
        {"unit", ScriptValueType::Unit, &last_unit, 4, LUA_TLIGHTUSERDATA},
        {"entity", ScriptValueType::Entity, &entity, 4, LUA_TLIGHTUSERDATA},
        {"object 2", ScriptValueType::Object, &object_pointer, 8, LUA_TLIGHTUSERDATA},
        {"object 3", ScriptValueType::Object3, &object_pointer, 8, LUA_TLIGHTUSERDATA},
        {"object 11", ScriptValueType::Object11, &object_pointer, 8, LUA_TLIGHTUSERDATA},
        {"object 12", ScriptValueType::Object12, &object_pointer, 8, LUA_TLIGHTUSERDATA},
        {"object 13", ScriptValueType::Object13, &object_pointer, 8, LUA_TLIGHTUSERDATA},
        {"object 14", ScriptValueType::Object14, &object_pointer, 8, LUA_TLIGHTUSERDATA},
        // A null object goes out as nil and reads back as null.
        {"null object", ScriptValueType::Object, &null_pointer, 8, LUA_TNIL},
        {"vector3", ScriptValueType::Vector3, vector3, 12, LUA_TLIGHTUSERDATA},
        // Negative zero and tiny values keep their bits.
        {"vector4", ScriptValueType::Vector4, vector4, 16, LUA_TLIGHTUSERDATA},
        {"number", ScriptValueType::Number, &number, 4, LUA_TNUMBER},
        {"true", ScriptValueType::Boolean, &yes, 4, LUA_TBOOLEAN},
        {"false", ScriptValueType::Boolean, &no, 4, LUA_TBOOLEAN},
        // Kind, text and terminator; the rest of the text buffer is unused.
        {"string", ScriptValueType::String, &text, 4 + sizeof "level/start", LUA_TSTRING},
        // An id record with its kind set comes back as the same kind and id (bytes 4 to 7 are unused).
        {"id64", ScriptValueType::IdString64, &id64, 16, LUA_TLIGHTUSERDATA, 4, 8},
        {"integer", ScriptValueType::Integer, &integer, 4, LUA_TNUMBER},
        {"id32", ScriptValueType::IdString32, &id32, 4, LUA_TLIGHTUSERDATA},
    };
    for (const Case &c : cases) {
        stack.push_script_value(c.type, c.value);
        EXPECT_EQ(lua_type(state, -1), c.lua_type) << c.what;
        alignas(8) u8 back[sizeof(FlowString)];
        std::memset(back, 0xab, sizeof back);
        stack.read_script_value(-1, c.type, back);
        std::memcpy(back + c.ignore_from, static_cast<const u8 *>(c.value) + c.ignore_from,
                    c.ignore_to - c.ignore_from);
        EXPECT_EQ(std::memcmp(back, c.value, c.compare_bytes), 0) << c.what;
        lua_pop(state, 1);
    }
}

TEST_F(ScriptValueTest, ConversionsBetweenKinds)
{
    // A text id record is hashed when pushed; a null record pushes id 0.
    FlowString text = flow_text("units/crate");
    stack.push_script_value(ScriptValueType::IdString64, &text);
    EXPECT_EQ(stack.read_id_string64(-1), IdString64("units/crate").id);
    EXPECT_EQ(stack.read_id_string32(-1), IdString32("units/crate").id);
    stack.push_script_value(ScriptValueType::IdString64, nullptr);
    EXPECT_EQ(stack.read_id_string64(-1), 0u);
    lua_pop(state, 2);

    struct Case {
        const char *what;
        const char *script; // leaves one value on the stack
        ScriptValueType type;
        const char *expected_text; // for strings
        f64 expected_number;       // for numbers and integers
    };
    const Case cases[] = {
        // Numbers narrow to f32; integers truncate.
        {"number", "return 2.5", ScriptValueType::Number, nullptr, 2.5},
        {"integer from float", "return 7.9", ScriptValueType::Integer, nullptr, 7},
        // Strings keep at most 127 characters; a number converts; anything else is the empty text.
        {"long string", "return string.rep('x', 300)", ScriptValueType::String, nullptr, 127},
        {"number as string", "return 12", ScriptValueType::String, "12", 0},
        {"table as string", "return {}", ScriptValueType::String, "", 0},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(luaL_dostring(state, c.script), 0) << c.what;
        alignas(8) u8 back[sizeof(FlowString)] = {};
        stack.read_script_value(-1, c.type, back);
        if (c.type == ScriptValueType::Number) {
            f32 v;
            std::memcpy(&v, back, 4);
            EXPECT_EQ(v, f32(c.expected_number)) << c.what;
        } else if (c.type == ScriptValueType::Integer) {
            i32 v;
            std::memcpy(&v, back, 4);
            EXPECT_EQ(v, i32(c.expected_number)) << c.what;
        } else {
            const FlowString &s = *reinterpret_cast<FlowString *>(back);
            EXPECT_EQ(s.kind, 0u) << c.what;
            if (c.expected_text)
                EXPECT_STREQ(s.text, c.expected_text) << c.what;
            else
                EXPECT_EQ(std::strlen(s.text), size_t(c.expected_number)) << c.what;
        }
        lua_pop(state, 1);
    }

    // Strings read as ids hash their bytes, embedded zeros included; an id64 read from a string sets the kind.
    lua_pushlstring(state, "a\0b", 3);
    EXPECT_EQ(stack.read_id_string64(-1), IdString64::from_data(3, "a\0b").id);
    FlowString record{};
    stack.read_script_value(-1, ScriptValueType::IdString64, &record);
    EXPECT_EQ(record.kind, 1u);
    lua_pop(state, 1);
}

TEST_F(ScriptValueTest, ReadersNeverFollowAValueThatIsNoTaggedPointer)
{
    // Scripts pass anything; each of these reads zeros instead of dereferencing it.
    lua_pushnil(state);
    lua_pushlightuserdata(state, unit_script_value(make_unit_handle(5, 1)));
    lua_pushlightuserdata(state, nullptr);
    lua_pushnumber(state, 3);
    lua_newuserdata(state, 12); // a box is not a temporary
    for (i32 i = 1; i <= 5; ++i) {
        f32 v[4] = {9, 9, 9, 9};
        stack.read_script_value(i, ScriptValueType::Vector4, v);
        EXPECT_EQ(v[0] + v[1] + v[2] + v[3], 0.0f) << i;
        EXPECT_EQ(stack.read_id_string64(i), 0u) << i;
        EXPECT_EQ(stack.read_id_string32(i), 0u) << i;
        EXPECT_FALSE(stack.is_id_key(i)) << i;
    }
}

// On a state built on a LuaAllocator (as every environment's is) temporaries in the ring are pushed and read
// straight through their stack slots; everything else still goes through Lua and reads the same.
TEST(ScriptValueOnAnEnvironmentState, TemporariesArePushedAndReadThroughTheirSlotsAndNothingElseIs)
{
    test::TestAllocator allocator{"LuaEnvironment"};
    TempValueRing *ring = allocator.make_new<TempValueRing>(allocator);
    LuaAllocator *memory = allocator.make_new<LuaAllocator>(allocator, allocator, 0x10000);
    lua_State *state = lua_newstate(&lua_allocate, memory);
    ASSERT_NE(state, nullptr);
    bind_temp_value_ring(state, ring);
    LuaStack stack{state, 0, 0};
    stack.push_vector3(1, 2, 3);
    stack.push_vector4(4, 5, 6, 7);
    // Pushed straight onto the stack, they are what Lua itself sees as light userdata at those ring addresses.
    ASSERT_EQ(lua_type(state, 1), LUA_TLIGHTUSERDATA);
    EXPECT_EQ(lua_touserdata(state, 1), ring->ring_data());
    EXPECT_EQ(lua_touserdata(state, 2), ring->ring_data() + VECTOR3_TEMP_SIZE);
    lua_pushvalue(state, 1);
    lua_pushlightuserdata(state, const_cast<u8 *>(ring->ring_data()));
    EXPECT_TRUE(lua_rawequal(state, -1, -2));
    lua_pop(state, 2);
    lua_pushlightuserdata(state, unit_script_value(make_unit_handle(5, 1)));
    lua_newuserdata(state, 16); // a box is not a temporary
    std::memset(lua_touserdata(state, -1), 0x7f, 16);
    alignas(16) static u8 record[20];
    const f32 elsewhere[4] = {8, 9, 10, 11};
    std::memcpy(record, &VECTOR4_TAG, 4);
    std::memcpy(record + 4, elsewhere, 16);
    lua_pushlightuserdata(state, record); // tagged, outside the ring: read through Lua
    struct Case {
        i32 index;
        f32 expected[4];
    };
    const Case cases[] = {
        {1, {1, 2, 3, 0}},   {2, {4, 5, 6, 7}}, {-4, {4, 5, 6, 7}}, {3, {}}, {4, {}},
        {5, {8, 9, 10, 11}}, {6, {}},           {-6, {}},
    };
    for (const Case &c : cases) {
        f32 v[4] = {};
        stack.read_script_value(c.index, c.index == 1 ? ScriptValueType::Vector3 : ScriptValueType::Vector4, v);
        EXPECT_EQ(std::memcmp(v, c.expected, sizeof v), 0) << c.index;
    }
    // A window whose base skips the first argument reads the one after it.
    f32 v[4] = {};
    LuaStack{state, 1, 0}.read_script_value(1, ScriptValueType::Vector4, v);
    EXPECT_EQ(v[3], 7.0f);
    bind_temp_value_ring(state, nullptr);
    lua_close(state);
    allocator.make_delete(memory);
    allocator.make_delete(ring);
    EXPECT_EQ(allocator.live_blocks(), 0u);
}

TEST_F(ScriptValueTest, TypeNames)
{
    u32 camera[4] = {CAMERA_TAG, 0, 0, 0};
    u32 vehicle[4] = {VEHICLE_TAG, 0, 0, 0};
    u32 unknown[4] = {0x12345678, 0, 0, 0};
    lua_newtable(state);
    lua_setfield(state, LUA_REGISTRYINDEX, "Vector3Box");

    struct Case {
        const char *what;
        void (*push)(lua_State *state, LuaStack &stack, void *object);
        void *object;
        const char *expected;
    };
    const Case cases[] = {
        {"nil", [](lua_State *s, LuaStack &, void *) { lua_pushnil(s); }, nullptr, "nil"},
        {"number", [](lua_State *s, LuaStack &, void *) { lua_pushnumber(s, 1); }, nullptr, "number"},
        {"table", [](lua_State *s, LuaStack &, void *) { lua_newtable(s); }, nullptr, "table"},
        {"null light userdata", [](lua_State *s, LuaStack &, void *) { lua_pushlightuserdata(s, nullptr); }, nullptr,
         "nullptr"},
        // Any generation: the kind comes from the low bits alone.
        {"unit", [](lua_State *s, LuaStack &, void *) { lua_pushlightuserdata(s, unit_script_value(0x3fffffffu)); },
         nullptr, "Unit"},
        {"entity", [](lua_State *s, LuaStack &, void *) { lua_pushlightuserdata(s, entity_script_value(7)); }, nullptr,
         "Entity"},
        // Quaternions are Vector4 temporaries.
        {"quaternion", [](lua_State *, LuaStack &st, void *) { st.push_vector4(0, 0, 0, 1); }, nullptr, "Vector4"},
        {"vector2", [](lua_State *, LuaStack &st, void *) { st.push_vector2(0, 0); }, nullptr, "Vector2"},
        {"id64", [](lua_State *, LuaStack &st, void *) { st.push_id64(1); }, nullptr, "IdString64"},
        {"engine object", [](lua_State *s, LuaStack &, void *o) { lua_pushlightuserdata(s, o); }, camera, "Camera"},
        // Vehicle's tag is Actor's plus one, and still Vehicle.
        {"vehicle", [](lua_State *s, LuaStack &, void *o) { lua_pushlightuserdata(s, o); }, vehicle, "Vehicle"},
        {"unknown tag", [](lua_State *s, LuaStack &, void *o) { lua_pushlightuserdata(s, o); }, unknown,
         "unknown light userdata"},
        {"full userdata of a module",
         [](lua_State *s, LuaStack &, void *) {
             lua_newuserdata(s, 12);
             lua_getfield(s, LUA_REGISTRYINDEX, "Vector3Box");
             lua_setmetatable(s, -2);
         },
         nullptr, "Vector3Box"},
        {"full userdata without metatable", [](lua_State *s, LuaStack &, void *) { lua_newuserdata(s, 4); }, nullptr,
         "unknown full userdata"},
    };
    for (const Case &c : cases) {
        c.push(state, stack, c.object);
        EXPECT_STREQ(stack.type_name(-1), c.expected) << c.what;
        EXPECT_STREQ(lua_type_name(state, lua_gettop(state)), c.expected) << c.what;
        lua_pop(state, 1);
    }
    EXPECT_EQ(lua_gettop(state), 0);
}

TEST_F(ScriptValueTest, NamedValuesAndValueTables)
{
    const f32 position[3] = {1, 2, 3};
    const u32 flag = 1;
    const i32 count = 42;
    const FlowString name = flow_text("hero");
    const UnitHandle unit = make_unit_handle(77, 3);
    const ScriptValueType types[] = {ScriptValueType::Vector3, ScriptValueType::Boolean, ScriptValueType::Integer,
                                     ScriptValueType::String,  ScriptValueType::Unit,    ScriptValueType(99)};
    const void *values[] = {position, &flag, &count, &name, &unit, &count};
    const char *names[] = {"position", "flag", "count", "name", "unit", "unknown"};
    stack.push_value_table(6, types, values, names);

    // The code without a conversion set nothing, and nothing else is on the stack.
    ASSERT_EQ(lua_gettop(state), 1);
    lua_getfield(state, 1, "unknown");
    EXPECT_TRUE(lua_isnil(state, -1));
    lua_pop(state, 1);
    lua_pushnumber(state, 5);
    lua_setfield(state, 1, "extra"); // skipped by the reader

    f32 position_back[3] = {};
    u32 flag_back = 0;
    i32 count_back = 0;
    FlowString name_back{};
    UnitHandle unit_back = 0;
    u32 ids[5];
    for (u32 i = 0; i < 5; ++i)
        ids[i] = IdString32(names[i]).id;
    void *out[] = {position_back, &flag_back, &count_back, &name_back, &unit_back};
    stack.read_named_values(5, ids, types, out);
    EXPECT_EQ(std::memcmp(position_back, position, 12), 0);
    EXPECT_EQ(flag_back, 1u);
    EXPECT_EQ(count_back, 42);
    EXPECT_STREQ(name_back.text, "hero");
    EXPECT_EQ(unit_back, unit);
    EXPECT_EQ(lua_gettop(state), 1);
}

TEST_F(ScriptValueTest, ObjectUserdataIsCachedWhileScriptsHoldIt)
{
    int object = 0;
    lua_newtable(state);
    lua_setfield(state, LUA_REGISTRYINDEX, "TransformComponent");
    push_cached_userdata(state, &object, "TransformComponent");
    push_cached_userdata(state, &object, "TransformComponent");
    EXPECT_TRUE(lua_rawequal(state, -1, -2));
    EXPECT_STREQ(lua_type_name(state, -1), "TransformComponent");
    void *held;
    std::memcpy(&held, lua_touserdata(state, -1), sizeof held);
    EXPECT_EQ(held, &object);
    EXPECT_EQ(lua_gettop(state), 2);
}

// A binding takes an object only from a userdata of its own module holding a live pointer; a push under another
// module's name hands the object that module's metatable from then on.
TEST_F(ScriptValueTest, CachedObjectArgumentsAreTakenOnlyFromTheirModulesLiveUserdata)
{
    int world = 0, other = 0;
    for (const char *module : {"World", "Window"}) {
        lua_newtable(state);
        lua_setfield(state, LUA_REGISTRYINDEX, module);
    }
    push_cached_userdata(state, &world, "World");  // 1
    push_cached_userdata(state, &other, "Window"); // 2: same size, another module
    lua_newuserdata(state, sizeof(void *));        // 3: no metatable
    lua_pushnumber(state, 7);                      // 4
    lua_pushlightuserdata(state, &world);          // 5: the bare pointer
    EXPECT_EQ(cached_object_argument(state, 1, "World", "f"), &world);
    for (i32 index : {2, 3, 4, 5})
        EXPECT_EQ(cached_object_argument(state, index, "World", "f"), nullptr) << index;
    push_cached_userdata(state, &other, "World");
    EXPECT_TRUE(lua_rawequal(state, 2, -1));
    EXPECT_EQ(cached_object_argument(state, 2, "World", "f"), &other);

    // Forgotten as the object is destroyed: the value reaches nothing, and a new object at the address gets a value
    // of its own.
    forget_object_userdata(state, &world);
    EXPECT_EQ(cached_object_argument(state, 1, "World", "f"), nullptr);
    push_cached_userdata(state, &world, "World");
    EXPECT_FALSE(lua_rawequal(state, 1, -1));
    EXPECT_EQ(cached_object_argument(state, -1, "World", "f"), &world);
}

TEST_F(ScriptValueTest, TempMatrix4x4IsATaggedTemporaryUntilStale)
{
    Matrix4x4 m;
    for (u32 i = 0; i < 16; ++i)
        m.m[i] = f32(i) + 0.5f;
    const u8 *p = static_cast<const u8 *>(temp_matrix4x4(state, m));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(ring->in_ring(p));
    u32 tag;
    std::memcpy(&tag, p, 4);
    EXPECT_EQ(tag, MATRIX4X4_TAG);
    EXPECT_EQ(std::memcmp(p + 4, m.m, 64), 0);
    EXPECT_EQ(ring->ring_bytes_in_use(), MATRIX4X4_TEMP_SIZE);
    ring->stale_temp_values();
    std::memcpy(&tag, p, 4);
    EXPECT_EQ(tag, MATRIX4X4_TAG + STALE_TAG_OFFSET);
}

} // namespace script_value_test
} // namespace ironfern
