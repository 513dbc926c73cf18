/*
 * Makes worlds over a small application side and checks what they build, own and give back. The
 * fixture holds the managers, physics SDK and render proxy a world borrows, so a world has to be
 * destroyed before its test ends. What goes on inside is seen through two process-wide hooks, a
 * log sink and a trace of parts made and taken down, which are put in place before the calls they
 * watch. The step lists fix the order of building and teardown, and later tests cover time,
 * callbacks, line objects, viewports, shading, navigation meshes and Lua references.
 */
#include "world/world.h"

#include "animation/animation_blender_system.h"
#include "animation/animation_state_machine_set.h"
#include "animation/simple_animation_player.h"
#include "entity/data_component.h"
#include "entity/debug_name_component.h"
#include "entity/entity_component_registry.h"
#include "entity/entity_manager.h"
#include "entity/entity_spawner.h"
#include "world/flow_input_listeners.h"
#include "foundation/id_string.h"
#include "foundation/job_manager.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "gui/gui_world.h"
#include "particles/particle_world.h"
#include "particles/vector_field_system.h"
#include "physics/navigation_mesh.h"
#include "physics/physics_sdk.h"
#include "render/baked_lighting.h"
#include "render/line_object_manager.h"
#include "render/render_world_proxy.h"
#include "render/shading_environment.h"
#include "entity/render_data_component.h"
#include "render/shader_variable_block.h"
#include "render/shading_environment_mapping.h"
#include "resource/bundle_reader.h"
#include "resource/disk_file_system.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"
#include "support/temp_directory.h"
#include "writers/bundle_writer.h"
#include "writers/shading_environment_writer.h"
#include "render/viewport.h"
#include "render/viewport_template.h"
#include "script/lua_environment.h"
#include "script/script_data.h"
#include "sound/sonella_world_interface.h"
#include "terrain/scatter_system.h"
#include "terrain/terrain_decoration.h"

#include <gtest/gtest.h>

#include <lua.hpp>

#include <cstring>
#include <string>
#include <vector>

namespace ironfern {
namespace {

// Takes over the log sink for as long as it lives. The sink holds its address, so it must stay
// where it was made. Its destructor sets the sink to none and does not bring back an earlier one,
// so two of these cannot be nested.
struct RecordedLog {
    std::vector<std::string> warnings;
    std::vector<std::string> errors;
    RecordedLog() { set_log_sink(&record, this); }
    ~RecordedLog() { set_log_sink(nullptr, nullptr); }
    // Static because the sink is a plain function pointer; the object comes back through user.
    // Lines are kept as "category: text", and levels other than warning and error are dropped.
    static void record(LogLevel level, const char *category, const char *text, void *user)
    {
        RecordedLog &log = *static_cast<RecordedLog *>(user);
        const std::string line = std::string(category) + ": " + text;
        if (level == LogLevel::Warning)
            log.warnings.push_back(line);
        else if (level == LogLevel::Error)
            log.errors.push_back(line);
    }
};

// What a world makes and takes down, in order ("+part" made, "-part" taken down).
struct WorldTrace {
    // Tests clear this between making and destroying a world, so that the teardown can be compared
    // by itself.
    std::vector<std::string> steps;
    WorldTrace() { set_world_trace(&record, this); }
    ~WorldTrace() { set_world_trace(nullptr, nullptr); }
    static void record(void *user, const char *part, bool made)
    {
        static_cast<WorldTrace *>(user)->steps.push_back(std::string(made ? "+" : "-") + part);
    }
};

// The application's side of a world: job manager, entity manager and components, physics SDK, render proxy.
class WorldTest : public ::testing::Test {
protected:
    // The entity manager comes first and the destructor runs the same steps backwards. The members
    // below, such as the job manager, are already built at this point.
    WorldTest()
    {
        create_entity_manager();
        debug_names = create_debug_name_component(*default_allocator());
        data = create_data_component(*default_allocator());
        registry = create_entity_component_registry(*default_allocator());
    }
    ~WorldTest() override
    {
        destroy_entity_component_registry(*default_allocator(), registry);
        destroy_data_component(*default_allocator(), data);
        destroy_debug_name_component(*default_allocator(), debug_names);
        destroy_entity_manager();
    }

    // Passes no resource manager, so a test whose world needs loaded resources has to call the
    // constructor itself. Without lua the world has no script side.
    World *make_world(const WorldConfig &config, LuaEnvironment *lua = nullptr)
    {
        return default_allocator()->make_new<World>(nullptr, job_manager, proxy, nullptr, &physics, nullptr, nullptr,
                                                    lua, config, debug_names, data, registry);
    }
    // Gives the world back to the allocator that make_world took it from. Each test calls this
    // itself; the fixture does not keep track of worlds.
    void destroy(World *world) { default_allocator()->make_delete(world); }

