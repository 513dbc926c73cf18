// Levels in a world: what the object-set filter spawns, nested levels (order, ids, poses, missing, self-containing
// and too deep), background units, teardown after scripts destroyed units, flow events of destroyed levels, unit
// lookups, volume queries, stories handed to a storyteller, particle controls and material-override warnings.
#include "world/level.h"

#include "application/resource_type_registrations.h"
#include "entity/entity_manager.h"
#include "entity/transform_component.h"
#include "flow/flow_instance.h"
#include "flow/flow_resource.h"
#include "foundation/id_string.h"
#include "foundation/job_manager.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "physics/physics_sdk.h"
#include "recording_storyteller.h"
#include "render/camera.h"
#include "render/light.h"
#include "render/render_world_proxy.h"
#include "render/unit_resource.h"
#include "resource/bundle_reader.h"
#include "resource/disk_file_system.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"
#include "scene/unit_manager.h"
#include "sound/sonella_system.h"
#include "sound/sonella_world_interface.h"
#include "sound/sound_bank_resource.h"
#include "sound/sound_scape.h"
#include "support/flow_node_rig.h"
#include "support/log_lines.h"
#include "support/recording_audio_output.h"
#include "support/temp_directory.h"
#include "support/unit_resource_fixture.h"
#include "world/flow_component_manager.h"
#include "world/unit.h"
#include "world/units_callbacks.h"
#include "world/world.h"
#include "writers/bundle_writer.h"
#include "writers/entity_writer.h"
#include "writers/flow_writer.h"
#include "writers/level_writer.h"
#include "writers/navigation_mesh_writer.h"
#include "writers/sound_bank_writer.h"
#include "writers/sound_master_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace ironfern {
namespace level_test {

using namespace test;

// The tests describe levels, units, flows and sounds with writer structs, write them into a bundle
// in a temporary directory and load them back through the resource manager, so they cover the byte
// format as well as the placing of levels. LevelTest carries that path: add_level puts bytes into
// the bundle writer and a name into the loaded list, load_all writes the bundle, loads the list
// and makes the world, and load or load_with then places a level from the loaded block. Resources
// therefore have to be added before load_all, and levels placed after it. The world, the managers
// and the recorded spawn notices are shared state that the fixture sets up and takes down in a
// fixed order around each test.
const u64 LEVEL_TYPE = LevelResource::RESOURCE_TYPE;
const IdString64 CRATE("units/crate");
const IdString64 BARREL("units/barrel");
// Level descriptions list their object sets as strings, while unit records, effects and the filter
// sets carry these hashes, so the strings hashed here must be spelled as in desc.object_sets.
const u32 A = IdString32("A").id, B = IdString32("B").id, C = IdString32("C").id;
const u32 ZONE = IdString32("zone").id, HIGH = IdString32("high").id, FLAT = IdString32("flat").id;


// Holds one entry for each call of on_spawned, so a test can tell one batch of three units from
// three single spawns. It is global because the callbacks are plain functions without a user
// argument, and the fixture's constructor clears it so that notices do not leak from one test into
// the next.
std::vector<std::vector<Unit *>> g_spawned_notices;
void on_spawned(Unit *const *units, u32 count)
{
    g_spawned_notices.emplace_back(units, units + count);
}
// The unit callbacks are added and removed as a pair, so an empty partner for on_spawned is
// needed.
void on_unspawned(Unit *const *, u32) {}

// Gives the record a name derived from its id, so records with different ids also differ in name:
// id 2 is named 0x1002. Leaving out the sets makes a unit that belongs to no object set, which
// passes the filter whatever is selected.
LevelUnitDesc unit_record(u64 id, std::vector<u32> sets = {}, u64 resource = CRATE.id)
{
    LevelUnitDesc unit;
    unit.id = id;
    unit.name = 0x1000 + id;
    unit.resource = resource;
    unit.object_sets = std::move(sets);
    return unit;
}

Matrix4x4 translation(f32 x, f32 y, f32 z)
{
    Matrix4x4 m = Matrix4x4::identity();
    // The translation sits in elements 12 to 14, the same places the tests read back from world
    // poses.
    m.m[12] = x;
    m.m[13] = y;
    m.m[14] = z;
    return m;
}

// Levels and units in a bundle on disk, loaded through the engine's resource types, and a world to place them in.
class LevelTest : public ::testing::Test {
protected:
    // The body runs after the members are constructed, so the resource manager already exists when
    // the types are registered with it. The global unit and entity managers are created first and
    // outlive the world, which the destructor deletes before them.
    LevelTest()
    {
        create_unit_manager();
        create_entity_manager();
        g_spawned_notices.clear();
        add_units_callbacks(&on_spawned, &on_unspawned);
        register_resource_types(*manager, ResourceTypeContext{nullptr, nullptr, &unit_allocator, nullptr});
        // Both units have the same bytes and differ just in resource name, which is enough to tell
        // the records of one level from those of another.
        bundle_writer.resource(UnitResource::RESOURCE_TYPE, CRATE.id, write_unit_resource(scene_graph_only_unit()).bytes)
            .resource(UnitResource::RESOURCE_TYPE, BARREL.id, write_unit_resource(scene_graph_only_unit()).bytes);
        loaded.push_back({UnitResource::RESOURCE_TYPE, CRATE.id});
        loaded.push_back({UnitResource::RESOURCE_TYPE, BARREL.id});
    }
    // Tears down users before what they use: the world before the sound system it was given, both
    // before the resources are unloaded, and the resource manager before the global entity and
    // unit managers. The callbacks stay registered until the world is gone, since deleting it
    // still takes units down.
    ~LevelTest() override
    {
        // The world is null when a test never called load_all or has deleted the world itself.
        if (world)
            default_allocator()->make_delete(world);
        sound.reset();
        for (auto [type, name] : loaded)
            manager->unload(type, name, bundle.get());
        manager.reset();
        remove_units_callbacks(&on_spawned, &on_unspawned);
        destroy_entity_manager();
        destroy_unit_manager();
    }

    // Call this before load_all, which writes the bundle out once. The entry in loaded makes
    // load_all load the level and the destructor unload it, under the same hash that block and
    // nested-level records use to find it.
    void add_level(const std::string &name, const LevelDesc &desc)
    {
        bundle_writer.resource(LEVEL_TYPE, IdString64(name.c_str()).id, write_level(desc).bytes);
        loaded.push_back({LEVEL_TYPE, IdString64(name.c_str()).id});
    }
    // Writes the bundle, loads everything added and makes the world.
    void load_all()
    {
        // The ASSERT macros return from the function they stand in, which is why load_all returns
        // void. When one fails here, world stays null, and the destructor checks for that.
        ASSERT_TRUE(write_whole_file(directory / "content", bundle_writer.bundle()));
        ASSERT_TRUE(write_whole_file(directory / "content.stream", bundle_writer.stream_file()));
        bundle = std::make_unique<BundleReader>(file_system, "content", "content.stream");
        ASSERT_NE(bundle->read_index(), nullptr);
        for (auto [type, name] : loaded)
            manager->load(type, name, bundle.get());
        // The loads above are requests that flush completes; the tests fetch the blocks straight
        // afterwards.
        manager->flush();
        world = default_allocator()->make_new<World>(manager.get(), job_manager, proxy, nullptr, &physics, sound.get(),
                                                     nullptr, nullptr, WorldConfig{}, nullptr, nullptr, nullptr);
    }
    // Returns the resource's data as the manager holds it, or null for a level whose load was
    // refused, as the long_count case below checks.
    const void *block(const std::string &name) { return manager->get(LEVEL_TYPE, IdString64(name.c_str()).id); }
    // Places the level without filter sets, so units in object sets spawn too. The id is mixed
    // into the ids of the level's units and nested levels by exclusive or; the default 0 leaves
    // them as written.
    Level *load(const std::string &name, const Matrix4x4 &pose = Matrix4x4::identity(), u64 id = 0)
    {
        return world->load_level(block(name), pose, id);
    }
    // Empty lists become empty sets, not null pointers, and the two mean different things: an
    // empty selection still filters, and lets through units that are in no set or in ignored sets
    // alone. The sets live in members so that they outlast the call, and the next call replaces
    // them.
    Level *load_with(const std::string &name, std::vector<u32> selected, std::vector<u32> ignored)
    {
        sets = std::make_unique<HashSet<u32>>(*default_allocator());
        ignored_sets = std::make_unique<HashSet<u32>>(*default_allocator());
        for (u32 s : selected)
            sets->insert(s);
        for (u32 s : ignored)
            ignored_sets->insert(s);
        return world->load_level_with_object_sets(block(name), Matrix4x4::identity(), 0, sets.get(),
                                                  ignored_sets.get());
    }
    // The world's units in spawn order without the level units every level has.
    std::vector<Unit *> placed() const
    {
        std::vector<Unit *> out;
        for (u32 i = 0; i < world->unit_count(); ++i)
            if (Unit::resource_name(world->unit(i)).id != LevelResource::LEVEL_UNIT_NAME)
                out.push_back(world->unit(i));
        return out;
    }
    // Gives one flag per unit record in record order. A record that was filtered out or is still
    // waiting as a background unit keeps its place and shows as false, so the result lines up with
    // desc.units.
    std::vector<bool> spawned(const Level &level)
    {
        std::vector<bool> out;
        for (u32 i = 0; i < level.unit_count(); ++i)
            out.push_back(level.unit_handle(i) != NO_UNIT_HANDLE);
        return out;
    }

