// The physics data blob of unit resources: every table read back through the view, the reference node rule, the
// refusal of blobs whose trailer or tables do not fit, and the shape answers of actors made from the data.
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "physics/physics_properties.h"
#include "physics/physics_sdk.h"
#include "physics/shape_info.h"
#include "physics/unit_physics_data.h"
#include "support/log_lines.h"
#include "writers/unit_physics_data_writer.h"

#include <gtest/gtest.h>

#include <cstring>

namespace ironfern {
namespace unit_physics_data_test {

using namespace test;

// Short on purpose: the refusal message prints it padded to sixteen digits.
constexpr u64 UNIT = 0xabcull;
constexpr u32 DOOR = 0xd00u, LID = 0x11du;

// Describes a blob in which every table has entries. There are three actor records, because the
// door is there twice under one name to show that a lookup finds the first.
UnitPhysicsDataDesc two_actors()
{
    UnitPhysicsDataDesc d;
    d.shared_collection = {1, 2, 3};
    d.own_collection = {4, 5, 6, 7, 8};
    // Sixteen different values, so an element read from the wrong place cannot go unnoticed.
    for (u32 k = 0; k < 16; ++k)
        d.reference_pose[k] = f32(k + 1);
    UnitPhysicsActorDesc door;
    door.serial_id = 10;
    door.name = DOOR;
    door.node = 3;
    door.flags = 1;
    door.linear_velocity = {1, 2, 3};
    door.angular_velocity = {4, 5, 6};
    // Indices into the joint table, listed in descending order so that a reader which sorted or
    // renumbered them would fail.
    door.joints = {1, 0};
    door.event_ids = {11, 12, 13, 14, 15};
    UnitPhysicsActorDesc lid;
    lid.serial_id = 20;
    lid.name = LID;
    // An actor may have no node; the view hands the -1 through unchanged.
    lid.node = -1;
    lid.flags = 0;
    UnitPhysicsActorDesc second_door = door;
    second_door.serial_id = 30;
    d.actors = {door, lid, second_door};
    d.joints = {{{}, 40}, {{}, 41}};
    d.joints[1].frame[12] = 7.0f;
    // Actor 0 has shapes 0 and 1, actor 1 shape 0 and 2 (none at 1).
    d.shapes = {{0, 0, 100, 0x2 | 0x4}, {0, 1, 101, 0x1}, {1, 0, 102, 0x4}, {1, 2, 103, 0x2}};
    // Pairs of a shape's serial id and a template name. Shape 100 has no entry, 102 names template
    // 0, and 103 names one that the properties in the last test do not hold.
    d.shape_overrides = {{101, 0x5e}, {102, 0}, {103, 0x99}};
    d.material_overrides = {{50, 0x3a7}};
    return d;
}

// Writes the description and reads it back table by table. Counts are asserted before the entries
// are read, so a wrong count ends the test before an index goes out of range.
TEST(UnitPhysicsDataTest, EveryTableReadsBackThroughTheView)
{
    const std::vector<u8> blob = write_unit_physics_data(two_actors());
    UnitPhysicsDataView view;
    ASSERT_TRUE(view.set(blob.data(), u32(blob.size()), UNIT));
    ASSERT_TRUE(view.is_set());

    EXPECT_EQ(std::vector<u8>(view.shared_collection().data, view.shared_collection().data + 3),
              (std::vector<u8>{1, 2, 3}));
    EXPECT_EQ(view.own_collection().size, 5u);
    EXPECT_EQ(view.own_collection().data[4], 8);
    EXPECT_EQ(view.reference_pose().m[0], 1.0f);
    EXPECT_EQ(view.reference_pose().m[15], 16.0f);

    ASSERT_EQ(view.actor_count(), 3u);
    const UnitPhysicsActorRecord door = view.actor(0);
    EXPECT_EQ(door.serial_id, 10u);
    EXPECT_EQ(door.name, DOOR);
    EXPECT_EQ(door.node, 3);
    EXPECT_EQ(door.flags & UnitPhysicsActorRecord::CREATE_AT_SPAWN, 1u);
    EXPECT_EQ(door.linear_velocity.z, 3.0f);
    EXPECT_EQ(door.angular_velocity.x, 4.0f);
    ASSERT_EQ(door.joint_count, 2u);
    EXPECT_EQ(view.actor_joint(door, 0), 1u);
    EXPECT_EQ(view.actor_joint(door, 1), 0u);
    EXPECT_EQ(door.event_ids[0], 11u);
    EXPECT_EQ(door.event_ids[4], 15u);
    EXPECT_EQ(view.actor(1).node, -1);
    EXPECT_EQ(view.actor(1).joint_count, 0u);

    // The first record of a name; none for an absent name.
    EXPECT_EQ(view.find_actor_index(IdString32::from_id(DOOR)), 0);
    EXPECT_EQ(view.find_actor_index(IdString32::from_id(LID)), 1);
    EXPECT_EQ(view.find_actor_index(IdString32::from_id(0x404)), -1);

    ASSERT_EQ(view.joint_count(), 2u);
    EXPECT_EQ(view.joint(1).serial_id, 41u);
    EXPECT_EQ(view.joint(1).frame.m[12], 7.0f);

    ASSERT_EQ(view.shape_record_count(), 4u);
    EXPECT_EQ(view.find_shape_record(0, 0), 0);
    EXPECT_EQ(view.find_shape_record(0, 1), 1);
    // The arguments are actor record and shape index, the answer is the position in the shape
    // table: actor 1 skips shape 1, and its shape 2 is the fourth entry.
    EXPECT_EQ(view.find_shape_record(1, 2), 3);
    EXPECT_EQ(view.find_shape_record(1, 1), -1);
    // Record 2 shares the door's name but has no shape entries. Shapes are found by actor index,
    // so it does not inherit those of record 0.
    EXPECT_EQ(view.find_shape_record(2, 0), -1);
    EXPECT_EQ(view.shape_record(2).serial_id, 102u);

    EXPECT_EQ(view.shape_override_count(), 3u);
    EXPECT_EQ(view.shape_override_template(101), 0x5eu);
    // Answers 0 for a shape without an entry, the same value as an entry naming template 0 holds,
    // so callers cannot tell the two apart.
    EXPECT_EQ(view.shape_override_template(100), 0u);
    ASSERT_EQ(view.material_override_count(), 1u);
    EXPECT_EQ(view.material_override(0).material_serial_id, 50u);
    EXPECT_EQ(view.material_override(0).material, 0x3a7u);
}

TEST(UnitPhysicsDataTest, NoDataIsNotSetAndFindsNoActor)
{
    UnitPhysicsDataView view;
    EXPECT_FALSE(view.is_set());
    EXPECT_EQ(view.find_actor_index(IdString32::from_id(DOOR)), -1);
    LogLines log;
    // Empty input counts as success because a unit may have no physics data, but the view stays
    // unset afterwards.
    EXPECT_TRUE(view.set(nullptr, 0, UNIT));
    EXPECT_FALSE(view.is_set());
    EXPECT_EQ(view.actor_count(), 0u);
    // Name 0 must not match by accident when there are no records.
    EXPECT_EQ(view.find_actor_index(IdString32::from_id(0)), -1);
    EXPECT_TRUE(log.errors.empty());
}

// Takes a good blob, overwrites one 32-bit field per case and expects the whole blob to be refused
// with one error naming the table.
TEST(UnitPhysicsDataTest, ABlobWhoseTrailerOrTablesDoNotFitIsRefusedAsAWhole)
{
    const std::vector<u8> good = write_unit_physics_data(two_actors());
    // The trailer sits at the end, so this is both its offset and the number of bytes the tables
    // may use.
    const u32 body = u32(good.size()) - UNIT_PHYSICS_TRAILER_SIZE;
    u32 door_list;
    std::memcpy(&door_list, good.data() + body + TRAILER_ACTORS_OFFSET, 4);
    // The door is record 0, so the start of the actor records is also the start of its record. The
    // list's count follows its offset, which is why a later case writes at door_list + 4.
    door_list += 40; // the door's joint list offset field
    const struct {
        const char *what;
        size_t at; // from the blob's start
        // The values aim at the edges of the range checks. The own collection is 5 bytes long, so
        // offset 0xfffffffc plus 5 is 1 in 32 bits, which would look valid to a check that lets
        // the sum wrap. The huge counts do the same to products of count and entry size.
        u32 value;
        const char *reason;
    } cases[] = {
        {"shared past the trailer", body + TRAILER_SHARED_OFFSET + 4, body + 1,
         "the shared collection runs past the data"},
        {"own offset near 2^32", body + TRAILER_OWN_OFFSET, 0xfffffffcu,
         "the unit's own collection runs past the data"},
        {"actor count", body + TRAILER_ACTORS_OFFSET + 4, 0x10000000u, "the actor records run past the data"},
        {"joint offset", body + TRAILER_JOINTS_OFFSET, body - 67, "the joint records run past the data"},
        {"shape count", body + TRAILER_SHAPES_OFFSET + 4, 0xffffffffu, "the shape records run past the data"},
        {"override count", body + TRAILER_SHAPE_OVERRIDES_OFFSET + 4, 0x20000000u,
         "the shape overrides run past the data"},
        {"material offset", body + TRAILER_MATERIAL_OVERRIDES_OFFSET, body, "the material overrides run past the data"},
        {"joint list offset", door_list, body - 4, "the joint list of actor record 0 runs past the data"},
        {"joint list count", door_list + 4, 0x40000000u, "the joint list of actor record 0 runs past the data"},
    };
    for (const auto &c : cases) {
        // Each case spoils a new copy, so that exactly one field is wrong and the reported reason
        // is certain to belong to it.
        std::vector<u8> blob = good;
        std::memcpy(blob.data() + c.at, &c.value, 4);
        LogLines log;
        UnitPhysicsDataView view;
        EXPECT_FALSE(view.set(blob.data(), u32(blob.size()), UNIT)) << c.what;
        EXPECT_FALSE(view.is_set()) << c.what;
        // Even when a late table is the bad one, the view must not expose the actors it could have
        // read.
        EXPECT_EQ(view.actor_count(), 0u) << c.what;
        ASSERT_EQ(log.errors.size(), 1u) << c.what;
        EXPECT_EQ(log.errors[0],
                  std::string("Physics: The physics data of unit `#ID[0000000000000abc]` is refused: ") + c.reason)
            << c.what;
    }

    // A joint list naming a joint the data does not have.
    UnitPhysicsDataDesc d = two_actors();
    // Two joints make 0 and 1 the valid indices, so 2 is the first bad one. The list itself fits
    // in the data; only its content is wrong.
    d.actors[1].joints = {2};
    std::vector<u8> blob = write_unit_physics_data(d);
    LogLines log;
    UnitPhysicsDataView view;
    EXPECT_FALSE(view.set(blob.data(), u32(blob.size()), UNIT));
    ASSERT_EQ(log.errors.size(), 1u);
    EXPECT_NE(log.errors[0].find("actor record 1 names joint 2 of 2"), std::string::npos) << log.errors[0];

    // Too short for the trailer; a trailer alone, with nothing in it, is fine.
    for (u32 size : {1u, 127u}) {
        std::vector<u8> short_blob(size, 0);
        EXPECT_FALSE(view.set(short_blob.data(), size, UNIT)) << size;
    }
    // The loop logs two more errors into the same log; the last one belongs to the 127-byte blob,
    // one byte short of a trailer.
    EXPECT_NE(log.errors.back().find("127 bytes cannot hold the 128-byte trailer"), std::string::npos);
    std::vector<u8> trailer_only(128, 0);
    EXPECT_TRUE(view.set(trailer_only.data(), 128, UNIT));
    // In contrast to empty input, the view counts as set here: bytes were given, they just
    // describe nothing.
    EXPECT_TRUE(view.is_set());
    EXPECT_EQ(view.actor_count(), 0u);
}

TEST(UnitPhysicsDataTest, TheReferenceNodeIsTheNamedNodeElseTheRoot)
{
    // The reference name appears at 2 and 3, so the answer 2 shows that the first match wins.
    // Passing a count of 2 hides both and gives the root, 0.
    const IdString32 named[] = {IdString32::from_id(1), IdString32::from_id(2),
                                IdString32::from_id(PHYSICS_REFERENCE_NODE_NAME),
                                IdString32::from_id(PHYSICS_REFERENCE_NODE_NAME)};
    EXPECT_EQ(physics_reference_node(named, 4), 2u);
    EXPECT_EQ(physics_reference_node(named, 2), 0u);
    EXPECT_EQ(physics_reference_node(nullptr, 0), 0u);
}

// Asks the same questions of each shape. A template named by an override is consulted first;
// without one the bits of the shape's record decide.
TEST(UnitPhysicsDataTest, SceneShapesAnswerFromTheirOverrideTemplateElseFromTheirRecordBits)
{
    ProxyAllocator allocator("unit_physics_data_test", *default_allocator(), 1);
    PhysicsProperties properties(allocator);
    ShapeTemplate trigger;
    trigger.flags = SHAPE_TRIGGER | SHAPE_NOT_QUERIED;
    properties.shape_templates.push_back({0x5e, trigger});
    // The shape answers look templates up through this global pointer. The object is local to the
    // test, so the pointer has to be reset before the function returns.
    set_global_physics_properties(&properties);

    const std::vector<u8> blob = write_unit_physics_data(two_actors());
    UnitPhysicsDataView view;
    ASSERT_TRUE(view.set(blob.data(), u32(blob.size()), UNIT));
    // With record bit 0x4 alone, actor 1's shape 0 is found by queries but does not collide,
    // whereas actor 0's shape 0 has 0x2 as well and does both.
    const struct {
        u32 actor, shape;
        u32 template_name;
        bool trigger, collides, query, contact;
    } cases[] = {
        {0, 0, 0, false, true, true, true},    // record bits: simulation and query
        {0, 1, 0x5e, true, true, false, true}, // override: trigger, not queried (0x01 clear: it collides)
        {1, 0, 0, false, false, true, true},   // an override naming template 0 is none
        {1, 2, 0x99, false, true, true, true}, // override with a missing template: the default, warned
        {1, 1, 0, false, true, true, true},    // no record: flags 0
        {5, 0, 0, false, true, true, true},    // no such actor
    };
    for (const auto &c : cases) {
        const SceneShapeInfo info(view, c.actor);
        LogLines log;
        EXPECT_EQ(info.template_name(c.shape), c.template_name) << c.actor << "/" << c.shape;
        EXPECT_EQ(info.is_trigger(c.shape), c.trigger) << c.actor << "/" << c.shape;
        EXPECT_EQ(info.collides(c.shape), c.collides) << c.actor << "/" << c.shape;
        EXPECT_EQ(info.is_scene_query(c.shape), c.query) << c.actor << "/" << c.shape;
        EXPECT_EQ(info.has_contact_response(c.shape), c.contact) << c.actor << "/" << c.shape;
        // A missing template is reported each time it is looked up: the four yes-or-no questions
        // warn once each, while asking for the name does not look it up.
        EXPECT_EQ(log.warnings.size(), c.template_name == 0x99 ? 4u : 0u) << c.actor << "/" << c.shape;
    }
    set_global_physics_properties(nullptr);
}

} // namespace unit_physics_data_test
} // namespace ironfern
