// The unit component inside a world: units spawned by name for entities, their properties written into and read
// from the unit's script data, units following the entity's transform, and units released with their entity.
#include "application/resource_type_registrations.h"
#include "entity/entity_manager.h"
#include "entity/entity_resource_loader.h"
#include "entity/transform_component.h"
#include "foundation/id_string.h"
#include "foundation/job_manager.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/property_blob.h"
#include "foundation/temp_allocator.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "physics/physics_sdk.h"
#include "render/recording_render_device.h"
#include "render/render_interface.h"
#include "render/render_world.h"
#include "render/render_world_proxy.h"
#include "render/unit_resource.h"
#include "resource/bundle_reader.h"
#include "resource/disk_file_system.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"
#include "scene/unit_manager.h"
#include "support/state_reflection_decoder.h"
#include "support/temp_directory.h"
#include "support/unit_resource_fixture.h"
#include "world/unit.h"
#include "world/unit_component.h"
#include "world/world.h"
#include "writers/bundle_writer.h"
#include "writers/entity_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace ironfern {
namespace unit_component_test {

using namespace test;

// Builds a world over real bundle files and drives the unit component's spawn, property and move
// calls in it. The fixture writes one unit and one entity holding that unit to a temporary
// directory, loads both through the resource manager and only then makes the world. Tests spawn
// further entities from raw records and watch a moved list that transform updates fill and the
// world's component update empties; in a rendering world the same update writes messages, which
// are decoded from the proxy's stream. Errors are counted through a log sink that the counter's
// destructor clears, so two counters must not overlap.
struct LogCount {
    u32 errors = 0;
    LogCount() { set_log_sink(&record, this); }
    ~LogCount() { set_log_sink(nullptr, nullptr); }
    static void record(LogLevel level, const char *, const char *, void *user)
    {
        static_cast<LogCount *>(user)->errors += level == LogLevel::Error;
    }
};

const IdString64 CRATE("units/crate");
const IdString64 HOLDER("entities/crate_holder");
// The first five are property names; TABLE and ENTRY are the two steps of the path that NESTED is
// stored under.
constexpr u32 ALIVE = 0xa1, SPEED = 0xa2, LABEL = 0xa3, OFFSET = 0xa4, NESTED = 0xa5;
constexpr u32 TABLE = 0x7ab1e, ENTRY = 0xe;
const f32 PLACED[16] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 2, 0, 1, 1, 1, 0};

// One property of each kind the tests read back, each with its name, the path of keys in the
// script data, a type number, its floats and its text. NESTED has a path of two keys, so it can
// only be stored when a table already exists under TABLE.
std::vector<UnitPropertyDesc> properties()
{
    return {
        {ALIVE, {0x1}, 1, {1.0f}, ""},
        {SPEED, {0x2}, 2, {2.5f}, ""},
        {LABEL, {0x3}, 3, {}, "crate"},
        {OFFSET, {0x4}, 4, {1.0f, 2.0f, 3.0f}, ""},
        {NESTED, {TABLE, ENTRY}, 2, {7.0f}, ""},
    };
}

