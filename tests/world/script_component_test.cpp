// The script component in a world with a Lua environment: batched callbacks of spawns, script changes and
// destruction, editing, properties forwarded to scripts, messages, modules that cannot be used, the Lua registry
// across many worlds and calls that would overflow the Lua stack.
#include "script_component_fixture.h"

#include "entity/property_key.h"
#include "foundation/temp_allocator.h"

#include <functional>

namespace ironfern::script_component_test {

using Calls = std::vector<std::string>;

// One spawn gives one call per callback with all its instances, set_parent before spawned. Parents
// arrive as positions in the same list counted from 1, or false for a root: parent index 0 of the
// second entity becomes 1, hence {false,1}.
TEST_F(ScriptWorldTest, ASpawnLoadsTheScriptOnceAndBatchesParentsAndSpawned)
{
    ASSERT_NE(world->component_manager(World::SCRIPT_COMPONENT), nullptr);
    EXPECT_EQ(world->entity_spawner()->component_manager(IdString32("script").id),
              world->component_manager(World::SCRIPT_COMPONENT));
    const std::vector<Entity> made = spawn({0xffffffffu, 0}, {{0, 1, "scripts.recorder"}, {1, 1, "scripts.recorder"}});
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(take_calls(),
              (Calls{"a:world_created W", "a:set_parent W {" + e(made[0]) + "," + e(made[1]) + "} {false,1}",
                     "a:spawned W {" + e(made[0]) + ",1," + e(made[1]) + ",1}"}));
    // A second spawn of the same script loads nothing again.
    const std::vector<Entity> more = spawn({0xffffffffu}, {{0, 3, "scripts.recorder"}});
    // No world_created this time, as the script is already loaded in this world. The parent list
    // covers the new spawn alone.
    EXPECT_EQ(take_calls(),
              (Calls{"a:set_parent W {" + e(more[0]) + "} {false}", "a:spawned W {" + e(more[0]) + ",3}"}));
    EXPECT_TRUE(script_errors.empty());
    EXPECT_TRUE(log_errors.empty());
}

// Setting the property is a leave followed by a join, even when the name stays the same. The cases
// share one world, so their order counts: the recorder is loaded by the first spawn, the other
// script by the last case.
TEST_F(ScriptWorldTest, SettingTheScriptPropertyLeavesAndJoinsScripts)
{
    struct Case {
        const char *value;
        // A function of the entity's text, because the entity is spawned inside the loop, after
        // this table is built.
        Calls (*expected)(const std::string &e);
        const char *script_after;
    };
    const u32 key = property_key_from_path("script");
    const Case cases[] = {
        // Removing the script: only "unspawned".
        {"", [](const std::string &e) { return Calls{"a:unspawned W {" + e + ",1}"}; }, ""},
        // The same name again: out, then in.
        {"scripts.recorder",
         [](const std::string &e) {
             return Calls{"a:unspawned W {" + e + ",1}", "a:spawned W {" + e + ",1}"};
         },
         "scripts.recorder"},
        // Another script: out of the first, the second loaded, then in.
        {"scripts.other",
         [](const std::string &e) {
             return Calls{"a:unspawned W {" + e + ",1}", "b:world_created W", "b:spawned W {" + e + ",1}"};
         },
         "scripts.other"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        const Entity entity = spawn({0xffffffffu}, {{0, 1, "scripts.recorder"}})[0];
        // Drops the calls of the spawn, so that the next take holds those of the property change
        // alone.
        take_calls();
        const u32 instance = scripts().lookup(entity, 1);
        scripts().set_property(instance, key, PropertyValue::string(c.value));
        EXPECT_EQ(take_calls(), c.expected(e(entity)));
        // Declared before the value and alive until the end of the round, since the returned text
        // may lie in this memory.
        TempAllocator temp;
        const PropertyValue name = scripts().get_property(instance, key, temp);
        ASSERT_EQ(name.type, PropertyType::String);
        EXPECT_STREQ(name.text, c.script_after);
        Array<u32> users(*default_allocator());
        scripts().entities_with_script("scripts.recorder", users);
        EXPECT_EQ(std::count(users.begin(), users.end(), entity),
                  std::string(c.script_after) == "scripts.recorder" ? 1 : 0);
        // Ends the entity and discards its calls, so the next case starts without leftovers.
        entity_manager()->destroy(entity);
        take_calls();
    }
}

// The unspawned call names both instances of the entity, newest first, although only instance 1
// goes. Instance 2 stays registered, which the lookups afterwards confirm.
TEST_F(ScriptWorldTest, DestroyingOneOfTwoInstancesListsBothAndKeepsTheEntityOnce)
{
    const Entity entity = spawn({0xffffffffu}, {{0, 1, "scripts.recorder"}, {0, 2, "scripts.recorder"}})[0];
    take_calls();
    Array<u32> users(*default_allocator());
    scripts().entities_with_script("scripts.recorder", users);
    // The list has an entry per instance, so one entity with two instances of the script appears
    // twice.
    EXPECT_EQ(users.size(), 2u);

    scripts().destroy(scripts().lookup(entity, 1));
    EXPECT_EQ(take_calls(), (Calls{"a:unspawned W {" + e(entity) + ",2," + e(entity) + ",1}"}));
    users.clear();
    scripts().entities_with_script("scripts.recorder", users);
    EXPECT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0], entity);
    Array<u32> ids(*default_allocator());
    scripts().instance_ids_with_script("scripts.recorder", entity, ids);
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(ids[0], 2u);
}