    // Members are built in this order and destroyed in reverse, so what others refer to comes
    // first: the allocators before the threads, the pool before the job manager, the directory
    // before the file system on it, and the loader before the manager.
    ProxyAllocator thread_allocator{"level_test_threads", *default_allocator(), 1};
    ProxyAllocator unit_allocator{"level_test_units", *default_allocator(), 1};
    ThreadRegistry threads{thread_allocator, "main"};
    ThreadPool pool{thread_allocator, 1, threads, 0};
    JobManager job_manager{thread_allocator, pool};
    TempDirectory directory;
    DiskFileSystem file_system{directory.path().c_str()};
    BundleWriter bundle_writer;
    std::unique_ptr<BundleReader> bundle;
    ResourceLoader loader{threads, nullptr};
    // Held by pointer so that the destructor can drop the manager before the global unit and
    // entity managers go, which ordinary member destruction would do too late.
    std::unique_ptr<ResourceManager> manager = std::make_unique<ResourceManager>(loader);
    PhysicsSdk physics{job_manager, PhysicsSdkConfig{}};
    RenderWorldProxy proxy;
    // Owned by the fixture through the default allocator. A test that deletes the world itself
    // must set this back to null, or the destructor deletes it a second time.
    World *world = nullptr;
    // Pairs of resource type and name hash. load_all loads what is listed and the destructor
    // unloads it, so a resource put in the bundle but not listed here stays unloaded until a test
    // asks for it.
    std::vector<std::pair<u64, u64>> loaded;
    std::unique_ptr<HashSet<u32>> sets, ignored_sets;
    // A sound system for the world, when a test makes one before load_all.
    RecordingAudioOutput sound_device;
    // Declared before the sound system, and so destroyed after it, because the master resource is
    // built from a pointer to these bytes.
    std::vector<u8> sound_master;
    std::unique_ptr<SonellaSystem> sound;
};

// The cases pin the rule down. A unit passes when no selection is given, when it is in no set,
// when one of its sets is selected, or when its sets are all ignored. With A selected and B
// ignored, {C, A} passes through A and {B} passes because nothing but B is left, while {B, C}
// fails because C is neither selected nor ignored.
TEST(LevelObjectSetFilter, SpawnsWhatTheSelectionOrTheIgnoredSetsAllow)
{
    ProxyAllocator allocator("filter_test", *default_allocator());
    // The empty set stands beside the null pointer on purpose: with an empty selection {A} is
    // refused, while with a null one {C} passes.
    HashSet<u32> a(allocator), b(allocator), empty(allocator);
    a.insert(A);
    b.insert(B);
    struct Case {
        std::vector<u32> sets;
        const HashSet<u32> *selected, *ignored;
        bool spawned;
    } cases[] = {
        {{C}, nullptr, nullptr, true},  {{}, &a, &b, true},        {{A, C}, &a, &b, true},   {{C, A}, &a, &b, true},
        {{B}, &a, &b, true},            {{C}, &a, &b, false},      {{B, C}, &a, &b, false},  {{}, &empty, &empty, true},
        {{A}, &empty, &empty, false},   {{B}, &empty, &b, true},   {{B, B}, &empty, &b, true}, {{A}, &a, nullptr, true},
        {{C}, &a, nullptr, false},
    };
    for (const Case &c : cases) {
        // The list is just a count and a pointer into the case's vector. For a unit without sets
        // the count is 0, so the pointer is not to be read.
        const LevelObjectSetList list{u32(c.sets.size()), c.sets.data()};
        EXPECT_EQ(passes_object_set_filter(list, c.selected, c.ignored), c.spawned)
            << "sets " << c.sets.size() << " first " << (c.sets.empty() ? 0 : c.sets[0]);
    }
}

TEST_F(LevelTest, ObjectSetsDecideWhichUnitsAndEffectsSpawnAndFilteredUnitsAreExcludedFromScatter)
{
    LevelDesc desc;
    desc.object_sets = {"A", "B", "C"};
    // With A selected and B ignored, the records at index 0, 1 and 2 spawn: the first has no set,
    // the second has A, and the third has nothing but the ignored B. The last two carry C, which
    // neither list names, and stay out.
    desc.units = {unit_record(1), unit_record(2, {A, C}), unit_record(3, {B}), unit_record(4, {C}),
                  unit_record(5, {B, C})};
    LevelParticleEffectDesc kept, dropped;
    kept.object_sets = {A};
    kept.spawn_on_load = 1;
    dropped.object_sets = {C};
    desc.particle_effects = {kept, dropped};
    add_level("sets", desc);
    load_all();

    Level *level = load_with("sets", {A}, {B});
    ASSERT_NE(level, nullptr);
    EXPECT_EQ(spawned(*level), (std::vector<bool>{true, true, true, false, false}));
    EXPECT_EQ(placed().size(), 3u);
    // Lookups go by record index, so a filtered record answers null and does not shift the records
    // after it.
    EXPECT_EQ(level->unit_by_index(3), nullptr);
    HashSet<u32> excluded(*default_allocator());
    level->collect_unspawned_unit_indices(excluded);
    EXPECT_EQ(excluded.size(), 2u);
    // These are record indices, not unit ids: the dropped units have ids 4 and 5.
    EXPECT_TRUE(excluded.has(3) && excluded.has(4));
    // Without particles nothing starts: the effect that may run waits, the filtered one is marked.
    ASSERT_EQ(level->particle_effect_count(), 2u);
    EXPECT_EQ(level->particle_effect(0), Level::EFFECT_NOT_RUNNING);
    EXPECT_EQ(level->particle_effect(1), Level::EFFECT_FILTERED);
    EXPECT_EQ(level->scatter_id(), Level::NO_ID);
    EXPECT_EQ(level->sound_scape_id(), Level::NO_ID);

    // Nothing is selected or ignored, but a selection is present, so the one unit without sets
    // remains.
    Level *only_plain = load_with("sets", {}, {});
    EXPECT_EQ(spawned(*only_plain), (std::vector<bool>{true, false, false, false, false}));
    Level *plain_and_ignored = load_with("sets", {}, {B});
    EXPECT_EQ(spawned(*plain_and_ignored), (std::vector<bool>{true, false, true, false, false}));
    Level *everything = load("sets");
    EXPECT_EQ(spawned(*everything), (std::vector<bool>{true, true, true, true, true}));
    // Loading one resource four times makes four separate levels; a load does not replace an
    // earlier one.
    EXPECT_EQ(world->level_count(), 4u);
}

// A flow with a probe answering event 0x0be4 (input event 1) and, when inner is given, a sub-flow node naming it.
FlowDesc owner_flow(u64 inner, u32 template_size)
{
    FlowDesc flow;
    FlowNodeDesc probe;
    probe.type = FLOW_PROBE;
    probe.output_events = {{}};
    flow.nodes = {probe};
    // The sub-flow node starts as a copy of the probe and gains a static block that names the
    // inner flow. It becomes node 1, which is the index the subflows list gives.
    if (inner) {
        FlowNodeDesc sub = probe;
        sub.static_block = flow_subflow_prefix(inner);
        flow.nodes.push_back(sub);
        flow.subflows = {1};
    }
    flow.externals = {{0x0be4, flow_reference(0, 1)}};
    // The template's size decides where a sub-flow's data begins, since that data is laid directly
    // behind the owner's.
    flow.instance_template.assign(template_size, 0);
    return flow;
}

TEST_F(LevelTest, LevelAndUnitFlowsLaySubflowsFromLoadedFlowResourcesBehindTheirDataAndBindThem)
{
    FlowNodeRig rig;
    const u64 INNER = IdString64("flows/inner").id, FLOWING = IdString64("units/flowing").id;
    FlowDesc inner = owner_flow(0, 52);
    // A marker in the inner flow's template. Finding it in the instance data proves that the
    // template was copied there and not just that room was reserved; behind a 48-byte owner it
    // lands at byte 48 + 44 = 92.
    inner.instance_template[44] = 0x1e;
    bundle_writer.resource(FlowResource::RESOURCE_TYPE, INNER, write_flow(inner).bytes);
    loaded.push_back({FlowResource::RESOURCE_TYPE, INNER});
    UnitResourceDesc unit = scene_graph_only_unit();
    unit.flow_resource = write_flow(owner_flow(INNER, 48)).bytes;
    unit.flow_data.assign(48, 0);
    bundle_writer.resource(UnitResource::RESOURCE_TYPE, FLOWING, write_unit_resource(unit).bytes);
    loaded.push_back({UnitResource::RESOURCE_TYPE, FLOWING});
    LevelDesc desc;
    desc.flow = write_flow(owner_flow(INNER, 48)).bytes;
    desc.units = {unit_record(1, {}, FLOWING)};
    add_level("flowing", desc);
    load_all();
    // A package flushes each resource it brought in: the unit's flow finds its sub-flow then.
    manager->flush_resource(UnitResource::RESOURCE_TYPE, FLOWING);
    const auto *inner_resource = static_cast<const FlowResource *>(manager->get(FlowResource::RESOURCE_TYPE, INNER));
    ASSERT_NE(inner_resource, nullptr);

    Level *level = load("flowing");
    ASSERT_NE(level, nullptr);
    Unit *spawned = level->unit_by_index(0);
    ASSERT_NE(spawned, nullptr);
    // The level and the unit have to give the same layout and the same links, so one set of checks
    // runs over both. They differ in the context, and in the unit, which is null for a level's own
    // flow.
    struct Owner {
        const char *what;
        FlowInstance flow;
        u32 data_size;
        FlowCallbackContext *context;
        Unit *unit;
    } owners[] = {{"level", level->flow_instance(), level->flow_data_size(), &level->flow_context(), nullptr},
                  {"unit", spawned->flow_instance(), spawned->flow_data_size(), &spawned->flow_context, spawned}};
    for (Owner &owner : owners) {
        // The owner's 48 bytes and the sub-flow's 52 make one block of 100 bytes.
        EXPECT_EQ(owner.data_size, 48u + 52u) << owner.what;
        const FlowInstance sub = owner.flow.subflow_instance(0);
        EXPECT_EQ(sub.resource, inner_resource) << owner.what;
        EXPECT_EQ(sub.instance_data, owner.flow.instance_data + 48) << owner.what;
        EXPECT_EQ(sub.instance_data[44], 0x1eu) << owner.what;
        FlowInstance parent;
        // Goes back from the sub-flow to its owner. Data, context and unit must match the owner's,
        // since nodes in a sub-flow depend on this link to know whom they run for.
        ASSERT_TRUE(sub.parent_instance(parent)) << owner.what;
        EXPECT_EQ(parent.instance_data, owner.flow.instance_data);
        EXPECT_EQ(parent.context, owner.context);
        EXPECT_EQ(parent.unit, owner.unit);
    }
    level->trigger_flow_event(0x0be4);
    spawned->flow_event(0x0be4);
    // Two calls, one from the level and one from the unit. The inner flow has a probe on the same
    // event, and its call would show up here as an extra entry if the event also ran into
    // sub-flows.
    EXPECT_EQ(rig.calls, (std::vector<FlowProbeCall>{{'e', 0, 1}, {'e', 0, 1}}));
}

TEST_F(LevelTest, NestedLevelsSpawnFirstAndTakeTheirIdsAndPosesThroughTheChain)
{
    LevelDesc inner;
    inner.units = {unit_record(0x3)};
    LevelDesc middle;
    middle.units = {unit_record(0x30)};
    // A nested record holds its id, the level's resource name, position, rotation and scale.
    middle.nested_levels = {{0x0f00, IdString64("inner").id, {0, 5, 0}, {0, 0, 0, 1}, {1, 1, 1}}};
    LevelDesc outer;
    outer.units = {unit_record(0x5, {}, BARREL.id)};
    outer.nested_levels = {{0x0f, IdString64("middle").id, {10, 0, 0}, {0, 0, 0, 1}, {1, 1, 1}}};
    add_level("inner", inner);
    add_level("middle", middle);
    add_level("outer", outer);
    load_all();

    Level *level = load("outer", translation(0, 0, 100), 0x100000);
    ASSERT_EQ(level->nested_level_count(), 1u);
    Level *mid = level->nested_level(0);
    ASSERT_EQ(mid->nested_level_count(), 1u);
    Level *in = mid->nested_level(0);
    // Ids are combined by exclusive or down the chain. The outer level is 0x100000, the middle one
    // 0x0f ^ 0x100000 = 0x10000f, and the inner one 0x0f00 ^ 0x10000f = 0x100f0f. The inner unit
    // then gets 0x3 ^ 0x100f0f = 0x100f0c, so a record placed through different chains can be told
    // apart.
    EXPECT_EQ(mid->id(), 0x0full ^ 0x100000);
    EXPECT_EQ(in->id(), 0x0f00ull ^ 0x0f ^ 0x100000);
    // Children first: the innermost level's unit, then the middle one's, then the outer one's.
    ASSERT_EQ(placed().size(), 3u);
    EXPECT_EQ(placed()[0], in->unit_by_index(0));
    EXPECT_EQ(placed()[1], mid->unit_by_index(0));
    EXPECT_EQ(placed()[2], level->unit_by_index(0));
    EXPECT_EQ(placed()[0]->id(), 0x3ull ^ in->id());
    EXPECT_EQ(placed()[1]->id(), 0x30ull ^ mid->id());
    EXPECT_EQ(placed()[2]->id(), 0x5ull ^ level->id());
    EXPECT_EQ(placed()[0]->level, in);
    EXPECT_EQ(placed()[0]->flow_context.level, in);
    EXPECT_EQ(in->flow_context().level, in);
    // The poses add up through the chain: (0, 0, 100) from the load, (10, 0, 0) from the middle
    // record and (0, 5, 0) from the inner one. The unit record adds nothing, so it lands at (10,
    // 5, 100).
    const Matrix4x4 &inner_pose = placed()[0]->scene_graph.world[0];
    EXPECT_FLOAT_EQ(inner_pose.m[12], 10.0f);
    EXPECT_FLOAT_EQ(inner_pose.m[13], 5.0f);
    EXPECT_FLOAT_EQ(inner_pose.m[14], 100.0f);
    // Every level has a level unit at its pose, even without level-unit data; it is none of the records.
    Unit *middle_unit = mid->level_unit();
    ASSERT_NE(middle_unit, nullptr);
    EXPECT_EQ(middle_unit->level, mid);
    EXPECT_EQ(mid->unit_index(middle_unit), -1);
    // A unit another level spawned is not this level's.
    EXPECT_EQ(level->unit_index(placed()[0]), -1);
    EXPECT_EQ(in->unit_index(placed()[0]), 0);
}

TEST_F(LevelTest, MissingSelfContainingAndTooDeepNestedLevelsAreSkippedWithAnError)
{
    LevelDesc missing;
    missing.units = {unit_record(1)};
    missing.nested_levels = {{1, IdString64("nowhere").id, {}, {0, 0, 0, 1}, {1, 1, 1}}};
    LevelDesc self;
    // Two records that both name the level itself. Two errors show that a refused record does not
    // end the loop over the rest.
    self.nested_levels = {{1, IdString64("self").id, {}, {0, 0, 0, 1}, {1, 1, 1}},
                          {2, IdString64("self").id, {}, {0, 0, 0, 1}, {1, 1, 1}}};
    add_level("missing", missing);
    add_level("self", self);
    // A chain of 70 distinct levels, each nesting the next.
    const u32 chain = 70;
    for (u32 i = 0; i < chain; ++i) {
        LevelDesc link;
        link.units = {unit_record(i)};
        // The last link nests nothing, so the depth limit is the sole thing that can cut this
        // chain short.
        if (i + 1 < chain)
            link.nested_levels = {{i, IdString64(("chain" + std::to_string(i + 1)).c_str()).id, {}, {0, 0, 0, 1},
                                   {1, 1, 1}}};
        add_level("chain" + std::to_string(i), link);
    }
    load_all();

    LogLines log;
    Level *level = load("missing");
    // The failure costs the level just its nested level: it still loads and spawns its own unit.
    EXPECT_EQ(level->nested_level_count(), 0u);
    EXPECT_EQ(placed().size(), 1u);
    ASSERT_EQ(log.errors.size(), 1u);
    EXPECT_NE(log.errors[0].find("Level: "), std::string::npos);
    EXPECT_NE(log.errors[0].find(format_id64(IdString64("nowhere"))), std::string::npos) << log.errors[0];

    log.errors.clear();
    Level *looping = load("self");
    EXPECT_EQ(looping->nested_level_count(), 0u);
    EXPECT_EQ(log.errors.size(), 2u);

    log.errors.clear();
    Level *deep = load("chain0");
    // Counts the outermost level as 1. The levels chain0 to chain63 load and chain64 is refused,
    // so the links behind it are not tried and there is a single error in place of six.
    u32 depth = 1;
    for (Level *l = deep; l->nested_level_count() != 0; l = l->nested_level(0))
        ++depth;
    EXPECT_EQ(depth, Level::MAX_NESTING_DEPTH);
    // The extra 1 is the unit of the "missing" level, which is still in the world. The "self"
    // level has no unit records.
    EXPECT_EQ(placed().size(), 1u + Level::MAX_NESTING_DEPTH);
    ASSERT_EQ(log.errors.size(), 1u);
    EXPECT_NE(log.errors[0].find("deeper than 64"), std::string::npos) << log.errors[0];

    // Destroying the outermost level takes the whole chain of nested levels and their units with
    // it.
    world->destroy_level(deep);
    EXPECT_EQ(placed().size(), 1u);
}

TEST_F(LevelTest, BackgroundUnitsWaitForTheirCallAndTeardownSkipsUnitsScriptsDestroyed)
{
    LevelDesc desc;
    desc.units = {unit_record(1), unit_record(2), unit_record(3)};
    // Counts from the end of the unit records, so with three records the whole list waits. Nested
    // levels are not part of the count, which is why the child's unit is there right after the
    // load.
    desc.background_unit_count = 3;
    desc.nested_levels = {{9, IdString64("child").id, {}, {0, 0, 0, 1}, {1, 1, 1}}};
    LevelDesc child;
    child.units = {unit_record(4)};
    add_level("background", desc);
    add_level("child", child);
    load_all();

    Level *level = load("background");
    // Only the nested level's unit.
    EXPECT_EQ(placed().size(), 1u);
    EXPECT_EQ(spawned(*level), (std::vector<bool>{false, false, false}));
    // The load has already reported the child's unit; clearing here leaves the background batch
    // alone in the list.
    g_spawned_notices.clear();

    level->spawn_background_units(nullptr, nullptr);
    EXPECT_EQ(placed().size(), 4u);
    // The background units are reported in one call, in record order, after they can all be looked
    // up by index.
    ASSERT_EQ(g_spawned_notices.size(), 1u);
    EXPECT_EQ(g_spawned_notices[0],
              (std::vector<Unit *>{level->unit_by_index(0), level->unit_by_index(1), level->unit_by_index(2)}));

    Unit *gone = level->unit_by_index(1);
    world->destroy_unit(gone);
    // The record keeps its place after its unit is gone: index 1 answers null and the unit at
    // index 2 is still found at 2. Destroying the level later has to cope with this gap.
    EXPECT_EQ(level->unit_by_index(1), nullptr);
    EXPECT_EQ(level->unit_index(gone), -1);
    EXPECT_EQ(level->unit_index(level->unit_by_index(2)), 2);

    // A unit the world spawned on its own outlives the level.
    Unit *own = world->spawn_unit_at_pose(CRATE, Matrix4x4::identity());
    world->destroy_level(level);
    EXPECT_EQ(world->level_count(), 0u);
    ASSERT_EQ(placed().size(), 1u);
    EXPECT_EQ(placed()[0], own);
}

// Light and camera overrides reach the lights and cameras of the units spawned in the same call, found by name;
// a name the unit lacks is logged with the level's name and skipped, and the rest of the table still applies.
TEST_F(LevelTest, LightAndCameraOverridesReachTheirUnitsAndMissingNamesAreLoggedWithTheLevel)
{
    const IdString64 lamp("units/lamp");
    const u32 LAMP = IdString32("lamp").id, EYE = IdString32("eye").id;
    const u32 NO_LIGHT = IdString32("no_light").id, NO_CAMERA = IdString32("no_camera").id;
    UnitResourceDesc lamp_desc = scene_graph_only_unit();
    UnitCameraDesc camera;
    camera.name = EYE;
    camera.node = 1;
    camera.near_range = 0.1f;
    camera.far_range = 100.0f;
    camera.mode = 1;
    // The eyes are a flat array with seven values each, the field of view first, so element 0
    // belongs to eye 0 and element 7 to eye 1.
    camera.eyes[0] = 0.8f;
    camera.eyes[7] = 0.9f; // eye 1's field of view
    lamp_desc.cameras = {camera};
    UnitLightDesc light;
    light.name = LAMP;
    light.values = {1, 1, 1, 1, 0, 8, 0, 0, 3, 0, 0.4f};
    lamp_desc.lights = {light};
    bundle_writer.resource(UnitResource::RESOURCE_TYPE, lamp.id, write_unit_resource(lamp_desc).bytes);
    loaded.push_back({UnitResource::RESOURCE_TYPE, lamp.id});

    // The override stores the light description as raw bytes, hence the memcpy. The name is not
    // checked here, which lets the test write one that the unit lacks.
    auto light_override = [](u32 unit, u32 name, f32 intensity) {
        LightDescription d;
        d.color[0] = 0.2f, d.color[1] = 0.4f, d.color[2] = 0.6f;
        d.intensity = intensity;
        d.falloff_end = 12;
        d.type = 1;
        LevelLightOverrideDesc o;
        o.unit_index = unit;
        o.light = name;
        std::memcpy(o.description.data(), &d, sizeof(d));
        return o;
    };
    LevelDesc desc;
    desc.units = {unit_record(1, {}, lamp.id), unit_record(2, {}, lamp.id), unit_record(3, {}, lamp.id)};
    desc.background_unit_count = 1; // unit 2 waits, and so do its overrides
    // The failing override stands between two good ones, and its unit has a light under another
    // name. The intensities 3, 4 and 7 differ from each other and from the resource's 1, so a
    // value seen later tells which override it came from.
    desc.light_overrides = {light_override(0, LAMP, 3), light_override(1, NO_LIGHT, 4), light_override(2, LAMP, 7)};
    LevelCameraOverrideDesc fov;
    fov.unit_index = 1;
    fov.camera = EYE;
    fov.far_range = 500;
    fov.near_range = 0.5f;
    fov.projection_type = 1;
    fov.vertical_fov = 1.2f;
    LevelCameraOverrideDesc missing = fov;
    missing.unit_index = 0;
    missing.camera = NO_CAMERA;
    // The override with the missing name comes first, so the second one applies only if the table
    // is read on after a failure.
    desc.camera_overrides = {missing, fov};
    add_level("lit", desc);
    load_all();

    LogLines log;
    Level *level = load("lit");
    ASSERT_NE(level, nullptr);
    Unit *first = level->unit_by_index(0), *second = level->unit_by_index(1);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(level->unit_by_index(2), nullptr);

    // Unit 0's light took the whole description; unit 1's kept the resource's.
    const LightDescription &lit = first->lights[0]->description;
    // Exact comparison is fine here: the floats are carried over as they are, with no arithmetic
    // between the literal and the light.
    EXPECT_EQ(lit.color[1], 0.4f);
    EXPECT_EQ(lit.intensity, 3.0f);
    EXPECT_EQ(lit.falloff_end, 12.0f);
    EXPECT_EQ(lit.type, 1u);
    EXPECT_EQ(second->lights[0]->description.intensity, 1.0f);
    // Unit 1's camera took the ranges, the projection type and eye 0's field of view; mode and eye 1 stay.
    const Camera &eye = *second->cameras[0];
    EXPECT_EQ(eye.near_range, 0.5f);
    EXPECT_EQ(eye.far_range, 500.0f);
    EXPECT_EQ(eye.projection_type, 1u);
    EXPECT_EQ(eye.mode, 1u);
    EXPECT_EQ(eye.eyes[0].vertical_fov, 1.2f);
    EXPECT_EQ(eye.eyes[0].frustum[1], 1.0f);
    EXPECT_EQ(eye.eyes[0].frustum[3], 1.0f);
    EXPECT_EQ(eye.eyes[0].kind, 0u);
    EXPECT_EQ(eye.eyes[1].vertical_fov, 0.9f);
    EXPECT_EQ(first->cameras[0]->far_range, 100.0f);
    EXPECT_EQ(first->cameras[0]->eyes[0].vertical_fov, 0.8f);

    const std::string level_name = format_id64(IdString64("lit"));
    ASSERT_EQ(log.warnings.size(), 2u);
    // The whole message is compared, and the light warning must come before the camera one, so
    // both the wording and the order of the two tables are fixed by this test.
    EXPECT_EQ(log.warnings[0], "Level: Level `" + level_name + "` overrides light `" +
                                   format_id32(IdString32::from_id(NO_LIGHT)) + "` of unit `" + format_id64(lamp) +
                                   "`, which has no light of that name; the override is skipped");
    EXPECT_EQ(log.warnings[1], "Level: Level `" + level_name + "` overrides camera `" +
                                   format_id32(IdString32::from_id(NO_CAMERA)) + "` of unit `" + format_id64(lamp) +
                                   "`, which has no camera of that name; the override is skipped");

    // The background unit's override waits for its unit; the others are not applied again.
    first->lights[0]->description.intensity = 5;
    level->spawn_background_units(nullptr, nullptr);
    ASSERT_NE(level->unit_by_index(2), nullptr);
    EXPECT_EQ(level->unit_by_index(2)->lights[0]->description.intensity, 7.0f);
    EXPECT_EQ(first->lights[0]->description.intensity, 5.0f);
    EXPECT_EQ(log.warnings.size(), 2u);
}

// Queued node events of the levels that go never fire; the world's and another level's still fire in time order.
TEST_F(LevelTest, DestroyingALevelDropsItsAndItsNestedLevelsQueuedFlowEvents)
{
    LevelDesc parent;
    parent.nested_levels = {{9, IdString64("child").id, {}, {0, 0, 0, 1}, {1, 1, 1}}};
    add_level("parent", parent);
    // The child is loaded both inside the parent and on its own, so events have to be dropped by
    // level instance and not by resource.
    add_level("child", LevelDesc{});
    load_all();

    std::vector<u32> fired;
    WorldFlowActions actions{};
    // A lambda without captures converts to the function pointer the actions need, so the list of
    // fired nodes travels through the user pointer.
    actions.node_event = [](void *user, const FlowInstance &, u32 node) {
        static_cast<std::vector<u32> *>(user)->push_back(node);
    };
    actions.user = &fired;
    world->set_flow_actions(actions);

    Level *doomed = load("parent");
    Level *other = load("child");
    auto context_of = [](Level *level) {
        return level->flow_instance();
    };
    FlowInstance world_context;
    // The world has a flow context but no flow instance of its own here, so setting the context is
    // enough to mark its events.
    world_context.context = &world->flow_context();
    // The events are queued out of time order. The survivors are numbered by the time they are
    // due, so the right result reads 0, 1, 2, 3, while 100 and up belong to the levels that go.
    world->queue_flow_event(3.0f, world_context, 3);
    world->queue_flow_event(1.0f, context_of(doomed), 100);
    world->queue_flow_event(2.0f, context_of(doomed->nested_level(0)), 101);
    world->queue_flow_event(0.0f, context_of(doomed->nested_level(0)), 102);
    world->queue_flow_event(2.0f, context_of(other), 2);
    world->queue_flow_event(1.0f, world_context, 1);
    world->queue_flow_event(0.0f, context_of(other), 0);

    // The level has to go before the immediate events are flushed, so that event 102, with no
    // delay, is still in the queue and has to be dropped as well.
    world->destroy_level(doomed);
    world->flush_immediate_flow_events();
    // Four steps of one second go past the latest event, which is due at 3, so an event that is
    // missing was dropped and not just late.
    for (int step = 0; step < 4; ++step) {
        world->advance_time(1.0f);
        world->update_flow_timers();
    }
    EXPECT_EQ(fired, (std::vector<u32>{0, 1, 2, 3}));
}

TEST_F(LevelTest, LevelsOfAWorldGoWithItAndForeignLevelsAreNotDestroyed)
{
    LevelDesc desc;
    desc.units = {unit_record(1), unit_record(2)};
    desc.nested_levels = {{9, IdString64("child").id, {}, {0, 0, 0, 1}, {1, 1, 1}}};
    LevelDesc child;
    child.units = {unit_record(3)};
    add_level("level", desc);
    add_level("child", child);
    load_all();

    Level *level = load("level");
    // Answers for levels loaded into the world directly; the child, which is there just as a
    // nested level, does not count. Neither does it in level_count below.
    EXPECT_TRUE(world->has_level_resource(block("level")));
    EXPECT_FALSE(world->has_level_resource(block("child")));
    World *second = default_allocator()->make_new<World>(manager.get(), job_manager, proxy, nullptr, &physics,
                                                         nullptr, nullptr, nullptr, WorldConfig{}, nullptr, nullptr,
                                                         nullptr);
    {
        LogLines log;
        // A level of another world and a null level are both refused with a warning, and the first
        // world keeps its level.
        second->destroy_level(level);
        second->destroy_level(nullptr);
        EXPECT_EQ(log.warnings.size(), 2u);
    }
    EXPECT_EQ(world->level_count(), 1u);
    default_allocator()->make_delete(second);
    // The world's destructor takes the level, its nested level and their units down (ASan checks the rest).
    default_allocator()->make_delete(world);
    // Keeps the fixture's destructor from deleting the world again.
    world = nullptr;
}

TEST_F(LevelTest, UnitLookupsAnswerNothingForIndicesAndUnitsThatAreNotTheLevels)
{
    LevelDesc desc;
    desc.units = {unit_record(1), unit_record(2)};
    add_level("level", desc);
    load_all();
    Level *level = load("level");
    // A second copy of the same level. Its unit has the same resource, record index and id as the
    // first one's, so unit_index has to compare the units themselves to answer -1.
    Level *other = load("level");
    Unit *foreign = world->spawn_unit_at_pose(CRATE, Matrix4x4::identity());

    // The first index past the end, one far beyond it, and the largest u32, which would catch a
    // check that overflows by adding to the index.
    for (u32 index : {2u, 1000u, 0xffffffffu})
        EXPECT_EQ(level->unit_by_index(index), nullptr) << index;
    EXPECT_EQ(level->unit_index(nullptr), -1);
    EXPECT_EQ(level->unit_index(foreign), -1);
    EXPECT_EQ(level->unit_index(other->unit_by_index(1)), -1);
    EXPECT_EQ(level->unit_index(level->unit_by_index(1)), 1);
    // Scripts can destroy the level unit like any other unit; the level then has to answer null
    // and not a stale pointer.
    world->destroy_unit(level->level_unit());
    EXPECT_EQ(level->level_unit(), nullptr);
    // The level has no effects and no stories, so index 0 is already out of range for both.
    for (u32 index : {0u, 5u})
        EXPECT_EQ(level->control_particle_effect(index, 0), 0xffffffffu) << index;
    EXPECT_EQ(level->play_story_at(0), -1);
}

// Describes a prism: the outline lies in x and y, and min_z and max_z give floor and top. The pose
// and its inverse are passed separately and must fit together, since nothing here derives one from
// the other.
LevelVolumeDesc square_volume(u32 name, f32 min_z, f32 max_z, const LevelMatrix &pose = LEVEL_IDENTITY,
                              const LevelMatrix &inverse = LEVEL_IDENTITY)
{
    LevelVolumeDesc volume;
    volume.name = name;
    volume.pose = pose;
    volume.inverse_pose = inverse;
    volume.bounds_min = {-1, -1, min_z};
    volume.bounds_max = {1, 1, max_z};
    volume.points = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
    // Each triangle holds its area and three indices into points. The square of side 2 splits into
    // halves of area 2, which add up to total_area 4.
    volume.triangles = {{2, 0, 1, 2}, {2, 0, 2, 3}};
    volume.total_area = 4;
    return volume;
}

// Copies the engine's array into a vector for the tests. The pointers lead into the level's
// resource data, and the order is that of the records, so zone[0] is the square and zone[1] the L.
std::vector<const LevelVolumeRecord *> volumes_named(const Level &level, u32 name)
{
    Array<const LevelVolumeRecord *> found(*default_allocator());
    LevelResource::find_volumes(level.resource(), name, found);
    return std::vector<const LevelVolumeRecord *>(found.begin(), found.end());
}

TEST_F(LevelTest, VolumesContainPointsOfTheirPrismAndGiveRepeatableRandomPointsInsideThem)
{
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    LevelDesc desc;
    // An L-shaped outline, so the even-odd test has a concave corner to get wrong.
    LevelVolumeDesc l_shape = square_volume(ZONE, 0, 1);
    l_shape.points = {{-1, -1}, {1, -1}, {1, 0}, {0, 0}, {0, 1}, {-1, 1}};
    l_shape.triangles = {{1, 0, 1, 2}, {1, 0, 2, 3}, {1, 0, 3, 4}, {0.5f, 0, 4, 5}};
    l_shape.total_area = 3.5f;
    // Volume space shifted by (0, 0, 2) from level space, floor at z = 5.
    LevelVolumeDesc high = square_volume(HIGH, 5, 7, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 2, 1},
                                         {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, -2, 1});
    LevelVolumeDesc flat = square_volume(FLAT, 0, 1);
    // Keeps the outline but has no triangles to pick from, for the failing case at the end of the
    // test.
    flat.triangles.clear();
    desc.volumes = {square_volume(ZONE, 0, 1), l_shape, high, flat};
    add_level("volumes", desc);
    load_all();