class UnitComponentTest : public ::testing::Test {
protected:
    // Checks here use EXPECT because the ASSERT macros contain a return statement, which a
    // constructor does not allow; a failed write therefore shows up again in the tests that
    // follow.
    UnitComponentTest()
    {
        create_unit_manager();
        create_entity_manager();
        // Types have to be registered before the loads below, which name resources by type.
        register_resource_types(*manager, ResourceTypeContext{nullptr, nullptr, &unit_allocator, nullptr});
        EntityWriter holder;
        holder.entity();
        holder.component(TransformComponent::TYPE).instance(0, 1, 0).data(transform_record(PLACED));
        // The same properties the tests pass to spawn by hand, so an entity spawned by name can be
        // checked for the label "crate".
        holder.component(UnitComponent::TYPE).instance(0, 2, 0).data(unit_record(CRATE.id, properties()));
        const BundleWriter writer =
            BundleWriter()
                .resource(UnitResource::RESOURCE_TYPE, CRATE.id, write_unit_resource(scene_graph_only_unit()).bytes)
                .resource(ENTITY_RESOURCE_TYPE, HOLDER.id, holder.bytes());
        EXPECT_TRUE(write_whole_file(directory / "units", writer.bundle()));
        EXPECT_TRUE(write_whole_file(directory / "units.stream", writer.stream_file()));
        bundle = std::make_unique<BundleReader>(file_system, "units", "units.stream");
        EXPECT_NE(bundle->read_index(), nullptr);
        manager->load(UnitResource::RESOURCE_TYPE, CRATE.id, bundle.get());
        manager->load(ENTITY_RESOURCE_TYPE, HOLDER.id, bundle.get());
        // Completes both loads before the world exists, so a spawn by unit name finds the crate
        // ready.
        manager->flush();
        // Made with the default allocator and therefore deleted through it in the destructor.
        world = default_allocator()->make_new<World>(manager.get(), job_manager, proxy, nullptr, &physics, nullptr,
                                                     nullptr, nullptr, WorldConfig{}, nullptr, nullptr, nullptr);
        units = static_cast<UnitComponent *>(world->component_manager(World::UNIT_COMPONENT));
        transforms = static_cast<TransformComponent *>(world->component_manager(World::TRANSFORM_COMPONENT));
    }
    // The world goes first because its units are built from the loaded resources. The unloads need
    // both the manager and the bundle, so they come before the manager is reset, and the entity
    // and unit managers go last, after the world that used them.
    ~UnitComponentTest() override
    {
        default_allocator()->make_delete(world);
        manager->unload(UnitResource::RESOURCE_TYPE, CRATE.id, bundle.get());
        manager->unload(ENTITY_RESOURCE_TYPE, HOLDER.id, bundle.get());
        manager.reset();
        destroy_entity_manager();
        destroy_unit_manager();
    }

    // An entity of the world with a unit instance spawned from record.
    u32 spawn(Entity &out_entity, const std::vector<u8> &record)
    {
        out_entity = entity_manager()->create(world);
        const u32 index = 0, id = 0;
        units->spawn(&out_entity, 1, &index, &id, record.data(), u32(record.size()));
        // The lookup uses the id 0 given to spawn. A result of 0 means no instance, which is why
        // callers compare the index with 0.
        return units->lookup(out_entity, 0);
    }

    // Members are built in this order and destroyed in reverse, and later ones hold on to earlier
    // ones: the registry feeds the pool, the pool feeds the job manager, and the directory must
    // exist before its path is handed to the file system.
    ProxyAllocator thread_allocator{"unit_component_threads", *default_allocator(), 1};
    ProxyAllocator unit_allocator{"unit_component_units", *default_allocator(), 1};
    ThreadRegistry threads{thread_allocator, "main"};
    ThreadPool pool{thread_allocator, 1, threads, 0};
    JobManager job_manager{thread_allocator, pool};
    TempDirectory directory;
    DiskFileSystem file_system{directory.path().c_str()};
    std::unique_ptr<BundleReader> bundle;
    ResourceLoader loader{threads, nullptr};
    // Held by pointer so that the destructor can end it before the entity and unit managers are
    // destroyed.
    std::unique_ptr<ResourceManager> manager = std::make_unique<ResourceManager>(loader);
    PhysicsSdk physics{job_manager, PhysicsSdkConfig{}};
    RenderWorldProxy proxy;
    World *world = nullptr;
    UnitComponent *units = nullptr;
    TransformComponent *transforms = nullptr;
};

