// The reflection job on message lists: each unit's changed world matrices written once with the union of its
// sets, nothing for a unit without a set, and a graph far past a thousand nodes written whole.
#include "foundation/temp_allocator.h"
#include "render/message_list.h"
#include "render/state_reflection_stream.h"
#include "world/update_scratch.h"
#include "world/world_reflection.h"
#include "world_frame_fixture.h"

#include <cstring>
#include <map>
#include <set>

namespace ironfern::test {
namespace {

// handle -> every (node, matrix) written for it, in list order; also how many messages named it.
struct Written {
    // Entries of one handle pile up in the order they are read, so a unit whose nodes came in
    // several messages would still show one joined sequence here; messages tells how many there
    // were.
    std::map<u32, std::vector<std::pair<u32, Matrix4x4>>> entries;
    std::map<u32, u32> messages;
};

// Walks and empties the lists, freeing each message through its list's allocator, so the lists can
// be read once. In the payload, word 1 is the render handle, word 2 the entry count and word 3 the
// byte offset from the payload to the first entry. An entry holds a 64-byte matrix with the node
// index right behind it.
Written read_lists(std::vector<MessageList> &lists)
{
    Written out;
    for (MessageList &list : lists) {
        for (MessageHeader *m = list.first; m;) {
            const char *payload = message_payload(m);
            u32 words[4];
            std::memcpy(words, payload, sizeof(words));
            ++out.messages[words[1]];
            const char *entry = payload + words[3];
            for (u32 k = 0; k < words[2]; ++k, entry += WORLD_TRANSFORM_ENTRY_SIZE) {
                Matrix4x4 matrix;
                u32 node;
                std::memcpy(matrix.m, entry, sizeof(matrix.m));
                std::memcpy(&node, entry + 64, 4);
                out.entries[words[1]].push_back({node, matrix});
            }
            // The link lies inside the message, so it is read before the message is freed.
            MessageHeader *next = m->next;
            list.allocator->deallocate(m);
            m = next;
        }
        // The messages are gone by now, and the list must not go on pointing at them.
        list.clear();
    }
    return out;
}

class WorldReflectionTest : public WorldFrameTest {
protected:
    // Runs the job over the units of lists A, B and D (distinct) with the given scratch record.
    Written reflect(const UpdateScratch &scratch)
    {
        std::vector<Unit *> units;
        for (u32 list : {Unit::ANIMATED_LIST, Unit::PHYSICS_LIST, Unit::LINKED_LIST})
            for (u32 i = 0; i < world->update_list_size(list); ++i)
                units.push_back(world->update_list_unit(list, i));
        // A unit that sits on three lists was pushed three times. std::unique drops neighbours
        // only, so sorting by address first brings the copies together.
        std::sort(units.begin(), units.end());
        units.erase(std::unique(units.begin(), units.end()), units.end());
        // One list per job. All share one allocator here, the one through which read_lists gives
        // the messages back.
        std::vector<MessageList> lists(world_reflection_job_count(u32(units.size())));
        for (MessageList &list : lists)
            list.allocator = &list_allocator;
        JobDecl decl("world_reflection_job");
        run_world_reflection(job_manager, decl, units.data(), u32(units.size()), scratch, lists.data());
        return read_lists(lists);
    }
    // Bit 0 says that something in the set changed, and node n has bit n + 1: nodes {1, 4} set
    // bits 0, 2 and 5. With no nodes the set gets its size but bit 0 stays clear, which makes it
    // an empty set.
    static void set_nodes(Array<BitArray> &sets, u32 position, u32 node_count, std::initializer_list<u32> nodes)
    {
        // Grows the array but does not shrink it, so sets filled in earlier at higher positions
        // survive.
        if (sets.size() <= position)
            sets.resize(position + 1);
        sets[position].resize(BitArray::bits_for_nodes(node_count));
        for (u32 n : nodes) {
            sets[position].set(n + 1);
            sets[position].set(0);
        }
    }
    void expect_matrix(const Matrix4x4 &written, const Matrix4x4 &world_matrix)
    {
        // Compares bytes, so the written matrix has to be an exact copy; 0.0 and -0.0 would count
        // as different.
        EXPECT_EQ(std::memcmp(written.m, world_matrix.m, sizeof(written.m)), 0);
    }