    // Built from the top down, each from the ones above it, and destroyed from the bottom up. The
    // order of these lines is therefore the order of their dependencies.
    ProxyAllocator thread_allocator{"world_test_threads", *default_allocator(), 1};
    ThreadRegistry threads{thread_allocator, "main"};
    ThreadPool pool{thread_allocator, 1, threads, 0};
    JobManager job_manager{thread_allocator, pool};
    PhysicsSdk physics{job_manager, PhysicsSdkConfig{}};
    RenderWorldProxy proxy;
    DebugNameComponent *debug_names = nullptr;
    DataComponent *data = nullptr;
    EntityComponentRegistry *registry = nullptr;
};

// Compared as a whole, so a part that is added, dropped or moved in the world's constructor needs
// the same change here. The registrations begin with debug_name and data, the two managers that
// come from outside, and go on with the world's own in the order they were made.
const std::vector<std::string> CONSTRUCTION = {
    "+allocators",
    "+lists",
    "+line_managers",
    "+physics_world",
    "+simple_animation_player",
    "+animation_blender",
    "+animation_state_machines",
    "+particle_world",
    "+sound_world",
    "+gui_world",
    "+storyteller",
    "+flow_input_listeners",
    "+baked_lighting",
    "+scatter_system",
    "+vector_fields",
    "+terrain_decoration",
    "+transform_component",
    "+scene_graph_component",
    "+unit_component",
    "+flow_component",
    "+mesh_component",
    "+animation_blender_component",
    "+animation_state_machine_component",
    "+tag_component",
    "+render_data_component",
    "+entity_spawner",
    "+register debug_name",
    "+register data",
    "+register transform",
    "+register scene_graph",
    "+register unit",
    "+register flow",
    "+register mesh",
    "+register animation_blender",
    "+register animation_state_machine",
    "+register tag",
    "+register render_data",
    "+unit_lookup",
};
// Not the reverse of the construction list. The unit component, levels, entities and units go
// first, while the other component managers still exist, and the allocators go last, after all
// that was taken from them. The line managers, one step when made, are three steps here.
// Navigation meshes have a step of their own that shows up only when some are left, so it is not
// listed.
const std::vector<std::string> DESTRUCTION = {
    "-unit_component",
    "-levels",
    "-entities",
    "-units",
    "-unit_lookup",
    "-tag_component",
    "-entity_spawner",
    "-animation_state_machine_component",
    "-animation_blender_component",
    "-scene_graph_component",
    "-mesh_component",
    "-transform_component",
    "-flow_component",
    "-render_data_component",
    "-baked_lighting",
    "-gui_world",
    "-sound_world",
    "-storyteller",
    "-flow_input_listeners",
    "-scatter_system",
    "-vector_fields",
    "-terrain_decoration",
    "-particle_world",
    "-default_line_manager",
    "-second_line_manager",
    "-overlay_line_manager",
    "-simple_animation_player",
    "-animation_blender",
    "-animation_state_machines",
    "-lists",
    "-allocators",
};

// The stand-ins' counters are process-wide: other tests in the same process make worlds too, so counts are taken
// relative to a snapshot.
struct SystemCounts {
    // The three vectors run in parallel: index i is the same system in each.
    std::vector<std::string> names;
    std::vector<u32> made, destroyed;