    Level *level = load("volumes");
    const std::vector<const LevelVolumeRecord *> zone = volumes_named(*level, ZONE);
    ASSERT_EQ(zone.size(), 2u);
    // in_l -1: the point lies on the L's outline, where either answer is right.
    struct Case {
        // Floor and top belong to the prism: z = 0 and z = 1 are inside, -0.01 is not. The point
        // (0.5, 0.5, 0.5) lies in the notch of the L, inside the square but outside the L. A NaN
        // coordinate has to count as outside.
        Vector3 point;
        bool in_square;
        int in_l;
    } cases[] = {
        {{0, 0, 0.5f}, true, -1},          {{0.5f, 0.5f, 1.5f}, false, 0}, {{1.5f, 0, 0.5f}, false, 0},
        {{-0.5f, 0.5f, 0.5f}, true, 1},    {{0.5f, -0.5f, 0}, true, 1},    {{0.5f, 0.5f, 0.5f}, true, 0},
        {{0.25f, 0.25f, 0.5f}, true, 0},   {{-0.25f, -0.25f, 1}, true, 1}, {{0, 0, -0.01f}, false, 0},
        {{nan, 0, 0.5f}, false, 0},        {{0, 0, nan}, false, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Level::is_point_in_volume(*zone[0], c.point, *level), c.in_square)
            << c.point.x << " " << c.point.y << " " << c.point.z;
        if (c.in_l >= 0) {
            EXPECT_EQ(Level::is_point_in_volume(*zone[1], c.point, *level), c.in_l == 1)
                << c.point.x << " " << c.point.y << " " << c.point.z;
        }
    }

