// Template lookups of the physics properties: halving searches over unsigned names, the defaults and messages on a
// miss, the answers without any global properties, and the shape answers of one flags word.
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "physics/physics_properties.h"
#include "physics/physics_sdk.h"
#include "physics/shape_info.h"
#include "support/log_lines.h"

#include <gtest/gtest.h>

namespace ironfern {
namespace physics_properties_test {

using namespace test;

// Fills the three template tables by hand, without the loader, then looks up each stored name,
// three absent names, and a stored name with no global set. Entry k carries the value k + 1, so a
// search that lands on a neighbour shows up as a wrong number.
TEST(PhysicsPropertiesTest, LookupsFindEveryStoredNameComparedUnsignedAndMissesGiveTheDefaultWithTheirMessage)
{
    ProxyAllocator allocator("physics_properties_test", *default_allocator(), 1);
    PhysicsProperties properties(allocator);
    // Ascending as unsigned numbers, as the search requires. Read as signed, the last two would be
    // negative and sort before 1, so these names fail under a signed comparison.
    const u32 names[] = {0x00000001u, 0x00000040u, 0x7fffffffu, 0x80000000u, 0xfffffff0u};
    for (u32 k = 0; k < std::size(names); ++k) {
        ActorTemplate actor;
        actor.mass = f32(k + 1);
        properties.actor_templates.push_back({names[k], actor});
        ShapeTemplate shape;
        shape.flags = k + 1;
        properties.shape_templates.push_back({names[k], shape});
        PhysicsMaterial material;
        material.density = f32(k + 1);
        properties.materials.push_back({names[k], material});
    }
    LogLines log;
    for (u32 k = 0; k < std::size(names); ++k) {
        EXPECT_EQ(properties.actor_template(names[k]).mass, f32(k + 1)) << k;
        EXPECT_EQ(properties.shape_template(names[k]).flags, k + 1) << k;
        EXPECT_EQ(properties.material_template(names[k]).density, f32(k + 1)) << k;
    }
    EXPECT_TRUE(log.warnings.empty() && log.errors.empty());

    // One name below every entry, one between 0x40 and 0x7fffffff, and one above every entry, so
    // the search runs off both ends and into a gap.
    for (u32 missing : {0u, 0x41u, 0xffffffffu}) {
        EXPECT_EQ(&properties.actor_template(missing), &default_actor_template()) << missing;
        EXPECT_EQ(&properties.shape_template(missing), &default_shape_template()) << missing;
        EXPECT_EQ(&properties.material_template(missing), &default_physics_material()) << missing;
    }
    // Each absent name gives an error for the actor, a warning for the shape and an error for the
    // material: 3 names make 6 errors and 3 warnings. The first of each kind belongs to name 0,
    // printed as eight hex digits.
    ASSERT_EQ(log.errors.size(), 6u);
    ASSERT_EQ(log.warnings.size(), 3u);
    EXPECT_EQ(log.errors[0], "PhysicsProperties: Actor template `#ID[00000000]` does not exist, substituting a default "
                             "one. You can tweak behavior by adding this missing actor in `global.physics_properties` "
                             "file.");
    EXPECT_EQ(log.warnings[0], "PhysicsProperties: Shape template `#ID[00000000]` does not exist, substituting a "
                               "default one. You can tweak behavior by adding this missing shape in "
                               "`global.physics_properties` file.");

    const ActorTemplate &actor = default_actor_template();
    EXPECT_EQ(actor.flags, 0u);
    EXPECT_EQ(actor.minimum_inertia_ratio, 0.1f);
    EXPECT_EQ(actor.linear_damping, 0.01f);
    EXPECT_EQ(actor.angular_damping, 0.05f);
    EXPECT_EQ(default_shape_template().filter.is, 1u);
    // All bits but 62 and 63 are set, so a default shape collides with every ordinary layer while
    // the two top bits stay clear.
    EXPECT_EQ(default_shape_template().filter.collides_with, 0x3fffffffffffffffull);
    EXPECT_EQ(default_physics_material().restitution, 0.2f);

    // Through the global instance, and without one (no message then).
    set_global_physics_properties(&properties);
    // names[2] was stored with k = 2, hence mass 3.
    EXPECT_EQ(actor_template(names[2]).mass, 3.0f);
    // properties is a local object, so the global must stop pointing at it before the test ends.
    set_global_physics_properties(nullptr);
    // Drops the nine messages of the misses above, so the final check sees only the lookups made
    // without a global instance.
    log.clear();
    EXPECT_EQ(&actor_template(names[2]), &default_actor_template());
    EXPECT_EQ(&shape_template(names[2]), &default_shape_template());
    EXPECT_EQ(&material_template(names[2]), &default_physics_material());
    EXPECT_TRUE(log.warnings.empty() && log.errors.empty());
}

// With no entries the search must not read an element, yet the miss still gives the default and
// exactly one warning.
TEST(PhysicsPropertiesTest, AnEmptyTableMissesEveryName)
{
    ProxyAllocator allocator("physics_properties_test_empty", *default_allocator(), 1);
    PhysicsProperties properties(allocator);
    LogLines log;
    EXPECT_EQ(&properties.shape_template(7), &default_shape_template());
    EXPECT_EQ(log.warnings.size(), 1u);
}

// FixedShapeInfo holds one flags word and ignores the shape index, so indices 0 and 5 must agree.
// The table sets one flag at a time to show which answers it changes.
TEST(PhysicsPropertiesTest, OneFlagsWordAnswersForEveryShape)
{
    // Three answers are the absence of a flag: with 0x00 a shape collides, is queried and has
    // contact response. SHAPE_TRIGGER turns collides off as well as setting the trigger answer,
    // while SHAPE_CCD changes none of the four.
    const struct {
        u32 flags;
        bool trigger, collides, query, contact;
    } cases[] = {
        {0x00, false, true, true, true},
        {SHAPE_TRIGGER, true, false, true, true},
        {SHAPE_NOT_SIMULATED, false, false, true, true},
        {SHAPE_NOT_QUERIED, false, true, false, true},
        {SHAPE_NO_CONTACT_RESPONSE, false, true, true, false},
        {SHAPE_CCD, false, true, true, true},
    };
    for (const auto &c : cases) {
        const FixedShapeInfo info(c.flags);
        for (u32 shape : {0u, 5u}) {
            // No template stands behind a fixed flags word, so its name is 0 for every index.
            EXPECT_EQ(info.template_name(shape), 0u);
            EXPECT_EQ(info.is_trigger(shape), c.trigger) << c.flags;
            EXPECT_EQ(info.collides(shape), c.collides) << c.flags;
            EXPECT_EQ(info.is_scene_query(shape), c.query) << c.flags;
            EXPECT_EQ(info.has_contact_response(shape), c.contact) << c.flags;
        }
    }
}

} // namespace physics_properties_test
} // namespace ironfern
