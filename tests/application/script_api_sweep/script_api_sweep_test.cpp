// Every function the engine registers for scripts, called as a careless or hostile script would: with no
// arguments, with one and two arguments of every kind (engine objects of every module among them, stale
// temporaries, finalised objects), finalisers called by hand and save tokens of the wrong kind. Each call must end
// as a script error or an answer; a crash, a sanitizer report or a hang fails the test. A frame runs afterwards so
// that whatever the calls left behind (collector parameters, index offset, temporaries) meets the engine's own
// per-frame work.
#include "application/application.h"
#include "application/application_run.h"
#include "application/script_game.h"
#include "application/application_fixture.h"
#include "foundation/log.h"
#include "support/manual_clock.h"

#include <gtest/gtest.h>

#include <string>

namespace ironfern::application_test {
namespace {

// Scripts the whole run from init. functions_of walks the engine table depth first; its seen set
// stops tables that refer back to each other from recursing without end. sweep then gives a
// function 1 + 18n calls for n positions: one bare, and per position one with the value alone, one
// with it three times over and sixteen pairs. kinds() builds new values per function, so one that
// a call has altered does not reach the next function, apart from the shared stale four. The raw
// literal leaves "\0zero" for Lua to unescape, so the script text holds no NUL byte.
const char SWEEP_SCRIPT[] = R"LUA(
local e = ironfern
-- Made while the boot script loads: stale once init, the next call from the engine, begins.
local stale = { e.Vector3(1, 2, 3), e.Matrix4x4.identity(), e.IdString32("a"), e.IdString64("a") }

local function kinds()
    local list = {
        true, false, 0, -1, 0.5, 1e30, -1e30, 0 / 0, 1 / 0, -1 / 0, 4294967296, 7, 3,
        "", "x", "Vector3", "IdString64", string.rep("long ", 80), "\0zero", "../bad name",
        {}, { 1, 2, 3 }, { x = 1, y = 2, z = 3 }, print, coroutine.create(function() end),
        newproxy(false), newproxy(true), io.stdout,
        e.Vector2(1, 2), e.Vector3(1, 2, 3), e.Vector4(1, 2, 3, 4), e.Quaternion.identity(),
        e.Matrix4x4.identity(), e.IdString32("a"), e.IdString64("a"),
        e.Vector2Box(), e.Vector3Box(), e.Vector4Box(), e.QuaternionBox(), e.Matrix4x4Box(),
        e.IdString32Box("a"), e.IdString64Box("a"), e.Float32Array(), e.RefTracker("sweep"),
    }
    local made, localizer = pcall(e.Localizer, "strings")
    if made then list[#list + 1] = localizer end
    for _, v in ipairs(stale) do list[#list + 1] = v end
    -- A Float32Array with elements, and one finalised by hand before anything else sees it.
    local array = e.Float32Array() array:push(1, 2, 3) list[#list + 1] = array
    local finalised = e.Float32Array() e.Float32Array.__gc(finalised) list[#list + 1] = finalised
    if e.SaveSystem.auto_load then list[#list + 1] = e.SaveSystem.auto_load("sweep_slot") end
    return list
end

-- Functions to leave out, with the reason: none may end or stall the run.
local skipped = {
    ["Application.quit"] = "ends the run (its own test covers it)",
}

local calls, errors = 0, 0
local function try(f, ...)
    calls = calls + 1
    local ok = pcall(f, ...)
    if not ok then errors = errors + 1 end
    -- The index offset is the one setting the sweep itself relies on (ipairs-style loops in modules).
    e.Script.set_index_offset(1)
end

local function sweep(name, f)
    if skipped[name] then return end
    local values = kinds()
    local n = #values + 1 -- position n holds nil
    -- Second arguments: a spread of kinds rather than all of them, so the sweep stays quick.
    -- (nil, true, 0, -1, 0.5, 1e30, NaN, infinity, "", "x", a long text, {}, Vector3, IdString64, the finalised
    -- array, the save token)
    local seconds = { n, 1, 3, 4, 5, 6, 8, 9, 14, 15, 18, 21, 30, 35, #values - 1, #values }
    try(f)
    for i = 1, n do
        try(f, values[i])
        try(f, values[i], values[i], values[i])
        for _, j in ipairs(seconds) do try(f, values[i], values[j]) end
    end
end

local function functions_of(table, prefix, seen, out)
    if seen[table] then return end
    seen[table] = true
    for key, value in pairs(table) do
        if type(key) == "string" then
            if type(value) == "function" then
                out[#out + 1] = { prefix .. key, value }
            elseif type(value) == "table" then
                functions_of(value, prefix .. key .. ".", seen, out)
            end
        end
    end
    local meta = getmetatable(table)
    if type(meta) == "table" and type(meta.__call) == "function" then
        out[#out + 1] = { prefix .. "__call", function(...) return table(...) end }
    end
end

function init()
    -- The engine runs the collector only in its budgeted step; the sweep lets it run freely, so finalisers of
    -- the values it drops run among the calls.
    collectgarbage("restart")
    local list = {}
    functions_of(e, "", {}, list)
    table.sort(list, function(a, b) return a[1] < b[1] end)
    for _, entry in ipairs(list) do sweep(entry[1], entry[2]) end
    -- The same again with an array finalised by hand in the middle of being used.
    local a = e.Float32Array() a:push(1)
    e.Float32Array.__gc(a)
    for _, entry in ipairs(list) do
        if entry[1]:find("^Float32Array%.") then try(entry[2], a, 1, 2) end
    end
    collectgarbage()
    print(string.format("sweep: %d functions, %d calls, %d errors, save tokens %s", #list, calls, errors,
                        tostring(e.SaveSystem.progress ~= nil)))
end
function update() end
function render() end
function shutdown() end
)LUA";

// Catches the script's closing line from the log. The sink holds a plain pointer to this object,
// so it must stay in place while installed, and it must be declared before the application whose
// output it reads.
struct SweepLines {
    // Stays empty until init reaches its last print, which is how the test tells a finished sweep
    // from one that stopped halfway.
    std::string summary;
    SweepLines() { set_log_sink(&record, this); }
    ~SweepLines() { set_log_sink(nullptr, nullptr); }
    static void record(LogLevel level, const char *category, const char *text, void *user)
    {
        // rfind with position 0 can match at the very start only, so this is a prefix test; other
        // script output and engine messages pass by without overwriting the summary.
        if (level == LogLevel::Info && std::string(category) == "Lua" && std::string(text).rfind("sweep:", 0) == 0)
            static_cast<SweepLines *>(user)->summary = text;
    }
};

TEST(ScriptApiSweep, EveryRegisteredFunctionSurvivesWrongArgumentsHandFinalisersAndForeignTokens)
{
    // Time moves only where the test advances it, so the length of the sweep itself does not turn
    // into a huge first frame.
    test::ScopedManualClock clock;
    ApplicationFixture f;
    // Save functions are among those swept, so the save directory is pointed into the fixture's
    // own directory.
    const std::string settings = "boot_package = \"boot\"\nboot_script = \"boot\"\nwin32 = { save_dir = \"" +
                                 f.directory.path() + "/saves\" }\n";
    f.write_script_game(settings, SWEEP_SCRIPT);
    // Declared outside the block below, so the sink is still installed while the application is
    // destroyed.
    SweepLines lines;
    {
        // The block ends the application before the summary is checked, so a crash in its
        // destruction, with all the swept leftovers still around, fails the test too.
        Application app(f.options({"--no-rendering"}), make_default_game);
        app.initialise();
        ASSERT_TRUE(app.booted());
        // Three frames of 20 ms each. update must answer true, since a false would mean that some
        // swept call had asked the run to end.
        for (int frame = 0; frame < 3; ++frame) {
            clock.advance_microseconds(20000);
            EXPECT_TRUE(app.update());
        }
    }
    ASSERT_FALSE(lines.summary.empty()) << "init did not finish";
    unsigned functions = 0, calls = 0, errors = 0;
    // All three numbers must convert; with fewer, the comparisons below would judge counts still
    // at their starting zero.
    ASSERT_EQ(
        std::sscanf(lines.summary.c_str(), "sweep: %u functions, %u calls, %u errors", &functions, &calls, &errors), 3);
    // The script prints true here when SaveSystem.progress exists, so a build that registers no
    // save functions cannot pass unnoticed.
    EXPECT_NE(lines.summary.find("save tokens true"), std::string::npos) << "the save system's functions took part";
    // A floor against a walk that finds next to nothing: without it, a sweep over a handful of
    // functions would pass as well.
    EXPECT_GT(functions, 200u) << lines.summary;
    // Together with the next check this demands a mixture: some calls rejected and some answered.
    // All errors would suggest that the functions were never really entered.
    EXPECT_GT(errors, 0u);
    EXPECT_LT(errors, calls);
}

} // namespace
} // namespace ironfern::application_test
