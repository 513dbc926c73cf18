/*
 * Spawns entity resources built in memory and checks which entities, manager calls and registry
 * entries result. A spawn creates the entities, hands each component record to the manager
 * registered for its type, then runs the spawned hooks, the caller's callback and the completion
 * hooks. Recording managers and the callback append to one shared log, so the order across them
 * can be compared as a list of strings. Other tests use the real name and data components, or
 * patch single fields of a sound resource and expect 0 back with no manager called.
 */
#include "entity/entity_spawner.h"

#include "entity/data_component.h"
#include "entity/debug_name_component.h"
#include "entity/entity_manager.h"
#include "entity/entity_resource.h"
#include "foundation/log.h"
#include "foundation/temp_allocator.h"
#include "support/log_lines.h"
#include "support/test_allocator.h"
#include "writers/entity_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace ironfern {
namespace {

// Every call in one log, across managers and the callback, so the order of the steps can be checked.
std::vector<std::string> g_calls;

// A manager that holds no instances. The three spawn hooks write a line to g_calls, and the
// remaining overrides do nothing or return empty values, so a test sees just what the spawner
// passes in.
class RecordingManager : public ComponentManager {
public:
    RecordingManager(u32 type, const char *name) : m_type(type), m_name(name) {}
    u32 component_type() const override { return m_type; }
    u32 create(Entity, u32) override { return 0; }
    void destroy_all(Entity) override {}
    void destroy(u32) override {}
    void set_property(u32, u32, const PropertyValue &) override {}
    PropertyValue get_property(u32, u32, Allocator &) override { return {}; }
    InstanceOwner instance_owner(u32) const override { return {}; }
    u32 lookup(Entity, u32) const override { return 0; }
    u32 first_instance(Entity) const override { return 0; }
    u32 next_instance(u32) const override { return 0; }
    void spawn(const Entity *entities, u32 count, const u32 *indices, const u32 *ids, const void *,
               u32 data_size) override
    {
        std::string line = m_name + " spawn";
        // Goes through indices to the entity handle, as a real manager must. "7:5" would mean that
        // entity handle 7 gets an instance with id 5.
        for (u32 i = 0; i < count; ++i)
            line += " " + std::to_string(entities[indices[i]]) + ":" + std::to_string(ids[i]);
        g_calls.push_back(line + " data " + std::to_string(data_size));
    }
    void on_entities_spawned(const Entity *, u32 count, const u32 *parents) override
    {
        std::string line = m_name + " spawned";
        // An entity without a parent carries 0xffffffff, which the signed cast prints as -1. Other
        // values are positions within the spawned batch, not entity handles.
        for (u32 i = 0; i < count; ++i)
            line += " " + std::to_string(i32(parents[i]));
        g_calls.push_back(line);
    }
    void on_spawn_complete(const Entity *, u32 count) override
    {
        g_calls.push_back(m_name + " complete " + std::to_string(count));
    }

private:
    u32 m_type;
    std::string m_name;
};

// The context is a C string that labels the line, so the test also sees that the caller's pointer
// arrives unchanged.
void record_callback(const Entity *, u32 count, const u32 *parents, void *context)
{
    std::string line = std::string(static_cast<const char *>(context)) + " callback";
    for (u32 i = 0; i < count; ++i)
        line += " " + std::to_string(i32(parents[i]));
    g_calls.push_back(line);
}

class EntitySpawnerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The log is global and would otherwise still hold the lines of the test before.
        g_calls.clear();
        create_entity_manager();
    }
    void TearDown() override { destroy_entity_manager(); }

    // Members are destroyed in reverse order, so the allocator outlives its users and the registry
    // outlives the spawner that points to it.
    test::TestAllocator backing{"spawner_test"};
    EntityComponentRegistry registry{backing};
    EntitySpawner spawner{backing, &registry};
    Array<u32> entities{backing};
    // Its address alone serves as the owner tag of the spawned entities, and the value is not
    // used.
    int owner = 0;
};