    // The same volumes with the level placed elsewhere: points follow the level pose.
    Level *moved = load("volumes", translation(100, 0, 0));
    const LevelVolumeRecord &h = *volumes_named(*moved, HIGH)[0];
    // Traced back from world space, (100, 0, 8) is (0, 0, 8) in the level and (0, 0, 6) in the
    // volume, between 5 and 7. A world z of 6 gives 4, below the floor, and a world x of 0 gives
    // -100, outside the outline.
    EXPECT_TRUE(Level::is_point_in_volume(h, {100, 0, 8}, *moved));
    EXPECT_FALSE(Level::is_point_in_volume(h, {100, 0, 6}, *moved));
    EXPECT_FALSE(Level::is_point_in_volume(h, {0, 0, 8}, *moved));

    std::set<u32> seeds_seen;
    for (u32 start = 0; start < 300; ++start) {
        // The seed goes in by reference and comes back advanced, so a second copy with the same
        // start is needed to check that equal seeds give equal points, bit for bit.
        u32 seed = start * 7919u, again = seed;
        Vector3 point{}, repeat{};
        ASSERT_TRUE(Level::random_point_inside_volume(h, moved->pose(), seed, point));
        ASSERT_TRUE(Level::random_point_inside_volume(h, moved->pose(), again, repeat));
        EXPECT_EQ(seed, again);
        EXPECT_EQ(std::memcmp(&point, &repeat, sizeof(point)), 0);
        seeds_seen.insert(seed);
        EXPECT_TRUE(Level::is_point_in_volume(h, point, *moved)) << point.x << " " << point.y << " " << point.z;
        // The volume's floor and top, 5 and 7, moved up by the 2 of its pose.
        EXPECT_GE(point.z, 7.0f);
        EXPECT_LE(point.z, 9.0f);
        Vector3 in_l{};
        u32 l_seed = start;
        ASSERT_TRUE(Level::random_point_inside_volume(*zone[1], level->pose(), l_seed, in_l));
        EXPECT_TRUE(Level::is_point_in_volume(*zone[1], in_l, *level)) << in_l.x << " " << in_l.y;
    }
    // Different starting seeds should leave different seeds behind; an update that collapsed them
    // onto a few values would leave this set small.
    EXPECT_GT(seeds_seen.size(), 290u);
    // The seed moves by four draws.
    u32 seed = 0, expected = 0;
    // One draw multiplies and adds in u32, wrapping on overflow: from 0 the first gives
    // 1013904223. A point takes four draws, so a change in their number shifts the random points
    // of whoever uses the same seed next.
    for (int i = 0; i < 4; ++i)
        expected = expected * 1664525u + 1013904223u;
    Vector3 point{};
    Level::random_point_inside_volume(*zone[0], level->pose(), seed, point);
    EXPECT_EQ(seed, expected);

