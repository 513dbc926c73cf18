// Units with a "state_machine" resource: the world makes the machine over the unit's bones and graph when the unit
// spawns, its records name the unit, a machine whose blend sets do not cover the bones is refused, and the machine
// goes with the unit or when the unit disables it.
#include "animation/animation_state_machine_set.h"
#include "animation/bones_resource.h"
#include "foundation/job_manager.h"
#include "foundation/memory.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "physics/physics_properties.h"
#include "physics/physics_sdk.h"
#include "physics/simulated_physics_world.h"
#include "render/render_world_proxy.h"
#include "render/unit_resource.h"
#include "resource/bundle_reader.h"
#include "resource/disk_file_system.h"
#include "resource/memory_input_stream.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"
#include "scene/unit_manager.h"
#include "support/log_lines.h"
#include "support/temp_directory.h"
#include "support/unit_resource_fixture.h"
#include "world/unit.h"
#include "world/world.h"
#include "writers/bundle_writer.h"
#include "writers/state_machine_writer.h"

#include "../physics/simulation_scope.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <memory>

namespace ironfern {
namespace world_state_machine_test {

using namespace test;

// The tests pass these same paths to spawn as plain strings, so a changed path has to be changed
// there too.
const IdString64 BONES("units/walker_bones");
const IdString64 WALKER("units/walker");
const IdString64 TOO_SHORT("units/short_sets");
const IdString64 RAGDOLL("units/ragdoll");
// LIMP_ACTOR joins two resources: the ragdoll set of the machine lists it, and the unit's actor
// carries it as its name.
constexpr u32 LIMP_ACTOR = 0x3201, KINEMATIC_TEMPLATE = 0xc1;
constexpr u32 ON_ENTER = 0x3101;

// Writes its bones and state machine resources into a bundle in a temporary directory, loads them
// through a real resource manager and makes a world over them. Tests add units with spawn and may
// leave them to the world's teardown.
class WorldStateMachineTest : public ::testing::Test {
protected:
    WorldStateMachineTest() : WorldStateMachineTest(nullptr) {}
    // sdk: the physics of the world; null gives the SDK without worlds.
    explicit WorldStateMachineTest(PhysicsSdk *sdk)
    {
        create_unit_manager();
        manager->register_type(BonesResource::RESOURCE_TYPE);
        // The type needs its load and unload functions before the first machine is loaded below.
        ResourceTypeRecord *record = manager->register_type(STATE_MACHINE_RESOURCE_TYPE);
        record->load = animation_state_machine_load;
        record->unload = animation_state_machine_unload;
        const u32 bones[] = {1, 0, 0x700};
        StateMachineStateDesc idle;
        // At time 0, so the first update with any positive step passes it.
        idle.timed_events = {{0.0f, ON_ENTER, TIMED_ON_ENTER}};
        StateMachineDesc walker;
        walker.layers = {{{idle}, 0}};
        // One weight for the one bone. short_sets is the same machine with an empty blend set, so
        // the weight count is the only thing that can get it refused.
        walker.blend_sets = {{1.0f}};
        StateMachineDesc short_sets = walker;
        short_sets.blend_sets = {{}};
        // Standing, then limp: the ragdoll state hands the actor to the simulation.
        StateMachineStateDesc limp;
        limp.kind = 4;
        // Index into ragdoll_sets, whose entry 0 lists LIMP_ACTOR.
        limp.ragdoll_set = 0;
        StateMachineDesc ragdoll = walker;
        // States are addressed by position: idle is 0 and limp is 1, the numbers the ragdoll test
        // gives to set_states.
        ragdoll.layers = {{{idle, limp}, 0}};
        ragdoll.ragdoll_sets = {{{LIMP_ACTOR}, {}}};
        BundleWriter writer;
        writer.resource(BonesResource::RESOURCE_TYPE, BONES.id,
                        std::vector<u8>(reinterpret_cast<const u8 *>(bones), reinterpret_cast<const u8 *>(bones + 3)));
        writer.resource(STATE_MACHINE_RESOURCE_TYPE, WALKER.id, write_state_machine(walker));
        writer.resource(STATE_MACHINE_RESOURCE_TYPE, TOO_SHORT.id, write_state_machine(short_sets));
        writer.resource(STATE_MACHINE_RESOURCE_TYPE, RAGDOLL.id, write_state_machine(ragdoll));
        EXPECT_TRUE(write_whole_file(directory / "units", writer.bundle()));
        EXPECT_TRUE(write_whole_file(directory / "units.stream", writer.stream_file()));
        bundle = std::make_unique<BundleReader>(file_system, "units", "units.stream");
        EXPECT_NE(bundle->read_index(), nullptr);
        for (auto [type, name] : loaded())
            manager->load(type, name, bundle.get());
        // The loads are brought to their end here, before there is a world whose units look the
        // resources up.
        manager->flush();
        // With no sdk passed in, the fixture's own one is used. It is a member, so it is already
        // built when this body runs.
        world = default_allocator()->make_new<World>(manager.get(), job_manager, proxy, nullptr, sdk ? sdk : &physics,
                                                     nullptr, nullptr, nullptr, WorldConfig{}, nullptr, nullptr, nullptr);
    }
    ~WorldStateMachineTest() override
    {
        // The world goes first, because units still in it use the unit resources and the loaded
        // machines. The unit resources follow, then the bundle's contents, and the unit manager
        // goes last.
        default_allocator()->make_delete(world);
        for (UnitResource *resource : resources)
            resource_allocator.make_delete(resource);
        for (auto [type, name] : loaded())
            manager->unload(type, name, bundle.get());
        destroy_unit_manager();
    }
    // Both the constructor and the destructor go through this list, so each load has its unload. A
    // resource added to the bundle has to be added here to be loaded.
    static std::vector<std::pair<u64, u64>> loaded()
    {
        return {{BonesResource::RESOURCE_TYPE, BONES.id},
                {STATE_MACHINE_RESOURCE_TYPE, WALKER.id},
                {STATE_MACHINE_RESOURCE_TYPE, TOO_SHORT.id},
                {STATE_MACHINE_RESOURCE_TYPE, RAGDOLL.id}};
    }

