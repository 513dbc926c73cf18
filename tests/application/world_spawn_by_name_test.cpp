// Spawning units and entities by resource name through the engine's resource types: the world finds the loaded
// resource, picks the unit's material only when it is loaded, and owns the entities it spawns.
#include "application/resource_type_registrations.h"
#include "entity/actor_component.h"
#include "entity/component_manager.h"
#include "entity/entity_component_registry.h"
#include "entity/entity_manager.h"
#include "entity/entity_resource_loader.h"
#include "foundation/id_string.h"
#include "foundation/job_manager.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "physics/physics_sdk.h"
#include "physics/simulated_physics_world.h"
#include "render/render_world_proxy.h"
#include "render/unit_resource.h"
#include "resource/bundle_reader.h"
#include "resource/disk_file_system.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"
#include "scene/unit_manager.h"
#include "support/temp_directory.h"
#include "support/unit_resource_fixture.h"
#include "world/unit.h"
#include "world/world.h"
#include "writers/bundle_writer.h"
#include "writers/entity_writer.h"

#include "../physics/simulation_scope.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace ironfern {
namespace world_spawn_by_name_test {

using namespace test;

// Checks what a World makes of resource names when it spawns units and entities. The fixture
// writes two units and two entities to a bundle on disk, loads them through a ResourceManager and
// builds a World over that manager; the tests spawn by name and look at the result. This log sink
// counts warnings and errors while it lives, which tells a silent fallback from a reported
// failure. A derived fixture repeats the setup with a PhysicsSdk that simulates, so that actors
// exist and have poses.
struct LogCount {
    u32 warnings = 0, errors = 0;
    std::vector<std::string> lines;
    // The sink holds this object's address, so it must not be moved, and there can be one at a
    // time: the destructor sets no sink rather than an earlier one. Tests create it after the
    // fixture's setup, whose messages are therefore not counted.
    LogCount() { set_log_sink(&record, this); }
    ~LogCount() { set_log_sink(nullptr, nullptr); }
    static void record(LogLevel level, const char *category, const char *text, void *user)
    {
        LogCount &log = *static_cast<LogCount *>(user);
        // The comparison adds 0 or 1. Lines of every level are kept, though only warnings and
        // errors are counted.
        log.warnings += level == LogLevel::Warning;
        log.errors += level == LogLevel::Error;
        log.lines.push_back(std::string(category) + ": " + text);
    }
};

const IdString64 CRATE("units/crate");
const IdString64 PAINTED("units/painted");
const IdString64 GOBLIN("entities/goblin");
const IdString64 KNIGHT("entities/knight");
// Typed as u64 so that the pairs in the load and unload loops deduce one common type, which a
// braced list in a range-for needs.
const u64 ENTITY_TYPE = ENTITY_RESOURCE_TYPE;

class WorldSpawnByNameTest : public ::testing::Test {
protected:
    // TEST_F needs a fixture that can be built without arguments; the other constructor is there
    // for the physics fixture, which passes its own SDK.
    WorldSpawnByNameTest() : WorldSpawnByNameTest(nullptr) {}
    // sdk: the physics of the world; null gives the SDK without worlds.
    explicit WorldSpawnByNameTest(PhysicsSdk *sdk)
    {
        // The unit and entity managers are global: they are made before the world and destroyed
        // after it.
        create_unit_manager();
        create_entity_manager();
        // The resource types must be known to the manager before the first load.
        register_resource_types(*manager, ResourceTypeContext{nullptr, nullptr, &unit_allocator, nullptr});

        UnitResourceDesc crate = scene_graph_only_unit();
        UnitResourceDesc painted = scene_graph_only_unit();
        // Neither default material is loaded.
        painted.default_material = IdString64("materials/not_loaded").id;
        // The resource holds two entities, which is why one spawn of it leaves the world owning
        // two.
        EntityWriter goblin;
        goblin.entity();
        goblin.entity(0);
        // A rider with an actor, a blender and a state machine on one entity.
        EntityWriter knight;
        // The last argument of instance() is the id that lookups use: 1 for the actor, 0 for both
        // the transform and the blender. The registry test expects the transform, written before
        // the blender, to answer for id 0.
        knight.entity();
        knight.component(IdString32("actor").id)
            .instance(0, 11, 1)
            .data(actor_instance(0xa1, 0.0f, {}, 0, {{0, 0, 0, {}, {0.5f}, 0, 0}}));
        const f32 standing[16] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0};
        knight.component(IdString32("transform").id).instance(0, 10, 0).data(transform_record(standing));
        // These bones are not in the bundle, so spawning the knight logs one warning.
        knight.component(IdString32("animation_blender").id)
            .instance(0, 12, 0)
            .data(animation_blender_instance(IdString64("bones/knight").id));
        const BundleWriter writer =
            BundleWriter()
                .resource(UnitResource::RESOURCE_TYPE, CRATE.id, write_unit_resource(crate).bytes)
                .resource(UnitResource::RESOURCE_TYPE, PAINTED.id, write_unit_resource(painted).bytes)
                .resource(ENTITY_TYPE, GOBLIN.id, goblin.bytes())
                .resource(ENTITY_TYPE, KNIGHT.id, knight.bytes());
        // Assertions that return cannot be used in a constructor, so the checks here are EXPECTs:
        // a failed write is reported, but the setup goes on.
        EXPECT_TRUE(write_whole_file(directory / "units", writer.bundle()));
        EXPECT_TRUE(write_whole_file(directory / "units.stream", writer.stream_file()));
        bundle = std::make_unique<BundleReader>(file_system, "units", "units.stream");
        EXPECT_NE(bundle->read_index(), nullptr);
        for (auto [type, name] :
             {std::pair{UnitResource::RESOURCE_TYPE, CRATE.id}, std::pair{UnitResource::RESOURCE_TYPE, PAINTED.id},
              std::pair{ENTITY_TYPE, GOBLIN.id}, std::pair{ENTITY_TYPE, KNIGHT.id}})
            manager->load(type, name, bundle.get());
        // The loads are flushed before the world is built, so that a spawn by name finds the
        // resources in place.
        manager->flush();
        world = default_allocator()->make_new<World>(manager.get(), job_manager, proxy, nullptr, sdk ? sdk : &physics,
                                                     nullptr, nullptr, nullptr, WorldConfig{}, nullptr, nullptr, nullptr);
    }
    ~WorldSpawnByNameTest() override
    {
        // The world goes first, while the resources and global managers it uses still exist; then
        // each load above is matched by an unload.
        default_allocator()->make_delete(world);
        for (auto [type, name] :
             {std::pair{UnitResource::RESOURCE_TYPE, CRATE.id}, std::pair{UnitResource::RESOURCE_TYPE, PAINTED.id},
              std::pair{ENTITY_TYPE, GOBLIN.id}, std::pair{ENTITY_TYPE, KNIGHT.id}})
            manager->unload(type, name, bundle.get());
        // Reset by hand, because as a member it would otherwise live until after this body, past
        // the end of the global managers.
        manager.reset();
        destroy_entity_manager();
        destroy_unit_manager();
    }