// The entity uses two scripts and each gets its own unspawned call. A second entity on the
// recorder shows that the removal does not reach the other users.
TEST_F(ScriptWorldTest, DestroyingAnEntityLeavesEveryScriptItUsed)
{
    const Entity entity = spawn({0xffffffffu}, {{0, 1, "scripts.recorder"}, {0, 2, "scripts.other"}})[0];
    const Entity other = spawn({0xffffffffu}, {{0, 1, "scripts.recorder"}})[0];
    take_calls();
    entity_manager()->destroy(entity);
    Calls calls = take_calls();
    // Sorted because the order in which different scripts are called is not part of the
    // expectation.
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (Calls{"a:unspawned W {" + e(entity) + ",1}", "b:unspawned W {" + e(entity) + ",2}"}));
    for (const char *name : {"scripts.recorder", "scripts.other"}) {
        Array<u32> users(*default_allocator());
        scripts().entities_with_script(name, users);
        EXPECT_EQ(std::count(users.begin(), users.end(), entity), 0) << name;
    }
    // Index 0 stands for no instance.
    EXPECT_EQ(scripts().first_instance(entity), 0u);
    // The other entity keeps its script and still gets messages.
    scripts().dispatch_all(IdString32("ping").id, 0);
    EXPECT_EQ(take_calls(), (Calls{"a:ping W {" + e(other) + ",1}"}));
}

// While editing, world_created, set_parent and broadcasts still reach the script; spawned and
// unspawned do not. The lists of users are kept up all the same, so the destroyed entity
// disappears from them without a call.
TEST_F(ScriptWorldTest, EditingSuppressesOnlySpawnedAndUnspawned)
{
    scripts().set_is_editing(true);
    const std::vector<Entity> made = spawn({0xffffffffu, 0}, {{0, 1, "scripts.recorder"}, {1, 1, "scripts.recorder"}});
    EXPECT_EQ(take_calls(),
              (Calls{"a:world_created W", "a:set_parent W {" + e(made[0]) + "," + e(made[1]) + "} {false,1}"}));
    scripts().broadcast(IdString32("hello").id, 0);
    EXPECT_EQ(take_calls(), (Calls{"a:hello W"}));
    entity_manager()->destroy(made[0]);
    EXPECT_TRUE(take_calls().empty());
    Array<u32> users(*default_allocator());
    scripts().entities_with_script("scripts.recorder", users);
    EXPECT_EQ(users.size(), 1u);
    // The child outlives its destroyed parent and is still listed.
    EXPECT_EQ(users[0], made[1]);
}

// The key reaches Lua as a signed 32-bit number: 0xfffffffe is 4294967294, and less 2^32 that is
// -2. A float array is spread into one argument per element, and an empty value adds no argument.
TEST_F(ScriptWorldTest, PropertiesReachTheScriptWithASignedKeyAndEveryElement)
{
    const Entity entity = spawn({0xffffffffu}, {{0, 4, "scripts.recorder"}})[0];
    take_calls();
    const u32 instance = scripts().lookup(entity, 4);
    // Values with an exact binary form, so their text in the recorded call has no rounding digits.
    const f32 floats[3] = {1.5f, -2.0f, 0.25f};
    struct Case {
        PropertyValue value;
        const char *arguments;
    };
    const Case cases[] = {
        {PropertyValue::none(), ""},
        {PropertyValue::boolean(true), " true"},
        {PropertyValue::from_float(0.5f), " 0.5"},
        {PropertyValue::string("tall"), " tall"},
        {PropertyValue::float_array(floats, 3), " 1.5 -2 0.25"},
    };
    const u32 key = 0xfffffffeu;
    for (const Case &c : cases) {
        scripts().set_property(instance, key, c.value);
        EXPECT_EQ(take_calls(), (Calls{"a:set_property W {" + e(entity) + ",4} -2" + c.arguments}));
    }
    // An instance without a script, or a stale one, makes no call.
    scripts().set_property(instance, property_key_from_path("script"), PropertyValue::string(""));
    take_calls();
    scripts().set_property(instance, key, PropertyValue::from_float(1.0f));
    scripts().set_property(0, key, PropertyValue::from_float(1.0f));
    EXPECT_TRUE(take_calls().empty());
}

