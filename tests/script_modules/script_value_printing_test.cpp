/*
 * Checks the text that tostring gives inside scripts for Lua values, math temporaries, boxes, ids,
 * handles and tagged engine objects. The fixture stores sample values in Lua globals; the tests
 * run snippets against them and compare the printed results. A global that holds an engine value
 * keeps just a pointer or an encoded handle, so a test can stale the temporaries or destroy the
 * unit manager and expect the same global to print differently afterwards.
 */
#include "script_modules/script_value_printing.h"

#include "entity/entity_manager.h"
#include "foundation/proxy_allocator.h"
#include "scene/unit_manager.h"
#include "script_modules/float32_array_module.h"
#include "script_modules/id_string_module.h"
#include "script_modules/math_script_modules.h"
#include "script_modules/script_module_fixture.h"

namespace ironfern {
namespace script_value_printing_test {

// Combines three registrars because register_modules takes a single function and copies the
// namespace into globals right after calling it.
void register_printing_and_values(lua_State *state)
{
    register_math_script_modules(state);
    register_id_string_modules(state);
    register_script_value_printing(state);
}

struct ScriptValuePrintingTest : test::ScriptModuleTest {
    ScriptValuePrintingTest()
    {
        register_modules(register_printing_and_values);
        // This registrar also needs an allocator, so it does not fit the signature
        // register_modules expects. Its table is fetched from the registry and made global by
        // hand, which lets snippets call Float32Array().
        register_float32_array_module(state, arrays);
        lua_getfield(state, LUA_REGISTRYINDEX, "Float32Array");
        lua_setglobal(state, "Float32Array");
        LuaStack stack{state, 0, 0};
        // The globals v3, v4 and m point at temporaries and hold no copies, so they print their
        // components only until stale_temporaries() is called.
        stack.push_vector3(1.0f, 2.5f, -0.0f);
        lua_setglobal(state, "v3");
        stack.push_vector4(1.0f, 2.0f, 3.0f, 4.0f);
        lua_setglobal(state, "v4");
        Matrix4x4 m;
        // Element i becomes i + 0.5, from 0.5 to 15.5: distinct values, exact in an f32, so a
        // wrong element order would show in the printed rows.
        for (int i = 0; i < 16; ++i)
            reinterpret_cast<f32 *>(&m)[i] = f32(i) + 0.5f;
        stack.push_matrix4x4(m);
        lua_setglobal(state, "m");
    }
    ~ScriptValuePrintingTest() override
    {
        // The arrays go with the state, before their allocator.
        default_allocator()->make_delete(environment);
        // The base destructor also deletes environment; null keeps it from deleting the same
        // object twice.
        environment = nullptr;
    }
    // Lua stores just the pointer value, so an object whose address is passed here must outlive
    // the snippets that read the global.
    void set_light_userdata_global(const char *name, void *value)
    {
        lua_pushlightuserdata(state, value);
        lua_setglobal(state, name);
    }