    // The order of the members matters: the registry is built on the allocator, the pool on the
    // registry, the job manager on the pool and the physics SDK on the job manager, while the file
    // system needs the directory and the resource manager its loader.
    ProxyAllocator thread_allocator{"spawn_by_name_threads", *default_allocator(), 1};
    ProxyAllocator unit_allocator{"spawn_by_name_units", *default_allocator(), 1};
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
    World *world = nullptr;
};

TEST_F(WorldSpawnByNameTest, UnitsSpawnByNameWithoutAMaterialThatIsNotLoaded)
{
    LogCount log;
    Unit *crate = world->spawn_unit_at_pose(CRATE, Matrix4x4::identity());
    Unit *painted =
        world->spawn_unit(PAINTED, IdString64(), Matrix4x4::identity(), 0, nullptr, false, IdString64("named"));
    ASSERT_NE(crate, nullptr);
    ASSERT_NE(painted, nullptr);
    EXPECT_EQ(Unit::resource_name(crate), CRATE);
    EXPECT_EQ(painted->name, IdString64("named"));
    EXPECT_EQ(crate->material_resource, nullptr);
    EXPECT_EQ(painted->material_resource, nullptr);
    // A default material that is not loaded is passed over in silence. The condition guards
    // lines[0], which does not exist when nothing was logged.
    EXPECT_EQ(log.warnings + log.errors, 0u) << (log.lines.empty() ? "" : log.lines[0]);
    EXPECT_EQ(world->unit_count(), 2u);
    // Only the crate is destroyed here; the painted unit is left to the world's own destruction.
    world->destroy_unit(crate);
    EXPECT_EQ(world->unit_count(), 1u);
}

TEST_F(WorldSpawnByNameTest, AnEntitySpawnsOwnedByTheWorld)
{
    u32 entity = 0;
    world->spawn_entity(entity, GOBLIN, Matrix4x4::identity());
    ASSERT_NE(entity, 0u);
    EXPECT_TRUE(world->owns_entity(entity));
    ProxyAllocator scratch("spawn_by_name_query", *default_allocator());
    Array<u32> owned(scratch);
    world->entities(owned);
    EXPECT_EQ(owned.size(), 2u);

    LogCount log;
    // Starts at 7 so that the 0 read afterwards must have been written by the failed spawn; 0
    // stands for no entity.
    u32 missing = 7;
    world->spawn_entity(missing, IdString64("entities/missing"), Matrix4x4::identity());
    EXPECT_EQ(missing, 0u);
    EXPECT_EQ(log.errors, 1u);
}

