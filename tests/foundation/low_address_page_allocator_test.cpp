#include "foundation/low_address_page_allocator.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <latch>
#include <optional>
#include <thread>
#include <vector>

namespace ironfern {
namespace low_address_page_allocator_test {

using Low = LowAddressPageAllocator;
constexpr u64 MIB = 1ull << 20;

struct MappedRange {
    u64 start, end;
};

std::vector<MappedRange> read_process_maps()
{
    std::vector<MappedRange> ranges;
    FILE *f = std::fopen("/proc/self/maps", "r");
    if (!f)
        return ranges;
    char line[1024];
    while (std::fgets(line, sizeof line, f)) {
        unsigned long long start = 0, end = 0;
        if (std::sscanf(line, "%llx-%llx", &start, &end) == 2)
            ranges.push_back({start, end});
    }
    std::fclose(f);
    return ranges;
}

bool overlaps_any(const std::vector<MappedRange> &maps, u64 start, u64 end)
{
    for (const MappedRange &m : maps)
        if (m.start < end && start < m.end)
            return true;
    return false;
}

// A size-aligned window of the low space that nothing in this process maps, searched from the top; 0 if none.
u64 find_free_window(u64 size)
{
    std::vector<MappedRange> maps = read_process_maps();
    for (u64 a = Low::SPACE_SIZE - size; a >= 16 * MIB; a -= size)
        if (!overlaps_any(maps, a, a + size))
            return a;
    return 0;
}

// Confines the scan to one window and to pieces of at most max_size bytes, so tests see a known layout.
struct Window {
    u64 start, size, max_size;
};

bool reserve_inside_window(u64 address, u64 size, void *user)
{
    const Window &w = *static_cast<Window *>(user);
    return address >= w.start && address + size <= w.start + w.size && size <= w.max_size;
}

TEST(LowAddressPageAllocator, LevelsOfRequestSizes)
{
    struct Case {
        u64 size;
        i32 level;
    };
    const Case cases[] = {
        {0, 15},                 // the smallest block is 64 KiB
        {1, 15},
        {65536, 15},
        {65537, 14},             // one byte more takes the next level: 128 KiB
        {131072, 14},
        {MIB, 11},
        {MIB + 1, 10},
        {16 * MIB, 7},
        {Low::SPACE_SIZE, 0},    // the whole low space
        {Low::SPACE_SIZE + 1, -1}, // larger than the space: no level
        {~u64(0), -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Low::level_for_size(c.size), c.level) << c.size;
    EXPECT_EQ(Low::node_number(0, 0), 1u);
    EXPECT_EQ(Low::node_number(15, Low::SPACE_SIZE - 65536), 65535u);
}

// One reservable 16 MiB block.
class LowAddressOneBlockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_window.start = find_free_window(16 * MIB);
        if (!m_window.start)
            GTEST_SKIP() << "no free 16 MiB below 2 GiB in this process";
        m_window.size = m_window.max_size = 16 * MIB;
        m_low.emplace("test_low", reserve_inside_window, &m_window);
        ASSERT_EQ(m_low->region_count(), 1u);
        ASSERT_EQ(m_low->reserved_block_count(7), 1u);
    }