    // Makes a one-off unit resource by writing a description to bytes and reading it back through
    // the resource's own reader, then spawns it at the origin. The bones are the same for each
    // unit; the machine and actors are the caller's.
    Unit *spawn(const char *machine, std::vector<UnitActorDesc> actors = {})
    {
        UnitResourceDesc desc = scene_graph_only_unit();
        desc.actors = std::move(actors);
        desc.has_bones = 1;
        desc.bones_resource = BONES.id;
        desc.state_machine = machine;
        const std::vector<u8> bytes = write_unit_resource(desc).bytes;
        // The stream is given a pointer into bytes, which lives until the end of this function and
        // so outlasts the reading.
        SharedRef<InputStream> stream = SharedRef<InputStream>::adopt(
            resource_allocator.make_new<MemoryInputStream>(bytes.data(), bytes.size()), resource_allocator);
        StreamReader reader(resource_allocator, stream);
        UnitResource *unit = resource_allocator.make_new<UnitResource>(resource_allocator);
        const char *error = nullptr;
        EXPECT_TRUE(unit->read(reader, error)) << (error ? error : "");
        unit->name = 0x5eed;
        // Kept until the destructor, which frees it after the world and its units are gone.
        resources.push_back(unit);
        return world->spawn_unit_from_resource(unit, IdString64(), Matrix4x4::identity(), 0, nullptr, true,
                                               IdString64());
    }