    // Without triangles there is no point to give, and the seed stays.
    const LevelVolumeRecord &f = *volumes_named(*level, FLAT)[0];
    u32 kept = 42;
    Vector3 untouched{1, 2, 3};
    // On failure neither argument passed by reference is written: the seed stays 42 and the point
    // keeps its old value.
    EXPECT_FALSE(Level::random_point_inside_volume(f, level->pose(), kept, untouched));
    EXPECT_EQ(kept, 42u);
    EXPECT_EQ(untouched.x, 1.0f);
}

TEST_F(LevelTest, StoriesAreHandedOnlyTheUnitsAndEntitiesThatResolve)
{
    LevelDesc desc;
    desc.units = {unit_record(1), unit_record(2), unit_record(3)};
    desc.stories = true;
    LevelStoryDesc story;
    story.name = IdString32("intro").id;
    LevelStoryChannelDesc live, destroyed, again, entity;
    live.kind = 0;
    live.unit_index = 0;
    destroyed.kind = 1;
    destroyed.unit_index = 1;
    // Kinds 0 and 1 both name a unit by record index, and kind 2 carries a component key. This
    // channel names unit 0 a second time, which must not add a second entry.
    again.kind = 1;
    again.unit_index = 0;
    entity.kind = 2;
    entity.component_key = 77;
    story.channels = {live, destroyed, again, entity};
    // The empty second story makes index 1 valid, so index 2 is the first one out of range below.
    desc.story_list = {story, LevelStoryDesc{}};
    add_level("story", desc);
    load_all();

    Level *level = load("story", translation(1, 2, 3));
    RecordingStoryteller storyteller;
    world->set_storyteller(&storyteller);
    Unit *first = level->unit_by_index(0);
    // Destroyed after the load but before the play, so the units have to be looked up when the
    // story starts.
    world->destroy_unit(level->unit_by_index(1));

    // The 7 and the 8 below are the recording storyteller's own answers, passed through by the
    // level. The refused call between them does not reach it, or the second number would be 9.
    EXPECT_EQ(level->play_story_at(0), 7);
    EXPECT_EQ(level->play_story_at(2), -1);
    EXPECT_EQ(level->play_story(&storyteller, level->find_story(IdString32("intro").id)), 8);
    EXPECT_EQ(level->play_story(nullptr, level->find_story(IdString32("intro").id)), -1);
    ASSERT_EQ(storyteller.plays.size(), 2u);
    for (const RecordingStoryteller::Play &play : storyteller.plays) {
        EXPECT_EQ(play.level, level);
        EXPECT_EQ(play.story, level->find_story(IdString32("intro").id));
        EXPECT_EQ(play.pose.m[13], 2.0f);
        // Unit 2 is not bound by the story; unit 1 was destroyed.
        EXPECT_EQ(play.units, (std::vector<Unit *>{first, nullptr, nullptr}));
        // The level has no entities, so key 77 resolves to nothing. It is still handed over, bound
        // to NO_ENTITY, so the storyteller can see which key was left open.
        ASSERT_EQ(play.entities.size(), 1u);
        EXPECT_EQ(play.entities.begin()->first, 77u);
        EXPECT_EQ(play.entities.begin()->second.entity, NO_ENTITY);
    }

    world->destroy_level(level);
    EXPECT_EQ(storyteller.stopped_owners, (std::vector<const void *>{level}));
    // The storyteller is a local of this test while the world lives until the fixture's
    // destructor, so the world must let go of it first.
    world->set_storyteller(nullptr);
}

