/*
 * Checks a component that keeps one short text per entity, both through its own calls and through
 * the generic property, update and spawn calls. The fixture creates the global entity manager and
 * a fresh component for each test, and entity() takes its handles from that manager. Names go in
 * through set_name, set_property or a block of 32-byte spawn records, and are read back with
 * name(). Instance 0 stands for "none", so lookup answers 0 for an entity without a name and
 * size() counts one more than the names held.
 */
#include "entity/debug_name_component.h"

#include "entity/entity_manager.h"
#include "entity/property_key.h"
#include "foundation/global_random_state.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/temp_allocator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace ironfern {
namespace {

class DebugNameTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // entity() goes through the global manager, so it has to exist before a test body runs.
        // TearDown undoes the steps in reverse, so the component is destroyed while the manager
        // still exists.
        create_entity_manager();
        names = create_debug_name_component(*default_allocator());
        // A fatal failure in SetUp makes gtest skip the test body, which is why the tests use
        // names without checking it.
        ASSERT_NE(names, nullptr);
    }
    void TearDown() override
    {
        destroy_debug_name_component(*default_allocator(), names);
        destroy_entity_manager();
    }
    Entity entity() { return entity_manager()->create(nullptr); }

    DebugNameComponent *names = nullptr;
};

TEST_F(DebugNameTest, ANameIsSetReplacedInPlaceAndRead)
{
    EXPECT_EQ(names->component_type(), IdString32("debug_name").id);
    EXPECT_STREQ(names->allocator().name(), "debug_name");
    EXPECT_EQ(names->capacity(), 256u);
    Entity e = entity();
    Entity unnamed = entity();
    names->set_name(e, "player");
    EXPECT_STREQ(names->name(e), "player");
    u32 instance = names->lookup(e, 0);
    names->set_name(e, "camera");
    EXPECT_STREQ(names->name(e), "camera");
    EXPECT_EQ(names->lookup(e, 0), instance);
    // One name plus the reserved instance 0 makes 2. Had the second set_name added an instance
    // instead of rewriting the first, this would be 3.
    EXPECT_EQ(names->size(), 2u);
    EXPECT_STREQ(names->name(unnamed), "");
    EXPECT_STREQ(names->name(0), "");
    names->set_name(unnamed, nullptr);
    EXPECT_STREQ(names->name(unnamed), "");
}

TEST_F(DebugNameTest, TheNameIsTheStringPropertyName)
{
    Entity e = entity();
    names->set_name(e, "door");
    const u32 instance = names->lookup(e, 0);
    const u32 key = property_key_from_path("name");
    ASSERT_EQ(key, DebugNameComponent::NAME_PROPERTY);
    TempAllocator temp;

    PropertyValue value = names->get_property(instance, key, temp);
    ASSERT_EQ(value.type, PropertyType::String);
    EXPECT_STREQ(value.text, "door");
    EXPECT_EQ(names->get_property(instance, property_key_from_path("other"), temp).type, PropertyType::None);

    names->set_property(instance, key, PropertyValue::string("gate"));
    EXPECT_STREQ(names->name(e), "gate");
    // Setting the name it lent is harmless.
    names->set_property(instance, key, names->get_property(instance, key, temp));
    EXPECT_STREQ(names->name(e), "gate");
    // Another key or a value that is not a text is ignored.
    names->set_property(instance, property_key_from_path("other"), PropertyValue::string("x"));
    names->set_property(instance, key, PropertyValue::from_float(1.0f));
    // A null text is not ignored like the two values before it: it empties the name. That is why
    // the name is set again before the loop below.
    names->set_property(instance, key, PropertyValue::string(nullptr));
    EXPECT_STREQ(names->name(e), "");
    names->set_name(e, "gate");
    // Instances that are not in use read nothing and take nothing.
    for (u32 bad : {0u, 2u, 0xffffffffu}) {
        // The one name sits in instance 1, so 0 is the reserved slot, 2 is just past the end and
        // 0xffffffff is far outside the block.
        EXPECT_EQ(names->get_property(bad, key, temp).type, PropertyType::None) << bad;
        names->set_property(bad, key, PropertyValue::string("intruder"));
    }
    EXPECT_STREQ(names->name(e), "gate");
}