    // T has to offer static made_count and destroyed_count functions; name is what a failed check
    // prints.
    template <class T> void add(const char *name)
    {
        names.push_back(name);
        made.push_back(T::made_count());
        destroyed.push_back(T::destroyed_count());
    }
    // The order is the same on each call, which lets expect_systems compare two snapshots index by
    // index.
    static SystemCounts take()
    {
        SystemCounts c;
        c.add<AnimationPlayer>("animation players");
        c.add<SimpleAnimationPlayer>("simple animation player");
        c.add<AnimationBlenderSystem>("animation blender");
        c.add<AnimationStateMachineSet>("animation state machines");
        c.add<ParticleWorld>("particle world");
        c.add<SonellaWorldInterface>("sound world");
        c.add<GuiWorld>("gui world");
        c.add<FlowInputListeners>("flow input listeners");
        c.add<BakedLighting>("baked lighting");
        c.add<ScatterSystem>("scatter system");
        c.add<VectorFieldSystem>("vector fields");
        c.add<TerrainDecoration>("terrain decoration");
        return c;
    }
};

// Checks that each system was made and destroyed exactly this many times since before. After a
// world is made the pair is 1 and 0, and after it is destroyed 1 and 1.
void expect_systems(const SystemCounts &before, u32 made, u32 destroyed)
{
    const SystemCounts now = SystemCounts::take();
    for (size_t i = 0; i < now.names.size(); ++i) {
        EXPECT_EQ(now.made[i] - before.made[i], made) << now.names[i];
        EXPECT_EQ(now.destroyed[i] - before.destroyed[i], destroyed) << now.names[i];
    }
}

TEST_F(WorldTest, ConstructionAndDestructionFollowTheirStepLists)
{
    const SystemCounts before = SystemCounts::take();
    // Has to exist before the world, or the first steps would go unseen.
    WorldTrace trace;
    World *world = make_world(WorldConfig{});
    EXPECT_EQ(trace.steps, CONSTRUCTION);
    expect_systems(before, 1, 0);
    // An absolute count works here because the SDK object is a member of the fixture and new for
    // each test, unlike the counters in SystemCounts.
    EXPECT_EQ(physics.world_requests(), 1u) << "physics on: the SDK is asked (and has no world to give)";
    EXPECT_EQ(world->physics_world(), nullptr);
    EXPECT_FALSE(world->is_render_enabled()) << "the render side is a disabled proxy";
    EXPECT_EQ(world->frame(), 1u);
    EXPECT_EQ(world->time(), 0.0f);
    // This is LUA_NOREF, the value for no reference: luaL_ref does not hand it out and luaL_unref
    // ignores it.
    EXPECT_EQ(world->flow_callback_object(), -2);
    EXPECT_EQ(world->flow_context().world, world);
    EXPECT_EQ(world->flow_context().level, nullptr);
    EXPECT_EQ(std::memcmp(world->camera_pose(), Matrix4x4::identity().m, sizeof(Matrix4x4)), 0);
    ASSERT_NE(world->entity_spawner(), nullptr);
    // The two managers handed in from outside must be found in the spawner under their own
    // component types.
    EXPECT_EQ(world->entity_spawner()->component_manager(debug_names->component_type()), debug_names);
    EXPECT_EQ(world->entity_spawner()->component_manager(data->component_type()), data);
    ComponentManager *tags = world->component_manager(World::TAG_COMPONENT);
    ASSERT_NE(tags, nullptr);
    EXPECT_EQ(tags->component_type(), IdString32("tag").id);
    // A manager can be reached by its slot in the world or by its type in the spawner, and both
    // ways must end at the same object.
    EXPECT_EQ(world->entity_spawner()->component_manager(tags->component_type()), tags);
    for (World::ComponentSlot slot : {World::MESH_COMPONENT, World::RENDER_DATA_COMPONENT,
                                      World::ANIMATION_BLENDER_COMPONENT, World::ANIMATION_STATE_MACHINE_COMPONENT}) {
        ComponentManager *manager = world->component_manager(slot);
        ASSERT_NE(manager, nullptr) << "slot " << slot;
        EXPECT_EQ(world->entity_spawner()->component_manager(manager->component_type()), manager);
    }
    // Nine slots are filled, one for each component the construction list names. The others must
    // be null, so a component that gains a manager has to be added to this condition.
    for (u32 slot = 0; slot < World::COMPONENT_SLOT_COUNT; ++slot) {
        if (slot != World::TAG_COMPONENT && slot != World::TRANSFORM_COMPONENT &&
            slot != World::SCENE_GRAPH_COMPONENT && slot != World::UNIT_COMPONENT &&
            slot != World::MESH_COMPONENT && slot != World::RENDER_DATA_COMPONENT &&
            slot != World::FLOW_COMPONENT && slot != World::ANIMATION_BLENDER_COMPONENT &&
            slot != World::ANIMATION_STATE_MACHINE_COMPONENT) {
            EXPECT_EQ(world->component_manager(World::ComponentSlot(slot)), nullptr) << "slot " << slot;
        }
    }

    // From here on the trace holds teardown steps alone.
    trace.steps.clear();
    destroy(world);
    EXPECT_EQ(trace.steps, DESTRUCTION);
    // The made count is still 1, so the teardown did not build any of these systems again.
    expect_systems(before, 1, 1);
}

TEST_F(WorldTest, CreationSettingsReachTheSystemsTheyDrive)
{
    // The expected values stand beside the config that leads to them, and why is printed when a
    // check fails.
    struct Case {
        WorldConfig config;
        u32 physics_requests;
        bool sound_disabled;
        const char *why;
    };
    WorldConfig no_physics;
    no_physics.disable_physics = 1;
    WorldConfig no_sound;
    no_sound.disable_sound = 1;
    const Case cases[] = {
        {WorldConfig{}, 1, false, "everything on"},
        {no_physics, 0, false, "DISABLE_PHYSICS: the SDK is not asked"},
        {no_sound, 1, true, "DISABLE_SOUND reaches the sound interface"},
    };
    for (const Case &c : cases) {
        // The SDK is shared by the three worlds and its counter runs on, so each case looks at the
        // difference.
        const u32 before = physics.world_requests();
        World *world = make_world(c.config);
        EXPECT_EQ(physics.world_requests() - before, c.physics_requests) << c.why;
        // Null in each case, since this SDK has no world to give. The number of requests is what
        // tells the cases apart.
        EXPECT_EQ(world->physics_world(), nullptr) << c.why;
        EXPECT_EQ(world->entity_spawner()->component_manager(IdString32("actor").id), nullptr)
            << c.why << ": no actor manager is registered";
        // requested_disabled shows the setting as it was passed on. disabled is true in all three
        // cases for lack of a device, so it could not show whether the setting arrived.
        EXPECT_EQ(world->sound_world()->requested_disabled(), c.sound_disabled) << c.why;
        EXPECT_TRUE(world->sound_world()->disabled()) << "no sound device here";
        EXPECT_EQ(world->sound_world()->sound_scape(), nullptr);
        destroy(world);
    }
}

// An entity owned by the world, whose destroy callback looks at the world as it is torn down.
struct OwnedEntityProbe {
    World *world = nullptr;
    WorldTrace *trace = nullptr;
    // The starting values of the three flags are the ones that fail the test, so a callback that
    // did not run cannot pass for a good result.
    bool called = false;
    bool spawner_present = false;
    bool spawn_accepted = true;
    std::vector<std::string> steps_before;
};
// The destroy callback has no user pointer, so the probe is reached through this global. It is set
// for the length of one test and cleared once the world is gone.
OwnedEntityProbe *g_probe = nullptr;

// Runs in the middle of the world's teardown and only notes what it sees; the checks come after
// destroy. The steps are copied because the trace goes on growing.
void probe_destroyed(ComponentManager *, Entity)
{
    OwnedEntityProbe &probe = *g_probe;
    probe.called = true;
    probe.spawner_present = probe.world->entity_spawner() != nullptr;
    // Asking is what makes the world log its refusal, the one error the test counts at the end.
    probe.spawn_accepted = probe.world->accepts_spawn("unit", IdString64("units/box"));
    probe.steps_before = probe.trace->steps;
}

TEST_F(WorldTest, OwnedEntitiesGoBeforeAnyComponentManagerAndSpawnsAreRefusedOnceDestructionBegins)
{
    WorldTrace trace;
    RecordedLog log;
    World *world = make_world(WorldConfig{});
    OwnedEntityProbe probe;
    probe.world = world;
    probe.trace = &trace;
    g_probe = &probe;
    // A destroy callback is filed under a manager id, so debug_names is registered just to get
    // one. The id is given back after the world is destroyed, when the callback has run.
    const u32 manager_id = entity_manager()->register_component_manager(debug_names);
    // The argument of create is the owner. One entity belongs to the world and the other to
    // nobody, so the second must outlive the world.
    const Entity owned = entity_manager()->create(world);
    const Entity other = entity_manager()->create(nullptr);
    entity_manager()->add_destroy_callback(owned, manager_id, probe_destroyed);

    EXPECT_TRUE(world->owns_entity(owned));
    EXPECT_FALSE(world->owns_entity(other));
    EXPECT_FALSE(world->owns_entity(0));
    Array<u32> listed(*default_allocator());
    world->entities(listed);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0], owned);
    // The same question as in the callback, asked while the world is whole: it is accepted, and
    // without an error, since the log holds just one at the end.
    EXPECT_TRUE(world->accepts_spawn("unit", IdString64("units/box")));