// Follows one instance through its property life: values from the record, overwritten values, a
// path that is missing and then created, removal, and loss of the table together with the unit.
TEST_F(UnitComponentTest, PropertiesRoundTripThroughTheUnitsScriptData)
{
    Entity entity;
    const u32 i = spawn(entity, unit_record(CRATE.id, properties()));
    ASSERT_NE(i, 0u);
    ASSERT_NE(units->unit(i), NO_UNIT_HANDLE);
    EXPECT_EQ(world->unit_count(), 1u);
    TempAllocator scratch;
    // Reads the four plain properties back and compares type and value. An ASSERT in here leaves
    // only the lambda, not the test; it stops the text or the floats from being read when the type
    // is wrong, and the count check keeps the loop inside the expected offsets.
    auto expect_values = [&](bool alive, f32 speed, const char *label, std::vector<f32> offset) {
        const PropertyValue a = units->get_property(i, ALIVE, scratch);
        EXPECT_EQ(a.type, PropertyType::Bool);
        EXPECT_EQ(a.bits, alive ? 1u : 0u);
        const PropertyValue s = units->get_property(i, SPEED, scratch);
        EXPECT_EQ(s.type, PropertyType::Float);
        EXPECT_EQ(s.number, speed);
        const PropertyValue l = units->get_property(i, LABEL, scratch);
        ASSERT_EQ(l.type, PropertyType::String);
        EXPECT_STREQ(l.text, label);
        const PropertyValue o = units->get_property(i, OFFSET, scratch);
        ASSERT_EQ(o.type, PropertyType::FloatArray);
        ASSERT_EQ(o.count, offset.size());
        for (u32 k = 0; k < o.count; ++k)
            EXPECT_EQ(o.floats[k], offset[k]);
    };
    expect_values(true, 2.5f, "crate", {1, 2, 3});
    // The table on the nested path is not in the script data: the property is skipped.
    EXPECT_EQ(units->get_property(i, NESTED, scratch).type, PropertyType::None);

    const f32 four[4] = {4, 5, 6, 7};
    units->set_property(i, ALIVE, PropertyValue::boolean(false));
    units->set_property(i, SPEED, PropertyValue::from_float(-1));
    units->set_property(i, LABEL, PropertyValue::string("box"));
    // Four floats replace three, so the length of an array is not fixed by the record that first
    // set it.
    units->set_property(i, OFFSET, PropertyValue::float_array(four, 4));
    // No record names this property. The write has to leave the four known values as they were
    // just set, which the next line checks.
    units->set_property(i, 0x1234, PropertyValue::from_float(9));
    expect_values(false, -1.0f, "box", {4, 5, 6, 7});

    // A write through the missing table is dropped just like the one from the record; it does not
    // create the table.
    units->set_property(i, NESTED, PropertyValue::from_float(3));
    EXPECT_EQ(units->get_property(i, NESTED, scratch).type, PropertyType::None);
    Unit *unit = units->unit_object(i);
    // Puts a table under TABLE at the root of the script data. With the first step of the path in
    // place, the same write that was dropped above now lands and reads back as 3.
    unit->script_data().reset_u32(PropertyBlob::ROOT, TABLE);
    units->set_property(i, NESTED, PropertyValue::from_float(3));
    EXPECT_EQ(units->get_property(i, NESTED, scratch).number, 3.0f);
    // Writing a none value removes the property, so the read reports no type rather than a zero
    // float.
    units->set_property(i, SPEED, PropertyValue::none());
    EXPECT_EQ(units->get_property(i, SPEED, scratch).type, PropertyType::None);

    // "unit" = "" destroys the unit and the property table with it.
    units->set_property(i, UnitComponent::UNIT_PROPERTY, PropertyValue::string(""));
    EXPECT_EQ(units->unit(i), NO_UNIT_HANDLE);
    EXPECT_EQ(world->unit_count(), 0u);
    EXPECT_EQ(units->get_property(i, LABEL, scratch).type, PropertyType::None);
    // Naming a unit spawns a fresh one for the same instance. The record's properties are applied
    // at spawn only, so the label does not come back with the unit.
    units->set_property(i, UnitComponent::UNIT_PROPERTY, PropertyValue::string("units/crate"));
    EXPECT_NE(units->unit(i), NO_UNIT_HANDLE);
    EXPECT_EQ(units->get_property(i, LABEL, scratch).type, PropertyType::None);
}

// Covers the moved list and the release of the unit. The unit is spawned before the entity has a
// transform, so it is the transform update that has to find the unit and move it.
TEST_F(UnitComponentTest, UnitsFollowTheEntityAndGoWithIt)
{
    Entity entity;
    const u32 i = spawn(entity, unit_record(CRATE.id, {}));
    const u32 t = transforms->create(entity, 0);
    transforms->local(t).position = {3, 4, 5};
    transforms->update_world_transforms(t);
    const Unit *unit = units->unit_object(i);
    ASSERT_NE(unit, nullptr);
    // Elements 12 and 14 of the root node's world matrix are the x and z of the translation, here
    // 3 and 5 from the position (3, 4, 5).
    EXPECT_FLOAT_EQ(unit->scene_graph.world[0].m[12], 3.0f);
    EXPECT_FLOAT_EQ(unit->scene_graph.world[0].m[14], 5.0f);
    transforms->update_world_transforms(t);
    // The list is not reduced to distinct units: two transform updates of one entity leave at
    // least two entries, and the component update then empties it.
    EXPECT_GE(units->moved_count(), 2u);
    world->update_components();
    EXPECT_EQ(units->moved_count(), 0u);

    // An instance without a unit has nothing to move.
    Entity empty;
    // A unit id of 0 still gives an instance, but one with no unit handle.
    const u32 none = spawn(empty, unit_record(0, {}));
    EXPECT_EQ(units->unit(none), NO_UNIT_HANDLE);
    units->transform_changed(none, Matrix4x4::identity());
    EXPECT_EQ(units->moved_count(), 0u);

    // The destroy callback releases the unit at once, not when the sweep meets the instance.
    entity_manager()->destroy(entity);
    EXPECT_EQ(world->unit_count(), 0u);
    EXPECT_FALSE(units->instance_in_use(i));
}