    // Members are built in this order and destroyed in reverse, and later ones take references to
    // earlier ones: the pool needs the registry, the job manager the pool, and the physics SDK the
    // job manager. Moving one up breaks that.
    ProxyAllocator thread_allocator{"world_state_machine_test_threads", *default_allocator(), 1};
    ThreadRegistry threads{thread_allocator, "main"};
    ThreadPool pool{thread_allocator, 1, threads, 0};
    JobManager job_manager{thread_allocator, pool};
    TempDirectory directory;
    DiskFileSystem file_system{directory.path().c_str()};
    std::unique_ptr<BundleReader> bundle;
    ResourceLoader loader{threads, nullptr};
    std::unique_ptr<ResourceManager> manager = std::make_unique<ResourceManager>(loader);
    PhysicsSdk physics{job_manager, PhysicsSdkConfig{}};
    RenderWorldProxy proxy;
    ProxyAllocator resource_allocator{"world_state_machine_test_resources", *default_allocator(), 1};
    std::vector<UnitResource *> resources;
    World *world = nullptr;
};

TEST_F(WorldStateMachineTest, ASpawnedUnitRunsItsMachineAndTheMachineGoesWithIt)
{
    // The count covers the whole process, so the end of the test compares with this value and not
    // with zero.
    const u32 live = AnimationStateMachine::live_count();
    Unit *unit = spawn("units/walker");
    ASSERT_NE(unit, nullptr);
    AnimationStateMachine *machine = unit->anim_state_machine;
    ASSERT_NE(machine, nullptr);
    EXPECT_EQ(machine->unit(), unit);
    EXPECT_EQ(&machine->blender(), unit->blender);
    EXPECT_EQ(machine->scene_graph(), &unit->scene_graph);

    AnimationStateMachineSet &set = *world->animation_state_machines();
    set.update(0.1f);
    // The size of exactly one record: the enter event came once and nothing else was written.
    ASSERT_EQ(set.event_buffer().size(), sizeof(AnimationEventRecord));
    AnimationEventRecord record;
    std::memcpy(&record, set.event_buffer().data(), sizeof record);
    EXPECT_EQ(record.tag, AnimationStateMachineSet::EVENT_TAG);
    EXPECT_EQ(record.event, ON_ENTER);
    // Records name the unit by its address, held as a 64-bit number.
    EXPECT_EQ(record.unit, u64(reinterpret_cast<uintptr_t>(unit)));
    set.event_buffer().clear();

    unit->disable_animation_state_machine();
    EXPECT_EQ(unit->anim_state_machine, nullptr);
    EXPECT_EQ(set.count(), 0u);
    // Made anew so that destroy_unit meets a unit with a live machine; after the disable alone
    // there would be nothing left for it to remove.
    unit->enable_animation_state_machine();
    ASSERT_NE(unit->anim_state_machine, nullptr);
    world->destroy_unit(unit);
    EXPECT_EQ(set.count(), 0u);
    EXPECT_EQ(AnimationStateMachine::live_count(), live);
}

TEST_F(WorldStateMachineTest, AMachineWhoseBlendSetsMissBonesIsNotMade)
{
    LogLines log;
    Unit *unit = spawn("units/short_sets");
    ASSERT_NE(unit, nullptr);
    EXPECT_EQ(unit->anim_state_machine, nullptr);
    // Only the machine is refused. The unit spawns all the same and keeps its blender.
    EXPECT_NE(unit->blender, nullptr);
    ASSERT_FALSE(log.errors.empty());
    // Two searches, because the text between the two pieces is not checked.
    EXPECT_NE(log.errors.back().find("Animation: State machine"), std::string::npos) << log.errors.back();
    EXPECT_NE(log.errors.back().find("has a blend set of 0 weights for 1 bones"), std::string::npos);
}

// SimulationScope has to stay the first base. Bases are built in the order listed, and the other
// one is handed sdk.get(); on the way out the world is destroyed while that SDK still exists.
class WorldRagdollTest : protected SimulationScope, public WorldStateMachineTest {
protected:
    WorldRagdollTest() : WorldStateMachineTest(sdk.get())
    {
        ActorTemplate kinematic;
        kinematic.flags = 0x03;
        properties.actor_templates.push_back({KINEMATIC_TEMPLATE, kinematic});
        // The global pointer refers to a member of this fixture, so the destructor clears it
        // before the member goes.
        set_global_physics_properties(&properties);
    }
    ~WorldRagdollTest() override { set_global_physics_properties(nullptr); }
    PhysicsProperties properties{*default_allocator()};
};

TEST_F(WorldRagdollTest, ARagdollStateSimulatesItsActorsAndLeavingItTakesThemAway)
{
    UnitShapeDesc box;
    box.type = 1;
    // Geometry is stored as raw 32-bit words, so the floats go in by their bit patterns.
    box.geometry = {std::bit_cast<u32>(0.5f), std::bit_cast<u32>(0.5f), std::bit_cast<u32>(0.5f)};
    UnitActorDesc limb;
    limb.name = LIMP_ACTOR;
    limb.actor_template = KINEMATIC_TEMPLATE;
    limb.shapes = {box};
    Unit *unit = spawn("units/ragdoll", {limb});
    ASSERT_NE(unit, nullptr);
    ASSERT_NE(unit->anim_state_machine, nullptr);
    const u32 index = unit->find_actor_index(IdString32::from_id(LIMP_ACTOR));
    ASSERT_LT(index, unit->actor_count());
    // The cast holds because this fixture gave the world the simulating SDK; the base fixture's
    // own SDK has no worlds to give.
    auto &physics = *static_cast<SimulatedPhysicsWorld *>(world->physics_world());
    ASSERT_NE(unit->actors[index], nullptr);
    EXPECT_TRUE(physics.actor_state(unit->actors[index]).kinematic);

    const u32 limp = 1, standing = 0;
    // One state for each layer, and this machine has one layer.
    unit->anim_state_machine->set_states(&limp, 1);
    // The slot is read again and not remembered from before, since the state change may have put
    // another actor there.
    ASSERT_NE(unit->actors[index], nullptr);
    const ActorState simulated = physics.actor_state(unit->actors[index]);
    EXPECT_TRUE(simulated.dynamic);
    EXPECT_FALSE(simulated.kinematic);

    unit->anim_state_machine->set_states(&standing, 1);
    // Leaving the ragdoll state empties the slot; it does not bring the kinematic actor back. The
    // unit is then destroyed with that slot empty.
    EXPECT_EQ(unit->actors[index], nullptr);
    world->destroy_unit(unit);
}

} // namespace world_state_machine_test
} // namespace ironfern