    trace.steps.clear();
    destroy(world);
    g_probe = nullptr;
    entity_manager()->unregister_component_manager(manager_id);

    ASSERT_TRUE(probe.called);
    EXPECT_FALSE(entity_manager()->alive(owned));
    EXPECT_TRUE(entity_manager()->alive(other));
    EXPECT_TRUE(probe.spawner_present) << "the managers are still registered with the spawner";
    // The first two steps of the teardown and no more: the callback runs before "-entities" is
    // reported and while the component managers other than the unit component are still there.
    EXPECT_EQ(probe.steps_before, (std::vector<std::string>{"-unit_component", "-levels"}));
    EXPECT_FALSE(probe.spawn_accepted);
    ASSERT_EQ(log.errors.size(), 1u);
    EXPECT_NE(log.errors[0].find(format_id64(IdString64("units/box"))), std::string::npos) << log.errors[0];
    EXPECT_NE(log.errors[0].find("being destroyed"), std::string::npos) << log.errors[0];
}

// The call returns the world time itself, not the time passed. With the world at 1.5 and the last
// render at 1.0 it returns 1.5 and leaves 0.5 as the render delta; called again at once it returns
// 1.5 and leaves 0. The steps are exact in binary, so plain equality works.
TEST_F(WorldTest, TakeTimeSinceRenderAdvancesTheRenderedTimeToTheWorldTime)
{
    World *world = make_world(WorldConfig{});
    world->advance_time(1.0f);
    EXPECT_EQ(world->take_time_since_render(), 1.0f);
    world->advance_time(0.5f);
    ASSERT_EQ(world->time_at_last_render(), 1.0f);
    ASSERT_EQ(world->time(), 1.5f);

    EXPECT_EQ(world->take_time_since_render(), 1.5f);
    EXPECT_EQ(world->render_delta_time(), 0.5f);
    EXPECT_EQ(world->take_time_since_render(), 1.5f) << "a second call before the next update";
    EXPECT_EQ(world->render_delta_time(), 0.0f);
    destroy(world);
}

// The bodies are empty because nothing here calls them; only their addresses are compared.
void callback_a(World *, f32) {}
void callback_b(World *, f32) {}
void callback_c(World *, f32) {}

TEST_F(WorldTest, UpdateCallbacksAreKeptOnceAndRemovalKeepsTheOthersOrder)
{
    World *world = make_world(WorldConfig{});
    auto listed = [&] {
        std::vector<WorldUpdateCallback> out;
        for (u32 i = 0; i < world->update_callback_count(); ++i)
            out.push_back(world->update_callback(i));
        return out;
    };
    world->add_update_callback(callback_a);
    world->add_update_callback(callback_b);
    // Added a second time, a keeps its first place: the list reads a, b, c and not b, a, c.
    world->add_update_callback(callback_a);
    world->add_update_callback(callback_c);
    EXPECT_EQ(listed(), (std::vector<WorldUpdateCallback>{callback_a, callback_b, callback_c}));
    // The rest move up and keep their order. Filling the gap with the last entry would give c, b.
    world->remove_update_callback(callback_a);
    EXPECT_EQ(listed(), (std::vector<WorldUpdateCallback>{callback_b, callback_c}));
    world->remove_update_callback(callback_a);
    EXPECT_EQ(listed(), (std::vector<WorldUpdateCallback>{callback_b, callback_c})) << "unknown: nothing changes";
    destroy(world);
}

