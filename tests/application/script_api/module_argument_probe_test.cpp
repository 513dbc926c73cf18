// Every function of the World, Unit, UnitResource and Application modules called as a careless or hostile script
// would: with one, two and three arguments drawn from live, released and destroyed engine values (a world, its
// animated and plain units, a destroyed unit, entity values carrying the handles of live units, a released world)
// and values of every other kind, first from the game's code and then from inside the world's animation callback.
// Each call must end as an answer or a script error: a crash, a sanitizer report or a fatal exit fails the test.
#include "animation_script_fixture.h"
#include "support/temp_directory.h"

#include <cstdio>
#include <filesystem>
#include <string>

namespace ironfern::application_test {
namespace {

const char PROBE[] = R"LUA(
local skipped = { ["Application.quit"] = "ends the run (its own test covers it)" }

local list = {}
for _, module in ipairs({ "World", "Unit", "UnitResource", "Application" }) do
    for name, f in pairs(ironfern[module]) do
        local full = module .. "." .. name
        if type(name) == "string" and type(f) == "function" and not skipped[full] then
            list[#list + 1] = { full, f }
        end
    end
end
table.sort(list, function(a, b) return a[1] < b[1] end)

-- A fresh world for each function, with an animated unit (so the animation callback runs), a plain unit, a
-- destroyed unit, entity values carrying the live units' handles and a released world.
local function make_values()
    local w = Application.new_world()
    local walker = World.spawn_unit(w, "units/walker")
    Unit.crossfade_animation(walker, "anims/wave")
    local crate = World.spawn_unit(w, "units/crate")
    local dead = World.spawn_unit(w, "units/crate")
    World.destroy_unit(w, dead)
    local released = Application.new_world()
    Application.release_world(released)
    local all = {
        w, released, walker, crate, dead, entity_of(walker), entity_of(crate), true, 0, 1, 2, 3, -1, 0 / 0, 1e30,
        "", "x", "units/walker", "anims/wave", "root", {}, Vector3(1, 2, 3), Quaternion.identity(),
        Matrix4x4.identity(), IdString64("x"), print, newproxy(true), nil,
    }
    local n = 28 -- the last holds nil
    -- Later arguments: a spread of kinds, nil last.
    local some = { w, released, walker, crate, entity_of(walker), 1, 2, 0 / 0, "x", "anims/wave", {}, Vector3(1, 2, 3) }
    return w, all, n, some, 13
end

local calls, errors = 0, 0
local function try(name, f, ...)
    calls = calls + 1
    local ok, result = pcall(f, ...)
    if not ok then
        errors = errors + 1
        return
    end
    -- What the probe makes, it gives back, so a thousand calls do not make a thousand worlds.
    if name == "Application.new_world" and result then Application.release_world(result) end
    if (name == "Application.resource_package" or name == "Application.resource_package_from_url") and result then
        Application.release_resource_package(result)
    end
end

local function sweep(entry, w, all, n, some, m)
    local name, f = entry[1], entry[2]
    try(name, f)
    for i = 1, n do
        try(name, f, all[i])
        for j = 1, m do try(name, f, all[i], some[j]) end
    end
    for _, first in ipairs({ w, all[2], all[3], all[6] }) do
        for j = 1, m do
            for k = 1, m do try(name, f, first, some[j], some[k]) end
        end
    end
    Script.set_index_offset(1)
end

function probe()
    local callbacks = 0
    for _, entry in ipairs(list) do
        local w, all, n, some, m = make_values()
        sweep(entry, w, all, n, some, m)
        pcall(World.update, w, 0.1)
        Application.release_world(w)
    end
    for _, entry in ipairs(list) do
        local w, all, n, some, m = make_values()
        pcall(World.update_animations_with_callback, w, 0.1, function()
            callbacks = callbacks + 1
            sweep(entry, w, all, n, some, m)
        end)
        pcall(World.update, w, 0.1)
        Application.release_world(w)
    end
    return string.format("%d functions, %d calls, %d errors, %d callbacks", #list, calls, errors, callbacks)
end
)LUA";

// Keeps the probe's many warnings out of the test's output.
struct QuietLog {
    QuietLog() { set_log_sink(&drop, nullptr); }
    ~QuietLog() { set_log_sink(nullptr, nullptr); }
    static void drop(LogLevel, const char *, const char *, void *) {}
};

// entity_of(unit): the entity value carrying the unit's handle (nil for anything else).
int entity_of(lua_State *state)
{
    if (lua_type(state, 1) != LUA_TLIGHTUSERDATA || !is_unit_script_value(lua_touserdata(state, 1)))
        return 0;
    lua_pushlightuserdata(state, entity_script_value(script_value_handle(lua_touserdata(state, 1))));
    return 1;
}

TEST(ModuleArgumentProbe, EveryWorldUnitAndApplicationFunctionSurvivesWrongValuesOutsideAndInsideTheCallback)
{
    // The writers the sweep reaches (mesh export, render-target saves) take paths such as "x": they land here, not in
    // the build folder.
    const test::TempDirectory working;
    const std::filesystem::path saved = std::filesystem::current_path();
    std::filesystem::current_path(working.path());
    struct Restore {
        std::filesystem::path path;
        ~Restore() { std::filesystem::current_path(path); }
    } restore{saved};
    AnimationScript s;
    s.boot_walker(false);
    lua_pushcfunction(s.state, entity_of);
    lua_setglobal(s.state, "entity_of");
    ASSERT_EQ(s.run(std::string("local Script = ironfern.Script\n") + PROBE), "");
    std::string summary;
    {
        QuietLog quiet;
        summary = s.run("return probe()");
    }
    unsigned functions = 0, calls = 0, errors = 0, callbacks = 0;
    ASSERT_EQ(std::sscanf(summary.c_str(), "%u functions, %u calls, %u errors, %u callbacks", &functions, &calls,
                          &errors, &callbacks),
              4)
        << summary;
    EXPECT_GT(functions, 150u) << summary;
    EXPECT_EQ(callbacks, functions) << "the sweep ran inside every function's animation callback";
    EXPECT_GT(errors, 0u) << summary;
    EXPECT_LT(errors, calls) << summary;
    // The game goes on afterwards.
    EXPECT_TRUE(s.app->update());
    EXPECT_EQ(s.run("return World.num_units(w) >= 0"), "true");
}

} // namespace
} // namespace ironfern::application_test
