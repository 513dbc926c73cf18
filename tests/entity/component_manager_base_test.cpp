/*
 * Tests how components store their instances, running one set of cases over a component with one
 * instance per entity and over one that keeps several under different ids. Instances are numbered
 * from 1, and 0 is the answer for nothing found. Destroying an instance leaves a hole, gc_step
 * fills holes from the end, and collect_dead_instances destroys instances whose entity has died.
 * Both of these start at a random instance, so the tests pick the seed first. The last test
 * applies random operations to a component and to a std::map model and compares the two.
 */
#include "entity/entity_manager.h"
#include "entity/property_key.h"
#include "foundation/global_random_state.h"
#include "foundation/id_string.h"
#include "foundation/temp_allocator.h"
#include "recording_component.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

namespace ironfern {
namespace {

using test::RecordingMulti;
using test::RecordingSingle;

// Seeds the shared random state so that the next random step picks index among size instances.
void next_random_index_is(u32 index, u32 size)
{
    // Tries seeds from 0 upwards and stores the seed itself, not the stepped value, because the
    // component takes the step when it draws. The loop has no other exit, so index must be one
    // that random_index can return for size. The size must also match what the component draws
    // from at that moment: five instances plus the reserved one make 6.
    for (u32 seed = 0;; ++seed) {
        if (random_index(random_step(seed), size) == index) {
            seed_global_random_state(seed);
            return;
        }
    }
}

// The component is a member, so it is built before SetUp creates the entity manager and destroyed
// after TearDown has removed it. Its constructor and destructor therefore run without a manager.
template <class Component> class StorageBaseTest : public ::testing::Test {
protected:
    void SetUp() override { create_entity_manager(); }
    void TearDown() override { destroy_entity_manager(); }

    // Distinct live entities; the component never checks liveness except in its dead-instance sweep.
    Entity entity() { return entity_manager()->create(nullptr); }

    // Declared before the component so that it outlives it; the component returns its memory here
    // on destruction.
    test::TestAllocator backing{"component_test"};
    Component component{backing};
};

using Bases = ::testing::Types<RecordingSingle, RecordingMulti>;
TYPED_TEST_SUITE(StorageBaseTest, Bases);

TYPED_TEST(StorageBaseTest, ANewManagerReservesInstanceZeroAndHandsOutOne)
{
    // A size of 1 counts the reserved instance 0, so the first create returns 1.
    EXPECT_EQ(this->component.size(), 1u);
    EXPECT_EQ(this->component.capacity(), 256u);
    EXPECT_STREQ(this->component.allocator().name(), "recording");
    EXPECT_EQ(this->component.script_tag(), 0x21A4CB82u);
    Entity e = this->entity();
    EXPECT_EQ(this->component.create(e, 5), 1u);
    // Creating the same entity and id again returns the existing instance, and the creates counter
    // stays at 1.
    EXPECT_EQ(this->component.create(e, 5), 1u);
    EXPECT_EQ(this->component.creates, 1u);
    EXPECT_EQ(this->component.lookup(e, 5), 1u);
    EXPECT_EQ(this->component.first_instance(e), 1u);
    EXPECT_EQ(this->component.lookup(this->entity(), 5), 0u);
    EXPECT_EQ(this->component.first_instance(0), 0u);
}

TYPED_TEST(StorageBaseTest, InstancesThatAreNotInUseAreIgnored)
{
    Entity e = this->entity();
    u32 i = this->component.create(e, 1);
    this->component.value(i) = 42;
    u32 freed = this->component.create(this->entity(), 1);
    // This is the one real destroy. The loop below destroys four numbers that are not in use, and
    // the counter must still read 1 after it.
    this->component.destroy(freed);
    TempAllocator temp;
    struct Case {
        u32 instance;
        const char *why;
    };
    const Case cases[] = {
        {0, "the reserved instance"},
        {freed, "a destroyed instance"},
        {this->component.size(), "one past the last instance"},
        {0xffffffffu, "far out of range"},
    };
    // The array was filled before this loop, when size() was 3: the reserved instance, i and the
    // freed one, which still occupies its slot.
    for (const Case &c : cases) {
        this->component.destroy(c.instance);
        this->component.set_property(c.instance, 1, PropertyValue::from_float(7.0f));
        EXPECT_EQ(this->component.get_property(c.instance, 1, temp).type, PropertyType::None) << c.why;
        EXPECT_EQ(this->component.instance_owner(c.instance).entity, 0u) << c.why;
        EXPECT_EQ(this->component.next_instance(c.instance), 0u) << c.why;
    }
    EXPECT_EQ(this->component.destroys, 1u);
    // Neither the stray destroys nor the stray property writes may reach the one live neighbour.
    EXPECT_EQ(this->component.value(i), 42u);
    EXPECT_EQ(this->component.lookup(e, 1), i);
}

TYPED_TEST(StorageBaseTest, The256thInstanceDoublesTheBlockAndKeepsEveryInstancesData)
{
    std::vector<Entity> entities;
    // 255 instances and the reserved one fill the 256 slots exactly. Each value is n * 11, so data
    // that lands on the wrong instance after the move shows up as a wrong number.
    for (u32 n = 1; n <= 255; ++n) {
        entities.push_back(this->entity());
        u32 i = this->component.create(entities.back(), 3);
        ASSERT_EQ(i, n);
        this->component.value(i) = n * 11;
    }
    EXPECT_EQ(this->component.capacity(), 256u);
    entities.push_back(this->entity());
    u32 last = this->component.create(entities.back(), 3);
    EXPECT_EQ(last, 256u);
    EXPECT_EQ(this->component.capacity(), 512u);
    // Instance n belongs to entities[n - 1], since numbering starts at 1. Checking value, owner
    // and lookup covers the arrays copied to the new block as well as the map that points into
    // them.
    for (u32 n = 1; n <= 255; ++n) {
        EXPECT_EQ(this->component.value(n), n * 11);
        EXPECT_EQ(this->component.instance_owner(n).entity, entities[n - 1]);
        EXPECT_EQ(this->component.lookup(entities[n - 1], 3), n);
    }
    // The old block went back: one block and the map's.
    EXPECT_EQ(this->backing.live_blocks(), 2u);
}

TYPED_TEST(StorageBaseTest, CompactionMovesTheLastInstancesIntoARunOfHoles)
{
    std::vector<Entity> entities;
    for (u32 n = 1; n <= 5; ++n) {
        entities.push_back(this->entity());
        this->component.value(this->component.create(entities.back(), 9)) = n * 100;
    }
    this->component.destroy(2);
    this->component.destroy(3);
    // Destroying does not shrink the arrays: the size stays 6 with holes at 2 and 3 until a
    // compaction step runs.
    ASSERT_EQ(this->component.size(), 6u);
    next_random_index_is(2, 6);
    // One step handles the whole run of holes. Instance 5 fills 2 and the size drops to 5, then
    // instance 4 fills 3 and the size drops to 4, where the run ends.
    this->component.gc_step();
    EXPECT_EQ(this->component.size(), 4u);
    EXPECT_EQ(this->component.moves, 2u);
    // Instance 5 went to 2 and instance 4 to 3, each with its data and its map entry.
    EXPECT_EQ(this->component.lookup(entities[4], 9), 2u);
    EXPECT_EQ(this->component.lookup(entities[3], 9), 3u);
    EXPECT_EQ(this->component.value(2), 500u);
    EXPECT_EQ(this->component.value(3), 400u);
    EXPECT_EQ(this->component.lookup(entities[0], 9), 1u);
    // The destroyed entity must not find the instance that now occupies its old number 2.
    EXPECT_EQ(this->component.lookup(entities[1], 9), 0u);
    // A step that starts on a live instance does nothing.
    next_random_index_is(1, 4);
    this->component.gc_step();
    EXPECT_EQ(this->component.size(), 4u);
}

TYPED_TEST(StorageBaseTest, CompactionOfAFreeLastInstanceOnlyShortensTheArrays)
{
    for (u32 n = 1; n <= 3; ++n)
        this->component.create(this->entity(), 1);
    this->component.destroy(3);
    next_random_index_is(3, 4);
    this->component.gc_step();
    EXPECT_EQ(this->component.size(), 3u);
    // Hole and last instance are both 3 here, yet the move counter still goes up by one. Move code
    // must therefore cope with a source equal to its destination.
    EXPECT_EQ(this->component.moves, 1u);
    EXPECT_TRUE(this->component.instance_in_use(1));
    EXPECT_TRUE(this->component.instance_in_use(2));
}

TYPED_TEST(StorageBaseTest, TheDeadInstanceSweepStopsAtTheFirstLiveOrFreeInstance)
{
    std::vector<Entity> entities;
    for (u32 n = 1; n <= 5; ++n) {
        entities.push_back(this->entity());
        this->component.create(entities.back(), 0);
    }
    // entities[n - 1] owns instance n, so the dead owners are those of instances 2, 3 and 5.
    entity_manager()->destroy(entities[1]);
    entity_manager()->destroy(entities[2]);
    entity_manager()->destroy(entities[4]);
    next_random_index_is(2, 6);
    this->component.collect_dead_instances();
    EXPECT_FALSE(this->component.instance_in_use(2));
    EXPECT_FALSE(this->component.instance_in_use(3));
    // Instance 4 is live, so instance 5 waits for another sweep.
    EXPECT_TRUE(this->component.instance_in_use(5));
    // The size to draw from is still 6, because the sweep only frees instances and leaves the
    // shortening to gc_step.
    next_random_index_is(5, 6);
    this->component.collect_dead_instances();
    EXPECT_FALSE(this->component.instance_in_use(5));
    EXPECT_TRUE(this->component.instance_in_use(1));
    EXPECT_TRUE(this->component.instance_in_use(4));
    EXPECT_EQ(this->component.destroys, 3u);
}

TEST(SingleInstanceBase, TheInstanceNumberStandsInForTheId)
{
    // The inner block destroys the component and its allocator before the entity manager goes
    // away.
    create_entity_manager();
    {
        test::TestAllocator backing("single");
        RecordingSingle component(backing);
        Entity e[3] = {entity_manager()->create(nullptr), entity_manager()->create(nullptr),
                       entity_manager()->create(nullptr)};
        for (Entity x : e)
            component.create(x, 77);
        // The entity already has instance 3 under id 77. Asking with id 5 returns that same
        // instance, so the id passed in plays no part in the match.
        EXPECT_EQ(component.create(e[2], 5), 3u);
        EXPECT_EQ(component.instance_owner(3).entity, e[2]);
        EXPECT_EQ(component.instance_owner(3).id, 3u);
        EXPECT_EQ(component.lookup(e[2], 12345), 3u);
        EXPECT_EQ(component.next_instance(3), 0u);
        component.destroy_all(e[1]);
        EXPECT_EQ(component.lookup(e[1], 0), 0u);
        // A second destroy_all finds nothing for the entity and leaves the counter at 1.
        component.destroy_all(e[1]);
        EXPECT_EQ(component.destroys, 1u);
    }
    destroy_entity_manager();
}

TEST(MultiInstanceBase, AnEntitysInstancesFormAChainNewestFirst)
{
    test::TestAllocator backing("multi");
    RecordingMulti component(backing);
    // Plain numbers serve as entities, with no entity manager created, because create, lookup and
    // destroy do not ask whether an entity is alive.
    const Entity e = 1, f = 2;
    u32 i5 = component.create(e, 5);
    u32 other = component.create(f, 5);
    u32 i7 = component.create(e, 7);
    u32 i9 = component.create(e, 9);
    EXPECT_NE(i5, other);
    // Each create puts the new instance at the head, so the chain for e reads i9, i7, i5 and ends
    // with 0. The instance of f has the same id 5 but stays out of it.
    EXPECT_EQ(component.first_instance(e), i9);
    EXPECT_EQ(component.next_instance(i9), i7);
    EXPECT_EQ(component.next_instance(i7), i5);
    EXPECT_EQ(component.next_instance(i5), 0u);
    EXPECT_EQ(component.instance_owner(i7).entity, e);
    EXPECT_EQ(component.instance_owner(i7).id, 7u);
    EXPECT_EQ(component.lookup(e, 7), i7);

    // The middle of the chain, then its head: the map follows the head.
    component.destroy(i7);
    EXPECT_EQ(component.next_instance(i9), i5);
    component.destroy(i9);
    EXPECT_EQ(component.first_instance(e), i5);
    component.destroy(i5);
    EXPECT_EQ(component.first_instance(e), 0u);
    EXPECT_EQ(component.first_instance(f), other);

    u32 a = component.create(e, 1);
    component.create(e, 2);
    component.destroy_all(e);
    EXPECT_EQ(component.first_instance(e), 0u);
    EXPECT_FALSE(component.instance_in_use(a));
    // Three single destroys and two from destroy_all make 5; the repeat on an entity without
    // instances adds none.
    EXPECT_EQ(component.destroys, 5u);
    component.destroy_all(e);
    EXPECT_EQ(component.destroys, 5u);
}

TEST(MultiInstanceBase, CompactionRelinksAMovedInstanceInsideAChain)
{
    test::TestAllocator backing("multi");
    RecordingMulti component(backing);
    const Entity e = 1;
    // After the four creates the chain of e is 4, 3, 1, and 2 belongs to another entity.
    u32 a = component.create(e, 1); // 1
    u32 hole = component.create(2, 1);
    u32 b = component.create(e, 2); // 3, head for a moment
    component.create(e, 3);         // 4, the head
    ASSERT_EQ(hole, 2u);
    component.destroy(hole);
    // Instance 4 (the head) moves to 2... and the step then stops at 3, which is live.
    next_random_index_is(2, 5);
    component.gc_step();
    // The moved instance was the head, so the map entry of e has to change from 4 to 2 while its
    // next link to 3 is kept.
    EXPECT_EQ(component.first_instance(e), 2u);
    EXPECT_EQ(component.next_instance(2), b);
    EXPECT_EQ(component.next_instance(b), a);
    // Now move a chain member that is not the head: free 1, so the last (3, id 2) moves into it.
    component.destroy(a);
    next_random_index_is(1, 4);
    component.gc_step();
    EXPECT_EQ(component.size(), 3u);
    EXPECT_EQ(component.first_instance(e), 2u);
    // Before this step the chain was 2, 3. Moving 3 into 1 means the link held by its predecessor
    // 2 must be rewritten to 1, or the walk would run into a number past the end.
    EXPECT_EQ(component.next_instance(2), 1u);
    EXPECT_EQ(component.instance_owner(1).id, 2u);
    EXPECT_EQ(component.next_instance(1), 0u);
}

TEST(PropertyKeys, PathsFoldSegmentBySegment)
{
    // For a single segment, three routes agree: the whole path, one append to key 0, and an append
    // of the segment's hashed id.
    EXPECT_EQ(property_key_from_path("name"), 0x31545B46u);
    EXPECT_EQ(property_key_append(0, "name"), 0x31545B46u);
    EXPECT_EQ(property_key_append_id(0, IdString32("name").id), 0x31545B46u);
    u32 chained = property_key_append(property_key_append(property_key_append(0, "a"), "bb"), "ccc");
    EXPECT_EQ(property_key_from_path("a.bb.ccc"), chained);
    // The fold depends on order, so swapping two segments gives another key.
    EXPECT_NE(property_key_from_path("bb.a"), property_key_from_path("a.bb"));
    // With no segments to fold, the key stays at its starting value 0, and a null path is treated
    // like an empty one.
    EXPECT_EQ(property_key_from_path(""), 0u);
    EXPECT_EQ(property_key_from_path(nullptr), 0u);
    // Type ids are the IdString32 of component names.
    EXPECT_EQ(IdString32("data").id, 0x8FD0D44Du);
    EXPECT_EQ(IdString32("unit").id, 0xE0A48D0Bu);
}

// ---------------------------------------------------------------------------------------------------------------
// Random operations against a model: (entity, id) -> the value stamped on the instance, and each entity's ids in
// creation order (its chain, read newest first, is that order reversed).
// ---------------------------------------------------------------------------------------------------------------

template <class Component> class StorageBaseModelTest : public StorageBaseTest<Component> {};
TYPED_TEST_SUITE(StorageBaseModelTest, Bases);

TYPED_TEST(StorageBaseModelTest, HundredThousandRandomOperationsMatchAMap)
{
    // The single-instance component ignores the id, so the model files its instances under id 0
    // and the four ids passed in collapse into one key.
    constexpr bool MULTI = std::is_same_v<TypeParam, RecordingMulti>;
    TypeParam &c = this->component;
    EntityManager &em = *entity_manager();
    std::mt19937 random(20261214);
    seed_global_random_state(12345);
    std::map<std::pair<Entity, u32>, u32> model;
    std::map<Entity, std::vector<u32>> chains;
    std::vector<Entity> entities;
    for (u32 i = 0; i < 64; ++i)
        entities.push_back(em.create(nullptr));
    // Increases with each new instance, so no two instances share a value and a mix-up during
    // compaction cannot go unnoticed.
    u32 stamp = 0;

    auto pick = [&](u32 n) { return u32(random() % n); };
    // The pair must be in the model, since erasing the end iterator is undefined. Emptied chains
    // are dropped so that an entity without instances has no entry.
    auto forget = [&](Entity e, u32 id) {
        model.erase({e, id});
        std::vector<u32> &chain = chains[e];
        chain.erase(std::find(chain.begin(), chain.end(), id));
        if (chain.empty())
            chains.erase(e);
    };
    // Comparing the count of used instances with the model catches leftovers that the lookups,
    // which start from the model's keys, would miss. A failing ASSERT leaves this lambda, not the
    // whole test.
    auto check_all = [&]() {
        u32 in_use = 0;
        for (u32 i = 1; i < c.size(); ++i)
            in_use += c.instance_in_use(i);
        ASSERT_EQ(in_use, model.size());
        for (const auto &[key, value] : model) {
            u32 i = c.lookup(key.first, key.second);
            ASSERT_NE(i, 0u);
            ASSERT_EQ(c.value(i), value);
            ASSERT_EQ(c.instance_owner(i).entity, key.first);
        }
        for (const auto &[e, ids] : chains) {
            std::vector<u32> walked;
            for (u32 i = c.first_instance(e); i != 0; i = c.next_instance(i))
                walked.push_back(MULTI ? c.instance_owner(i).id : 0);
            ASSERT_EQ(walked, std::vector<u32>(ids.rbegin(), ids.rend()));
        }
    };

    for (u32 step = 0; step < 100000; ++step) {
        const u32 op = pick(100);
        if (op < 40) {
            Entity e = entities[pick(u32(entities.size()))];
            const u32 passed = pick(4);
            const u32 id = MULTI ? passed : 0;
            const u32 i = c.create(e, passed);
            auto found = model.find({e, id});
            // A new instance gets a fresh stamp. An existing one must still carry its old stamp,
            // which shows that a repeated create does not reset it.
            if (found == model.end()) {
                c.value(i) = ++stamp;
                model[{e, id}] = stamp;
                chains[e].push_back(id);
            } else {
                ASSERT_EQ(c.value(i), found->second);
            }
        } else if (op < 55 && !model.empty()) {
            auto it = model.begin();
            std::advance(it, pick(u32(model.size())));
            auto key = it->first;
            c.destroy(c.lookup(key.first, key.second));
            forget(key.first, key.second);
        } else if (op < 65) {
            // Any number, in use or not.
            u32 i = pick(c.size() + 4);
            // The owner is read first because a destroyed instance no longer reports one. The
            // range includes 0 and four numbers past the end, for which the owner is 0 and the
            // model stays unchanged.
            InstanceOwner owner = c.instance_owner(i);
            c.destroy(i);
            if (owner.entity != 0)
                forget(owner.entity, MULTI ? owner.id : 0);
        } else if (op < 70) {
            Entity e = entities[pick(u32(entities.size()))];
            c.destroy_all(e);
            auto found = chains.find(e);
            if (found != chains.end()) {
                for (u32 id : found->second)
                    model.erase({e, id});
                chains.erase(found);
            }
        } else if (op < 85) {
            // The model is left alone: compaction may renumber instances but must not alter
            // lookups, values or chain order.
            c.gc_step();
        } else if (op < 92) {
            // The dead entity's instances stay in the model, since the component keeps them until
            // a sweep or a destroy reaches them.
            u32 k = pick(u32(entities.size()));
            em.destroy(entities[k]);
            entities[k] = em.create(nullptr);
        } else {
            // The sweep starts at a random place, so the test asks the component which keys
            // vanished and requires their entities to be dead. They are gathered first because
            // forget erases from the map being walked.
            c.collect_dead_instances();
            std::vector<std::pair<Entity, u32>> gone;
            for (const auto &[key, value] : model)
                if (c.lookup(key.first, key.second) == 0) {
                    ASSERT_FALSE(em.alive(key.first));
                    gone.push_back(key);
                }
            for (const auto &key : gone)
                forget(key.first, key.second);
        }
        // A full check is costly, so it runs at steps 0, 997 and so on up to 99700, and once more
        // after the loop.
        if (step % 997 == 0)
            check_all();
    }
    check_all();
}

} // namespace
} // namespace ironfern