// The application's registry learns the instances a world spawns, under their ids, and forgets the world's
// managers with the world: it must never answer with a manager that has been freed.
TEST_F(WorldSpawnByNameTest, TheRegistryLearnsWorldSpawnedInstancesAndForgetsADestroyedWorldsManagers)
{
    // Declared before the world that is given it, and still alive after that world is deleted, so
    // the checks at the end can query it.
    EntityComponentRegistry registry(*default_allocator());
    World *registered =
        default_allocator()->make_new<World>(manager.get(), job_manager, proxy, nullptr, &physics, nullptr, nullptr,
                                             nullptr, WorldConfig{}, nullptr, nullptr, &registry);
    u32 knight = 0;
    registered->spawn_entity(knight, KNIGHT, Matrix4x4::identity());
    ASSERT_NE(knight, 0u);
    // The transform and the blender (the actor has no manager in a world without physics) are both instance 0;
    // the first filed, the transform, answers the name.
    const ComponentInstanceRef transform = registry.find_by_name(knight, 0);
    EXPECT_EQ(transform.manager, registered->component_manager(World::TRANSFORM_COMPONENT));
    EXPECT_EQ(transform.entity, knight);
    // One entry for the transform and one for the blender.
    EXPECT_EQ(registry.entry_count(), 2u);

    default_allocator()->make_delete(registered);
    EXPECT_EQ(registry.find_by_name(knight, 0).manager, nullptr);
    EXPECT_EQ(registry.entry_count(), 0u) << "no entry names a manager of the destroyed world";
}

TEST_F(WorldSpawnByNameTest, AWorldWithoutPhysicsSpawnsActorRecordsWithoutTheActors)
{
    // The precondition of this test: the fixture's own SDK gives the world no physics, hence no
    // actor manager either.
    ASSERT_EQ(world->physics_world(), nullptr);
    EXPECT_EQ(world->component_manager(World::ACTOR_COMPONENT), nullptr);
    LogCount log;
    u32 entity = 0;
    world->spawn_entity(entity, KNIGHT, Matrix4x4::identity());
    ASSERT_NE(entity, 0u);
    ComponentManager *blenders = world->component_manager(World::ANIMATION_BLENDER_COMPONENT);
    ASSERT_NE(blenders, nullptr);
    EXPECT_NE(blenders->lookup(entity, 0), 0u) << "the records after the actor record still spawn";
    EXPECT_EQ(log.errors, 0u) << (log.lines.empty() ? "" : log.lines[0]);
    EXPECT_EQ(log.warnings, 1u) << "the bones cannot be had";
}

// The order of the bases matters: SimulationScope is built first, so its SDK exists when it is
// passed on, and is destroyed last, after the world that uses it.
class WorldSpawnWithPhysicsTest : protected test::SimulationScope, public WorldSpawnByNameTest {
protected:
    WorldSpawnWithPhysicsTest() : WorldSpawnByNameTest(sdk.get()) {}
};

TEST_F(WorldSpawnWithPhysicsTest, AnEntitysActorsStartAtThePoseItIsSpawnedAt)
{
    // Elements 12 and 14 are the x and z of the translation, as the checks below show.
    Matrix4x4 pose = Matrix4x4::identity();
    pose.m[12] = 3.0f;
    pose.m[14] = 4.0f;
    u32 entity = 0;
    world->spawn_entity(entity, KNIGHT, pose);
    ASSERT_NE(entity, 0u);
    auto *actors = static_cast<ActorComponent *>(world->component_manager(World::ACTOR_COMPONENT));
    ASSERT_NE(actors, nullptr);
    // Instance 1 is the id the knight's actor record was written with.
    const Actor *actor = actors->actor(actors->lookup(entity, 1));
    ASSERT_NE(actor, nullptr);
    // No simulation step runs between the spawn and this read, so the position is the starting
    // pose, untouched by gravity. The cast relies on this fixture's SDK making simulated worlds.
    const Vector3 at = static_cast<SimulatedPhysicsWorld *>(world->physics_world())->actor_pose(actor).position;
    EXPECT_FLOAT_EQ(at.x, 3.0f);
    EXPECT_FLOAT_EQ(at.z, 4.0f);
}

} // namespace world_spawn_by_name_test
} // namespace ironfern
