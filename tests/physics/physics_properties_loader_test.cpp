// The "physics_properties" resource from its bytes: every table and lookup after a load, refusal of streams that
// cannot hold what they announce (without allocating for the announced counts), and unload freeing everything.
#include "foundation/id_string.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "physics/physics_properties.h"
#include "physics/physics_properties_loader.h"
#include "physics/physics_sdk.h"
#include "resource/memory_input_stream.h"
#include "resource/stream_reader.h"
#include "support/log_lines.h"
#include "writers/physics_properties_writer.h"

#include <gtest/gtest.h>

#include <cstring>

namespace ironfern {
namespace physics_properties_loader_test {

using namespace test;

// Parses bytes the way the resource system would, with name 0x1234 and null for the two pointer
// arguments. The stream object, the reader and the resulting tables all draw on the one allocator
// passed in, so a caller's live_blocks() check covers the temporary objects as well as the tables.
// The result is null when the bytes are refused; otherwise the caller must hand it to
// physics_properties_unload with the same allocator.
PhysicsProperties *load(const std::vector<u8> &bytes, Allocator &allocator)
{
    // The reference adopts the stream, so the stream goes back to the allocator when load returns,
    // on refusal too. It holds a pointer into bytes, which therefore has to outlive the call.
    SharedRef<InputStream> memory =
        SharedRef<InputStream>::adopt(allocator.make_new<MemoryInputStream>(bytes.data(), bytes.size()), allocator);
    StreamReader reader(allocator, memory);
    return static_cast<PhysicsProperties *>(physics_properties_load(nullptr, 0x1234, reader, allocator, nullptr));
}

// Tables with two entries are listed in ascending unsigned order of name, which the halving
// lookups depend on. Several names have the top bit set, so a signed comparison would search the
// wrong half.
PhysicsPropertiesDesc every_table()
{
    PhysicsPropertiesDesc d;
    // Each row is name, dynamic friction, static friction, restitution, density, friction mode and
    // restitution mode. Mode 7 is past the named values and has to read back as COMBINE_MAX.
    d.materials = {{0x00000001u, 0.5f, 0.6f, 0.7f, 800.0f, 1, 7}, {0x80000000u, 0.2f, 0.3f, 0.4f, 500.0f, 2, 0}};
    d.shape_templates = {{0x00000010u, 0x20, 2, 4}, {0xfffffffeu, 0x01, 8, 16}};
    d.actor_templates = {{0x00000003u, 0x01, 5.0f, 0.2f, {1.0f, 2.0f, 3.0f}, 0.5f, 0.25f}};
    d.collision_filters = {{0x00000002u, 0x3, 0x5}, {0x90000000u, 0x8000000000000001ull, 0x4000000000000000ull}};
    d.surface_materials = {0x111u, 0x222u, 0x333u};
    // 0x77 appears twice so that the index lookup has to choose: the first position, 0, wins over
    // position 2.
    d.tire_types = {0x77u, 0x55u, 0x77u};
    // The second table has a name but no values, which must stay distinguishable from a table that
    // is absent.
    d.tire_friction_tables = {{0x55u, {1.0f, 0.5f, 0.25f}}, {0x77u, {}}};
    return d;
}

// Writes every table, loads it and asks each lookup for known values. The log must stay empty
// throughout, which also shows that filter and tire misses report nothing, unlike template misses.
TEST(PhysicsPropertiesLoaderTest, EveryTableAnswersItsLookupsAfterALoad)
{
    ProxyAllocator allocator("physics_properties_loader_test", *default_allocator(), 1);
    PhysicsProperties *p = load(write_physics_properties(every_table()), allocator);
    ASSERT_NE(p, nullptr);
    LogLines log;

    const PhysicsMaterial &material = p->material_template(0x80000000u);
    EXPECT_EQ(material.dynamic_friction, 0.2f);
    EXPECT_EQ(material.static_friction, 0.3f);
    EXPECT_EQ(material.restitution, 0.4f);
    EXPECT_EQ(material.density, 500.0f);
    EXPECT_EQ(combine_mode(material.friction_combine_mode), COMBINE_MULTIPLY);
    EXPECT_EQ(p->material_template(1).density, 800.0f);
    EXPECT_EQ(combine_mode(p->material_template(1).friction_combine_mode), COMBINE_MIN);
    EXPECT_EQ(combine_mode(p->material_template(1).restitution_combine_mode), COMBINE_MAX);

    const ShapeTemplate &shape = p->shape_template(0xfffffffeu);
    EXPECT_EQ(shape.flags, 0x01u);
    EXPECT_EQ(shape.filter.is, 8u);
    EXPECT_EQ(shape.filter.collides_with, 16u);
    EXPECT_EQ(p->shape_template(0x10).flags, 0x20u);

    const ActorTemplate &actor = p->actor_template(3);
    EXPECT_EQ(actor.flags, 0x01u);
    EXPECT_EQ(actor.mass, 5.0f);
    EXPECT_EQ(actor.minimum_inertia_ratio, 0.2f);
    EXPECT_EQ(actor.inertia.x, 1.0f);
    EXPECT_EQ(actor.inertia.z, 3.0f);
    EXPECT_EQ(actor.linear_damping, 0.5f);
    EXPECT_EQ(actor.angular_damping, 0.25f);
    EXPECT_TRUE(log.errors.empty() && log.warnings.empty());

    // Filters: the largest stored name is found, a name above it and a name between misses, silently.
    const CollisionFilter *filter = p->find_collision_filter(0x90000000u);
    ASSERT_NE(filter, nullptr);
    EXPECT_EQ(filter->is, 0x8000000000000001ull);
    EXPECT_EQ(filter->collides_with, 0x4000000000000000ull);
    EXPECT_EQ(p->find_collision_filter(2)->is, 3u);
    EXPECT_EQ(p->find_collision_filter(0x90000001u), nullptr);
    EXPECT_EQ(p->find_collision_filter(0x10u), nullptr);

    // Vehicle tables: positions as stored; the first match of a tire type; 0 for an absent one.
    EXPECT_EQ(p->surface_material(2), 0x333u);
    EXPECT_EQ(p->tire_type(1), 0x55u);
    // Tire type 0x77 sits at position 0, and the absent 0x99 further down gives 0 as well, so the
    // index alone does not tell a caller whether the type is in the list.
    EXPECT_EQ(p->tire_type_index(0x77u), 0u);
    EXPECT_EQ(p->tire_type_index(0x55u), 1u);
    EXPECT_EQ(p->tire_type_index(0x99u), 0u);
    // Starts at a value no table has, so the check for 3 passes only if the lookup writes the
    // count.
    u32 count = 99;
    const f32 *friction = p->find_tire_friction(0x55u, &count);
    ASSERT_NE(friction, nullptr);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(friction[0], 1.0f);
    EXPECT_EQ(friction[2], 0.25f);
    // For a table of no values the pointer is non-null and the count is 0; only an absent name
    // gives null. Callers should test the pointer to learn whether a table exists, and the count
    // before reading from it.
    EXPECT_NE(p->find_tire_friction(0x77u, &count), nullptr) << "a table of no values is still there";
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(p->find_tire_friction(0x66u, &count), nullptr);
    EXPECT_TRUE(log.errors.empty() && log.warnings.empty());

    // Through the global instance, as boot sets it.
    set_global_physics_properties(p);
    EXPECT_EQ(find_collision_filter(2), p->find_collision_filter(2));
    EXPECT_EQ(actor_template(3).mass, 5.0f);
    // The global only points at p, as the equal filter addresses above show, so it must be cleared
    // before the unload frees the tables.
    set_global_physics_properties(nullptr);
    EXPECT_EQ(find_collision_filter(2), nullptr);

    physics_properties_unload(nullptr, p, allocator, nullptr);
    EXPECT_EQ(allocator.live_blocks(), 0u);
}

// An empty description still loads to a valid object whose tables have no entries, so each search
// has to cope with a length of zero.
TEST(PhysicsPropertiesLoaderTest, EmptyTablesMissEveryNameAndAnEmptyTireListAnswersZero)
{
    ProxyAllocator allocator("physics_properties_loader_test_empty", *default_allocator(), 1);
    PhysicsProperties *p = load(write_physics_properties({}), allocator);
    ASSERT_NE(p, nullptr);
    LogLines log;
    // Comparing addresses shows that a miss returns the one shared default object, not a copy with
    // equal values.
    EXPECT_EQ(&p->material_template(1), &default_physics_material());
    EXPECT_EQ(&p->actor_template(1), &default_actor_template());
    EXPECT_EQ(p->find_collision_filter(1), nullptr);
    EXPECT_EQ(p->find_tire_friction(1), nullptr);
    EXPECT_EQ(p->tire_type_index(1), 0u);
    // Two of the five lookups report an error, the material and the actor template. The filter,
    // friction and tire type misses are silent.
    EXPECT_EQ(log.errors.size(), 2u);
    physics_properties_unload(nullptr, p, allocator, nullptr);
    EXPECT_EQ(allocator.live_blocks(), 0u);
}

// Three kinds of damage: every possible truncation, huge counts in the first tables, and a huge
// count nested in a friction table. Each must give null, and the truncations must also leave no
// block behind.
TEST(PhysicsPropertiesLoaderTest, AStreamShortOfWhatItAnnouncesIsRefusedAsAWholeWithoutAllocatingForIt)
{
    ProxyAllocator allocator("physics_properties_loader_test_short", *default_allocator(), 1);
    const std::vector<u8> whole = write_physics_properties(every_table());
    // Every cut short of the end loses part of some table.
    for (size_t size = 0; size < whole.size(); ++size) {
        LogLines log;
        // Size 0 is included, so even an absent version field has to be refused.
        const std::vector<u8> cut(whole.begin(), whole.begin() + long(size));
        EXPECT_EQ(load(cut, allocator), nullptr) << size;
        ASSERT_FALSE(log.errors.empty()) << size;
        // rfind with position 0 can match only at the start, so a result of 0 means the message
        // begins with this text; the reason after it varies with the place of the cut.
        EXPECT_EQ(
            log.errors.back().rfind("PhysicsProperties: Physics properties `#ID[0000000000001234]` are damaged: ", 0),
            0u)
            << log.errors.back();
        EXPECT_EQ(allocator.live_blocks(), 0u) << size;
    }
    // A count near 2^32 in each table's place (the materials' count sits after the version, and so on).
    const size_t count_offsets[] = {4, 4 + 4 + 2 * 28, 4 + 4 + 2 * 28 + 4 + 2 * 24};
    for (size_t at : count_offsets) {
        std::vector<u8> huge = whole;
        const u32 n = 0xfffffff0u;
        std::memcpy(huge.data() + at, &n, 4);
        LogLines log;
        EXPECT_EQ(load(huge, allocator), nullptr) << at;
        // The bound is far below what 0xfffffff0 entries of any table would take, so the count has
        // to be checked against the remaining bytes before anything is reserved.
        EXPECT_LT(allocator.peak_bytes(), 4096u) << at;
    }
    // A friction table announcing more values than the stream holds.
    PhysicsPropertiesDesc d;
    // With one table of one value at the end of the stream, the last 8 bytes are its count and
    // then its single float, which is why the count is patched at size - 8.
    d.tire_friction_tables = {{1, {0.5f}}};
    std::vector<u8> bytes = write_physics_properties(d);
    // 0x40000000 values of 4 bytes make 2^32 bytes, which is 0 in 32-bit arithmetic, so the size
    // has to be compared in a wider type or by division for this count to be refused.
    const u32 n = 0x40000000u;
    std::memcpy(bytes.data() + bytes.size() - 8, &n, 4);
    LogLines log;
    EXPECT_EQ(load(bytes, allocator), nullptr);
    EXPECT_EQ(log.errors.back(),
              "PhysicsProperties: Physics properties `#ID[0000000000001234]` are damaged: a tire friction "
              "table runs past the data");
}

} // namespace physics_properties_loader_test
} // namespace ironfern