// Separates two kinds of damage: a record whose extent is wrong is refused whole with one error,
// while a property that points outside a sound record costs only that property.
TEST_F(UnitComponentTest, RecordsThatRunPastTheirDataSpawnNothingFurther)
{
    struct Case {
        const char *what;
        std::vector<u8> record;
    };
    std::vector<u8> truncated = unit_record(CRATE.id, properties());
    // One byte short is enough: the record's stated size no longer fits in the data passed to
    // spawn.
    truncated.resize(truncated.size() - 1);
    std::vector<u8> empty_size = unit_record(CRATE.id, {});
    // Clears the 16-bit size of the record. A size of 0 cannot even cover the header it stands in.
    empty_size[6] = empty_size[7] = 0;
    std::vector<u8> wild_path = unit_record(CRATE.id, {{SPEED, {0x2}, 2, {1.0f}, ""}});
    const u32 far = 0xfff0;
    // Overwrites the property's path position with 0xfff0 (65520), far beyond this short record.
    // The bytes are copied because a byte vector promises no alignment for a u32.
    std::memcpy(wild_path.data() + 20, &far, 4);
    std::vector<u8> wild_value = unit_record(CRATE.id, {{LABEL, {0x3}, 3, {}, "x"}});
    const u32 huge = 0x7fffffff;
    // Replaces the four bytes just before the record's last byte, so the value of the
    // one-character label claims to reach far past the end.
    std::memcpy(wild_value.data() + wild_value.size() - 5, &huge, 4);
    const Case cases[] = {{"truncated", truncated}, {"size 0", empty_size}, {"header only", {1, 0, 0, 0}}};
    for (const Case &c : cases) {
        // Made anew for each case, so the count starts at 0 and exactly one error belongs to that
        // record.
        LogCount log;
        Entity entity;
        spawn(entity, c.record);
        EXPECT_EQ(log.errors, 1u) << c.what;
        EXPECT_EQ(world->unit_count(), 0u) << c.what;
    }
    // Paths and values that leave their record are skipped; the unit itself spawns.
    TempAllocator scratch;
    for (const std::vector<u8> *record : {&wild_path, &wild_value}) {
        Entity entity;
        const u32 i = spawn(entity, *record);
        EXPECT_NE(units->unit(i), NO_UNIT_HANDLE);
        // Both names are read for both records. Each record holds only one of them, so one check
        // covers the skipped property and the other shows that nothing stray was written.
        EXPECT_EQ(units->get_property(i, SPEED, scratch).type, PropertyType::None);
        EXPECT_EQ(units->get_property(i, LABEL, scratch).type, PropertyType::None);
    }
}

// Spawns by entity name instead of by raw record, which runs the whole chain from the holder
// resource through its transform and unit components.
TEST_F(UnitComponentTest, SpawnedEntitiesArePosedAndCarryTheirUnit)
{
    Matrix4x4 pose = Matrix4x4::identity();
    pose.m[12] = 10;
    u32 entity = 0;
    world->spawn_entity(entity, HOLDER, pose);
    ASSERT_NE(entity, 0u);
    const Matrix4x4 *slot = transforms->find_entity_slot(entity);
    ASSERT_NE(slot, nullptr);
    EXPECT_FLOAT_EQ(slot->m[12], 10.0f);
    const Unit *unit = units->unit_object(units->lookup(entity, 0));
    ASSERT_NE(unit, nullptr);
    // The pose's x of 10 must reach the unit's root node during the spawn, since no transform
    // update or component update is called here.
    EXPECT_FLOAT_EQ(unit->scene_graph.world[0].m[12], 10.0f);
    TempAllocator scratch;
    EXPECT_STREQ(units->get_property(units->lookup(entity, 0), LABEL, scratch).text, "crate");
}


