/*
 * Follows world matrices from a scene graph to its render copy. StateReflectionStream packs node
 * indices and matrices into a message on a MessageList, and
 * RenderSceneGraph::apply_world_transforms takes that message's payload and updates its current
 * matrices and changed bits. The first tests pin the message layout and the rules for when a
 * message is written. The next two apply messages to a copy, which keeps the previous frame's
 * matrices until keep_previous is called. The last one registers graphs with a proxy that has no
 * render side.
 */
#include "render/render_object.h"
#include "render/render_world_proxy.h"
#include "render/state_reflection_stream.h"
#include "scene/scene_graph.h"
#include "support/test_allocator.h"
#include "render/render_scene_graph.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace ironfern {
namespace {

// Reads the little-endian field of width 4 or 8 at offset: the test decodes bytes, not the writer's structs.
u64 field(const MessageHeader *message, u32 offset, u32 width)
{
    // Offsets count from the start of the header, not from the payload, which begins at byte 24.
    const unsigned char *p = reinterpret_cast<const unsigned char *>(message) + offset;
    u64 v = 0;
    for (u32 i = 0; i < width; ++i)
        v |= u64(p[i]) << (8 * i);
    return v;
}

Matrix4x4 matrix_at(const MessageHeader *message, u32 offset)
{
    Matrix4x4 m;
    // Copying asks no alignment of the source, and the second entry's matrix sits at 108, which is
    // not a multiple of 8.
    std::memcpy(m.m, reinterpret_cast<const char *>(message) + offset, sizeof(m));
    return m;
}

// Element k is 100 * n + k, so numbered(2) holds 200 to 215 and shares no value with another n. A
// swapped node or a shifted element therefore shows up in the comparison.
Matrix4x4 numbered(u32 n)
{
    Matrix4x4 m;
    for (int k = 0; k < 16; ++k)
        m.m[k] = f32(100 * n + k);
    return m;
}

// Compares bits, which is strict enough here because the matrices are copied and never computed.
bool same(const Matrix4x4 &a, const Matrix4x4 &b)
{
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

// The nodes of a message, in entry order.
std::vector<u32> entry_nodes(const MessageHeader *message)
{
    std::vector<u32> nodes;
    const u32 n = u32(field(message, 32, 4));
    // An entry is a 64-byte matrix followed by a 4-byte node index, 68 bytes in all. Entries start
    // at 40, so the indices lie at 40 + 64 = 104, then 172, and so on.
    for (u32 k = 0; k < n; ++k)
        nodes.push_back(u32(field(message, 104 + 68 * k, 4)));
    return nodes;
}

u32 message_count(const MessageList &list)
{
    u32 n = 0;
    for (const MessageHeader *m = list.first; m; m = m->next)
        ++n;
    return n;
}

class WorldTransformMessagesTest : public ::testing::Test {
protected:
    // The frame's memory goes as a whole in the engine; here each message goes back to the frame allocator.
    ~WorldTransformMessagesTest() override
    {
        for (MessageHeader *m = list.first; m;) {
            // The link lives inside the message, so it has to be read before the memory goes back.
            MessageHeader *next = m->next;
            frame.deallocate(m);
            m = next;
        }
    }

    test::TestAllocator allocator{"world_transform_messages"};
    // Kept apart from the other allocator so that a test can count message allocations without
    // those of graphs and arrays.
    test::TestAllocator frame{"frame"};
    // Holds the address of frame, so frame must be declared before it.
    MessageList list{&frame};
};

TEST_F(WorldTransformMessagesTest, ChangedNodesMakeOneMessageWithEveryFieldInPlace)
{
    SceneGraph g(3, allocator);
    for (u32 i = 0; i < 3; ++i)
        g.world[i] = numbered(i);
    g.render_handle = 77;
    BitArray changed(allocator);
    changed.resize(32);
    // Bit n + 1 stands for node n, so bits 1 and 3 select nodes 0 and 2. Bit 0 names no node and
    // must not add an entry.
    changed.set(1);
    changed.set(3);
    changed.set(0);
    Array<u32> scratch(allocator);
    StateReflectionStream::write_changed_world_transforms(list, g, changed, scratch);

    ASSERT_EQ(message_count(list), 1u);
    const MessageHeader *m = list.first;
    EXPECT_EQ(list.read_cursor, m);
    EXPECT_EQ(list.last, m);
    EXPECT_EQ(frame.last_alignment(), 8u);
    EXPECT_EQ(field(m, 0, 8), 0u) << "next";
    EXPECT_EQ(field(m, 8, 4), 0u) << "operation";
    EXPECT_EQ(field(m, 12, 4), 176u) << "size: 40 + 68 x 2";
    EXPECT_EQ(field(m, 16, 4), 24u) << "payload offset";
    EXPECT_EQ(field(m, 24, 4), 1u) << "scene-graph type id";
    EXPECT_EQ(field(m, 28, 4), 77u) << "render handle";
    EXPECT_EQ(field(m, 32, 4), 2u) << "entry count";
    // Payload start 24 plus 16 gives 40, where the first matrix is read below.
    EXPECT_EQ(field(m, 36, 4), 16u) << "first entry from the payload start";
    EXPECT_TRUE(same(matrix_at(m, 40), numbered(0)));
    EXPECT_EQ(field(m, 104, 4), 0u);
    EXPECT_TRUE(same(matrix_at(m, 108), numbered(2)));
    EXPECT_EQ(field(m, 172, 4), 2u);
    EXPECT_EQ(scratch.size(), 3u) << "sized to the node count";
}

TEST_F(WorldTransformMessagesTest, WritersListTheirNodesAndWriteNothingForNone)
{
    SceneGraph g(4, allocator);
    for (u32 i = 0; i < 4; ++i)
        g.world[i] = numbered(i);
    SceneGraph empty(0, allocator);
    BitArray only_bit_zero(allocator);
    only_bit_zero.resize(32);
    only_bit_zero.set(0);
    Array<u32> scratch(allocator);

    // Four ways to have no nodes: only bit 0 set, a count of 0 with a null node pointer, a graph
    // without nodes, and a direct request for 0 entries.
    StateReflectionStream::write_changed_world_transforms(list, g, only_bit_zero, scratch);
    StateReflectionStream::write_world_transforms_of(list, g, nullptr, 0);
    StateReflectionStream::write_world_transforms(list, empty);
    EXPECT_EQ(StateReflectionStream::allocate_world_transforms(list, g, 0), nullptr);
    EXPECT_TRUE(list.empty());
    // An empty list alone would not reveal a message that was allocated and then dropped.
    EXPECT_EQ(frame.allocations(), 0u);

    StateReflectionStream::write_world_transforms(list, g);
    // Out of order on purpose: the entries must follow the caller's order, not the node order.
    const u32 picked[3] = {3, 0, 2};
    StateReflectionStream::write_world_transforms_of(list, g, picked, 3);
    ASSERT_EQ(message_count(list), 2u);
    EXPECT_EQ(entry_nodes(list.first), (std::vector<u32>{0, 1, 2, 3}));
    EXPECT_EQ(field(list.first, 12, 4), 40u + 68 * 4);
    EXPECT_EQ(list.first->next, list.last) << "appended behind the first";
    EXPECT_EQ(entry_nodes(list.last), (std::vector<u32>{3, 0, 2}));
    EXPECT_TRUE(same(matrix_at(list.last, 40), numbered(3)));
    // Appending moves last but leaves the read cursor on the first unread message.
    EXPECT_EQ(list.read_cursor, list.first);
}

TEST_F(WorldTransformMessagesTest, TheRenderCopyStartsAllChangedAndKeepsLastFrameUntilAsked)
{
    SceneGraph g(8, allocator);
    for (u32 i = 0; i < 8; ++i)
        g.world[i] = numbered(i);
    g.render_handle = 5;
    // Taken once the graph owns its blocks, so the check after the inner scope sees only what the
    // copy left behind.
    const u64 graph_blocks = allocator.live_blocks();
    {
        RenderSceneGraph r(g, allocator);
        EXPECT_EQ(r.type_id, u32(RENDER_OBJECT_TYPE_SCENE_GRAPH));
        EXPECT_EQ(r.allocator, &allocator);
        ASSERT_EQ(r.current.size(), 8u);
        EXPECT_GE(r.current.capacity(), 10u);
        for (u32 i = 0; i < 8; ++i) {
            EXPECT_TRUE(same(r.current[i], numbered(i)));
            EXPECT_TRUE(same(r.previous[i], numbered(i)));
        }
        // Eight nodes plus bit 0 make nine bits.
        for (u32 b = 0; b < 9; ++b)
            EXPECT_TRUE(r.changed.test(b)) << "bit " << b;

        g.world[5] = numbered(50);
        const u32 five = 5;
        StateReflectionStream::write_world_transforms_of(list, g, &five, 1);
        r.apply_world_transforms(message_payload(list.first));
        // Applying a message replaces the old changed set: the bits set at construction are gone,
        // and only bit 0 and node 5's bit 6 remain. The loop runs to bit_count to catch stray bits
        // past the ninth.
        for (u32 b = 0; b < r.changed.bit_count(); ++b)
            EXPECT_EQ(r.changed.test(b), b == 0 || b == 6) << "bit " << b;
        EXPECT_TRUE(same(r.current[5], numbered(50)));
        EXPECT_TRUE(same(r.previous[5], numbered(5))) << "last frame's until keep_previous";
        EXPECT_EQ(&r.previous_or_current(), &r.previous);
        r.keep_previous();
        EXPECT_TRUE(same(r.previous[5], numbered(50)));
    }
    EXPECT_EQ(allocator.live_blocks(), graph_blocks) << "the copy frees its three arrays";
}

TEST_F(WorldTransformMessagesTest, AnEntryPastTheCopyGrowsItInsteadOfWritingPastIt)
{
    SceneGraph small(3, allocator);
    for (u32 i = 0; i < 3; ++i)
        small.world[i] = numbered(i);
    RenderSceneGraph r(small, allocator);
    // Stands in for a graph that grew after the copy was made: node 40 lies far past the copy's
    // three nodes, so applying it must give 40 + 1 = 41 matrices and at least 42 bits.
    SceneGraph big(41, allocator);
    big.world[40] = numbered(40);
    const u32 forty = 40;
    StateReflectionStream::write_world_transforms_of(list, big, &forty, 1);
    r.apply_world_transforms(message_payload(list.first));
    ASSERT_EQ(r.current.size(), 41u);
    EXPECT_TRUE(same(r.current[40], numbered(40)));
    EXPECT_TRUE(same(r.current[1], numbered(1)));
    EXPECT_TRUE(same(r.current[20], Matrix4x4::identity())) << "nodes no message named yet";
    EXPECT_GE(r.changed.bit_count(), 42u);
    EXPECT_TRUE(r.changed.test(41));
    EXPECT_FALSE(r.changed.test(2));
    // The previous array still has its old three matrices, so using it for node 40 would read past
    // its end.
    EXPECT_EQ(&r.previous_or_current(), &r.current) << "sizes differ";

    // A later, smaller message does not shrink the copy.
    const u32 zero = 0;
    // The first message is still in the list, so the new one is reached through last.
    StateReflectionStream::write_world_transforms_of(list, big, &zero, 1);
    r.apply_world_transforms(message_payload(list.last));
    EXPECT_EQ(r.current.size(), 41u);
    EXPECT_FALSE(r.changed.test(41));
    // Brings previous to the current size as well, which makes it usable again.
    r.keep_previous();
    EXPECT_EQ(&r.previous_or_current(), &r.previous);
}

TEST(RenderWorldProxy, ADisabledProxyRegistersGraphsWithoutARenderSide)
{
    test::TestAllocator allocator("world_transform_messages");
    SceneGraph g(2, allocator), h(1, allocator);
    RenderWorldProxy proxy;
    proxy.create_scene_graph(g);
    proxy.create_scene_graph(h);
    // Handles are given out in creation order from 0, so 0 is a valid handle and not a sign of a
    // missing one.
    EXPECT_EQ(g.render_handle, 0u);
    EXPECT_EQ(h.render_handle, 1u);
    EXPECT_EQ(static_cast<const void *>(g.reflection_stream), static_cast<const void *>(proxy.stream_slot()));
    EXPECT_EQ(proxy.last_update_list(), nullptr) << "nothing to write world transforms into";
}

} // namespace
} // namespace ironfern