// A message takes its arguments from the top of the caller's Lua stack, as many as the count says,
// and copies them after the instance list of each script's call.
TEST_F(ScriptWorldTest, MessagesReachTheirInstancesWithTheCallersArguments)
{
    const std::vector<Entity> made = spawn(
        {0xffffffffu, 0xffffffffu}, {{0, 1, "scripts.recorder"}, {0, 2, "scripts.recorder"}, {1, 1, "scripts.other"}});
    take_calls();
    const Entity a = made[0], b = made[1];
    lua_State *L = state();
    // Remembered so that the end of the test can check that the two values pushed next are still
    // there, and then remove them.
    const i32 top = lua_gettop(L);
    lua_pushinteger(L, 7);
    lua_pushstring(L, "go");
    const u32 ping = IdString32("ping").id;

    // Each instance of the entity listed twice gets the message once.
    scripts().dispatch_all(ping, 2);
    Calls calls = take_calls();
    std::sort(calls.begin(), calls.end());
    // Both instances of a arrive in one call, newest first, followed by the two stack values.
    EXPECT_EQ(calls, (Calls{"a:ping W {" + e(a) + ",2," + e(a) + ",1} 7 go", "b:ping W {" + e(b) + ",1} 7 go"}));

    // Listed instances only, grouped by script; a stale pair is skipped.
    const Entity entities[] = {a, b, a};
    // Read in step with the entities: (a,1), (b,9), (a,2). Entity b has no instance 9, so its
    // script gets no call, and the two pairs of a keep the given order. The count of 1 passes only
    // the topmost value, "go".
    const u32 ids[] = {1, 9, 2};
    scripts().dispatch(ping, entities, ids, 3, 1);
    EXPECT_EQ(take_calls(), (Calls{"a:ping W {" + e(a) + ",1," + e(a) + ",2} go"}));

    // Once per script, without instances.
    scripts().broadcast(IdString32("hello").id, 2);
    calls = take_calls();
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (Calls{"a:hello W 7 go", "b:hello W 7 go"}));

    // Nobody handles it: no call.
    scripts().broadcast(IdString32("unknown_message").id, 2);
    scripts().dispatch_all(IdString32("unknown_message").id, 2);
    EXPECT_TRUE(take_calls().empty());

    // The caller's values stay where they were.
    EXPECT_EQ(lua_gettop(L), top + 2);
    EXPECT_EQ(lua_tointeger(L, top + 1), 7);
    lua_settop(L, top);
    // More arguments named than the stack holds: only what is there is copied.
    scripts().broadcast(IdString32("hello").id, u32(top) + 5);
    // Both scripts are still called, and the surplus in the count raises no script error.
    EXPECT_EQ(take_calls().size(), 2u);
    EXPECT_TRUE(script_errors.empty());
}

// The "ping" calls among the recorded ones, sorted (scripts are called in map order).
Calls ping_calls(Calls calls)
{
    // The colon and the space pin the match to the callback's name. Such a call has at least the
    // world as an argument, so a space follows the name.
    std::erase_if(calls, [](const std::string &c) { return c.find(":ping ") == std::string::npos; });
    std::sort(calls.begin(), calls.end());
    return calls;
}

