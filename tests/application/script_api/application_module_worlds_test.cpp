// Worlds as scripts see them: the one cached userdata per world, released worlds that scripts still hold, the main
// world, the world list and the flow callback contexts.
#include "application_module_fixture.h"
#include "flow/flow_instance.h"
#include "plugin/application_c_api.h"
#include "world/world.h"

#include <cstring>

namespace ironfern::application_test {
namespace {

// The engine object held by the full userdata in global name (null for anything else).
void *payload_of_global(lua_State *state, const char *name)
{
    lua_getglobal(state, name);
    void *payload = nullptr;
    // A light userdata has another Lua type and is turned away here. The length check keeps the
    // copy below from reading past a smaller block or taking a larger object for a stored pointer.
    if (lua_type(state, -1) == LUA_TUSERDATA && lua_objlen(state, -1) == sizeof(void *))
        std::memcpy(&payload, lua_touserdata(state, -1), sizeof payload);
    // Leaves the stack as it was found. The payload is a copy of the pointer, so it does not
    // depend on the popped value.
    lua_pop(state, 1);
    return payload;
}

TEST(ApplicationModuleWorlds, AWorldIsOneLuaValueUntilCollectedThenANewOneHoldingTheSamePointer)
{
    AppScript s;
    s.boot();
    // Compares with rawequal, which ignores any __eq metamethod, so equal means the very same
    // userdata and not just two that hold the same world.
    EXPECT_EQ(s.run("w = Application.new_world() return rawequal(w, Application.worlds()[1]), "
                    "rawequal(Application.worlds()[1], Application.worlds()[1]), getmetatable(w) == World"),
              "true,true,true");
    World *world = static_cast<World *>(payload_of_global(s.state, "w"));
    ASSERT_NE(world, nullptr);
    EXPECT_EQ(s.app->world(0), world);

    // Every script reference dropped: the weak cache lets the collector take the userdata.
    EXPECT_EQ(s.run("seen = setmetatable({}, { __mode = 'k' }) seen[w] = true w = nil "
                    "collectgarbage() collectgarbage() return next(seen) == nil"),
              "true");
    // The table seen has weak keys and once held the first userdata. Finding no entry for again
    // shows it is a new value, while the next line shows it holds the same world.
    EXPECT_EQ(s.run("again = Application.worlds()[1] return seen[again] == nil"), "true");
    EXPECT_EQ(payload_of_global(s.state, "again"), world);
}

TEST(ApplicationModuleWorlds, AReleasedWorldKeptByAScriptReachesNothing)
{
    AppScript s;
    s.boot();
    Warnings warnings("Lua");
    ASSERT_EQ(s.run("old = Application.new_world() Application.release_world(old) return #Application.worlds()"), "0");
    // Release clears the pointer inside the userdata that the script still holds, which is what
    // later calls on old run into.
    EXPECT_EQ(payload_of_global(s.state, "old"), nullptr) << "the userdata forgets the destroyed world";
    // A new world may well take the freed address: the kept value must not reach it.
    EXPECT_EQ(s.run("new = Application.new_world() return rawequal(old, new)"), "false");

    // Every function that takes a world answers nothing for the released one; the new world is untouched.
    EXPECT_EQ(s.run(R"(
        local counts = {}
        for name, f in pairs(World) do
            if type(f) == "function" and name:sub(1, 2) ~= "__" and name ~= "level" then counts[#counts + 1] = select("#", f(old)) end
        end
        counts[#counts + 1] = select("#", Application.release_world(old))
        counts[#counts + 1] = select("#", Application.render_world(old, nil, nil, nil))
        local results = 0
        for _, n in ipairs(counts) do results = results + n end
        return #counts > 2, results, #Application.worlds())"),
              "true,0,1");
    // The check for an empty list comes first because back() needs an element. The last warning
    // belongs to render_world, the final refused call in the script above.
    ASSERT_FALSE(warnings.texts.empty());
    EXPECT_NE(warnings.texts.back().find("destroyed"), std::string::npos) << warnings.texts.back();

    // Values of another kind are refused the same way, naming what they are.
    warnings.texts.clear();
    EXPECT_EQ(s.run("return select('#', Application.release_world(ironfern.Float32Array())), "
                    "select('#', Application.release_world(newproxy(true))), "
                    "select('#', Application.release_world(7)), #Application.worlds()"),
              "0,0,0,1");
    // One warning per refused call, in call order: the typed array is at 0, the bare proxy at 1
    // and the number at 2. The proxy's text is only counted.
    ASSERT_EQ(warnings.texts.size(), 3u);
    EXPECT_NE(warnings.texts[0].find("Float32Array"), std::string::npos) << warnings.texts[0];
    EXPECT_NE(warnings.texts[2].find("number"), std::string::npos) << warnings.texts[2];
}

// A world the engine made without the scripts' environment, handed to a script later and destroyed by the engine.
TEST(ApplicationModuleWorlds, AnEngineMadeWorldDestroyedByTheEngineReachesNothingFromScripts)
{
    AppScript s;
    s.boot();
    // Made from C++ and not through new_world; the script first gets hold of it from the worlds
    // list below.
    World *world = s.app->create_world(nullptr, nullptr);
    ASSERT_NE(world, nullptr);
    ASSERT_EQ(s.run("kept = Application.worlds()[1] return kept ~= nil"), "true");
    EXPECT_EQ(payload_of_global(s.state, "kept"), world);
    // Destroyed without release_world, yet the script's userdata has to lose its pointer all the
    // same.
    s.app->destroy_world(world);
    EXPECT_EQ(payload_of_global(s.state, "kept"), nullptr);
    EXPECT_EQ(s.run("return select('#', Application.render_world(kept, nil, nil, nil)), #Application.worlds()"), "0,0");
}

TEST(ApplicationModuleWorlds, NewWorldReadsItsFlagsAndTheSoundSetting)
{
    AppScript s;
    // The text is the settings the app boots with, here turning sound off for every world.
    s.boot("sound = { disabled = true }\n");
    ASSERT_EQ(s.run("return Application.DISABLE_PHYSICS, Application.APEX_LOD_RESOURCE_BUDGET"), "1,5");
    // DISABLE_PHYSICS stands alone, while APEX_LOD_RESOURCE_BUDGET takes the argument after it as
    // its value.
    s.run("w = Application.new_world(Application.DISABLE_PHYSICS, Application.APEX_LOD_RESOURCE_BUDGET, 2.5)");
    const World *world = static_cast<World *>(payload_of_global(s.state, "w"));
    ASSERT_NE(world, nullptr);
    EXPECT_EQ(world->config().disable_physics, 1);
    // 2.5 is exact as an f32, so a plain comparison holds.
    EXPECT_EQ(world->config().apex_lod_resource_budget, 2.5f);
    EXPECT_EQ(world->config().disable_sound, 1) << "the settings disable sound whatever the arguments";
    // A flag that neither the arguments nor the settings name stays off.
    EXPECT_EQ(world->config().disable_rendering, 0);
    // The flag does more than set a field: no physics world is made, so callers have to expect
    // null here.
    EXPECT_EQ(world->physics_world(), nullptr);
}

TEST(ApplicationModuleWorlds, TheMainWorldIsTheLastRenderedThenTheOneWithMoreUnits)
{
    // Entry i of times and of units describes the same world, so both lists need the same length.
    // The chosen value is an index into them, or -1 for none.
    struct Case {
        std::vector<f64> times;
        std::vector<u32> units;
        i32 chosen;
        const char *why;
    };
    // In the last case world 0 has the most units, 9, but was rendered at 1 and drops out. Worlds
    // 1 and 2 tie at 4, and 2 units beat 1, so the answer is 2.
    const Case cases[] = {
        {{}, {}, -1, "no worlds"},
        {{0, 0}, {0, 0}, -1, "never rendered and empty: none qualifies"},
        {{0, 0}, {0, 3}, 1, "never rendered: units decide"},
        {{2, 2}, {4, 7}, 1, "rendered in the same frame: more units"},
        {{2, 2}, {5, 5}, 0, "a full tie: the first"},
        {{3, 2}, {0, 9}, 0, "rendered later wins over units"},
        {{1, 4, 4}, {9, 1, 2}, 2, "the latest frame, then units"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(choose_main_world(c.times.data(), c.units.data(), u32(c.times.size())), c.chosen) << c.why;

    AppScript s;
    s.boot();
    // Neither world has been rendered or holds a unit, so none qualifies. Counting with select
    // shows that main_world returns no value at all, not a nil.
    EXPECT_EQ(s.run("a = Application.new_world() b = Application.new_world() "
                    "return select('#', Application.main_world())"),
              "0");
    // Worlds are indexed in creation order, so index 1 is b. Any render time above zero puts it
    // ahead of a world never rendered.
    s.app->world(1)->set_last_render(Matrix4x4{}, 0.5);
    EXPECT_EQ(s.run("return rawequal(Application.main_world(), b)"), "true");
    // render_world stamps the world with the time since launch, which has not moved: a tie on time, no units.
    EXPECT_EQ(s.run("Application.render_world(a, nil, nil, nil) return rawequal(Application.main_world(), b)"), "true");
    // Index 0 is a, and its stamp comes from the app's own total time.
    EXPECT_EQ(s.app->world(0)->last_render_clock(), s.app->total_time());
}

TEST(ApplicationModuleWorlds, TheWorldListKeepsCreationOrderAfterARelease)
{
    AppScript s;
    s.boot();
    // The locals keep a and c alive, so the list has to hand back those same userdata, and
    // rawequal can check the order by identity.
    EXPECT_EQ(s.run(R"(
        local a, b, c = Application.new_world(), Application.new_world(), Application.new_world()
        Application.release_world(b)
        local list = Application.worlds()
        return #list, rawequal(list[1], a), rawequal(list[2], c))"),
              "2,true,true");
}

TEST(ApplicationModuleWorlds, FlowCallbackContextsAnswerNilOutsideAFlowCallAndTheOwnersInOne)
{
    AppScript s;
    s.boot();
    const char *ask = "return Application.flow_callback_context_world(), Application.flow_callback_context_level(), "
                      "Application.flow_callback_context_unit(), Application.flow_callback_context_entity()";
    // Outside a flow call each function returns an explicit nil, which is why four appear here.
    EXPECT_EQ(s.run(ask), "nil,nil,nil,nil");

    s.run("w = Application.new_world()");
    World *world = s.app->world(0);
    // Only the address of this int is used, as a non-null pointer posing as both the level and the
    // unit. Nothing may read through it, so this holds only while the context functions pass the
    // pointers on or test them for null.
    int level_stand_in = 0;
    FlowCallbackContext context;
    context.world = world;
    context.level = reinterpret_cast<Level *>(&level_stand_in);
    FlowInstance instance;
    instance.context = &context;
    instance.unit = reinterpret_cast<Unit *>(&level_stand_in);
    // The handle is set apart from the unit pointer. The pointer says that there is a unit, while
    // the value a script gets is compared with this handle further down.
    instance.unit_handle = make_unit_handle(5, 3);
    instance.entity = 9;
    // The current context is a pointer to an object on this test's stack, so it has to be replaced
    // or cleared before the instance goes away.
    set_current_flow_callback_context(&instance);
    EXPECT_EQ(s.run("local world, level, unit, entity = Application.flow_callback_context_world(), "
                    "Application.flow_callback_context_level(), Application.flow_callback_context_unit(), "
                    "Application.flow_callback_context_entity() "
                    "return rawequal(world, w), type(level), type(unit), type(entity)"),
              "true,userdata,userdata,userdata");
    // Calls the function through the Lua API because run would only give text, and the exact
    // userdata pointer is wanted here.
    lua_getglobal(s.state, "ironfern");
    lua_getfield(s.state, -1, "Application");
    lua_getfield(s.state, -1, "flow_callback_context_unit");
    lua_call(s.state, 0, 1);
    EXPECT_EQ(lua_touserdata(s.state, -1), unit_script_value(instance.unit_handle));
    // Clears the two tables and the result that the direct call left on the stack.
    lua_settop(s.state, 0);

    // An instance without a unit, entity or level answers nil for those.
    FlowCallbackContext world_only;
    world_only.world = world;
    FlowInstance bare;
    bare.context = &world_only;
    // Takes the place of the full instance, so nothing of its unit, entity or level may show
    // through.
    set_current_flow_callback_context(&bare);
    EXPECT_EQ(s.run("return rawequal(Application.flow_callback_context_world(), w), "
                    "Application.flow_callback_context_level(), Application.flow_callback_context_unit(), "
                    "Application.flow_callback_context_entity()"),
              "true,nil,nil,nil");
    // Clears the pointer to the local instance before it goes out of scope, so no later flow query
    // in this process reads a dead stack object.
    set_current_flow_callback_context(nullptr);
}

} // namespace
} // namespace ironfern::application_test