TEST_F(WorldTest, LineObjectsGoToTheirManagerAndOnlyTheWorldsOwnAreDispatchedOrDestroyed)
{
    RecordedLog log;
    World *world = make_world(WorldConfig{});
    World *other_world = make_world(WorldConfig{});
    // The managers belong to the world, so these references hold until destroy(world) at the end
    // of the test.
    LineObjectManager &default_lines = *world->line_manager(World::DEFAULT_LINES);
    LineObjectManager &second_lines = *world->line_manager(World::SECOND_LINES);
    LineObjectManager &overlay_lines = *world->line_manager(World::OVERLAY_LINES);
    EXPECT_EQ(default_lines.shader(), LineObjectManager::DEFAULT_SHADER);
    EXPECT_EQ(default_lines.sort_depth(), 0.95f);
    EXPECT_EQ(second_lines.shader(), 0xd3cf8802u);
    EXPECT_EQ(second_lines.sort_depth(), 1.0f);
    EXPECT_TRUE(overlay_lines.screen_space());
    EXPECT_FALSE(second_lines.screen_space());
    // The frame and permanent objects are both in the default manager, the two that remain in its
    // count further down. The overlay has its own manager and its own frame object.
    EXPECT_TRUE(default_lines.owns(world->frame_lines()));
    EXPECT_TRUE(default_lines.owns(world->permanent_lines()));
    EXPECT_TRUE(overlay_lines.owns(world->overlay_frame_lines()));
    EXPECT_EQ(default_lines.render_handle(), LineObjectManager::NO_RENDER_HANDLE) << "never registered";

    // The flag picks the manager: false gives the default one, true the second.
    LineObject *plain = world->create_line_object(false);
    LineObject *flagged = world->create_line_object(true);
    EXPECT_TRUE(default_lines.owns(plain));
    EXPECT_TRUE(second_lines.owns(flagged));
    plain->add_line({0, 0, 0}, {1, 0, 0}, 0xff0000ffu);

    world->dispatch_line_object(plain);
    world->dispatch_line_object(flagged);
    EXPECT_EQ(default_lines.dispatch_count(), 1u);
    EXPECT_EQ(second_lines.dispatch_count(), 1u);
    EXPECT_EQ(plain->lines.size(), 1u) << "dispatch keeps the lines";

    // Objects this world did not make: another world's, and one destroyed already.
    LineObject *foreign = other_world->create_line_object(false);
    // Four calls from here on are refused with a warning each: dispatching and destroying the
    // foreign object, then destroying and dispatching flagged after it is gone.
    const u32 warnings_before = u32(log.warnings.size());
    world->dispatch_line_object(foreign);
    world->destroy_line_object(foreign);
    EXPECT_EQ(default_lines.dispatch_count(), 1u);
    // The foreign object must still be with its own world after the other world was asked to
    // destroy it.
    EXPECT_TRUE(other_world->line_manager(World::DEFAULT_LINES)->owns(foreign));
    world->destroy_line_object(flagged);
    EXPECT_FALSE(second_lines.owns(flagged));
    // flagged no longer points at a live object. Both calls are expected to end in the same
    // warning as the ones for the foreign object.
    world->destroy_line_object(flagged);
    world->dispatch_line_object(flagged);
    EXPECT_EQ(log.warnings.size() - warnings_before, 4u);
    for (u32 i = warnings_before; i < log.warnings.size(); ++i)
        EXPECT_NE(log.warnings[i].find("not made by this world"), std::string::npos) << log.warnings[i];

    world->destroy_line_object(plain);
    EXPECT_EQ(default_lines.line_object_count(), 2u) << "the two built-in objects remain";
    EXPECT_EQ(second_lines.line_object_count(), 0u);

    // Rendering off: the built-in objects keep their lines, nothing is posted; clearing empties the permanent one.
    world->frame_lines()->add_line({0, 0, 0}, {0, 1, 0}, 1);
    world->permanent_lines()->add_line({0, 0, 0}, {0, 0, 1}, 2);
    world->permanent_lines()->add_line({0, 0, 0}, {0, 0, 2}, 3);
    world->update_debug_lines();
    EXPECT_EQ(world->frame_lines()->lines.size(), 1u);
    // The 1 is the earlier dispatch of plain; update_debug_lines adds nothing to it while
    // rendering is off.
    EXPECT_EQ(default_lines.dispatch_count(), 0u + 1u);
    world->clear_permanent_lines();
    EXPECT_EQ(world->permanent_lines()->lines.size(), 0u);
    // Clearing concerns the permanent object; the line in the frame object stays.
    EXPECT_EQ(world->frame_lines()->lines.size(), 1u);

    // A script object left over goes with its manager.
    world->create_line_object(true);
    // foreign is still in this world and goes with it.
    destroy(other_world);
    destroy(world);
    // The streamed part is evaluated only when the check fails, so an empty list is not indexed.
    EXPECT_TRUE(log.errors.empty()) << log.errors[0];
}