// Every step changes who uses which script and then pings all instances, so a listing left over
// from an earlier ping would show up as a wrong pair. The steps build on each other and cannot be
// reordered.
TEST_F(ScriptWorldTest, MessagesToAllInstancesFollowEveryChangeOfTheirScripts)
{
    const std::vector<Entity> made =
        spawn({0xffffffffu, 0xffffffffu, 0xffffffffu},
              {{0, 1, "scripts.recorder"}, {1, 1, "scripts.recorder"}, {2, 1, "scripts.recorder"}});
    const Entity a = made[0], b = made[1], c = made[2];
    const u32 ping = IdString32("ping").id;
    const u32 key = property_key_from_path("script");
    // A ping before the first change, so that step one already runs against a manager that has
    // listed its instances once.
    scripts().dispatch_all(ping, 0);
    take_calls();
    // Set by the step that spawns, and read by the expectations after it.
    Entity d = 0;
    struct Step {
        const char *what;
        std::function<void()> change;
        // Evaluated after the change, which lets an expectation name the entity that its own step
        // spawns. Both members are std::function because the lambdas capture.
        std::function<Calls()> expected;
    };
    const Step steps[] = {
        {"a second instance of b joins: b's instances newest first, where b was listed first",
         [&] { scripts().set_property(scripts().create(b, 2), key, PropertyValue::string("scripts.recorder")); },
         [&] { return Calls{"a:ping W {" + e(a) + ",1," + e(b) + ",2," + e(b) + ",1," + e(c) + ",1}"}; }},
        {"a leaves its script", [&] { scripts().set_property(scripts().lookup(a, 1), key, PropertyValue::string("")); },
         [&] { return Calls{"a:ping W {" + e(b) + ",2," + e(b) + ",1," + e(c) + ",1}"}; }},
        {"a joins another script",
         [&] { scripts().set_property(scripts().lookup(a, 1), key, PropertyValue::string("scripts.other")); },
         [&] {
             // The recorder's list is as before; a now appears under the second script, so the
             // same message makes two calls.
             return Calls{"a:ping W {" + e(b) + ",2," + e(b) + ",1," + e(c) + ",1}", "b:ping W {" + e(a) + ",1}"};
         }},
        {"c is destroyed", [&] { entity_manager()->destroy(c); },
         [&] {
             return Calls{"a:ping W {" + e(b) + ",2," + e(b) + ",1}", "b:ping W {" + e(a) + ",1}"};
         }},
        {"one of b's instances goes and the instances are compacted",
         [&] {
             scripts().destroy(scripts().lookup(b, 1));
             // Several collection steps in a row may move instances, so the expected pairs are
             // given by entity and id rather than by instance index.
             for (int i = 0; i < 16; ++i)
                 scripts().gc_step();
         },
         [&] {
             return Calls{"a:ping W {" + e(b) + ",2}", "b:ping W {" + e(a) + ",1}"};
         }},
        {"a new entity is spawned",
         [&] {
             d = spawn({0xffffffffu}, {{0, 4, "scripts.recorder"}})[0];
         },
         [&] {
             return Calls{"a:ping W {" + e(b) + ",2," + e(d) + ",4}", "b:ping W {" + e(a) + ",1}"};
         }},
        {"nothing changes", [] {},
         [&] {
             return Calls{"a:ping W {" + e(b) + ",2," + e(d) + ",4}", "b:ping W {" + e(a) + ",1}"};
         }},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        // The change makes calls of its own, such as unspawned and spawned; they are dropped
        // before the ping.
        take_calls();
        scripts().dispatch_all(ping, 0);
        EXPECT_EQ(ping_calls(take_calls()), step.expected());
    }
    EXPECT_TRUE(script_errors.empty());
}