LevelSoundScapeItemDesc ambience_at(f32 x, std::vector<u32> sets = {})
{
    LevelSoundScapeItemDesc item;
    item.event = IdString32("ambience").id;
    item.pose[12] = x;
    item.range = 50;
    item.object_sets = std::move(sets);
    return item;
}

TEST_F(LevelTest, ALevelAddsItsSoundScapeSourcesAsAGroupAndRemovesThemWithItself)
{
    // A bank with a looping hum and a master whose "ambience" plays it.
    const SoundBankBytes hum = write_sound_bank({[] {
        SoundBankSoundDescription d;
        d.sound_id = 0x1234;
        d.format = pcm_sound_format(1, 1000, 16);
        // 100 frames of one 16-bit channel are 200 bytes, the size of the data below.
        d.frame_count = 100;
        d.data.assign(200, 0x10);
        return d;
    }()});
    bundle_writer.resource(SoundBankResource::RESOURCE_TYPE, IdString64("sounds").id, hum.bank, hum.stream);
    loaded.push_back({SoundBankResource::RESOURCE_TYPE, IdString64("sounds").id});
    SoundMasterDescription master;
    master.buses.push_back({IdString32("master").id});
    master.curves.push_back({{{0.0f, 1.0f}, {1.0f, 0.0f}}});
    SoundMasterDescription::Node node;
    node.type = SOUND_NODE_SOUND;
    node.sound_id = 0x1234;
    // At 1000 frames per second the sound lasts 0.1 seconds, while the three updates below cover
    // 0.15. Without the loop it would end before the test checks that it plays.
    node.loop = 1;
    master.nodes.push_back(node);
    SoundMasterDescription::Event ambience;
    ambience.name = IdString32("ambience").id;
    ambience.actions.push_back({});
    master.events.push_back(ambience);
    sound_master = write_sound_master(master);

    LevelDesc yard;
    yard.object_sets = {"A", "B"};
    yard.sound_scape_items = {ambience_at(1), ambience_at(2, {A}), ambience_at(3, {B})};
    add_level("yard", yard);
    LevelDesc cut = yard;
    LevelWritten long_count = write_level(cut);
    // The damage is done to the written bytes: the count claims four items where three were
    // written, and in the next level the third item's shape is set to 9.
    corrupt_level_u32(long_count, "sound_scape.count", 4);
    LevelWritten odd_shape = write_level(cut);
    corrupt_level_u32(odd_shape, "sound_scape[2].shape", 9);
    LevelDesc silent = yard;
    silent.sound_scape_items[1].event = IdString32("silence").id;
    bundle_writer.resource(LEVEL_TYPE, IdString64("long_count").id, long_count.bytes)
        .resource(LEVEL_TYPE, IdString64("odd_shape").id, odd_shape.bytes);
    // The long_count level is in the bundle but not in this list, so load_all leaves it alone and
    // its error appears later, while the test is listening.
    loaded.push_back({LEVEL_TYPE, IdString64("odd_shape").id});
    add_level("silent", silent);
    // Has to come before load_all, which hands the pointer to the world when it makes it.
    sound = std::make_unique<SonellaSystem>(*default_allocator(), job_manager, *manager,
                                            SoundMasterResource(sound_master.data()), &sound_device);
    load_all();
    SonellaWorldInterface &sound_world = *world->sound_world();
    ASSERT_FALSE(sound_world.disabled());
    SoundScape &scape = *sound_world.sound_scape();

    Level *level = load_with("yard", {B}, {});
    ASSERT_NE(level->sound_scape_id(), Level::NO_ID);
    // The filtered item still takes a record, switched off, so that an item's index in the level
    // and its place in the group stay the same.
    ASSERT_EQ(scape.record_count(), 3u);
    EXPECT_EQ(scape.record(1).state, u32(SOUND_SCAPE_OFF)) << "in set A only, which the load did not select";
    EXPECT_EQ(scape.record(2).state, u32(SOUND_SCAPE_ACTIVE));
    level->set_sound_scape_item_state(0, SOUND_SCAPE_OFF);
    level->set_sound_scape_item_state(7, SOUND_SCAPE_ACTIVE); // past the group: nothing
    EXPECT_EQ(scape.record(0).state, u32(SOUND_SCAPE_OFF));
    level->set_sound_scape_item_state(0, SOUND_SCAPE_ACTIVE);

    Level *moved = load("yard", translation(100, 0, 0));
    ASSERT_EQ(scape.record_count(), 6u);
    // The second group begins at record 3, and its first item lies at x = 1 + 100 = 101.
    EXPECT_EQ(scape.record(3).description.pose.m[12], 101.0f);

    // The listener stands at the origin and the items reach 50, so the first level's sources at 1
    // and 3 are heard, while the moved level's at 101 to 103 are not.
    sound_world.set_listener(0, Matrix4x4::identity());
    for (u32 i = 0; i < 3; ++i) {
        world->update(0.05f, 0.05f);
        sound->update(0.05f);
    }
    ASSERT_EQ(scape.instance_count(), 2u) << "the moved level's sources are out of range";
    // The ids are noted before the level goes, because the instances that hold them go with it and
    // the sound system has to be asked afterwards.
    std::vector<u32> ids;
    for (u32 i = 0; i < 2; ++i)
        ids.push_back(scape.entry(0).instances[i].playing_id);
    for (u32 id : ids)
        EXPECT_TRUE(sound->is_playing(id));
    world->destroy_level(level);
    EXPECT_EQ(scape.instance_count(), 0u);
    for (u32 id : ids)
        EXPECT_FALSE(sound->is_playing(id));
    EXPECT_EQ(scape.source_count(), 3u) << "the other level's group stays";
    world->destroy_level(moved);
    EXPECT_EQ(scape.source_count(), 0u);

    // A count past the block already fails the resource's own check of the items' object-set lists.
    {
        LogLines log;
        manager->load(LEVEL_TYPE, IdString64("long_count").id, bundle.get());
        manager->flush();
        EXPECT_EQ(block("long_count"), nullptr);
        EXPECT_FALSE(log.errors.empty());
    }
    struct Case {
        const char *level, *fault;
    };
    // One bad item refuses the whole group: both levels have two sound items, yet no source is
    // added. The level itself still loads, so a fault in its sounds does not cost its units.
    for (const Case &c : {Case{"odd_shape", "unknown shape"}, Case{"silent", "the sound master lacks"}}) {
        LogLines log;
        Level *bad = load(c.level);
        ASSERT_NE(bad, nullptr) << c.level;
        EXPECT_EQ(bad->sound_scape_id(), Level::NO_ID) << c.level;
        EXPECT_EQ(scape.source_count(), 0u) << c.level;
        ASSERT_EQ(log.errors.size(), 1u) << c.level;
        EXPECT_NE(log.errors[0].find("Sonella: Level `"), std::string::npos) << log.errors[0];
        EXPECT_NE(log.errors[0].find(c.fault), std::string::npos) << log.errors[0];
        world->destroy_level(bad);
    }
}