TEST_F(WorldTest, ViewportsAndShadingEnvironmentsOfAnotherWorldAreIgnored)
{
    RecordedLog log;
    World *world = make_world(WorldConfig{});
    // Any address the world did not hand out will do. An int is much smaller than a viewport, so
    // the world has to recognise its own by comparing pointers and not by reading what they point
    // at.
    int not_a_viewport = 0;
    world->destroy_viewport(reinterpret_cast<Viewport *>(&not_a_viewport));
    world->destroy_shading_environment(reinterpret_cast<ShadingEnvironment *>(&not_a_viewport));
    world->destroy_viewport(nullptr);
    // One warning for each call: a null pointer is reported like any other unknown one and not
    // passed over in silence.
    ASSERT_EQ(log.warnings.size(), 3u);
    EXPECT_NE(log.warnings[0].find("viewport is not one of this world's"), std::string::npos) << log.warnings[0];
    EXPECT_NE(log.warnings[1].find("shading environment"), std::string::npos) << log.warnings[1];
    destroy(world);
}

TEST_F(WorldTest, AWorldMakesAndFreesItsShadingEnvironments)
{
    RecordedLog log;
    World *world = make_world(WorldConfig{});
    ShadingEnvironment *kept = world->create_shading_environment(IdString64("env/day").id);
    ShadingEnvironment *dropped = world->create_shading_environment(IdString64("env/night").id);
    ASSERT_TRUE(kept && dropped);
    EXPECT_EQ(kept->tag, ShadingEnvironment::TAG);
    // The object is made although the world does not render; -1 says that the render side has no
    // handle for it.
    EXPECT_EQ(kept->handle, -1) << "the world does not render";
    // Both a name of 0 and a name that was not created here are taken without a warning, which the
    // count of one further down confirms.
    world->set_shading_environment(kept, 0);
    world->set_shading_environment(kept, IdString64("env/dusk").id);
    world->destroy_shading_environment(dropped);
    world->destroy_shading_environment(dropped);
    ASSERT_EQ(log.warnings.size(), 1u) << "the second destroy finds nothing";
    EXPECT_EQ(proxy.handle_count(), 0u) << "nothing registered";
    // The one left goes with the world (the leak checker sees it otherwise).
    destroy(world);
}

// A view's block takes the values of the render data tagged "shading_environment" of the world's own entities only.
TEST_F(WorldTest, AViewsShadingValuesComeFromItsOwnShadingEnvironmentRenderData)
{
    ResourceLoader loader{threads, nullptr};
    // Local to this test, so both the world and the loaded mapping have to be gone before the
    // function returns.
    ResourceManager manager{loader};
    ResourceTypeRecord *record = manager.register_type(SHADING_ENVIRONMENT_MAPPING_RESOURCE_TYPE);
    record->load = shading_environment_mapping_load;
    record->unload = shading_environment_mapping_unload;
    // The mapping feeds the property "density" into the scalar variable "fog", so the value read
    // from the view at the end tells which render data it came from.
    test::ShadingMappingDesc mapping;
    mapping.variables = {{SHADER_VARIABLE_SCALAR, 1, IdString32("fog").id}};
    mapping.entries = {{SHADING_MAPPING_VALUE, 0, {IdString32("density").id, 0, 0, 0}}};
    test::TempDirectory directory;
    test::BundleWriter writer;
    writer.resource(SHADING_ENVIRONMENT_MAPPING_RESOURCE_TYPE, IdString64("maps/fog").id,
                    test::write_shading_environment_mapping(mapping));
    ASSERT_TRUE(test::write_whole_file(directory / "b", writer.bundle()));
    ASSERT_TRUE(test::write_whole_file(directory / "b.stream", writer.stream_file()));
    DiskFileSystem files{directory.path().c_str()};
    BundleReader bundle(files, "b", "b.stream");
    ASSERT_NE(bundle.read_index(), nullptr);
    manager.load(SHADING_ENVIRONMENT_MAPPING_RESOURCE_TYPE, IdString64("maps/fog").id, &bundle);
    manager.flush();

    // Built by hand because make_world passes no resource manager, and this world has to find the
    // loaded mapping. The second world does without one.
    World *world = default_allocator()->make_new<World>(&manager, job_manager, proxy, nullptr, &physics, nullptr,
                                                        nullptr, nullptr, WorldConfig{}, debug_names, data, registry);
    World *other = make_world(WorldConfig{});
    auto *render_data = static_cast<RenderDataComponent *>(world->component_manager(World::RENDER_DATA_COMPONENT));
    auto *other_data = static_cast<RenderDataComponent *>(other->component_manager(World::RENDER_DATA_COMPONENT));
    const u32 tag = SHADING_ENVIRONMENT_RENDER_DATA;
    // Owner and component are separate arguments, so render data can be filed with one world's
    // component while its entity belongs to another world. The instance has to exist before it can
    // be given its tag and properties.
    const auto add = [&](RenderDataComponent &component, void *owner, f32 density) {
        const Entity entity = entity_manager()->create(owner);
        const u32 instance = component.create(entity, 1);
        component.add_instance_to_tags(instance, &tag, 1);
        component.set_property(instance, SHADING_MAPPING_PROPERTY, PropertyValue::string("maps/fog"));
        component.set_property(instance, IdString32("density").id, PropertyValue::from_float(density));
    };
    // Each density is different, so the result names its source. 0.25 is right; 9 would mean that
    // the entity's owner was not looked at, and 7 that the other world's component was read.
    add(*render_data, world, 0.25f);
    add(*render_data, other, 9.0f); // filed with this world's component, but another world's entity
    add(*other_data, other, 7.0f);

    ShaderVariableBlock view(*default_allocator());
    world->apply_shading_environment_mappings(view);
    const void *fog = view.find_value(SHADER_VARIABLE_SCALAR, IdString32("fog").id);
    ASSERT_NE(fog, nullptr);
    EXPECT_EQ(*static_cast<const f32 *>(fog), 0.25f);
    destroy(other);
    destroy(world);
    // Unloaded after both worlds are gone, since the first one was made over this manager.
    manager.unload(SHADING_ENVIRONMENT_MAPPING_RESOURCE_TYPE, IdString64("maps/fog").id, &bundle);
}