    ProxyAllocator list_allocator{"world_reflection_test_lists", *default_allocator(), 1};
};

TEST_F(WorldReflectionTest, AUnitOnEveryListIsWrittenOnceWithTheUnionOfItsSets)
{
    const UnitResource *r = resource(tree_unit(6), 0x66);
    Unit *parent = spawn(r);
    Unit *unit = spawn(r);
    Unit *plain = spawn(r);
    world->queue_unit_update(unit, 1);
    world->queue_unit_update(plain, 1);
    world->queue_physics_unit(unit);
    ASSERT_TRUE(world->link_unit(unit, 0, parent, 3));
    unit->scene_graph.render_handle = 7;
    plain->scene_graph.render_handle = 8;
    parent->scene_graph.render_handle = 9;

    TempAllocator2048 memory;
    UpdateScratch scratch(memory);
    // The union of {1, 4}, {4, 5} and {0} is {0, 1, 4, 5}. Node 4 is in two sets and must still
    // come out once, which gives four entries in ascending order.
    set_nodes(scratch.animated_changes, unit->update_list_index[Unit::ANIMATED_LIST], 6, {1, 4});
    set_nodes(scratch.physics_changes, unit->update_list_index[Unit::PHYSICS_LIST], 6, {4, 5});
    set_nodes(scratch.linked_changes, unit->update_list_index[Unit::LINKED_LIST], 6, {0});
    // The other unit on A has an empty set: nothing is written for it.
    set_nodes(scratch.animated_changes, plain->update_list_index[Unit::ANIMATED_LIST], 6, {});

    Written written = reflect(scratch);
    EXPECT_EQ(written.messages[7], 1u);
    // Looked up with count, since operator[] would add the missing handle to the map.
    EXPECT_EQ(written.messages.count(8), 0u);
    EXPECT_EQ(written.messages.count(9), 0u);
    const auto &entries = written.entries[7];
    ASSERT_EQ(entries.size(), 4u);
    const u32 expected_nodes[] = {0, 1, 4, 5};
    for (u32 k = 0; k < 4; ++k) {
        EXPECT_EQ(entries[k].first, expected_nodes[k]);
        expect_matrix(entries[k].second, unit->scene_graph.world[expected_nodes[k]]);
    }
}

TEST_F(WorldReflectionTest, AUnitThatJoinedAfterTheSetsWereSizedWritesNothing)
{
    const UnitResource *r = resource(tree_unit(3), 0x33);
    Unit *early = spawn(r);
    world->queue_unit_update(early, 1);
    early->scene_graph.render_handle = 1;
    TempAllocator2048 memory;
    UpdateScratch scratch(memory);
    // One set, for position 0. The physics array gets none at all, so the late unit has no set on
    // either of its lists.
    set_nodes(scratch.animated_changes, 0, 3, {2});
    // Appended to the list (and dirty) once the record exists: its position is past every set.
    Unit *late = spawn(r);
    late->scene_graph.render_handle = 2;
    world->queue_unit_update(late, 1);
    world->queue_physics_unit(late);
    // The late unit does have a changed node, so its silence comes from the missing set and not
    // from a clean graph.
    late->scene_graph.mark_dirty(1);
    ASSERT_EQ(late->update_list_index[Unit::ANIMATED_LIST], 1u);
    Written written = reflect(scratch);
    EXPECT_EQ(written.messages[1], 1u);
    EXPECT_EQ(written.messages.count(2), 0u);
}

TEST_F(WorldReflectionTest, AGraphOfFourThousandNodesIsWrittenWhole)
{
    const u32 n = 4000;
    const UnitResource *r = resource(tree_unit(n), 0x4000);
    Unit *unit = spawn(r);
    world->queue_unit_update(unit, 1);
    unit->scene_graph.render_handle = 3;
    TempAllocator2048 memory;
    UpdateScratch scratch(memory);
    set_nodes(scratch.animated_changes, 0, n, {});
    // set_nodes with no nodes gave the set its size; now bit 0 and the bits of all 4000 nodes are
    // set.
    scratch.animated_changes[0].set_all();
    Written written = reflect(scratch);
    const auto &entries = written.entries[3];
    // Entries are counted over all messages of the handle, so this holds whether the graph went
    // out in one message or in several.
    ASSERT_EQ(entries.size(), n);
    for (u32 k = 0; k < n; ++k) {
        ASSERT_EQ(entries[k].first, k);
        expect_matrix(entries[k].second, unit->scene_graph.world[k]);
    }
}

} // namespace
} // namespace ironfern::test
