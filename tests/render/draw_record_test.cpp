// Draw records: creation from a template, growth of the handle list, reuse after clearing and removal in order.
#include "render/draw_record.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace ironfern {
namespace draw_record_test {

using test::TestAllocator;

// Drives a DrawRecord through creation, growth, clearing and removal, with TestAllocator counting
// the blocks still live. Header and handles share one block, so an append to a full record moves
// it: the tests go on with the pointer append_handle returns and free that one at the end. Sizes
// follow from 88 bytes without handles plus 4 for each handle slot. handles_of copies the counted
// handles out, so lists are compared by value and a spare slot stays out of the comparison.
std::vector<u32> handles_of(const DrawRecord &r) { return std::vector<u32>(r.handles(), r.handles() + r.handle_count); }

DrawRecord header_template()
{
    DrawRecord t{};
    t.primitive_type = PRIMITIVE_LINE_LIST;
    t.base_vertex = 1, t.primitive_count = 2, t.first_index = 3, t.vertex_count = 4, t.instance_count = 5;
    t.winding = 1;
    t.thread_groups[0] = 99; // past the seven words create copies
    return t;
}

TEST(DrawRecord, GrowsByOneSpareSlotAndKeepsItsHeader)
{
    TestAllocator allocator;
    DrawRecord *r = DrawRecord::create(allocator, header_template(), nullptr, 0);
    EXPECT_EQ(r->size, 88u);
    EXPECT_EQ(r->handle_count, 0u);
    EXPECT_EQ(r->thread_groups[0], 0u);
    r->batch_key = 0x1234;
    r->compute = 1;

    DrawRecord before;
    // An append that grows the record frees the old block, so the header is copied out first;
    // after that r is just an address to compare.
    std::memcpy(&before, r, sizeof before);
    DrawRecord *grown = DrawRecord::append_handle(allocator, r, 0x05000001);
    EXPECT_NE(grown, r);
    // One handle and one spare slot: 88 + 4 + 4 = 96.
    EXPECT_EQ(grown->size, 96u);
    EXPECT_EQ(grown->handle_count, 1u);
    // Everything but count and size is the old header.
    DrawRecord expected = before;
    expected.handle_count = 1;
    expected.size = 96;
    EXPECT_EQ(std::memcmp(grown, &expected, DrawRecord::HEADER_SIZE), 0);
    EXPECT_EQ(grown->handles()[1], 0u) << "the spare slot is zeroed";

    DrawRecord *same = DrawRecord::append_handle(allocator, grown, 0x06000002);
    EXPECT_EQ(same, grown) << "the second append fits";
    DrawRecord *third = DrawRecord::append_handle(allocator, same, 0x09000003);
    EXPECT_NE(third, same);
    // Two handles were held, so the new block takes those, the new one and a spare: 88 + 4 × 4 =
    // 104.
    EXPECT_EQ(third->size, 88u + 4 * 2 + 8);
    EXPECT_EQ(handles_of(*third), (std::vector<u32>{0x05000001, 0x06000002, 0x09000003}));
    EXPECT_EQ(allocator.live_blocks(), 1u) << "each outgrown block is freed";

    // Cleared, the same number of appends never reallocates.
    third->clear_handles();
    EXPECT_EQ(third->size, 104u);
    for (u32 h : {7u, 8u, 9u})
        EXPECT_EQ(DrawRecord::append_handle(allocator, third, h), third);
    EXPECT_EQ(handles_of(*third), (std::vector<u32>{7, 8, 9}));
    allocator.deallocate(third);
}

TEST(DrawRecord, RemoveHandleTakesTheFirstOccurrenceAndKeepsTheOrder)
{
    struct Case {
        const char *what;
        std::vector<u32> handles;
        u32 removed;
        bool found;
        std::vector<u32> left;
    };
    const Case cases[] = {
        {"from the middle", {1, 2, 3, 4}, 2, true, {1, 3, 4}},
        {"the first of two equal", {5, 1, 5}, 5, true, {1, 5}},
        {"the last", {1, 2}, 2, true, {1}},
        {"absent", {1, 2}, 7, false, {1, 2}},
        {"from an empty list", {}, 1, false, {}},
    };
    for (const Case &c : cases) {
        TestAllocator allocator;
        DrawRecord *r = DrawRecord::create(allocator, header_template(), c.handles.data(), u32(c.handles.size()));
        EXPECT_EQ(r->remove_handle(c.removed), c.found) << c.what;
        EXPECT_EQ(handles_of(*r), c.left) << c.what;
        // Size tells the room, not the count: {1, 2, 3, 4} stays at 88 + 16 = 104 after a removal.
        EXPECT_EQ(r->size, 88u + 4 * c.handles.size()) << c.what << ": the room stays";
        // The freed slot takes the next append without growing.
        if (c.found) {
            // Create leaves no spare slot, so this append fits because the removal lowered the
            // count.
            EXPECT_EQ(DrawRecord::append_handle(allocator, r, 42), r) << c.what;
        }
        allocator.deallocate(r);
    }
}

} // namespace draw_record_test
} // namespace ironfern