TEST_F(WorldTest, AWorldMakesRegistersAndFreesItsViewports)
{
    RecordedLog log;
    World *world = make_world(WorldConfig{});
    // The viewport keeps a pointer to its template, as a check below shows, so the template has to
    // live longer than the world.
    ViewportTemplate viewport_template(*default_allocator());
    viewport_template.layer_config = IdString32("main").id;
    Viewport *kept = world->create_viewport(viewport_template);
    Viewport *dropped = world->create_viewport(viewport_template);
    EXPECT_EQ(kept->layer_config, IdString32("main").id);
    // Handles are given out in order, 0 for the first viewport and 1 for the second.
    EXPECT_EQ(kept->handle, 0) << "registered at once";
    EXPECT_EQ(dropped->handle, 1);
    EXPECT_EQ(kept->viewport_template, &viewport_template);
    world->destroy_viewport(dropped);
    world->destroy_viewport(dropped);
    EXPECT_EQ(log.warnings.size(), 1u) << "a viewport destroyed already is not the world's any more";
    // The one left goes with the world (the leak checks of the allocators would find it otherwise).
    destroy(world);
}

// One triangle over (0, 0), (1, 0), (0, 1) as a bare blob (no tree: the merge builds its own).
struct TriangleBlob {
    // Three header words, six for the polygon and nine for the vertices: 18 words in all. The
    // first word is the number of polygons and the second the number of vertices; the third stays
    // zero.
    u32 words[3 + 6 + 9] = {};
    TriangleBlob()
    {
        words[0] = 1;
        words[1] = 3;
        // The first three values are the triangle's vertex indices and the other nine are filled
        // with 0xffff. Twelve 16-bit values take six words, 3 to 8, which is why the vertices
        // start at word 9.
        const u16 polygon[12] = {0, 1, 2, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff};
        std::memcpy(&words[3], polygon, sizeof(polygon));
        const f32 vertices[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
        std::memcpy(&words[9], vertices, sizeof(vertices));
    }
    // A view into words without a copy, so the blob has to outlive the use of the pointer.
    const NavigationMeshData *data() const { return reinterpret_cast<const NavigationMeshData *>(words); }
};

TEST_F(WorldTest, MergedNavigationMeshesAreTheWorldsUntilDestroyedOrTheWorldGoes)
{
    RecordedLog log;
    World *world = make_world(WorldConfig{});
    const TriangleBlob triangle;
    const NavigationMeshData *sources[2] = {triangle.data(), triangle.data()};
    Matrix4x4 moved = Matrix4x4::identity();
    // Element 12 is the shift along x, which puts the second triangle between x = 5 and x = 6.
    moved.m[12] = 5.0f;
    const Matrix4x4 transforms[2] = {Matrix4x4::identity(), moved};
    // The point (5.2, 0.2) lies in the moved triangle, since 0.2 + 0.2 is less than 1. That
    // triangle is polygon 1 in a, after the unmoved one, and polygon 0 in b, which was merged from
    // it alone.
    NavigationMesh *a = world->merge_navigation_meshes(2, sources, transforms, 0.1f);
    NavigationMesh *b = world->merge_navigation_meshes(1, sources, transforms + 1, 0.1f);
    // With no sources the arrays may be null, and the result is an empty mesh and not a null
    // pointer.
    NavigationMesh *c = world->merge_navigation_meshes(0, nullptr, nullptr, 0.1f);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->polygon_count(), 2u);
    EXPECT_EQ(a->find_polygon({5.2f, 0.2f, 0.0f}), 1);
    EXPECT_EQ(b->find_polygon({5.2f, 0.2f, 0.0f}), 0);
    EXPECT_EQ(c->polygon_count(), 0u);
    EXPECT_EQ(world->navigation_meshes().size(), 3u);

    // A mesh the world did not make is ignored; removing one keeps the others in order.
    NavigationMesh stranger;
    world->destroy_navigation_mesh(&stranger);
    world->destroy_navigation_mesh(nullptr);
    world->destroy_navigation_mesh(a);
    // Already destroyed, so this is one more mesh the world does not know; b and c must stay where
    // they are.
    world->destroy_navigation_mesh(a);
    ASSERT_EQ(world->navigation_meshes().size(), 2u);
    EXPECT_EQ(world->navigation_meshes()[0], b);
    EXPECT_EQ(world->navigation_meshes()[1], c);