TEST_F(LevelTest, LevelContentWithoutItsSystemsLoadsAndWaits)
{
    LevelDesc desc;
    desc.units = {unit_record(1), unit_record(2)};
    LevelTriggerDesc trigger;
    trigger.flow_node = 3;
    desc.triggers = {trigger, trigger};
    LevelParticleEffectDesc effect;
    effect.spawn_on_load = 0;
    desc.particle_effects = {effect};
    desc.sound_scape_items.resize(2);
    desc.sound_scape_items[1].object_sets = {A};
    desc.object_sets = {"A"};
    // The first entry names a material that is not loaded and causes the one warning expected
    // below; the second has an empty list and must stay silent.
    desc.material_overrides = {{0, {{IdString32("body").id, IdString64("materials/not_loaded").id}}},
                               {1, {}}};
    desc.script_data = ScriptDataWriter().number({IdString32("speed").id}, 2.5f).bytes();
    add_level("plain", desc);
    load_all();

    LogLines log;
    Level *level = load("plain");
    ASSERT_NE(level, nullptr);
    // No physics world: no trigger actors. No sound scape: no items.
    EXPECT_EQ(world->physics_world(), nullptr);
    EXPECT_EQ(level->trigger_actor_count(), 0u);
    EXPECT_EQ(level->sound_scape_id(), Level::NO_ID);
    // Without a sound scape this call has nothing to act on and has to return quietly.
    level->set_sound_scape_item_state(1, 2);
    // An effect not started on load stays ready; starting it asks the particle world, which starts none.
    EXPECT_EQ(level->particle_effect(0), Level::EFFECT_NOT_RUNNING);
    EXPECT_EQ(level->control_particle_effect(0, 0), Level::EFFECT_NOT_RUNNING);
    EXPECT_EQ(level->control_particle_effect(0, 1), Level::EFFECT_NOT_RUNNING);
    ASSERT_EQ(log.warnings.size(), 1u);
    EXPECT_EQ(log.warnings[0],
              std::string("Level: Missing material referred to by the unit `") + format_id64(CRATE) + "`");
    EXPECT_GE(level->flow_data_size(), FLOW_DATA_HEADER_SIZE);
    f32 speed = 0;
    const u32 record = level->script_data().find(PropertyBlob::ROOT, IdString32("speed").id);
    ASSERT_NE(record, PropertyBlob::END);
    // Script values are raw bytes in the blob, so the float is copied out instead of read through
    // a cast pointer.
    std::memcpy(&speed, level->script_data().record_value(record), 4);
    EXPECT_EQ(speed, 2.5f);
}

