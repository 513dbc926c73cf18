// The World script module over a booted game with two unit resources: spawning in every pose and material form,
// the unit lists and lookups, linking by script node indices, the world's frame and its step, time, loading and
// destroying levels (object sets and the old argument list among them), data, equality and the subsystem values.
#include "foundation/global_random_state.h"
#include "plugin/plugins.h"
#include "render/material.h"
#include "render/mesh_object.h"
#include "unit_script_fixture.h"
#include "world/level.h"
#include "world/level_resource.h"
#include "writers/level_writer.h"

#include <cmath>
#include <map>

namespace ironfern::application_test {
namespace world_module_test {

// The spawn callback has no user pointer, so the count has to live in a global. It is set back to
// 0 before each spawn that is checked.
u32 g_spawned_notices = 0;
void count_spawned(Unit *const *, u32 count)
{
    // Adds the size of the batch and not 1, since one notice can cover several units.
    g_spawned_notices += count;
}
// Callbacks are registered and removed as a pair, so the spawn counter needs a partner even though
// unspawning is of no interest here.
void ignore_unspawned(Unit *const *, u32) {}

// One argument list with the pose it should give. Only z and w of the rotation are compared, so a
// case has to use the identity or a turn about z.
struct SpawnCase {
    const char *arguments; // after the world and the name
    Vector3 position;
    Quaternion rotation;
    bool events;
};

// Walks through the argument forms of spawn_unit. Position, rotation or a whole matrix are
// recognised by type, the material comes after them, and the event flag last. A nil keeps the
// material's place so that the flag behind it is still read as the flag.
TEST(WorldModule, SpawnReadsThePoseMaterialAndEventFlagByPosition)
{
    UnitScript s;
    s.boot_units();
    ASSERT_TRUE(plugins_add_units_callbacks(count_spawned, ignore_unspawned));
    // A quaternion holds the sine and cosine of half the angle: for 90 degrees both are those of
    // 45 degrees, about 0.7071.
    const f32 h = 0.70710678f; // a quarter turn about z
    const SpawnCase cases[] = {
        {"", {0, 0, 0}, {0, 0, 0, 1}, true},
        {", Vector3(1, 2, 3)", {1, 2, 3}, {0, 0, 0, 1}, true},
        {", Quaternion(Vector3(0, 0, 1), math.pi / 2)", {0, 0, 0}, {0, 0, h, h}, true},
        {", Vector3(4, 5, 6), Quaternion(Vector3(0, 0, 1), math.pi / 2)", {4, 5, 6}, {0, 0, h, h}, true},
        {", Matrix4x4.from_quaternion_position(Quaternion(Vector3(0, 0, 1), math.pi / 2), Vector3(7, 8, 9))",
         {7, 8, 9},
         {0, 0, h, h},
         true},
        {", Vector3(1, 0, 0), 'materials/not_loaded'", {1, 0, 0}, {0, 0, 0, 1}, true},
        {", Vector3(1, 0, 0), IdString64('materials/not_loaded'), true", {1, 0, 0}, {0, 0, 0, 1}, true},
        {", Vector3(0, 1, 0), nil, false", {0, 1, 0}, {0, 0, 0, 1}, false},
        {", nil, false", {0, 0, 0}, {0, 0, 0, 1}, false},
        {", nil, nil", {0, 0, 0}, {0, 0, 0, 1}, true},
    };
    s.run("w = Application.new_world()");
    for (const SpawnCase &c : cases) {
        SCOPED_TRACE(c.arguments);
        g_spawned_notices = 0;
        ASSERT_EQ(s.run(std::string("u = World.spawn_unit(w, 'units/crate'") + c.arguments + ") return Unit.alive(u)"),
                  "true");
        const Unit *u = s.unit("u");
        // Node 0 is the root, so its world pose is the pose the unit was spawned with. Elements 12
        // to 14 of the matrix are the translation.
        const Matrix4x4 &root = u->scene_graph.world[0];
        EXPECT_NEAR(root.m[12], c.position.x, 1e-6f);
        EXPECT_NEAR(root.m[13], c.position.y, 1e-6f);
        EXPECT_NEAR(root.m[14], c.position.z, 1e-6f);
        const Quaternion q = Matrix4x4::rotation(root);
        // A rotation and its negation are one rotation.
        const f32 sign = q.w * c.rotation.w + q.z * c.rotation.z < 0 ? -1.0f : 1.0f;
        EXPECT_NEAR(sign * q.z, c.rotation.z, 1e-5f);
        EXPECT_NEAR(sign * q.w, c.rotation.w, 1e-5f);
        // The flag decides only whether the callbacks are told. The unit is spawned either way, as
        // the total of ten at the end shows.
        EXPECT_EQ(g_spawned_notices, c.events ? 1u : 0u);
    }
    // The callbacks are registered outside this game, so they are removed before later tests spawn
    // units of their own.
    plugins_remove_units_callbacks(count_spawned, ignore_unspawned);
    EXPECT_EQ(s.run("return World.num_units(w), #World.units(w)"), "10,10");
}

TEST(WorldModule, AMaterialTableNamingAnUnloadedMaterialIsReportedWithTheUnitsResource)
{
    UnitScript s;
    s.boot_units();
    Warnings warnings("Lua");
    // The crate has no mesh, so there is no slot for 'body' to fill. The missing material is
    // reported all the same, and the unit is still spawned.
    EXPECT_EQ(s.run("w = Application.new_world() "
                    "u = World.spawn_unit(w, 'units/crate', Vector3(0, 0, 0), { body = 'materials/missing' }) "
                    "return Unit.alive(u)"),
              "true");
    ASSERT_EQ(warnings.texts.size(), 1u);
    EXPECT_EQ(warnings.texts[0], std::string("Missing material referred to by the unit `") + format_id64(CRATE) + "`");
}

TEST(WorldModule, AMaterialTableSetsItsSlotsEvenToAMaterialThatIsNotLoaded)
{
    UnitScript s;
    // The second argument adds "units/meshed", the one unit here with material slots.
    s.boot_units(EMPTY_BOOT_SCRIPT, true);
    Warnings warnings("Lua");
    ASSERT_EQ(s.run("w = Application.new_world() "
                    "u = World.spawn_unit(w, 'units/meshed', Vector3(0, 0, 0), "
                    "{ body = 'materials/missing', [IdString64('no_such_slot')] = 'materials/missing' }) "
                    "return Unit.alive(u)"),
              "true");
    // One warning per pair, the slot no mesh has included.
    ASSERT_EQ(warnings.texts.size(), 2u);
    EXPECT_EQ(warnings.texts[1], std::string("Missing material referred to by the unit `") + format_id64(MESHED) + "`");
    const Unit *u = s.unit("u");
    ASSERT_EQ(u->meshes.size(), 1u);
    const MeshObject &mesh = *u->meshes[0].mesh;
    // The slots follow the order in the geometry: 0 is "body", 1 is "trim". A slot set to a
    // material that is not loaded still holds a material object and not null.
    ASSERT_EQ(mesh.materials.size(), 2u);
    ASSERT_NE(mesh.materials[0], nullptr);
    ASSERT_NE(mesh.materials[1], nullptr);
    // The spawn registers a mesh's materials before the mesh; a slot set afterwards comes after it.
    EXPECT_GT(mesh.materials[0]->handle, mesh.handle) << "body is set";
    EXPECT_LT(mesh.materials[1]->handle, mesh.handle) << "trim keeps its spawn material";
}

TEST(WorldModule, APoseThatIsNoTemporaryOfItsKindSpawnsNothingAndWarns)
{
    UnitScript s;
    s.boot_units();
    Warnings warnings("Lua");
    // An engine value that is not an id where the material is read (here a unit).
    EXPECT_EQ(s.run("w = Application.new_world() u = World.spawn_unit(w, 'units/crate') "
                    "return select('#', World.spawn_unit(w, 'units/crate', u)), World.num_units(w)"),
              "0,1");
    EXPECT_EQ(warnings.texts.size(), 1u);
    // A resource that is not loaded spawns nothing.
    EXPECT_EQ(s.run("return select('#', World.spawn_unit(w, 'units/none')), World.num_units(w)"), "0,1");
}

TEST(WorldModule, UnitListsKeepSpawnOrderAndUnitsByResourceIsATableEvenWhenEmpty)
{
    UnitScript s;
    s.boot_units();
    // The unit in the middle is destroyed, so the list has to close the gap and keep a before c. A
    // resource whose units are all gone gives an empty table, which a script can loop over without
    // a check, while the lookups by id and by name return no value when nothing matches.
    EXPECT_EQ(s.run(R"(
        w = Application.new_world()
        local a, b, c = World.spawn_unit(w, 'units/crate'), World.spawn_unit(w, 'units/small'),
                        World.spawn_unit(w, 'units/crate')
        World.destroy_unit(w, b)
        local list = World.units(w)
        local crates = World.units_by_resource(w, IdString64('units/crate'))
        local none = World.units_by_resource(w, 'units/small')
        return World.num_units(w), list[1] == a and list[2] == c, #crates, type(none), #none,
               select('#', World.unit_by_id(w, 'some/id')), select('#', World.unit_by_name(w, 'nobody')))"),
              "2,true,2,table,0,0,0");
}

TEST(WorldModule, UnitByNamePicksEachOfSeveralUnitsAboutEquallyOften)
{
    UnitScript s;
    s.boot_units();
    s.run("w = Application.new_world()");
    World *world = s.world("w");
    const IdString64 guard("guard");
    Unit *guards[3];
    // Spawned from C++, where the last argument gives the unit its name. All three share one name,
    // so the lookup has to choose among them.
    for (Unit *&g : guards)
        g = world->spawn_unit(CRATE, IdString64(), Matrix4x4::identity(), 0, nullptr, true, guard);
    // A unit with another name. Were it ever picked, the three counts would add up to less than
    // 3000.
    world->spawn_unit(SMALL, IdString64(), Matrix4x4::identity(), 0, nullptr, true, IdString64("other"));
    for (u32 i = 0; i < 3; ++i)
        s.set_unit_global(("g" + std::to_string(i)).c_str(), guards[i]);
    // A fixed seed makes the draws the same in each run, so the result cannot vary by chance.
    seed_global_random_state(12345);
    // An even choice gives about 3000 / 3 = 1000 picks per unit, with a standard deviation of
    // about 26. The limits of 850 and 1150 are far wider than that, yet would catch a lookup that
    // favours one unit.
    EXPECT_EQ(s.run(R"(
        local counts = {0, 0, 0}
        for i = 1, 3000 do
            local u = World.unit_by_name(w, 'guard')
            for k, g in ipairs({g0, g1, g2}) do if u == g then counts[k] = counts[k] + 1 end end
        end
        local fair = true
        for k = 1, 3 do fair = fair and counts[k] > 850 and counts[k] < 1150 end
        return fair, counts[1] + counts[2] + counts[3])"),
              "true,3000");
}

TEST(WorldModule, LinkUnitReadsScriptNodeIndicesInBothForms)
{
    UnitScript s;
    s.boot_units();
    // The short form links the first node of the child to the first node of the parent. The long
    // form names both nodes, here node 2 of b and node 3 of the parent.
    ASSERT_EQ(s.run(R"(
        w = Application.new_world()
        parent = World.spawn_unit(w, 'units/crate', Vector3(10, 0, 0))
        a = World.spawn_unit(w, 'units/small')
        b = World.spawn_unit(w, 'units/small')
        World.link_unit(w, a, parent)
        World.link_unit(w, b, 2, parent, 3))"),
              "");
    const Unit *parent = s.unit("parent");
    const Unit *a = s.unit("a");
    const Unit *b = s.unit("b");
    EXPECT_EQ(a->parent, parent);
    EXPECT_EQ(b->parent, parent);
    // Kind 2: the node follows a node of the parent graph.
    EXPECT_EQ(a->scene_graph.link_kind_of(0), 2u);
    EXPECT_EQ(a->scene_graph.parent_of(0), 0u);
    // Script indices start at 1 and those of the graph at 0, so child node 2 is checked as 1 and
    // parent node 3 as 2.
    EXPECT_EQ(b->scene_graph.link_kind_of(1), 2u);
    EXPECT_EQ(b->scene_graph.parent_of(1), 2u);

    // Node indices outside either graph link nothing and say so.
    Warnings warnings("Lua");
    // The small unit has two nodes and the crate three, so 3 on the child and 4 on the parent are
    // one too many, and 0 lies below the first. Each call gives its own warning and leaves c
    // without a parent.
    EXPECT_EQ(s.run("c = World.spawn_unit(w, 'units/small') World.link_unit(w, c, 3, parent) "
                    "World.link_unit(w, c, parent, 4) World.link_unit(w, c, 0, parent, 1)"),
              "");
    EXPECT_EQ(warnings.texts.size(), 3u);
    EXPECT_EQ(s.unit("c")->parent, nullptr);
    EXPECT_EQ(s.run("World.unlink_unit(w, a)"), "");
    EXPECT_EQ(a->parent, nullptr);
}

// The game's update hands its step on; each frame runs the snippet held by the global frame_code.
const char FRAME_HOOK_SCRIPT[] = R"(
function init() end
function update(dt) game_dt = dt if on_frame then on_frame() end end
function render() end
function shutdown() end
)";

// A call with the two steps the world should report afterwards. A negative number means that the
// call must leave that step alone, so a real step in this table cannot be negative.
struct StepCase {
    const char *call;
    f32 delta_time;       // negative: as before
    f32 scene_delta_time; // negative: as before
    bool warns;
};

// Shows which clock each call moves: update moves both, the animation calls only the world's time
// and frame count, and update_scene only the scene's step. A step that is not finite moves neither
// and gives one warning.
TEST(WorldModule, UpdatesTakeTheFramesStepUnlessGivenOne)
{
    UnitScript s;
    s.boot_units(FRAME_HOOK_SCRIPT);
    // The game's step is the clamped measured frame time: a range of one value makes it known.
    s.app->time_step_policy().system_min = 0.125f;
    // With equal limits, whatever time was measured is clamped to 0.125. That number is exact in
    // binary, so the comparisons below need no tolerance.
    s.app->time_step_policy().system_max = 0.125f;
    s.run("w = Application.new_world() called = false");
    World *world = s.world("w");
    // The cases share one world and run in order. The step 1e300 is finite as a Lua number but too
    // large for a 32-bit float, so it is refused like an infinity.
    const StepCase cases[] = {
        {"World.update(w)", 0.125f, 0.125f, false},
        {"World.update(w, nil)", 0.125f, 0.125f, false},
        {"w:update(0.5)", 0.5f, 0.5f, false},
        {"World.update_animations(w)", 0.125f, -1, false},
        {"World.update_animations(w, 2)", 2.0f, -1, false},
        {"World.update_scene(w)", -1, 0.125f, false},
        {"World.update_scene(w, 0.25)", -1, 0.25f, false},
        {"World.update_animations_with_callback(w, 0.75, function() called = true end)", 0.75f, -1, false},
        {"World.update(w, 0/0)", -1, -1, true},
        {"World.update(w, math.huge)", -1, -1, true},
        {"World.update_animations(w, 1e300)", -1, -1, true},
        {"World.update_scene(w, -1/0)", -1, -1, true},
        {"World.update_animations_with_callback(w, 0/0, function() called = true end)", -1, -1, true},
    };
    for (const StepCase &c : cases) {
        SCOPED_TRACE(c.call);
        // The state is read before each case because the world carries it over from the case
        // before; the expectations are changes relative to these values.
        const f32 time = world->time();
        const f32 delta_time = world->delta_time();
        const f32 scene_delta_time = world->scene_delta_time();
        const u32 frame = world->frame();
        Warnings warnings("Lua");
        // The call is only stored here. It runs inside the game's own update, where the frame's
        // step is the one a call without a number has to take.
        s.run(std::string("on_frame = function() ") + c.call + " end");
        ASSERT_TRUE(s.app->update());
        EXPECT_EQ(s.run("return game_dt"), "0.125");
        // Time and frame count move together with the animation step, so this one condition
        // decides all three checks. After a refused step or a scene update they keep their earlier
        // values.
        const bool animated = c.delta_time >= 0;
        EXPECT_EQ(world->delta_time(), animated ? c.delta_time : delta_time);
        EXPECT_EQ(world->time(), animated ? time + c.delta_time : time);
        EXPECT_EQ(world->frame(), animated ? frame + 1 : frame);
        EXPECT_EQ(world->scene_delta_time(), c.scene_delta_time >= 0 ? c.scene_delta_time : scene_delta_time);
        EXPECT_EQ(warnings.texts.size(), c.warns ? 1u : 0u);
        if (c.warns && !warnings.texts.empty()) {
            EXPECT_NE(warnings.texts[0].find("the time step is not a finite number"), std::string::npos);
        }
    }
    // A world without animation players never calls back.
    EXPECT_EQ(s.run("return called"), "false");
    // The callback's reference is given back: the registry hands the same one out again.
    lua_pushboolean(s.state, 1);
    // Taking a reference and giving it back puts it at the head of the registry's free list. The
    // call below takes and releases the same one; if it kept it, the last luaL_ref would return a
    // different number.
    const int free_reference = luaL_ref(s.state, LUA_REGISTRYINDEX);
    luaL_unref(s.state, LUA_REGISTRYINDEX, free_reference);
    s.run("World.update_animations_with_callback(w, 0, function() end)");
    lua_pushboolean(s.state, 1);
    EXPECT_EQ(luaL_ref(s.state, LUA_REGISTRYINDEX), free_reference);
}

TEST(WorldModule, AUnitMovedFromAScriptIsPlacedByTheWorldsUpdate)
{
    UnitScript s;
    s.boot_units();
    // Four units in two worlds: u and v in w, stranger in the other world, and dead, a value whose
    // unit no longer exists.
    s.run("w = Application.new_world() other = Application.new_world() "
          "u = World.spawn_unit(w, 'units/crate') v = World.spawn_unit(w, 'units/crate') "
          "stranger = World.spawn_unit(other, 'units/crate') "
          "dead = World.spawn_unit(w, 'units/crate') World.destroy_unit(w, dead)");
    // Reads the world position of node 3, the hand. It lies 2 along x from the root, so it shows
    // whether a move of the root has reached the nodes below.
    const auto hand = [&](const char *unit) {
        return s.run(std::string("return Vector3.to_string(Unit.world_position(") + unit + ", 3))");
    };
    s.run("Unit.set_local_position(u, 1, Vector3(3, 0, 0)) Unit.set_local_position(v, 1, Vector3(0, 4, 0))");
    // Setting a local position does not touch the world poses yet: the hand stays where it was
    // spawned until the world is updated.
    EXPECT_EQ(hand("u"), "(2, 0, 0)");
    EXPECT_EQ(s.run("World.update(w, 0.5)"), "");
    // Nodes below the root follow it within the same update.
    EXPECT_EQ(hand("u"), "(5, 0, 0)");
    EXPECT_EQ(hand("v"), "(2, 4, 0)");

    // One unit at once: the others wait for the world's update.
    s.run("Unit.set_local_position(u, 1, Vector3(0, 0, 1)) Unit.set_local_position(v, 1, Vector3(0, 0, 2)) "
          "Unit.set_local_position(stranger, 1, Vector3(0, 0, 3))");
    Warnings warnings("Unit");
    EXPECT_EQ(s.run("World.update_unit(w, u) World.update_unit(w, dead) World.update_unit(w, nil) "
                    "World.update_unit(w, stranger)"),
              "");
    // u has moved to (0, 0, 1) + (2, 0, 0), while v still shows its place from the last world
    // update although its root was given a new one.
    EXPECT_EQ(hand("u"), "(2, 0, 1)");
    EXPECT_EQ(hand("v"), "(2, 4, 0)");
    // A unit of another world is refused by name; dead units and nil are no unit and change nothing.
    ASSERT_EQ(warnings.texts.size(), 1u);
    EXPECT_NE(warnings.texts[0].find("belongs to another world"), std::string::npos);
    // The refused unit keeps its old world position, even though its local position has already
    // been changed.
    EXPECT_EQ(hand("stranger"), "(2, 0, 0)");
}

TEST(WorldModule, TimeLevelsDataEqualityAndSubsystems)
{
    UnitScript s;
    s.boot_units();
    s.run("w = Application.new_world() other = Application.new_world()");
    World *world = s.world("w");
    // Two steps tell the two values apart: the time is their sum, 0.25 + 0.5 = 0.75, and the delta
    // is the last one alone.
    world->advance_time(0.25f);
    world->advance_time(0.5f);
    EXPECT_EQ(s.run("return World.time(w), World.delta_time(w)"), "0.75,0.5");
    EXPECT_EQ(s.run("return World.num_levels(w), #World.levels(w)"), "0,0");
    // The function always fails, so it is called through pcall, which returns false and the
    // message. The text is compared whole, so it has to arrive without a script position in front.
    EXPECT_EQ(s.run("return pcall(World.level, w)"),
              "false,World.level has been deprecated. The world can now contain multiple Levels. Use the reference "
              "returned by World.load_level or the list returned by World.levels instead.");
    // The keys form a path: after 'a', 'b' is set, 'a' alone also counts as present. The data
    // belongs to one world, so the other does not have it.
    EXPECT_EQ(s.run("World.set_data(w, 'a', 'b', 3) "
                    "return World.get_data(w, 'a', 'b'), World.has_data(w, 'a'), World.has_data(other, 'a')"),
              "3,true,false");
    // Lua does not call __eq for a world and a number, so the metamethod is called by hand to
    // check that it answers false and raises no error.
    EXPECT_EQ(s.run("return w == Application.worlds()[1], w == other, World.__eq(w, 7)"), "true,false,false");

    EXPECT_EQ(world->flow_callback_object(), FlowCallbackContext::NO_LUA_REFERENCE);
    s.run("World.set_flow_callback_object(w, { on_spawn = function() end })");
    const i32 first = world->flow_callback_object();
    EXPECT_NE(first, FlowCallbackContext::NO_LUA_REFERENCE);
    // Replaces the first object. The world must still hold a real reference afterwards, not the
    // marker for none.
    s.run("World.set_flow_callback_object(w, {})");
    EXPECT_NE(world->flow_callback_object(), FlowCallbackContext::NO_LUA_REFERENCE);

    // Each subsystem is one value per object; the pose is the identity until something sets it.
    const auto kind = [](const void *subsystem) { return std::string(subsystem ? "userdata" : "nil"); };
    EXPECT_EQ(s.run("return type(World.physics_world(w)), type(World.sonella_world(w)), type(World.storyteller(w)), "
                    "type(World.scatter_system(w)), rawequal(World.sonella_world(w), World.sonella_world(w))"),
              kind(world->physics_world()) + "," + kind(world->sound_world()) + "," + kind(world->storyteller()) + "," +
                  kind(world->scatter_system()) + ",true");
    // The debug camera is not the camera the world was last rendered through.
    Matrix4x4 rendered = Matrix4x4::identity();
    rendered.m[12] = 4.0f;
    world->set_last_render(rendered, 1.0);
    EXPECT_EQ(s.run("return Matrix4x4.to_elements(World.debug_camera_pose(w))"), "1,0,0,0,1,0,0,0,1,0,0,0");
    // The script sees twelve elements, three from each of the four rows. Element 13 is the second
    // of the last row and therefore comes out as the eleventh number.
    world_c_api_debug_camera_pose(world)->m[13] = 2.0f;
    EXPECT_EQ(s.run("return Matrix4x4.to_elements(World.debug_camera_pose(w))"), "1,0,0,0,1,0,0,0,1,0,2,0");
    EXPECT_EQ(s.run("return select('#', World.replay(w))"), "0");
}

// Two levels of crates: "levels/two" (unit ids 1 and 2, no sets) and "levels/sets" (id 1 in no set, id 2 in "A",
// id 3 in "B").
test::LevelUnitDesc crate_record(u64 id, u64 name)
{
    // The record points to the crate, which boot_units puts in the boot package, so levels made of
    // these records have a unit resource to spawn from.
    test::LevelUnitDesc unit;
    unit.id = id;
    unit.name = name;
    unit.resource = CRATE.id;
    return unit;
}

std::vector<ApplicationFixture::BootResource> level_resources()
{
    test::LevelDesc two;
    for (u64 id : {1, 2})
        two.units.push_back(crate_record(id, 0x100 + id));
    test::LevelDesc sets;
    sets.object_sets = {"A", "B"};
    // Looked up by id - 1: unit 1 has 0, meaning no set, unit 2 has "A" and unit 3 has "B".
    const u32 set_ids[] = {0, IdString32("A").id, IdString32("B").id};
    for (u64 id : {1, 2, 3}) {
        sets.units.push_back(crate_record(id, 0x200 + id));
        if (set_ids[id - 1] != 0)
            sets.units.back().object_sets = {set_ids[id - 1]};
    }
    return {{LevelResource::RESOURCE_TYPE, IdString64("levels/two").id, test::write_level(two).bytes},
            {LevelResource::RESOURCE_TYPE, IdString64("levels/sets").id, test::write_level(sets).bytes}};
}

// A level reaches the script as its bare address, so this cast is valid only while the level is
// loaded. After destroy_level the global still holds the old address and must not be read this
// way.
Level *level_global(UnitScript &s, const char *global)
{
    lua_getglobal(s.state, global);
    Level *level = lua_type(s.state, -1) == LUA_TLIGHTUSERDATA ? static_cast<Level *>(lua_touserdata(s.state, -1))
                                                               : nullptr;
    lua_pop(s.state, 1);
    return level;
}

// The rows of a pose are its scaled axes, so their length is the scale whatever the rotation. With
// scale 2 and a quarter turn about z, row 0 is (0, 2, 0) and its length is 2.
f32 row_length(const Matrix4x4 &m, u32 row)
{
    return std::sqrt(m.m[4 * row] * m.m[4 * row] + m.m[4 * row + 1] * m.m[4 * row + 1] +
                     m.m[4 * row + 2] * m.m[4 * row + 2]);
}

struct LoadLevelCase {
    const char *arguments; // after the world
    Vector3 position;
    f32 rotation_z;        // z of the rotation quaternion (w positive)
    Vector3 scale;
    u64 id;
};

TEST(WorldModule, LoadLevelReadsNamePositionRotationScaleAndIdByPosition)
{
    UnitScript s;
    s.boot_units(EMPTY_BOOT_SCRIPT, false, level_resources());
    const f32 h = 0.70710678f;
    const u64 tag = IdString64("tag").id;
    // The arguments after the name are position, rotation, scale and id. They are read by place,
    // so a nil has to fill each one that is skipped, as in the fourth case. The id can be a string
    // or an IdString64 and gives the same number.
    const LoadLevelCase cases[] = {
        {"'levels/two'", {0, 0, 0}, 0, {1, 1, 1}, 0},
        {"IdString64('levels/two'), Vector3(1, 2, 3)", {1, 2, 3}, 0, {1, 1, 1}, 0},
        {"'levels/two', Vector3(1, 2, 3), Quaternion(Vector3(0, 0, 1), math.pi / 2)", {1, 2, 3}, h, {1, 1, 1}, 0},
        {"'levels/two', nil, nil, Vector3(1, 2, 3), 'tag'", {0, 0, 0}, 0, {1, 2, 3}, tag},
        {"'levels/two', Vector3(4, 5, 6), Quaternion(Vector3(0, 0, 1), math.pi / 2), Vector3(2, 2, 2), "
         "IdString64('tag')",
         {4, 5, 6},
         h,
         {2, 2, 2},
         tag},
    };
    s.run("w = Application.new_world()");
    u32 loaded = 0;
    for (const LoadLevelCase &c : cases) {
        SCOPED_TRACE(c.arguments);
        // The counter goes up while the snippet is being built. As no level is destroyed here, it
        // is the place, counted from 1, where the new level must appear in the list.
        ASSERT_EQ(s.run(std::string("l = World.load_level(w, ") + c.arguments + ") return World.levels(w)[" +
                        std::to_string(++loaded) + "] == l"),
                  "true");
        const Level *level = level_global(s, "l");
        ASSERT_NE(level, nullptr);
        const Matrix4x4 &pose = level->pose();
        EXPECT_NEAR(pose.m[12], c.position.x, 1e-6f);
        EXPECT_NEAR(pose.m[13], c.position.y, 1e-6f);
        EXPECT_NEAR(pose.m[14], c.position.z, 1e-6f);
        EXPECT_NEAR(row_length(pose, 0), c.scale.x, 1e-5f);
        EXPECT_NEAR(row_length(pose, 1), c.scale.y, 1e-5f);
        EXPECT_NEAR(row_length(pose, 2), c.scale.z, 1e-5f);
        const Quaternion q = Matrix4x4::rotation(pose);
        // A rotation and its negation are one rotation.
        EXPECT_NEAR(q.w < 0 ? -q.z : q.z, c.rotation_z, 1e-5f);
        EXPECT_EQ(level->id(), c.id);
        ASSERT_NE(level->unit_by_index(1), nullptr);
        // A unit's id is the id of its record combined with the level's id by exclusive or.
        // Without a level id it stays 2; with one, the same level loaded under another id gives
        // its units other ids.
        EXPECT_EQ(level->unit_by_index(1)->id(), 2u ^ c.id);
    }
    EXPECT_EQ(s.run("return World.num_levels(w)"), "5");
}

// One argument list and its outcome. The flags in spawned follow the order of the records, and a
// case that does not load leaves them empty.
struct ObjectSetCase {
    const char *arguments; // after the world
    bool loads;
    const char *warning; // the one "Lua" warning expected, or null
    f32 x;               // position x
    std::vector<bool> spawned;
};

TEST(WorldModule, LoadLevelWithObjectSetsFiltersByTheSetsAndAcceptsTheOldArgumentList)
{
    UnitScript s;
    s.boot_units(EMPTY_BOOT_SCRIPT, false, level_resources());
    const char *old_form = "World.load_level_with_object_sets() now takes a mandatory ignored_object_set_names "
                           "parameter. Check docs and update your argument list.";
    // Units in no set are spawned in each case that loads. A unit in a set is spawned if its set
    // is requested or listed as ignored, so {'A'} with {'B'} gives all three. Where the third
    // argument is left out, nil or a position, the list is read in the old form: a warning is
    // given and the level still loads.
    const ObjectSetCase cases[] = {
        {"'levels/sets', {'A'}, Vector3(4, 5, 6)", true, old_form, 4, {true, true, false}},
        {"'levels/sets', {'B'}", true, old_form, 0, {true, false, true}},
        {"'levels/sets', {'A'}, nil, Quaternion(Vector3(0, 0, 1), 1)", true, old_form, 0, {true, true, false}},
        {"'levels/sets', {'A', 'A'}, {}, Vector3(2, 0, 0)", true, nullptr, 2, {true, true, false}},
        {"'levels/sets', {'A'}, {'B'}, Vector3(3, 0, 0), nil, nil, 'x'", true, nullptr, 3, {true, true, true}},
        {"'levels/sets', {}, {}", true, nullptr, 0, {true, false, false}},
        {"IdString64('levels/sets'), {'A'}, {}",
         false,
         "World.load_level_with_object_sets: the level name is not a string; nothing loaded",
         0,
         {}},
        {"'levels/sets', 'A', {}",
         false,
         "World.load_level_with_object_sets: object_set_names is not a table of names; nothing loaded",
         0,
         {}},
        {"'levels/sets', {'A'}, 7",
         false,
         "World.load_level_with_object_sets: ignored_object_set_names is not a table of names; nothing loaded",
         0,
         {}},
    };
    s.run("w = Application.new_world()");
    for (const ObjectSetCase &c : cases) {
        SCOPED_TRACE(c.arguments);
        // Made anew for each case, so the texts belong to this call alone and an earlier warning
        // cannot be mistaken for its own.
        Warnings warnings("Lua");
        ASSERT_EQ(s.run(std::string("l = World.load_level_with_object_sets(w, ") + c.arguments + ") return l ~= nil"),
                  c.loads ? "true" : "false");
        if (c.warning) {
            ASSERT_EQ(warnings.texts.size(), 1u);
            EXPECT_EQ(warnings.texts[0], c.warning);
        } else {
            EXPECT_TRUE(warnings.texts.empty());
        }
        // A refused call leaves nil in l, so there is no level to look at.
        if (!c.loads)
            continue;
        const Level *level = level_global(s, "l");
        EXPECT_NEAR(level->pose().m[12], c.x, 1e-6f);
        std::vector<bool> spawned;
        // A unit that was filtered out leaves a null at its own index, and the units after it do
        // not move up. Index i therefore always means record i.
        for (u32 i = 0; i < 3; ++i)
            spawned.push_back(level->unit_by_index(i) != nullptr);
        EXPECT_EQ(spawned, c.spawned);
    }
    // Six of the nine cases load; the three refused ones must not leave a level behind.
    EXPECT_EQ(s.run("return World.num_levels(w)"), "6");
}

// Errors and warnings of one category, in order.
struct Messages {
    std::string category;
    std::vector<std::string> texts;
    // The sink receives the address of this object, so it has to stay in place while it listens.
    // There is one sink at a time, and the destructor clears it without bringing back an earlier
    // one, so two of these must not overlap.
    explicit Messages(const char *c) : category(c) { set_log_sink(&record, this); }
    ~Messages() { set_log_sink(nullptr, nullptr); }
    // Static because the sink is a plain function with a user pointer; the object is recovered
    // from that pointer. Texts of other categories are dropped.
    static void record(LogLevel, const char *category, const char *text, void *user)
    {
        Messages &m = *static_cast<Messages *>(user);
        if (m.category == category)
            m.texts.push_back(text);
    }
};

TEST(WorldModule, DestroyLevelKeepsTheOrderOfTheRestAndAnUnloadedLevelLoadsNothing)
{
    UnitScript s;
    s.boot_units(EMPTY_BOOT_SCRIPT, false, level_resources());
    // The middle one of three levels is destroyed, and the other two keep their order. The unit
    // count is compared with twice that of one "levels/two", which shows that the units of the
    // destroyed level went with it.
    EXPECT_EQ(s.run("w = Application.new_world() "
                    "a = World.load_level(w, 'levels/two') "
                    "local before = World.num_units(w) "
                    "b = World.load_level(w, 'levels/sets') "
                    "local with_b = World.num_units(w) "
                    "c = World.load_level(w, 'levels/two', Vector3(1, 0, 0)) "
                    "World.destroy_level(w, b) "
                    "local l = World.levels(w) "
                    "return #l, l[1] == a, l[2] == c, World.num_units(w) == 2 * before, with_b > before"),
              "2,true,true,true,true");
    {
        // The inner scope ends this listener before the next one is made; otherwise its destructor
        // would switch off the sink of the second.
        Messages messages("Level");
        // A level already gone, and values that are no level, are refused without being read.
        EXPECT_EQ(s.run("World.destroy_level(w, b) World.destroy_level(w, nil) World.destroy_level(w, 'a') "
                        "return World.num_levels(w)"),
                  "2");
        EXPECT_EQ(messages.texts.size(), 3u);
    }
    Messages messages("Level");
    // The three loads are evaluated from left to right, so their messages can be checked by index.
    // The level count stays at the two that were left.
    EXPECT_EQ(s.run("return World.load_level(w, 'levels/missing'), World.load_level(w, IdString64('levels/gone')), "
                    "World.load_level_with_object_sets(w, 'levels/missing', {}, {}), World.num_levels(w)"),
              "nil,nil,nil,2");
    ASSERT_EQ(messages.texts.size(), 3u);
    EXPECT_EQ(messages.texts[0], "Cannot load the level `levels/missing`: its resource is not loaded");
    // A level given as an IdString64 has no text to show, so the message holds the formatted id
    // where the first one holds the name.
    EXPECT_EQ(messages.texts[1], std::string("Cannot load the level `") + format_id64(IdString64("levels/gone")) +
                                     "`: its resource is not loaded");
    // Both loading functions report a missing resource in the same words.
    EXPECT_EQ(messages.texts[2], messages.texts[0]);
}

} // namespace world_module_test
} // namespace ironfern::application_test