    Window m_window{};
    std::optional<Low> m_low;
};

TEST_F(LowAddressOneBlockTest, SplitsFromTheTopAndMergesBack)
{
    const u64 top = m_window.start + 16 * MIB;
    struct Case {
        u64 size;
        u64 expected_address; // offset below the top of the 16 MiB block
        u64 expected_size;
    };
    const Case cases[] = {
        {1, 64 * 1024, 65536},            // the topmost 64 KiB: the upper halves are taken first
        {65536, 128 * 1024, 65536},       // its neighbour below
        {65537, 256 * 1024, 131072},      // the lower half left over from the 128 KiB split
        {MIB, 2 * MIB, MIB},              // the lower half left over from the 1 MiB split
    };
    std::vector<void *> blocks;
    u64 in_use = 0;
    for (const Case &c : cases) {
        MemoryBlock block = m_low->allocate(c.size, 4);
        ASSERT_NE(block.pointer, nullptr) << c.size;
        EXPECT_EQ(reinterpret_cast<u64>(block.pointer), top - c.expected_address) << c.size;
        EXPECT_EQ(block.size, c.expected_size);
        std::memset(block.pointer, 0x77, block.size); // committed and writable
        blocks.push_back(block.pointer);
        in_use += block.size;
        EXPECT_EQ(m_low->total_allocated(), in_use);
        EXPECT_TRUE(m_low->check_consistency()) << c.size;
    }
    // Any address inside the 1 MiB block reports the block's size.
    char *mib = static_cast<char *>(blocks[3]);
    for (u64 offset : {u64(0), u64(12345), MIB - 1})
        EXPECT_EQ(m_low->allocated_size(mib + offset), MIB);

    // The size is read before the free: the two calls as arguments of one macro could run in either order.
    for (void *p : blocks) {
        const u64 size = m_low->allocated_size(p);
        EXPECT_EQ(m_low->deallocate(p), size);
    }
    EXPECT_EQ(m_low->total_allocated(), 0u);
    EXPECT_TRUE(m_low->check_consistency());
    // Everything merged back into the one 16 MiB block.
    EXPECT_EQ(m_low->free_block_count(7), 1u);
    EXPECT_EQ(m_low->free_list_head(7), m_window.start);
    for (u32 level = 8; level < Low::LEVELS; ++level)
        EXPECT_EQ(m_low->free_block_count(level), 0u) << level;
}

TEST_F(LowAddressOneBlockTest, DeallocateReturnsTheBlockSize)
{
    struct Case {
        u64 size, expected;
    };
    const Case cases[] = {{1, 65536}, {65537, 131072}, {3 * MIB, 4 * MIB}, {16 * MIB, 16 * MIB}};
    for (const Case &c : cases) {
        MemoryBlock block = m_low->allocate(c.size, 16);
        ASSERT_NE(block.pointer, nullptr) << c.size;
        EXPECT_EQ(reinterpret_cast<u64>(block.pointer) % c.expected, 0u); // aligned to its own size
        EXPECT_EQ(m_low->deallocate(block.pointer), c.expected);
        EXPECT_EQ(m_low->total_allocated(), 0u);
    }
    EXPECT_TRUE(m_low->check_consistency());
}

TEST_F(LowAddressOneBlockTest, ExhaustionAndForeignAddresses)
{
    EXPECT_EQ(m_low->allocate(32 * MIB, 4).pointer, nullptr); // larger than anything reserved
    MemoryBlock all = m_low->allocate(16 * MIB, 4);
    ASSERT_EQ(reinterpret_cast<u64>(all.pointer), m_window.start);
    MemoryBlock none = m_low->allocate(1, 4);
    EXPECT_EQ(none.pointer, nullptr);
    EXPECT_EQ(none.size, 0u);
    EXPECT_EQ(m_low->allocate(Low::SPACE_SIZE + 1, 4).pointer, nullptr);

    int local = 0;
    EXPECT_EQ(m_low->deallocate(nullptr), 0u);
    EXPECT_EQ(m_low->deallocate(&local), 0u);                            // not in the low space at all
    EXPECT_EQ(m_low->deallocate(static_cast<char *>(all.pointer) + 4096), 0u); // not the start of a block
    EXPECT_EQ(m_low->allocated_size(&local), 0u);
    EXPECT_EQ(m_low->total_allocated(), 16 * MIB);
    EXPECT_EQ(m_low->deallocate(all.pointer), 16 * MIB);
    EXPECT_TRUE(m_low->check_consistency());
}

TEST(LowAddressPageAllocator, BuddyThatWasNeverCommittedDoesNotMerge)
{
    Window window{find_free_window(32 * MIB), 32 * MIB, 16 * MIB};
    if (!window.start)
        GTEST_SKIP() << "no free 32 MiB below 2 GiB in this process";
    Low low("test_low", reserve_inside_window, &window);
    ASSERT_EQ(low.reserved_block_count(7), 2u); // two sibling 16 MiB reservations
    const u64 lower = window.start, upper = window.start + 16 * MIB;

    void *first = low.allocate(16 * MIB, 4).pointer;
    EXPECT_EQ(reinterpret_cast<u64>(first), upper); // the last reservation is committed first
    low.deallocate(first);
    // The lower sibling is still only reserved: no merge.
    EXPECT_EQ(low.free_block_count(7), 1u);
    EXPECT_EQ(low.free_block_count(6), 0u);
    EXPECT_EQ(low.reserved_block_count(7), 1u);
    EXPECT_TRUE(low.check_consistency());

    void *a = low.allocate(16 * MIB, 4).pointer;
    void *b = low.allocate(16 * MIB, 4).pointer;
    EXPECT_EQ(reinterpret_cast<u64>(a), upper);
    EXPECT_EQ(reinterpret_cast<u64>(b), lower);
    low.deallocate(a);
    low.deallocate(b);
    // Both committed now: they merge into one 32 MiB block that spans the two reservations.
    EXPECT_EQ(low.free_block_count(7), 0u);
    EXPECT_EQ(low.free_block_count(6), 1u);
    EXPECT_EQ(low.free_list_head(6), lower);
    MemoryBlock big = low.allocate(32 * MIB, 4);
    ASSERT_EQ(reinterpret_cast<u64>(big.pointer), lower);
    EXPECT_EQ(big.size, 32 * MIB);
    std::memset(big.pointer, 1, big.size);
    EXPECT_EQ(low.allocated_size(static_cast<char *>(big.pointer) + 20 * MIB), 32 * MIB);
    low.deallocate(big.pointer);
    EXPECT_TRUE(low.check_consistency());
}

TEST(LowAddressPageAllocator, AtMostEightReservationsPerLevel)
{
    Window window{find_free_window(256 * MIB), 256 * MIB, 16 * MIB};
    if (!window.start)
        GTEST_SKIP() << "no free 256 MiB below 2 GiB in this process";
    {
        Low low("test_low", reserve_inside_window, &window);
        EXPECT_EQ(low.region_count(), 8u);
        EXPECT_EQ(low.reserved_block_count(7), 8u);
        // The ninth to sixteenth pieces were given back at once.
        std::vector<MappedRange> maps = read_process_maps();
        EXPECT_FALSE(overlaps_any(maps, window.start + 128 * MIB, window.start + 256 * MIB));
        std::vector<void *> blocks;
        for (int i = 0; i < 8; ++i) {
            void *p = low.allocate(16 * MIB, 4).pointer;
            ASSERT_NE(p, nullptr) << i;
            blocks.push_back(p);
        }
        EXPECT_EQ(low.allocate(16 * MIB, 4).pointer, nullptr);
        EXPECT_TRUE(low.check_consistency());
        for (void *p : blocks)
            low.deallocate(p);
        EXPECT_TRUE(low.check_consistency());
    }
    EXPECT_FALSE(overlaps_any(read_process_maps(), window.start, window.start + window.size));
}

TEST(LowAddressPageAllocator, ScanTakesTheFreeLowSpaceAndDestructionGivesItBack)
{
    std::vector<MappedRange> before = read_process_maps();
    std::vector<Low::Region> regions;
    {
        Low low("test_low");
        bool stacks_full = false;
        for (u32 level = 0; level < Low::LEVELS; ++level)
            stacks_full |= low.reserved_block_count(level) == Low::RESERVE_STACK_SIZE;
        for (u32 i = 0; i < low.region_count(); ++i) {
            Low::Region r = low.region(i);
            regions.push_back(r);
            EXPECT_GE(r.size, Low::MIN_RESERVATION);
            EXPECT_EQ(r.size & (r.size - 1), 0u) << "a power of two";
            EXPECT_EQ(r.address % r.size, 0u) << "aligned to its size";
            EXPECT_GE(r.address, 16 * MIB) << "nothing below 16 MiB";
            EXPECT_LE(r.address + r.size, Low::SPACE_SIZE);
            EXPECT_FALSE(overlaps_any(before, r.address, r.address + r.size)) << "never over an existing mapping";
        }
        // Every 16 MiB piece of [16 MiB, 2 GiB) that was free is reserved (unless a level ran out of room).
        if (!stacks_full)
            for (u64 a = 16 * MIB; a < Low::SPACE_SIZE; a += 16 * MIB) {
                if (overlaps_any(before, a, a + 16 * MIB))
                    continue;
                bool covered = false;
                for (const Low::Region &r : regions)
                    covered |= a >= r.address && a < r.address + r.size;
                EXPECT_TRUE(covered) << std::hex << a;
            }
        MemoryBlock block = low.allocate(100000, 4);
        if (!regions.empty()) {
            ASSERT_NE(block.pointer, nullptr);
            EXPECT_LT(reinterpret_cast<u64>(block.pointer), Low::SPACE_SIZE);
            std::memset(block.pointer, 3, block.size);
        }
        EXPECT_TRUE(low.check_consistency());
    }
    std::vector<MappedRange> after = read_process_maps();
    for (const Low::Region &r : regions)
        EXPECT_FALSE(overlaps_any(after, r.address, r.address + r.size)) << std::hex << r.address;
}

TEST(LowAddressPageAllocator, ThreadsShareItSafely)
{
    Window window{find_free_window(64 * MIB), 64 * MIB, 64 * MIB};
    if (!window.start)
        GTEST_SKIP() << "no free 64 MiB below 2 GiB in this process";
    Low low("test_low", reserve_inside_window, &window);
    constexpr int THREADS = 8;
    std::latch start(THREADS);
    std::atomic<int> corrupted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            u32 x = u32(t) * 2654435761u + 1;
            for (int i = 0; i < 200; ++i) {
                x = x * 1664525u + 1013904223u;
                u64 size = 65536ull << (x >> 30); // 64 KiB to 512 KiB
                MemoryBlock block = low.allocate(size, 4);
                if (!block.pointer)
                    continue;
                auto *bytes = static_cast<unsigned char *>(block.pointer);
                std::memset(bytes, t + 1, block.size);
                std::this_thread::yield();
                for (u64 k = 0; k < block.size; k += 4096)
                    if (bytes[k] != t + 1)
                        ++corrupted;
                low.deallocate(block.pointer);
            }
        });
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(corrupted.load(), 0);
    EXPECT_EQ(low.total_allocated(), 0u);
    EXPECT_TRUE(low.check_consistency());
    EXPECT_EQ(low.free_block_count(5), 1u); // merged back into the one 64 MiB block
}

} // namespace low_address_page_allocator_test
} // namespace ironfern