// The outer ping lists its instances before the first callback runs, so both scripts are still
// called with the entities destroyed meanwhile. The nested hello is listed afterwards and names
// only the survivors, made[0] and made[2].
TEST_F(ScriptWorldTest, AMessageToAllFromACallbackSeesTheChangesTheOuterOneListedBefore)
{
    const std::vector<Entity> made = spawn(
        {0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu},
        {{0, 1, "scripts.recorder"}, {1, 1, "scripts.recorder"}, {2, 1, "scripts.other"}, {3, 1, "scripts.other"}});
    take_calls();
    // The first "ping" destroys one entity of each script and sends "hello" to all from within the call.
    struct Hook {
        ScriptComponentManager *scripts;
        Entity gone[2];
        // Limits the hook to the first ping, as the outer message also pings the second script.
        bool done;
    };
    // Lives on the test's stack while Lua holds a bare pointer to it, so on_record has to be
    // cleared before the test returns.
    Hook hook{&scripts(), {made[1], made[3]}, false};
    lua_State *L = state();
    lua_pushlightuserdata(L, &hook);
    lua_pushcclosure(
        L,
        [](lua_State *S) -> int {
            auto *h = static_cast<Hook *>(lua_touserdata(S, lua_upvalueindex(1)));
            // Argument 2 is the callback's name, since on_record receives label and name. The
            // destructions and the nested message below enter this function again with other
            // names, and those return here.
            if (h->done || std::strcmp(lua_tostring(S, 2), "ping") != 0)
                return 0;
            h->done = true;
            for (Entity gone : h->gone)
                entity_manager()->destroy(gone);
            h->scripts->dispatch_all(IdString32("hello").id, 0);
            return 0;
        },
        1);
    lua_setglobal(L, "on_record");
    scripts().dispatch_all(IdString32("ping").id, 0);
    // With the global nil, record() skips the hook, so the second ping below runs without it.
    lua_pushnil(L);
    lua_setglobal(L, "on_record");
    Calls calls = take_calls();
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls,
              (Calls{"a:hello W {" + e(made[0]) + ",1}", "a:ping W {" + e(made[0]) + ",1," + e(made[1]) + ",1}",
                     "a:unspawned W {" + e(made[1]) + ",1}", "b:hello W {" + e(made[2]) + ",1}",
                     "b:ping W {" + e(made[2]) + ",1," + e(made[3]) + ",1}", "b:unspawned W {" + e(made[3]) + ",1}"}));
    // The next one lists what is left.
    scripts().dispatch_all(IdString32("ping").id, 0);
    EXPECT_EQ(ping_calls(take_calls()), (Calls{"a:ping W {" + e(made[0]) + ",1}", "b:ping W {" + e(made[2]) + ",1}"}));
    EXPECT_TRUE(script_errors.empty());
}

// Each module is used by two spawns, yet one report is expected in total, either a script error or
// a logged error. The instances still exist and keep the name they were given, but neither
// messages nor destruction lead to a call.
TEST_F(ScriptWorldTest, UnusableModulesAreReportedOnceAndLeaveInstancesWithoutCalls)
{
    struct Case {
        const char *module;
        const char *report; // in the script error, or in the logged error
        bool script_error;
    };
    const Case cases[] = {
        {"scripts.broken", "the module breaks", true},
        {"scripts.missing", "no lua resource `scripts/missing`", true},
        {"scripts.no_component", "has no \"component\" table", false},
        {"scripts.not_a_table", "has no \"component\" table", false},
        {"scripts.component_not_a_table", "has no \"component\" table", false},
        {"../scripts/recorder", "refused", false},
        {"scripts/recorder", "refused", false},
        {"scripts\\recorder", "refused", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.module);
        script_errors.clear();
        log_errors.clear();
        const Entity first = spawn({0xffffffffu}, {{0, 1, c.module}})[0];
        const Entity second = spawn({0xffffffffu}, {{0, 1, c.module}})[0];
        const std::vector<std::string> &reports = c.script_error ? script_errors : log_errors;
        ASSERT_EQ(script_errors.size() + log_errors.size(), 1u);
        EXPECT_NE(reports[0].find(c.report), std::string::npos) << reports[0];
        // Logged errors quote the module as it was written. Script errors are not held to that:
        // the one for scripts.missing, for example, gives the path with slashes.
        if (!c.script_error) {
            EXPECT_NE(reports[0].find(c.module), std::string::npos) << reports[0];
        }
        TempAllocator temp;
        const PropertyValue name =
            scripts().get_property(scripts().lookup(first, 1), property_key_from_path("script"), temp);
        EXPECT_STREQ(name.text, c.module);
        scripts().dispatch_all(IdString32("ping").id, 0);
        scripts().broadcast(IdString32("hello").id, 0);
        entity_manager()->destroy(first);
        entity_manager()->destroy(second);
        EXPECT_TRUE(take_calls().empty());
        EXPECT_EQ(script_errors.size() + log_errors.size(), 1u);
    }
    // A component table with keys that name nothing keeps the functions that have names.
    const Entity odd = spawn({0xffffffffu}, {{0, 1, "scripts.odd_keys"}})[0];
    // The module has neither world_created nor set_parent, so spawned is the only call of this
    // spawn.
    EXPECT_EQ(take_calls(), (Calls{"o:spawned W {" + e(odd) + ",1}"}));
    // The entries under 1, true, a table and 2.5 are left out, which leaves the single key for
    // spawned.
    EXPECT_EQ(scripts().script_type(IdString64("scripts.odd_keys").id)->keys.size(), 1u);
}

