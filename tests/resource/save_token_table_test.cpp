/*
 * Checks how the token table hands out, finds and removes ids, and that a load state releases its
 * loaded bytes when destroyed.
 */
#include "resource/save_token_table.h"

#include "support/test_allocator.h"

#include <gtest/gtest.h>

namespace ironfern {
namespace save_token_table_test {

TEST(SaveTokenTable, IdsStartAtOneGrowAndAreFoundUntilRemoved)
{
    test::TestAllocator allocator;
    SaveTokenTable table(allocator);
    // These live on the stack: the table stores their addresses and does not free them, so b can
    // be added again after its removal.
    SaveState a, b, c;
    EXPECT_TRUE(table.is_empty());
    EXPECT_EQ(table.add(&a), 1u);
    EXPECT_EQ(table.add(&b), 2u);
    EXPECT_EQ(table.add(&c), 3u);
    EXPECT_EQ(table.find(2), &b);
    EXPECT_TRUE(table.remove(2));
    EXPECT_FALSE(table.remove(2)) << "already gone";
    EXPECT_EQ(table.find(2), nullptr);
    EXPECT_EQ(table.find(1), &a);
    EXPECT_EQ(table.find(3), &c) << "later entries moved down";
    EXPECT_EQ(table.find(0), nullptr);
    EXPECT_EQ(table.find(0xffffffffu), nullptr);
    // Two entries remain, 1 and 3, so an id derived from the count would be 3 and clash with c.
    EXPECT_EQ(table.add(&b), 4u) << "an id is never handed out twice";
    EXPECT_EQ(table.first_id(), 1u);
    EXPECT_TRUE(table.remove(1));
    EXPECT_EQ(table.first_id(), 3u);
}

TEST(SaveTokenTable, LoadStateFreesItsDataWithItself)
{
    test::TestAllocator allocator;
    {
        LoadState state(allocator);
        // Taken from the allocator given to the state, which frees it there.
        state.data = static_cast<u8 *>(allocator.allocate(100, 4).pointer);
        state.size = 100;
    }
    EXPECT_EQ(allocator.total_allocated(), 0u);
}

} // namespace save_token_table_test
} // namespace ironfern