TEST_F(EntitySpawnerTest, ParentsReachEveryHookAndTheCallbackInOrder)
{
    RecordingManager a(0xA, "a"), b(0xB, "b");
    spawner.add_component_manager(&a);
    spawner.add_component_manager(&b);
    test::EntityWriter w;
    u32 root = w.entity();
    u32 child = w.entity(root);
    w.entity(child);
    // The arguments are entity index, guid and id. The instances name entity 2 before entity 0,
    // and the spawn call must keep that order.
    w.component(0xA).instance(2, 11, 5).instance(0, 12, 6).data({1, 2, 3, 4});
    w.component(0xB).instance(1, 13, 1);
    const std::vector<u8> bytes = w.bytes();
    EntityGuidMap guids(backing);
    const Entity first = spawner.spawn(bytes.data(), bytes.size(), &owner, &guids, &registry, entities, record_callback,
                                       const_cast<char *>("w"));
    ASSERT_EQ(entities.size(), 3u);
    EXPECT_EQ(first, entities[0]);
    EXPECT_EQ(entity_manager()->owner(entities[2]), &owner);
    const std::string e0 = std::to_string(entities[0]), e1 = std::to_string(entities[1]),
                      e2 = std::to_string(entities[2]);
    // Each phase covers both managers before the next begins, so the spawned hooks run when the
    // components of the whole batch are in place. The parents -1 0 1 are the chain root, child,
    // grandchild.
    const std::vector<std::string> expected = {
        "a spawn " + e2 + ":5 " + e0 + ":6 data 4",
        "b spawn " + e1 + ":1 data 0",
        "a spawned -1 0 1",
        "b spawned -1 0 1",
        "w callback -1 0 1",
        "a complete 3",
        "b complete 3",
    };
    EXPECT_EQ(g_calls, expected);
    // Guid 12 was given to the instance on entity 0, and guid 11 to the one on entity 2, both of
    // manager a.
    EXPECT_EQ(guids.value(guids.find(12)).entity, entities[0]);
    EXPECT_EQ(guids.value(guids.find(11)).manager, &a);
    // The registry knows each instance under its id.
    EXPECT_EQ(registry.find_by_name(entities[2], 5).manager, &a);
    EXPECT_EQ(registry.find_by_name(entities[1], 1).manager, &b);
}

TEST_F(EntitySpawnerTest, ASecondManagerOfOneTypeWinsAndUnknownTypesAreSkipped)
{
    RecordingManager first(0xA, "first"), second(0xA, "second");
    spawner.add_component_manager(&first);
    spawner.add_component_manager(&second);
    EXPECT_EQ(spawner.component_manager(0xA), &second);
    test::EntityWriter w;
    w.entity();
    // No manager handles type 0xC. Its record is passed over without stopping the spawn, and it
    // adds no registry entry, which is why the count below is 1.
    w.component(0xC).instance(0, 1, 1);
    w.component(0xA).instance(0, 2, 2);
    const std::vector<u8> bytes = w.bytes();
    spawner.spawn(bytes.data(), bytes.size(), &owner, nullptr, &registry, entities, nullptr, nullptr);
    const std::vector<std::string> expected = {"second spawn " + std::to_string(entities[0]) + ":2 data 0",
                                               "second spawned -1", "second complete 1"};
    EXPECT_EQ(g_calls, expected);
    EXPECT_EQ(registry.entry_count(), 1u);

    // A manager that leaves takes its registry entries with it.
    spawner.remove_component_manager(&second);
    // The first manager of the type does not come back once the second has replaced it.
    EXPECT_EQ(spawner.component_manager(0xA), nullptr);
    EXPECT_EQ(registry.entry_count(), 0u);
}

TEST_F(EntitySpawnerTest, ResourcesWithoutEntitiesOrComponentsSpawnWhatTheyHave)
{
    test::EntityWriter none;
    const std::vector<u8> empty = none.bytes();
    // With no entity to return, 0 is the answer here too, so 0 by itself does not prove that a
    // resource was refused.
    EXPECT_EQ(spawner.spawn(empty.data(), empty.size(), &owner, nullptr, nullptr, entities, nullptr, nullptr), 0u);
    EXPECT_EQ(entities.size(), 0u);
    test::EntityWriter one;
    one.entity();
    const std::vector<u8> bytes = one.bytes();
    Entity e = spawner.spawn(bytes.data(), bytes.size(), &owner, nullptr, nullptr, entities, nullptr, nullptr);
    EXPECT_TRUE(entity_manager()->alive(e));
    EXPECT_EQ(entities.size(), 1u);
}