TEST_F(LevelTest, EntitiesSpawnOwnedByTheLevelPlacedByItsPoseAndGoWithIt)
{
    // Nine rotation values, then the position, the scale and one last value. The root stands at
    // (1, 2, 3), and the child 1 above it in y, relative to the root.
    const f32 root_pose[16] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 2, 3, 1, 1, 1, 0};
    const f32 child_pose[16] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 0, 1, 1, 1, 0};
    EntityWriter entities;
    const u32 root = entities.entity();
    const u32 child = entities.entity(root);
    entities.entity(); // a root without a transform
    // The two transform records are joined in the order in which the instances are declared: root
    // first, then child.
    std::vector<u8> poses = transform_record(root_pose);
    const std::vector<u8> child_record = transform_record(child_pose);
    poses.insert(poses.end(), child_record.begin(), child_record.end());
    entities.component(TransformComponent::TYPE).instance(root, 0xa1, 0).instance(child, 0xa2, 0).data(poses);
    // The root runs a flow (found by a stand-in runtime), which the level's flow becomes the parent of.
    const u64 door = IdString64("flows/door").id;
    entities.component(IdString32("flow").id).instance(root, 0xa3, 0).data(flow_record(door));
    // A flow without nodes: the header, then the 40-byte template.
    struct {
        alignas(8) u8 header[FlowResource::HEADER_SIZE] = {};
        u8 bytes[FlowResource::PARENT_LINK_SIZE] = {};
    } door_flow;
    // The template is given as an offset from the start of the flow and a size, so the bytes have
    // to follow the header within the same struct.
    const u32 door_template[2] = {u32(offsetof(decltype(door_flow), bytes)), u32(sizeof door_flow.bytes)};
    std::memcpy(door_flow.header + FlowResource::TEMPLATE, door_template, 8);
    LevelDesc desc;
    desc.entities = entities.bytes();
    // The second binding names an entity the data does not hold.
    desc.entity_flow_bindings = {{0, 7}, {9, 8}};
    desc.units = {unit_record(1)}; // data after the entities: the spawner's bound is the block's end
    add_level("entities", desc);
    LevelDesc damaged = desc;
    // Cuts the entity data alone, so the test can tell whether the level's units survive the
    // refusal.
    damaged.entities.resize(20); // shorter than the entity data's header
    add_level("damaged", damaged);
    load_all();
    auto &flows = *static_cast<FlowComponentManager *>(world->component_manager(World::FLOW_COMPONENT));
    FlowComponentActions actions = default_flow_component_actions();
    actions.user = &door_flow;
    actions.find_resource = [](void *user, ResourceManager &, u64 name) -> const FlowResource * {
        return name == IdString64("flows/door").id ? static_cast<const FlowResource *>(user) : nullptr;
    };
    // The lookup has to be in place before the level loads, because the root's flow is found while
    // its entities spawn.
    flows.set_actions(actions);

    Level *level = load("entities", translation(10, 0, 0));
    // This local hides the fixture's resource manager of the same name for the rest of the test;
    // load still uses the member.
    EntityManager &manager = *entity_manager();
    ASSERT_EQ(manager.entity_count_of_owner(level), 3u);
    // These are the ids of the component instances, 0xa1 to 0xa3, not of the entities. Both counts
    // are 3 by coincidence: the root has two components, the child one and the last entity none.
    EXPECT_EQ(level->entity_ids().size(), 3u);
    EXPECT_TRUE(level->entity_ids().has(0xa1) && level->entity_ids().has(0xa2) && level->entity_ids().has(0xa3));
    auto *transforms = static_cast<TransformComponent *>(world->component_manager(World::TRANSFORM_COMPONENT));
    const Entity root_entity = manager.entity_of_owner(level, 0);
    const Entity child_entity = manager.entity_of_owner(level, 1);
    const Matrix4x4 &root_world = transforms->world(transforms->lookup(root_entity, 0));
    const Matrix4x4 &child_world = transforms->world(transforms->lookup(child_entity, 0));
    // The level's 10 is added to the root's x, giving (11, 2, 3). The child hangs on the root and
    // comes out at (11, 3, 3), so the level pose must go into roots and not into children a second
    // time.
    EXPECT_EQ((std::vector<f32>{root_world.m[12], root_world.m[13], root_world.m[14]}),
              (std::vector<f32>{11, 2, 3}));
    EXPECT_EQ((std::vector<f32>{child_world.m[12], child_world.m[13], child_world.m[14]}),
              (std::vector<f32>{11, 3, 3}));
    const u8 *link = flows.instance_data(flows.first_instance(root_entity));
    ASSERT_NE(link, nullptr);
    const FlowInstance level_flow = level->flow_instance();
    const void *parent_data = nullptr;
    u32 node = 0;
    // The link to the parent flow lies in the instance data: the parent's data pointer at byte 8
    // and its node at byte 32. The binding {0, 7} names entity 0 and node 7, and the binding to
    // the absent entity 9 is passed over.
    std::memcpy(&parent_data, link + 8, 8);
    std::memcpy(&node, link + 32, 4);
    EXPECT_EQ(parent_data, level_flow.instance_data);
    EXPECT_EQ(node, 7u);

    {
        LogLines log;
        Level *refused = load("damaged");
        EXPECT_EQ(manager.entity_count_of_owner(refused), 0u);
        ASSERT_EQ(log.errors.size(), 1u);
        EXPECT_EQ(log.errors[0].rfind("EntitySpawner: ", 0), 0u) << log.errors[0];
        EXPECT_NE(refused->unit_by_index(0), nullptr);
    }

    world->destroy_level(level);
    EXPECT_FALSE(manager.alive(root_entity));
    EXPECT_FALSE(manager.alive(child_entity));
    EXPECT_EQ(manager.entity_count_of_owner(level), 0u);
}

TEST_F(LevelTest, DestroyingALevelStopsTheStoriesItsNestedLevelsPlayOnTheWorldsStoryteller)
{
    LevelDesc inner;
    LevelStoryDesc story;
    story.name = IdString32("intro").id;
    story.end_time = 4;
    inner.story_list = {story};
    LevelDesc outer;
    outer.nested_levels = {{0x1, IdString64("inner").id, {0, 0, 0}, {0, 0, 0, 1}, {1, 1, 1}}};
    add_level("inner", inner);
    add_level("outer", outer);
    load_all();

    Level *level = load("outer");
    // The same resource as the nested level, playing the same story. It has to go on playing, so
    // stories must be stopped by the level that owns them and not by their name or data.
    Level *alone = load("inner");
    Storyteller *storyteller = world->storyteller();
    ASSERT_NE(storyteller, nullptr);
    const i32 nested = level->nested_level(0)->play_story_at(0);
    const i32 kept = alone->play_story_at(0);
    ASSERT_GE(nested, 0);
    ASSERT_GE(kept, 0);
    EXPECT_EQ(storyteller->length(u32(nested)), 4.0f);
    world->destroy_level(level);
    EXPECT_FALSE(storyteller->is_playing(u32(nested)));
    EXPECT_TRUE(storyteller->is_playing(u32(kept)));
}

TEST_F(LevelTest, LevelsPlaceTheirNavigationMeshAndRefuseACorruptOneByName)
{
    LevelDesc walkable;
    walkable.navigation = write_navigation_mesh(navigation_grid(2, 1));
    LevelDesc broken = walkable;
    // The grid's two cells share an edge and have 6 vertices, so valid indices run from 0 to 5.
    broken.navigation[12] = 9; // polygon 0's first vertex, of 6
    add_level("walkable", walkable);
    add_level("broken", broken);
    add_level("bare", LevelDesc{});
    load_all();

    LogLines log;
    Level *level = load("walkable", translation(10, 0, 0));
    const NavigationMesh &mesh = level->navigation_mesh();
    EXPECT_EQ(mesh.polygon_count(), 2u);
    // The mesh moves with the level: world x 11.5 is 1.5 in the grid, in its second cell, polygon
    // 1. The unmoved x of 1.5 must find nothing.
    EXPECT_EQ(mesh.find_polygon({11.5f, 0.5f, 0.0f}), 1);
    EXPECT_EQ(mesh.find_polygon({1.5f, 0.5f, 0.0f}), -1);
    EXPECT_EQ(load("bare")->navigation_mesh().polygon_count(), 0u);
    EXPECT_TRUE(log.errors.empty());

    Level *refused = load("broken");
    // A refused mesh leaves an empty one behind, whose queries still answer -1, and the level
    // itself loads all the same.
    EXPECT_EQ(refused->navigation_mesh().polygon_count(), 0u);
    EXPECT_EQ(refused->navigation_mesh().find_nearest_polygon({0.5f, 0.5f, 0.0f}), -1);
    ASSERT_EQ(log.errors.size(), 1u);
    EXPECT_NE(log.errors[0].find("NavigationMesh: "), std::string::npos);
    EXPECT_NE(log.errors[0].find(format_id64(IdString64("broken"))), std::string::npos) << log.errors[0];
    EXPECT_NE(log.errors[0].find("polygon 0 names vertex 9 of 6"), std::string::npos) << log.errors[0];
    world->destroy_level(refused);
    world->destroy_level(level);
}

} // namespace level_test
} // namespace ironfern