namespace unit_component_render_test {

// Gives the render interface a device that records its calls instead of drawing, made with the
// allocator passed in.
RenderDevice *make_device(Allocator &allocator, JobManager *, void *)
{
    return allocator.make_new<test::RecordingRenderDevice>();
}

} // namespace unit_component_render_test

// Over a world that renders, the units an entity's transform moved go out as world transforms, all of a unit's
// nodes in each message under its graph's handle, in an update list the component reserves.
TEST_F(UnitComponentTest, MovedUnitsGoOutAsWorldTransformsWhenTheWorldRenders)
{
    RenderInterfaceSetup setup;
    setup.rendering = true;
    setup.thread_registry = &threads;
    setup.thread_pool = &pool;
    setup.create_device = unit_component_render_test::make_device;
    RenderInterface ri(setup);
    // Returns a render world and the proxy that feeds it. The world below gets only the proxy;
    // both are deleted by hand at the end.
    const RenderWorldPair side = ri.create_render_world(true);
    World *drawn = default_allocator()->make_new<World>(manager.get(), job_manager, *side.proxy, nullptr, &physics,
                                                        nullptr, nullptr, nullptr, WorldConfig{}, nullptr, nullptr,
                                                        nullptr);
    ASSERT_TRUE(drawn->is_render_enabled());
    auto *drawn_units = static_cast<UnitComponent *>(drawn->component_manager(World::UNIT_COMPONENT));
    auto *drawn_transforms = static_cast<TransformComponent *>(drawn->component_manager(World::TRANSFORM_COMPONENT));
    Entity entity = entity_manager()->create(drawn);
    const u32 index = 0, id = 0;
    const std::vector<u8> record = unit_record(CRATE.id, {});
    drawn_units->spawn(&entity, 1, &index, &id, record.data(), u32(record.size()));
    const Unit *unit = drawn_units->unit_object(drawn_units->lookup(entity, 0));
    ASSERT_NE(unit, nullptr);
    // All ones marks a graph with no render object. The messages are matched by this handle, so it
    // must be real.
    ASSERT_NE(unit->scene_graph.render_handle, 0xffffffffu);

    StateReflectionStream &stream = *side.proxy->current_stream();
    // Taken after the spawn and before the move, so the next list reserved gets this number. If 2
    // lists exist now, the moves are expected in "update 2".
    const u32 lists_before = stream.update_list_count;
    const u32 t = drawn_transforms->create(entity, 0);
    drawn_transforms->local(t).position = {3, 4, 5};
    drawn_transforms->update_world_transforms(t);
    // Read before the component update, which empties the list while writing the messages.
    const u32 moved = drawn_units->moved_count();
    ASSERT_GE(moved, 1u);
    drawn->update_components();
    std::vector<test::DecodedMessage> moves;
    for (const test::DecodedMessage &m : test::decode_stream(stream))
        if (m.type_id() == RENDER_OBJECT_TYPE_SCENE_GRAPH && m.handle() == unit->scene_graph.render_handle)
            moves.push_back(m);
    // One message for each time the unit was moved (its instance is listed as often), all in the one list.
    ASSERT_EQ(moves.size(), moved);
    for (const test::DecodedMessage &m : moves) {
        EXPECT_EQ(m.list, "update " + std::to_string(lists_before));
        EXPECT_EQ(m.world_transform_nodes().size(), unit->scene_graph.node_count);
        f32 x;
        // The first node's matrix starts 40 bytes into the message, and its element 12 is the x
        // translation, so the float is at byte 40 + 48 = 88. It must be the 3 set as the position
        // above.
        std::memcpy(&x, m.bytes + 40 + 12 * 4, sizeof x);
        EXPECT_EQ(x, 3.0f);
    }

    // The entity goes before its world, and the world before the proxy it writes to.
    entity_manager()->destroy(entity);
    default_allocator()->make_delete(drawn);
    // Never registered with the render interface: its render side goes here, with what its record handed over.
    ri.allocator().make_delete(side.render_world);
    ri.allocator().make_delete(side.proxy);
}

} // namespace unit_component_test
} // namespace ironfern