TEST_F(EntitySpawnerTest, TheApplicationsComponentsSpawnTheirData)
{
    DebugNameComponent names(backing);
    test::TestAllocator tags("tags");
    DataComponent data(backing, tags);
    spawner.add_component_manager(&names);
    spawner.add_component_manager(&data);
    test::EntityWriter w;
    w.entity();
    w.entity(0);
    // The two data blocks follow the order of the instances: "root" for entity 0 and "leaf" for
    // entity 1.
    w.component(IdString32("debug_name").id)
        .instance(0, 1, 0)
        .instance(1, 2, 0)
        .data(test::debug_name_record("root"))
        .data(test::debug_name_record("leaf"));
    w.component(DataComponent::TYPE)
        .instance(1, 3, 7)
        .data(test::data_instance({9}, test::PropertyBlockWriter().number(1, 2.5f).bytes()));
    const std::vector<u8> bytes = w.bytes();
    const char *error = nullptr;
    // Validating first separates a badly built test resource from a fault in the spawn itself.
    ASSERT_TRUE(validate_entity_resource(bytes.data(), bytes.size(), backing, error)) << error;
    spawner.spawn(bytes.data(), bytes.size(), &owner, nullptr, &registry, entities, nullptr, nullptr);
    EXPECT_STREQ(names.name(entities[0]), "root");
    EXPECT_STREQ(names.name(entities[1]), "leaf");
    TempAllocator temp;
    // The instance is found by its id 7, and the number was written under property key 1. 2.5 is
    // exact in binary, so plain equality works.
    EXPECT_EQ(data.get_property(data.lookup(entities[1], 7), 1, temp).number, 2.5f);
    const ComponentInstanceRef found = registry.find_by_name(entities[1], 7);
    EXPECT_EQ(found.manager, &data);
    EXPECT_EQ(found.id, 7u);
    entity_manager()->destroy(entities[1]);
    EXPECT_EQ(registry.find_by_name(entities[1], 7).manager, nullptr);
}

// Each damaged resource is refused whole: no entity is made and no manager is called.
// A sound resource of more entities than the manager has indices left is refused, naming it, before any entity is
// made: running out part-way would end the process.
TEST_F(EntitySpawnerTest, MoreEntitiesThanIndicesLeftAreRefusedBeforeAnyIsMade)
{
    RecordingManager a(0xA, "a");
    spawner.add_component_manager(&a);
    // Builds a resource with a 32-byte header and n parent slots. The count goes in at byte 24 and
    // a record count of 0 at byte 28, and the 0xff fill makes each parent 0xffffffff, meaning
    // none.
    auto crowd = [](u32 n) {
        std::vector<u8> bytes(32 + u64(n) * 4, 0xff); // every entity without a parent
        std::memset(bytes.data(), 0, 24);
        std::memcpy(bytes.data() + 24, &n, 4);
        std::memset(bytes.data() + 28, 0, 4);
        return bytes;
    };
    const u32 left = entity_manager()->available_index_count();
    EXPECT_EQ(left, MAX_ENTITY_INDEX) << "every index but the reserved 0";
    // left + 1 is the smallest count that cannot fit.
    for (const u32 n : {left + 1, 4194304u}) {
        const std::vector<u8> bytes = crowd(n);
        test::LogLines log;
        EXPECT_EQ(spawner.spawn(bytes.data(), bytes.size(), &owner, nullptr, nullptr, entities, nullptr, nullptr,
                                "entities/crowd"),
                  0u);
        EXPECT_TRUE(entities.empty());
        // The one index in the table is the reserved 0.
        EXPECT_EQ(entity_manager()->index_count(), 1u) << "nothing made";
        ASSERT_EQ(log.errors.size(), 1u);
        EXPECT_NE(log.errors[0].find("`entities/crowd`"), std::string::npos) << log.errors[0];
        EXPECT_NE(log.errors[0].find(std::to_string(n) + " entities"), std::string::npos) << log.errors[0];
    }
    // Indices freed by destroys count as left.
    const Entity first = entity_manager()->create(&owner);
    entity_manager()->destroy(first);
    // The freed index waits for reuse and still counts, so the total is back where it began.
    EXPECT_EQ(entity_manager()->available_index_count(), left);
    const std::vector<u8> three = crowd(3);
    EXPECT_NE(spawner.spawn(three.data(), three.size(), &owner, nullptr, nullptr, entities, nullptr, nullptr), 0u);
    EXPECT_EQ(entity_manager()->available_index_count(), left - 3);
}