// Live registry entries: freed references hold numbers (the free list), everything else is held.
u32 held_registry_entries(lua_State *L)
{
    u32 count = 0;
    lua_pushnil(L);
    // lua_next takes the key and pushes the next key and value. Only the value is popped, as the
    // key drives the next step; at the end nothing is pushed, so the stack is as it was.
    while (lua_next(L, LUA_REGISTRYINDEX) != 0) {
        count += lua_type(L, -1) != LUA_TNUMBER;
        lua_pop(L, 1);
    }
    return count;
}

// The count is taken with no world alive, both before and after the rounds. Over 100 rounds, even
// one reference kept per world would raise it by 100.
TEST_F(ScriptWorldTest, WorldsWithScriptsLeaveTheLuaRegistryAsTheyFoundIt)
{
    destroy_world(world);
    world = nullptr;
    lua_State *L = state();
    const u32 before = held_registry_entries(L);
    for (int round = 0; round < 100; ++round) {
        World *w = make_world();
        // Two working scripts and one whose module raises an error, so that the failed load is
        // covered by the count as well.
        spawn({0xffffffffu, 0}, {{0, 1, "scripts.recorder"}, {1, 1, "scripts.other"}, {1, 2, "scripts.broken"}}, w);
        // Shows that a live world does hold registry entries; otherwise the equality at the end
        // would prove nothing.
        EXPECT_GT(held_registry_entries(L), before);
        destroy_world(w);
    }
    EXPECT_EQ(held_registry_entries(L), before);
    // Each world saw its own world_created and world_destroyed (each world is another world value: W!).
    const Calls calls = take_calls();
    const auto count = [&](const std::string &call) {
        // A match at position 0 is a prefix test, so "a:world_created W" also counts the calls
        // logged with W!.
        return std::count_if(calls.begin(), calls.end(), [&](const std::string &c) { return c.rfind(call, 0) == 0; });
    };
    EXPECT_EQ(count("a:world_created W"), 100);
    EXPECT_EQ(count("b:world_destroyed W"), 100);
}

// Three calls in a fixed order: unspawned for the world's own entity, unspawned for the instance
// on the foreign entity, and world_destroyed after both, while the script can still be called.
TEST_F(ScriptWorldTest, DestroyingTheWorldUnspawnsWhatIsLeftThenEndsEachScript)
{
    const Entity entity = spawn({0xffffffffu}, {{0, 1, "scripts.recorder"}})[0];
    take_calls();
    // Instances of an entity the world does not own stay until the component goes.
    const u32 loose = scripts().create(entity_manager()->create(nullptr), 5);
    scripts().set_property(loose, property_key_from_path("script"), PropertyValue::string("scripts.recorder"));
    take_calls();
    destroy_world(world);
    world = nullptr;
    const Calls calls = take_calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], "a:unspawned W {" + e(entity) + ",1}");
    // Only the start is compared, because the handle of the foreign entity was not kept.
    EXPECT_EQ(calls[1].rfind("a:unspawned W {e", 0), 0u);
    EXPECT_EQ(calls[2], "a:world_destroyed W");
}

// A message copies its arguments, so 6000 values already on the stack would need 6000 more slots
// and then some. The call is given up before the script runs, is reported as a script error, and
// leaves the caller's values alone.
TEST_F(ScriptWorldTest, ACallWithoutRoomOnTheLuaStackIsAScriptError)
{
    spawn({0xffffffffu}, {{0, 1, "scripts.recorder"}});
    take_calls();
    lua_State *L = state();
    const i32 top = lua_gettop(L);
    const i32 many = 6000;
    // Lua requires room to be reserved before a C function pushes this many values; this covers
    // the originals, not the copies.
    ASSERT_TRUE(lua_checkstack(L, many));
    for (i32 i = 0; i < many; ++i)
        lua_pushinteger(L, i);
    scripts().dispatch_all(IdString32("ping").id, u32(many));
    scripts().broadcast(IdString32("hello").id, u32(many));
    EXPECT_TRUE(take_calls().empty());
    // Only one script is in use, so the two messages give one error each.
    ASSERT_EQ(script_errors.size(), 2u);
    EXPECT_NE(script_errors[0].find("no room"), std::string::npos) << script_errors[0];
    EXPECT_EQ(lua_gettop(L), top + many);
    // The same call with a few of them works.
    scripts().broadcast(IdString32("hello").id, 2);
    // The values run from 0 to 5999, and a count of 2 takes the topmost ones, 5998 and 5999, in
    // stack order.
    EXPECT_EQ(take_calls(), (Calls{"a:hello W 5998 5999"}));
    lua_settop(L, top);
}

} // namespace ironfern::script_component_test