    // As a member of this class it is destroyed before the base destructor runs, too early for an
    // environment whose arrays still use it.
    ProxyAllocator arrays{"script", *default_allocator(), 0};
};

// tostring returns strings, which run() passes on unchanged, so 0.1 shows seventeen digits and not
// the nine of describe(). The boxed matrix is cut at 36 characters: 13 for the name and
// parenthesis, a line break, 4 spaces and 18 for the first row. A table's address varies, so that
// snippet matches a pattern and returns the text itself on a mismatch.
TEST_F(ScriptValuePrintingTest, PrintsLuaAndEngineValues)
{
    const test::ScriptCase cases[] = {
        // Numbers with seventeen significant digits; integers without a fraction.
        {"return tostring(0.1), tostring(3), tostring(-1e300)", "0.10000000000000001; 3; -1.0000000000000001e+300"},
        // Strings end at their first zero byte; booleans, nil and no value at all.
        {"return tostring('ab\\0cd'), tostring(false), tostring(nil)", "ab; false; nil"},
        {"return tostring()", "[no value (deleted)]"},
        // Math temporaries: "%.9g" components, negative zero kept.
        {"return tostring(v3), tostring(v4)", "Vector3(1, 2.5, -0); Vector4(1, 2, 3, 4)"},
        {"return tostring(m)",
         "Matrix4x4(\n    0.5, 1.5, 2.5, 3.5,\n    4.5, 5.5, 6.5, 7.5,\n    8.5, 9.5, 10.5, 11.5,\n"
         "    12.5, 13.5, 14.5, 15.5\n)"},
        // Boxes print their floats under their own names.
        {"return tostring(Vector3Box(v3)), tostring(QuaternionBox(v4))",
         "Vector3Box(1, 2.5, -0); QuaternionBox(1, 2, 3, 4)"},
        {"return tostring(Matrix4x4Box(m)):sub(1, 36)", "Matrix4x4Box(\n    0.5, 1.5, 2.5, 3.5"},
        // Ids print their debug text; id boxes and arrays only their type name.
        {"return tostring(IdString64('unit')), tostring(IdString32('unit'))",
         "[IdString64 \"#ID[e0a48d0be9a7453f]\" 0xe0a48d0be9a7453f]; [IdString32 \"#ID[e0a48d0b]\" 0xe0a48d0b]"},
        {"return tostring(IdString64Box('unit')), tostring(Float32Array())", "[IdString64Box]; [Float32Array]"},
        // Functions, threads and a full userdata of no module.
        {"return tostring(print), tostring(coroutine.create(print)), tostring(newproxy())",
         "[function]; [thread (deleted)]; [unknown full userdata]"},
        // __tostring of tables: its string, a non-string result, an error (location included), not a function.
        {"return tostring(setmetatable({}, {__tostring = function() return 'custom' end}))", "custom"},
        {"return tostring(setmetatable({}, {__tostring = function() return 5 end}))",
         "Lua __tostring meta method did not return a string"},
        {"return tostring(setmetatable({}, {__tostring = function() error('broken') end}))",
         "Lua __tostring meta method error: snippet:1: broken"},
        {"return tostring(setmetatable({}, {__tostring = function() error({}) end}))",
         "Lua __tostring meta method error: (error object is not a string)"},
        {"local t = setmetatable({}, {__tostring = 'text'}) return tostring(t):match('^table: 0x%x+$') ~= nil"
         " or tostring(t)",
         "true"},
    };
    for (const test::ScriptCase &c : cases)
        EXPECT_EQ(run(c.snippet), c.expected) << c.snippet;
}

TEST_F(ScriptValuePrintingTest, PrintsHandlesAndObjectsByWhetherTheyStillExist)
{
    create_unit_manager();
    int unit_object = 0;
    // No Unit is built: both handles are registered with the address of a local int, since the
    // test is about whether a handle is current.
    const UnitHandle live = unit_manager()->allocate_handle(reinterpret_cast<Unit *>(&unit_object));
    const UnitHandle destroyed = unit_manager()->allocate_handle(reinterpret_cast<Unit *>(&unit_object));
    unit_manager()->free_handle(destroyed);
    set_light_userdata_global("live_unit", unit_script_value(live));
    set_light_userdata_global("destroyed_unit", unit_script_value(destroyed));
    set_light_userdata_global("entity", entity_script_value(make_unit_handle(5, 2)));
    set_light_userdata_global("null", nullptr);
    // A tagged object is recognized by its first four bytes, so a lone u32 holding the tag is
    // enough to print a type name.
    u32 camera = CAMERA_TAG;
    set_light_userdata_global("camera", &camera);

    const test::ScriptCase cases[] = {
        // A live unit made without a unit resource, and one whose handle is out of date.
        {"return tostring(live_unit), tostring(destroyed_unit)", "[World unit]; [Unit (deleted)]"},
        // No entity exists yet: index and generation, an empty debug name and " (deleted)".
        {"return tostring(entity)", "[Entity \"\" 5:2 (deleted)]"},
        // Engine objects by type name; null pointers are deleted.
        {"return tostring(camera), tostring(null)", "[Camera]; [nullptr (deleted)]"},
    };
    for (const test::ScriptCase &c : cases)
        EXPECT_EQ(run(c.snippet), c.expected) << c.snippet;
    // The global still holds the same handle; without a manager to look it up in, it must print as
    // deleted.
    destroy_unit_manager();
    EXPECT_EQ(run("return tostring(live_unit)"), "[Unit (deleted)]");
}

TEST_F(ScriptValuePrintingTest, AnEntityPrintsAsLiveWhileTheEntityManagerHasIt)
{
    create_entity_manager();
    const Entity live = entity_manager()->create(nullptr);
    const Entity destroyed = entity_manager()->create(nullptr);
    entity_manager()->destroy(destroyed);
    set_light_userdata_global("live_entity", entity_script_value(live));
    set_light_userdata_global("destroyed_entity", entity_script_value(destroyed));
    // The first two entities get indices 1 and 2 with generation 0. The text shows the index and
    // generation held in the value, so the destroyed one still prints 2:0.
    EXPECT_EQ(run("return tostring(live_entity), tostring(destroyed_entity)"),
              "[Entity \"\" 1:0]; [Entity \"\" 2:0 (deleted)]");
    destroy_entity_manager();
}

TEST_F(ScriptValuePrintingTest, StaleTemporariesPrintTheirTypeName)
{
    // The id is made in its own run() and kept in a global, so that it exists before the staling
    // below.
    ASSERT_EQ(run("old_id = IdString64('unit')"), "");
    stale_temporaries();
    EXPECT_EQ(run("return tostring(v3), tostring(m), tostring(old_id)"),
              "[Stale Vector3]; [Stale Matrix4x4]; [Stale IdString64]");
}

TEST_F(ScriptValuePrintingTest, ErrorsInsideToStringDoNotReachTheErrorCallback)
{
    int reports = 0;
    environment->set_error_callback([](LuaStack *, void *user) { ++*static_cast<int *>(user); }, &reports);
    // Level 0 makes error() add no location, so the message is a bare "x" without "snippet:1:".
    EXPECT_EQ(run("return tostring(setmetatable({}, {__tostring = function() error('x', 0) end}))"),
              "Lua __tostring meta method error: x");
    EXPECT_EQ(reports, 0);
}

} // namespace script_value_printing_test
} // namespace ironfern
