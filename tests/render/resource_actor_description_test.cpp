// The description physics builds from a unit resource's actor record (geometry by kind, templates and materials
// looked up, event ids, the mass override) and the shape answers of such an actor: the record read by the unit
// resource reader, as a spawned unit hands it over.
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "physics/actor_description.h"
#include "physics/physics_sdk.h"
#include "physics/shape_info.h"
#include "resource_actor_fixture.h"
#include "support/log_lines.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>

namespace ironfern {
namespace resource_actor_description_test {

using namespace test;

// Makes one set of physics properties the global one for as long as it lives. The ids registered
// here are those crate_record() refers to, while its 0x404 and 0x405 are in none of the lists. The
// destructor sets the global to null and does not restore an earlier set, so two scopes must not
// overlap.
struct PropertiesScope {
    explicit PropertiesScope(Allocator &allocator) : properties(allocator)
    {
        PhysicsMaterial ice;
        ice.dynamic_friction = 0.01f;
        properties.materials.push_back({0x1ce, ice});
        ShapeTemplate sensor;
        sensor.flags = SHAPE_TRIGGER | SHAPE_NO_CONTACT_RESPONSE;
        sensor.filter.collides_with = 0x6;
        properties.shape_templates.push_back({0x5e, sensor});
        ShapeTemplate hidden;
        hidden.flags = SHAPE_NOT_QUERIED | SHAPE_NOT_SIMULATED;
        properties.shape_templates.push_back({0x61, hidden});
        ActorTemplate crate;
        crate.flags = 0x01;
        crate.mass = 5.0f;
        crate.linear_damping = 0.3f;
        properties.actor_templates.push_back({0xc4a, crate});
        // The address of a member is handed over. The destructor's body clears it before the
        // member itself is destroyed.
        set_global_physics_properties(&properties);
    }
    ~PropertiesScope() { set_global_physics_properties(nullptr); }
    PhysicsProperties properties;
};

// Geometry is five raw 32-bit words: floats are passed as their bit patterns and counts as plain
// integers. Words left out of the initializer are zero, so a sphere given only 0.25 has four zero
// words after it.
UnitShapeDesc shape_record(u32 type, std::array<u32, 5> geometry, u32 material = 0x1ce, u32 shape_template = 0x5e)
{
    UnitShapeDesc s;
    s.type = type;
    s.material = material;
    s.shape_template = shape_template;
    s.geometry = geometry;
    return s;
}

// One actor with five shapes of different kinds. A mass of 0 leaves the template's mass in force,
// which gives 5.0, while 2.5 replaces it.
UnitActorDesc crate_record(f32 mass)
{
    UnitActorDesc a;
    a.name = 0xa1;
    a.actor_template = 0xc4a;
    a.settings_override = mass;
    a.shapes = {shape_record(SHAPE_SPHERE, {std::bit_cast<u32>(0.25f)}),
                shape_record(SHAPE_BOX, {std::bit_cast<u32>(1.0f), std::bit_cast<u32>(2.0f), std::bit_cast<u32>(3.0f)}),
                shape_record(SHAPE_CAPSULE, {std::bit_cast<u32>(0.5f), std::bit_cast<u32>(1.0f)}, 0x1ce, 0x61),
                shape_record(SHAPE_HEIGHT_FIELD,
                             {9, 8, std::bit_cast<u32>(2.0f), std::bit_cast<u32>(3.0f), std::bit_cast<u32>(4.0f)}),
                shape_record(SHAPE_TRIANGLE_MESH, {}, 0x404, 0x405)};
    a.shapes[1].shape_value = 77;
    a.shapes[1].local_pose[12] = 6.0f;
    a.shapes[3].geometry_flag = 1;
    // The record's fields are floats, but the values are the bit patterns of the integers 11 to
    // 16. As floats these are denormals next to zero, so they must be carried over as bits: a
    // numeric conversion would turn each into 0. The test finds the first five again as event ids
    // 11 to 15.
    for (u32 k = 0; k < 6; ++k)
        a.values[k] = std::bit_cast<f32>(11 + k);
    return a;
}

TEST(ActorDescriptionTest, AResourceActorRecordDescribesItsTemplateShapesEventsAndMass)
{
    ProxyAllocator allocator("actor_description_test_record", *default_allocator(), 1);
    PropertiesScope scope(allocator);
    ResourceActorFixture fixture({crate_record(0.0f), crate_record(2.5f)});
    // Only the addresses count. The description has to pass them on as its mesh pointers without
    // looking behind them.
    int field = 0, mesh = 0;
    // Shape 3 is the height field and shape 4 the triangle mesh; both objects must be set before
    // the record is described.
    fixture.set_shape_object(0, 3, &field);
    fixture.set_shape_object(0, 4, &mesh);

    // Listens before the first description is made. The counts below are exact, so the four shapes
    // whose names resolve must log nothing.
    LogLines log;
    ActorDescription d(allocator);
    describe_resource_actor(fixture.actor(0), d);
    EXPECT_EQ(d.actor_template.flags, 0x01u);
    EXPECT_EQ(d.actor_template.mass, 5.0f);
    EXPECT_EQ(d.actor_template.linear_damping, 0.3f);
    for (u32 k = 0; k < 5; ++k)
        EXPECT_EQ(d.event_ids[k], 11 + k) << k;
    ASSERT_EQ(d.shapes.size(), 5u);

    EXPECT_EQ(d.shapes[0].kind, SHAPE_SPHERE);
    EXPECT_EQ(d.shapes[0].geometry.values[0], 0.25f);
    // The sphere's second word was left at zero in the record and stays zero here.
    EXPECT_EQ(d.shapes[0].geometry.values[1], 0.0f);
    EXPECT_EQ(d.shapes[0].material.dynamic_friction, 0.01f);
    EXPECT_EQ(d.shapes[0].shape_template.filter.collides_with, 0x6u);
    EXPECT_EQ(d.shapes[1].geometry.values[2], 3.0f);
    EXPECT_EQ(d.shapes[1].user_value, 77u);
    EXPECT_EQ(d.shapes[1].local_pose.m[12], 6.0f);
    EXPECT_EQ(d.shapes[2].kind, SHAPE_CAPSULE);
    EXPECT_EQ(d.shapes[2].geometry.values[0], 0.5f);
    EXPECT_EQ(d.shapes[2].geometry.values[1], 1.0f);
    EXPECT_EQ(d.shapes[2].shape_template.flags, u32(SHAPE_NOT_QUERIED | SHAPE_NOT_SIMULATED));
    // The height field's scales follow the two words that stand where its object goes.
    EXPECT_EQ(d.shapes[3].kind, SHAPE_HEIGHT_FIELD);
    EXPECT_EQ(d.shapes[3].geometry.mesh, &field);
    EXPECT_EQ(d.shapes[3].geometry.values[0], 2.0f);
    EXPECT_EQ(d.shapes[3].geometry.values[1], 3.0f);
    EXPECT_EQ(d.shapes[3].geometry.values[2], 4.0f);
    EXPECT_EQ(d.shapes[3].geometry.multiple_materials, 1u);
    EXPECT_EQ(d.shapes[4].geometry.mesh, &mesh);
    // The mesh shape names a material and a template that do not exist: defaults, each with its message.
    EXPECT_EQ(d.shapes[4].material.density, 1000.0f);
    EXPECT_EQ(d.shapes[4].shape_template.filter.collides_with, 0x3fffffffffffffffull);
    // The warning belongs to the missing template, as the next test also shows, which leaves the
    // error to the missing material.
    EXPECT_EQ(log.errors.size(), 1u);
    EXPECT_EQ(log.warnings.size(), 1u);

    // A mass in the record overrides the template's.
    ActorDescription heavier(allocator);
    describe_resource_actor(fixture.actor(1), heavier);
    EXPECT_EQ(heavier.actor_template.mass, 2.5f);
    // The damping still comes from the template, so the override touches the mass alone.
    EXPECT_EQ(heavier.actor_template.linear_damping, 0.3f);
}

TEST(ActorDescriptionTest, ResourceShapesAnswerFromTheTemplateTheirRecordNames)
{
    ProxyAllocator allocator("actor_description_test_shapes", *default_allocator(), 1);
    PropertiesScope scope(allocator);
    ResourceActorFixture fixture({crate_record(0.0f)});
    const ResourceShapeInfo info(fixture.actor(0));
    // A trigger does not collide but is still found by queries. The contact answer follows its own
    // flag: 0x61 is neither simulated nor queried and yet reports a contact response. An index
    // past the five shapes yields name 0 without a warning.
    const struct {
        u32 shape;
        u32 template_name;
        bool trigger, collides, query, contact;
        u32 warnings;
    } cases[] = {
        {0, 0x5e, true, false, true, false, 0},  // trigger without contact response
        {2, 0x61, false, false, false, true, 0}, // neither simulated nor queried
        {4, 0x405, false, true, true, true, 4},  // a missing template: the default, warned each time
        {5, 0, false, true, true, true, 0},      // past the shapes: flags 0
    };
    for (const auto &c : cases) {
        // A new listener for each row keeps the warnings apart. For shape 4 the four flag
        // questions look 0x405 up again each time, while template_name() only reads the record, so
        // the count is 4 and not 5.
        LogLines log;
        EXPECT_EQ(info.template_name(c.shape), c.template_name) << c.shape;
        EXPECT_EQ(info.is_trigger(c.shape), c.trigger) << c.shape;
        EXPECT_EQ(info.collides(c.shape), c.collides) << c.shape;
        EXPECT_EQ(info.is_scene_query(c.shape), c.query) << c.shape;
        EXPECT_EQ(info.has_contact_response(c.shape), c.contact) << c.shape;
        EXPECT_EQ(log.warnings.size(), c.warnings) << c.shape;
    }
}
} // namespace resource_actor_description_test
} // namespace ironfern