TEST_F(EntitySpawnerTest, DamagedResourcesAreRefused)
{
    RecordingManager a(0xA, "a");
    DebugNameComponent names(backing);
    spawner.add_component_manager(&a);
    spawner.add_component_manager(&names);
    test::EntityWriter w;
    u32 root = w.entity();
    w.entity(root);
    w.component(0xA).instance(1, 1, 1).data({0, 0, 0, 0});
    w.component(IdString32("debug_name").id).instance(0, 2, 0).data(test::debug_name_record("n"));
    const std::vector<u8> good = w.bytes();

    auto put = [](std::vector<u8> &bytes, size_t at, u32 value) { std::memcpy(bytes.data() + at, &value, 4); };
    // The records start after the 32-byte header and two 4-byte parents, at byte 40. Within a
    // record the size is at +4, the instance count at +8 and the first entity index at +12.
    const size_t records = 32 + 2 * 4;
    struct Case {
        size_t offset;
        u32 value;
        const char *why;
    };
    // Each case overwrites one u32 of the sound resource. The count 0x20000000 times 16 bytes per
    // instance is 0x200000000, which wraps to 0 in 32 bits, so a check done in 32 bits would let
    // it through. The last case leaves 16 bytes of name data where one record needs 32.
    const Case cases[] = {
        {24, 1000, "more entities than bytes"},
        {28, 3, "more records than bytes"},
        {32, 2, "parent index past the entities"},
        {32, 1, "a parent cycle through two entities"},
        {36, 1, "an entity that is its own parent"},
        {records + 4, 8, "record size below its header"},
        {records + 4, 4000, "record size past the resource"},
        {records + 12, 2, "entity index equal to N"},
        {records + 8, 0x20000000, "instance count that overflows the record"},
        {records + 32 + 4, 12 + 16 + 16, "debug-name data shorter than its records"},
    };
    set_log_silenced(true);
    for (const Case &c : cases) {
        std::vector<u8> bad = good;
        // A cycle takes two links, entity 0 to 1 and entity 1 to 0, while the table has room for a
        // single patch.
        if (std::string(c.why) == "a parent cycle through two entities") {
            put(bad, 32, 1);
            put(bad, 36, 0);
        } else {
            put(bad, c.offset, c.value);
        }
        g_calls.clear();
        EXPECT_EQ(spawner.spawn(bad.data(), bad.size(), &owner, nullptr, nullptr, entities, nullptr, nullptr), 0u)
            << c.why;
        EXPECT_TRUE(g_calls.empty()) << c.why;
        EXPECT_EQ(entities.size(), 0u) << c.why;
    }
    {
        // A record one byte longer than its contents leaves the next one off the 4-byte grid its u32 arrays need,
        // though every field in it is still sound.
        std::vector<u8> shifted = good;
        // Header, one instance and 4 data bytes make 32. With the extra byte the record is 33
        // long, so the next one starts at byte 73 instead of 72.
        const size_t first_size = 12 + 16 + 4;
        shifted.insert(shifted.begin() + records + first_size, u8(0));
        put(shifted, records + 4, first_size + 1);
        g_calls.clear();
        EXPECT_EQ(spawner.spawn(shifted.data(), shifted.size(), &owner, nullptr, nullptr, entities, nullptr, nullptr),
                  0u);
        EXPECT_TRUE(g_calls.empty());
    }
    // Cut at every byte: refused or (at a record boundary) fewer records, never a read past the end (ASan).
    for (size_t cut = 0; cut < good.size(); ++cut) {
        // The copy has its own heap block of the cut length, so ASan can notice a read past the
        // cut.
        std::vector<u8> part(good.begin(), good.begin() + cut);
        spawner.spawn(part.data(), part.size(), &owner, nullptr, nullptr, entities, nullptr, nullptr);
    }
    set_log_silenced(false);
    // The unpatched bytes still spawn, so the refusals above came from the damage and did not
    // leave the spawner unusable.
    EXPECT_NE(spawner.spawn(good.data(), good.size(), &owner, nullptr, nullptr, entities, nullptr, nullptr), 0u);
}

} // namespace
} // namespace ironfern