TEST_F(DebugNameTest, NamesOfDeadEntitiesGoAFewAtATime)
{
    // A fixed seed makes draws from the global random state repeat, so the number of updates
    // needed does not vary between runs.
    seed_global_random_state(99);
    std::vector<Entity> entities;
    for (u32 i = 0; i < 20; ++i) {
        entities.push_back(entity());
        names->set_name(entities.back(), ("e" + std::to_string(i)).c_str());
    }
    entity_manager()->destroy(entities[7]);
    entity_manager()->destroy(entities[8]);
    // Destroying an entity does not drop its name at once. The name stays readable until an update
    // gets to it.
    EXPECT_STREQ(names->name(entities[7]), "e7");
    u32 updates = 0;
    // The cap turns a cleanup that never finishes into failed expectations below instead of a
    // hang.
    while ((names->lookup(entities[7], 0) || names->lookup(entities[8], 0)) && updates < 100000) {
        names->update();
        ++updates;
    }
    EXPECT_STREQ(names->name(entities[7]), "");
    EXPECT_STREQ(names->name(entities[8]), "");
    // Compaction catches up too, and every survivor keeps its own name.
    for (u32 i = 0; i < 1000 && names->size() > 19; ++i)
        names->update();
    // 20 names and the reserved instance make 21, and the two dead entities bring that down to 19.
    EXPECT_EQ(names->size(), 19u);
    for (u32 i = 0; i < 20; ++i)
        if (i != 7 && i != 8) {
            EXPECT_EQ(std::string(names->name(entities[i])), "e" + std::to_string(i));
        }
}

TEST_F(DebugNameTest, SpawnGivesEachEntityItsRecord)
{
    const Entity entities[4] = {entity(), entity(), entity(), entity()};
    // Record i belongs to entities[indices[i]]: "tree" goes to entity 2, "rock" to entity 0 and
    // the third to entity 3. Entity 1 is not listed and must stay unnamed.
    const u32 indices[3] = {2, 0, 3};
    const u32 ids[3] = {9, 9, 9};
    char records[3][32] = {};
    std::strcpy(records[0], "tree");
    std::strcpy(records[1], "rock");
    // A record that fills all 32 bytes without a NUL keeps its first 31.
    std::memset(records[2], 'w', 32);
    names->spawn(entities, 3, indices, ids, records, sizeof records);
    EXPECT_STREQ(names->name(entities[2]), "tree");
    EXPECT_STREQ(names->name(entities[0]), "rock");
    EXPECT_EQ(std::string(names->name(entities[3])), std::string(31, 'w'));
    EXPECT_STREQ(names->name(entities[1]), "");
}

TEST_F(DebugNameTest, SpawnDataTooShortForItsRecordsIsRefused)
{
    struct Recorder {
        std::vector<std::string> lines;
    } recorder;
    set_log_sink(
        [](LogLevel, const char *category, const char *text, void *user) {
            static_cast<Recorder *>(user)->lines.push_back(std::string(category) + ": " + text);
        },
        &recorder);
    const Entity entities[2] = {entity(), entity()};
    const u32 indices[2] = {0, 1};
    const u32 ids[2] = {0, 0};
    // Two records need 2 * 32 = 64 bytes, so this is one byte short. The first record is complete,
    // yet it must not be applied either.
    char records[63] = "left";
    names->spawn(entities, 2, indices, ids, records, sizeof records);
    // The sink holds a pointer to the local recorder, so it is removed before the ASSERT below can
    // leave the function early.
    set_log_sink(nullptr, nullptr);
    EXPECT_EQ(names->lookup(entities[0], 0), 0u);
    ASSERT_EQ(recorder.lines.size(), 1u);
    EXPECT_NE(recorder.lines[0].find("DebugNameComponent"), std::string::npos);
    EXPECT_NE(recorder.lines[0].find("debug_name"), std::string::npos);
}

TEST_F(DebugNameTest, LongTextsAreCutTo31BytesOnACharacterBoundary)
{
    struct Case {
        std::string text;
        std::string kept;
        const char *why;
    };
    const std::string a30(30, 'a');
    // The limit is 31 bytes plus the NUL. 30 + 2 and 29 + 3 both come to 32, so the last character
    // is dropped whole, while 28 + 3 is exactly 31 and stays.
    const Case cases[] = {
        {std::string(31, 'x'), std::string(31, 'x'), "exactly 31 bytes fit"},
        {std::string(200, 'y'), std::string(31, 'y'), "ASCII is cut at 31"},
        {a30 + "\xc3\xa9" + "z", a30, "a 2-byte character across the cut goes whole"},
        {std::string(29, 'b') + "\xe2\x82\xac" + "z", std::string(29, 'b'), "a 3-byte character across the cut"},
        {std::string(28, 'c') + "\xe2\x82\xac" + "z", std::string(28, 'c') + "\xe2\x82\xac", "one ending at 31"},
    };
    for (const Case &c : cases) {
        Entity e = entity();
        names->set_name(e, c.text.c_str());
        EXPECT_EQ(std::string(names->name(e)), c.kept) << c.why;
    }
}

TEST_F(DebugNameTest, NamesSurviveGrowthOfTheInstanceBlock)
{
    std::vector<Entity> entities;
    for (u32 i = 0; i < 600; ++i) {
        entities.push_back(entity());
        names->set_name(entities.back(), ("n" + std::to_string(i)).c_str());
    }
    // 600 names and the reserved instance need 601 slots, which is more than the initial 256 and
    // more than 512, so the block ends at 1024.
    EXPECT_EQ(names->capacity(), 1024u);
    for (u32 i = 0; i < 600; ++i)
        EXPECT_EQ(std::string(names->name(entities[i])), "n" + std::to_string(i));
}

} // namespace
} // namespace ironfern