    // The rest go with the world, after the component managers and before the per-world systems; nothing leaks.
    WorldTrace trace;
    destroy(world);
    // The usual teardown with one more step, because b and c are still there. It belongs between
    // "-render_data_component" and "-baked_lighting".
    std::vector<std::string> expected = DESTRUCTION;
    for (size_t i = 0; i < expected.size(); ++i) {
        if (expected[i] == "-baked_lighting") {
            expected.insert(expected.begin() + std::ptrdiff_t(i), "-navigation_meshes");
            // Needed to end the loop: the insertion pushes "-baked_lighting" one place on, where
            // the next pass would find it again, and so on without end.
            break;
        }
    }
    EXPECT_EQ(trace.steps, expected);
    EXPECT_TRUE(log.errors.empty()) << log.errors[0];
}

// Samples both allocators of a world at its last step, while the object is still whole.
struct AllocatorProbe {
    World *world = nullptr;
    // Starts at a value no real count reaches, so a teardown that was not sampled fails the
    // comparison with zero.
    u64 world_blocks = ~0ull;
    u64 unit_blocks = ~0ull;
    static void record(void *user, const char *part, bool made)
    {
        AllocatorProbe &probe = *static_cast<AllocatorProbe *>(user);
        // Lets through just the "-allocators" step, the last of the teardown. By then all that
        // came from the allocators should be back, and once the world is deleted they can no
        // longer be asked.
        if (made || std::string(part) != "allocators" || !probe.world)
            return;
        probe.world_blocks = probe.world->allocator().live_blocks();
        probe.unit_blocks = probe.world->unit_allocator().live_blocks();
    }
};

// The registry's entries that hold tables: references that are released become free-list numbers.
size_t registry_tables(lua_State *state)
{
    size_t count = 0;
    // nil asks lua_next for the first entry. Each round leaves a key and a value on the stack; one
    // pop removes the value and keeps the key, which the next call needs. At the end the stack is
    // as it was.
    lua_pushnil(state);
    while (lua_next(state, LUA_REGISTRYINDEX)) {
        count += lua_istable(state, -1) ? 1 : 0;
        lua_pop(state, 1);
    }
    return count;
}

TEST_F(WorldTest, AThousandWorldsLeaveTheirAllocatorsEmptyAndTheLuaRegistryItsSize)
{
    RecordedLog log;
    LuaEnvironment *lua = default_allocator()->make_new<LuaEnvironment>(nullptr);
    lua_State *state = lua->state();
    AllocatorProbe probe;
    // Set without a guard object, so it is cleared by hand after the loop, while the probe still
    // exists.
    set_world_trace(&AllocatorProbe::record, &probe);
    // Taken before the first world. Each world has to bring the registry back to exactly this
    // number of tables.
    const size_t registry_size = registry_tables(state);
    size_t registry_tables_seen_with_world = 0;
    for (u32 i = 0; i < 1000; ++i) {
        World *world = make_world(WorldConfig{}, lua);
        probe.world = world;
        // A flow callback object replaced once, a script line object left behind, a callback.
        lua_newtable(state);
        // luaL_ref takes the table off the stack and returns its number, which the world then
        // holds. When the second call replaces it the first must be released, or the registry
        // would keep one table more for each world.
        world->set_flow_callback_object(luaL_ref(state, LUA_REGISTRYINDEX));
        lua_newtable(state);
        world->set_flow_callback_object(luaL_ref(state, LUA_REGISTRYINDEX));
        // Even rounds leave an object in the second manager and odd rounds one in the default
        // manager, so both are torn down with something in them.
        world->create_line_object(i % 2 == 0);
        world->add_update_callback(callback_a);
        // A table in the world's script data, held by a registry reference.
        const LuaStack window = LuaStack::from_top(state);
        lua_pushstring(state, "settings");
        lua_newtable(state);
        script_set_data(world->script_data(), window);
        lua_settop(state, window.base);
        // Counted once while a world holds its references. Without it, equal sizes before and
        // after could also mean that no table was ever registered.
        if (i == 0)
            registry_tables_seen_with_world = registry_tables(state);
        destroy(world);
        // Checked after each world and with ASSERT, so the first one that leaves something behind
        // stops the test and gives its number.
        ASSERT_EQ(probe.world_blocks, 0u) << "world " << i;
        ASSERT_EQ(probe.unit_blocks, 0u) << "world " << i;
        const size_t size = registry_tables(state);
        ASSERT_EQ(size, registry_size) << "world " << i;
    }
    set_world_trace(nullptr, nullptr);
    EXPECT_GT(registry_tables_seen_with_world, registry_size) << "the references were taken";
    // Here the Lua state goes after the last world; the next test turns that order round.
    default_allocator()->make_delete(lua);
    EXPECT_TRUE(log.errors.empty()) << log.errors[0];
}

TEST_F(WorldTest, AWorldOutlivingItsLuaStateReleasesNothingIntoIt)
{
    LuaEnvironment *lua = default_allocator()->make_new<LuaEnvironment>(nullptr);
    World *world = make_world(WorldConfig{}, lua);
    lua_newtable(lua->state());
    // The world now holds a reference number into a registry that is gone by the time the world is
    // destroyed.
    world->set_flow_callback_object(luaL_ref(lua->state(), LUA_REGISTRYINDEX));
    default_allocator()->make_delete(lua);
    destroy(world); // must not touch the closed state (the sanitizers catch it when it does)
}

} // namespace
} // namespace ironfern
